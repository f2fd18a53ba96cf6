// What one iteration of each parallel loop costs, and from how much work on a
// loop goes parallel: the library's only place for these numbers.
//
// Costs are in work units of about a tenth of a nanosecond of one core
// (measured on the serial kernels of a 2-core x86-64 machine with AVX2; they
// only need to be right to a factor of two). A loop runs on several threads
// once rows x cost reaches parallel_min_work, and hands out chunks of about
// parallel_chunk_work so that a thread the operating system has not
// scheduled holds back at most one short chunk.
#pragma once

#include <cstddef>
#include <limits>

namespace orvane {

// The estimated cost of one iteration of a loop.
struct iteration_cost {
    std::size_t units;
};

// Below this much work (about 0.2 ms) a loop runs on the calling thread
// alone: waking a worker and sharing the rows would cost more than it saves,
// and on a busy machine a small call would pay for the worker's wait.
inline constexpr std::size_t parallel_min_work = 2'000'000;
// On a machine whose processors other processes keep busy
// (cores_busy_elsewhere), loops below this much work (about 20 ms) run on the
// calling thread alone: a worker would share a core with a busy process, and
// when the system preempts it in the middle of a chunk the caller waits out
// the rest of its time slice (milliseconds) for that chunk. Longer loops
// still gain from the worker's share of the machine.
inline constexpr std::size_t parallel_min_work_when_busy = 200'000'000;
// The work of one chunk handed to a thread (about 50 us).
inline constexpr std::size_t parallel_chunk_work = 500'000;
// Work between two interruption points of a loop (about 50 ms, and at least
// interruptible_block_rows rows): a stop stays prompt, and each block, whose
// end waits for every chunk of it, is long against one chunk.
inline constexpr std::size_t interruptible_block_work = 500'000'000;
inline constexpr std::size_t interruptible_block_rows = 1024;

// Cost per sample (or per byte, for the codecs) of each kind of row work.
namespace sample_cost {
inline constexpr std::size_t reduce = 1;      // an int8 reduction to one value per row
inline constexpr std::size_t copy = 2;        // copying, widening, gathering rows
inline constexpr std::size_t window = 6;      // sorting-network medians, decimation means
inline constexpr std::size_t pass = 8;        // a few vectorised passes: normalising, detrending, box sums
inline constexpr std::size_t filter = 15;     // recursive filters, decimation, Savitzky-Golay taps
inline constexpr std::size_t codec = 20;      // deflating or inflating one byte of a storage chunk
inline constexpr std::size_t transform = 70;  // FFT-based transforms (envelope, spectra)
inline constexpr std::size_t select = 400;    // sliding or per-segment order statistics
}  // namespace sample_cost

// The cost of an iteration over `samples` samples at `per_sample` units each
// (saturating: a huge product just means "parallel").
constexpr iteration_cost per_iteration(std::size_t samples, std::size_t per_sample) {
    if (per_sample != 0 && samples > std::numeric_limits<std::size_t>::max() / per_sample)
        return {std::numeric_limits<std::size_t>::max()};
    return {samples * per_sample};
}

}  // namespace orvane
