#include "storage/hdf5_errors.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

std::string errno_text(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

namespace {

// The system error behind the current thread's HDF5 failure, when a file
// driver recorded one ("... errno = 28, error message = ..."); 0 otherwise.
int system_error_on_stack() {
    int error = 0;
    const H5E_walk2_t find = [](unsigned, const H5E_error2_t* entry, void* data) noexcept -> herr_t {
        const char* at = entry->desc ? std::strstr(entry->desc, "errno = ") : nullptr;
        if (at) *static_cast<int*>(data) = std::atoi(at + 8);
        return *static_cast<int*>(data) != 0 ? 1 : 0;
    };
    if (H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find, &error) < 0) return 0;
    return error;
}

}  // namespace

void check_h5(long long status, const char* function) {
    if (status >= 0) return;
    const int error = system_error_on_stack();
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) throw H5::Exception(function, errno_text(error));
    throw H5::Exception(function, std::string(function) + " failed");
}

}  // namespace orvane
