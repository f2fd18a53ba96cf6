// Paths as HDF5 sees them, and the one rule that tells the two file kinds
// apart by their suffix.
#pragma once

#include <filesystem>
#include <string>

namespace orvane {

// The path as the narrow string handed to HDF5.
std::string narrow_path(const std::filesystem::path& path);

// Lower-cased (ASCII, byte by byte) narrow extension of the path's final
// component; empty for a path holding a NUL byte (it names another file).
std::string lower_extension(const std::filesystem::path& path);

// The two file formats of the library.
enum class file_kind { other, h5sam, h5samd };

// The kind of file a path names, decided by its suffix in any case
// (".h5sam", ".H5SAM", ".h5samd", ".H5SamD"); `other` for any other suffix, for
// a name that is only a suffix (".h5sam") and for a path holding a NUL byte.
// The one rule of the readers, writers, scans, conversion and command line.
file_kind kind_of_file(const std::filesystem::path& path);

// The suffix of a kind as the library writes it (".h5sam", ".h5samd"; empty for other).
const char* file_kind_suffix(file_kind kind);

}  // namespace orvane
