#include "storage/hdf5_runtime.hpp"

#include <H5Cpp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/interrupt.hpp"

namespace orvane {

namespace {

std::string version_text(unsigned major, unsigned minor, unsigned release) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}

void check_version() {
    unsigned major = 0, minor = 0, release = 0;
    if (H5get_libversion(&major, &minor, &release) < 0)
        throw std::runtime_error("HDF5: cannot query the run-time library version");
    if (major != H5_VERS_MAJOR || minor != H5_VERS_MINOR || release != H5_VERS_RELEASE)
        throw std::runtime_error("HDF5 run-time library version " + version_text(major, minor, release) +
                                 " differs from version " +
                                 version_text(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE) +
                                 " this module was built against");
}

std::atomic<int> calls_running{0};
std::atomic<bool> exiting{false};

// Runs before HDF5's own exit handlers, which were installed before it.
void finish_storage_calls() {
    exiting.store(true);
    stop_for_exit();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (calls_running.load() > 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

storage_call::storage_call() {
    calls_running.fetch_add(1);
    if (exiting.load()) {
        calls_running.fetch_sub(1);
        throw std::runtime_error("the process is exiting");
    }
}

storage_call::~storage_call() { calls_running.fetch_sub(1); }

void ensure_hdf5_runtime() {
    // A failed check is not cached (a throwing initialisation is tried again
    // on the next call); a passed one is, for every thread at once.
    static const bool version_checked = (check_version(), true);
    (void)version_checked;
    // HDF5 installs its exit handlers when it starts (the version query above
    // started it): this one, installed after them, runs before them.
    static const bool exit_handler = std::atexit(finish_storage_calls) == 0;
    (void)exit_handler;
    // A thread-safe HDF5 keeps the automatic error printing per thread.
    thread_local bool silenced = false;
    if (silenced) return;
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    H5::Exception::dontPrint();
    silenced = true;
}

bool hdf5_is_threadsafe() {
    hbool_t threadsafe = 0;
    return H5is_library_threadsafe(&threadsafe) >= 0 && threadsafe;
}

}  // namespace orvane
