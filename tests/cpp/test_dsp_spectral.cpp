// Spectral transforms against a direct double-precision DFT of the windowed
// frames (independent of the FFT library). Single-precision paths are
// compared with a relative tolerance of 1e-5 of the largest magnitude.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/features.hpp"
#include "dsp/spectral.hpp"
#include "expect_error.hpp"

using namespace orvane;

namespace {

// The fixed seed makes runs repeatable, and the mean of 0.5 puts real content in the DC bin, so
// that bin is tested too.
array2d<float> random_signals(std::size_t rows, std::size_t cols, unsigned seed) {
    array2d<float> x(rows, cols);
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.5f, 2.0f);
    for (std::size_t i = 0; i < x.size(); ++i) x.data()[i] = dist(gen);
    return x;
}

// Naive one-sided DFT of frame j of row r, periodic Hann window.
std::vector<std::complex<double>> frame_dft(const array2d<float>& x, std::size_t r, std::size_t j,
                                            std::size_t nperseg, std::size_t step) {
    // Real input needs only the non-negative frequencies: 16 samples give 9 bins, 15 give 8.
    std::vector<std::complex<double>> out(nperseg / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k)
        for (std::size_t l = 0; l < nperseg; ++l) {
            // Dividing by nperseg rather than nperseg - 1 is what makes the window periodic. M_PI
            // comes first in the product, so the division is done in double.
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * l / nperseg);
            // The sum is left unscaled; callers divide by the window sum for amplitudes or
            // multiply by the density factor for power.
            out[k] += w * x(r, j * step + l) * std::polar(1.0, -2 * M_PI * double(k * l) / nperseg);
        }
    return out;
}

// Power 1 gives the amplitude normaliser and power 2 the one for power density. For n = 8 the sums
// are 4 and 3.
double window_sum(std::size_t n, int power) {
    double s = 0.0;
    for (std::size_t l = 0; l < n; ++l) s += std::pow(0.5 - 0.5 * std::cos(2 * M_PI * l / n), power);
    return s;
}

struct frame_case {
    std::size_t rows, cols, nperseg, noverlap;
};

// 300 rows cross a 256-row block boundary; odd and even segment lengths.
const frame_case frame_cases[] = {{3, 64, 16, 8}, {300, 50, 15, 5}, {7, 40, 40, 0}, {9, 33, 8, 7}};

}  // namespace

TEST(HannPeriodic, StartsAtZeroPeaksAtCentreAndDoesNotRepeatTheEnd) {
    const std::vector<double> w = hann_periodic(8);
    EXPECT_EQ(w[0], 0.0);
    EXPECT_NEAR(w[4], 1.0, 1e-15);
    EXPECT_NEAR(w[1], w[7], 1e-15);
    // A symmetric window would end in 0 here; the periodic one ends at the value of w[1], about
    // 0.146.
    EXPECT_GT(w[7], 0.0);
    EXPECT_TRUE(hann_periodic(0).empty());
}

TEST(Rfft, EmptyInputGivesOneZeroBin) {
    // The n/2 + 1 bin count still holds for n = 0, so one bin is returned and the null pointer
    // must not be read.
    const std::vector<std::complex<double>> bins = rfft(nullptr, 0);
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_EQ(bins[0], std::complex<double>(0.0, 0.0));
}

TEST(HilbertEnvelope, SingleSampleAndPureCosine) {
    const double one = -2.5;
    ASSERT_EQ(hilbert_envelope(&one, 1).size(), 1u);
    EXPECT_DOUBLE_EQ(hilbert_envelope(&one, 1)[0], 2.5);
    EXPECT_TRUE(hilbert_envelope(nullptr, 0).empty());
    // Even and odd lengths are both tried because only an even length has a Nyquist bin. Three
    // whole cycles fit in n samples, so the envelope is flat at 1 with no edge effects.
    for (std::size_t n : {16u, 17u}) {
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(2 * M_PI * 3 * i / n);
        for (double v : hilbert_envelope(x.data(), n)) EXPECT_NEAR(v, 1.0, 1e-12);
    }
}

TEST(FftSpec, MagnitudesAndFrequencyBins) {
    const float x[] = {1, 0, 0, 0};
    const utils::fft_spec_result r = utils::fft_spec(x, 4, 1.0);
    // A unit impulse has a flat spectrum, so the three bins are exactly 1 and show that no scaling
    // by length is applied.
    EXPECT_EQ(r.magnitude, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(r.freqs, (std::vector<double>{0, 0.25, 0.5}));
    expect_error<std::invalid_argument>([] { utils::fft_spec(nullptr, 0, 1.0); }, "fft_spec: empty signal");
}

class FrameTransforms : public ::testing::TestWithParam<frame_case> {};

// Runs the three transforms on the same signal and checks them against one set of DFT bins: scaled
// by the window sum for stft, squared and scaled for the spectrogram, and averaged over frames for
// Welch.
TEST_P(FrameTransforms, AgreeWithDirectDft) {
    const frame_case c = GetParam();
    const array2d<float> x = random_signals(c.rows, c.cols, 11);
    const double fs = 1000.0;
    // Only whole frames count. For 50 columns, nperseg 15 and noverlap 5, step is 10 and 35/10 + 1
    // gives 4 frames, the last ending at sample 44.
    const std::size_t step = c.nperseg - c.noverlap, nframes = (c.cols - c.nperseg) / step + 1;
    const std::size_t nfreq = c.nperseg / 2 + 1;

    const stft_result s = stft(x, fs, c.nperseg, c.noverlap);
    const welch_result w = welch_psd(x, fs, c.nperseg, c.noverlap);
    const spectrogram_result g = spectrogram_psd(x, fs, c.nperseg, c.noverlap);
    ASSERT_EQ(s.Z.d0(), c.rows);
    ASSERT_EQ(s.Z.d1(), nfreq);
    ASSERT_EQ(s.Z.d2(), nframes);
    ASSERT_EQ(w.psd.cols(), nfreq);
    ASSERT_EQ(g.psd.d2(), nframes);
    for (std::size_t k = 0; k < nfreq; ++k) EXPECT_FLOAT_EQ(s.freqs[k], float(k * fs / c.nperseg));
    // Times mark frame centres. Dividing by 2.0 keeps the half sample of odd lengths: 15 samples
    // at 1000 Hz put the first centre at 0.0075 s.
    for (std::size_t j = 0; j < nframes; ++j)
        EXPECT_FLOAT_EQ(s.times[j], float((c.nperseg / 2.0 + j * step) / fs));
    EXPECT_EQ(g.times, s.times);
    EXPECT_EQ(w.freqs, s.freqs);

    const double density = 1.0 / (window_sum(c.nperseg, 2) * fs);
    // First, middle and last row; with 300 rows the last one, 299, lies past the 256-row boundary.
    for (std::size_t r : {std::size_t{0}, c.rows / 2, c.rows - 1}) {
        std::vector<double> mean_power(nfreq, 0.0);
        for (std::size_t j = 0; j < nframes; ++j) {
            const auto bins = frame_dft(x, r, j, c.nperseg, step);
            // Tolerances scale with the frame's largest bin, because a bin close to zero has no
            // meaningful relative error of its own in single precision.
            double peak = 0.0;
            for (const auto& b : bins) peak = std::max(peak, std::abs(b));
            for (std::size_t k = 0; k < nfreq; ++k) {
                // A one-sided density folds negative frequencies onto positive ones, but DC and,
                // for even lengths, Nyquist have no mirror. For nperseg 16 bins 1 to 7 are doubled
                // and 0 and 8 are not; for 15 the last bin, 7, is doubled as well.
                const bool doubled = k != 0 && !(k == nfreq - 1 && c.nperseg % 2 == 0);
                const std::complex<double> z = bins[k] / window_sum(c.nperseg, 1);
                EXPECT_NEAR(s.Z(r, k, j).real(), z.real(), 1e-5 * peak);
                EXPECT_NEAR(s.Z(r, k, j).imag(), z.imag(), 1e-5 * peak);
                const double p = std::norm(bins[k]) * density * (doubled ? 2 : 1);
                EXPECT_NEAR(g.psd(r, k, j), p, 1e-5 * peak * peak * density * 2);
                // Welch's estimate is the mean of the per-frame densities, so the reference is
                // built up from the spectrogram values.
                mean_power[k] += p / nframes;
            }
        }
        double top = *std::max_element(mean_power.begin(), mean_power.end());
        for (std::size_t k = 0; k < nfreq; ++k) EXPECT_NEAR(w.psd(r, k), mean_power[k], 1e-5 * top);
    }
}

// The prefix also keeps these parameterised cases in a suite separate from the plain tests below
// that share the name.
INSTANTIATE_TEST_SUITE_P(Geometries, FrameTransforms, ::testing::ValuesIn(frame_cases));

TEST(FrameTransforms, ConstantSignalPutsItsValueInTheDcBin) {
    const array2d<float> x(2, 1000, 3.0f);
    const stft_result s = stft(x, 1e6, 256, 128);
    // (1000 - 256)/128 + 1 = 6 frames in integer arithmetic, leaving the last 104 samples unused.
    ASSERT_EQ(s.Z.d2(), 6u);
    ASSERT_EQ(s.Z.d1(), 129u);
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_NEAR(s.Z(1, 0, j).real(), 3.0f, 1e-5);
        // The periodic Hann window spreads a constant over bins 0 and 1 only, so bin 5 must
        // vanish.
        EXPECT_NEAR(std::abs(s.Z(1, 5, j)), 0.0f, 1e-5);
        EXPECT_FLOAT_EQ(s.times[j], float((128.0 + 128.0 * j) / 1e6));
    }
}

TEST(FrameTransforms, TailNotCoveredByWholeFramesIsIgnored) {
    array2d<float> x = random_signals(1, 1000, 3);
    const welch_result before = welch_psd(x, 1.0, 256, 0);
    // Three frames of 256 cover samples 0 to 767. The huge values start right after them, so
    // reading even one tail sample would change the result, which is compared exactly.
    for (std::size_t i = 768; i < 1000; ++i) x(0, i) = 1e6f;
    const welch_result after = welch_psd(x, 1.0, 256, 0);
    EXPECT_TRUE(std::equal(before.psd.data(), before.psd.data() + 129, after.psd.data()));
}

TEST(FrameTransforms, SingleFrameWhenSegmentSpansTheSignal) {
    const array2d<float> x = random_signals(1, 64, 5);
    const spectrogram_result g = spectrogram_psd(x, 8.0, 64, 0);
    ASSERT_EQ(g.times.size(), 1u);
    // The centre of 64 samples is sample 32, which at 8 Hz is 4 s.
    EXPECT_FLOAT_EQ(g.times[0], 4.0f);
}

TEST(FrameTransforms, RejectBadSegmentsBeforeComputing) {
    const array2d<float> x(2, 100);
    // Equal nperseg and noverlap would give a step of 0, and a larger noverlap would wrap around
    // in unsigned arithmetic; both must be caught before the frame count is worked out.
    expect_error<std::invalid_argument>([&] { stft(x, 1.0, 8, 8); }, "stft: invalid nperseg/noverlap");
    expect_error<std::invalid_argument>([&] { welch_psd(x, 1.0, 0, 0); }, "welch_psd: invalid nperseg/noverlap");
    expect_error<std::invalid_argument>([&] { spectrogram_psd(x, 1.0, 4, 9); }, "spectrogram_psd: invalid nperseg/noverlap");
    expect_error<std::invalid_argument>([&] { stft(x, 1.0, 101, 0); }, "stft: nperseg cannot be greater than the length of the signals.");
    // The overlap of 100 is valid for a segment of 101, so only the comparison with the 100-column
    // signal can fail here.
    expect_error<std::invalid_argument>([&] { welch_psd(x, 1.0, 101, 100); },
                   "welch_psd: nperseg cannot be greater than the length of the signals.");
    expect_error<std::invalid_argument>([&] { spectrogram_psd(x, 1.0, 200, 1); },
                   "spectrogram_psd: nperseg cannot be greater than the length of the signals.");
}
