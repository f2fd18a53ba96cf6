#include "convert/append.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "dataset/pooling.hpp"
#include "runtime/host_hooks.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/prefetch.hpp"
#include "storage/atomic_file.hpp"
#include "storage/chunked_io.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/hdf5_runtime.hpp"
#include "storage/hdf5_strings.hpp"
#include "storage/hdf5_transfer.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

const char* const operation = "append_h5samd";

// Chunks of X packed per slab, or copied per run: bounds the memory held.
constexpr std::size_t chunks_per_step = 8;
constexpr std::size_t copies_per_step = 64;

// The dataset being grown, as stored.
struct stored_dataset {
    h5samd_contents contents;            // lazily read: X stays in the file (X_source)
    std::vector<std::int8_t> labels;     // as stored, also when the file is unsupervised
    std::vector<std::string> label_names;
    std::size_t rows = 0, cols = 0;
};

stored_dataset read_stored(const fs::path& path) {
    stored_dataset d;
    d.contents = read_h5samd(path, /*lazy=*/true);  // refuses a file without X
    d.rows = d.contents.X_source->rows();
    d.cols = d.contents.X_source->cols();
    with_storage_errors(operation, path, [&] {
        const H5::H5File file(narrow_path(path), H5F_ACC_RDONLY);
        if (has_link(file, "labels"))
            d.labels = read_exact_elements<std::int8_t>(open_stored_dataset(file, "labels"), "labels", "int8",
                                                        H5::PredType::NATIVE_INT8);
        if (has_link(file, "label_names")) d.label_names = read_text_dataset(file, "label_names");
        d.contents.pad_value = read_pad_value(file);  // the load left out one it cannot use
        if (d.labels.empty()) d.labels.assign(d.rows, LABEL_UNLABELED);
        // Appending places rows after the cubes the shapes describe: they must describe X exactly.
        std::size_t described = 0;
        for (const auto& [nlines, cols] : d.contents.cube_shapes) {
            if (nlines < 0 || cols < 0) throw file_value_error("a cube shape is negative");
            described += static_cast<std::size_t>(nlines) * static_cast<std::size_t>(cols);
        }
        const std::size_t cubes = d.contents.cube_shapes.size();
        if (described != d.rows || d.labels.size() != d.rows || d.contents.scanlens.size() != cubes ||
            d.contents.cube_resolutions.size() != cubes)
            throw file_value_error("the cube lists do not describe the rows of X, so cubes cannot be appended");
        return 0;
    });
    return d;
}

// Whether each stored cube holds a label other than -1.
std::vector<bool> stored_cubes_labeled(const stored_dataset& d) {
    std::vector<bool> labeled;
    std::size_t row = 0;
    for (const auto& [nlines, cols] : d.contents.cube_shapes) {
        const std::size_t n = static_cast<std::size_t>(nlines) * static_cast<std::size_t>(cols);
        labeled.push_back(std::any_of(d.labels.begin() + static_cast<std::ptrdiff_t>(row),
                                      d.labels.begin() + static_cast<std::ptrdiff_t>(row + n),
                                      [](std::int8_t v) { return v != LABEL_UNLABELED; }));
        row += n;
    }
    return labeled;
}

// Whether the grown dataset is unsupervised. A labeled dataset stays
// supervised unless unsupervised=true is asked for: an unlabeled input is
// refused (naming it) rather than silently dropping every label. Otherwise
// the conversion's rule over all cubes, old and new.
bool decide_supervision(const stored_dataset& stored, const conversion_plan& plan, const std::vector<bool>& labeled,
                        std::optional<bool> unsupervised, const std::vector<std::string>& names) {
    const std::size_t stored_cubes = stored.contents.cube_shapes.size();
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < plan.cube_shapes.size(); ++i)
        sources.push_back(i >= stored_cubes ? names[i - stored_cubes] : std::string());
    const bool labeled_dataset = !stored.contents.unsupervised && stored.contents.labels.has_value();
    if (unsupervised || !labeled_dataset) return decide_unsupervised(labeled, unsupervised, sources);
    // Only the inputs are checked: a stored cube whose labels were all cleared since keeps its place.
    for (std::size_t i = stored_cubes; i < labeled.size(); ++i)
        if (!labeled[i]) throw std::invalid_argument(unlabeled_cube_message(i, sources[i]));
    return false;
}

// The grown dataset: the stored cubes first, then the inputs kept. Its
// inputs' first_rows count from the top of the grown X; names[i] is the
// source input i is recorded and named as.
conversion_plan plan_append(const stored_dataset& stored, std::vector<fs::path> inputs,
                            std::vector<h5sam_summary> summaries, std::optional<bool> unsupervised, bool strict,
                            const std::vector<std::string>& names) {
    const h5samd_contents& c = stored.contents;
    // The inputs alone: supervision and time axes are decided below, over every cube.
    conversion_plan added =
        plan_conversion(inputs, std::move(summaries), /*unsupervised=*/true, time_axes::unchecked);
    conversion_plan plan;
    plan.inputs = std::move(added.inputs);
    plan.signals = std::move(added.signals);
    for (std::size_t first : added.first_rows) plan.first_rows.push_back(stored.rows + first);
    plan.total = stored.rows + added.total;
    plan.maxlen = std::max(stored.cols, added.maxlen);
    plan.chunk_rows = chunk_rows_for(plan.total, plan.maxlen, sizeof(float));
    plan.cube_shapes = c.cube_shapes;
    plan.cube_resolutions = c.cube_resolutions;
    plan.scanlens = c.scanlens;
    plan.provenance = c.provenance;
    plan.provenance.resize(c.cube_shapes.size());
    for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
        plan.cube_shapes.push_back(added.cube_shapes[i]);
        plan.cube_resolutions.push_back(added.cube_resolutions[i]);
        plan.scanlens.push_back(added.scanlens[i]);
        plan.provenance.push_back(std::move(added.provenance[i]));
        if (plan.provenance.back()) plan.provenance.back()->source = names[i];
    }
    plan.pad_value = stored.contents.pad_value.value_or(0.0f);

    // Labels and supervision as if every cube were converted at once: the
    // stored labels (already merged) merge by name with the new ones.
    std::vector<bool> labeled = stored_cubes_labeled(stored);
    std::vector<sam_labels> parts;
    if (stored.rows > 0) parts.emplace_back(stored.labels, stored.label_names);
    std::size_t row = 0;
    for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
        std::vector<std::int8_t> values(added.labels.labels.data() + row,
                                        added.labels.labels.data() + row + plan.signals[i]);
        row += plan.signals[i];
        labeled.push_back(std::any_of(values.begin(), values.end(), [](std::int8_t v) { return v != LABEL_UNLABELED; }));
    }
    parts.push_back(std::move(added.labels));
    plan.labels = combine_cube_labels(std::move(parts));
    plan.unsupervised = decide_supervision(stored, plan, labeled, unsupervised, names);
    check_time_axes(time_axes_of(plan.provenance), time_axes_rule(strict));
    return plan;
}

// Rows [first_row, first_row + block.rows()) of the stored X into the block,
// re-padded to its width; rows past the stored ones are left as they are.
void fill_stored_rows(const stored_dataset& stored, std::size_t first_row, array2d<float>& block, float pad_value) {
    if (first_row >= stored.rows) return;
    const std::size_t count = std::min(block.rows(), stored.rows - first_row);
    if (stored.cols == block.cols()) {
        stored.contents.X_source->read_range(first_row, count, reinterpret_cast<unsigned char*>(block.data()));
        return;
    }
    array2d<float> rows(count, stored.cols, uninitialized);
    if (!rows.empty()) stored.contents.X_source->read_range(first_row, count, reinterpret_cast<unsigned char*>(rows.data()));
    for (std::size_t r = 0; r < count; ++r) {
        std::copy_n(rows.row(r), stored.cols, block.row(r));
        std::fill(block.row(r) + stored.cols, block.row(r) + block.cols(), pad_value);
    }
}

// The stored X opened for copying its chunks as they are, when the grown X
// holds them unchanged: same width and chunk rows, deflated. Its whole chunks
// are copied; the partial last one is packed again with the rows after it.
struct raw_chunks {
    H5::H5File file;
    H5::DataSet X;
    row_chunk_layout layout;
    std::size_t whole = 0;
};

std::optional<raw_chunks> open_raw_chunks(const fs::path& path, const stored_dataset& stored,
                                          const conversion_plan& plan) {
    if (stored.cols != plan.maxlen || stored.rows == 0) return std::nullopt;
    raw_chunks raw{H5::H5File(narrow_path(path), H5F_ACC_RDONLY), {}, {}, 0};
    raw.X = open_stored_dataset(raw.file, "X");
    const std::optional<row_chunk_layout> layout =
        whole_row_chunk_layout(raw.X, stored.rows, stored.cols, H5::PredType::NATIVE_FLOAT);
    if (!layout || !layout->deflated || layout->chunk_rows != plan.chunk_rows) return std::nullopt;
    raw.layout = *layout;
    raw.whole = stored.rows / layout->chunk_rows;
    return raw;
}

// Rows [first, first + rows) of the grown X, from the stored X and the inputs,
// packed as chunks. Any thread.
std::vector<packed_chunk> pack_rows(const stored_dataset& stored, const conversion_plan& plan, std::size_t first,
                                    std::size_t rows) {
    ensure_hdf5_runtime();
    array2d<float> block(rows, plan.maxlen, uninitialized);
    fill_stored_rows(stored, first, block, plan.pad_value);
    fill_planned_rows(plan, plan.pad_value, first, block);
    return deflate_row_chunks(block.data(), block.rows(), plan.maxlen * sizeof(float), plan.chunk_rows,
                              deflate_level);
}

// Writes the grown X: the stored chunks copied as they are on the calling
// thread while the rows after them are packed, a slab at a time, on a second
// one. Returns the chunks copied. `rows_done(row)` follows each slab.
std::size_t write_grown_X(const fs::path& path, const stored_dataset& stored, const conversion_plan& plan,
                          const H5::DataSet& X, const std::function<void(std::size_t)>& rows_done) {
    std::optional<raw_chunks> raw = open_raw_chunks(path, stored, plan);
    const std::size_t whole = raw ? raw->whole : 0;
    const std::size_t step = chunks_per_step * plan.chunk_rows;
    std::size_t next_first = whole * plan.chunk_rows, pending_first = 0;
    prefetch<std::vector<packed_chunk>> pending;  // runtime/prefetch.hpp
    const auto launch = [&] {
        if (next_first >= plan.total) return;
        pending_first = next_first;
        const std::size_t rows = std::min(step, plan.total - next_first);
        pending.start([&, first = next_first, rows] { return pack_rows(stored, plan, first, rows); });
        next_first += rows;
    };
    const auto write_pending = [&] {
        write_packed_row_chunks(X, pending.take(), plan.chunk_rows, pending_first);
        rows_done(std::min(plan.total, pending_first + step));
        launch();
    };
    launch();
    std::size_t copied = 0;
    while (copied < whole) {
        interruption_point();
        std::vector<packed_chunk> run;
        for (std::size_t k = copied; k < std::min(whole, copied + copies_per_step); ++k) {
            packed_chunk chunk;
            // A chunk never written (not one of ours) is packed from its rows.
            if (!read_stored_chunk(raw->X, raw->layout, k, chunk))
                chunk = std::move(pack_rows(stored, plan, k * plan.chunk_rows, plan.chunk_rows).front());
            run.push_back(std::move(chunk));
        }
        write_packed_row_chunks(X, run, plan.chunk_rows, copied * plan.chunk_rows);
        copied += run.size();
        if (pending.ready()) write_pending();
    }
    while (pending.pending()) {
        interruption_point();
        write_pending();
    }
    return copied;
}

}  // namespace

append_result append_to_h5samd(const fs::path& path, const std::vector<fs::path>& inputs, duplicate_policy duplicates,
                               std::optional<bool> unsupervised, const conversion_progress& progress, bool strict,
                               const std::vector<std::string>& sources) {
    check_conversion_paths(inputs, path);
    if (!sources.empty() && sources.size() != inputs.size())
        throw std::invalid_argument("append: " + std::to_string(sources.size()) + " source names for " +
                                    std::to_string(inputs.size()) + " inputs");
    const auto name_of = [&](std::size_t i) { return sources.empty() ? narrow_path(inputs[i]) : sources[i]; };
    ensure_hdf5_runtime();
    // Held from the read of the stored dataset to the rename of the grown
    // one: a second append waits and then grows what the first one wrote.
    const write_lock lock(operation, path);
    const stored_dataset stored = read_stored(path);
    const std::size_t stored_cubes = stored.contents.cube_shapes.size();
    // Duplicates are found by the stored digests: without them only 'keep' can append.
    if (!stored.contents.provenance_unreadable.empty() && duplicates != duplicate_policy::keep)
        throw_storage_error(operation, path,
                            "the provenance cannot be read (" + stored.contents.provenance_unreadable +
                                "), so the inputs cannot be checked for duplicates of the stored cubes; append "
                                "with duplicates 'keep' to add them without that check");

    // Summaries (with digests) of every input; duplicates by digest.
    append_result result;
    std::map<std::string, std::size_t> known;  // digest -> cube
    for (std::size_t i = 0; i < stored_cubes; ++i)
        if (stored.contents.provenance[i]) known.emplace(stored.contents.provenance[i]->digest, i);
    std::vector<fs::path> kept;
    std::vector<std::string> kept_names;
    std::vector<h5sam_summary> summaries;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        h5sam_summary summary = summarize_h5sam(inputs[i]);
        if (progress) progress(i + 1, inputs.size());
        const auto same = known.find(summary.digest);
        if (same != known.end() && duplicates != duplicate_policy::keep) {
            if (duplicates == duplicate_policy::error)
                throw std::invalid_argument(name_of(i) + " duplicates cube " +
                                            std::to_string(same->second) + " of the dataset (SHA-256 " +
                                            summary.digest + ").");
            result.skipped.push_back({inputs[i], same->second});
            warn(name_of(i) + " is already in the dataset (cube " + std::to_string(same->second) +
                 ", same SHA-256 digest); skipped.");
            continue;
        }
        known.emplace(summary.digest, stored_cubes + kept.size());
        kept.push_back(inputs[i]);
        kept_names.push_back(name_of(i));
        summaries.push_back(std::move(summary));
    }
    if (kept.empty()) return result;

    const conversion_plan plan = plan_append(stored, kept, std::move(summaries), unsupervised, strict, kept_names);
    // The stored rows keep their numbers, so the stored split still holds; the
    // new rows join neither side until the caller splits again.
    const std::optional<stored_split>& split = stored.contents.split;
    if (split)
        warn("The dataset keeps its stored split; the " + std::to_string(kept.size()) + " appended cube" +
             (kept.size() == 1 ? " is" : "s are") + " in neither its training nor its test rows (split again to "
             "use them).");
    write_h5_file_atomically(operation, path, [&](H5::H5File& file) {
        const H5::DataSet X = create_2d_dataset(file, "X", plan.total, plan.maxlen, H5::PredType::NATIVE_FLOAT);
        std::size_t reported = 0;
        const auto report_inputs = [&](std::size_t rows_written) {
            while (progress && reported < plan.inputs.size() &&
                   plan.first_rows[reported] + plan.signals[reported] <= rows_written)
                progress(++reported, plan.inputs.size());
        };
        result.copied_chunks = write_grown_X(path, stored, plan, X, report_inputs);
        report_inputs(plan.total);
        write_h5samd_lists(file, plan.labels.labels.vec(), plan.labels.label_names, plan.cube_shapes,
                           plan.cube_resolutions, plan.scanlens, plan.unsupervised, plan.provenance, plan.pad_value);
        if (split) write_stored_split(file, *split);
    });
    result.added = kept;
    return result;
}

}  // namespace orvane
