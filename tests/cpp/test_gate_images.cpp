/*
 * Checks the gate measurements of a scan, from placing a time gate on one row's samples up to
 * whole images and statistics. A seeded 2 x 3 scan feeds the image tests, and plain loops over the
 * scan's own time axis plus a direct Fourier sum work out what they expect, without calling the
 * gate code. Smaller tests pin the building blocks with hand-computed numbers, and one compares a
 * scan held in memory with the same scan left on disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "scan/gate_images.hpp"
#include "scan/sam_scan.hpp"
#include "storage/h5sam.hpp"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

// 2 x 3 grid, 40 samples at 500 MHz (2 ns apart) from tzero 100 ns; random
// samples with -128 present, and per-signal starts (some unaligned).
sam_scan random_scan(bool with_starts) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-128, 127);
    array2d<std::int8_t> data(6, 40);
    // Halving truncates toward zero and keeps values within -64..63, so the -128 planted below is
    // the largest magnitude in the scan.
    for (std::size_t i = 0; i < data.size(); ++i) data.data()[i] = static_cast<std::int8_t>(sample(rng) / 2);
    // Without starts this sample lies at 100 + 2 * 17 = 134 ns, and with row 4's start of 3 at 140
    // ns, so the 110 to 150 ns gate holds it both ways.
    data(4, 17) = -128;
    // A silent row reaches no threshold above zero and has no spectral power, which exercises the
    // NaN time of flight and the zero centroid.
    for (std::size_t j = 0; j < 40; ++j) data(5, j) = 0;
    sam_header header;
    header.nlines = 2;
    header.scanspline = 3;
    header.scanlen = 40;
    header.samplerate = 500.0;
    header.tzero = 100;
    start_indices starts;
    if (with_starts) starts = shared_vector<std::int32_t>(std::vector<std::int32_t>{0, 5, -1, 12, 3, 7});
    return sam_scan::from_data(std::move(data), header, starts);
}

// The gate's samples by brute force over the row's own time axis.
std::vector<std::size_t> gated_indices(const sam_scan& scan, std::size_t row, const time_gate& gate) {
    const std::vector<double> axis = scan.time(row);
    std::vector<std::size_t> picked;
    // Both limits are inclusive and the indices ascend, so the first hit found in this list is
    // also the earliest in time.
    for (std::size_t k = 0; k < axis.size(); ++k)
        if (axis[k] >= gate.t0 && axis[k] <= gate.t1) picked.push_back(k);
    return picked;
}

// Power-weighted mean frequency by a direct discrete Fourier sum over bins 0 to n / 2, where bin k
// stands for k * samplerate / n. At 500 MHz a window of 21 samples has bins 500 / 21 = 23.8 MHz
// apart. Interior bins are not doubled for their mirrored halves, so the measured code must weight
// them the same way to agree.
double reference_centroid(const std::vector<double>& x, double samplerate) {
    const std::size_t n = x.size();
    double weighted = 0.0, total = 0.0;
    for (std::size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t j = 0; j < n; ++j)
            sum += x[j] * std::polar(1.0, -2.0 * M_PI * static_cast<double>(k * j) / static_cast<double>(n));
        weighted += std::norm(sum) * static_cast<double>(k) * samplerate / static_cast<double>(n);
        total += std::norm(sum);
    }
    // Silence and an empty window both end with a total of zero, and this test keeps the division
    // from returning NaN for them.
    return total > 0.0 ? weighted / total : 0.0;
}

}  // namespace

TEST(GateSamples, KeepsTheSamplesWhoseTimesLieInTheGateOnTheRowsShiftedAxis) {
    sam_header header;
    header.scanlen = 10;
    header.samplerate = 500.0;  // 2 ns
    header.tzero = 100;
    struct row_case {
        std::int64_t start;
        time_gate gate;
        // Half-open range: end is one past the last kept sample, so begin == end means that the
        // gate holds nothing.
        std::size_t begin, end;
    };
    // Start 0 puts the ten samples at 100, 102, ... 118 ns. For the gate 103 to 109 the first
    // sample kept is 104 ns (index 2) and the last 108 ns (index 4), hence 2 and 5. An empty
    // result sits at the end of the row nearest the gate: 0, 0 before the signal and 10, 10 after
    // it.
    for (const row_case& c : std::vector<row_case>{
             {0, {}, 0, 10},                // no gate: every sample
             {0, {104.0, 110.0}, 2, 6},     // both limits on samples, both kept
             {0, {103.0, 109.0}, 2, 5},     // limits between samples
             {4, {110.0, 120.0}, 1, 7},     // sample k of start 4 lies at 108 + 2k
             {-1, {104.0, 110.0}, 2, 6},    // unaligned: the unshifted axis
             {0, {0.0, 99.0}, 0, 0},        // before the signal
             {0, {200.0, 300.0}, 10, 10},   // after it
         }) {
        const sample_range r = gate_samples(header, c.start, c.gate);
        EXPECT_EQ(r.begin, c.begin) << c.start << " " << c.gate.t0;
        EXPECT_EQ(r.end, c.end) << c.start << " " << c.gate.t0;
    }
}

TEST(GateSamples, RefusesGatesThatCannotBePlaced) {
    sam_header header;
    header.samplerate = 500.0;
    EXPECT_THROW(check_gate(header, {5.0, 4.0}), std::invalid_argument);
    // NaN fails every ordered comparison, so a test for t0 > t1 alone would let this gate through.
    EXPECT_THROW(check_gate(header, {std::nan(""), 4.0}), std::invalid_argument);
    header.samplerate = 0.0;
    EXPECT_THROW(check_gate(header, {}), std::invalid_argument);
    EXPECT_THROW(magnitude_bar(std::nan("")), std::invalid_argument);
    // Magnitudes are whole numbers, so reaching 63.5 is the same as reaching 64 and the bar rounds
    // up.
    EXPECT_EQ(magnitude_bar(63.5), 64);
    EXPECT_EQ(magnitude_bar(-3.0), 0);
    // No int8 magnitude exceeds 128, so 129 is a bar that no sample can reach, however large the
    // threshold was.
    EXPECT_EQ(magnitude_bar(1000.0), 129);
}

TEST(MeasureGate, FindsPeakPolarityFirstCrossingAndEnergyInsideTheGateOnly) {
    // The 120 and 100 at the ends lie outside the range 1..7 and would change the energy if an end
    // were off by one.
    const std::vector<std::int8_t> row{120, 3, -9, 40, -128, 128 - 1, -128, 2, 100};
    const gate_row_stats s = measure_gate(row.data(), {1, 8}, 40);
    EXPECT_EQ(s.peak_abs, 128);
    EXPECT_EQ(s.peak_value, -128);
    EXPECT_EQ(s.peak_index, 4);  // the earliest of the two -128
    EXPECT_EQ(s.first_over, 3);  // |40| reaches 40
    EXPECT_EQ(s.energy, 9 + 81 + 1600 + 16384 + 127 * 127 + 16384 + 4);
    const gate_row_stats none = measure_gate(row.data(), {1, 3}, 129);
    EXPECT_EQ(none.first_over, -1);
    // A bar of 0 is met by any sample, so -1 here shows that the range really was empty.
    const gate_row_stats empty = measure_gate(row.data(), {5, 5}, 0);
    EXPECT_EQ(empty.peak_index, -1);
    EXPECT_EQ(empty.first_over, -1);
    EXPECT_EQ(empty.energy, 0);
}

TEST(GateImage, EveryModeMatchesABruteForceOverEachRowsOwnAxis) {
    for (const bool with_starts : {false, true}) {
        const sam_scan scan = random_scan(with_starts);
        // On the unshifted axis this gate keeps samples 5 to 25. Row 1 starts at 110 ns and keeps
        // 0 to 20, and row 3 starts at 124 ns and keeps only 0 to 13.
        const time_gate gate{110.0, 150.0};
        const array2d<double> peak = gate_image(scan, gate_mode::gate_max, gate);
        const array2d<double> tof = gate_image(scan, gate_mode::tof, gate, 40.0);
        const array2d<double> centroid = gate_image(scan, gate_mode::centroid, gate);
        const array2d<double> energy = gate_image(scan, gate_mode::energy, gate);
        ASSERT_EQ(peak.rows(), 2u);
        ASSERT_EQ(peak.cols(), 3u);
        for (std::size_t i = 0; i < 6; ++i) {
            const std::vector<double> axis = scan.time(i);
            int largest = 0;
            double first = std::nan(""), sum = 0.0;
            std::vector<double> window;
            for (const std::size_t k : gated_indices(scan, i, gate)) {
                const int v = scan.data(i, k);
                largest = std::max(largest, std::abs(v));
                // A NaN in first means that nothing was found yet, so later crossings cannot
                // replace the earliest one.
                if (std::isnan(first) && std::abs(v) >= 40) first = axis[k];
                sum += v * v;
                window.push_back(v);
            }
            // The peak image saturates at 127, so the planted -128 shows as 127 although its
            // magnitude is 128.
            EXPECT_EQ(peak.data()[i], std::min(largest, 127)) << i;
            // NaN compares unequal even to itself, so a row without a crossing needs its own
            // branch.
            if (std::isnan(first))
                EXPECT_TRUE(std::isnan(tof.data()[i])) << i;
            else
                EXPECT_EQ(tof.data()[i], first) << i;
            // Sums of squared integers this small are exact in double, so no tolerance is needed.
            EXPECT_EQ(energy.data()[i], sum) << i;
            EXPECT_NEAR(centroid.data()[i], reference_centroid(window, 500.0), 1e-4) << i;  // single precision
        }
    }
}

TEST(GateImage, AFullGateGivesTheAbsmaxAndPowerImages) {
    sam_scan scan = random_scan(true);
    const array2d<double> peak = gate_image(scan, gate_mode::gate_max, {});
    const array2d<double> energy = gate_image(scan, gate_mode::energy, {});
    const array2d<std::int8_t> absmax = scan.image_absmax();
    const array2d<float> power = scan.image_power();
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(peak.data()[i], absmax.data()[i]);
        EXPECT_EQ(static_cast<float>(energy.data()[i]), power.data()[i]);
    }
}

TEST(GateImage, ALazyScanStreamsItsBlocksAndStaysOnDisk) {
    const fs::path dir = fs::temp_directory_path() / "orvane_gate_images_lazy";
    fs::create_directories(dir);
    const fs::path path = dir / "scan.h5sam";
    sam_scan eager = random_scan(true);
    eager.to_h5sam(path);
    const sam_scan lazy = sam_scan::from_file(path, true);
    const time_gate gate{104.0, 170.0};
    for (const gate_mode mode : {gate_mode::gate_max, gate_mode::tof, gate_mode::centroid, gate_mode::energy}) {
        const array2d<double> expected = gate_image(eager, mode, gate, 30.0);
        const array2d<double> streamed = gate_image(lazy, mode, gate, 30.0);
        for (std::size_t i = 0; i < 6; ++i) {
            if (std::isnan(expected.data()[i]))
                EXPECT_TRUE(std::isnan(streamed.data()[i]));
            else
                EXPECT_EQ(streamed.data()[i], expected.data()[i]);
        }
    }
    const gate_stats stats = measure_gates(lazy, gate, 30.0);
    const gate_stats in_memory = measure_gates(eager, gate, 30.0);
    EXPECT_EQ(stats.peak_index, in_memory.peak_index);
    EXPECT_EQ(stats.first_over, in_memory.first_over);
    EXPECT_EQ(stats.energy, in_memory.energy);
    // Checked last, after both the images and the statistics have run, so a load triggered by
    // either would show.
    EXPECT_FALSE(lazy.loaded());
    fs::remove_all(dir);
}

TEST(GateImage, RefusesSignalsThatDoNotFillTheGridAndStartsOfAnotherLength) {
    sam_scan scan = random_scan(false);
    // The header now promises 3 x 3 = 9 signals while the data still holds 6.
    scan.header.nlines = 3;
    EXPECT_THROW(gate_image(scan, gate_mode::gate_max, {}), std::invalid_argument);
    sam_scan shifted = random_scan(false);
    shifted.starts = shared_vector<std::int32_t>(std::vector<std::int32_t>{1, 2});
    EXPECT_THROW(measure_gates(shifted, {}), std::invalid_argument);
}

TEST(SpectralCentroid, APureToneOnABinSitsAtItsFrequencyAndSilenceAtZero) {
    std::vector<std::int8_t> tone(64);
    for (std::size_t j = 0; j < tone.size(); ++j)
        tone[j] = static_cast<std::int8_t>(std::lround(100.0 * std::cos(2.0 * M_PI * 8.0 * static_cast<double>(j) / 64.0)));
    std::vector<double> scratch(64);
    // A real signal of 64 samples has 64 / 2 + 1 = 33 bins, and the 10-sample call below fits in
    // the same buffers.
    std::vector<std::complex<double>> bins(33);
    // Eight cycles in 64 samples put the tone on bin 8, which is 62.5 MHz.
    EXPECT_NEAR(spectral_centroid_mhz(tone.data(), 64, 500.0, scratch.data(), bins.data()), 8.0 * 500.0 / 64.0, 1e-2);  // int8 rounding
    const std::vector<std::int8_t> silence(10, 0);
    EXPECT_EQ(spectral_centroid_mhz(silence.data(), 10, 500.0, scratch.data(), bins.data()), 0.0);
}
