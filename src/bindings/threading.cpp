#include "bindings/threading.hpp"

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
    static const unsigned long main_thread =
        nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
    return PyThread_get_thread_ident() == main_thread ? &check_signals : nullptr;
}

bool may_release_interpreter_lock() {
    static const bool allowed = hdf5_is_threadsafe();
    return allowed;
}

}  // namespace orvane::bindings::detail
