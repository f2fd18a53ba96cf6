// Run-time checks of the HDF5 library this module is linked against.
#pragma once

namespace orvane {

// Verifies once per process that the HDF5 library found at run time has the
// version the module was built against and silences HDF5's automatic error
// printing (errors are reported through exceptions instead). Throws
// std::runtime_error on a version mismatch; never aborts the process.
// Every storage operation calls this before its first HDF5 call.
void ensure_hdf5_runtime();

// Marks a storage call in progress for its lifetime. When the process exits,
// HDF5 shuts down (closing every file and freeing its state) from a handler
// of exit(): a call still running in another thread (a daemon thread of the
// host) would crash under it. The process's exit therefore first stops
// running calls at their next interruption point and waits (up to half a
// minute) until none is left; a call that begins after that raises
// std::runtime_error "the process is exiting".
class storage_call {
public:
    storage_call();
    storage_call(const storage_call&) = delete;
    storage_call& operator=(const storage_call&) = delete;
    ~storage_call();
};

// Whether HDF5 may be called from several threads at once (it then
// serialises its own calls). When it may not, the Python module keeps the
// interpreter lock during every call.
bool hdf5_is_threadsafe();

}  // namespace orvane
