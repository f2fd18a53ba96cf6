// FFT-based analysis: window, one-sided FFT, Hilbert envelope and the
// frame-based transforms of signal matrices (STFT, Welch PSD, spectrogram).
//
// The frame-based transforms work in single precision on float32 or int8 rows
// (int8 samples widened frame by frame, unscaled); each thread windows and
// transforms its own rows and writes their results in place, so the working
// memory is one row's frames per thread. The one-signal operations work in
// double precision.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/array.hpp"

namespace orvane {

struct stft_result {
    std::vector<float> freqs;   // nfreq
    std::vector<float> times;   // nframes, frame centres in seconds from the first sample
    array3d<complex64> Z;       // rows x nfreq x nframes
};

struct welch_result {
    std::vector<float> freqs;   // nfreq
    array2d<float> psd;         // rows x nfreq
};

struct spectrogram_result {
    std::vector<float> freqs;   // nfreq
    std::vector<float> times;   // nframes
    array3d<float> psd;         // rows x nfreq x nframes
};

// Periodic Hann window of n points (w[0] = 0, no repeated end point).
std::vector<double> hann_periodic(std::size_t n);

// Bins 0..len/2 of the unscaled forward real FFT (one zero bin for len 0).
std::vector<std::complex<double>> rfft(const double* x, std::size_t len);

// Magnitude of the analytic signal.
std::vector<double> hilbert_envelope(const double* x, std::size_t len);

// The same for count contiguous rows of len samples at once (out: count x len),
// one real forward and one real inverse transform per row, in the precision
// of T (float or double).
template <class T>
void hilbert_envelope_rows(const T* x, std::size_t count, std::size_t len, T* out);

// fs in Hz; throw std::invalid_argument for nperseg < 2, noverlap >= nperseg or cols < nperseg.
// T is float or std::int8_t.
template <class T>
stft_result stft(array2d_view<T> signals, double fs, std::uint64_t nperseg, std::uint64_t noverlap);
template <class T>
welch_result welch_psd(array2d_view<T> signals, double fs, std::uint64_t nperseg, std::uint64_t noverlap);
template <class T>
spectrogram_result spectrogram_psd(array2d_view<T> signals, double fs, std::uint64_t nperseg,
                                   std::uint64_t noverlap);

// The same on a whole matrix.
template <class T>
stft_result stft(const array2d<T>& signals, double fs, std::uint64_t nperseg, std::uint64_t noverlap) {
    return stft(signals.view(), fs, nperseg, noverlap);
}
template <class T>
welch_result welch_psd(const array2d<T>& signals, double fs, std::uint64_t nperseg, std::uint64_t noverlap) {
    return welch_psd(signals.view(), fs, nperseg, noverlap);
}
template <class T>
spectrogram_result spectrogram_psd(const array2d<T>& signals, double fs, std::uint64_t nperseg,
                                   std::uint64_t noverlap) {
    return spectrogram_psd(signals.view(), fs, nperseg, noverlap);
}

}  // namespace orvane
