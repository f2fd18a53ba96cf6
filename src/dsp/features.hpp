// Per-row signal features, time axes and the single-signal spectrum.
//
// Sums are accumulated in double; the row loops run in parallel once they hold enough work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/array.hpp"

namespace orvane::utils {

struct fft_spec_result {
    std::vector<double> magnitude;  // |X[k]|, k = 0 .. len/2, unnormalised
    std::vector<double> freqs;      // k / (d * len)
};

// Pearson kurtosis m4 / m2^2 (biased, not excess) of every row.
std::vector<double> kurt(array2d_view<float> data);

// num values tzero + i * delta_t, i = 0 .. num - 1.
std::vector<double> time_index(double tzero, double delta_t, std::uint64_t num);

// Magnitude spectrum of one signal with sample spacing d; std::invalid_argument for an empty one.
fft_spec_result fft_spec(const float* x, std::size_t len, double d);

// Shannon entropy of every PSD row normalised to unit sum, in units of base.
std::vector<double> spectral_entropy(array2d_view<float> psd, double base);

// Geometric over arithmetic mean of every PSD row, each bin raised by 1e-10
// first: the result depends on the PSD's absolute scale and can exceed 1.
std::vector<double> spectral_flatness(array2d_view<float> psd);

// Geometric over arithmetic mean of every PSD row, independent of the PSD's
// scale: bins are raised by flatness_guard times the row's mean (so that an
// empty bin does not collapse the geometric mean) and the result is divided
// by the raised mean, which keeps it in [0, 1] (1 for a flat row). A row
// whose mean is zero or NaN (silent) gives 0; negative bins count as 0.
inline constexpr double flatness_guard = 1e-10;
std::vector<double> flatness_ratio(array2d_view<float> psd);

// Power-weighted mean frequency of every PSD row; throws std::invalid_argument
// when freqs does not match the columns.
std::vector<double> spectral_centroid(const std::vector<float>& freqs, array2d_view<float> psd);

// Energy at and above critical_freq over the energy below it, per PSD row.
std::vector<double> spectral_energy_ratio(const std::vector<float>& freqs, array2d_view<float> psd,
                                          double critical_freq);

}  // namespace orvane::utils
