#include "bindings/threading.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "storage/hdf5_runtime.hpp"

namespace orvane::bindings::detail {

namespace nb = nanobind;

namespace {

// Each look takes the interpreter lock, which another thread may hold for up
// to its switch interval: looking rarely keeps a long call at full speed
// while Ctrl-C still stops it within a fraction of a second.
constexpr std::chrono::milliseconds signal_check_interval{50};

// Never returns: the thread waits here while the process exits.
[[noreturn]] void park_for_good() {
    for (;;) ::pause();
}

}  // namespace

void retake_interpreter_lock(PyThreadState* saved) noexcept {
    try {
        PyEval_RestoreThread(saved);
    } catch (abi::__forced_unwind&) {
        park_for_good();  // the unwind may not go on, nor end here: the handler never finishes
    }
}

with_interpreter_lock::with_interpreter_lock() noexcept {
    try {
        state_ = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        park_for_good();
    }
}

void check_signals() {
    thread_local std::chrono::steady_clock::time_point last{};
    const auto now = std::chrono::steady_clock::now();
    if (now - last < signal_check_interval) return;
    last = now;
    const with_interpreter_lock gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

interrupt_check signal_check_for_this_thread() {
    // Not a guarded static: the import may let another thread run, which
    // would then wait on the guard while holding the interpreter lock.
    static std::atomic<unsigned long> main_thread{0};
    unsigned long id = main_thread.load(std::memory_order_relaxed);
    if (id == 0) {
        id = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
        main_thread.store(id, std::memory_order_relaxed);
    }
    return PyThread_get_thread_ident() == id ? &check_signals : nullptr;
}

bool may_release_interpreter_lock() {
    static const bool allowed = hdf5_is_threadsafe();
    return allowed;
}

}  // namespace orvane::bindings::detail

namespace orvane::bindings {

namespace nb = nanobind;

void register_exit_handling(nb::module_& m) {
    // At interpreter exit, what a call still running in another (daemon)
    // thread holds is never released: no leak worth reporting.
    const nb::object quiet = nb::cpp_function([] {
        if (detail::calls_without_interpreter_lock.load(std::memory_order_relaxed) > 0) nb::set_leak_warnings(false);
    });
    nb::module_::import_("atexit").attr("register")(quiet);
    (void)m;
}

}  // namespace orvane::bindings
