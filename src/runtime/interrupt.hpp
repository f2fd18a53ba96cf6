// Points where a long computation can be stopped from outside.
//
// Loops over many rows, chunks or files call interruption_point() between
// blocks, on the thread that called the library and never inside a loop
// body. A host (the Python module) installs a check on that thread for the
// duration of one call; when the check throws, the computation unwinds like
// on any other error: buffers are released, a file being written is removed,
// and objects keep the state they had.
#pragma once

#include <atomic>
#include <stdexcept>
#include <utility>

namespace orvane {

using interrupt_check = void (*)();

namespace detail {
inline thread_local interrupt_check installed_interrupt_check = nullptr;
inline std::atomic<bool> process_exiting{false};
// Parallel-loop bodies running on this thread (the caller runs chunks too).
inline thread_local int loop_bodies_running = 0;
// Set by the owner of work running on this thread when it no longer wants
// the result (see scoped_stop_request).
inline thread_local const std::atomic<bool>* stop_request = nullptr;
}  // namespace detail

// Called once the process has begun to exit: every computation still running
// (in a thread nobody waits for) stops at its next interruption point with
// std::runtime_error "the process is exiting".
inline void stop_for_exit() { detail::process_exiting.store(true, std::memory_order_relaxed); }

inline void interruption_point() {
    if (detail::loop_bodies_running > 0) return;
    if (detail::process_exiting.load(std::memory_order_relaxed)) throw std::runtime_error("the process is exiting");
    if (detail::stop_request && detail::stop_request->load(std::memory_order_relaxed))
        throw std::runtime_error("the work was no longer wanted");
    if (detail::installed_interrupt_check) detail::installed_interrupt_check();
}

// Installs `check` on the current thread for the lifetime of the guard.
class scoped_interrupt_check {
public:
    explicit scoped_interrupt_check(interrupt_check check)
        : previous_(std::exchange(detail::installed_interrupt_check, check)) {}
    scoped_interrupt_check(const scoped_interrupt_check&) = delete;
    scoped_interrupt_check& operator=(const scoped_interrupt_check&) = delete;
    ~scoped_interrupt_check() { detail::installed_interrupt_check = previous_; }

private:
    interrupt_check previous_;
};

// Work on a background thread (a read-ahead) stops at its next interruption
// point once `stop` is set, for the lifetime of the guard.
class scoped_stop_request {
public:
    explicit scoped_stop_request(const std::atomic<bool>& stop)
        : previous_(std::exchange(detail::stop_request, &stop)) {}
    scoped_stop_request(const scoped_stop_request&) = delete;
    scoped_stop_request& operator=(const scoped_stop_request&) = delete;
    ~scoped_stop_request() { detail::stop_request = previous_; }

private:
    const std::atomic<bool>* previous_;
};

// Marks the current thread as running a loop body for the guard's lifetime.
class loop_body_scope {
public:
    loop_body_scope() { ++detail::loop_bodies_running; }
    loop_body_scope(const loop_body_scope&) = delete;
    loop_body_scope& operator=(const loop_body_scope&) = delete;
    ~loop_body_scope() { --detail::loop_bodies_running; }
};

}  // namespace orvane
