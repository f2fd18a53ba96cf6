#include "bindings/threading.hpp"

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

}  // namespace

void check_signals() {
    thread_local std::chrono::steady_clock::time_point last{};
    const auto now = std::chrono::steady_clock::now();
    if (now - last < signal_check_interval) return;
    last = now;
    nb::gil_scoped_acquire gil;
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
