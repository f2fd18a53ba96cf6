/*
 * Reduces each row of a float matrix to a single double: kurtosis for signals, and entropy,
 * flatness, centroid and energy ratio for power spectra. These reductions hand a lambda to one
 * shared row loop, which runs it in parallel and returns the results in row order. The spectral
 * ones return 0 instead of dividing when their denominator is zero or NaN. Two further functions
 * stand outside that loop and build a time axis and the magnitude spectrum of one signal.
 */
#include "dsp/features.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "dsp/spectral.hpp"
#include "runtime/parallel.hpp"

namespace orvane::utils {

namespace {

// NaN counts as zero here, so a denominator spoiled by a NaN bin gives 0 rather than spreading NaN
// into the result.
bool is_zero(double v) { return v == 0.0 || std::isnan(v); }

double row_sum(const float* p, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += p[i];
    return s;
}

// One value per row.
template <class RowFn>
std::vector<double> per_row(array2d_view<float> m, RowFn&& fn) {
    // Sized up front so that each iteration writes only its own element and needs no lock; fn runs
    // concurrently and must not change shared state.
    std::vector<double> out(m.rows);
    parallel_for(m.rows, per_iteration(m.cols, sample_cost::pass), [&](std::size_t r) { out[r] = fn(m.row(r), m.cols); });
    return out;
}

// The row loops index freqs by the PSD's column, so a shorter vector would be read past its end.
void require_matching_freqs(const std::vector<float>& freqs, array2d_view<float> psd, const char* message) {
    if (freqs.size() != psd.cols) throw std::invalid_argument(message);
}

}  // namespace

std::vector<double> kurt(array2d_view<float> data) {
    return per_row(data, [](const float* x, std::size_t n) {
        const double dn = static_cast<double>(n);
        const double mean = row_sum(x, n) / dn;
        double e = 0.0, f = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = static_cast<double>(x[i]) - mean;
            const double d2 = d * d;
            e += d2;
            f += d2 * d2;
        }
        // With e and f the sums of squared and fourth-power deviations, this is (f / n) / (e /
        // n)^2. Row 0, 0, 0, 4 has mean 1, e = 12 and f = 84, giving 84 / (9 * 4) = 2.33. When e
        // is 0 the result is NaN.
        return f / (((e / dn) * (e / dn)) * dn);
    });
}

std::vector<double> time_index(double tzero, double delta_t, std::uint64_t num) {
    std::vector<double> t(num);
    // Multiplying by the index keeps rounding errors from piling up as repeated addition of
    // delta_t would.
    for (std::uint64_t i = 0; i < num; ++i) t[i] = tzero + static_cast<double>(i) * delta_t;
    return t;
}

fft_spec_result fft_spec(const float* x, std::size_t len, double d) {
    if (len == 0) throw std::invalid_argument("fft_spec: empty signal");
    const std::vector<double> samples(x, x + len);
    const std::vector<std::complex<double>> bins = rfft(samples.data(), len);
    fft_spec_result result{std::vector<double>(bins.size()), std::vector<double>(bins.size())};
    // For len = 8 and d = 0.5 the spacing is 0.25, so the last bin, k = 4, lies at 1.0, which is 1
    // / (2 * d).
    const double spacing = 1.0 / (d * static_cast<double>(len));
    for (std::size_t k = 0; k < bins.size(); ++k) {
        result.magnitude[k] = std::hypot(bins[k].real(), bins[k].imag());
        result.freqs[k] = spacing * static_cast<double>(k);
    }
    return result;
}

std::vector<double> spectral_entropy(array2d_view<float> psd, double base) {
    // Converts natural logarithms to the requested base. Row 1, 1, 2 in base 2 has shares 0.25,
    // 0.25, 0.5 and entropy 1.5.
    const double inv_log_base = 1.0 / std::log(base);
    return per_row(psd, [&](const float* p, std::size_t n) {
        const double s = row_sum(p, n);
        if (is_zero(s)) return 0.0;
        double h = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double q = static_cast<double>(p[k]) / s;
            // An empty bin must be skipped: 0 * log(0) is NaN, while its limit is 0.
            if (q > 0.0) h += q * std::log(q);
        }
        return -h * inv_log_base;
    });
}

std::vector<double> spectral_flatness(array2d_view<float> psd) {
    return per_row(psd, [](const float* p, std::size_t n) {
        const double dn = static_cast<double>(n);
        double g = 0.0;
        for (std::size_t k = 0; k < n; ++k) g += std::log(static_cast<double>(p[k]) + 1e-10);
        // The mean is taken over the bins as stored, without the 1e-10 added inside the logarithm;
        // a row filled with 1e-10 therefore gives about 2.
        const double a = row_sum(p, n) / dn;
        if (is_zero(a)) return 0.0;
        return std::exp(g / dn) / a;
    });
}

std::vector<double> flatness_ratio(array2d_view<float> psd) {
    return per_row(psd, [](const float* p, std::size_t n) {
        double sum = 0.0;
        // The argument order matters: std::max returns its first argument when the comparison
        // fails, so a NaN bin becomes 0 as a negative one does.
        for (std::size_t k = 0; k < n; ++k) sum += std::max(0.0, static_cast<double>(p[k]));
        const double dn = static_cast<double>(n);
        const double mean = sum / dn;
        if (is_zero(mean)) return 0.0;
        // Scaling the guard with the mean makes a common factor on all bins cancel in the final
        // quotient.
        const double guard = flatness_guard * mean;
        double g = 0.0;
        for (std::size_t k = 0; k < n; ++k) g += std::log(std::max(0.0, static_cast<double>(p[k])) + guard);
        // The geometric mean of the raised bins never exceeds their mean (1 + guard) * mean.
        return std::min(1.0, std::exp(g / dn) / (mean + guard));
    });
}

std::vector<double> spectral_centroid(const std::vector<float>& freqs, array2d_view<float> psd) {
    require_matching_freqs(freqs, psd, "spectral_centroid: freqs/psd length mismatch");
    return per_row(psd, [&](const float* p, std::size_t n) {
        double num = 0.0;
        for (std::size_t k = 0; k < n; ++k) num += static_cast<double>(p[k] * freqs[k]);
        const double den = row_sum(p, n);
        return is_zero(den) ? 0.0 : num / den;
    });
}

std::vector<double> spectral_energy_ratio(const std::vector<float>& freqs, array2d_view<float> psd,
                                          double critical_freq) {
    require_matching_freqs(freqs, psd, "spectral_energy_ratio: freqs/psd length mismatch");
    return per_row(psd, [&](const float* p, std::size_t n) {
        double low = 0.0, high = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            // A bin exactly at critical_freq counts as high. With freqs 0, 1, 2, 3, a split at 2
            // and bins 1, 1, 3, 1, the ratio is 4 / 2 = 2.
            if (static_cast<double>(freqs[k]) < critical_freq)
                low += p[k];
            else
                high += p[k];
        }
        // No energy below the split gives 0, not infinity, even when there is energy above it.
        return is_zero(low) ? 0.0 : high / low;
    });
}

}  // namespace orvane::utils
