/*
 * Builds the common text of storage errors and throws it. check_h5 turns a failed C call into an
 * H5::Exception, which storage_error_message then converts like any other.
 */
#include "storage/hdf5_errors.hpp"

#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

std::string storage_error_text(const std::string& operation, const fs::path& path, const std::string& detail) {
    return operation + "(" + narrow_path(path) + "): " + detail;
}

void throw_storage_error(const std::string& operation, const fs::path& path, const std::string& detail) {
    throw std::runtime_error(storage_error_text(operation, path, detail));
}

void storage_error_message(const std::string& operation, const fs::path& path, const H5::Exception& error) {
    std::string detail = error.getDetailMsg();
    if (detail.empty()) detail = error.getFuncName();
    throw_storage_error(operation, path, detail);
}

void check_h5(long long status, const char* function) {
    // Zero is not a failure: H5Lexists, for one, returns 0 for a missing link.
    if (status < 0) throw H5::Exception(function, std::string(function) + " failed");
}

}  // namespace orvane
