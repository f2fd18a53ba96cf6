// The .h5samd file: one pooled dataset, and its streaming conversion from
// many .h5sam files.
//
// Layout (root group, created in this order): "X" (float32, samples x
// maxlen), "labels" (int8, -1 everywhere for an unsupervised dataset),
// "label_names" (fixed-length strings), "cube_shapes" (int32, cubes x 2),
// "cube_resolutions" (float64), "scanlens" (int32), "unsupervised" (uint8
// scalar) and, when present, "Z" and "V" (float32 matrices). The dataset
// class converts to and from the plain records below; this layer knows
// nothing of it.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "model/array.hpp"
#include "model/sam_labels.hpp"
#include "storage/chunked_rows.hpp"
#include "storage/chunked_io.hpp"
#include "storage/provenance.hpp"
#include "storage/storage_common.hpp"

namespace orvane {

// Grid shape of one cube: (nlines, cols).
using cube_shape = std::pair<std::int32_t, std::int32_t>;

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
    // One entry per cube (see storage/provenance.hpp).
    cube_provenances provenance;
    // Read lazily: X stays 0 x 0 and its file stays open here (null when the
    // file has no X, or when X was read).
    std::shared_ptr<const chunked_rows> X_source;
};

// Writes (or replaces) the file, with the provenance of the cubes that have
// one and the pad value (a scalar float32 "pad_value", which appending
// re-pads with); std::invalid_argument "Path must end with
// .h5samd" for another extension (checked before anything is created). The file
// is written to a temporary sibling first, so a failure never damages an
// existing file.
void write_h5samd(const std::filesystem::path& path, const array2d<float>& X, const std::optional<sam_labels>& labels,
                  const std::vector<cube_shape>& cube_shapes, const std::vector<double>& cube_resolutions,
                  const std::vector<std::int32_t>& scanlens, bool unsupervised, const std::optional<array2d<float>>& Z,
                  const std::optional<array2d<float>>& V, const cube_provenances& provenance = {},
                  float pad_value = 0.0f);

// Every item but X is optional: a missing
// "unsupervised" reads as false, missing scanlens as the width of X for every cube.
// Labels are built only for a supervised file with a non-empty label vector.
// With lazy, X is not read but kept open in X_source. Refused (std::invalid_argument,
// "read_h5samd(<path>): ..."): labels that are not one int8 value per row of
// X, a Z or V without one row per row of X.
h5samd_contents read_h5samd(const std::filesystem::path& path, bool lazy = false);

// The whole X of a lazily read file. HDF5 errors read "read_h5samd(<path>): <detail>".
array2d<float> read_h5samd_X(const chunked_rows& source);

// Replaces Z and V of an existing file (removing each one given as
// std::nullopt) and keeps every other item as stored, chunks copied as they
// are. The new file is written beside the old one and renamed over it, so a
// failure leaves the old file as it was. std::invalid_argument "Path must end
// with .h5samd" for another extension; std::runtime_error
// "save_features(<path>): ..." when the file is missing, is not a dataset
// file, or its X does not have `rows` rows.
void write_h5samd_features(const std::filesystem::path& path, std::size_t rows,
                           const std::optional<array2d<float>>& Z, const std::optional<array2d<float>>& V);

// Builds one .h5samd file from many .h5sam files (labels merged by name, rows
// right-padded with pad_value) while holding the signals of one input at a
// time: a first pass collects every input's metadata and labels, a second
// reads each input again and writes its rows into X. No Z or V is written.
// `progress`, when given, is called with (done, total inputs) after each input
// of each pass: (1, n) ... (n, n) for the first pass, then again for the
// second. An exception it throws stops the conversion like any other error
// (no output, no temporary file).
using conversion_progress = std::function<void(std::size_t done, std::size_t total)>;
void convert_h5sam_to_h5samd(const std::vector<std::filesystem::path>& input_paths,
                             const std::filesystem::path& output_path, float pad_value,
                             std::optional<bool> unsupervised, const conversion_progress& progress = {});

// ---- the conversion in steps, for engines that spread it over processes ----
//
// check_conversion_paths; summarize_h5sam for every input (anywhere);
// plan_conversion; pack_conversion_chunks for ranges of whole chunks of X
// (anywhere, in any order); write_planned_h5samd in one process, with the
// packed chunks in order. The file equals the one convert_h5sam_to_h5samd
// writes for the same arguments.

// The argument checks of the conversion, in its order (std::invalid_argument).
void check_conversion_paths(const std::vector<std::filesystem::path>& input_paths,
                            const std::filesystem::path& output_path);

// What the conversion needs of one input besides its signals: read from the
// header, the labels and the extent of "data"; the signals are read only to
// be digested (for the provenance, and for appends to find duplicates).
// std::invalid_argument "Data mismatch with header." when the header's grid
// does not describe the signal matrix.
struct h5sam_summary {
    std::size_t signals = 0;
    std::size_t scanlen = 0;
    cube_shape shape;
    double resolution = 0.0;
    sam_labels labels;
    sam_header header;   // complete
    std::string digest;  // scan_digest of the signals and the header
};
h5sam_summary summarize_h5sam(const std::filesystem::path& input);

// The global layout of a conversion's output.
struct conversion_plan {
    std::vector<std::filesystem::path> inputs;
    std::vector<std::size_t> first_rows;  // row of X where each input begins
    std::vector<std::size_t> signals;     // rows of each input
    std::size_t total = 0;                // rows of X
    std::size_t maxlen = 0;               // columns of X
    std::size_t chunk_rows = 1;           // rows per chunk of X (the chunk rule)
    sam_labels labels;                    // merged, also for an unsupervised output
    bool unsupervised = false;
    std::vector<cube_shape> cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<std::int32_t> scanlens;
    cube_provenances provenance;          // one entry per cube
    float pad_value = 0.0f;               // stored with the output (pack_conversion_chunks takes its own)

    // Chunks of X (none when X has no elements).
    std::size_t chunk_count() const;
    // The cube of input i: the cube lists of an append begin with the cubes
    // already stored, whose rows come before every input's.
    std::size_t input_cube(std::size_t i) const { return scanlens.size() - inputs.size() + i; }
};

// Totals, merged labels and supervision from one summary per input (in input
// order); the supervision error of the conversion when it applies.
conversion_plan plan_conversion(std::vector<std::filesystem::path> input_paths, std::vector<h5sam_summary> summaries,
                                std::optional<bool> unsupervised);

// std::invalid_argument "conversion plan is inconsistent" unless the plan's
// lists have one entry per input, the inputs follow each other in X, every
// scan length fits maxlen and the chunk rows follow the chunk rule (a plan
// may come from another process).
void check_conversion_plan(const conversion_plan& plan);

// Chunks [first_chunk, first_chunk + count) of X: the rows of every input
// that overlaps them, widened, padded with pad_value and deflated. Reads only
// those rows. std::invalid_argument "pack_conversion_chunks: chunk range out
// of bounds" past the last chunk; std::runtime_error when an input no longer
// matches its summary.
std::vector<packed_chunk> pack_conversion_chunks(const conversion_plan& plan, float pad_value,
                                                 std::size_t first_chunk, std::size_t count);

// Rows [first_row, first_row + block.rows()) of the plan's X that come from
// its inputs (at plan.first_rows) into the block (plan.maxlen wide), widened
// and padded; rows no input covers are left as they are.
void fill_planned_rows(const conversion_plan& plan, float pad_value, std::size_t first_row, array2d<float>& block);

// Writes the output atomically: X from the packed chunks that next_chunks()
// returns, in order (each call the next consecutive run of chunks), then the
// labels and cube lists. std::runtime_error when the runs hold more or fewer
// chunks than X has; an exception from next_chunks() leaves no file behind.
void write_planned_h5samd(const std::filesystem::path& output_path, const conversion_plan& plan,
                          const std::function<std::vector<packed_chunk>()>& next_chunks);

// Everything a .h5samd file holds besides X, Z and V, as write_h5samd writes it.
void write_h5samd_items(H5::Group& file, const std::vector<std::int8_t>& labels,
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

// A whole 2-D dataset; std::runtime_error "expected a 2-D dataset" otherwise.
template <class T>
array2d<T> read_2d_dataset(const H5::DataSet& dataset, const H5::PredType& memory_type) {
    return read_2d_elements<T>(dataset, memory_type, "expected a 2-D dataset");
}

// Every element of a dataset, whatever its rank, as int32.
std::vector<std::int32_t> read_int32_dataset(const H5::DataSet& dataset);

// Widens int8 signals to float32 rows of out_cols values (out_cols >= the
// signals' width): each row holds its samples unscaled, then pad_value up to
// out_cols. The row layout of a dataset's X, shared by the build and the
// conversion.
void widen_padded_rows(array2d_view<std::int8_t> signals, float pad_value, float* out, std::size_t out_cols);

// The supervision rule of datasets, given whether each cube is labeled:
// `requested` when given, otherwise unsupervised as soon as one cube is
// unlabeled. A supervised result with an unlabeled cube throws
// std::invalid_argument "Cube <i> is unlabeled but dataset is supervised. ..."
// for the first such cube.
bool decide_unsupervised(const std::vector<bool>& cube_labeled, std::optional<bool> requested);

// Labels of the whole dataset from the per-cube labels in cube order (already
// copies): the only cube's own for one cube, merged by name for several.
sam_labels combine_cube_labels(std::vector<sam_labels>&& cube_labels);

}  // namespace orvane
