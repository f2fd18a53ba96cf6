// IIR filter design and one-signal linear filtering, in double precision.
//
// The designs follow the analog-prototype route (prototype poles, pre-warping,
// bilinear transform, gain fixed at one reference point). The filtering
// routines take a signal as pointer + length, never modify it and return a
// new sequence; they keep no state and may run concurrently on different rows.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvane {

// Transfer function H(z) = B(z^-1) / A(z^-1), highest power of z first;
// b and a have equal length and a[0] == 1.
struct filter_ba {
    std::vector<double> b;
    std::vector<double> a;
};

// One biquad: b0, b1, b2, a0, a1, a2 (a0 == 1).
using sos_section = std::array<double, 6>;

// ---- design -----------------------------------------------------------------

// Real coefficients (highest power first) of prod (z - r) over the roots in order.
std::vector<double> poly_from_roots(const std::vector<std::complex<double>>& roots);

// Bilinear transform of analog poles (each scaled by pole_scale) with
// zeros_at_one zeros at z = +1 and three at z = -1; unit gain at z0.
filter_ba bilinear_zpk_to_ba(const std::vector<std::complex<double>>& poles, std::size_t zeros_at_one,
                             double pole_scale, double fs2, std::complex<double> z0);

// Third-order Butterworth low-pass; throws std::invalid_argument.
filter_ba butter_lowpass(double cutoff, double fs);

// Sixth-order Butterworth band-pass (third-order prototype); throws std::invalid_argument.
filter_ba butter_bandpass(double lo, double hi, double fs);

// Chebyshev type I low-pass as ceil(order / 2) second-order sections; wn is a
// fraction of the Nyquist frequency. Throws std::invalid_argument.
std::vector<sos_section> cheby1_sos(std::uint64_t order, double rp, double wn);

// ---- filtering ----------------------------------------------------------------

// Direct form II transposed; zi (length n - 1, n = max(len(b), len(a))) is the
// initial state, zero when absent. a[0] must be 1.
std::vector<double> lfilter(const std::vector<double>& b, const std::vector<double>& a, const double* x,
                            std::size_t len, const std::optional<std::vector<double>>& zi = std::nullopt);

// The same recursion streamed from float input to float output (the
// preprocessing rows), without a double copy of the row. Zero initial state;
// f.b and f.a have equal length, as every design above returns them.
void lfilter_row(const filter_ba& f, const float* x, std::size_t len, float* y);

// Rows lfilter_rows filters side by side.
inline constexpr std::size_t filter_lanes = 4;

// lfilter_row on count contiguous rows of len samples (out: count x len),
// several rows side by side in vector lanes; every row gets exactly
// lfilter_row's result.
void lfilter_rows(const filter_ba& f, const float* x, std::size_t count, std::size_t len, float* y);

// x with pad samples of odd (point-symmetric) extension on both ends; pad < len.
std::vector<double> odd_extension(const double* x, std::size_t len, std::size_t pad);

// Steady-state initial conditions of b / a for a unit step input.
std::vector<double> lfilter_zi(const std::vector<double>& b, const std::vector<double>& a);

// Zero-phase forward-backward filtering with odd padding of 3 * max(len(a), len(b)).
std::vector<double> filtfilt(const std::vector<double>& b, const std::vector<double>& a, const double* x,
                             std::size_t len);

// Gaussian elimination with partial pivoting (the first largest pivot wins)
// of a row-major n x n matrix, recorded once and replayed on any number of
// right-hand sides. With require_regular, an exactly zero (or NaN) pivot
// throws std::runtime_error "solve_linear: singular system"; without, it
// yields non-finite solutions.
class linear_solver {
public:
    linear_solver(std::vector<double> a, std::size_t n, bool require_regular = true);

    // Solves A x = rhs; rhs (n values) serves as scratch.
    void solve(double* rhs, double* x) const;

private:
    struct step {
        std::size_t k = 0;
        std::size_t swap_with = 0;
        std::vector<std::pair<std::size_t, double>> factors;  // (row, elimination factor)
    };
    std::size_t n_;
    std::vector<double> upper_;  // the eliminated matrix
    std::vector<step> steps_;
};

// One system solved with linear_solver; throws std::runtime_error on an
// exactly zero (or NaN) pivot.
std::vector<double> solve_linear(std::vector<double> a, std::size_t n, std::vector<double> rhs);

// Per-section state (z0, z1).
using sos_state = std::array<double, 2>;

// Cascade of sections; state holds one entry per section (updated copy inside).
std::vector<double> sosfilt(const std::vector<sos_section>& sections, const double* x, std::size_t len,
                            std::vector<sos_state> state);

// Steady-state per-section initial conditions for a unit step input.
std::vector<sos_state> sosfilt_zi(const std::vector<sos_section>& sections);

// Zero-phase Chebyshev I (order 8, 0.05 dB, edge 0.8 / q) anti-alias filter,
// then every q-th sample: ceil(len / q) samples. q <= 1 returns a copy.
std::vector<double> decimate(const double* x, std::size_t len, std::uint64_t q);

// The anti-alias filter of decimate, designed once for many rows (none for q <= 1).
struct decimation_filter {
    std::uint64_t q = 0;
    std::vector<sos_section> sections;
    std::vector<sos_state> zi;
    std::size_t pad = 0;  // odd extension on each end
};
decimation_filter design_decimation(std::uint64_t q);

// Rows decimate_rows filters side by side.
inline constexpr std::size_t decimation_lanes = 4;

// decimate() of count <= decimation_lanes rows of len samples (row r at
// x + r * len) into rows of ceil(len / q) samples (row r at y + r * that);
// each row gets exactly the arithmetic decimate() gives it. Throws
// std::invalid_argument "decimate: input too short".
void decimate_rows(const decimation_filter& f, const double* x, std::size_t count, std::size_t len, double* y);

}  // namespace orvane
