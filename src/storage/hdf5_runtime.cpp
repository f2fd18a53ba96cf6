#include "storage/hdf5_runtime.hpp"

#include <H5Cpp.h>

#include <stdexcept>
#include <string>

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

}  // namespace

void ensure_hdf5_runtime() {
    // A failed check is not cached (a throwing initialisation is tried again
    // on the next call); a passed one is, for every thread at once.
    static const bool version_checked = (check_version(), true);
    (void)version_checked;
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
