// Run-time checks of the HDF5 library this module is linked against.
#pragma once

namespace orvane {

// Verifies once per process that the HDF5 library found at run time has the
// version the module was built against and silences HDF5's automatic error
// printing (errors are reported through exceptions instead). Throws
// std::runtime_error on a version mismatch; never aborts the process.
// Every storage operation calls this before its first HDF5 call.
void ensure_hdf5_runtime();

// Whether HDF5 may be called from several threads at once (it then
// serialises its own calls). When it may not, the Python module keeps the
// interpreter lock during every call.
bool hdf5_is_threadsafe();

}  // namespace orvane
