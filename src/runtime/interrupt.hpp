// Points where a long computation can be stopped from outside.
//
// Loops over many rows, chunks or files call interruption_point() between
// blocks, on the thread that called the library and never inside a parallel
// region. A host (the Python module) installs a check on that thread for the
// duration of one call; when the check throws, the computation unwinds like
// on any other error: buffers are released, a file being written is removed,
// and objects keep the state they had.
#pragma once

#include <atomic>
#include <stdexcept>
#include <utility>

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace orvane {

using interrupt_check = void (*)();

namespace detail {
inline thread_local interrupt_check installed_interrupt_check = nullptr;
inline std::atomic<bool> process_exiting{false};
}

// Called once the process has begun to exit: every computation still running
// (in a thread nobody waits for) stops at its next interruption point with
// std::runtime_error "the process is exiting".
inline void stop_for_exit() { detail::process_exiting.store(true, std::memory_order_relaxed); }

inline void interruption_point() {
#if defined(_OPENMP)
    if (omp_in_parallel()) return;
#endif
    if (detail::process_exiting.load(std::memory_order_relaxed)) throw std::runtime_error("the process is exiting");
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

}  // namespace orvane
