#include "dsp/preprocessing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "dsp/filters.hpp"
#include "dsp/spectral.hpp"
#include "runtime/parallel.hpp"
#include "runtime/simd.hpp"

namespace orvane::preprocessing {

namespace {

void require_nonempty_rows(array2d_view<float> data) {
    if (data.cols == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

bool usable_divisor(double v) { return v != 0.0 && !std::isnan(v); }

// The input unchanged (nothing to do when out is the input itself).
void exact_copy(array2d_view<float> data, array2d_span<float> out) {
    if (out.size() > 0 && out.data != data.data) std::memcpy(out.data, data.data, out.size() * sizeof(float));
}

// Checks the caller's output for a result of the input's shape.
void check_same_shape_output(array2d_view<float> data, array2d_span<float> out, in_place policy) {
    check_output(out, data.rows, data.cols, data.data, data.size(), policy);
}

// A fresh result of rows x cols filled by into(out).
template <class Into>
array2d<float> fresh(std::size_t rows, std::size_t cols, Into&& into) {
    array2d<float> out(rows, cols, uninitialized);
    into(out.span());
    return out;
}

// Groups of filter_lanes rows filtered side by side, groups in parallel. Each
// sample is read before its output is written, so out may be the input.
void filter_rows(array2d_view<float> data, const filter_ba& f, array2d_span<float> out) {
    constexpr std::size_t group = filter_lanes;
    const std::size_t groups = (data.rows + group - 1) / group;
    parallel_for(groups, per_iteration(group * data.cols, sample_cost::filter), [&](std::size_t g) {
        const std::size_t first = g * group;
        lfilter_rows(f, data.row(first), std::min(group, data.rows - first), data.cols, out.row(first));
    });
}

// Row-wise y = (x - offset) * factor in double, narrowed to float.
ORVANE_KERNEL_INLINE void shift_scale(const float* x, std::size_t n, double offset, double factor, float* y) {
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>((static_cast<double>(x[i]) - offset) * factor);
}

// Accumulators of the min / max scans: independent lanes the compiler keeps
// in vector registers. Minima and maxima are exact, so the lanes give the
// serial result (NaN never replaces a number, as in the serial comparison).
constexpr std::size_t extreme_lanes = 16;

ORVANE_MULTIVERSION
void normalize_max(const float* x, std::size_t n, float* y) {
    float lane[extreme_lanes] = {};
    std::size_t i = 0;
    for (; i + extreme_lanes <= n; i += extreme_lanes)
        for (std::size_t l = 0; l < extreme_lanes; ++l) {
            const float a = std::fabs(x[i + l]);
            lane[l] = lane[l] < a ? a : lane[l];
        }
    float m = 0.0f;
    for (; i < n; ++i) m = std::max(m, std::fabs(x[i]));
    for (float v : lane) m = std::max(m, v);
    const double factor = usable_divisor(m) ? 1.0 / static_cast<double>(m) : 1.0;
    for (i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<double>(x[i]) * factor);
}

ORVANE_MULTIVERSION
void normalize_zscore(const float* x, std::size_t n, float* y) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += x[i];
    const double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(x[i]) - mean;
        sq += d * d;
    }
    const double var = sq / static_cast<double>(n);
    shift_scale(x, n, mean, usable_divisor(var) ? 1.0 / std::sqrt(var) : 1.0, y);
}

// The serial scan: the first of equal extremes wins (it decides the sign of a zero).
void serial_extremes(const float* x, std::size_t n, float& lo, float& hi) {
    lo = hi = x[0];
    for (std::size_t i = 1; i < n; ++i) {
        if (x[i] < lo) lo = x[i];
        if (x[i] > hi) hi = x[i];
    }
}

ORVANE_MULTIVERSION
void normalize_minmax(const float* x, std::size_t n, float* y) {
    float lo_lane[extreme_lanes], hi_lane[extreme_lanes];
    for (std::size_t l = 0; l < extreme_lanes; ++l) lo_lane[l] = hi_lane[l] = x[0];
    std::size_t i = 1;
    for (; i + extreme_lanes <= n; i += extreme_lanes)
        for (std::size_t l = 0; l < extreme_lanes; ++l) {
            const float v = x[i + l];
            lo_lane[l] = v < lo_lane[l] ? v : lo_lane[l];
            hi_lane[l] = v > hi_lane[l] ? v : hi_lane[l];
        }
    float lo = x[0], hi = x[0];
    for (; i < n; ++i) {
        if (x[i] < lo) lo = x[i];
        if (x[i] > hi) hi = x[i];
    }
    for (std::size_t l = 0; l < extreme_lanes; ++l) {
        if (lo_lane[l] < lo) lo = lo_lane[l];
        if (hi_lane[l] > hi) hi = hi_lane[l];
    }
    // A zero extreme may have either sign; the serial scan says which comes first.
    if (lo == 0.0f || hi == 0.0f) serial_extremes(x, n, lo, hi);
    const double range = static_cast<double>(hi) - static_cast<double>(lo);
    shift_scale(x, n, lo, usable_divisor(range) ? 1.0 / range : 1.0, y);
}

// ---- Savitzky-Golay --------------------------------------------------------

// Least-squares polynomial fit of degree p to wl samples at abscissae
// 0 .. wl-1. The normal matrix is the same for every row, so its elimination
// is done once and replayed on each row's right-hand side.
class edge_fit {
public:
    edge_fit(std::size_t wl, std::size_t p) : wl_(wl), m_(p + 1), vander_(wl * m_), solver_(normal_matrix(), m_, false) {}

    // Overwrites out[i], i in [begin, end), with the polynomial fitted to
    // x[ws .. ws + wl - 1], evaluated at abscissa i - ws. scratch holds 2(p+1).
    void apply(const double* x, std::size_t ws, std::size_t begin, std::size_t end, float* out,
               std::vector<double>& scratch) const {
        double* rhs = scratch.data();
        double* coef = scratch.data() + m_;
        for (std::size_t k = 0; k < m_; ++k) {
            double s = 0.0;
            for (std::size_t i = 0; i < wl_; ++i) s += x[ws + i] * vander_[i * m_ + k];
            rhs[k] = s;
        }
        solver_.solve(rhs, coef);
        for (std::size_t i = begin; i < end; ++i) {
            const double d = static_cast<double>(i - ws);
            double v = 0.0;
            for (std::size_t k = m_; k-- > 0;) v = v * d + coef[k];
            out[i] = static_cast<float>(v);
        }
    }

    std::size_t scratch_size() const { return 2 * m_; }

private:
    // Fills the Vandermonde matrix and returns its normal matrix.
    std::vector<double> normal_matrix() {
        for (std::size_t i = 0; i < wl_; ++i) {
            vander_[i * m_] = 1.0;
            for (std::size_t k = 1; k < m_; ++k)
                vander_[i * m_ + k] = vander_[i * m_ + k - 1] * static_cast<double>(i);
        }
        std::vector<double> normal(m_ * m_);
        for (std::size_t r = 0; r < m_; ++r)
            for (std::size_t c = 0; c < m_; ++c) {
                double s = 0.0;
                for (std::size_t i = 0; i < wl_; ++i) s += vander_[i * m_ + r] * vander_[i * m_ + c];
                normal[r * m_ + c] = s;
            }
        return normal;
    }

    std::size_t wl_, m_;
    std::vector<double> vander_;  // wl x (p+1)
    linear_solver solver_;
};

// One row minus its least-squares line. Both sums in one pass over the row in
// independent lanes: sum(y) and c = sum(y * (t - t_mean)), which equals
// sum((y - mean) * (t - t_mean)) because the centred abscissae sum to zero.
ORVANE_MULTIVERSION
void detrend_row(const float* y, const double* centred, std::size_t n, double inv_s, float* o) {
    constexpr std::size_t lanes = 8;
    double sy[lanes] = {}, sc[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        for (std::size_t l = 0; l < lanes; ++l) {
            const double v = y[i + l];
            sy[l] += v;
            sc[l] += v * centred[i + l];
        }
    double y_sum = 0.0, c = 0.0;
    for (std::size_t l = 0; l < lanes; ++l) {
        y_sum += sy[l];
        c += sc[l];
    }
    for (; i < n; ++i) {
        y_sum += y[i];
        c += static_cast<double>(y[i]) * centred[i];
    }
    const double y_mean = y_sum / static_cast<double>(n);
    const double slope = c * inv_s;
    for (i = 0; i < n; ++i)
        o[i] = static_cast<float>((static_cast<double>(y[i]) - y_mean) - centred[i] * slope);
}

// ---- moving average with a short window --------------------------------------

// The block sums of box_average computed in registers for a window of W
// samples (the same additions in the same order, so the same results): for
// each block of W padded samples, its suffix sums (tails) and the prefix sums
// of the next block (heads). p holds the padded row followed by at least 2W
// zeros; out receives n values.
template <std::size_t W>
ORVANE_KERNEL_INLINE void box_average_short(const double* p, std::size_t n, double inv_w, float* out) {
    double whole = p[0];  // sum of the current block, left to right
#pragma GCC unroll 8
    for (std::size_t k = 1; k < W; ++k) whole += p[k];
    std::size_t f = 0;
    for (; f + W <= n; f += W) {
        double tail[W], head[W];
        tail[W - 1] = p[f + W - 1];
#pragma GCC unroll 8
        for (std::size_t k = W - 1; k > 0; --k) tail[k - 1] = p[f + k - 1] + tail[k];
        head[0] = p[f + W];
#pragma GCC unroll 8
        for (std::size_t k = 1; k < W; ++k) head[k] = head[k - 1] + p[f + W + k];
        out[f] = static_cast<float>(whole * inv_w);
#pragma GCC unroll 8
        for (std::size_t k = 1; k < W; ++k) out[f + k] = static_cast<float>((tail[k] + head[k - 1]) * inv_w);
        whole = head[W - 1];
    }
    // The last, partial block of outputs.
    if (f < n) {
        double tail[W], head[W];
        tail[W - 1] = p[f + W - 1];
        for (std::size_t k = W - 1; k-- > 0;) tail[k] = p[f + k] + tail[k + 1];
        head[0] = p[f + W];
        for (std::size_t k = 1; k < W; ++k) head[k] = head[k - 1] + p[f + W + k];
        out[f] = static_cast<float>(whole * inv_w);
        for (std::size_t k = 1; f + k < n; ++k) out[f + k] = static_cast<float>((tail[k] + head[k - 1]) * inv_w);
    }
}

// Windows up to this length take the register path.
constexpr std::size_t short_box_max = 8;

ORVANE_MULTIVERSION
void box_average_short_any(const double* p, std::size_t n, std::size_t w, double inv_w, float* out) {
    switch (w) {
        case 2: return box_average_short<2>(p, n, inv_w, out);
        case 3: return box_average_short<3>(p, n, inv_w, out);
        case 4: return box_average_short<4>(p, n, inv_w, out);
        case 5: return box_average_short<5>(p, n, inv_w, out);
        case 6: return box_average_short<6>(p, n, inv_w, out);
        case 7: return box_average_short<7>(p, n, inv_w, out);
        case 8: return box_average_short<8>(p, n, inv_w, out);
        default: return;
    }
}

// ---- median of short kernels ---------------------------------------------------

// Kernels up to this length take the sorting-network path.
constexpr std::uint64_t network_kernel_max = 7;

// True when every sample is a number other than -0: then equal samples are
// identical, and a sorting network picks the very value the sorted window does.
ORVANE_MULTIVERSION
bool network_safe(const float* x, std::size_t n) {
    std::uint32_t unsafe = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        unsafe |= static_cast<std::uint32_t>((bits & 0x7fffffffu) > 0x7f800000u) |
                  static_cast<std::uint32_t>(bits == 0x80000000u);
    }
    return unsafe == 0;
}

// Median of every window of K samples of the reflected row q (n + K - 1
// samples, readable up to network_block more), one output per vector lane:
// closed min / max networks for 3 and 5 samples, an odd-even transposition
// sort for 7.
constexpr std::size_t network_block = 8;

ORVANE_KERNEL_INLINE float min2(float a, float b) { return b < a ? b : a; }
ORVANE_KERNEL_INLINE float max2(float a, float b) { return a < b ? b : a; }
ORVANE_KERNEL_INLINE float median3(float a, float b, float c) { return max2(min2(a, b), min2(max2(a, b), c)); }

template <std::size_t K>
ORVANE_KERNEL_INLINE void network_median(const float* q, std::size_t n, float* out) {
    if constexpr (K == 3) {
        for (std::size_t i = 0; i < n; ++i) out[i] = median3(q[i], q[i + 1], q[i + 2]);
    } else if constexpr (K == 5) {
        for (std::size_t i = 0; i < n; ++i) {
            const float a = q[i], b = q[i + 1], c = q[i + 2], d = q[i + 3], e = q[i + 4];
            out[i] = median3(e, max2(min2(a, b), min2(c, d)), min2(max2(a, b), max2(c, d)));
        }
    } else {
        constexpr std::size_t B = network_block;
        for (std::size_t i = 0; i < n; i += B) {
            float v[K][B];
            for (std::size_t k = 0; k < K; ++k)
                for (std::size_t b = 0; b < B; ++b) v[k][b] = q[i + k + b];
            for (std::size_t round = 0; round < K; ++round)
                for (std::size_t k = round % 2; k + 1 < K; k += 2)
                    for (std::size_t b = 0; b < B; ++b) {
                        const float lo = min2(v[k][b], v[k + 1][b]), hi = max2(v[k][b], v[k + 1][b]);
                        v[k][b] = lo;
                        v[k + 1][b] = hi;
                    }
            const std::size_t count = std::min(B, n - i);
            for (std::size_t b = 0; b < count; ++b) out[i + b] = v[K / 2][b];
        }
    }
}

ORVANE_MULTIVERSION
void network_median_any(const float* q, std::size_t n, std::uint64_t k, float* out) {
    switch (k) {
        case 3: return network_median<3>(q, n, out);
        case 5: return network_median<5>(q, n, out);
        case 7: return network_median<7>(q, n, out);
        default: return;
    }
}

// ---- Savitzky-Golay interior ------------------------------------------------------

// out[j] = sum_k c[k] * x[j + k - half] accumulated over ascending k, terms
// outside the row left out. Where whole windows fit,
// blocks of outputs are summed side by side in registers, which vectorises.
template <class T>
ORVANE_KERNEL_INLINE void savgol_interior(const T* x, std::size_t n, const T* c, std::size_t wl, std::size_t half, float* out) {
    constexpr std::size_t block = 32;  // independent sums: enough to hide the adds' latency
    auto window_sum = [&](std::size_t j) {
        T s = 0;
        for (std::size_t k = 0; k < wl; ++k) {
            const std::size_t t = j + k;  // sample index + half
            if (t >= half && t - half < n) s += c[k] * x[t - half];
        }
        out[j] = static_cast<float>(s);
    };
    std::size_t j = 0;
    for (; j < std::min(half, n); ++j) window_sum(j);
    // Blocks whose windows all lie inside the row (from here on j >= half): the
    // last sample read is j + block - 1 + wl - 1 - half, which must be below n.
    for (; j + block + wl - 1 <= n + half; j += block) {
        T s[block] = {};
        const T* w = x + (j - half);
        for (std::size_t k = 0; k < wl; ++k)
            for (std::size_t b = 0; b < block; ++b) s[b] += c[k] * w[k + b];
        for (std::size_t b = 0; b < block; ++b) out[j + b] = static_cast<float>(s[b]);
    }
    for (; j < n; ++j) window_sum(j);
}

// The taps in double on a row converted to double once (not once per tap).
ORVANE_MULTIVERSION
void savgol_interior_f64(const double* x, std::size_t n, const double* c, std::size_t wl, std::size_t half,
                         float* out) {
    savgol_interior(x, n, c, wl, half, out);
}

// Scratch of one moving-average row: the zero-padded row and, within each
// block of w padded samples, the running sums from the block's start (head)
// and towards its end (tail).
struct box_scratch {
    std::vector<double> padded, head, tail;
};

// out[i] = (sum of the w samples from padded sample i on) * inv_w, the row
// padded with `before` zeros in front and w - 1 - before behind. Cutting the
// padded row into blocks of w makes every window the tail of one block plus
// the head of the next, so its sum adds only samples inside it. (A running sum
// would subtract samples that left the window: one infinity or NaN would spoil
// the rest of the row, and a large sample would swallow the small ones after it.)
void box_average(const float* x, std::size_t n, std::size_t w, std::size_t before, double inv_w, box_scratch& s,
                 float* out) {
    const std::size_t m = n + w - 1;
    s.padded.resize(m);
    s.head.resize(m);
    s.tail.resize(m);
    double* p = s.padded.data();
    double* head = s.head.data();
    double* tail = s.tail.data();
    std::fill_n(p, before, 0.0);
    std::copy_n(x, n, p + before);
    std::fill(p + before + n, p + m, 0.0);
    for (std::size_t first = 0; first < m; first += w) {
        const std::size_t end = std::min(first + w, m);
        head[first] = p[first];
        for (std::size_t i = first + 1; i < end; ++i) head[i] = head[i - 1] + p[i];
        tail[end - 1] = p[end - 1];
        for (std::size_t i = end - 1; i-- > first;) tail[i] = p[i] + tail[i + 1];
    }
    // Window i is the whole block when it starts one, else tail[i] + head[i + w - 1].
    for (std::size_t first = 0; first < n; first += w) {
        out[first] = static_cast<float>(head[first + w - 1] * inv_w);
        const std::size_t end = std::min(first + w, n);
        for (std::size_t i = first + 1; i < end; ++i)
            out[i] = static_cast<float>((tail[i] + head[i + w - 1]) * inv_w);
    }
}

// Index t reflected into 0 .. n-1 about the end samples (not repeated),
// as often as needed: ... x2 x1 | x0 x1 x2 ... x(n-1) | x(n-2) ...
std::size_t reflect(std::int64_t t, std::size_t n) {
    if (n == 1) return 0;
    const auto period = static_cast<std::int64_t>(2 * (n - 1));
    std::int64_t m = t % period;
    if (m < 0) m += period;
    return static_cast<std::size_t>(m < static_cast<std::int64_t>(n) ? m : period - m);
}

// A strict weak order even with NaN samples (sorted after every number), so
// that the selection stays well defined on any input.
bool nan_last_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Median of every window of k <= 2n - 1 samples: the window slides over the
// reflected row, kept sorted; each step trades the sample that leaves for the
// one that enters, and the median sits at h.
void sliding_median(const double* x, std::size_t len, std::size_t k, double* out) {
    const std::size_t h = k / 2;
    const auto n = static_cast<std::int64_t>(len), half = static_cast<std::int64_t>(h);
    auto padded = [&](std::int64_t t) { return t >= 0 && t < n ? x[t] : x[reflect(t, len)]; };

    std::vector<double> sorted(k);
    for (std::int64_t m = 0; m < static_cast<std::int64_t>(k); ++m) sorted[m] = padded(m - half);
    std::sort(sorted.begin(), sorted.end(), nan_last_less);
    out[0] = sorted[h];
    for (std::int64_t i = 1; i < n; ++i) {
        const double leaving = padded(i - 1 - half), entering = padded(i + half);
        const auto slot = std::lower_bound(sorted.begin(), sorted.end(), leaving, nan_last_less);
        if (nan_last_less(entering, *slot)) {
            const auto to = std::upper_bound(sorted.begin(), slot, entering, nan_last_less);
            std::move_backward(to, slot, slot + 1);
            *to = entering;
        } else {
            const auto to = std::upper_bound(slot + 1, sorted.end(), entering, nan_last_less);
            std::move(slot + 1, to, slot);
            *(to - 1) = entering;
        }
        out[i] = sorted[h];
    }
}

// Median of every window of k > 2n - 1 samples (k comes from the caller and
// may be far too large to hold a window). The repeatedly reflected row is
// periodic with period 2(n - 1): a window holds q whole periods (the end
// samples once each, the inner ones twice) and r further samples from its
// start phase on. The median is counted off the sorted row.
void long_kernel_median(const double* x, std::size_t n, std::uint64_t k, double* out) {
    if (n == 1) {
        out[0] = x[0];
        return;
    }
    const std::uint64_t period = 2 * (n - 1), q = k / period, r = k % period, h = k / 2;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return nan_last_less(x[a], x[b]); });
    std::vector<std::uint64_t> count(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::fill(count.begin(), count.end(), 2 * q);
        count.front() = count.back() = q;
        const std::uint64_t phase = (i % period + period - h % period) % period;  // of sample i - h
        for (std::uint64_t m = 0; m < r; ++m) ++count[reflect(static_cast<std::int64_t>(phase + m), n)];
        std::uint64_t seen = 0;
        for (std::size_t j : order)
            if ((seen += count[j]) > h) {
                out[i] = x[j];
                break;
            }
    }
}

}  // namespace

void lp_into(array2d_view<float> data, double cutoff, double fs, array2d_span<float> out) {
    require_nonempty_rows(data);
    const filter_ba f = butter_lowpass(cutoff, fs);
    check_same_shape_output(data, out, in_place::allowed);
    filter_rows(data, f, out);
}

array2d<float> lp(array2d_view<float> data, double cutoff, double fs) {
    return fresh(data.rows, data.cols, [&](array2d_span<float> out) { lp_into(data, cutoff, fs, out); });
}

void bp_into(array2d_view<float> data, double cutoff_low, double cutoff_high, double fs, array2d_span<float> out) {
    require_nonempty_rows(data);
    const filter_ba f = butter_bandpass(cutoff_low, cutoff_high, fs);
    check_same_shape_output(data, out, in_place::allowed);
    filter_rows(data, f, out);
}

array2d<float> bp(array2d_view<float> data, double cutoff_low, double cutoff_high, double fs) {
    return fresh(data.rows, data.cols,
                 [&](array2d_span<float> out) { bp_into(data, cutoff_low, cutoff_high, fs, out); });
}

void normalize_into(array2d_view<float> data, const std::string& mode, array2d_span<float> out) {
    void (*per_row)(const float*, std::size_t, float*) = nullptr;
    if (mode == "zscore")
        per_row = normalize_zscore;
    else if (mode == "minmax")
        per_row = normalize_minmax;
    else if (mode == "max")
        per_row = normalize_max;
    else
        throw std::invalid_argument("Unknown normalization mode: " + mode +
                                    " (choose from 'max', 'zscore' or 'minmax')");
    // Each row's statistics are taken before any of its outputs is written.
    check_same_shape_output(data, out, in_place::allowed);
    if (data.cols == 0) return;
    parallel_for(data.rows, per_iteration(data.cols, sample_cost::pass),
                 [&](std::size_t r) { per_row(data.row(r), data.cols, out.row(r)); });
}

array2d<float> normalize(array2d_view<float> data, const std::string& mode) {
    return fresh(data.rows, data.cols, [&](array2d_span<float> out) { normalize_into(data, mode, out); });
}

std::vector<double> savgol_coeffs(std::uint64_t window_length, std::uint64_t polyorder) {
    if (polyorder >= window_length) throw std::invalid_argument("polyorder must be less than window_length.");
    const std::size_t wl = window_length, m = polyorder + 1, centre = wl / 2;
    std::vector<double> powers(wl * m);  // powers[k][j] = x_k^j
    for (std::size_t k = 0; k < wl; ++k) {
        const double xk = static_cast<double>(k) - static_cast<double>(centre);
        powers[k * m] = 1.0;
        for (std::size_t j = 1; j < m; ++j) powers[k * m + j] = powers[k * m + j - 1] * xk;
    }
    std::vector<double> normal(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < wl; ++k) s += powers[k * m + i] * powers[k * m + j];
            normal[i * m + j] = normal[j * m + i] = s;
        }
    // Least-squares value at the window centre: A^T applied to the unit vector there.
    std::vector<double> unit_rhs(powers.begin() + centre * m, powers.begin() + (centre + 1) * m);
    const std::vector<double> coef = solve_linear(std::move(normal), m, std::move(unit_rhs));
    std::vector<double> c(wl);
    for (std::size_t k = 0; k < wl; ++k) {
        double h = 0.0;
        for (std::size_t j = 0; j < m; ++j) h += coef[j] * powers[k * m + j];
        c[wl - 1 - k] = h;
    }
    return c;
}

void savgol_into(array2d_view<float> data, std::uint64_t window_length, std::uint64_t polyorder, array2d_span<float> out) {
    require_nonempty_rows(data);
    if (data.cols < window_length)
        throw std::invalid_argument(
            "If mode is 'interp', window_length must be less than or equal to the size of x.");
    const std::vector<double> c = savgol_coeffs(window_length, polyorder);
    const std::size_t n = data.cols, wl = window_length, half = wl / 2;
    const edge_fit fit(wl, polyorder);
    // Every row is read once, into the scratch copy: out may be the input.
    check_same_shape_output(data, out, in_place::allowed);

    struct savgol_scratch {
        std::vector<double> fit, row;
    };
    parallel_for_scratch(
        data.rows, per_iteration(n, sample_cost::filter),
        [&] { return savgol_scratch{std::vector<double>(fit.scratch_size()), std::vector<double>(n)}; },
        [&](std::size_t r, savgol_scratch& scratch) {
            const double* x = scratch.row.data();
            float* y = out.row(r);
            std::copy_n(data.row(r), n, scratch.row.data());
            savgol_interior_f64(x, n, c.data(), wl, half, y);
            fit.apply(x, 0, 0, half, y, scratch.fit);
            fit.apply(x, n - wl, n - half, n, y, scratch.fit);
        });
}

array2d<float> savgol(array2d_view<float> data, std::uint64_t window_length, std::uint64_t polyorder) {
    return fresh(data.rows, data.cols,
                 [&](array2d_span<float> out) { savgol_into(data, window_length, polyorder, out); });
}

void medfilt_1d(const double* x, std::size_t len, std::uint64_t kernel_size, double* out) {
    if (len == 0) return;
    if (kernel_size <= 2 * static_cast<std::uint64_t>(len) - 1)
        sliding_median(x, len, kernel_size, out);
    else
        long_kernel_median(x, len, kernel_size, out);
}

void medfilt_into(array2d_view<float> data, std::uint64_t kernel_size, array2d_span<float> out) {
    if (kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
    require_nonempty_rows(data);
    // Every row is copied into scratch before its medians are written: out may be the input.
    check_same_shape_output(data, out, in_place::allowed);
    const std::size_t n = data.cols;
    struct median_scratch {
        std::vector<float> reflected;  // the network path
        std::vector<double> rows;      // the general path: row and medians
    };
    parallel_for_scratch(
        data.rows, per_iteration(n, kernel_size <= network_kernel_max ? sample_cost::window : sample_cost::select),
        [] { return median_scratch{}; },
        [&](std::size_t r, median_scratch& scratch) {
            const float* row = data.row(r);
            const std::size_t h = kernel_size / 2;
            // Short kernels on rows of numbers (no NaN, no -0): a sorting
            // network over the reflected row, in float (the medians are samples).
            if (kernel_size > 1 && kernel_size <= network_kernel_max && h < n && n >= network_block &&
                network_safe(row, n)) {
                // The reflected row, readable network_block samples further.
                scratch.reflected.assign(n + 2 * h + network_block, 0.0f);
                float* q = scratch.reflected.data();
                for (std::size_t j = 1; j <= h; ++j) {
                    q[h - j] = row[j];
                    q[h + n - 1 + j] = row[n - 1 - j];
                }
                std::copy_n(row, n, q + h);
                return network_median_any(q, n, kernel_size, out.row(r));
            }
            scratch.rows.resize(2 * n);
            double* x = scratch.rows.data();
            double* y = x + n;
            std::copy_n(row, n, x);
            medfilt_1d(x, n, kernel_size, y);
            std::copy_n(y, n, out.row(r));
        });
}

array2d<float> medfilt(array2d_view<float> data, std::uint64_t kernel_size) {
    return fresh(data.rows, data.cols, [&](array2d_span<float> out) { medfilt_into(data, kernel_size, out); });
}

namespace {

// Columns kept by gate, once the range is checked.
std::size_t gate_length(array2d_view<float> data, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t e = end != 0 ? end : data.cols;
    if (start >= e || start > data.cols || e > data.cols)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(e) +
                                    "] for signal length " + std::to_string(data.cols) + ".");
    return e - start;
}

}  // namespace

void gate_into(array2d_view<float> data, std::uint64_t start, std::uint64_t end, array2d_span<float> out) {
    const std::size_t length = gate_length(data, start, end);
    check_output(out, data.rows, length, data.data, data.size(), in_place::refused);
    for (std::size_t r = 0; r < data.rows; ++r) std::copy_n(data.row(r) + start, length, out.row(r));
}

array2d<float> gate(array2d_view<float> data, std::uint64_t start, std::uint64_t end) {
    return fresh(data.rows, gate_length(data, start, end),
                 [&](array2d_span<float> out) { gate_into(data, start, end, out); });
}

void detrend_into(array2d_view<float> data, array2d_span<float> out) {
    // Each row's sums are taken before any of its outputs is written.
    check_same_shape_output(data, out, in_place::allowed);
    const std::size_t n = data.cols;
    double t_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) t_sum += static_cast<double>(i);
    const double t_mean = t_sum / static_cast<double>(n);
    // Centred abscissae: exact (half-integers), summing exactly to zero.
    std::vector<double> centred(n);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        centred[i] = static_cast<double>(i) - t_mean;
        s += centred[i] * centred[i];
    }
    if (!usable_divisor(s)) return exact_copy(data, out);

    const double inv_s = 1.0 / s;
    parallel_for(data.rows, per_iteration(n, sample_cost::pass),
                 [&](std::size_t r) { detrend_row(data.row(r), centred.data(), n, inv_s, out.row(r)); });
}

array2d<float> detrend(array2d_view<float> data) {
    return fresh(data.rows, data.cols, [&](array2d_span<float> out) { detrend_into(data, out); });
}

void envelope_into(array2d_view<float> data, array2d_span<float> out) {
    require_nonempty_rows(data);
    // The magnitudes need the input after the inverse transforms filled out.
    check_same_shape_output(data, out, in_place::refused);
    const std::size_t n = data.cols;
    // Rows go through the FFTs in groups so that pocketfft transforms them side
    // by side in SIMD lanes. Single precision throughout (the magnitude in double).
    constexpr std::size_t group = 4;
    const std::size_t groups = (data.rows + group - 1) / group;
    parallel_for(groups, per_iteration(group * n, sample_cost::transform), [&](std::size_t g) {
        const std::size_t first = g * group, count = std::min(group, data.rows - first);
        hilbert_envelope_rows(data.row(first), count, n, out.row(first));
    });
}

array2d<float> envelope(array2d_view<float> data) {
    return fresh(data.rows, data.cols, [&](array2d_span<float> out) { envelope_into(data, out); });
}

void moving_average_into(array2d_view<float> data, std::uint64_t window, array2d_span<float> out) {
    // Every row is copied into scratch before its averages are written: out may be the input.
    check_same_shape_output(data, out, in_place::allowed);
    const std::size_t n = data.cols;
    if (n < window) return exact_copy(data, out);
    if (window == 0) {
        std::fill_n(out.data, out.size(), 0.0f);
        return;
    }

    const double inv_w = 1.0 / static_cast<double>(window);
    const std::size_t half = (window - 1) / 2;
    parallel_for_scratch(
        data.rows, per_iteration(n, sample_cost::pass), [] { return box_scratch{}; },
        [&](std::size_t r, box_scratch& scratch) {
            if (window < 2 || window > short_box_max) return box_average(data.row(r), n, window, half, inv_w, scratch, out.row(r));
            // The padded row and 2 * window zeros behind it.
            std::vector<double>& p = scratch.padded;
            p.assign(n + 3 * window, 0.0);
            std::copy_n(data.row(r), n, p.begin() + half);
            box_average_short_any(p.data(), n, window, inv_w, out.row(r));
        });
}

array2d<float> moving_average(array2d_view<float> data, std::uint64_t window) {
    return fresh(data.rows, data.cols, [&](array2d_span<float> out) { moving_average_into(data, window, out); });
}

}  // namespace orvane::preprocessing
