// Preprocessing primitives on signal matrices (one signal per row).
//
// Every primitive reads its input without modifying it and either returns a
// new float32 matrix or (its _into form) writes into an output the caller
// supplies (`out`, of the result's shape; it may overlap the input only by being exactly it, and
// only where the primitive says so). Rows are processed independently (in
// parallel once they hold enough work). Errors are std::invalid_argument
// raised before anything is allocated or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/array.hpp"

namespace orvane::preprocessing {

// Causal third-order Butterworth low-pass (zero initial state). out may be the input.
array2d<float> lp(array2d_view<float> data, double cutoff, double fs);
void lp_into(array2d_view<float> data, double cutoff, double fs, array2d_span<float> out);

// Causal sixth-order Butterworth band-pass (zero initial state). out may be the input.
array2d<float> bp(array2d_view<float> data, double cutoff_low, double cutoff_high, double fs);
void bp_into(array2d_view<float> data, double cutoff_low, double cutoff_high, double fs, array2d_span<float> out);

// Per-row "max", "zscore" or "minmax" normalisation. out may be the input.
array2d<float> normalize(array2d_view<float> data, const std::string& mode);
void normalize_into(array2d_view<float> data, const std::string& mode, array2d_span<float> out);

// Savitzky-Golay smoothing with least-squares polynomial fits at the edges.
// out may be the input.
array2d<float> savgol(array2d_view<float> data, std::uint64_t window_length, std::uint64_t polyorder);
void savgol_into(array2d_view<float> data, std::uint64_t window_length, std::uint64_t polyorder, array2d_span<float> out);

// Convolution weights of the Savitzky-Golay smoother (ready for correlation).
std::vector<double> savgol_coeffs(std::uint64_t window_length, std::uint64_t polyorder);

// Median filter with an odd kernel, ends reflected (x2 x1 | x0 x1 x2 ...).
// out may be the input.
array2d<float> medfilt(array2d_view<float> data, std::uint64_t kernel_size);
void medfilt_into(array2d_view<float> data, std::uint64_t kernel_size, array2d_span<float> out);

// Median filter of one row into out (len samples); kernel_size is odd. A
// kernel longer than 2 * len - 1 reflects the row repeatedly; NaN sorts last.
void medfilt_1d(const double* x, std::size_t len, std::uint64_t kernel_size, double* out);

// Copy of columns start .. end - 1 (end 0 means all columns). out must not
// overlap the input.
array2d<float> gate(array2d_view<float> data, std::uint64_t start, std::uint64_t end);
void gate_into(array2d_view<float> data, std::uint64_t start, std::uint64_t end, array2d_span<float> out);

// Removes the least-squares straight line from every row. out may be the input.
array2d<float> detrend(array2d_view<float> data);
void detrend_into(array2d_view<float> data, array2d_span<float> out);

// Hilbert envelope of every row (transforms in single precision). out must
// not overlap the input.
array2d<float> envelope(array2d_view<float> data);
void envelope_into(array2d_view<float> data, array2d_span<float> out);

// Centred box average with divisor window (the ends fade towards zero). out
// may be the input.
array2d<float> moving_average(array2d_view<float> data, std::uint64_t window);
void moving_average_into(array2d_view<float> data, std::uint64_t window, array2d_span<float> out);

}  // namespace orvane::preprocessing
