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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset_split.hpp"
#include "dataset/recent_blocks.hpp"
#include "model/array.hpp"
#include "runtime/object_lock.hpp"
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

// Parameters of transform(). An absent value takes its default; a value given
// for a parameter that none of the chosen features uses is refused.
struct feature_params {
    std::vector<std::string> features;   // names from feature_names(); empty: all of them
    std::size_t batch_size = 4096;       // rows read and reduced at a time
    std::optional<double> fs;            // sampling rate (default 1.0: cycles per sample)
    std::optional<std::uint64_t> nperseg;   // Welch segment (default min(256, maxlen))
    std::optional<std::uint64_t> noverlap;  // default nperseg / 2
    std::optional<double> critical_freq;    // energy_ratio split (default fs / 4)
    std::optional<double> entropy_base;     // entropy logarithm base (default 2)
    // The samples each row's features are taken from: the whole row (none),
    // the samples whose times lie in [t0, t1] (time), `length` samples from
    // `pre` before the row's first |x| >= threshold * 127 (surface, zero past
    // the row's end), or the samples whose times lie in [t0, t1] ns after
    // that crossing (surface_offset; t0 may be negative, zero outside the
    // row). Times are those of the row's cube: tzero + k * 1000 / rate ns with
    // the cube's stored header (fs, when given, replaces its rate); a cube
    // without a header counts from its first sample and needs fs.
    enum class gate_kind { none, time, surface, surface_offset };
    gate_kind gate = gate_kind::none;
    double t0 = 0.0, t1 = 0.0;
    std::optional<double> threshold;    // surface (default 0.2)
    std::optional<std::int64_t> length; // surface (required)
    std::optional<std::int64_t> pre;    // surface (default 0)
};

// The features transform() can compute: the spectral and statistical ones
// (the default without a gate), then the echo features (first by default
// with a gate).
const std::vector<std::string>& feature_names();

// The names of the columns transform() computes with these parameters.
std::vector<std::string> feature_columns(const feature_params& params);

// The time axis of a cube's rows: its header's rate (MHz) and tzero (ns),
// when the cube's header is known.
struct time_axis {
    std::optional<double> rate;
    double tzero = 0.0;
};

// The features transform() computes, of the rows of any signal matrix (one
// row of the result per row, one column per feature), on the time axis given
// (none known: counted from each row's first sample). The checks and errors
// of transform(), maxlen being the matrix's width.
array2d<float> row_features(array2d_view<float> rows, const feature_params& params, const time_axis& axis = {});

// The provenance of a scan pooled into a dataset (loaded first): its path,
// digest, header and label names, with this library's version and now.
cube_provenance provenance_of_scan(const sam_scan& scan);

// Statistics of rows of X (see sam_dataset::stats).
struct row_statistics {
    std::vector<double> mean, std, min, max;
    std::uint64_t count = 0;  // the values each statistic is taken over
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
    // What the rows of a dataset loaded from a file are padded with (the
    // file's pad value, while pad_value reads 0 as for every loaded
    // dataset); save() records it so that the file stays true.
    std::optional<float> stored_pad_value;
    bool unsupervised = false;
    // Caller-set members; the Python setters require one row of Z and V per
    // sample and indices in [0, num_samples).
    std::optional<array2d<float>> Z;  // features, one row per sample
    std::optional<array2d<float>> V;  // extra per-sample vectors
    // The names of Z's columns (set by transform(), stored with Z); empty
    // when Z's columns have no names.
    std::vector<std::string> Z_names;
    std::vector<std::int64_t> train_indices;
    std::vector<std::int64_t> test_indices;
    bool shuffled = false;  // informational
    // The split kept in the file the dataset was loaded from (load() resets
    // train_indices and test_indices all the same; see restore_split()).
    std::optional<stored_split> saved_split;
    // Where each cube came from (one entry per cube; see storage/provenance.hpp).
    cube_provenances provenance;
    // The .h5samd file the dataset was loaded from; empty when built from scans.
    std::filesystem::path file;
    // The open file while X is still on disk (X is then 0 x 0); see load().
    std::shared_ptr<const chunked_rows> X_source;
    // The last blocks that read_row() inflated from X_source.
    recent_blocks recent_rows;
    // Shared by readers, held alone by operations that replace members (see
    // runtime/object_lock.hpp); a copy gets its own.
    object_lock lock;

    // Pools the scans in list order. `unsupervised` absent: supervised exactly
    // when every cube is labeled. Errors (std::invalid_argument):
    // "SAMDataset must be initialized with at least one SAMHandler." for no
    // scans (the text's fixed wording; see messages::no_handlers), "Cube <i> is unlabeled but ..." when supervision is requested and
    // cube i has no labels, "Data mismatch with header." for a scan whose
    // signals do not match its header. Scans of different sampling rates
    // are pooled with a warning, or refused with `strict`
    // (check_time_axes, dataset/pooling.hpp).
    sam_dataset(std::vector<sam_scan> handlers, float pad_value, std::optional<bool> unsupervised,
                bool strict = false);

    // Loads X first.
    sam_dataset copy() const;

    // Known from the file while X is on disk; never load.
    std::size_t num_samples() const { return X_source ? X_source->rows() : X.rows(); }
    std::size_t maxlen() const { return X_source ? X_source->cols() : X.cols(); }
    // Rows per chunk of X: its file's blocks while X is on disk, else the
    // chunks a file of this X would have.
    std::size_t chunk_rows() const;
    std::optional<std::size_t> num_features() const;

    // One record per grid position of every cube, in row order. Both lists
    // throw std::overflow_error "cube shapes describe too many signals" when
    // the shapes (of a loaded file) claim more positions than can exist.
    std::vector<spatial_record> spatial() const;
    // The cube id of every row (the idx column of spatial()).
    std::vector<std::int32_t> cube_ids() const;
    // The time axis of each cube, from its stored header (see time_axis).
    std::vector<time_axis> cube_axes() const;
    // Signals per cube id, nlines * cols in 32-bit arithmetic.
    std::map<std::int32_t, std::int32_t> cube_counts() const;

    // Sets train_indices and test_indices to a fresh split (see split_rows;
    // stratified by the labels) and shuffled to true; returns the split.
    // Nothing changes when the request is refused.
    split_result split(const split_options& options);

    // The split save() and save_features() store: the dataset's own when it
    // has one (split() was called, or test rows were set), else the one its
    // file kept, else none.
    std::optional<stored_split> split_to_store() const;
    // Sets train_indices and test_indices to the split the file kept;
    // std::invalid_argument naming the file when it kept none.
    void restore_split();

    // One (train, test) pair per fold, whole cubes on each side (see
    // group_kfold_rows); stratified by the labels where asked.
    std::vector<split_result> group_kfold(std::size_t n_splits, bool stratify, std::uint64_t seed) const;

    // Rows of each class among `indices` (every row when absent), indexed by
    // label value (0 .. class_slots() - 1); unlabeled rows are not counted.
    // std::out_of_range for an index outside the rows.
    std::vector<std::int64_t> class_counts(const std::optional<std::vector<std::int64_t>>& indices) const;
    // Per label value, weights of the classes among `indices`: "balanced" is
    // n / (k * count) for the n labeled rows of k classes present, 0 for a
    // class without rows. std::invalid_argument for another kind.
    std::vector<double> class_weights(const std::optional<std::vector<std::int64_t>>& indices,
                                      const std::string& kind) const;

    // Mean, standard deviation (population), minimum and maximum of the rows
    // `indices` of X, per time sample ("feature": maxlen values) or per row
    // ("sample": one value per index), read batch by batch so X is never
    // loaded. std::invalid_argument for no rows or an unknown `per`.
    row_statistics stats(const std::vector<std::int64_t>& indices, const std::string& per,
                         std::size_t batch_size = 4096) const;

    // Replaces Z; its columns lose their names. Z_names given: one name per
    // column of Z (std::invalid_argument otherwise, or without Z).
    void set_Z(std::optional<array2d<float>> features);
    void set_Z_names(std::vector<std::string> names);

    // ---- operations ----
    // Replaces X by the result of the preprocessing primitive named
    // `strategy`; X is unchanged when anything throws. The result is written
    // into the buffer X had before the previous preprocess when nothing else
    // holds that buffer and it has the result's shape.
    void preprocess(const std::string& strategy, const preprocess_params& params);

    // Cube `id` of X, Z or V as (nlines, cols, width) blocks, and of the labels
    // as (nlines, cols). std::out_of_range "cube index out of range" for an id
    // outside the cubes or a row range outside the stored matrix.
    array3d<float> get_cube_X(std::int32_t id) const;
    array3d<float> get_cube_Z(std::int32_t id) const;  // std::runtime_error without Z
    array3d<float> get_cube_V(std::int32_t id) const;  // std::runtime_error without V
    array2d<std::int8_t> get_cube_labels(std::int32_t id) const;

    // Cube `id` as the scan it was built from: its header (from the provenance,
    // else one made of the cube's shape, scan length and resolution), its rows
    // of X cut to the cube's scan length (and to maxlen), and its labels in
    // the source's own label space when the provenance names it (else the
    // dataset's). std::out_of_range "cube index out of range";
    // std::invalid_argument when the rows no longer hold int8 samples (X was
    // preprocessed).
    sam_scan get_cube_scan(std::int32_t id) const;

    // Label pass-throughs; std::runtime_error "This dataset is unsupervised.
    // Labels are not available." without labels.
    std::size_t num_classes() const;
    std::map<std::string, std::uint64_t> class_distribution() const;
    std::vector<std::int8_t> to_binary(const label_value_or_name& positive_label) const;
    array2d<float> to_one_hot() const;
    void relabel(const relabel_mapping& mapping);
    std::vector<std::string> label_names() const;

    // ---- files ----
    // Loads X first.
    void save(const std::filesystem::path& path) const;
    // A dataset with every row as a training index, pad_value 0 and no
    // shuffle flag (none of these is stored). With mmap, X stays on disk
    // until first used (load_X).
    static sam_dataset load(const std::filesystem::path& path, bool mmap = false);

    // ---- larger than memory (dataset/dataset_rows.cpp) ----
    bool loaded() const { return !X_source; }
    // Reads X if it is still on disk (idempotent). On a storage error the
    // dataset stays lazy and std::runtime_error "read_h5samd(<path>): ..." is
    // thrown. Loading is the one change a read makes, so const users call it too.
    void load_X() const;
    // Rows `indices` of X (any order, repeats allowed) as a new matrix, from
    // memory or, while lazy, from the chunks that hold them (each read once).
    // std::out_of_range "index <i> is out of range for <n> rows" for the
    // first index outside [0, num_samples).
    array2d<float> read_rows(const std::vector<std::int64_t>& indices) const;
    // Row `index` (< num_samples()) into out (maxlen() values). On a lazily
    // opened dataset the blocks inflated for the last rows are kept, so rows
    // read one by one in order inflate each block once.
    void read_row(std::size_t index, float* out) const;
    // Replaces Z and V in an existing .h5samd file (see write_h5samd_features);
    // std::invalid_argument when Z or V does not have num_samples rows.
    void save_features(const std::filesystem::path& path) const;

    // ---- features (dataset/dataset_features.cpp) ----
    // Sets Z to one column per requested feature, computed batch by batch
    // from read rows, so X is never loaded; Z is unchanged when anything
    // throws. std::invalid_argument for unknown or repeated names and for bad
    // or unused parameters.
    void transform(const feature_params& params);
    // A dataset of the stored members with the indices reset as by load()
    // (the caller may set the rest).
    static sam_dataset from_contents(h5samd_contents&& contents) { return sam_dataset(std::move(contents)); }

private:
    // The buffer X had before the last preprocess, kept (while no array views
    // it) to receive the next result of the same shape without faulting in
    // fresh memory. Copies of the dataset start without one.
    struct spare_buffer {
        array2d<float> buffer;
        spare_buffer() = default;
        spare_buffer(const spare_buffer&) {}
        spare_buffer(spare_buffer&&) noexcept = default;
        spare_buffer& operator=(const spare_buffer&) {
            buffer = {};
            return *this;
        }
        spare_buffer& operator=(spare_buffer&&) noexcept = default;
    };
    spare_buffer spare_X_;

    explicit sam_dataset(h5samd_contents&& contents);

    const sam_labels& require_labels() const;
    sam_labels& require_labels();
    void reset_indices();
};

// Row indices of X: std::out_of_range "index <i> is out of range for <rows>
// rows" for the first index outside [0, rows). Shared by read_rows and the
// batch loader.
void check_row_indices(const std::vector<std::int64_t>& indices, std::size_t rows);

}  // namespace orvane
