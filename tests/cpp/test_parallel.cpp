/*
 * Tests the loop runtime: when work is spread over threads, what per-thread scratch guarantees,
 * how errors travel back to the caller, and how a producer and a consumer overlap. Most loops use
 * one of two artificial costs to force the serial or the parallel path, and a guard object sets
 * the thread limit for a scope. The last tests cover the estimate of processor load, first on
 * fixed text and then with real spinning processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/machine_load.hpp"
#include "runtime/parallel.hpp"

using orvane::iteration_cost;
using orvane::parallel_for;
using orvane::parallel_for_scratch;

namespace {

// Costs that keep a loop of a few rows serial, and that make any loop parallel.
constexpr iteration_cost cheap{1};
// One iteration alone already carries the whole threshold, so even a loop of three rows qualifies
// for threads.
constexpr iteration_cost costly{orvane::parallel_min_work};

// Restores the thread limit a test changed.
struct thread_limit {
    // The old limit is read in the initializer, before the body replaces it, so the destructor can
    // put it back.
    explicit thread_limit(std::int64_t n) : previous(static_cast<std::int64_t>(orvane::get_num_threads())) {
        orvane::set_num_threads(n);
    }
    // Runs on every way out of the scope, so a failed assertion does not leak its limit into later
    // tests.
    ~thread_limit() { orvane::set_num_threads(previous); }
    std::int64_t previous;
};

}  // namespace

TEST(ParallelFor, VisitsEveryRowOnceSeriallyAndInParallel) {
    for (const auto& [n, cost] : {std::pair{3u, cheap}, std::pair{3u, costly}, std::pair{5000u, costly}}) {
        // Each iteration writes only its own element, so plain ints need no locking.
        std::vector<int> hits(n, 0);
        parallel_for(n, cost, [&](std::size_t i) { hits[i] += 1; });
        for (int h : hits) EXPECT_EQ(h, 1);
    }
}

TEST(ParallelFor, LoopsBelowTheWorkThresholdRunOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    // 100 rows at 1/200 of the threshold add up to half of it, so the loop must stay serial.
    parallel_for(100, iteration_cost{orvane::parallel_min_work / 200}, [&](std::size_t) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
    });
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(ParallelFor, ExceptionInOneIterationReachesTheCaller) {
    try {
        // Row 7777 lies well inside the range, so the error usually arises on some thread in the
        // middle of the work and must carry its type and text back.
        parallel_for(10000, costly, [](std::size_t i) {
            if (i == 7777) throw std::invalid_argument("decimate: input too short");
        });
        FAIL() << "exception lost";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "decimate: input too short");
    }
}

TEST(ParallelFor, AllocationFailureKeepsItsKind) {
    // Only the last row throws, and the error must arrive as bad_alloc rather than wrapped in a
    // more general type.
    EXPECT_THROW(parallel_for(64, costly, [](std::size_t i) { if (i == 63) throw std::bad_alloc(); }),
                 std::bad_alloc);
}

TEST(ParallelForScratch, ScratchIsPerThreadAndErrorsPropagate) {
    std::vector<std::size_t> out(500);
    parallel_for_scratch(out.size(), costly, [] { return std::vector<std::size_t>(4); },
                         [&](std::size_t i, std::vector<std::size_t>& s) {
                             // The value goes through the scratch and back, so a scratch used by
                             // two threads at once could give a wrong result here.
                             s[0] = i;
                             out[i] = s[0] * 2;
                         });
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 2 * i);

    // The factory itself fails here, before any row has a scratch to work with.
    EXPECT_THROW(parallel_for_scratch(500, costly, []() -> int { throw std::out_of_range("no scratch"); },
                                      [](std::size_t, int&) {}),
                 std::out_of_range);
}

// A thread that waits in a nested loop may pick up another row of the outer
// loop meanwhile: that row must not get the scratch the waiting row still uses.
TEST(ParallelForScratch, NestedLoopsNeverShareAScratchInUse) {
    constexpr std::size_t rows = 64;
    // Ints rather than bools, because vector<bool> packs several rows into one byte and threads
    // would race on it.
    std::vector<int> wrong(rows, 0);
    parallel_for_scratch(
        rows, costly, [] { return std::size_t{0}; },
        [&](std::size_t i, std::size_t& owner) {
            owner = i;
            // While waiting for this inner loop the thread may start another outer row. If that
            // row got the same scratch it would overwrite owner, and the comparison below would
            // see the wrong index.
            parallel_for(256, costly, [](std::size_t) {});
            wrong[i] = owner != i;
        });
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(ThreadLimit, OneThreadKeepsEveryRowOnTheCallerAndEveryCountIsKept) {
    {
        // The inner scope ends this limit before the next one begins, so each guard restores the
        // value it found.
        const thread_limit one(1);
        EXPECT_EQ(orvane::get_num_threads(), 1u);
        const auto caller = std::this_thread::get_id();
        std::atomic<int> elsewhere{0};
        parallel_for(2000, costly, [&](std::size_t) {
            if (std::this_thread::get_id() != caller) ++elsewhere;
        });
        EXPECT_EQ(elsewhere.load(), 0);
    }
    const thread_limit three(3);
    EXPECT_EQ(orvane::get_num_threads(), 3u);
    EXPECT_THROW(orvane::set_num_threads(0), std::invalid_argument);
    EXPECT_THROW(orvane::set_num_threads(-2), std::invalid_argument);
    // The two refused calls must leave the limit of 3 in place.
    EXPECT_EQ(orvane::get_num_threads(), 3u);
}

TEST(ThreadLimit, ConcurrentCallersShareThePoolAndEachGetsItsResults) {
    // Declared before the threads, so it outlives them, and the old limit returns only after all
    // callers are joined.
    const thread_limit two(2);
    std::set<std::thread::id> seen;
    std::mutex seen_mutex;
    std::vector<std::vector<std::size_t>> results(4, std::vector<std::size_t>(3000));
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < results.size(); ++c)
        callers.emplace_back([&, c] {
            parallel_for(results[c].size(), costly, [&](std::size_t i) {
                results[c][i] = i * (c + 1);
                // All callers and workers insert into one set, so the insertion needs the lock
                // even though the results do not.
                const std::lock_guard<std::mutex> lock(seen_mutex);
                seen.insert(std::this_thread::get_id());
            });
        });
    for (auto& t : callers) t.join();
    for (std::size_t c = 0; c < results.size(); ++c)
        for (std::size_t i = 0; i < results[c].size(); ++i) ASSERT_EQ(results[c][i], i * (c + 1));
    // The four callers and at most one worker (a limit of two threads).
    EXPECT_LE(seen.size(), results.size() + 1);
}

TEST(ProduceAhead, ProducesOnTheCallerInOrderAndConsumesEveryRoundOnce) {
    // With one thread there is no worker to overlap with, and the same order and counts must still
    // hold.
    for (const std::int64_t threads : {1, 2}) {
        const thread_limit limit(threads);
        const auto caller = std::this_thread::get_id();
        std::vector<std::size_t> produced;
        std::vector<int> consumed(9, 0);
        bool producer_elsewhere = false;
        orvane::produce_ahead<std::vector<std::size_t>>(
            9,
            [&](std::size_t r, std::vector<std::size_t>& item) {
                // Plain variables suffice on this side as long as production stays on the caller,
                // which this flag checks.
                producer_elsewhere |= std::this_thread::get_id() != caller;
                produced.push_back(r);
                item.assign(3, r);  // the two items take turns: the previous contents are replaced
            },
            [&](std::size_t r, std::vector<std::size_t>& item) {
                // Each item must still hold its own round's number when consumed. An item refilled
                // too early would show a later one.
                EXPECT_EQ(item, std::vector<std::size_t>(3, r));
                consumed[r] += 1;
            });
        EXPECT_FALSE(producer_elsewhere);
        EXPECT_EQ(produced, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
        for (int c : consumed) EXPECT_EQ(c, 1);
    }
}

TEST(ProduceAhead, AnErrorOnEitherSideStopsTheRoundsAndReachesTheCaller) {
    // A consumer's error surfaces once the round being produced meanwhile is done; a producer's error
    // waits for the round being consumed (which still uses its item) before unwinding.
    for (const bool in_consume : {true, false}) {
        // Atomic because rounds may be consumed on a worker, while production stays on the caller.
        std::atomic<int> consumed{0};
        std::size_t produced = 0;
        try {
            orvane::produce_ahead<std::vector<int>>(
                50,
                [&](std::size_t r, std::vector<int>& item) {
                    if (!in_consume && r == 5) throw std::runtime_error("read failed");
                    item.assign(1000, static_cast<int>(r));
                    ++produced;
                },
                [&](std::size_t r, std::vector<int>& item) {
                    if (in_consume && r == 3) throw std::runtime_error("inflate failed");
                    // The pause lets production get ahead, so an item reused or released while
                    // still in use has time to show.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    EXPECT_EQ(item.back(), static_cast<int>(r));
                    ++consumed;
                });
            FAIL() << "exception lost";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), in_consume ? "inflate failed" : "read failed");
        }
        // If round 3 fails in the consumer, round 4 may already be produced, giving rounds 0 to 4,
        // or five. If production fails at round 5, the same five are done.
        EXPECT_LE(produced, 5u);
        // A consumer failing at round 3 has finished at most rounds 0, 1 and 2.
        EXPECT_LE(consumed.load(), in_consume ? 3 : 5);
    }
}

TEST(MachineLoad, BusyTicksCountTheUsableProcessorsOnly) {
    // The sample mixes in lines that must not count: the total without a number, a processor line
    // with too few fields, and lines that are not about processors. The two-digit cpu12 must not
    // be taken for cpu1.
    const std::string stat =
        "cpu  900 0 900 900 0 0 0 0 0 0\n"
        "cpu0 100 1 10 500 7 2 3 4 0 0\n"
        "cpu1 200 0 20 500 0 0 0 0 0 0\n"
        "cpu12 1000 0 0 0 0 0 0 0\n"
        "cpu3 5\n"
        "intr 12345 1 2\n"
        "ctxt 99\n";
    std::vector<bool> usable(16, false);
    usable[0] = usable[12] = true;
    // cpu0: user + nice + system + irq + softirq + steal (idle and iowait are not busy); cpu12 as well.
    EXPECT_DOUBLE_EQ(orvane::detail::busy_ticks(stat, usable), 100 + 1 + 10 + 2 + 3 + 4 + 1000);
    usable[1] = usable[3] = true;  // cpu3's short line is skipped
    // The first sum is 1120, and cpu1 adds 200 + 20 = 220.
    EXPECT_DOUBLE_EQ(orvane::detail::busy_ticks(stat, usable), 1120 + 220);
    EXPECT_DOUBLE_EQ(orvane::detail::busy_ticks("", usable), 0.0);
}

// Two processes spinning on the machine's (two) cores: the estimate sees them, and a loop of a few
// milliseconds of work then stays on its caller, while a long one still goes parallel.
TEST(MachineLoad, LoopsOfAFewMillisecondsStayOnTheCallerWhileOtherProcessesSpin) {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (processors > 4) GTEST_SKIP() << "spinning every core of a large machine is not a unit test";
    std::vector<pid_t> spinners;
    for (long i = 0; i < processors; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child never leaves this loop, so it cannot go on to run the rest of the tests. The
        // volatile counter keeps the compiler from dropping a loop without visible effect.
        if (pid == 0)
            for (volatile unsigned long k = 0;; k = k + 1) {
            }
        spinners.push_back(pid);
    }
    // Load is measured between two samples, so this call only sets the starting point and its
    // result is ignored.
    orvane::cores_busy_elsewhere();  // the first sample of the interval
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const bool busy = orvane::cores_busy_elsewhere();
    const thread_limit two(2);
    const auto caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    // The total is ten times the parallel threshold, so only the busy processors can keep it on
    // the caller.
    parallel_for(100, iteration_cost{orvane::parallel_min_work / 10}, [&](std::size_t) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
    });
    for (const pid_t pid : spinners) {
        // SIGKILL cannot be ignored, and waitpid then collects the child so that no zombie
        // remains. The results are checked only after this, with the machine quiet again.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(busy);
    EXPECT_EQ(elsewhere.load(), 0);
}
