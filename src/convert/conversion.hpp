// The conversion of many .h5sam files into one .h5samd dataset, in planned
// steps: summaries of the inputs, a plan of the output's layout, X packed in
// runs of whole chunks, and one atomic write. The serial conversion and
// engines that spread the packing over processes share these steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dataset/pooling.hpp"
#include "model/sam_header.hpp"
#include "model/sam_labels.hpp"
#include "runtime/host_hooks.hpp"
#include "storage/chunked_io.hpp"
#include "storage/h5samd.hpp"

namespace orvane {

// Builds one .h5samd file from many .h5sam files (labels merged by name, rows
// right-padded with pad_value) while holding the signals of one input at a
// time: a first pass collects every input's metadata and labels
// (summarize_h5sam, plan_conversion), a second reads each input again and
// writes its rows into X through the planned steps below (the same
// widening, packing and writing as an engine's). No Z or V is written.
// `progress`, when given, is called with (done, total inputs) after each input
// of each pass: (1, n) ... (n, n) for the first pass, then again for the
// second. An exception it throws stops the conversion like any other error
// (no output, no temporary file).
using conversion_progress = progress_report;
// Inputs of mixed supervision without `unsupervised` make an unsupervised
// dataset with a warning naming the inputs without labels; inputs of
// different sampling rates are pooled with a warning, or
// refused with `strict` (check_time_axes, dataset/pooling.hpp).
void convert_h5sam_to_h5samd(const std::vector<std::filesystem::path>& input_paths,
                             const std::filesystem::path& output_path, float pad_value,
                             std::optional<bool> unsupervised, const conversion_progress& progress = {},
                             bool strict = false);

// ---- the conversion in steps, for engines that spread it over processes ----
//
// check_conversion_paths; summarize_h5sam for every input (anywhere);
// plan_conversion; pack_conversion_chunks for ranges of whole chunks of X
// (anywhere, in any order); write_planned_h5samd in one process, with the
// packed chunks in order. The file equals the one convert_h5sam_to_h5samd
// writes for the same arguments.

// The argument checks of the conversion, in its order (std::invalid_argument):
// the output must be a .h5samd file, and every input a .h5sam file (both by
// kind_of_file, in any case).
void check_conversion_paths(const std::vector<std::filesystem::path>& input_paths,
                            const std::filesystem::path& output_path);

// What the conversion needs of one input besides its signals: read from the
// header, the labels and the extent of "data"; with `digest`, the signals are
// read to be digested (for the provenance, and for appends to find
// duplicates). Without, the digest is left empty for whoever reads the
// signals later (the serial conversion's second pass).
// std::invalid_argument "Data mismatch with header." when the header's grid
// does not describe the signal matrix.
struct h5sam_summary {
    std::size_t signals = 0;
    std::size_t scanlen = 0;
    cube_shape shape;
    double resolution = 0.0;
    sam_labels labels;
    sam_header header;   // complete
    std::string digest;  // scan_digest of the signals and the header (empty: not made)
};
h5sam_summary summarize_h5sam(const std::filesystem::path& input, bool digest = true);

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
// order); the supervision error of the conversion when it applies, the
// warning of mixed supervision, and the check of the inputs' time axes.
conversion_plan plan_conversion(std::vector<std::filesystem::path> input_paths, std::vector<h5sam_summary> summaries,
                                std::optional<bool> unsupervised, time_axes axes = time_axes::warn);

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
// and padded; rows no input covers are left as they are. Reads only those
// rows; std::runtime_error when an input no longer matches its summary.
void fill_planned_rows(const conversion_plan& plan, float pad_value, std::size_t first_row, array2d<float>& block);

// Writes the output atomically: X from the packed chunks that next_chunks()
// returns, in order (each call the next consecutive run of chunks), then the
// labels and cube lists. std::runtime_error when the runs hold more or fewer
// chunks than X has; an exception from next_chunks() leaves no file behind.
void write_planned_h5samd(const std::filesystem::path& output_path, const conversion_plan& plan,
                          const std::function<std::vector<packed_chunk>()>& next_chunks);

}  // namespace orvane
