// Preparing the next item on a background thread while the caller works
// through the current one: the one read-ahead mechanism of the library (the
// conversion reads its next input with it, the append packs its next slab,
// the batch loader prepares its next group).
//
//   prefetch<T> ahead;
//   ahead.start([...] { return make_item(); });   // runs on a thread of its own
//   ...                                           // the caller works meanwhile
//   T item = ahead.take();                        // waits; rethrows the task's error
//
// One item at a time. The task may use what its owner holds: destroying the
// prefetch (or starting the next item) stops a task still running at its
// next interruption point and waits for it.
//
// Forks. A process forked while a task runs has no thread to finish it, and
// the task's lock may have been held at the fork. In such a child the item is
// lost: lost() says so, take() raises, and destruction returns at once without
// touching the parent's state (the thread is detached, so nothing waits to
// join a thread that does not exist here).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "runtime/forks.hpp"
#include "runtime/interrupt.hpp"

namespace orvane {

template <class T>
class prefetch {
public:
    prefetch() = default;
    prefetch(const prefetch&) = delete;
    prefetch& operator=(const prefetch&) = delete;
    ~prefetch() { wait(); }

    // Starts preparing an item: task() runs on a new thread. Waits first for
    // an item still being prepared (and drops it).
    void start(std::function<T()> task) {
        wait();
        auto state = std::make_shared<shared_state>();
        std::thread([state, task = std::move(task)]() mutable noexcept {
            std::optional<T> value;
            std::exception_ptr error;
            try {
                const scoped_stop_request stop(state->dropped);
                value.emplace(task());
            } catch (...) {
                error = std::current_exception();
            }
            task = nullptr;  // what the task holds goes before its owner is told
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->value = std::move(value);
            state->error = error;
            state->finished = true;
            state->changed.notify_all();
        }).detach();
        state_ = std::move(state);
        forks_ = fork_count();
    }

    // Whether an item was started and not taken yet.
    bool pending() const { return state_ != nullptr; }

    // Whether the pending item can be taken without waiting.
    bool ready() const {
        if (!state_ || lost()) return false;
        const std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->finished;
    }

    // Whether the pending item was being prepared when this process was
    // forked from the one that started it: it never comes.
    bool lost() const { return state_ && forks_ != fork_count(); }

    // The item, once ready; rethrows the task's error. Waiting for it is
    // interruptible (runtime/interrupt.hpp). std::logic_error when
    // nothing is pending, std::runtime_error when the item was lost to a fork.
    T take() {
        if (!state_) throw std::logic_error("prefetch: no item is being prepared");
        if (lost()) {
            state_.reset();  // abandoned, never touched again
            throw std::runtime_error("the item being prepared when the process was forked is lost in the child");
        }
        {
            // Waits in slices with an interruption point between them: a
            // caller stopped meanwhile leaves with the item still pending,
            // so that dropping it (wait()) stops the task too.
            std::unique_lock<std::mutex> lock(state_->mutex);
            while (!state_->changed.wait_for(lock, take_slice, [&] { return state_->finished; })) {
                lock.unlock();
                interruption_point();
                lock.lock();
            }
        }
        std::shared_ptr<shared_state> state = std::move(state_);
        if (state->error) std::rethrow_exception(state->error);
        return std::move(*state->value);
    }

    // Drops the item: a task still running stops at its next interruption
    // point (runtime/interrupt.hpp) and is waited for (not in a forked child:
    // see above). A caller stopped by Ctrl-C so waits for a chunk, not for a
    // whole input.
    void wait() noexcept {
        if (!state_) return;
        state_->dropped.store(true, std::memory_order_relaxed);
        if (!lost()) {
            std::unique_lock<std::mutex> lock(state_->mutex);
            state_->changed.wait(lock, [&] { return state_->finished; });
        }
        state_.reset();
    }

private:
    static constexpr std::chrono::milliseconds take_slice{20};

    struct shared_state {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        std::exception_ptr error;
        bool finished = false;
        std::atomic<bool> dropped{false};
    };

    std::shared_ptr<shared_state> state_;
    unsigned forks_ = 0;
};

}  // namespace orvane
