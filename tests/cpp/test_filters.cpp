// Filter design and one-signal filtering. Reference values for filtfilt and
// decimate were produced once with an independent implementation (scipy.signal
// filtfilt / decimate(ftype="iir", zero_phase=True)) and are compared to 1e-9.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/filters.hpp"
#include "expect_error.hpp"

using namespace orvane;

namespace {

// |H(e^{j w})| for a transfer function.
double response(const filter_ba& f, double w) {
    // w is in radians per sample, so pi is the Nyquist frequency.
    const std::complex<double> zinv = std::polar(1.0, -w);
    std::complex<double> num = 0.0, den = 0.0, p = 1.0;
    // One loop walks both polynomials and p holds z^-i, so a must have at least as many
    // coefficients as b; extra ones in a would be left out.
    for (std::size_t i = 0; i < f.b.size(); ++i, p *= zinv) {
        num += f.b[i] * p;
        den += f.a[i] * p;
    }
    return std::abs(num / den);
}

// Gain of a cascade: the section magnitudes multiply. Each section stores three numerator
// coefficients followed by three denominator coefficients.
double response(const std::vector<sos_section>& sos, double w) {
    double g = 1.0;
    for (const auto& s : sos) g *= response(filter_ba{{s[0], s[1], s[2]}, {s[3], s[4], s[5]}}, w);
    return g;
}

// The slope makes the two ends differ in level, so the results depend on how a filter treats the
// signal's edges.
std::vector<double> test_signal(std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(i * 0.7) + 0.05 * i;
    return x;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    // A fatal assertion leaves only this helper, which protects the indexing below; the calling
    // test carries on. A tol of 0 asks for exact equality.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

}  // namespace

TEST(FilterDesign, LowpassAtHalfNyquistHasClosedFormCoefficients) {
    // At a quarter of the sample rate the prewarped cutoff tan(pi/4) is 1, and the third-order
    // design reduces to (1 + z^-1)^3 / (6 + 2 z^-2). Dividing by 6 gives the fractions below.
    const filter_ba f = butter_lowpass(1.0, 4.0);
    expect_near_all(f.b, {1.0 / 6, 0.5, 0.5, 1.0 / 6}, 1e-15);
    expect_near_all(f.a, {1.0, 0.0, 1.0 / 3, 0.0}, 1e-15);
}

TEST(FilterDesign, LowpassHasUnitDcAndHalfPowerAtCutoff) {
    for (double cutoff : {0.3, 5.0, 12.5, 24.0}) {
        const filter_ba f = butter_lowpass(cutoff, 50.0);
        EXPECT_NEAR(response(f, 0.0), 1.0, 1e-12);
        // Holding this for 24 Hz, just under the 25 Hz Nyquist limit, needs the cutoff to be
        // prewarped before the bilinear transform.
        EXPECT_NEAR(response(f, 2 * M_PI * cutoff / 50.0), 1.0 / std::sqrt(2.0), 1e-9) << cutoff;
    }
}

TEST(FilterDesign, BandpassMatchesReferenceAndHasUnitGainAtCentre) {
    const filter_ba f = butter_bandpass(1.0, 2.0, 8.0);
    // The numerator is a multiple of (1 - z^-2)^3, hence the 1, 0, -3, 0, 3, 0, -1 pattern and the
    // zeros at DC and Nyquist.
    expect_near_all(f.b, {0.0316893438, 0, -0.0950680315, 0, 0.0950680315, 0, -0.0316893438}, 1e-10);
    expect_near_all(f.a, {1, -1.8469903126, 2.6306019375, -2.2163883751, 1.5749123739, -0.6229128133, 0.1978251873},
                    1e-10);
    // The centre is the geometric mean of the prewarped band edges, not of the edges in Hz. Here
    // sqrt(0.414 * 1) = 0.644, whose arctangent 0.572 is half the digital angle; doubled, it
    // corresponds to about 1.46 Hz.
    const double theta = std::atan2(std::sqrt(std::tan(M_PI / 8) * 16 * std::tan(2 * M_PI / 8) * 16), 16.0);
    EXPECT_NEAR(response(f, 2 * theta), 1.0, 1e-12);
    EXPECT_NEAR(response(f, 0.0), 0.0, 1e-12);
}

TEST(FilterDesign, ChebyshevSectionsHaveRippleGainAndAscendingRadius) {
    const std::vector<sos_section> sos = cheby1_sos(8, 0.05, 0.4);
    ASSERT_EQ(sos.size(), 4u);
    const double ripple = std::pow(10.0, -0.05 / 20);
    // An even-order Chebyshev filter sits at the bottom of its ripple at DC, so the expected gain
    // is 0.05 dB below 1, about 0.994.
    EXPECT_NEAR(response(sos, 0.0), ripple, 1e-12);
    // The band edge is given as a fraction of Nyquist, so 0.4 means 0.4*pi radians per sample.
    EXPECT_NEAR(response(sos, 0.4 * M_PI), ripple, 1e-9);
    // The last coefficient of a section is the product of its conjugate poles, the squared pole
    // radius. Rising values mean the sharpest resonance, with radius about 0.935, runs last.
    const double a2[] = {0.345, 0.465, 0.653, 0.874};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(sos[i][5], a2[i], 5e-4);
        EXPECT_DOUBLE_EQ(sos[i][3], 1.0);
        // Later sections keep the plain numerator 1, 2, 1, so the gain of the whole cascade is
        // carried by the first section.
        if (i > 0) {
            EXPECT_DOUBLE_EQ(sos[i][0], 1.0);
            EXPECT_DOUBLE_EQ(sos[i][1], 2.0);
            EXPECT_DOUBLE_EQ(sos[i][2], 1.0);
        }
    }
}

TEST(FilterDesign, OddChebyshevOrderKeepsConjugatePairsTogether) {
    const std::vector<sos_section> sos = cheby1_sos(5, 0.5, 0.3);
    // Five poles form two conjugate pairs and one real pole, which needs a section of its own.
    ASSERT_EQ(sos.size(), 3u);
    EXPECT_DOUBLE_EQ(sos[2][2], 0.0);  // trailing first-order section
    EXPECT_DOUBLE_EQ(sos[2][5], 0.0);
    EXPECT_NEAR(response(sos, 0.0), 1.0, 1e-12);  // odd orders pass DC at full gain
    EXPECT_NEAR(response(sos, 0.3 * M_PI), std::pow(10.0, -0.5 / 20), 1e-9);
}

TEST(FilterDesign, PolyFromRootsExpandsInRootOrder) {
    // Coefficients run from the highest power down: (x - 1)(x + 2)(x^2 + 1) = x^4 + x^3 - x^2 + x
    // - 2. With no roots the empty product, 1, remains.
    expect_near_all(poly_from_roots({{1, 0}, {-2, 0}, {0, 1}, {0, -1}}), {1, 1, -1, 1, -2}, 1e-15);
    expect_near_all(poly_from_roots({}), {1}, 0);
}

TEST(FilterDesign, RejectsCutoffsOutsideTheOpenBand) {
    const std::string lp = "butter_lowpass: cutoff must be in (0, fs/2)";
    const std::string bp = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2";
    const std::string ch = "cheby1_sos: invalid order or wn";
    // With fs = 4 the cutoff 2.0 is exactly Nyquist, where the prewarping tangent diverges, so the
    // limit itself is excluded.
    expect_error<std::invalid_argument>([] { butter_lowpass(2.0, 4.0); }, lp);
    expect_error<std::invalid_argument>([] { butter_lowpass(0.0, 4.0); }, lp);
    // Comparisons with NaN are false, so the check has to demand that the cutoff is inside the
    // band; testing for being outside would let NaN through.
    expect_error<std::invalid_argument>([] { butter_lowpass(NAN, 4.0); }, lp);
    expect_error<std::invalid_argument>([] { butter_bandpass(1.0, 1.0, 8.0); }, bp);
    expect_error<std::invalid_argument>([] { butter_bandpass(0.0, 1.0, 8.0); }, bp);
    expect_error<std::invalid_argument>([] { butter_bandpass(1.0, 4.0, 8.0); }, bp);
    expect_error<std::invalid_argument>([] { cheby1_sos(8, 0.05, 1.0); }, ch);
    expect_error<std::invalid_argument>([] { cheby1_sos(8, 0.05, 0.0); }, ch);
    expect_error<std::invalid_argument>([] { cheby1_sos(0, 0.05, 0.4); }, ch);
}

TEST(Lfilter, IdentityAndZeroInitialStateTransient) {
    const std::vector<double> x = test_signal(10);
    expect_near_all(lfilter({1, 0}, {1, 0}, x.data(), x.size()), x, 0);
    const filter_ba f = butter_lowpass(1.0, 10.0);
    const std::vector<double> ones(50, 1.0);
    const std::vector<double> y = lfilter(f.b, f.a, ones.data(), ones.size());
    // From a zero state the first output can only be b[0] times the first sample; after 50 samples
    // the output has settled near the unit DC gain.
    EXPECT_DOUBLE_EQ(y[0], f.b[0]);
    EXPECT_NEAR(y.back(), 1.0, 1e-3);
}

TEST(Lfilter, SteadyStateInitialConditionsRemoveTheTransient) {
    // Started from the lfilter_zi state, a constant input must give its final level from the first
    // sample on: 1 for the lowpass, 0 for the bandpass.
    for (const filter_ba& f : {butter_lowpass(3.0, 20.0), butter_bandpass(2.0, 5.0, 20.0)}) {
        const std::vector<double> ones(30, 1.0);
        const std::vector<double> y = lfilter(f.b, f.a, ones.data(), ones.size(), lfilter_zi(f.b, f.a));
        const double dc = response(f, 0.0);
        for (double v : y) EXPECT_NEAR(v, dc, 1e-12);
    }
    const filter_ba f = butter_lowpass(0.25, 2.0);
    expect_near_all(lfilter_zi(f.b, f.a), {0.9683106561502893, -0.5857864376269054, 0.22951453111403056}, 1e-12);
}

TEST(Lfilter, RejectsStateOfTheWrongLength) {
    const std::vector<double> x(5, 1.0);
    // Two coefficients need one state value, so a state of two is refused.
    expect_error<std::invalid_argument>([&] { lfilter({1, 0.5}, {1, 0.2}, x.data(), x.size(), std::vector<double>{0, 0}); },
                   "lfilter: zi length mismatch");
}

TEST(Filtfilt, MatchesReferenceAndKeepsConstantsFlat) {
    const std::vector<double> x = test_signal(40);
    const filter_ba f = butter_lowpass(0.25, 2.0);
    const std::vector<double> y = filtfilt(f.b, f.a, x.data(), x.size());
    ASSERT_EQ(y.size(), 40u);
    const double want[] = {0.00401125788508508, 0.49086855331720397, 1.6743575875788999, 2.5044780463828062,
                           2.783978375569336};
    // Besides one middle sample, both ends are checked, since that is where the padding and the
    // initial state affect the result.
    const std::size_t at[] = {0, 1, 20, 38, 39};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(y[at[i]], want[i], 1e-9);

    // Shortest accepted input: four coefficients give a limit of 3*4 = 12, and the length must
    // exceed it. The call with 12 below sits on the refused side.
    const std::vector<double> c(13, 7.0);
    for (double v : filtfilt(f.b, f.a, c.data(), c.size())) EXPECT_NEAR(v, 7.0, 1e-12);
    expect_error<std::invalid_argument>([&] { filtfilt(f.b, f.a, c.data(), 12); },
                   "filtfilt: input length must be greater than 3*max(len(a), len(b))");
}

TEST(OddExtension, PointSymmetricAboutBothEnds) {
    const std::vector<double> x{1, 2, 4, 8};
    // Each padded value is twice the end sample minus its mirror image: 2*1 - 4 = -2 and 2*1 - 2 =
    // 0 on the left, 2*8 - 4 = 12 and 2*8 - 2 = 14 on the right. The end samples themselves are
    // not repeated.
    expect_near_all(odd_extension(x.data(), 4, 2), {-2, 0, 1, 2, 4, 8, 12, 14}, 0);
}

TEST(SolveLinear, PivotsRowsAndSolves) {
    // The leading zero makes elimination impossible without swapping rows.
    expect_near_all(solve_linear({0, 1, 1, 0}, 2, {2, 3}), {3, 2}, 0);
    expect_near_all(solve_linear({2, 1, 1, 1, 3, 2, 1, 0, 0}, 3, {4, 5, 6}), {6, 15, -23}, 1e-12);
    EXPECT_TRUE(solve_linear({}, 0, {}).empty());
}

TEST(SolveLinear, ExactZeroOrNanPivotIsSingular) {
    const std::string msg = "solve_linear: singular system";
    // The second row is twice the first, and these small integers are exact in double, so
    // elimination leaves a pivot of exactly 0.
    expect_error<std::runtime_error>([] { solve_linear({1, 2, 2, 4}, 2, {1, 1}); }, msg);
    expect_error<std::runtime_error>([] { solve_linear({NAN, 1, 1, 1}, 2, {1, 1}); }, msg);
    expect_error<std::runtime_error>([] { solve_linear({0}, 1, {1}); }, msg);
    // Nearly singular but not exactly: no tolerance, a result comes back.
    EXPECT_EQ(solve_linear({1, 2, 2, 4 + 1e-12}, 2, {1, 1}).size(), 2u);
}

TEST(Sosfilt, SteadyStateInitialConditionsGiveTheCascadeDcGain) {
    const std::vector<sos_section> sos = cheby1_sos(8, 0.05, 0.2);
    std::vector<sos_state> zi = sosfilt_zi(sos);
    // The initial states belong to a unit input. The filter is linear, so an input held at 3 needs
    // them multiplied by 3.
    for (sos_state& s : zi) s = {s[0] * 3.0, s[1] * 3.0};
    const std::vector<double> x(20, 3.0);
    // A flat output from the first sample also requires each section's state to match the level
    // its predecessors deliver, not the level of the raw input.
    for (double v : sosfilt(sos, x.data(), x.size(), zi)) EXPECT_NEAR(v, 3.0 * response(sos, 0.0), 1e-10);
}

TEST(Decimate, ConstantSignalKeepsTheSquaredRippleGain) {
    const std::vector<double> x(40, 5.0);
    const std::vector<double> y = decimate(x.data(), x.size(), 2);
    ASSERT_EQ(y.size(), 20u);
    // The 0.05 dB ripple loss applies once in each direction, 0.1 dB in total: 10^(-0.1/20) =
    // 10^-0.005, so 5 becomes about 4.943.
    for (double v : y) EXPECT_NEAR(v, 5.0 * std::pow(10.0, -0.005), 1e-9);
}

TEST(Decimate, MatchesReferenceIncludingThePartialLastBlock) {
    const std::vector<double> x = test_signal(40);
    // Kept samples are 0, 3, ..., 39, so 40 inputs give 14 outputs; the last one starts a block
    // that has only one sample.
    expect_near_all(decimate(x.data(), x.size(), 3),
                    {0.04105984978553406, 0.9656971967077538, -0.5361045627445009, 0.4409294621009502,
                     1.4429626548190395, -0.10742916320609706, 0.8727598554051192, 1.9486515338611012,
                     0.21476490133147047, 1.4550359629119876, 2.2666165479376437, 0.7301641256014477,
                     1.9085066540415498, 2.681896924109144},
                    1e-9);
}

TEST(Decimate, LengthsAndRejection) {
    const std::vector<double> x = test_signal(29);
    EXPECT_EQ(decimate(x.data(), 29, 4).size(), 8u);
    EXPECT_EQ(decimate(x.data(), 28, 2).size(), 14u);
    // Factors 0 and 1 return the input unchanged, even for 5 samples, which shows that the minimum
    // length applies only when filtering takes place.
    for (std::uint64_t q : {0u, 1u}) expect_near_all(decimate(x.data(), 5, q), {x.begin(), x.begin() + 5}, 0);
    // 28 samples were accepted above with the same factor, so 27 is the longest refused length.
    expect_error<std::invalid_argument>([&] { decimate(x.data(), 27, 2); }, "decimate: input too short");
}

// Rows filtered side by side in vector lanes get exactly what one row alone gets.
TEST(SideBySideRows, DecimateRowsMatchesDecimateOfEachRow) {
    // Counts of 1 and 3 leave rows over when rows are taken in pairs or fours, while 4 fills such
    // groups.
    for (std::size_t count : {1u, 3u, 4u}) {
        const std::size_t len = 61;
        std::vector<double> x(count * len);
        // The squared index modulo 97 gives a repeatable but irregular signal that differs from
        // row to row, so swapped or mixed rows would show up.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37 * static_cast<double>(i * i % 97)) * 90.0;
        const decimation_filter f = design_decimation(5);
        // Rounded up to count the partial last block: 61 samples by 5 give 13 outputs. The caller
        // must size y for this, because decimate_rows gets only a pointer.
        const std::size_t out_len = (len + 4) / 5;
        std::vector<double> y(count * out_len);
        decimate_rows(f, x.data(), count, len, y.data());
        for (std::size_t r = 0; r < count; ++r) {
            const std::vector<double> alone = decimate(x.data() + r * len, len, 5);
            // Exact comparison on purpose: a tolerance would hide a different order of arithmetic
            // between the grouped and the single-row path.
            EXPECT_EQ(std::vector<double>(y.begin() + r * out_len, y.begin() + (r + 1) * out_len), alone) << r;
        }
    }
}

TEST(SideBySideRows, LfilterRowsMatchesLfilterRowOfEachRow) {
    // The filters have 4, 7 and 2 coefficients, so the row code is tried with three different
    // state lengths.
    for (const filter_ba& f : {butter_lowpass(10.0, 100.0), butter_bandpass(5.0, 20.0, 100.0),
                               filter_ba{{0.5, 0.25}, {1.0, -0.1}}}) {
        const std::size_t count = 6, len = 50;
        std::vector<float> x(count * len), y(count * len), alone(len);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::cos(0.11 * static_cast<double>(i)));
        lfilter_rows(f, x.data(), count, len, y.data());
        for (std::size_t r = 0; r < count; ++r) {
            lfilter_row(f, x.data() + r * len, len, alone.data());
            EXPECT_EQ(std::vector<float>(y.begin() + r * len, y.begin() + (r + 1) * len), alone) << r;
        }
    }
}

TEST(LinearSolver, ReplaysOneEliminationOnManyRightHandSides) {
    // The matrix is eliminated once here, and solve then applies that work to each right-hand side
    // in turn.
    const linear_solver solver({2, 1, 1, 1, 3, 2, 1, 0, 0}, 3);
    for (const std::vector<double>& rhs : {std::vector<double>{4, 5, 6}, std::vector<double>{1, 0, 0}}) {
        // solve takes its right-hand side through a writable pointer, so it gets a copy and rhs
        // stays intact for the solve_linear call below.
        std::vector<double> scratch = rhs, x(3);
        solver.solve(scratch.data(), x.data());
        expect_near_all(x, solve_linear({2, 1, 1, 1, 3, 2, 1, 0, 0}, 3, rhs), 0);
    }
    expect_error<std::runtime_error>([] { linear_solver({1, 2, 2, 4}, 2); }, "solve_linear: singular system");
    // With false as the last argument, the same singular matrix that was refused above no longer
    // makes the constructor throw.
    EXPECT_NO_THROW(linear_solver({1, 2, 2, 4}, 2, false));
}
