// Dataset transfers between memory and HDF5 files: creating and writing
// chunked, deflated datasets and attributes; reading whole datasets, row
// ranges and exact integer conversions.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/array.hpp"

namespace orvane {

// Bytes of whole rows per chunk of a 2-D dataset (and elements per chunk of a
// 1-D vector dataset).
inline constexpr std::size_t chunk_bytes_limit = 1048576;
inline constexpr hsize_t vector_chunk_limit = 65536;
inline constexpr int deflate_level = 3;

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

}  // namespace orvane
