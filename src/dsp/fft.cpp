// pocketfft is configured here once: no worker threads of its own (every
// transform runs on the calling thread) and a small plan cache, because the
// row loops request the same lengths over and over.
#define POCKETFFT_NO_MULTITHREADING
#define POCKETFFT_CACHE_SIZE 16
#include ORVANE_POCKETFFT_HEADER

#include "dsp/fft.hpp"

namespace orvane::fft {

namespace {

constexpr std::size_t one_thread = 1;

// Byte strides of a C-ordered count x n array of T.
template <class T>
pocketfft::stride_t row_major(std::size_t n) {
    return {static_cast<std::ptrdiff_t>(n * sizeof(T)), static_cast<std::ptrdiff_t>(sizeof(T))};
}

template <class T>
void r2c_rows(const T* in, std::size_t count, std::size_t n, std::complex<T>* out) {
    pocketfft::r2c<T>({count, n}, row_major<T>(n), row_major<std::complex<T>>(n / 2 + 1), 1, pocketfft::FORWARD,
                      in, out, T(1), one_thread);
}

template <class T>
void c2r_rows(const std::complex<T>* in, std::size_t count, std::size_t n, T* out, T scale) {
    pocketfft::c2r<T>({count, n}, row_major<std::complex<T>>(n / 2 + 1), row_major<T>(n), 1, pocketfft::BACKWARD, in,
                      out, scale, one_thread);
}

}  // namespace

void c2r(const std::complex<double>* in, std::size_t count, std::size_t n, double* out, double scale) {
    c2r_rows(in, count, n, out, scale);
}

void c2r(const std::complex<float>* in, std::size_t count, std::size_t n, float* out, float scale) {
    c2r_rows(in, count, n, out, scale);
}

void r2c(const double* in, std::size_t count, std::size_t n, std::complex<double>* out) {
    r2c_rows(in, count, n, out);
}

void r2c(const float* in, std::size_t count, std::size_t n, std::complex<float>* out) {
    r2c_rows(in, count, n, out);
}

void c2c_backward(const std::complex<double>* in, std::size_t count, std::size_t n, std::complex<double>* out,
                  double scale) {
    const auto strides = row_major<std::complex<double>>(n);
    pocketfft::c2c<double>({count, n}, strides, strides, {1}, pocketfft::BACKWARD, in, out, scale, one_thread);
}

}  // namespace orvane::fft
