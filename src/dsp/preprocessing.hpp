// Preprocessing primitives on signal matrices (one signal per row).
//
// Every primitive reads its input without modifying it and returns a new
// float32 matrix; rows are processed independently (in parallel once they hold enough work).
// Errors are std::invalid_argument raised before the output is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/array.hpp"

namespace orvane::preprocessing {

// Causal third-order Butterworth low-pass (zero initial state).
array2d<float> lp(array2d_view<float> data, double cutoff, double fs);

// Causal sixth-order Butterworth band-pass (zero initial state).
array2d<float> bp(array2d_view<float> data, double cutoff_low, double cutoff_high, double fs);

// Per-row "max", "zscore" or "minmax" normalisation.
array2d<float> normalize(array2d_view<float> data, const std::string& mode);

// Savitzky-Golay smoothing with least-squares polynomial fits at the edges.
array2d<float> savgol(array2d_view<float> data, std::uint64_t window_length, std::uint64_t polyorder);

// Convolution weights of the Savitzky-Golay smoother (ready for correlation).
std::vector<double> savgol_coeffs(std::uint64_t window_length, std::uint64_t polyorder);

// Median filter with an odd kernel, ends reflected (x2 x1 | x0 x1 x2 ...).
array2d<float> medfilt(array2d_view<float> data, std::uint64_t kernel_size);

// Median filter of one row into out (len samples); kernel_size is odd. A
// kernel longer than 2 * len - 1 reflects the row repeatedly; NaN sorts last.
void medfilt_1d(const double* x, std::size_t len, std::uint64_t kernel_size, double* out);

// Copy of columns start .. end - 1 (end 0 means all columns).
array2d<float> gate(array2d_view<float> data, std::uint64_t start, std::uint64_t end);

// Removes the least-squares straight line from every row.
array2d<float> detrend(array2d_view<float> data);

// Hilbert envelope of every row (transforms in single precision).
array2d<float> envelope(array2d_view<float> data);

// Centred box average with divisor window (the ends fade towards zero).
array2d<float> moving_average(array2d_view<float> data, std::uint64_t window);

}  // namespace orvane::preprocessing
