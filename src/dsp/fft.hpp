// The library's only entry to pocketfft: every transform runs on one thread.
//
// Each call transforms `count` contiguous rows of n points side by side
// (pocketfft then works on several rows at once in SIMD lanes).
#pragma once

#include <complex>
#include <cstddef>

namespace orvane::fft {

// Forward real-to-complex transforms (scale 1): count x n reals into count x (n/2 + 1) bins.
void r2c(const double* in, std::size_t count, std::size_t n, std::complex<double>* out);
void r2c(const float* in, std::size_t count, std::size_t n, std::complex<float>* out);

// Backward complex-to-real transforms: count x (n/2 + 1) bins into count x n
// reals, scaled by `scale` (the imaginary parts of bin 0 and, for even n, of
// bin n/2 are ignored).
void c2r(const std::complex<double>* in, std::size_t count, std::size_t n, double* out, double scale);
void c2r(const std::complex<float>* in, std::size_t count, std::size_t n, float* out, float scale);

// Backward complex-to-complex transforms of count x n points, scaled by `scale`;
// in and out may be the same buffer.
void c2c_backward(const std::complex<double>* in, std::size_t count, std::size_t n, std::complex<double>* out,
                  double scale);

}  // namespace orvane::fft
