// The read-ahead helper: items come back in order with their errors, a task
// still running is waited for (and stopped at its next interruption point
// when its item is dropped), and a child forked while a task runs neither
// waits for it nor touches its state.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/interrupt.hpp"
#include "runtime/object_lock.hpp"
#include "runtime/prefetch.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Prefetch, ItemsAndErrorsComeBackFromTheBackgroundThread) {
    orvane::prefetch<int> ahead;
    EXPECT_FALSE(ahead.pending());
    EXPECT_THROW(ahead.take(), std::logic_error);
    ahead.start([] { return 42; });
    EXPECT_TRUE(ahead.pending());
    EXPECT_EQ(ahead.take(), 42);
    ahead.start([]() -> int { throw std::invalid_argument("damaged chunk"); });
    EXPECT_THROW(ahead.take(), std::invalid_argument);
    EXPECT_FALSE(ahead.pending());
}

TEST(Prefetch, DestructionWaitsForARunningTask) {
    std::atomic<bool> finished{false};
    {
        orvane::prefetch<int> ahead;
        ahead.start([&] {
            std::this_thread::sleep_for(50ms);
            finished = true;
            return 1;
        });
    }
    EXPECT_TRUE(finished);
}

// A read-ahead of many blocks (here: 5 s of them) that is dropped, as when
// its caller is interrupted, stops at the next block instead of finishing.
TEST(Prefetch, ADroppedTaskStopsAtItsNextInterruptionPoint) {
    std::atomic<int> blocks{0};
    const auto start = std::chrono::steady_clock::now();
    {
        orvane::prefetch<int> ahead;
        ahead.start([&] {
            for (int block = 0; block < 500; ++block) {
                orvane::interruption_point();
                std::this_thread::sleep_for(10ms);
                ++blocks;
            }
            return 1;
        });
        std::this_thread::sleep_for(30ms);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, 1s);
    EXPECT_LT(blocks.load(), 100);
}

// A caller interrupted while it waits for an item leaves at once, and the
// task it no longer wants stops at its next block.
std::atomic<bool> interrupt_requested{false};
void throw_when_requested() {
    if (interrupt_requested) throw std::runtime_error("interrupted");
}

TEST(Prefetch, WaitingForAnItemIsInterruptible) {
    interrupt_requested = false;
    std::atomic<int> blocks{0};
    const orvane::scoped_interrupt_check check(&throw_when_requested);
    const auto start = std::chrono::steady_clock::now();
    {
        orvane::prefetch<int> ahead;
        ahead.start([&] {
            for (int block = 0; block < 500; ++block) {
                orvane::interruption_point();
                std::this_thread::sleep_for(10ms);
                ++blocks;
            }
            return 1;
        });
        std::thread interrupter([] {
            std::this_thread::sleep_for(50ms);
            interrupt_requested = true;
        });
        EXPECT_THROW(ahead.take(), std::runtime_error);
        interrupter.join();
        EXPECT_TRUE(ahead.pending());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_LT(blocks.load(), 100);
}

// Taking the item lets the task finish: only a dropped item is stopped.
TEST(Prefetch, ATakenItemIsPreparedWhole) {
    orvane::prefetch<int> ahead;
    ahead.start([] {
        int blocks = 0;
        for (; blocks < 20; ++blocks) {
            orvane::interruption_point();
            std::this_thread::sleep_for(1ms);
        }
        return blocks;
    });
    EXPECT_EQ(ahead.take(), 20);
}

// Exit status of a child that ran `body` (124 when it did not end in time).
template <class Body>
int in_forked_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);  // a hang ends the child with SIGALRM
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 124;
}

TEST(Prefetch, AChildForkedWhileATaskRunsLetsItGo) {
    orvane::prefetch<int> ahead;
    std::atomic<bool> release{false};
    ahead.start([&] {
        while (!release) std::this_thread::sleep_for(1ms);
        return 7;
    });
    EXPECT_EQ(in_forked_child([&] {
                  if (!ahead.lost()) return 1;
                  try {
                      ahead.take();
                      return 2;
                  } catch (const std::runtime_error&) {
                  }
                  ahead.start([] { return 8; });  // a new item works in the child
                  return ahead.take() == 8 ? 0 : 3;
              }),
              0);
    EXPECT_EQ(in_forked_child([&] {
                  ahead.wait();  // as destruction does: returns at once in the child
                  return 0;
              }),
              0);
    release = true;
    EXPECT_EQ(ahead.take(), 7);
}

TEST(ObjectLock, AChildForkedWhileAnotherThreadHoldsItGetsAFreshLock) {
    orvane::object_lock lock;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::unique_lock<std::shared_mutex> alone(lock.mutex());
        held = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    while (!held) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(in_forked_child([&] {
                  std::unique_lock<std::shared_mutex> alone(lock.mutex());
                  return 0;
              }),
              0);
    release = true;
    holder.join();
}

}  // namespace
