/*
 * Designs recursive filters and runs them over signals, singly or four side by side. The design
 * half places poles, maps them through the bilinear transform and multiplies them out into
 * coefficients, with the gain set at one reference frequency; the filtering half feeds those
 * coefficients to direct form II transposed loops. Zero-phase work extends the signal at both
 * ends, takes steady-state conditions from lfilter_zi or sosfilt_zi, runs through zero_phase and
 * cuts the padding off again. The vector loops repeat the scalar recursions operation for
 * operation, so a change to one has to be made in its counterparts too. No state outlives a call;
 * reusable results travel in filter_ba, decimation_filter and linear_solver.
 */
#include "dsp/filters.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "runtime/simd.hpp"

namespace orvane {

namespace {

using cplx = std::complex<double>;

constexpr double pi = 3.141592653589793;

// Poles of the third-order Butterworth prototype on the unit circle. The
// angles are evaluated as written, so the middle pole keeps sin(pi)'s residue.
std::vector<cplx> butterworth_prototype_poles() {
    std::vector<cplx> poles;
    for (int k = 0; k < 3; ++k) {
        // The angles are 120, 180 and 240 degrees, so all three poles have a negative real part
        // (-0.5, -1, -0.5), which the bilinear step turns into poles inside the unit circle.
        const double theta = k * 1.0471975511965976 + 2.0943951023931953;
        poles.emplace_back(std::cos(theta), std::sin(theta));
    }
    return poles;
}

// An empty root list gives 1. Dividing the product over the poles by the product over the zeros
// gives 1/H(z0) of the unscaled filter, which is how the designs get their gain.
cplx product_of_differences(cplx z0, const std::vector<cplx>& roots) {
    cplx p(1.0, 0.0);
    for (const cplx& r : roots) p *= z0 - r;
    return p;
}

double magnitude(cplx z) { return std::hypot(z.real(), z.imag()); }

// Chebyshev sections pair conjugate poles: ascending |Im z|, ties by index.
// An odd order's real pole (|Im| only a rounding residue) is moved to the end
// so that it forms the trailing first-order section instead of splitting a pair.
std::vector<std::size_t> chebyshev_pole_order(const std::vector<cplx>& poles) {
    std::vector<std::size_t> order(poles.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        return std::abs(poles[i].imag()) < std::abs(poles[j].imag());
    });
    // After the sort the real pole is first. For order 3 the sorted indices 1, 0, 2 become 0, 2,
    // 1, so the conjugates 0 and 2 form a pair and pole 1 stands alone.
    if (poles.size() % 2 == 1) std::rotate(order.begin(), order.begin() + 1, order.end());
    return order;
}

// Trailing zeros belong to longer delays, so padding the shorter list leaves the transfer function
// unchanged. Both arguments are modified in place, hence callers pass copies.
void require_same_length_coefficients(std::vector<double>& b, std::vector<double>& a) {
    const std::size_t n = std::max(b.size(), a.size());
    b.resize(n, 0.0);
    a.resize(n, 0.0);
}

// Direct form II transposed with a compile-time order (state in registers).
template <std::size_t N, class In, class Out>
void df2t_fixed(const double* b, const double* a, const In* x, std::size_t len, Out* y, double* state) {
    double z[N - 1];
    // Works on a local copy and does not write it back, whereas df2t_any advances the caller's
    // array. After df2t the contents of state are therefore not to be relied on.
    std::copy_n(state, N - 1, z);
    for (std::size_t i = 0; i < len; ++i) {
        const double xi = static_cast<double>(x[i]);
        const double yi = xi * b[0] + z[0];
        // Ascending j matters: z[j] takes z[j + 1] from the previous sample, before that slot is
        // overwritten. The last slot has no successor and is set separately below.
        for (std::size_t j = 0; j + 2 < N; ++j) z[j] = (xi * b[j + 1] + z[j + 1]) - a[j + 1] * yi;
        z[N - 2] = xi * b[N - 1] - a[N - 1] * yi;
        y[i] = static_cast<Out>(yi);
    }
}

template <class In, class Out>
void df2t_any(const double* b, const double* a, std::size_t n, const In* x, std::size_t len, Out* y,
              double* z) {
    for (std::size_t i = 0; i < len; ++i) {
        const double xi = static_cast<double>(x[i]);
        // With n == 1 the filter is a plain gain and the state array is empty, so z must not be
        // touched.
        const double yi = n > 1 ? xi * b[0] + z[0] : xi * b[0];
        for (std::size_t j = 0; j + 2 < n; ++j) z[j] = (xi * b[j + 1] + z[j + 1]) - a[j + 1] * yi;
        if (n > 1) z[n - 2] = xi * b[n - 1] - a[n - 1] * yi;
        y[i] = static_cast<Out>(yi);
    }
}

// b and a have equal length n >= 1; state holds the n - 1 initial values and
// serves as scratch.
template <class In, class Out>
void df2t(const std::vector<double>& b, const std::vector<double>& a, const In* x, std::size_t len, Out* y,
          double* state) {
    switch (b.size()) {
        case 4: return df2t_fixed<4>(b.data(), a.data(), x, len, y, state);   // Butterworth low-pass
        case 7: return df2t_fixed<7>(b.data(), a.data(), x, len, y, state);   // Butterworth band-pass
        default: return df2t_any(b.data(), a.data(), b.size(), x, len, y, state);
    }
}

std::vector<double> scaled(std::vector<double> v, double factor) {
    for (double& x : v) x *= factor;
    return v;
}

// Direct form II transposed on filter_lanes rows at once (rows of len samples
// from x, the last row repeated in unused lanes), each lane with df2t_fixed's
// arithmetic, so each row gets exactly what lfilter_row gives it.
template <std::size_t N>
ORVANE_KERNEL_INLINE void df2t_lanes_fixed(const double* b, const double* a, const float* x, std::size_t count,
                                           std::size_t len, float* y) {
    static_assert(filter_lanes == 4, "one vector of four doubles per sample");
    typedef double lanes __attribute__((vector_size(32)));  // element-wise IEEE arithmetic
    const float* row[filter_lanes];
    // For count 2 the lanes read rows 0, 1, 1, 1. count must be between 1 and filter_lanes, since
    // count - 1 would wrap around at zero.
    for (std::size_t l = 0; l < filter_lanes; ++l) row[l] = x + std::min(l, count - 1) * len;
    lanes z[N - 1];
    for (lanes& v : z) v = lanes{};
    for (std::size_t i = 0; i < len; ++i) {
        // Gathers sample i of four separate rows into one vector; the floats are widened to double
        // here, as in the scalar loop.
        const lanes xi = {row[0][i], row[1][i], row[2][i], row[3][i]};
        const lanes yi = xi * b[0] + z[0];
        for (std::size_t j = 0; j + 2 < N; ++j) z[j] = (xi * b[j + 1] + z[j + 1]) - a[j + 1] * yi;
        z[N - 2] = xi * b[N - 1] - a[N - 1] * yi;
        // Writes back just the first count lanes, so the repeated rows filling up the vector never
        // reach y.
        for (std::size_t l = 0; l < count; ++l) y[l * len + i] = static_cast<float>(yi[l]);
    }
}

// Any n other than 4 or 7 leaves y unwritten, so the caller has to route other lengths elsewhere;
// lfilter_rows does this with its own switch.
ORVANE_MULTIVERSION
void df2t_lanes(const double* b, const double* a, std::size_t n, const float* x, std::size_t count, std::size_t len,
                float* y) {
    if (n == 4) return df2t_lanes_fixed<4>(b, a, x, count, len, y);  // Butterworth low-pass
    if (n == 7) return df2t_lanes_fixed<7>(b, a, x, count, len, y);  // Butterworth band-pass
}

// Forward-backward (zero-phase) filtering of L signals stored interleaved
// (sample t of lane l at ext[t * L + l]), already extended at both ends; the
// result replaces ext. run(in, m, out, first) filters m samples of every lane
// from the steady state of a step of height first[l] (the lane's first input
// sample); the backward pass starts from the last forward output.
template <std::size_t L, class Run>
void zero_phase(std::vector<double>& ext, std::size_t m, Run&& run) {
    // run reads ext and writes here, which keeps input and output apart during a pass.
    std::vector<double> pass(m * L);
    double first[L];
    for (int direction = 0; direction < 2; ++direction) {
        std::copy_n(ext.data(), L, first);
        run(ext.data(), m, pass.data(), first);
        // Stores the output back in reverse time order, whole frames of L values at a time so the
        // lanes stay in place. With m = 3, outputs 0, 1, 2 land in slots 2, 1, 0. The first
        // reversal sets up the backward pass and the second restores the original direction.
        for (std::size_t t = 0; t < m; ++t) std::copy_n(pass.data() + (m - 1 - t) * L, L, ext.data() + t * L);
    }
}

// Section coefficients as sosfilt uses them: b0/a0, b1, b2/a0, a1, a2/a0, 1/a0.
std::vector<double> lane_coefficients(const std::vector<sos_section>& sections) {
    std::vector<double> c;
    for (const auto& [b0, b1, b2, a0, a1, a2] : sections) {
        const double t = 1.0 / a0;
        // b1 and a1 stay unscaled because the recursion multiplies their combined term by 1/a0
        // once; scaling them here would change the rounding and break the match with sosfilt.
        c.insert(c.end(), {b0 * t, b1, b2 * t, a1, a2 * t, t});
    }
    return c;
}

// sosfilt on decimation_lanes interleaved signals at once, every lane with
// sosfilt's arithmetic (one vector lane per signal), the state of S sections
// held in registers. state: per section, z0 of every lane then z1 of every lane.
template <std::size_t S>
ORVANE_KERNEL_INLINE void sosfilt_lanes_fixed(const double* coef, const double* x, std::size_t len, double* y,
                                              double* state) {
    static_assert(decimation_lanes == 4, "one vector of four doubles per sample");
    typedef double lanes __attribute__((vector_size(32)));  // element-wise IEEE arithmetic
    constexpr std::size_t L = decimation_lanes;
    lanes c[S][6], z0[S], z1[S];
    for (std::size_t s = 0; s < S; ++s) {
        // Adding a scalar to a zero vector copies the coefficient into all four lanes.
        for (std::size_t k = 0; k < 6; ++k) c[s][k] = lanes{} + coef[6 * s + k];
        // Section s starts at state[8 * s]: for s = 1, z0 occupies entries 8 to 11 and z1 entries
        // 12 to 15. memcpy is used because a double array need not have the alignment of a 32-byte
        // vector.
        std::memcpy(&z0[s], state + 2 * s * L, sizeof(lanes));
        std::memcpy(&z1[s], state + (2 * s + 1) * L, sizeof(lanes));
    }
    for (std::size_t i = 0; i < len; ++i) {
        lanes v;
        std::memcpy(&v, x + i * L, sizeof(lanes));
        for (std::size_t s = 0; s < S; ++s) {
            const lanes out = v * c[s][0] + z0[s];
            // z0 has to be updated before z1, since it needs z1 from the previous sample. v must
            // keep the section's input until both are done; only then does it become the next
            // section's input.
            z0[s] = (v * c[s][1] - out * c[s][3]) * c[s][5] + z1[s];
            z1[s] = v * c[s][2] - c[s][4] * out;
            v = out;
        }
        std::memcpy(y + i * L, &v, sizeof(lanes));
    }
    // Hands the final state back, so that state ends up advanced here just as in the general loop
    // of sosfilt_lanes.
    for (std::size_t s = 0; s < S; ++s) {
        std::memcpy(state + 2 * s * L, &z0[s], sizeof(lanes));
        std::memcpy(state + (2 * s + 1) * L, &z1[s], sizeof(lanes));
    }
}

ORVANE_MULTIVERSION
void sosfilt_lanes(const double* coef, std::size_t sections, const double* x, std::size_t len, double* y,
                   double* state) {
    switch (sections) {
        case 4: return sosfilt_lanes_fixed<4>(coef, x, len, y, state);  // decimate's order 8
        default: break;
    }
    // Any other number of sections: the same recursion lane by lane, with state updated in place.
    constexpr std::size_t L = decimation_lanes;
    for (std::size_t i = 0; i < len; ++i) {
        double v[L];
        for (std::size_t l = 0; l < L; ++l) v[l] = x[i * L + l];
        for (std::size_t s = 0; s < sections; ++s) {
            const double* c = coef + 6 * s;
            double* z0 = state + 2 * s * L;
            double* z1 = z0 + L;
            for (std::size_t l = 0; l < L; ++l) {
                const double out = v[l] * c[0] + z0[l];
                z0[l] = (v[l] * c[1] - out * c[3]) * c[5] + z1[l];
                z1[l] = v[l] * c[2] - c[4] * out;
                v[l] = out;
            }
        }
        for (std::size_t l = 0; l < L; ++l) y[i * L + l] = v[l];
    }
}

}  // namespace

// ---- design -----------------------------------------------------------------

std::vector<double> poly_from_roots(const std::vector<cplx>& roots) {
    std::vector<cplx> c{cplx(1.0, 0.0)};  // ascending powers
    for (const cplx& r : roots) {
        const std::size_t m = c.size();
        std::vector<cplx> next(m + 1);
        // Multiplies the polynomial so far by (z - r): each new coefficient is the next lower old
        // one minus r times the old one at the same power. Roots 1 and -1 take c from {1} to {-1,
        // 1} and then to {-1, 0, 1}.
        next[0] = -r * c[0];
        for (std::size_t i = 1; i < m; ++i) next[i] = c[i - 1] - r * c[i];
        next[m] = c[m - 1];
        c = std::move(next);
    }
    std::vector<double> coeffs(c.size());
    // Reverses to highest power first, giving {1, 0, -1} for the roots 1 and -1. Dropping the
    // imaginary parts is right when complex roots come in conjugate pairs, where they are mere
    // rounding residue. No roots give {1}.
    for (std::size_t i = 0; i < c.size(); ++i) coeffs[i] = c[c.size() - 1 - i].real();
    return coeffs;
}

filter_ba bilinear_zpk_to_ba(const std::vector<cplx>& poles, std::size_t zeros_at_one, double pole_scale,
                             double fs2, cplx z0) {
    std::vector<cplx> digital_poles;
    digital_poles.reserve(poles.size());
    for (const cplx& p : poles) {
        const cplx s = p * pole_scale;
        // Maps the left half-plane into the unit circle, so a stable analog pole stays stable; s =
        // 0 goes to z = 1.
        digital_poles.push_back((fs2 + s) / (fs2 - s));
    }
    // The zero count has to equal the pole count for b and a to have equal length: 0 + 3 zeros for
    // the low-pass's three poles, 3 + 3 for the band-pass's six.
    std::vector<cplx> zeros(zeros_at_one, cplx(1.0, 0.0));
    zeros.insert(zeros.end(), 3, cplx(-1.0, 0.0));

    // Makes |H(z0)| equal to 1. z0 must not coincide with a zero, or the division breaks down; the
    // low-pass uses z = 1, the band-pass its centre.
    const double k =
        magnitude(product_of_differences(z0, digital_poles) / product_of_differences(z0, zeros));
    filter_ba f{scaled(poly_from_roots(zeros), k), poly_from_roots(digital_poles)};
    const double inv_a0 = 1.0 / f.a[0];
    f.a = scaled(std::move(f.a), inv_a0);
    f.b = scaled(std::move(f.b), inv_a0);
    return f;
}

filter_ba butter_lowpass(double cutoff, double fs) {
    // The negated comparisons also reject NaN, for which every ordered comparison is false.
    if (!(cutoff > 0.0) || !(cutoff < 0.5 * fs))
        throw std::invalid_argument("butter_lowpass: cutoff must be in (0, fs/2)");
    const double fs2 = fs + fs;
    // Pre-warping cancels the frequency compression of the bilinear transform. With fs = 100 and
    // cutoff = 25 the tangent is 1 and warped is 200, equal to fs2; s = 200i then maps to z = i, a
    // quarter of the sampling rate, which is 25 again.
    const double warped = std::tan(cutoff * pi / fs) * fs2;
    return bilinear_zpk_to_ba(butterworth_prototype_poles(), 0, warped, fs2, cplx(1.0, 0.0));
}

filter_ba butter_bandpass(double lo, double hi, double fs) {
    if (!(lo > 0.0) || !(lo < hi) || !(hi < 0.5 * fs))
        throw std::invalid_argument("butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2");
    const double fs2 = fs + fs;
    const double wl = std::tan(lo * pi * (1.0 / fs)) * fs2;
    const double wh = std::tan(hi * pi * (1.0 / fs)) * fs2;
    const double bw = wh - wl;
    const double w0sq = wh * wl;

    // Low-pass to band-pass: every prototype pole splits into two.
    std::vector<cplx> poles;
    for (const cplx& p : butterworth_prototype_poles()) {
        const double x = p.real(), y = p.imag();
        const cplx pb = p * bw;
        // The two new poles solve s^2 - pb * s + w0sq = 0. q is its discriminant pb^2 - 4 * w0sq,
        // written out in real and imaginary parts.
        const cplx q((x * x - y * y) * (bw * bw) - 4.0 * w0sq, 2.0 * (bw * bw) * x * y);
        const cplx r = std::sqrt(q);
        poles.push_back((pb + r) * 0.5);
        poles.push_back((pb - r) * 0.5);
    }
    // The bilinear transform sends the analog centre i * sqrt(w0sq) to the unit circle at angle 2
    // * theta. That point serves as z0, as the gain at z = 1 is zero.
    const double theta = std::atan2(std::sqrt(w0sq), fs2);
    const cplx centre(std::cos(2.0 * theta), std::sin(2.0 * theta));
    // pole_scale is 1 because bw and w0sq already carry the warped frequencies.
    return bilinear_zpk_to_ba(poles, 3, 1.0, fs2, centre);
}

std::vector<sos_section> cheby1_sos(std::uint64_t order, double rp, double wn) {
    if (order == 0 || !(wn > 0.0 && wn < 1.0)) throw std::invalid_argument("cheby1_sos: invalid order or wn");
    const double n_inv = 1.0 / static_cast<double>(order);
    const double eps = std::sqrt(std::exp2(0.33219280948873625 * rp) - 1.0);
    const double mu = std::asinh(1.0 / eps) * n_inv;
    // The same pre-warping with fs2 fixed at 4, so this factor and the 4.0 in the bilinear step
    // below must agree. wn = 0.5 gives 4, which maps to z = i, half the Nyquist frequency.
    const double warped = std::tan(wn * 1.5707963267948966) * 4.0;

    std::vector<cplx> poles;
    poles.reserve(order);
    for (std::uint64_t i = 0; i < order; ++i) {
        // The angles run strictly between 0 and pi, for order 8 from pi/16 to 15 pi/16. Their
        // sines are positive, which keeps the analog poles in the left half-plane, and indices i
        // and order - 1 - i give conjugates.
        const double theta = (static_cast<double>(i) * pi + pi / 2.0) * n_inv;
        const cplx analog = cplx(-std::sinh(mu) * std::sin(theta), std::cosh(mu) * std::cos(theta)) * warped;
        poles.push_back((4.0 + analog) / (4.0 - analog));
    }
    const std::vector<cplx> zeros(order, cplx(-1.0, 0.0));
    // DC gain at the bottom of the ripple band for even orders, 1 for odd orders.
    const double ripple_gain = order % 2 == 0 ? std::exp2(-0.16609640474436813 * rp) : 1.0;
    const double gain =
        magnitude(product_of_differences(cplx(1.0, 0.0), poles) / product_of_differences(cplx(1.0, 0.0), zeros)) *
        ripple_gain;

    const std::vector<std::size_t> sorted = chebyshev_pole_order(poles);
    std::vector<sos_section> sections;
    // Takes the ordered poles two at a time: order 8 gives four sections, order 3 gives two, the
    // last with a single pole.
    for (std::size_t first = 0; first < sorted.size(); first += 2) {
        std::vector<cplx> section_poles{poles[sorted[first]]};
        if (first + 1 < sorted.size()) section_poles.push_back(poles[sorted[first + 1]]);
        const std::vector<double> a = poly_from_roots(section_poles);
        // The whole gain sits in the first section; the others keep a leading b0 of 1.
        const std::vector<double> b =
            scaled(poly_from_roots(std::vector<cplx>(section_poles.size(), cplx(-1.0, 0.0))),
                   sections.empty() ? gain : 1.0);
        // A single-pole section fills just two b and two a entries. The zeros left in b2 and a2
        // make it a valid biquad, so the filters need no special case.
        sos_section row{};
        std::copy(b.begin(), b.end(), row.begin());
        std::copy(a.begin(), a.end(), row.begin() + 3);
        sections.push_back(row);
    }
    return sections;
}

// ---- filtering ----------------------------------------------------------------

std::vector<double> lfilter(const std::vector<double>& b, const std::vector<double>& a, const double* x,
                            std::size_t len, const std::optional<std::vector<double>>& zi) {
    std::vector<double> bb = b, aa = a;
    require_same_length_coefficients(bb, aa);
    const std::size_t n = bb.size();
    // Guards against n - 1 wrapping around when both lists are empty; that case returns len zeros
    // below.
    const std::size_t n_state = n > 0 ? n - 1 : 0;
    if (zi && zi->size() != n_state) throw std::invalid_argument("lfilter: zi length mismatch");
    std::vector<double> y(len, 0.0);
    if (n == 0) return y;
    // A copy, because the general recursion overwrites its state and the caller's zi must stay as
    // it is.
    std::vector<double> state = zi ? *zi : std::vector<double>(n_state, 0.0);
    df2t(bb, aa, x, len, y.data(), state.data());
    return y;
}

// Unlike lfilter this does no padding, so f.b and f.a must already have the same length.
void lfilter_row(const filter_ba& f, const float* x, std::size_t len, float* y) {
    std::vector<double> state(f.b.size() > 0 ? f.b.size() - 1 : 0, 0.0);
    df2t(f.b, f.a, x, len, y, state.data());
}

void lfilter_rows(const filter_ba& f, const float* x, std::size_t count, std::size_t len, float* y) {
    if (count == 0 || len == 0) return;
    switch (f.b.size()) {
        // These lengths must match the ones df2t_lanes handles, which would leave the output
        // unwritten for others.
        case 4:
        case 7:
            // Ten rows are filtered in groups of 4, 4 and 2; the last group runs with idle lanes.
            for (std::size_t first = 0; first < count; first += filter_lanes)
                df2t_lanes(f.b.data(), f.a.data(), f.b.size(), x + first * len, std::min(filter_lanes, count - first),
                           len, y + first * len);
            return;
        default:
            for (std::size_t r = 0; r < count; ++r) lfilter_row(f, x + r * len, len, y + r * len);
    }
}

// Each end is mirrored through its end point, which is not repeated: 1, 2, 3, 4 with pad 2 becomes
// -1, 0, 1, 2, 3, 4, 5, 6. pad < len is needed because x[pad] and x[len - 1 - pad] are read.
std::vector<double> odd_extension(const double* x, std::size_t len, std::size_t pad) {
    std::vector<double> e;
    e.reserve(len + 2 * pad);
    for (std::size_t i = 0; i < pad; ++i) e.push_back(2.0 * x[0] - x[pad - i]);
    e.insert(e.end(), x, x + len);
    for (std::size_t k = 0; k < pad; ++k) e.push_back(2.0 * x[len - 1] - x[len - 2 - k]);
    return e;
}

std::vector<double> lfilter_zi(const std::vector<double>& b_in, const std::vector<double>& a_in) {
    std::vector<double> b = b_in, a = a_in;
    require_same_length_coefficients(b, a);
    const std::size_t n = b.size();
    // A filter without delays has no state to initialise.
    if (n <= 1) return {};
    const double inv_a0 = 1.0 / a[0];
    b = scaled(std::move(b), inv_a0);
    a = scaled(std::move(a), inv_a0);

    // (I - C^T) zi = b[1:] - a[1:] * b[0], C the companion matrix of a.
    const std::size_t m = n - 1;
    // Each row says that a state value reproduces itself under a constant input of 1. For b =
    // {0.5} and a = {1, -0.5} the system is 0.5 * z = 0.25, so z = 0.5 and the first output is
    // already the steady 1. A pole at z = 1 has no steady state; an exactly zero pivot then throws
    // in solve_linear.
    std::vector<double> system(m * m, 0.0), rhs(m);
    for (std::size_t k = 0; k < m; ++k) {
        system[k * m] = a[k + 1];
        system[k * m + k] += 1.0;
        if (k + 1 < m) system[k * m + k + 1] = -1.0;
        rhs[k] = b[k + 1] - a[k + 1] * b[0];
    }
    return solve_linear(std::move(system), m, std::move(rhs));
}

std::vector<double> filtfilt(const std::vector<double>& b, const std::vector<double>& a, const double* x,
                             std::size_t len) {
    const std::size_t pad = 3 * std::max(a.size(), b.size());
    // odd_extension needs more samples than it pads. A low-pass with four coefficients pads 12, so
    // the shortest accepted input has 13.
    if (len <= pad)
        throw std::invalid_argument("filtfilt: input length must be greater than 3*max(len(a), len(b))");
    std::vector<double> ext = odd_extension(x, len, pad);
    const std::vector<double> zi = lfilter_zi(b, a);
    zero_phase<1>(ext, ext.size(), [&](const double* in, std::size_t m, double* out, const double* first) {
        // zi belongs to a step of height 1; scaling it by the first sample starts the filter as if
        // that value had been there forever, which suppresses the start-up transient.
        const std::vector<double> y = lfilter(b, a, in, m, scaled(zi, first[0]));
        std::copy(y.begin(), y.end(), out);
    });
    return std::vector<double>(ext.begin() + pad, ext.begin() + pad + len);
}

linear_solver::linear_solver(std::vector<double> a, std::size_t n, bool require_regular)
    : n_(n), upper_(std::move(a)) {
    if (upper_.size() != n * n) throw std::invalid_argument("solve_linear: size mismatch");
    auto at = [&](std::size_t r, std::size_t c) -> double& { return upper_[r * n + c]; };
    for (std::size_t k = 0; k < n; ++k) {
        step st;
        st.k = st.swap_with = k;
        // The strict comparison keeps the earliest row among equal candidates, so the choice of
        // pivot is repeatable.
        for (std::size_t r = k + 1; r < n; ++r)
            if (std::abs(at(r, k)) > std::abs(at(st.swap_with, k))) st.swap_with = r;
        if (st.swap_with != k)
            std::swap_ranges(upper_.begin() + k * n, upper_.begin() + (k + 1) * n, upper_.begin() + st.swap_with * n);
        if (require_regular && (at(k, k) == 0.0 || std::isnan(at(k, k))))
            throw std::runtime_error("solve_linear: singular system");
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = at(i, k) / at(k, k);
            // A zero factor changes nothing. A NaN arises from 0/0 when the whole column is zero
            // and require_regular is off; skipping it keeps NaN out of the other rows and leaves
            // the zero pivot for solve to divide by.
            if (f == 0.0 || std::isnan(f)) continue;
            for (std::size_t j = k; j < n; ++j) at(i, j) -= at(k, j) * f;
            st.factors.emplace_back(i, f);
        }
        steps_.push_back(std::move(st));
    }
}

void linear_solver::solve(double* rhs, double* x) const {
    // Replays swaps and eliminations in the recorded order; the row numbers in factors hold for
    // the arrangement at that step. For rows {1, 2}, {2, 2} and rhs {5, 6}, the swap gives {6, 5}
    // and the factor 0.5 then gives {6, 2}.
    for (const step& st : steps_) {
        if (st.swap_with != st.k) std::swap(rhs[st.k], rhs[st.swap_with]);
        for (const auto& [row, f] : st.factors) rhs[row] -= rhs[st.k] * f;
    }
    // Back substitution from the last row, whose unknown stands alone; the loop form counts an
    // unsigned index down to 0 without wrapping. In the example x[1] = 2 / 1 = 2 and x[0] = (6 - 2
    // * 2) / 2 = 1.
    for (std::size_t j = n_; j-- > 0;) {
        double sum = 0.0;
        for (std::size_t k = j + 1; k < n_; ++k) sum += x[k] * upper_[j * n_ + k];
        x[j] = (rhs[j] - sum) / upper_[j * n_ + j];
    }
}

std::vector<double> solve_linear(std::vector<double> a, std::size_t n, std::vector<double> rhs) {
    if (a.size() != n * n || rhs.size() != n) throw std::invalid_argument("solve_linear: size mismatch");
    std::vector<double> x(n);
    linear_solver(std::move(a), n).solve(rhs.data(), x.data());
    return x;
}

std::vector<double> sosfilt(const std::vector<sos_section>& sections, const double* x, std::size_t len,
                            std::vector<sos_state> state) {
    struct scaled_section {
        double b0t, b1, b2t, a1, a2t, t;
    };
    std::vector<scaled_section> c;
    c.reserve(sections.size());
    for (const auto& [b0, b1, b2, a0, a1, a2] : sections) {
        const double t = 1.0 / a0;
        c.push_back({b0 * t, b1, b2 * t, a1, a2 * t, t});
    }
    // Sample by sample through the whole cascade: the sections' recursions are
    // independent chains that overlap in the pipeline, several times faster
    // than section by section, with the same arithmetic per sample.
    std::vector<double> y(len);
    for (std::size_t i = 0; i < len; ++i) {
        double v = x[i];
        for (std::size_t s = 0; s < c.size(); ++s) {
            // state must hold an entry for each section, as its size is not checked. With no
            // sections the input passes through unchanged.
            auto& [z0, z1] = state[s];
            const double out = v * c[s].b0t + z0;
            z0 = (v * c[s].b1 - out * c[s].a1) * c[s].t + z1;
            z1 = v * c[s].b2t - c[s].a2t * out;
            v = out;
        }
        y[i] = v;
    }
    return y;
}

std::vector<sos_state> sosfilt_zi(const std::vector<sos_section>& sections) {
    std::vector<sos_state> zi;
    zi.reserve(sections.size());
    double scale = 1.0;  // DC gain of the sections before this one
    for (const auto& [b0, b1, b2, a0, a1, a2] : sections) {
        const double inv = 1.0 / a0;
        const double nb0 = b0 * inv, nb1 = b1 * inv, nb2 = b2 * inv, na1 = a1 * inv, na2 = a2 * inv;
        // The two-state form of the system in lfilter_zi, solved directly: adding its equations
        // leaves (1 + na1 + na2) * z0 = big0 + big1, and the second then gives z1.
        const double big0 = nb1 - nb0 * na1, big1 = nb2 - nb0 * na2;
        const double t = 1.0 / ((na1 + 1.0) + na2);
        const double u = (big0 + big1) * t;
        zi.push_back({u * scale, (big1 - na2 * u) * scale});
        // Multiplies in this section's DC gain, since a unit step reaches the next section with
        // that height.
        scale = ((nb1 + nb0) + nb2) * scale * t;
    }
    return zi;
}

decimation_filter design_decimation(std::uint64_t q) {
    decimation_filter f;
    f.q = q;
    if (q <= 1) return f;  // no filter: the samples as they are
    // The edge stays below the new Nyquist frequency, which is 1 / q of the old one: for q = 4 it
    // is 0.2 against 0.25.
    f.sections = cheby1_sos(8, 0.05, 0.8 / static_cast<double>(q));
    f.zi = sosfilt_zi(f.sections);
    // Four sections give pad 27, so decimate_rows needs at least 28 samples per row.
    f.pad = 6 * f.sections.size() + 3;
    return f;
}

void decimate_rows(const decimation_filter& f, const double* x, std::size_t count, std::size_t len, double* y) {
    constexpr std::size_t L = decimation_lanes;
    // Must come before the divisions by f.q further down, as q may be 0.
    if (f.q <= 1) {
        std::copy_n(x, count * len, y);
        return;
    }
    if (len <= f.pad) throw std::invalid_argument("decimate: input too short");
    if (count == 0) return;
    // The rows odd-extended and interleaved (sample t of lane l at t * L + l);
    // lanes beyond count repeat the last row.
    const std::size_t m = len + 2 * f.pad;
    std::vector<double> ext(m * L);
    // count must not exceed the number of lanes, since rows beyond it would have no lane of their
    // own.
    for (std::size_t l = 0; l < L; ++l) {
        const std::vector<double> e = odd_extension(x + std::min(l, count - 1) * len, len, f.pad);
        for (std::size_t t = 0; t < m; ++t) ext[t * L + l] = e[t];
    }
    const std::vector<double> coef = lane_coefficients(f.sections);
    std::vector<double> state(f.sections.size() * 2 * L);
    zero_phase<L>(ext, m, [&](const double* in, std::size_t samples, double* out, const double* first) {
        for (std::size_t s = 0; s < f.sections.size(); ++s)
            for (std::size_t l = 0; l < L; ++l) {
                // Refilled at the start of both passes, so the state left by the forward pass does
                // not leak into the backward one.
                state[(2 * s) * L + l] = f.zi[s][0] * first[l];
                state[(2 * s + 1) * L + l] = f.zi[s][1] * first[l];
            }
        sosfilt_lanes(coef.data(), f.sections.size(), in, samples, out, state.data());
    });
    // Rounds up without forming len + q - 1, which could overflow. len = 10 and q = 4 give 3
    // samples, taken at 0, 4 and 8.
    const std::size_t out_len = len / f.q + (len % f.q != 0 ? 1 : 0);
    // Skips the left padding and reads lane r alone; the last index q * (out_len - 1) is below
    // len, so the right padding is not reached.
    for (std::size_t r = 0; r < count; ++r)
        for (std::size_t i = 0; i < out_len; ++i) y[r * out_len + i] = ext[(f.pad + f.q * i) * L + r];
}

std::vector<double> decimate(const double* x, std::size_t len, std::uint64_t q) {
    if (q <= 1) return std::vector<double>(x, x + len);
    const decimation_filter f = design_decimation(q);
    std::vector<double> y(len / q + (len % q != 0 ? 1 : 0));
    // Runs the single row through the four-lane path with the other lanes repeating it. For many
    // rows, design_decimation once plus decimate_rows saves repeating the design.
    decimate_rows(f, x, 1, len, y.data());
    return y;
}

}  // namespace orvane
