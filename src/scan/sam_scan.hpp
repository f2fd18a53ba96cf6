// One SAM acquisition: a grid of int8 A-scans with header, labels and starts.
//
// Signal i (row i of `data`) sits at grid line i / scanspline, column
// i % scanspline; the columns of `data` are the samples.
//
// Lazy mode: a scan opened with mmap keeps `data` empty (0 x 0) and holds the
// open file in `lazy_source` until an operation needs the signals; every such
// operation calls load() first. Reading the header, labels, starts, path,
// num_signals() and time() never loads.
//
// Storage ownership: `data` and the label values live in shared storage.
// Operations that change the matrix install a new array2d (never resize or
// reallocate in place), so a numpy view handed out earlier keeps its old
// buffer alive and never reaches released memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsp/spectral.hpp"
#include "model/array.hpp"
#include "runtime/object_lock.hpp"
#include "model/sam_header.hpp"
#include "model/sam_labels.hpp"
#include "storage/atomic_file.hpp"
#include "storage/h5sam.hpp"
#include "storage/prediction_store.hpp"
#include "storage/row_source.hpp"

namespace orvane {

// One A-scan inside `data`: its first sample and its sample count.
struct signal_view {
    std::int8_t* samples = nullptr;
    std::size_t length = 0;
};

// Options of sam_scan::surface_gate.
enum class gate_overflow { pad, shift };
// "pad" or "shift"; std::invalid_argument naming both for anything else.
gate_overflow gate_overflow_from_name(const std::string& name);
struct surface_gate_options {
    double threshold = 0.2;      // fraction of full scale (127)
    std::int64_t length = 2000;  // samples per window
    std::int64_t pre = 0;        // samples kept before the crossing
    gate_overflow overflow = gate_overflow::pad;
};

class sam_scan {
public:
    // Signal matrix, (nlines * scanspline) x scanlen; 0 x 0 while on disk.
    array2d<std::int8_t> data;
    sam_header header;
    sam_labels samlabels;
    // Start index of every signal (-1: unaligned); std::nullopt when the
    // acquisition has none (an empty vector is a present, empty list).
    start_indices starts;
    // File the scan was read from (absolute); empty when built from arrays.
    // Informational: it survives rotate, mirror and copies, and the setter
    // stores any text. What may be written back to is source_file().
    std::string path;
    // The file this scan still is, and the state it was read in: set by
    // from_file (and load_file); dropped by copies and by every operation
    // that changes the signals, their order, the grid or the header, and by
    // setting the path. Label changes keep it: the labels are what is saved.
    struct source_file_record {
        std::filesystem::path path;
        file_identity identity;
    };
    std::optional<source_file_record> origin;
    // Open file and "data" dataset while the signals are still on disk.
    std::unique_ptr<h5sam_data_source> lazy_source;
    // The same for signals of another file layout, narrowed to int8 as they
    // are read (an instrument's export opened lazily).
    std::unique_ptr<row_source> mapped_source;
    // Set by close() while the signals were still on disk.
    bool file_closed = false;
    // Shared by readers, held alone by operations that replace members (see
    // runtime/object_lock.hpp); a copy gets its own.
    object_lock lock;

    sam_scan() = default;
    // Deep copy; loads `other` first (so a lazily opened source ends loaded).
    sam_scan(const sam_scan& other);
    // Takes over every field, the lazy handle included.
    sam_scan(sam_scan&& other) noexcept = default;
    sam_scan& operator=(sam_scan&& other) noexcept = default;
    // Same as assign().
    sam_scan& operator=(const sam_scan& other);

    // ---- construction ----
    // std::invalid_argument "Data mismatch with header." unless data is
    // (nlines * scanspline) x scanlen, and for labels or starts that are
    // neither empty nor one per signal. Absent labels become the unlabeled
    // labels of the row count.
    static sam_scan from_data(array2d<std::int8_t> data, sam_header header, start_indices starts = std::nullopt,
                              std::optional<sam_labels> samlabels = std::nullopt);
    // Eager read (shape checked as in from_data) or, with mmap, a lazy open
    // (shape not checked). std::invalid_argument "File format not supported: "
    // + path unless the extension is .h5sam (any case).
    static sam_scan from_file(const std::filesystem::path& path, bool mmap = false);
    // A scan over the rows of `source` (another file layout): kept on disk
    // with `lazy`, read whole otherwise. Shape, labels and starts are checked
    // as in from_data; `path` becomes the source's file.
    static sam_scan from_source(std::unique_ptr<row_source> source, sam_header header, bool lazy,
                                start_indices starts = std::nullopt,
                                std::optional<sam_labels> samlabels = std::nullopt);

    // The file a labelling tool may save this scan's labels into: the
    // absolute path of the .h5sam file the scan was read from, while the scan
    // still is that file (see `origin`) and the file on disk is still in the
    // state it was read in (not replaced or changed since); std::nullopt
    // otherwise (a transformed scan, a copy, a cube rebuilt from a dataset,
    // a scan built from arrays).
    std::optional<std::filesystem::path> source_file() const;
    // Stores `predictions` as the set `name` in source_file() (see
    // write_stored_predictions), checked under the writers' lock to be still
    // in the state it was read in. The scan stays that file: its signals,
    // header and labels on disk are unchanged. std::invalid_argument when the
    // scan has no source file (a transformed scan, a copy, a scan built from
    // arrays or rebuilt from a dataset, a file changed on disk).
    void save_predictions(const std::string& name, const stored_predictions& predictions);
    // Replaces the header or the path; either makes the scan another one
    // than its source file (origin dropped).
    void set_header(sam_header new_header);
    void set_path(std::string new_path);

    // ---- state ----
    // Reads the signals if they are still on disk (idempotent). On a storage
    // error the scan stays on disk and std::runtime_error is thrown.
    void load();
    bool loaded() const { return !lazy_source && !mapped_source; }
    // Releases the file of a lazily opened scan; from then on load() throws
    // std::runtime_error. A loaded scan holds no file: no effect.
    void close();
    // std::runtime_error (naming the file) when close() released the file
    // before the signals were loaded.
    void check_file_open() const;
    // Rows of the on-disk dataset while lazy, else rows of `data`; never loads.
    std::size_t num_signals() const;
    // std::invalid_argument "Data mismatch with header." unless `data` is
    // exactly (nlines * scanspline) x scanlen of the header. Every operation
    // that indexes signals with header values (images, normalized data,
    // signal views, transforms) calls it after load().
    void check_shape() const;

    // ---- signal views (load first; bounds-checked) ----
    // Row `index`; std::out_of_range "scan index out of range" past the end.
    signal_view scan(std::size_t index);
    // Row line * scanspline + col; std::out_of_range "scan index out of range"
    // unless 0 <= line < nlines and 0 <= col < scanspline.
    signal_view scan(std::int64_t line, std::int64_t col);

    // ---- derived data ----
    // Time axis in ns, sample k at tzero + k * 1000 / samplerate; with an
    // index and present starts, the axis of that signal shifted by its start
    // (std::out_of_range "scan index out of range" when the index is not
    // below the number of starts).
    std::vector<double> time(std::optional<std::size_t> index = std::nullopt) const;
    // C-scan images (nlines x scanspline), one value per signal; all zero
    // when scanlen is 0. The _into versions write into an output of that
    // shape supplied by the caller, which must not overlap the signals.
    array2d<std::int8_t> image_max();
    array2d<std::int8_t> image_absmax();  // abs(-128) saturates to 127
    array2d<float> image_power();         // sum of squares, accumulated in double
    void image_max_into(array2d_span<std::int8_t> out);
    void image_absmax_into(array2d_span<std::int8_t> out);
    void image_power_into(array2d_span<float> out);
    // Every sample divided by 128, as float32, shape of `data`.
    array2d<float> normalized_data();

    // ---- labels, saving, replacing ----
    void set_labels(std::vector<std::int8_t> labels, std::vector<std::string> label_names);
    // Replace the labels or the starts, each empty or one per signal
    // (check_one_per_signal; the scan is left unchanged when refused).
    void set_samlabels(sam_labels labels);
    void set_starts(start_indices starts);
    // std::invalid_argument "Output path must end with .h5sam" for another extension.
    void to_h5sam(const std::filesystem::path& path);
    // Deep copy of `other` (loaded first) into this scan, which ends loaded.
    void assign(const sam_scan& other);
    // Replaces the whole scan by an eager read of the file.
    void load_file(const std::filesystem::path& path);

    // ---- transforms (scan/spatial_transforms.cpp, scan/time_transforms.cpp) ----
    // Every transform loads, validates its arguments, checks the shape (before
    // any signal is indexed with header values), then computes into new
    // storage and installs it only once it is complete: a failure (also one
    // raised inside a parallel loop) leaves the scan as it was, apart from the
    // loading. Copy forms leave the source unchanged.

    // Grid transforms: samples untouched; labels (when one per signal) and
    // starts follow their signals. Invalid arguments: std::invalid_argument.
    enum class mirror_axis { x, y };  // x: columns reversed, y: lines reversed
    // Lines [line_start, line_end) x columns [col_start, col_end) as a new scan (path empty).
    sam_scan rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                              std::int64_t col_end);
    // Clockwise by a multiple of 90 degrees (any sign); 90 and 270 swap nlines and scanspline.
    void rotate(std::int32_t degrees);
    sam_scan rotated(std::int32_t degrees);
    void mirror(mirror_axis axis);
    sam_scan mirrored(mirror_axis axis);
    // Row k of the new matrix is row order[k] of the old one (same shape).
    // std::out_of_range unless order has one valid row index per row.
    void permute_signals(const std::vector<std::size_t>& order);
    // std::invalid_argument unless starts are absent or hold one entry per
    // signal (operations that select or offset starts signal by signal).
    void check_one_start_per_signal() const;

    // Time-axis transforms: the grid and the labels are unchanged.
    enum class downsample_mode { decimate = 0, mean = 1, median = 2, sample = 3 };
    // Window of `length` samples from each signal's first sample with
    // |x| >= threshold * 127 (clamped to fit); offsets accumulate into starts,
    // a uniform start folds into tzero.
    void zgate(double threshold, std::int64_t length);
    sam_scan zgated(double threshold, std::int64_t length);
    // Window of `options.length` samples opening `options.pre` samples before
    // each signal's first sample with |x| >= threshold * 127, or at the first
    // sample when that lies closer; samples past the end are zeros (pad) or
    // the window moves back inside (shift). starts always become the window's
    // first sample index per signal (added to earlier starts; -1 without a
    // crossing), tzero never moves.
    void surface_gate(const surface_gate_options& options);
    sam_scan surface_gated(const surface_gate_options& options);
    // The samples whose times lie in [start_time, end_time] ns (clipped to the
    // scan) as a new scan without starts and with an empty path; tzero becomes
    // the first kept sample's time, rounded. std::invalid_argument naming the
    // scan's range when no sample lies in the window.
    sam_scan time_range_select(double start_time, double end_time);
    // Integer downsampling; samplerate, scanlen, downsample_factor and starts follow.
    void downsample(std::uint64_t factor, downsample_mode mode);
    sam_scan downsampled(std::uint64_t factor, downsample_mode mode);

    // ---- row reads (scan/scan_rows.cpp) ----
    // Rows [first, first + count) as a new matrix. A lazy scan reads only the
    // file chunks that hold them and stays lazy. The shape is checked as for
    // the signal views ("Data mismatch with header."); std::out_of_range
    // "scan index out of range" for rows past the end.
    array2d<std::int8_t> read_rows(std::size_t first, std::size_t count) const;
    // Row line * scanspline + col the same way, indices checked as scan(line, col) does.
    array2d<std::int8_t> read_row(std::int64_t line, std::int64_t col) const;
    // The signals along one line of the grid (scanspline of them, contiguous
    // rows) or one column (nlines of them, rows scanspline apart), in grid
    // order: the cross-section a B-scan shows. A lazy scan reads only the
    // file chunks that hold them, each once, and stays lazy. The shape is
    // checked as for read_rows; std::out_of_range naming the grid's span for
    // an index outside it.
    enum class grid_axis { line, col };
    array2d<std::int8_t> grid_section(grid_axis axis, std::int64_t index) const;
    // Every signal, block by block: body(first, rows) with signals [first,
    // first + rows.rows). A loaded scan is one block (its own matrix); a lazy
    // one streams its file's chunks and stays lazy, calling body on several
    // threads at once for different blocks while the next chunks are read.
    // The shape is checked as for read_rows.
    using row_block_body = std::function<void(std::size_t first, array2d_view<std::int8_t> rows)>;
    void for_each_row_block(const row_block_body& body) const;
    // load() in one pass with for_each_row_block: every block of a lazily
    // opened scan is handed to body as it lands in the loaded matrix (a
    // loaded scan is handed over whole). Unlike load(), signals that do not
    // fill the grid are refused ("Data mismatch with header."); on any error
    // the scan stays lazy.
    void load_streamed(const row_block_body& body);

    // Spectra of the signals as float32, fs = samplerate in Hz (scan/scan_spectra.cpp).
    // The STFT's frame times are shifted to the scan's clock (tzero).
    stft_result stft(std::uint64_t nperseg, std::uint64_t noverlap);
    welch_result psd(std::uint64_t nperseg, std::uint64_t noverlap);
    spectrogram_result power_spectrogram(std::uint64_t nperseg, std::uint64_t noverlap);
};

}  // namespace orvane
