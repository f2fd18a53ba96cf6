// The one parallel-loop mechanism of the library.
//
// Loops over rows (signals) run as an OpenMP `parallel for` with a static
// schedule once the row count reaches the operation's threshold, serially
// below it. An exception thrown by any iteration is caught, the remaining
// iterations are skipped, and the first exception is rethrown on the calling
// thread once the loop has finished: nothing ever escapes an OpenMP region.
//
// Long loops run in blocks of rows with an interruption point before each
// block (runtime/interrupt.hpp), so a host can stop them between blocks.
//
// A process made by fork() runs every loop serially: GNU OpenMP's thread pool
// does not survive a fork (the child would wait forever for threads that
// only exist in the parent), and multiprocessing and data-loader workers
// fork after the parent has used it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "runtime/forks.hpp"
#include "runtime/interrupt.hpp"

namespace orvane {

// Row thresholds at which the loops switch to parallel execution.
inline constexpr std::size_t parallel_rows_default = 9;
inline constexpr std::size_t parallel_rows_small = 5;  // Savitzky-Golay passes, spectral row blocks
// Rows between two interruption points of a loop: large enough that starting
// the threads again costs little, small enough that a stop is prompt.
inline constexpr std::size_t interruptible_block_rows = 1024;

namespace detail {

// Whether a loop of n rows runs on several threads.
inline bool run_parallel(std::size_t n, std::size_t threshold) { return n >= threshold && fork_count() == 0; }

class first_error {
public:
    template <class F>
    void run(F&& f) noexcept {
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
            f();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
            failed_.store(true, std::memory_order_relaxed);
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr error_;
};

}  // namespace detail

// Calls body(i) for every i in [0, n). Each thread first builds its own scratch
// object with make_scratch() and hands it to body(i, scratch) for its rows.
template <class MakeScratch, class Body>
void parallel_for_scratch(std::size_t n, std::size_t threshold, MakeScratch&& make_scratch, Body&& body) {
    using scratch_t = decltype(make_scratch());
    detail::first_error error;
    for (std::size_t first = 0; first < n && !error.failed(); first += interruptible_block_rows) {
        interruption_point();
        const auto begin = static_cast<std::int64_t>(first);
        const auto end = static_cast<std::int64_t>(std::min(n, first + interruptible_block_rows));
#pragma omp parallel if (detail::run_parallel(n, threshold))
        {
            // Every thread must reach the worksharing loop, even when its scratch
            // could not be built; it then skips its rows.
            std::optional<scratch_t> scratch;
            error.run([&] { scratch.emplace(make_scratch()); });
#pragma omp for schedule(static)
            for (std::int64_t i = begin; i < end; ++i)
                if (scratch) error.run([&] { body(static_cast<std::size_t>(i), *scratch); });
        }
    }
    error.rethrow();
}

// Calls body(i) for every i in [0, n).
template <class Body>
void parallel_for(std::size_t n, std::size_t threshold, Body&& body) {
    detail::first_error error;
    for (std::size_t first = 0; first < n && !error.failed(); first += interruptible_block_rows) {
        interruption_point();
        const auto begin = static_cast<std::int64_t>(first);
        const auto end = static_cast<std::int64_t>(std::min(n, first + interruptible_block_rows));
#pragma omp parallel for schedule(static) if (detail::run_parallel(n, threshold))
        for (std::int64_t i = begin; i < end; ++i) error.run([&] { body(static_cast<std::size_t>(i)); });
    }
    error.rethrow();
}

}  // namespace orvane
