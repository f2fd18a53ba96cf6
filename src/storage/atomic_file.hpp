// Writers that never destroy a good file: a temporary sibling renamed over
// the target only once everything was written.
#pragma once

#include <H5Cpp.h>

#include <filesystem>
#include <functional>

namespace orvane {

// Writes a file without ever destroying a good one: write(temp) fills a new
// temporary file in the target's folder (created empty beforehand: `write`
// opens it truncating, H5F_ACC_TRUNC); only when it returns does the file
// replace the target, in one rename. Symbolic links are followed to the file
// they name (a dangling link to where it points); a target that exists but is
// not a regular file, and a loop of links, are refused before anything is
// created. Temporary files that killed writers left in the folder are
// removed (never one of a writer still running). On any failure
// the temporary is removed, the target is left as it was and the error
// propagates (HDF5 and file-system errors in the "<operation>(<target>):
// <detail>" form; "cannot create a temporary file in <folder>: <reason>" when
// the folder refuses one).
void write_file_atomically(const char* operation, const std::filesystem::path& target,
                           const std::function<void(const std::filesystem::path& temp)>& write);

// write_file_atomically for one HDF5 file: creates the temporary file, lets
// fill(file) write it and closes it, so that every write error surfaces as an
// exception before the rename. Chunks bypass the raw-data chunk cache (a
// write error is reported by the write itself, never swallowed by a
// dataset's close), and the file is closed exactly once: HDF5 1.10 crashes
// when a file whose close failed is closed again, as H5::H5File's destructor
// would do after a failed close().
void write_h5_file_atomically(const char* operation, const std::filesystem::path& target,
                              const std::function<void(H5::H5File& file)>& fill);

}  // namespace orvane
