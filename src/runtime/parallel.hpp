// The one parallel-loop mechanism of the library.
//
// Loops over rows (signals, chunks) run on oneTBB's work-stealing scheduler
// once their work (rows x the cost of one row, runtime/loop_costs.hpp) passes
// a threshold, serially below it. The calling thread always runs chunks
// itself and idle workers join when they can, so a call never waits for a
// worker that the operating system has not scheduled (on a busy machine it
// simply runs alone), and every thread that calls in shares one process-wide
// arena limited by set_num_threads() (the limit applies to the library's
// loops only, not to other users of oneTBB in the process). While other
// processes keep the cores busy, loops shorter than about 20 ms stay on the
// calling thread (runtime/machine_load.hpp): a worker preempted in the middle
// of its chunk would hold the caller for the rest of its time slice.
//
// An exception thrown by any iteration is caught, the remaining iterations
// are skipped, and the first exception is rethrown on the calling thread once
// the loop has finished: nothing ever escapes into the scheduler.
//
// Long loops run in blocks of rows (about 50 ms of work, at least 1024 rows)
// with an interruption point before each block (runtime/interrupt.hpp), so a
// host can stop them between blocks.
//
// A process made by fork() runs every loop serially: the scheduler's threads
// do not survive a fork (the child would wait for workers that only exist in
// the parent), and multiprocessing and data-loader workers fork after the
// parent has used them.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/interrupt.hpp"
#include "runtime/loop_costs.hpp"
#include "runtime/machine_load.hpp"

namespace orvane {

// The most threads a parallel loop runs on (the caller included), for the
// whole process. The default comes from ORVANE_NUM_THREADS, else
// OMP_NUM_THREADS, else the processors this process may use.
std::size_t get_num_threads();
// Sets that limit; it applies to loops started afterwards.
// std::invalid_argument "The number of threads must be at least 1." below 1.
void set_num_threads(std::int64_t n);

namespace detail {

// True in a process made by fork() from one that loaded this library.
bool in_forked_child();
// The arena the loops run in: at most get_num_threads() threads, the calling
// ones included, shared by every thread that calls in. Callers keep the
// pointer for the loop: a new limit makes a new arena for later loops.
std::shared_ptr<tbb::task_arena> loop_arena();

// Whether a loop of n iterations costing `cost` each runs on several threads.
inline bool run_parallel(std::size_t n, iteration_cost cost) {
    if (n < 2 || in_forked_child()) return false;
    // The loop's work, saturated at the largest threshold that matters.
    const std::size_t work =
        cost.units > parallel_min_work_when_busy / n ? parallel_min_work_when_busy : n * cost.units;
    if (work < parallel_min_work || get_num_threads() < 2) return false;
    return work >= parallel_min_work_when_busy || !cores_busy_elsewhere();
}

// Iterations per chunk handed to a thread.
inline std::size_t chunk_rows(iteration_cost cost) {
    return std::max<std::size_t>(1, parallel_chunk_work / std::max<std::size_t>(1, cost.units));
}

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

// Calls chunk(begin, end) over [0, n) in blocks with an interruption point
// before each, the chunks of a block on the pool when `parallel`.
template <class Chunk>
void run_blocks(std::size_t n, iteration_cost cost, first_error& error, Chunk&& chunk) {
    const bool parallel = run_parallel(n, cost);
    const std::shared_ptr<tbb::task_arena> arena = parallel ? loop_arena() : nullptr;
    const std::size_t grain = chunk_rows(cost);
    const std::size_t block = std::max(interruptible_block_rows,
                                       interruptible_block_work / std::max<std::size_t>(1, cost.units));
    for (std::size_t first = 0; first < n && !error.failed(); first += block) {
        interruption_point();
        const std::size_t end = n - first > block ? first + block : n;
        if (!parallel) {
            const loop_body_scope scope;
            chunk(first, end);
            continue;
        }
        // Isolated: while this thread waits for the loop's chunks it takes
        // only chunks of this loop, never a task of another caller (a
        // read-ahead's whole round, or its wait for that round, which would
        // then wait on work below it on this very stack: a deadlock), nor
        // would it check its own caller's interrupts inside another's task.
        arena->execute([&] {
            tbb::this_task_arena::isolate([&] {
                tbb::parallel_for(
                    tbb::blocked_range<std::size_t>(first, end, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                        const loop_body_scope scope;
                        chunk(r.begin(), r.end());
                    },
                    tbb::simple_partitioner());
            });
        });
    }
}

}  // namespace detail

// Calls body(i, scratch) for every i in [0, n), where each iteration costs
// about `cost`. Every thread builds its own scratch object with
// make_scratch() when it first needs one and reuses it for its later rows.
template <class MakeScratch, class Body>
void parallel_for_scratch(std::size_t n, iteration_cost cost, MakeScratch&& make_scratch, Body&& body) {
    using scratch_t = decltype(make_scratch());
    detail::first_error error;
    // A thread takes its scratch out of its slot while it uses it: a thread
    // that picks up another chunk of this loop meanwhile (while a nested loop
    // waits) then builds a second one instead of sharing it.
    tbb::enumerable_thread_specific<std::optional<scratch_t>> slots;
    detail::run_blocks(n, cost, error, [&](std::size_t begin, std::size_t end) {
        std::optional<scratch_t> scratch;
        error.run([&] {
            scratch = std::exchange(slots.local(), std::nullopt);
            if (!scratch) scratch.emplace(make_scratch());
        });
        if (!scratch) return;
        for (std::size_t i = begin; i < end; ++i) error.run([&] { body(i, *scratch); });
        error.run([&] { slots.local() = std::move(scratch); });
    });
    error.rethrow();
}

// Calls body(i) for every i in [0, n), where each iteration costs about `cost`.
template <class Body>
void parallel_for(std::size_t n, iteration_cost cost, Body&& body) {
    detail::first_error error;
    detail::run_blocks(n, cost, error, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) error.run([&] { body(i); });
    });
    error.rethrow();
}

// Calls produce(r, item) for r in [0, rounds) on the calling thread, in
// order, and then consume(r, item). While round r is consumed (on the pool:
// consume typically runs a parallel loop of its own), the calling thread
// produces round r + 1 into a second item and then joins the consumption, so
// a read from a file overlaps the work on what was read before. The two items
// take turns, so buffers they keep are reused from round to round. produce
// may make calls that must stay on the calling thread (HDF5 reads,
// interruption points); consume may run on any thread. Serial where the
// loops are (one thread, a forked child). The first error of either side is
// rethrown once nothing runs any more; later rounds are then skipped.
template <class Item, class Produce, class Consume>
void produce_ahead(std::size_t rounds, Produce&& produce, Consume&& consume) {
    if (rounds == 0) return;
    const bool overlap = rounds > 1 && !detail::in_forked_child() && get_num_threads() > 1;
    const std::shared_ptr<tbb::task_arena> arena = overlap ? detail::loop_arena() : nullptr;
    Item items[2];
    produce(std::size_t{0}, items[0]);
    for (std::size_t r = 0; r < rounds; ++r) {
        Item& current = items[r % 2];
        Item& next = items[(r + 1) % 2];
        const bool last = r + 1 == rounds;
        if (!overlap || last) {
            consume(r, current);
            if (!last) {
                interruption_point();
                produce(r + 1, next);
            }
            continue;
        }
        std::exception_ptr consumed;
        tbb::task_group group;
        arena->execute([&] {
            group.run([&]() noexcept {
                try {
                    consume(r, current);
                } catch (...) {
                    consumed = std::current_exception();
                }
            });
        });
        try {
            interruption_point();
            produce(r + 1, next);
        } catch (...) {
            arena->execute([&] { group.wait(); });
            throw;
        }
        arena->execute([&] { group.wait(); });
        if (consumed) std::rethrow_exception(consumed);
    }
}

}  // namespace orvane
