/*
 * Measures int8 signals inside a time gate and gathers the results as images or as columns. The
 * gate is turned into a sample range, once for all rows when there are no starts and per row
 * otherwise, and blocks of rows are then split into tasks that run in parallel. Each row writes
 * only its own slot, first + i, so tasks share the output without locks. Centroids take a separate
 * route through a real Fourier transform with per-thread buffers, while the other measurements
 * work on the integer samples directly.
 */
#include "scan/gate_images.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "dsp/fft.hpp"
#include "model/boundary_checks.hpp"
#include "runtime/parallel.hpp"
#include "scan/row_reductions.hpp"

namespace orvane {

namespace {


// First k in [0, n] with time(k) >= limit (inclusive) or time(k) > limit
// (exclusive): an estimate from the inverse of the axis, corrected against
// the axis itself so rounding never moves a sample across a limit.
std::int64_t first_sample_after(const sam_header& header, std::int64_t offset, std::int64_t n, double limit,
                                bool inclusive) {
    // True from some k onward, since times grow with k at a positive samplerate; the two
    // correcting loops below depend on that.
    const auto passes = [&](std::int64_t k) {
        const double t = sample_time(header, offset, k);
        return inclusive ? t >= limit : t > limit;
    };
    // Solves the axis expression for k. With a limit of 100 ns, tzero 0, 500 MHz and offset 10,
    // this gives 50 - 10 = 40. An inclusive search stops at 40, an exclusive one moves on to 41.
    const double estimate =
        (limit - static_cast<double>(header.tzero)) * header.samplerate / 1000.0 - static_cast<double>(offset);
    std::int64_t k = 0;
    // NaN and values outside [0, n) are settled before the cast, which is undefined for doubles
    // that int64 cannot hold. Infinite gate limits end here as 0 or n.
    if (std::isnan(estimate) || estimate <= 0.0)
        k = 0;
    else if (estimate >= static_cast<double>(n))
        k = n;
    else
        k = static_cast<std::int64_t>(std::floor(estimate));
    while (k > 0 && passes(k - 1)) --k;
    while (k < n && !passes(k)) ++k;
    return k;
}


// The start index of each signal, or nothing (absent or empty starts).
const std::int32_t* starts_of(const sam_scan& scan) {
    if (!scan.starts || scan.starts->empty()) return nullptr;
    check_one_per_signal("starts", scan.starts->size(), scan.num_signals());
    return scan.starts->data();
}

// Rows per task of the parallel loops: few enough tasks that a loop over a
// million rows opens only a handful of parallel regions (each one waits for
// every thread, which costs most on a busy machine).
constexpr std::size_t rows_per_task = 256;

// Rounds up so that a partial last task is counted: 600 rows give 3 tasks, and no rows give none.
std::size_t task_count(std::size_t rows) { return (rows + rows_per_task - 1) / rows_per_task; }

// Per-thread buffers of the centroid's transforms: a task's gated rows side by
// side, in single precision (as the library's frame-based spectra; the sums
// are taken in double).
struct spectrum_scratch {
    std::vector<float> samples;
    std::vector<std::complex<float>> bins;
    // Buffers only grow, so a thread reuses them across tasks and they may be larger than the
    // current batch. A real transform of n points yields n / 2 + 1 bins, hence the second size.
    void fit(std::size_t rows, std::size_t n) {
        if (samples.size() < rows * n) samples.resize(rows * n);
        if (bins.size() < rows * (n / 2 + 1)) bins.resize(rows * (n / 2 + 1));
    }
};

// Power-weighted mean frequency of each of `count` spectra of n points lying side by side.
template <class T>
void centroids_of(const std::complex<T>* bins, std::size_t count, std::size_t n, double samplerate, double* out) {
    const std::size_t width = n / 2 + 1;
    for (std::size_t r = 0; r < count; ++r) {
        double weighted = 0.0, total = 0.0;
        for (std::size_t k = 0; k < width; ++k) {
            // Converted to double before squaring, so the power itself is not rounded to single
            // precision.
            const double power = std::norm(std::complex<double>(bins[r * width + k]));
            // Bin 0 adds to the total but nothing here, so a constant offset in the samples pulls
            // the centroid towards 0.
            weighted += power * static_cast<double>(k);
            total += power;
        }
        // The mean bin times samplerate / n is a frequency: bin 8 of 64 points at 100 MHz is 12.5
        // MHz. Zero total power gives 0 instead of a division by zero.
        out[r] = total > 0.0 ? weighted / total * samplerate / static_cast<double>(n) : 0.0;
    }
}

// Centroids of rows [begin, end) of a block, all gated to `common`: transformed
// together (pocketfft then works on several in SIMD lanes).
void common_gate_centroids(const sam_header& header, sample_range common, array2d_view<std::int8_t> block,
                           std::size_t begin, std::size_t end, spectrum_scratch& s, double* out) {
    // The caller has made sure that the gate is not empty.
    const std::size_t n = common.size();
    s.fit(end - begin, n);
    for (std::size_t i = begin; i < end; ++i) {
        const std::int8_t* x = block.row(i) + common.begin;
        // Rows are packed n apart with no gaps, the layout the batched transform is told to
        // expect.
        float* y = s.samples.data() + (i - begin) * n;
        for (std::size_t j = 0; j < n; ++j) y[j] = x[j];
    }
    fft::r2c(s.samples.data(), end - begin, n, s.bins.data());
    // out is already shifted to the block's first signal, so only the row within the block is
    // added.
    centroids_of(s.bins.data(), end - begin, n, header.samplerate, out + begin);
}

// Spectral centroids of the gated rows of a block into out[first + i].
void measure_centroids(const sam_header& header, const std::int32_t* starts, const time_gate& gate,
                       std::size_t first, array2d_view<std::int8_t> block, double* out) {
    // The range on the unshifted axis, shared by all rows when there are no starts.
    const sample_range common = gate_samples(header, 0, gate);
    parallel_for_scratch(
        task_count(block.rows), per_iteration(rows_per_task * common.size(), sample_cost::transform),
        [] { return spectrum_scratch{}; },
        [&](std::size_t task, spectrum_scratch& s) {
            const std::size_t begin = task * rows_per_task;
            const std::size_t end = std::min(block.rows, begin + rows_per_task);
            // Without starts every row has the same gated length, so a whole task can be
            // transformed in one call. An empty gate goes to the loop below, which writes the
            // zeros.
            if (!starts && common.size() > 0)
                return common_gate_centroids(header, common, block, begin, end, s, out + first);
            for (std::size_t i = begin; i < end; ++i) {  // each row on its own axis
                // Shifted rows can differ in gated length, so each gets a transform of its own.
                const sample_range r = starts ? gate_samples(header, starts[first + i], gate) : common;
                // Written before the early continue, because the image is allocated uninitialized
                // and each slot must receive a value.
                out[first + i] = 0.0;
                if (r.size() == 0) continue;
                s.fit(1, r.size());
                const std::int8_t* x = block.row(i) + r.begin;
                for (std::size_t j = 0; j < r.size(); ++j) s.samples[j] = x[j];
                fft::r2c(s.samples.data(), 1, r.size(), s.bins.data());
                centroids_of(s.bins.data(), 1, r.size(), header.samplerate, out + first + i);
            }
        });
}

// out[first + i] for the rows of a block in any mode (rows measured in
// parallel when the block is large).
void measure_rows(gate_mode mode, const sam_header& header, const std::int32_t* starts, const time_gate& gate,
                  std::int32_t bar, std::size_t first, array2d_view<std::int8_t> block, double* out) {
    // Centroids need scratch buffers per thread, which the plain loop below does not provide.
    if (mode == gate_mode::centroid) return measure_centroids(header, starts, gate, first, block, out);
    const sample_range common = gate_samples(header, 0, gate);
    parallel_for(task_count(block.rows), per_iteration(rows_per_task * block.cols, sample_cost::reduce),
                 [&](std::size_t task) {
        const std::size_t end = std::min(block.rows, (task + 1) * rows_per_task);
        for (std::size_t i = task * rows_per_task; i < end; ++i) {
            const std::int64_t start = starts ? starts[first + i] : 0;
            const sample_range r = starts ? gate_samples(header, start, gate) : common;
            const std::int8_t* x = block.row(i) + r.begin;
            double value = 0.0;
            switch (mode) {
                case gate_mode::gate_max:
                    // Only -128 is affected: its magnitude of 128 becomes 127.
                    value = std::min(127, row_magnitude(x, r.size()));
                    break;
                case gate_mode::energy:
                    value = static_cast<double>(row_energy(x, r.size()));
                    break;
                case gate_mode::peak: {
                    // A phase inversion shows as a sign change: the sample keeps its sign (and -128).
                    const std::int32_t magnitude = row_magnitude(x, r.size());
                    for (std::size_t j = 0; j < r.size(); ++j)
                        if (std::abs(int{x[j]}) == magnitude) {
                            value = x[j];
                            break;
                        }
                    break;
                }
                case gate_mode::tof: {
                    // Stays NaN when no gated sample reaches the bar, which sets a missing echo
                    // apart from a time of 0.
                    value = std::numeric_limits<double>::quiet_NaN();
                    for (std::size_t j = 0; j < r.size(); ++j)
                        if (std::abs(int{x[j]}) >= bar) {
                            // j counts from the gate, so r.begin is added back to get the index
                            // within the row.
                            value = sample_time(header, axis_offset(start), static_cast<std::int64_t>(r.begin + j));
                            break;
                        }
                    break;
                }
                // Handled by the early return above; listed so that the switch names every mode.
                case gate_mode::centroid:
                    break;
            }
            out[first + i] = value;
        }
    });
}

}  // namespace

double sample_time(const sam_header& header, std::int64_t offset, std::int64_t k) {
    // Offset and index are added before scaling. Gate limits and reported times both go through
    // this expression, so a different rounding in one place could put a reported time outside its
    // own gate.
    return static_cast<double>(header.tzero) +
           ((static_cast<double>(offset) + static_cast<double>(k)) * 1000.0) / header.samplerate;
}

void check_gate(const sam_header& header, const time_gate& gate) {
    // Has to be tested separately, since a comparison with NaN is false and would pass the order
    // check below. Infinite bounds are accepted.
    if (std::isnan(gate.t0) || std::isnan(gate.t1))
        throw std::invalid_argument("gate: t0 and t1 must be numbers (ns)");
    if (gate.t0 > gate.t1)
        throw std::invalid_argument("gate: t0 (" + std::to_string(gate.t0) + " ns) must not exceed t1 (" +
                                    std::to_string(gate.t1) + " ns)");
    // The negated comparison also catches a NaN samplerate.
    if (!(header.samplerate > 0.0) || std::isinf(header.samplerate))
        throw std::invalid_argument("gate: the header's samplerate must be positive to place a gate in time");
}

sample_range gate_samples(const sam_header& header, std::int64_t start, const time_gate& gate) {
    // A negative scanlen counts as an empty signal, which keeps the casts to size_t below in
    // range.
    const std::int64_t n = std::max<std::int64_t>(header.scanlen, 0);
    const std::int64_t offset = axis_offset(start);
    const std::int64_t begin = first_sample_after(header, offset, n, gate.t0, true);
    // The end is the first sample past t1, so a sample exactly at t1 is kept. At 2 ns per sample
    // from 0, [3, 8] gives begin 2 and end 5: the samples at 4, 6 and 8 ns. The max keeps end from
    // falling below begin, where the unsigned size() would wrap.
    const std::int64_t end = std::max(begin, first_sample_after(header, offset, n, gate.t1, false));
    return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

std::int32_t magnitude_bar(double threshold) {
    if (std::isnan(threshold)) throw std::invalid_argument("gate: threshold must be a number");
    if (threshold <= 0.0) return 0;
    // Also keeps infinity and huge values away from the integer cast. 129 lies above every int8
    // magnitude, so nothing reaches it.
    if (threshold > 128.0) return 129;
    // Magnitudes are integers, so rounding up loses nothing: 63.2 is reached by the same samples
    // as 64.
    return static_cast<std::int32_t>(std::ceil(threshold));
}

// The row must hold at least range.end samples. For samples 3, -7, 7 gated from index 10 with a
// bar of 2, peak_abs is 7, peak_value -7, peak_index 11 and first_over 10.
gate_row_stats measure_gate(const std::int8_t* row, sample_range range, std::int32_t bar) {
    gate_row_stats stats;
    const std::int8_t* x = row + range.begin;
    const std::size_t n = range.size();
    // Keeps the defaults, with -1 for both indices, and protects the unbounded search below from
    // an empty range.
    if (n == 0) return stats;
    // Vectorised reductions first; the two searches stop at their sample.
    stats.peak_abs = row_magnitude(x, n);
    stats.energy = row_energy(x, n);
    // The search needs no bound, because peak_abs was taken from these same samples and one of
    // them must match.
    std::size_t k = 0;
    while (std::abs(int{x[k]}) != stats.peak_abs) ++k;
    stats.peak_index = static_cast<std::int64_t>(range.begin + k);
    stats.peak_value = x[k];
    // Guarantees that the search inside finds a sample; without this test it would run past the
    // gate whenever the bar is above the peak.
    if (bar <= stats.peak_abs) {
        std::size_t j = 0;
        while (std::abs(int{x[j]}) < bar) ++j;
        stats.first_over = static_cast<std::int64_t>(range.begin + j);
    }
    return stats;
}

// The double-precision counterpart for a single row, with buffers owned by the caller. It uses the
// same centroids_of as the images, so the two differ only in transform precision.
double spectral_centroid_mhz(const std::int8_t* x, std::size_t n, double samplerate, double* scratch,
                             std::complex<double>* bins) {
    if (n == 0) return 0.0;
    for (std::size_t j = 0; j < n; ++j) scratch[j] = x[j];
    fft::r2c(scratch, 1, n, bins);
    double centroid = 0.0;
    centroids_of(bins, 1, n, samplerate, &centroid);
    return centroid;
}

gate_mode parse_gate_mode(const std::string& name) {
    if (name == "gate_max") return gate_mode::gate_max;
    if (name == "tof") return gate_mode::tof;
    if (name == "centroid") return gate_mode::centroid;
    if (name == "energy") return gate_mode::energy;
    if (name == "peak") return gate_mode::peak;
    throw std::invalid_argument("Unsupported gate mode: " + name +
                                " (choose from 'gate_max', 'tof', 'centroid', 'energy' or 'peak')");
}

array2d<double> gate_image(const sam_scan& scan, gate_mode mode, const time_gate& gate, double threshold) {
    const sam_header& header = scan.header;
    // Checked before the scan is read, so a bad gate fails without touching the file.
    check_gate(header, gate);
    const std::int32_t bar = magnitude_bar(threshold);
    const std::int32_t* starts = starts_of(scan);
    // Negative grid sizes become 0 instead of wrapping in the cast. The cells hold no defined
    // values until measure_rows fills them.
    array2d<double> image(static_cast<std::size_t>(std::max<std::int64_t>(header.nlines, 0)),
                          static_cast<std::size_t>(std::max<std::int64_t>(header.scanspline, 0)), uninitialized);
    double* out = image.data();
    // first is the signal index of the block's first row, which places the block in the flat image
    // whatever the block size.
    scan.for_each_row_block([&](std::size_t first, array2d_view<std::int8_t> block) {
        measure_rows(mode, header, starts, gate, bar, first, block, out);
    });
    return image;
}

whole_signal_images load_measuring_whole_signals(sam_scan& scan) {
    const sam_header& header = scan.header;
    const std::int32_t* starts = starts_of(scan);
    const std::size_t nlines = static_cast<std::size_t>(std::max<std::int64_t>(header.nlines, 0));
    const std::size_t cols = static_cast<std::size_t>(std::max<std::int64_t>(header.scanspline, 0));
    whole_signal_images images{array2d<double>(nlines, cols, uninitialized),
                               array2d<double>(nlines, cols, uninitialized)};
    // The default bounds are infinite, so every sample of each row is inside.
    const time_gate whole;
    scan.load_streamed([&](std::size_t first, array2d_view<std::int8_t> block) {
        // Both measurements run on the block while it is at hand, which avoids a second read of
        // the file. The bar of 0 has no effect in these two modes.
        measure_rows(gate_mode::gate_max, header, starts, whole, 0, first, block, images.gate_max.data());
        measure_rows(gate_mode::energy, header, starts, whole, 0, first, block, images.energy.data());
    });
    return images;
}

gate_stats measure_gates(const sam_scan& scan, const time_gate& gate, double threshold) {
    const sam_header& header = scan.header;
    check_gate(header, gate);
    const std::int32_t bar = magnitude_bar(threshold);
    const std::int32_t* starts = starts_of(scan);
    const std::size_t n = scan.num_signals();
    // The vectors are matched to the members by position, so their order must follow the
    // declaration of gate_stats. They have full length from the start because tasks write by index
    // and never append.
    gate_stats stats{std::vector<std::int32_t>(n), std::vector<std::int8_t>(n), std::vector<std::int64_t>(n),
                     std::vector<std::int64_t>(n), std::vector<std::int64_t>(n)};
    const sample_range common = gate_samples(header, 0, gate);
    scan.for_each_row_block([&](std::size_t first, array2d_view<std::int8_t> block) {
        parallel_for(task_count(block.rows), per_iteration(rows_per_task * block.cols, sample_cost::reduce),
                     [&](std::size_t task) {
            const std::size_t end = std::min(block.rows, (task + 1) * rows_per_task);
            for (std::size_t i = task * rows_per_task; i < end; ++i) {
                // Starts and results are indexed by signal across the whole scan, while block.row
                // counts within the block.
                const std::size_t row = first + i;
                const sample_range r = starts ? gate_samples(header, starts[row], gate) : common;
                const gate_row_stats s = measure_gate(block.row(i), r, bar);
                stats.peak_abs[row] = s.peak_abs;
                stats.peak_value[row] = s.peak_value;
                stats.peak_index[row] = s.peak_index;
                stats.first_over[row] = s.first_over;
                stats.energy[row] = s.energy;
            }
        });
    });
    return stats;
}

}  // namespace orvane
