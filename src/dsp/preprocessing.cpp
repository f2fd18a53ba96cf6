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
#include "model/parallel.hpp"

namespace orvane::preprocessing {

namespace {

void require_nonempty_rows(array2d_view<float> data) {
    if (data.cols == 0) throw std::invalid_argument("preprocessing: empty signal rows");
}

bool usable_divisor(double v) { return v != 0.0 && !std::isnan(v); }

array2d<float> exact_copy(array2d_view<float> data) {
    array2d<float> out(data.rows, data.cols, uninitialized);
    if (out.size() > 0) std::memcpy(out.data(), data.data, out.size() * sizeof(float));
    return out;
}

array2d<float> filter_rows(array2d_view<float> data, const filter_ba& f) {
    array2d<float> out(data.rows, data.cols, uninitialized);
    parallel_for(data.rows, parallel_rows_default,
                 [&](std::size_t r) { lfilter_row(f, data.row(r), data.cols, out.row(r)); });
    return out;
}

// Row-wise y = (x - offset) * factor in double, narrowed to float.
void shift_scale(const float* x, std::size_t n, double offset, double factor, float* y) {
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>((static_cast<double>(x[i]) - offset) * factor);
}

void normalize_max(const float* x, std::size_t n, float* y) {
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(static_cast<double>(x[i])));
    const double factor = usable_divisor(m) ? 1.0 / m : 1.0;
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(static_cast<double>(x[i]) * factor);
}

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

void normalize_minmax(const float* x, std::size_t n, float* y) {
    double lo = x[0], hi = x[0];
    for (std::size_t i = 1; i < n; ++i) {
        const double v = x[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    const double range = hi - lo;
    shift_scale(x, n, lo, usable_divisor(range) ? 1.0 / range : 1.0, y);
}

// ---- Savitzky-Golay --------------------------------------------------------

// Least-squares polynomial fit of degree p to wl samples at abscissae
// 0 .. wl-1. The normal matrix is the same for every row, so its elimination
// (pivot swaps and factors) is done once and replayed on each row's
// right-hand side; the arithmetic is that of a per-row elimination.
class edge_fit {
public:
    edge_fit(std::size_t wl, std::size_t p) : wl_(wl), m_(p + 1), vander_(wl * m_), upper_(m_ * m_, 0.0) {
        for (std::size_t i = 0; i < wl; ++i) {
            vander_[i * m_] = 1.0;
            for (std::size_t k = 1; k < m_; ++k)
                vander_[i * m_ + k] = vander_[i * m_ + k - 1] * static_cast<double>(i);
        }
        for (std::size_t r = 0; r < m_; ++r)
            for (std::size_t c = 0; c < m_; ++c) {
                double s = 0.0;
                for (std::size_t i = 0; i < wl; ++i) s += vander_[i * m_ + r] * vander_[i * m_ + c];
                upper_[r * m_ + c] = s;
            }
        eliminate();
    }

    // Overwrites out[i], i in [begin, end), with the polynomial fitted to
    // x[ws .. ws + wl - 1], evaluated at abscissa i - ws. scratch holds 2(p+1).
    void apply(const float* x, std::size_t ws, std::size_t begin, std::size_t end, float* out,
               std::vector<double>& scratch) const {
        double* rhs = scratch.data();
        double* coef = scratch.data() + m_;
        for (std::size_t k = 0; k < m_; ++k) {
            double s = 0.0;
            for (std::size_t i = 0; i < wl_; ++i) s += static_cast<double>(x[ws + i]) * vander_[i * m_ + k];
            rhs[k] = s;
        }
        for (const step& st : steps_) {
            if (st.swap_with != st.k) std::swap(rhs[st.k], rhs[st.swap_with]);
            for (const auto& [row, f] : st.factors) rhs[row] -= rhs[st.k] * f;
        }
        for (std::size_t j = m_; j-- > 0;) {
            double sum = 0.0;
            for (std::size_t k = j + 1; k < m_; ++k) sum += coef[k] * upper_[j * m_ + k];
            coef[j] = (rhs[j] - sum) / upper_[j * m_ + j];
        }
        for (std::size_t i = begin; i < end; ++i) {
            const double d = static_cast<double>(i - ws);
            double v = 0.0;
            for (std::size_t k = m_; k-- > 0;) v = v * d + coef[k];
            out[i] = static_cast<float>(v);
        }
    }

    std::size_t scratch_size() const { return 2 * m_; }

private:
    struct step {
        std::size_t k = 0;
        std::size_t swap_with = 0;
        std::vector<std::pair<std::size_t, double>> factors;  // (row, elimination factor)
    };

    // Partial pivoting (first maximum wins), factor A[i][k] / A[k][k], no singularity test.
    void eliminate() {
        auto at = [&](std::size_t r, std::size_t c) -> double& { return upper_[r * m_ + c]; };
        for (std::size_t k = 0; k < m_; ++k) {
            step st;
            st.k = st.swap_with = k;
            for (std::size_t r = k + 1; r < m_; ++r)
                if (std::abs(at(r, k)) > std::abs(at(st.swap_with, k))) st.swap_with = r;
            if (st.swap_with != k)
                std::swap_ranges(upper_.begin() + k * m_, upper_.begin() + (k + 1) * m_,
                                 upper_.begin() + st.swap_with * m_);
            for (std::size_t i = k + 1; i < m_; ++i) {
                const double f = at(i, k) / at(k, k);
                if (f == 0.0 || std::isnan(f)) continue;
                for (std::size_t j = k; j < m_; ++j) at(i, j) -= at(k, j) * f;
                st.factors.emplace_back(i, f);
            }
            steps_.push_back(std::move(st));
        }
    }

    std::size_t wl_, m_;
    std::vector<double> vander_;  // wl x (p+1)
    std::vector<double> upper_;   // eliminated normal matrix
    std::vector<step> steps_;
};

// out[j] = sum_k c[k] * x[j + k - half] accumulated over ascending k, terms
// outside the row left out. Where whole windows fit, blocks of outputs are
// summed side by side in registers (the same additions in the same order),
// which vectorises.
void savgol_interior(const float* x, std::size_t n, const std::vector<double>& c, std::size_t half, float* out) {
    constexpr std::size_t block = 8;
    const std::size_t wl = c.size();
    auto window_sum = [&](std::size_t j) {
        double s = 0.0;
        for (std::size_t k = 0; k < wl; ++k) {
            const std::size_t t = j + k;  // sample index + half
            if (t >= half && t - half < n) s += c[k] * static_cast<double>(x[t - half]);
        }
        out[j] = static_cast<float>(s);
    };
    std::size_t j = 0;
    for (; j < std::min(half, n); ++j) window_sum(j);
    // Blocks whose windows all lie inside the row (from here on j >= half): the
    // last sample read is j + block - 1 + wl - 1 - half, which must be below n.
    for (; j + block + wl - 1 <= n + half; j += block) {
        double s[block] = {};
        const float* w = x + (j - half);
        for (std::size_t k = 0; k < wl; ++k)
            for (std::size_t b = 0; b < block; ++b) s[b] += c[k] * static_cast<double>(w[k + b]);
        for (std::size_t b = 0; b < block; ++b) out[j + b] = static_cast<float>(s[b]);
    }
    for (; j < n; ++j) window_sum(j);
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

array2d<float> lp(array2d_view<float> data, double cutoff, double fs) {
    require_nonempty_rows(data);
    return filter_rows(data, butter_lowpass(cutoff, fs));
}

array2d<float> bp(array2d_view<float> data, double cutoff_low, double cutoff_high, double fs) {
    require_nonempty_rows(data);
    return filter_rows(data, butter_bandpass(cutoff_low, cutoff_high, fs));
}

array2d<float> normalize(array2d_view<float> data, const std::string& mode) {
    void (*per_row)(const float*, std::size_t, float*) = nullptr;
    if (mode == "zscore")
        per_row = normalize_zscore;
    else if (mode == "minmax")
        per_row = normalize_minmax;
    else if (mode == "max")
        per_row = normalize_max;
    else
        throw std::invalid_argument("Unknown normalization mode: " + mode + " (choose from 'max', 'zscore' or 'minmax')");
    array2d<float> out(data.rows, data.cols, uninitialized);
    if (data.cols == 0) return out;
    parallel_for(data.rows, parallel_rows_default,
                 [&](std::size_t r) { per_row(data.row(r), data.cols, out.row(r)); });
    return out;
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

array2d<float> savgol(array2d_view<float> data, std::uint64_t window_length, std::uint64_t polyorder) {
    require_nonempty_rows(data);
    if (data.cols < window_length)
        throw std::invalid_argument(
            "If mode is 'interp', window_length must be less than or equal to the size of x.");
    const std::vector<double> c = savgol_coeffs(window_length, polyorder);
    const std::size_t n = data.cols, wl = window_length, half = wl / 2;
    const edge_fit fit(wl, polyorder);

    array2d<float> out(data.rows, n, uninitialized);
    parallel_for_scratch(
        data.rows, parallel_rows_small, [&] { return std::vector<double>(fit.scratch_size()); },
        [&](std::size_t r, std::vector<double>& scratch) {
            const float* x = data.row(r);
            float* y = out.row(r);
            savgol_interior(x, n, c, half, y);
            fit.apply(x, 0, 0, half, y, scratch);
            fit.apply(x, n - wl, n - half, n, y, scratch);
        });
    return out;
}

void medfilt_1d(const double* x, std::size_t len, std::uint64_t kernel_size, double* out) {
    if (len == 0) return;
    if (kernel_size <= 2 * static_cast<std::uint64_t>(len) - 1)
        sliding_median(x, len, kernel_size, out);
    else
        long_kernel_median(x, len, kernel_size, out);
}

array2d<float> medfilt(array2d_view<float> data, std::uint64_t kernel_size) {
    if (kernel_size % 2 == 0) throw std::invalid_argument("kernel_size must be odd");
    require_nonempty_rows(data);
    array2d<float> out(data.rows, data.cols, uninitialized);
    const std::size_t n = data.cols;
    parallel_for_scratch(
        data.rows, parallel_rows_default, [&] { return std::vector<double>(2 * n); },
        [&](std::size_t r, std::vector<double>& scratch) {
            double* x = scratch.data();
            double* y = scratch.data() + n;
            std::copy_n(data.row(r), n, x);
            medfilt_1d(x, n, kernel_size, y);
            std::copy_n(y, n, out.row(r));
        });
    return out;
}

array2d<float> gate(array2d_view<float> data, std::uint64_t start, std::uint64_t end) {
    const std::uint64_t e = end != 0 ? end : data.cols;
    if (start >= e || start > data.cols || e > data.cols)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(e) +
                                    "] for signal length " + std::to_string(data.cols) + ".");
    array2d<float> out(data.rows, e - start, uninitialized);
    for (std::size_t r = 0; r < data.rows; ++r) std::copy_n(data.row(r) + start, e - start, out.row(r));
    return out;
}

array2d<float> detrend(array2d_view<float> data) {
    const std::size_t n = data.cols;
    double t_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) t_sum += static_cast<double>(i);
    const double t_mean = t_sum / static_cast<double>(n);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (static_cast<double>(i) - t_mean) * (static_cast<double>(i) - t_mean);
    if (!usable_divisor(s)) return exact_copy(data);

    const double inv_s = 1.0 / s;
    array2d<float> out(data.rows, n, uninitialized);
    parallel_for(data.rows, parallel_rows_default, [&](std::size_t r) {
        const float* y = data.row(r);
        double y_sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) y_sum += y[i];
        const double y_mean = y_sum / static_cast<double>(n);
        double c = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            c += (static_cast<double>(y[i]) - y_mean) * (static_cast<double>(i) - t_mean);
        float* o = out.row(r);
        for (std::size_t i = 0; i < n; ++i)
            o[i] = static_cast<float>((static_cast<double>(y[i]) - y_mean) +
                                      ((t_mean - static_cast<double>(i)) * c) * inv_s);
    });
    return out;
}

array2d<float> envelope(array2d_view<float> data) {
    require_nonempty_rows(data);
    const std::size_t n = data.cols;
    // Rows go through the FFTs in groups so that pocketfft transforms them side
    // by side in SIMD lanes. With 4 rows per group, ceil(rows / 4) reaches
    // ceil(9 / 4) = 3 exactly when rows reaches 9: the usual row threshold.
    constexpr std::size_t group = 4;
    const std::size_t groups = (data.rows + group - 1) / group;
    constexpr std::size_t group_threshold = (parallel_rows_default + group - 1) / group;
    array2d<float> out(data.rows, n, uninitialized);
    parallel_for_scratch(
        groups, group_threshold, [&] { return std::vector<double>(2 * group * n); },
        [&](std::size_t g, std::vector<double>& scratch) {
            const std::size_t first = g * group, count = std::min(group, data.rows - first);
            double* x = scratch.data();
            double* env = scratch.data() + group * n;
            std::copy_n(data.row(first), count * n, x);
            hilbert_envelope_rows(x, count, n, env);
            std::copy_n(env, count * n, out.row(first));
        });
    return out;
}

array2d<float> moving_average(array2d_view<float> data, std::uint64_t window) {
    const std::size_t n = data.cols;
    if (n < window) return exact_copy(data);
    if (window == 0) return array2d<float>(data.rows, n);

    const double inv_w = 1.0 / static_cast<double>(window);
    const std::size_t half = (window - 1) / 2;
    array2d<float> out(data.rows, n, uninitialized);
    parallel_for_scratch(
        data.rows, parallel_rows_default, [] { return box_scratch{}; },
        [&](std::size_t r, box_scratch& scratch) {
            box_average(data.row(r), n, window, half, inv_w, scratch, out.row(r));
        });
    return out;
}

}  // namespace orvane::preprocessing
