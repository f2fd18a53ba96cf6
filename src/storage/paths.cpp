#include "storage/paths.hpp"

#include <cctype>

namespace orvane {

namespace fs = std::filesystem;

std::string narrow_path(const fs::path& path) { return path.string(); }

std::string lower_extension(const fs::path& path) {
    // HDF5 and the file system stop reading a path at its first NUL byte: such
    // a path names a file without the extension it seems to have.
    if (path.native().find('\0') != fs::path::string_type::npos) return {};
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

file_kind kind_of_file(const fs::path& path) {
    const std::string extension = lower_extension(path);
    if (extension == file_kind_suffix(file_kind::h5sam)) return file_kind::h5sam;
    if (extension == file_kind_suffix(file_kind::h5samd)) return file_kind::h5samd;
    return file_kind::other;
}

const char* file_kind_suffix(file_kind kind) {
    switch (kind) {
        case file_kind::h5sam: return ".h5sam";
        case file_kind::h5samd: return ".h5samd";
        case file_kind::other: break;
    }
    return "";
}

}  // namespace orvane
