#include "dsp/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "dsp/fft.hpp"
#include "runtime/parallel.hpp"
#include "runtime/simd.hpp"

namespace orvane {

namespace {

struct frame_geometry {
    std::size_t nperseg = 0;
    std::size_t step = 0;
    std::size_t nframes = 0;
    std::size_t nfreq = 0;
};

frame_geometry checked_geometry(const char* name, std::size_t len, std::uint64_t nperseg, std::uint64_t noverlap) {
    if (noverlap >= nperseg) throw std::invalid_argument(std::string(name) + ": invalid nperseg/noverlap");
    // A one-point periodic Hann window is zero: every value would be NaN.
    if (nperseg < 2) throw std::invalid_argument(std::string(name) + ": nperseg must be at least 2");
    if (len < nperseg)
        throw std::invalid_argument(std::string(name) +
                                    ": nperseg cannot be greater than the length of the signals.");
    frame_geometry g;
    g.nperseg = nperseg;
    g.step = nperseg - noverlap;
    g.nframes = (len - nperseg) / g.step + 1;
    g.nfreq = nperseg / 2 + 1;
    return g;
}

std::vector<float> float_window(std::size_t n) {
    const std::vector<double> w = hann_periodic(n);
    return std::vector<float>(w.begin(), w.end());
}

std::vector<float> frequency_axis(const frame_geometry& g, double fs) {
    std::vector<float> freqs(g.nfreq);
    for (std::size_t k = 0; k < g.nfreq; ++k)
        freqs[k] = static_cast<float>(static_cast<double>(k) * fs / static_cast<double>(g.nperseg));
    return freqs;
}

// Centres of the frames in seconds, counted from the first sample.
std::vector<float> frame_times(const frame_geometry& g, double fs) {
    std::vector<float> times(g.nframes);
    const double half = static_cast<double>(g.nperseg) / 2.0;
    for (std::size_t j = 0; j < g.nframes; ++j)
        times[j] = static_cast<float>((half + static_cast<double>(j * g.step)) / fs);
    return times;
}

// One-sided density: every bin but DC (and Nyquist for an even segment) is doubled.
bool doubled_bin(const frame_geometry& g, std::size_t k) {
    return k != 0 && !(k == g.nfreq - 1 && g.nperseg % 2 == 0);
}

// Per-thread scratch of the frame-based transforms: one row's windowed frames
// and their spectra (nframes x nperseg reals, nframes x nfreq bins).
struct frame_scratch {
    std::vector<float> frames;
    std::vector<complex64> spectra;
    std::vector<float> acc;  // per-bin sums (Welch)
};

// Windows and transforms every frame of every row, rows in parallel;
// each thread transforms its own rows (pocketfft single-threaded per call, the
// frames of a row side by side in SIMD lanes) and calls post(row, spectra,
// scratch) with the row's nframes x nfreq bins, so that results go straight
// into their final layout. Working memory: one row's frames per thread.
template <class T, class Post>
void for_each_row(array2d_view<T> signals, const frame_geometry& g, const std::vector<float>& window, Post&& post) {
    parallel_for_scratch(
        signals.rows, per_iteration(g.nframes * g.nperseg, sample_cost::transform),
        [&] {
            return frame_scratch{std::vector<float>(g.nframes * g.nperseg),
                                 std::vector<complex64>(g.nframes * g.nfreq), std::vector<float>()};
        },
        [&](std::size_t r, frame_scratch& s) {
            const T* x = signals.row(r);
            float* out = s.frames.data();
            for (std::size_t j = 0; j < g.nframes; ++j, out += g.nperseg) {
                const T* seg = x + j * g.step;
                for (std::size_t l = 0; l < g.nperseg; ++l) out[l] = window[l] * static_cast<float>(seg[l]);
            }
            fft::r2c(s.frames.data(), g.nframes, g.nperseg, s.spectra.data());
            post(r, static_cast<const complex64*>(s.spectra.data()), s);
        });
}

// |re + j im|. hypot guards against overflow and underflow of the squares,
// which cannot happen between 1e-150 and 1e150, where the plain formula is
// several times cheaper and agrees with it to the last bit or one ulp.
ORVANE_KERNEL_INLINE double magnitude(double re, double im) {
    const double a = std::fabs(re), b = std::fabs(im);
    const double m = a > b ? a : b;
    if (m < 1e150 && m > 1e-150) return std::sqrt(re * re + im * im);
    return std::hypot(re, im);
}

// out[k][j] = value(bin k of frame j, k): frequency axis first (out holds
// nfreq x nframes values of one row).
template <class T, class Value>
void write_frequency_major(const frame_geometry& g, const complex64* row, T* dst, Value&& value) {
    for (std::size_t j = 0; j < g.nframes; ++j)
        for (std::size_t k = 0; k < g.nfreq; ++k) dst[k * g.nframes + j] = value(row[j * g.nfreq + k], k);
}

float power(complex64 v) { return v.imag() * v.imag() + v.real() * v.real(); }

// Density scale 1 / (sum(w^2) * fs): the sum in single precision, the rest in double.
float density_scale(const std::vector<float>& window, double fs) {
    float sum_sq = 0.0f;
    for (float w : window) sum_sq += w * w;
    return static_cast<float>(1.0 / (static_cast<double>(sum_sq) * fs));
}

// out[i] = |x[i] + j h[i]| with h given in out, in double (no overflow of the
// squares for any float; for doubles beyond 1e150 through hypot).
ORVANE_MULTIVERSION
void analytic_magnitude(const float* x, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double re = x[i], im = out[i];
        out[i] = static_cast<float>(std::sqrt(re * re + im * im));
    }
}

ORVANE_MULTIVERSION
void analytic_magnitude(const double* x, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = magnitude(x[i], out[i]);
}

}  // namespace

std::vector<double> hann_periodic(std::size_t n) {
    std::vector<double> w(n);
    const double inv_n = 1.0 / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k)
        w[k] = 0.5 - std::cos(static_cast<double>(k) * 6.283185307179586 * inv_n) * 0.5;
    return w;
}

std::vector<std::complex<double>> rfft(const double* x, std::size_t len) {
    std::vector<std::complex<double>> bins(len / 2 + 1);
    if (len > 0) fft::r2c(x, 1, len, bins.data());
    return bins;
}

template <class T>
void hilbert_envelope_rows(const T* x, std::size_t count, std::size_t len, T* out) {
    if (count == 0 || len == 0) return;
    const std::size_t nbins = len / 2 + 1;
    // The bins of the positive frequencies (Nyquist excluded) turned by -90
    // degrees, the others zeroed: their real inverse transform is the Hilbert
    // transform h, the imaginary part of the analytic signal x + j h.
    const std::size_t last_turned = (len - 1) / 2;
    std::vector<std::complex<T>> spectra(count * nbins);
    fft::r2c(x, count, len, spectra.data());
    for (std::size_t r = 0; r < count; ++r) {
        std::complex<T>* X = spectra.data() + r * nbins;
        X[0] = 0;
        for (std::size_t k = 1; k <= last_turned; ++k) X[k] = std::complex<T>(X[k].imag(), -X[k].real());
        for (std::size_t k = last_turned + 1; k < nbins; ++k) X[k] = 0;
    }
    fft::c2r(spectra.data(), count, len, out, T(1) / static_cast<T>(len));
    analytic_magnitude(x, out, count * len);
}

template void hilbert_envelope_rows(const double*, std::size_t, std::size_t, double*);
template void hilbert_envelope_rows(const float*, std::size_t, std::size_t, float*);

std::vector<double> hilbert_envelope(const double* x, std::size_t len) {
    std::vector<double> env(len);
    hilbert_envelope_rows(x, 1, len, env.data());
    return env;
}

template <class T>
stft_result stft(array2d_view<T> signals, double fs, std::uint64_t nperseg, std::uint64_t noverlap) {
    const frame_geometry g = checked_geometry("stft", signals.cols, nperseg, noverlap);
    const std::vector<float> window = float_window(g.nperseg);
    stft_result result{frequency_axis(g, fs), frame_times(g, fs),
                       array3d<complex64>(signals.rows, g.nfreq, g.nframes, uninitialized)};

    float window_sum = 0.0f;
    for (float w : window) window_sum += w;
    const float scale = 1.0f / window_sum;

    for_each_row(signals, g, window, [&](std::size_t r, const complex64* spectra, frame_scratch&) {
        write_frequency_major(g, spectra, &result.Z(r, 0, 0), [&](complex64 v, std::size_t) {
            return complex64(scale * v.real(), scale * v.imag());
        });
    });
    return result;
}

template <class T>
welch_result welch_psd(array2d_view<T> signals, double fs, std::uint64_t nperseg, std::uint64_t noverlap) {
    const frame_geometry g = checked_geometry("welch_psd", signals.cols, nperseg, noverlap);
    const std::vector<float> window = float_window(g.nperseg);
    welch_result result{frequency_axis(g, fs), array2d<float>(signals.rows, g.nfreq, uninitialized)};
    const float s = density_scale(window, fs);
    const float frames = static_cast<float>(g.nframes);

    for_each_row(signals, g, window, [&](std::size_t r, const complex64* row, frame_scratch& scratch) {
        std::vector<float>& acc = scratch.acc;
        acc.assign(g.nfreq, 0.0f);
        for (std::size_t j = 0; j < g.nframes; ++j, row += g.nfreq)
            for (std::size_t k = 0; k < g.nfreq; ++k) acc[k] += power(row[k]);
        float* out = result.psd.row(r);
        for (std::size_t k = 0; k < g.nfreq; ++k) {
            const float v = (s * acc[k]) / frames;
            out[k] = doubled_bin(g, k) ? v + v : v;
        }
    });
    return result;
}

template <class T>
spectrogram_result spectrogram_psd(array2d_view<T> signals, double fs, std::uint64_t nperseg,
                                   std::uint64_t noverlap) {
    const frame_geometry g = checked_geometry("spectrogram_psd", signals.cols, nperseg, noverlap);
    const std::vector<float> window = float_window(g.nperseg);
    spectrogram_result result{frequency_axis(g, fs), frame_times(g, fs),
                              array3d<float>(signals.rows, g.nfreq, g.nframes, uninitialized)};
    const float s = density_scale(window, fs);

    for_each_row(signals, g, window, [&](std::size_t r, const complex64* spectra, frame_scratch&) {
        write_frequency_major(g, spectra, &result.psd(r, 0, 0), [&](complex64 bin, std::size_t k) {
            const float v = s * power(bin);
            return doubled_bin(g, k) ? v + v : v;
        });
    });
    return result;
}

#define ORVANE_SPECTRA_FOR(T)                                                                              \
    template stft_result stft(array2d_view<T>, double, std::uint64_t, std::uint64_t);                   \
    template welch_result welch_psd(array2d_view<T>, double, std::uint64_t, std::uint64_t);             \
    template spectrogram_result spectrogram_psd(array2d_view<T>, double, std::uint64_t, std::uint64_t);
ORVANE_SPECTRA_FOR(float)
ORVANE_SPECTRA_FOR(std::int8_t)
#undef ORVANE_SPECTRA_FOR

}  // namespace orvane
