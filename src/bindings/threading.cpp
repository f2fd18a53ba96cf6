#include "bindings/threading.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "runtime/host_hooks.hpp"
#include "storage/hdf5_runtime.hpp"

namespace orvane::bindings {

namespace nb = nanobind;

namespace detail {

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
    } catch (...) {
        // Only the forced unwind of a thread the exiting interpreter ends gets
        // here (the call is C). It may not go on through this noexcept frame,
        // nor end here: the handler never finishes. (Caught as `...`: binding a
        // reference to it names an object that does not exist.)
        park_for_good();
    }
}

with_interpreter_lock::with_interpreter_lock() noexcept {
    try {
        state_ = PyGILState_Ensure();
    } catch (...) {  // the forced unwind, as above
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

}  // namespace detail

namespace {

// Runs on the main thread at its next chance (a pending call); a warning
// turned into an error is raised there.
int warn_later(void* message) {
    const std::unique_ptr<std::string> text(static_cast<std::string*>(message));
    return PyErr_WarnEx(PyExc_UserWarning, text->c_str(), 1);
}

// The core's warnings go through Python's warnings machinery as UserWarning. The
// handler takes the interpreter lock itself: the core may warn while a long call runs
// without it. A warning turned into an error (-W error) propagates
// as that Python exception. A thread Python does not know (a worker of the
// library) must not wait for the lock: the thread that holds it may be
// waiting for that worker. Its warning is handed to the main thread instead.
void warn_in_python(const std::string& message) {
    if (!PyGILState_Check() && PyGILState_GetThisThreadState() == nullptr) {
        auto* text = new std::string(message);
        if (Py_AddPendingCall(&warn_later, text) != 0) {  // the queue is full
            delete text;
            std::fprintf(stderr, "UserWarning: %s\n", message.c_str());
        }
        return;
    }
    const detail::with_interpreter_lock gil;
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw nb::python_error();
}

}  // namespace

void install_host_hooks() { set_warning_handler(&warn_in_python); }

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
