// Run-time checks of the HDF5 library this module is linked against.
#pragma once

namespace orvane {

// Verifies once per process that the HDF5 library found at run time has the
// version the module was built against and silences HDF5's automatic error
// printing (errors are reported through exceptions instead). Throws
// std::runtime_error on a version mismatch; never aborts the process.
// Every storage operation calls this before its first HDF5 call.
void ensure_hdf5_runtime();

}  // namespace orvane
