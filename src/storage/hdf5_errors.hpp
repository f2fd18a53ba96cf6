// Storage errors and the identifiers of the HDF5 C API.
//
// Error policy: every HDF5 failure (an H5::Exception from the object API, or
// a failed C call reported through check_h5) is turned into one
// std::runtime_error of the form "<operation>(<path>): <detail>" by
// storage_error_message. No HDF5 exception type ever leaves the storage layer.
#pragma once

#include <H5Cpp.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvane {

// "<operation>(<path>): <detail>": the text of every storage error.
std::string storage_error_text(const std::string& operation, const std::filesystem::path& path,
                               const std::string& detail);

// Throws std::runtime_error with storage_error_text.
[[noreturn]] void throw_storage_error(const std::string& operation, const std::filesystem::path& path,
                                      const std::string& detail);

// Throws std::runtime_error "<operation>(<path>): <detail>", where detail is the
// error's detail message, or its function name when the detail is empty.
[[noreturn]] void storage_error_message(const std::string& operation, const std::filesystem::path& path,
                                       const H5::Exception& error);

// Raised by the readers below the operation that names the file, and given
// the "<operation>(<path>): " prefix by with_storage_errors: a file's content
// that cannot be what the format describes (std::runtime_error), and values or
// lengths that do not fit (std::invalid_argument).
struct file_content_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct file_value_error : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Runs body() and translates any HDF5 error it raises with storage_error_message,
// and the two errors above into the same form (keeping their kinds). Other
// exceptions (argument errors, std::bad_alloc, ...) pass through unchanged.
template <class Body>
auto with_storage_errors(const char* operation, const std::filesystem::path& path, Body&& body)
    -> decltype(body()) {
    try {
        return body();
    } catch (const H5::Exception& error) {
        storage_error_message(operation, path, error);
    } catch (const file_content_error& error) {
        throw_storage_error(operation, path, error.what());
    } catch (const file_value_error& error) {
        throw std::invalid_argument(storage_error_text(operation, path, error.what()));
    }
}

// Raises an H5::Exception named after `function` when a C API call failed
// (negative status), so C calls share the translation above.
void check_h5(long long status, const char* function);
// ---- RAII for what the C API hands out ------------------------------------------

// Owns an identifier from the C API and closes it with the matching function.
class h5_id {
public:
    // Checks the identifier first (a negative one raises as `function`).
    h5_id(hid_t id, herr_t (*close)(hid_t), const char* function) : id_(id), close_(close) { check_h5(id, function); }
    h5_id(const h5_id&) = delete;
    h5_id& operator=(const h5_id&) = delete;
    ~h5_id() { close_(id_); }

    hid_t get() const { return id_; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

}  // namespace orvane
