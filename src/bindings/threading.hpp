// Long calls without the interpreter lock, and the locks of scans and datasets.
//
//   released(fn)              fn() runs without the interpreter lock
//   released(obj, access, fn) ... and holds obj's lock
//   locked(obj, access, fn)   fn() runs with the interpreter lock, holding obj's lock
//
// While the interpreter lock is released no Python object may be touched:
// arguments are converted before, results after. Ctrl-C is checked between
// the library's blocks of rows, chunks or files (runtime/interrupt.hpp) on the
// main thread; a pending KeyboardInterrupt unwinds the call.
//
// No deadlock: an object's lock is only ever waited for without the
// interpreter lock, and one call holds at most one object's lock at a time.
// With an HDF5 library that is not thread-safe the interpreter lock is never
// released (it then keeps HDF5 calls apart).
#pragma once

#include <nanobind/nanobind.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "dataset/sam_dataset.hpp"
#include "runtime/host_hooks.hpp"
#include "scan/sam_scan.hpp"

namespace orvane::bindings {

// Installs the module's implementations of the core's host hooks (warnings as
// Python UserWarnings); interrupts and locks are taken per call below.
void install_host_hooks();

enum class access {
    shared,     // reads members
    loaded,     // reads the signals: a lazily opened scan or dataset is loaded first (alone)
    exclusive,  // replaces or changes members
};

namespace detail {

// Raises the pending KeyboardInterrupt (or the error of another signal
// handler) as a C++ exception; looks at most every few tens of milliseconds.
void check_signals();

// The check to install for a call on the current thread (none off the main
// thread: Python runs signal handlers on the main thread only). Call with the
// interpreter lock held.
interrupt_check signal_check_for_this_thread();

// False when HDF5 is not thread-safe.
bool may_release_interpreter_lock();

// Releases the interpreter lock for its lifetime, where that is allowed.
class without_interpreter_lock {
public:
    without_interpreter_lock() {
        if (may_release_interpreter_lock()) released_.emplace();
    }

private:
    std::optional<nanobind::gil_scoped_release> released_;
};

struct held_lock {
    std::shared_lock<std::shared_mutex> shared;
    std::unique_lock<std::shared_mutex> alone;
};

template <class T>
bool needs_load(const T&) {
    return false;
}
template <class T>
void load(T&) {}
inline bool needs_load(const sam_scan& scan) { return !scan.loaded(); }
inline void load(sam_scan& scan) { scan.load(); }
inline bool needs_load(const sam_dataset& dataset) { return !dataset.loaded(); }
inline void load(sam_dataset& dataset) { dataset.load_X(); }

// Waits for obj's lock; call without the interpreter lock.
template <class T>
held_lock acquire(T& object, access mode) {
    std::shared_mutex& mutex = object.lock.mutex();
    if (mode == access::exclusive) return {{}, std::unique_lock<std::shared_mutex>(mutex)};
    for (;;) {
        std::shared_lock<std::shared_mutex> shared(mutex);
        if (mode == access::shared || !needs_load(object)) return {std::move(shared), {}};
        shared.unlock();
        std::unique_lock<std::shared_mutex> alone(mutex);
        load(object);  // a failure leaves the object on disk and propagates
    }
}

}  // namespace detail

template <class Fn>
decltype(auto) released(Fn&& fn) {
    const interrupt_check check = detail::signal_check_for_this_thread();
    const detail::without_interpreter_lock unlocked;
    const scoped_interrupt_check checked(check);
    return fn();
}

template <class T, class Fn>
decltype(auto) released(T& object, access mode, Fn&& fn) {
    const interrupt_check check = detail::signal_check_for_this_thread();
    const detail::without_interpreter_lock unlocked;
    const scoped_interrupt_check checked(check);
    const detail::held_lock held = detail::acquire(object, mode);
    return fn();
}

template <class T, class Fn>
decltype(auto) locked(T& object, access mode, Fn&& fn) {
    detail::held_lock held;
    {
        const detail::without_interpreter_lock unlocked;
        held = detail::acquire(object, mode);
    }
    return fn();
}

// Member functions bound as they are, run under the object's lock, e.g.
//   cls.def("_rotate", released_method<access::exclusive>(&sam_scan::rotate), ...);
template <access Mode, class R, class T, class... Args>
auto released_method(R (T::*method)(Args...)) {
    return [method](T& self, Args... args) -> R {
        return released(self, Mode, [&]() -> R { return (self.*method)(std::forward<Args>(args)...); });
    };
}

template <access Mode, class R, class T, class... Args>
auto released_method(R (T::*method)(Args...) const) {
    return [method](T& self, Args... args) -> R {
        return released(self, Mode, [&]() -> R { return (self.*method)(std::forward<Args>(args)...); });
    };
}

template <access Mode, class R, class T, class... Args>
auto locked_method(R (T::*method)(Args...) const) {
    return [method](T& self, Args... args) -> R {
        return locked(self, Mode, [&]() -> R { return (self.*method)(std::forward<Args>(args)...); });
    };
}

namespace detail {

template <access Mode, class F, class R, class T, class... Args>
auto locked_lambda(F f, R (F::*)(const T&, Args...) const) {
    return [f = std::move(f)](T& self, Args... args) -> R {
        return locked(self, Mode, [&]() -> R { return f(self, std::forward<Args>(args)...); });
    };
}

}  // namespace detail

// A lambda taking (const T&, args...) bound to run under the object's lock:
//   cls.def_prop_ro("path", locked_member<access::shared>([](const sam_scan& s) { return s.path; }));
template <access Mode, class F>
auto locked_member(F f) {
    return detail::locked_lambda<Mode>(std::move(f), &F::operator());
}

template <access Mode, class R, class T, class... Args>
auto locked_member(R (*fn)(const T&, Args...)) {
    return [fn](T& self, Args... args) -> R {
        return locked(self, Mode, [&]() -> R { return fn(self, std::forward<Args>(args)...); });
    };
}

}  // namespace orvane::bindings
