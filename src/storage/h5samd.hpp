// The .h5samd file: one pooled dataset. (The conversion from many .h5sam
// files, built on these writers, lives in convert/.)
//
// Layout (root group, created in this order): "X" (float32, samples x
// maxlen), "labels" (int8, -1 everywhere for an unsupervised dataset),
// "label_names" (fixed-length strings), "cube_shapes" (int32, cubes x 2),
// "cube_resolutions" (float64), "scanlens" (int32), "unsupervised" (uint8
// scalar), "pad_value" (float32 scalar: what appending re-pads with),
// "provenance" (a group, see provenance.hpp) and, when present, "Z" and "V"
// (float32 matrices). The dataset
// class converts to and from the plain records below; this layer knows
// nothing of it.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "model/array.hpp"
#include "model/sam_labels.hpp"
#include "storage/chunked_rows.hpp"
#include "storage/provenance.hpp"

namespace orvane {

// Grid shape of one cube: (nlines, cols).
using cube_shape = std::pair<std::int32_t, std::int32_t>;

// A train/test split of the rows, as stored in the "split" group.
struct stored_split {
    std::vector<std::int64_t> train;
    std::vector<std::int64_t> test;
};

// Everything a .h5samd file holds, as read back.
struct h5samd_contents {
    array2d<float> X;
    std::optional<sam_labels> labels;
    std::vector<cube_shape> cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<std::int32_t> scanlens;
    bool unsupervised = false;
    std::optional<array2d<float>> Z;
    std::optional<array2d<float>> V;
    // The names of Z's columns (empty when the file names none, or names
    // that no longer match Z's width: an older writer replaced Z).
    std::vector<std::string> Z_names;
    // The split the file keeps, when it keeps one.
    std::optional<stored_split> split;
    // One entry per cube (see storage/provenance.hpp).
    cube_provenances provenance;
    // Why the provenance could not be read ("" when it could): its entries
    // are then all std::nullopt.
    std::string provenance_unreadable;
    // What the rows of X are padded with, when the file says.
    std::optional<float> pad_value;
    // Read lazily: X stays 0 x 0 and its file stays open here (null when the
    // file has no X, or when X was read).
    std::shared_ptr<const chunked_rows> X_source;
};

// Writes (or replaces) the file; std::invalid_argument "Path must end with
// .h5samd" for another extension (checked before anything is created). The file
// is written to a temporary sibling first, so a failure never damages an
// existing file.
void write_h5samd(const std::filesystem::path& path, const array2d<float>& X, const std::optional<sam_labels>& labels,
                  const std::vector<cube_shape>& cube_shapes, const std::vector<double>& cube_resolutions,
                  const std::vector<std::int32_t>& scanlens, bool unsupervised, const std::optional<array2d<float>>& Z,
                  const std::optional<array2d<float>>& V, const cube_provenances& provenance = {},
                  float pad_value = 0.0f, const std::vector<std::string>& Z_names = {},
                  const std::optional<stored_split>& split = std::nullopt);

// Every item but X is optional: a missing
// "unsupervised" reads as false, missing scanlens as the width of X for every cube.
// Labels are built only for a supervised file with a non-empty label vector.
// With lazy, X is not read but kept open in X_source. Refused (std::invalid_argument,
// "read_h5samd(<path>): ..."): labels that are not one int8 value per row of
// X, a Z or V without one row per row of X, a stored split naming a row
// outside X.
h5samd_contents read_h5samd(const std::filesystem::path& path, bool lazy = false);

// The whole X of a lazily read file. HDF5 errors read "read_h5samd(<path>): <detail>".
array2d<float> read_h5samd_X(const chunked_rows& source);

// Replaces Z and V of an existing file (removing each one given as
// std::nullopt), names Z's columns with Z_names (none when empty), stores
// `split` (the file's own split is kept when it is std::nullopt) and keeps
// every other item as stored, chunks copied as they are. The new file is written beside the old one and renamed over it, so a
// failure leaves the old file as it was. std::invalid_argument "Path must end
// with .h5samd" for another extension; std::runtime_error
// "save_features(<path>): ..." when the file is missing, is not a dataset
// file, or its X does not have `rows` rows.
void write_h5samd_features(const std::filesystem::path& path, std::size_t rows,
                           const std::optional<array2d<float>>& Z, const std::optional<array2d<float>>& V,
                           const std::vector<std::string>& Z_names = {},
                           const std::optional<stored_split>& split = std::nullopt);

// The "split" group of a dataset file: written when given, read when the
// file holds one (file_value_error for a row outside [0, rows)).
void write_stored_split(H5::Group& file, const stored_split& split);
std::optional<stored_split> read_stored_split(const H5::Group& file, std::size_t rows);

// What the rows of X are padded with, as the file records it (std::nullopt
// when it does not). file_content_error "'pad_value' must hold a number, not
// a string" for another type.
std::optional<float> read_pad_value(const H5::Group& file);

// The items of a .h5samd file besides X, Z and V, in the file's order:
// "labels", "label_names", the cube lists, "unsupervised", "pad_value" and
// the provenance of the cubes that have one.
void write_h5samd_lists(H5::Group& file, const std::vector<std::int8_t>& labels,
                        const std::vector<std::string>& label_names, const std::vector<cube_shape>& cube_shapes,
                        const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                        bool unsupervised, const cube_provenances& provenance, float pad_value);

// (rows, cols, chunk rows) of the X of a .h5samd file; chunk rows follow the
// chunk rule when X is not chunked.
struct matrix_layout {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t chunk_rows = 1;
};
matrix_layout read_h5samd_X_layout(const std::filesystem::path& path);

}  // namespace orvane
