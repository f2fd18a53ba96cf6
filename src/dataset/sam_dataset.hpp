// Many scans ("cubes") pooled into one padded float32 signal matrix.
//
// Cube i occupies the rows [offset_i, offset_i + nlines_i * cols_i) of X, with
// offset_i the sum of nlines_k * cols_k over the cubes before it; inside a
// cube, grid line l, column c is row offset_i + l * cols_i + c. Offsets are
// always recomputed from cube_shapes. A loaded dataset carries whatever its
// file holds, so every cube access checks its row range against the stored
// matrix instead of trusting the shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/array.hpp"
#include "model/sam_labels.hpp"
#include "scan/sam_scan.hpp"
#include "storage/h5samd.hpp"

namespace orvane {

// Provenance of one row: its cube and its grid position in mm.
struct spatial_record {
    std::int32_t idx = 0;
    float x = 0.0f;  // column position
    float y = 0.0f;  // line position
};

// Parameters of preprocess(); each strategy reads only its own.
struct preprocess_params {
    double cutoff = 0.0;       // lp
    double cutoff_low = 0.0;   // bp
    double cutoff_high = 0.0;  // bp
    double fs = 0.0;           // lp, bp
    std::string mode = "minmax";    // normalize
    std::int64_t window_length = 5; // savgol
    std::int64_t polyorder = 2;     // savgol
    std::int64_t kernel_size = 3;   // medfilt
    std::int64_t start = 0;         // gate
    std::int64_t end = 0;           // gate
    std::int64_t window = 5;        // moving_average
};

class sam_dataset {
public:
    // Signal matrix, num_samples x maxlen; shorter scans padded with pad_value.
    array2d<float> X;
    // Merged labels, one per row of X; absent for an unsupervised dataset.
    std::optional<sam_labels> labels;
    std::vector<cube_shape> cube_shapes;      // (nlines, cols) per cube
    std::vector<double> cube_resolutions;     // um per pixel per cube
    std::vector<std::int32_t> scanlens;       // scan length per cube before padding
    float pad_value = 0.0f;
    bool unsupervised = false;
    // Caller-set members; the Python setters require one row of Z and V per
    // sample and indices in [0, num_samples).
    std::optional<array2d<float>> Z;  // features, one row per sample
    std::optional<array2d<float>> V;  // extra per-sample vectors
    std::vector<std::int64_t> train_indices;
    std::vector<std::int64_t> test_indices;
    bool shuffled = false;  // informational

    // Pools the scans in list order. `unsupervised` absent: supervised exactly
    // when every cube is labeled. Errors (std::invalid_argument):
    // "SAMDataset must be initialized with at least one SAMHandler." for no
    // scans, "Cube <i> is unlabeled but ..." when supervision is requested and
    // cube i has no labels, "Data mismatch with header." for a scan whose
    // signals do not match its header.
    sam_dataset(std::vector<sam_scan> handlers, float pad_value, std::optional<bool> unsupervised);

    sam_dataset copy() const { return *this; }

    std::size_t num_samples() const { return X.rows(); }
    std::size_t maxlen() const { return X.cols(); }
    std::optional<std::size_t> num_features() const;

    // One record per grid position of every cube, in row order. Both lists
    // throw std::overflow_error "cube shapes describe too many signals" when
    // the shapes (of a loaded file) claim more positions than can exist.
    std::vector<spatial_record> spatial() const;
    // The cube id of every row (the idx column of spatial()).
    std::vector<std::int32_t> cube_ids() const;
    // Signals per cube id, nlines * cols in 32-bit arithmetic.
    std::map<std::int32_t, std::int32_t> cube_counts() const;

    // ---- operations ----
    // Replaces X by the result of the preprocessing primitive named
    // `strategy`; X is unchanged when anything throws.
    void preprocess(const std::string& strategy, const preprocess_params& params);

    // Cube `id` of X, Z or V as (nlines, cols, width) blocks, and of the labels
    // as (nlines, cols). std::out_of_range "cube index out of range" for an id
    // outside the cubes or a row range outside the stored matrix.
    array3d<float> get_cube_X(std::int32_t id) const;
    array3d<float> get_cube_Z(std::int32_t id) const;  // std::runtime_error without Z
    array3d<float> get_cube_V(std::int32_t id) const;  // std::runtime_error without V
    array2d<std::int8_t> get_cube_labels(std::int32_t id) const;

    // Label pass-throughs; std::runtime_error "This dataset is unsupervised.
    // Labels are not available." without labels.
    std::size_t num_classes() const;
    std::map<std::string, std::uint64_t> class_distribution() const;
    std::vector<std::int8_t> to_binary(const label_value_or_name& positive_label) const;
    array2d<float> to_one_hot() const;
    void relabel(const relabel_mapping& mapping);
    std::vector<std::string> label_names() const;

    // ---- files ----
    void save(const std::filesystem::path& path) const;
    // A dataset with every row as a training index, pad_value 0 and no
    // shuffle flag (none of these is stored).
    static sam_dataset load(const std::filesystem::path& path);

private:
    explicit sam_dataset(h5samd_contents&& contents);

    const sam_labels& require_labels() const;
    sam_labels& require_labels();
    void reset_indices();
};

}  // namespace orvane
