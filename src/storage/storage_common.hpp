// Routines shared by the .h5sam and .h5samd readers and writers.
//
// Error policy: every HDF5 failure (an H5::Exception from the object API, or
// a failed C call reported through check_h5) is turned into one
// std::runtime_error of the form "<operation>(<path>): <detail>" by
// storage_error_message. No HDF5 exception type ever leaves the storage layer.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/array.hpp"
#include "storage/hdf5_runtime.hpp"

namespace orvane {

// Bytes of whole rows per chunk of a 2-D dataset (and elements per chunk of a
// 1-D vector dataset).
inline constexpr std::size_t chunk_bytes_limit = 1048576;
inline constexpr hsize_t vector_chunk_limit = 65536;
inline constexpr int deflate_level = 3;

// ---- errors --------------------------------------------------------------------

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
    const storage_call call;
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


// Owns variable-length strings read by HDF5 and frees each with H5free_memory.
class h5_vlen_strings {
public:
    explicit h5_vlen_strings(std::size_t n) : ptrs_(n, nullptr) {}
    h5_vlen_strings(const h5_vlen_strings&) = delete;
    h5_vlen_strings& operator=(const h5_vlen_strings&) = delete;
    ~h5_vlen_strings();

    char** data() { return ptrs_.data(); }
    // The i-th string; a null pointer reads as the empty string.
    std::string text(std::size_t i) const { return ptrs_[i] ? std::string(ptrs_[i]) : std::string(); }

private:
    std::vector<char*> ptrs_;
};

// Variable-length strings of an attribute or a dataset (`object`, whose
// element type is a variable-length string; a dataset is read whole), read
// without the storage library's global-heap code: the stored references are
// read as they are in the file and every string is taken from its heap
// collection after checking the collection and the object against the file.
// (HDF5 1.10 trusts the sizes a heap records and overruns its buffers on a
// damaged file.) H5::Exception "damaged variable-length string" otherwise.
std::vector<std::string> read_vlen_strings(const H5::H5Location& object, std::size_t n);

// ---- writing -------------------------------------------------------------------

// Rows per chunk so that a chunk holds whole rows and at most 1 MiB.
hsize_t chunk_rows_for(std::size_t rows, std::size_t cols, std::size_t element_size);

// 2-D dataset (rows, cols) of `type`, chunked by chunk_rows_for with deflate 3;
// the chunks are deflated in parallel. A matrix without elements is stored
// unchunked (HDF5 refuses zero-sized chunk dimensions) and nothing is written.
void write_2d_dataset(H5::Group& location, const std::string& name, const void* data, std::size_t rows,
                      std::size_t cols, const H5::PredType& type);

template <class T>
void write_2d_dataset(H5::Group& location, const std::string& name, array2d_view<T> a, const H5::PredType& type) {
    write_2d_dataset(location, name, a.data, a.rows, a.cols, type);
}

template <class T>
void write_2d_dataset(H5::Group& location, const std::string& name, const array2d<T>& a,
                      const H5::PredType& type) {
    write_2d_dataset(location, name, a.view(), type);
}

// The dataset write_2d_dataset creates, left unwritten (for callers that fill
// it block by block through hyperslab selections).
H5::DataSet create_2d_dataset(H5::Group& location, const std::string& name, std::size_t rows, std::size_t cols,
                              const H5::PredType& type);

// 1-D dataset of n elements: chunk min(n, 65536) with deflate 3 when n > 0,
// contiguous and unwritten when n = 0.
void write_1d_dataset(H5::Group& location, const std::string& name, const void* data, std::size_t n,
                      const H5::PredType& type);

// A new group whose attributes keep their creation order, so readers list
// them in the order they were written.
H5::Group create_attribute_ordered_group(H5::Group& location, const std::string& name);

// Scalar attribute of a numeric type.
void write_scalar_attribute(H5::H5Object& object, const std::string& name, const H5::PredType& type,
                            const void* value);

// Scalar variable-length UTF-8 string attribute.
void write_string_attribute(H5::H5Object& object, const std::string& name, const std::string& text);

// 1-D dataset of fixed-length strings sized to the longest (at least 1 byte),
// NUL padded, one chunk per string with deflate 3 (contiguous and unwritten
// when the list is empty).
void write_string_dataset(H5::Group& location, const std::string& name, const std::vector<std::string>& strings);

// ---- reading -------------------------------------------------------------------

// Every element of a string dataset, whatever its rank. Variable-length
// strings are read with the file's type; fixed-length ones lose their
// trailing NUL bytes. std::runtime_error "expected a string dataset" otherwise.
std::vector<std::string> read_string_dataset(const H5::DataSet& dataset);

// Number of elements of a dataspace, once it is known that that many values
// of element_size bytes fit in memory (std::bad_alloc otherwise): a file may
// declare any extent.
std::size_t allocatable_elements(const H5::DataSpace& space, std::size_t element_size);

// Whole-dataset transfers between a row-major buffer of the dataset's shape
// (any rank) and the file. A chunked dataset is moved in blocks of at most a
// few thousand chunks: HDF5 keeps kilobytes of bookkeeping for every chunk one
// call touches, so a single call over millions of small chunks (a long name
// list, or any file's odd layout) would need gigabytes.
void read_whole_dataset(const H5::DataSet& dataset, void* out, const H5::DataType& memory_type);
void write_whole_dataset(const H5::DataSet& dataset, const void* data, const H5::DataType& memory_type);

// Every element of a dataset, whatever its rank, converted to T.
template <class T>
std::vector<T> read_all_elements(const H5::DataSet& dataset, const H5::PredType& memory_type) {
    std::vector<T> values(allocatable_elements(dataset.getSpace(), sizeof(T)));
    if (!values.empty()) read_whole_dataset(dataset, values.data(), memory_type);
    return values;
}

// Every element of an integer or float dataset as the integer type T, read
// exactly: a value that is not an integer in T's range (NaN included) raises
// file_value_error "<name>[i] = <value> is not an integer in the <type_name>
// range [...]". Datasets whose stored type always fits T are read directly.
template <class T>
std::vector<T> read_exact_elements(const H5::DataSet& dataset, const std::string& name, const char* type_name,
                                   const H5::PredType& memory_type);

// Reads a whole rows x cols dataset (its current extent) into `out`,
// converted to `memory_type`. Whole-row chunks stored in that very type are
// inflated in parallel; anything else goes through HDF5's own conversion.
void read_2d_dataset_into(const H5::DataSet& dataset, void* out, std::size_t rows, std::size_t cols,
                          const H5::PredType& memory_type);

// Rows [first, first + count) of a 2-D dataset of `cols` columns, converted
// to memory_type, into `out` (count x cols elements); the caller has checked
// the range.
void read_rows_into(const H5::DataSet& dataset, std::uint64_t first, std::uint64_t count, std::size_t cols,
                    void* out, const H5::PredType& memory_type);

// Extents of a dataset that must have exactly two dimensions; otherwise
// std::runtime_error with `rank_message`.
std::pair<std::size_t, std::size_t> dataset_extent_2d(const H5::DataSet& dataset, const char* rank_message);

// The whole 2-D dataset read with `memory_type` into a new array2d (zero-filled
// and unread when it has no elements); std::runtime_error with `rank_message`
// unless the dataset has exactly two dimensions.
template <class T>
array2d<T> read_2d_elements(const H5::DataSet& dataset, const H5::PredType& memory_type, const char* rank_message) {
    const auto [rows, cols] = dataset_extent_2d(dataset, rank_message);
    if (rows == 0 || cols == 0) return array2d<T>(rows, cols);
    array2d<T> out(rows, cols, uninitialized);
    read_2d_dataset_into(dataset, out.data(), rows, cols, memory_type);
    return out;
}

// The whole 2-D dataset as the integer type T, read exactly like
// read_exact_elements (positions given as "<name>[row, col]").
template <class T>
array2d<T> read_exact_2d(const H5::DataSet& dataset, const std::string& name, const char* type_name,
                         const H5::PredType& memory_type, const char* rank_message);

// A transfer property list under which HDF5 refuses, instead of clamping or
// rounding, every element that does not convert exactly to an integer memory
// type (out of range, a fraction, NaN). A read that failed for that reason is
// turned into file_value_error by rethrow_if_refused. (For float memory types
// HDF5 also reports NaN and infinities: use it for integer reads only.)
class exact_conversion {
public:
    exact_conversion();
    const H5::DSetMemXferPropList& plist() const { return plist_; }
    // After a failed read into `memory_type`: file_value_error "<name> holds a
    // value that is not an integer in the int8 range [-128, 127]" (for int8)
    // when an element was refused.
    void rethrow_if_refused(const std::string& name, const H5::PredType& memory_type) const;

private:
    H5::DSetMemXferPropList plist_;
    bool refused_ = false;
};

// True when `name` is a link in `location`.
bool has_link(const H5::Group& location, const std::string& name);

// The dataset or group `name` of `location`, reached by a hard link: soft
// and external links (which may name another file) are refused. A dataset
// must keep its elements in the file itself (contiguous, chunked or compact
// layout without external storage): a virtual dataset (which reads other
// files, fill values for missing ones, or itself forever) and one stored in
// external files are refused. Refusals are H5::Exceptions naming the item.
// The element type must be plausible (a number of at most 16 bytes whose
// precision fits its size; a corrupted size makes HDF5 allocate and zero
// gigabytes), and a chunk must be below 4 GiB and, past 64 MiB, no larger
// than the file inflated by deflate's maximum ratio. (Reads check the
// elements at their stored size against memory.)
H5::DataSet open_stored_dataset(const H5::Group& location, const std::string& name);

// Refuses an attribute (H5::Exception naming it) whose type is not plausible
// as above or whose stored bytes exceed the file that holds them.
void check_attribute_size(const H5::Attribute& attribute, const std::string& name);
H5::Group open_hard_linked_group(const H5::Group& location, const std::string& name);

// ---- files -----------------------------------------------------------------------

// Says in words why a file cannot be read before HDF5 tries to open it: a
// missing folder or file, a folder, a file the process may not read, a file
// without the HDF5 signature (std::runtime_error "<operation>(<path>): ...").
void check_readable_hdf5(const char* operation, const std::filesystem::path& path);

// The path as the narrow string handed to HDF5.
std::string narrow_path(const std::filesystem::path& path);

// Lower-cased (ASCII, byte by byte) narrow extension of the path's final
// component; empty for a path holding a NUL byte (it names another file).
std::string lower_extension(const std::filesystem::path& path);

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
