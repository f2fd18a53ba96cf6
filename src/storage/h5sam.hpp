// The .h5sam file: one acquisition (signals, header, labels, start indices).
//
// Layout (root group): group "header" with scalar attributes, datasets
// "data" (int8, rows x scanlen), "labels" (int8), "label_names" (fixed-length
// strings) and, when the scan has them, "starts" (int32).
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/array.hpp"
#include "model/sam_header.hpp"
#include "model/sam_labels.hpp"

namespace orvane {

// Per-signal start indices (-1: unaligned); absent when the acquisition has none.
using start_indices = std::optional<shared_vector<std::int32_t>>;

struct h5sam_contents {
    array2d<std::int8_t> data;
    sam_header header;
    sam_labels samlabels;
    start_indices starts;
};

// The open file and "data" dataset of a lazily read acquisition. Owns both
// handles; they close when the source is destroyed.
struct h5sam_data_source {
    H5::H5File file;
    H5::DataSet dataset;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::filesystem::path path;  // for error messages
};

struct h5sam_lazy_contents {
    sam_header header;
    sam_labels samlabels;
    start_indices starts;
    h5sam_data_source source;
};

// Throws std::invalid_argument "Unsupported file extension for path: <path>"
// unless the path names a .h5sam file (kind_of_file).
void check_h5sam_extension(const std::filesystem::path& path);

// Writes (or replaces) the file. Nothing is validated; the file is written to a
// temporary sibling first, so a failure never damages an existing file.
void write_h5sam(const std::filesystem::path& path, array2d_view<std::int8_t> data, const sam_header& header,
                 const sam_labels& samlabels, const start_indices& starts);

h5sam_contents read_h5sam(const std::filesystem::path& path);

// Everything but the signals; "data" stays open in the returned source.
h5sam_lazy_contents read_h5sam_lazy(const std::filesystem::path& path);

// The whole "data" dataset of a lazy source, at its current extent.
// HDF5 errors read "read_h5sam_data(<path>): <detail>".
array2d<std::int8_t> read_h5sam_data(const h5sam_data_source& source);

// Rows [first, first + count) of "data" (no extension check).
// std::invalid_argument "read_h5sam_rows: range out of bounds" past the end.
array2d<std::int8_t> read_h5sam_rows(const std::filesystem::path& path, std::uint64_t first, std::uint64_t count);

// The header fields stored as attributes of an open "header" group.
sam_header read_h5sam_header(const H5::Group& header_group);
// Writes them as a new group `name` of `location` (the file's "header" group).
void write_h5sam_header(H5::Group& location, const std::string& name, const sam_header& header);

// Labels and names of an open file; unlabeled labels of `rows` signals when
// the file has no (or an empty) "labels" dataset.
sam_labels read_h5sam_labels(const H5::Group& file, std::size_t rows);

}  // namespace orvane
