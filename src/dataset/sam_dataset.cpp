#include "dataset/sam_dataset.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "dataset/pooling.hpp"
#include "dsp/preprocessing.hpp"
#include "model/boundary_checks.hpp"
#include "model/messages.hpp"
#include "storage/atomic_file.hpp"

namespace orvane {

namespace {

// ---- cube rows -------------------------------------------------------------------

[[noreturn]] void throw_cube_index_error() { throw std::out_of_range(messages::cube_index); }

// Signals of one cube, from its sign-extended shape entries.
std::int64_t cube_size(const cube_shape& shape) {
    return std::int64_t{shape.first} * std::int64_t{shape.second};
}

struct cube_rows {
    std::size_t first = 0;
    std::size_t nlines = 0;
    std::size_t cols = 0;
    std::size_t count() const { return nlines * cols; }
};

// The rows of cube `id` inside a stored buffer of `stored_rows` rows. The
// shapes of a loaded file need not match its matrices, so the range itself is
// checked, not only the id.
cube_rows rows_of_cube(const std::vector<cube_shape>& shapes, std::int32_t id, std::size_t stored_rows) {
    if (id < 0 || static_cast<std::size_t>(id) >= shapes.size()) throw_cube_index_error();
    std::int64_t offset = 0;
    for (std::int32_t k = 0; k < id; ++k)
        if (__builtin_add_overflow(offset, cube_size(shapes[k]), &offset)) throw_cube_index_error();
    const auto [nlines, cols] = shapes[static_cast<std::size_t>(id)];
    if (offset < 0 || nlines < 0 || cols < 0) throw_cube_index_error();
    const cube_rows rows{static_cast<std::size_t>(offset), static_cast<std::size_t>(nlines),
                         static_cast<std::size_t>(cols)};
    if (rows.first > stored_rows || rows.count() > stored_rows - rows.first) throw_cube_index_error();
    return rows;
}

// Cube `id` of a row-matrix as a (nlines, cols, width) block: one contiguous copy.
array3d<float> cube_block(const array2d<float>& matrix, const std::vector<cube_shape>& shapes, std::int32_t id) {
    const cube_rows rows = rows_of_cube(shapes, id, matrix.rows());
    array3d<float> block(rows.nlines, rows.cols, matrix.cols());
    std::copy_n(matrix.row(rows.first), rows.count() * matrix.cols(), block.data());
    return block;
}

// Room for one entry per grid position of every cube. A loaded file's shapes
// may claim far more positions than its matrix holds: counting them first makes
// an impossible claim fail at once (OverflowError, or MemoryError from the
// reservation) instead of after memory has been filled entry by entry.
template <class T>
void reserve_grid_positions(std::vector<T>& out, const std::vector<cube_shape>& shapes) {
    std::uint64_t total = 0;
    for (const cube_shape& shape : shapes) {
        const std::int64_t n = cube_size(shape);
        if (n > 0 && __builtin_add_overflow(total, static_cast<std::uint64_t>(n), &total))
            total = std::numeric_limits<std::uint64_t>::max();
    }
    if (total > out.max_size()) throw std::overflow_error("cube shapes describe too many signals");
    detail::require_memory(static_cast<std::size_t>(total) * sizeof(T));
    out.reserve(static_cast<std::size_t>(total));
}

// Calls visit(cube id, j, cols) for every grid position j of every cube, in
// row order (j is the row's index inside its cube).
template <class Visit>
void for_each_grid_position(const std::vector<cube_shape>& shapes, Visit&& visit) {
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const std::int64_t n = cube_size(shapes[i]);
        for (std::int64_t j = 0; j < n; ++j) visit(static_cast<std::int32_t>(i), j, shapes[i].second);
    }
}

// ---- preprocessing strategies ---------------------------------------------------

namespace pp = preprocessing;

// A strategy writes its result into a buffer from output(rows, cols).
using strategy = array2d<float> (*)(array2d_view<float>, const preprocess_params&, array2d<float>& spare);

// The buffer for a result of rows x cols: the spare when it has that shape and
// nothing else holds it (an array viewing it must never see it change), else
// a fresh one. The spare is used up either way.
array2d<float> output_buffer(array2d<float>& spare, std::size_t rows, std::size_t cols) {
    array2d<float> out = std::exchange(spare, array2d<float>());
    if (out.rows() == rows && out.cols() == cols && out.storage().use_count() == 1) return out;
    out = array2d<float>();
    return array2d<float>(rows, cols, uninitialized);
}

// The result of into(out) for an output of x's shape.
template <class Into>
array2d<float> same_shape(array2d_view<float> x, array2d<float>& spare, Into&& into) {
    array2d<float> out = output_buffer(spare, x.rows, x.cols);
    into(out.span());
    return out;
}

// Integer parameters reach the primitives as unsigned 64-bit values; a negative
// one is refused here (converted, it would be a huge count).
std::uint64_t u64(std::int64_t v, const char* name) {
    if (v < 0)
        throw std::invalid_argument("'" + std::string(name) + "' must not be negative, got " + std::to_string(v));
    return static_cast<std::uint64_t>(v);
}

// "Greater than zero" tests that a NaN passes: the primitive then rejects it.
bool not_positive(double v) { return v <= 0.0; }

array2d<float> lp_strategy(array2d_view<float> x, const preprocess_params& p, array2d<float>& spare) {
    if (not_positive(p.cutoff) || not_positive(p.fs))
        throw std::invalid_argument("'cutoff' and 'fs' are required for 'lp'.");
    return same_shape(x, spare, [&](array2d_span<float> out) { pp::lp_into(x, p.cutoff, p.fs, out); });
}

array2d<float> bp_strategy(array2d_view<float> x, const preprocess_params& p, array2d<float>& spare) {
    if (not_positive(p.cutoff_low) || not_positive(p.cutoff_high) || not_positive(p.fs))
        throw std::invalid_argument("'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.");
    return same_shape(x, spare, [&](array2d_span<float> out) { pp::bp_into(x, p.cutoff_low, p.cutoff_high, p.fs, out); });
}

const std::pair<const char*, strategy> strategies[] = {
    {"lp", &lp_strategy},
    {"bp", &bp_strategy},
    {"normalize",
     [](array2d_view<float> x, const preprocess_params& p, array2d<float>& spare) {
         return same_shape(x, spare, [&](array2d_span<float> out) { pp::normalize_into(x, p.mode, out); });
     }},
    {"savgol",
     [](array2d_view<float> x, const preprocess_params& p, array2d<float>& spare) {
         const std::uint64_t window_length = u64(p.window_length, "window_length");
         const std::uint64_t polyorder = u64(p.polyorder, "polyorder");
         return same_shape(x, spare, [&](array2d_span<float> out) { pp::savgol_into(x, window_length, polyorder, out); });
     }},
    {"medfilt",
     [](array2d_view<float> x, const preprocess_params& p, array2d<float>& spare) {
         const std::uint64_t kernel_size = u64(p.kernel_size, "kernel_size");
         return same_shape(x, spare, [&](array2d_span<float> out) { pp::medfilt_into(x, kernel_size, out); });
     }},
    {"gate",
     [](array2d_view<float> x, const preprocess_params& p, array2d<float>&) {
         return pp::gate(x, u64(p.start, "start"), u64(p.end, "end"));
     }},
    {"detrend",
     [](array2d_view<float> x, const preprocess_params&, array2d<float>& spare) {
         return same_shape(x, spare, [&](array2d_span<float> out) { pp::detrend_into(x, out); });
     }},
    {"envelope",
     [](array2d_view<float> x, const preprocess_params&, array2d<float>& spare) {
         return same_shape(x, spare, [&](array2d_span<float> out) { pp::envelope_into(x, out); });
     }},
    {"moving_average",
     [](array2d_view<float> x, const preprocess_params& p, array2d<float>& spare) {
         const std::uint64_t window = u64(p.window, "window");
         return same_shape(x, spare, [&](array2d_span<float> out) { pp::moving_average_into(x, window, out); });
     }},
};

}  // namespace

// ---- build -------------------------------------------------------------------------

cube_provenance provenance_of_scan(const sam_scan& scan) {
    cube_provenance p;
    p.source = scan.path;
    p.digest = digest_of_scan(scan.data, scan.header);
    p.header = scan.header;
    p.label_names = scan.samlabels.label_names;
    p.library_version = library_version();
    p.converted_at = utc_timestamp();
    return p;
}

sam_dataset::sam_dataset(std::vector<sam_scan> handlers, float pad, std::optional<bool> requested_unsupervised,
                         bool strict) {
    if (handlers.empty()) throw std::invalid_argument(messages::no_handlers);

    // First pass: shapes and labels, so that X is allocated once and every
    // scan's rows go straight into it (no per-cube float copies).
    std::vector<sam_labels> cube_labels;
    std::vector<bool> cube_labeled;
    std::size_t total = 0, width = 0;
    for (sam_scan& scan : handlers) {
        scan.load();
        scan.check_shape();  // the rows below are indexed by the header's grid
        cube_shapes.emplace_back(static_cast<std::int32_t>(scan.header.nlines),
                                 static_cast<std::int32_t>(scan.header.scanspline));
        cube_resolutions.push_back(scan.header.resolution);
        scanlens.push_back(static_cast<std::int32_t>(scan.data.cols()));
        cube_labeled.push_back(scan.samlabels.is_labeled());
        cube_labels.push_back(sam_labels(scan.samlabels));  // a deep copy; a scan without signals has no labels
        provenance.push_back(provenance_of_scan(scan));
        total += scan.data.rows();
        width = std::max(width, scan.data.cols());
    }

    check_time_axes(time_axes_of(provenance), time_axes_rule(strict));

    pad_value = pad;
    X = array2d<float>(total, width, uninitialized);
    std::size_t offset = 0;
    for (sam_scan& scan : handlers) {
        widen_padded_rows(scan.data, pad_value, X.row(offset), width);
        offset += scan.data.rows();
        scan = sam_scan();  // its rows live in X now
    }

    unsupervised = decide_unsupervised(cube_labeled, requested_unsupervised);
    if (!unsupervised) labels = combine_cube_labels(std::move(cube_labels));
    reset_indices();
}

sam_dataset::sam_dataset(h5samd_contents&& contents)
    : X(std::move(contents.X)),
      labels(std::move(contents.labels)),
      cube_shapes(std::move(contents.cube_shapes)),
      cube_resolutions(std::move(contents.cube_resolutions)),
      scanlens(std::move(contents.scanlens)),
      stored_pad_value(contents.pad_value),
      unsupervised(contents.unsupervised),
      Z(std::move(contents.Z)),
      V(std::move(contents.V)),
      Z_names(std::move(contents.Z_names)),
      saved_split(std::move(contents.split)),
      provenance(std::move(contents.provenance)),
      X_source(std::move(contents.X_source)) {
    reset_indices();
}

void sam_dataset::reset_indices() {
    train_indices.resize(num_samples());
    std::iota(train_indices.begin(), train_indices.end(), std::int64_t{0});
    test_indices.clear();
    shuffled = false;
}

std::optional<std::size_t> sam_dataset::num_features() const {
    if (!Z) return std::nullopt;
    return Z->cols();
}

// ---- provenance ------------------------------------------------------------------

std::vector<spatial_record> sam_dataset::spatial() const {
    // A loaded file may list fewer resolutions than cubes.
    if (cube_resolutions.size() < cube_shapes.size())
        throw std::runtime_error("Data mismatch: fewer cube resolutions than cube shapes.");
    std::vector<spatial_record> records;
    reserve_grid_positions(records, cube_shapes);
    for_each_grid_position(cube_shapes, [&](std::int32_t cube, std::int64_t j, std::int32_t cols) {
        const double scale = cube_resolutions[static_cast<std::size_t>(cube)] * 0.001;
        // Grid indices are unsigned 64-bit values converted to double.
        const auto index = static_cast<std::uint64_t>(j);
        const auto per_line = static_cast<std::uint64_t>(std::int64_t{cols});
        records.push_back({cube, static_cast<float>(static_cast<double>(index % per_line) * scale),
                           static_cast<float>(static_cast<double>(index / per_line) * scale)});
    });
    return records;
}

std::vector<std::int32_t> sam_dataset::cube_ids() const {
    std::vector<std::int32_t> ids;
    reserve_grid_positions(ids, cube_shapes);
    for_each_grid_position(cube_shapes, [&](std::int32_t cube, std::int64_t, std::int32_t) { ids.push_back(cube); });
    return ids;
}

std::map<std::int32_t, std::int32_t> sam_dataset::cube_counts() const {
    std::map<std::int32_t, std::int32_t> counts;
    for (std::size_t i = 0; i < cube_shapes.size(); ++i) {
        // 32-bit signed product, wrapping like the stored type would.
        const auto product = static_cast<std::uint32_t>(cube_shapes[i].first) *
                             static_cast<std::uint32_t>(cube_shapes[i].second);
        counts[static_cast<std::int32_t>(i)] = static_cast<std::int32_t>(product);
    }
    return counts;
}

// ---- operations ------------------------------------------------------------------

void sam_dataset::preprocess(const std::string& name, const preprocess_params& params) {
    load_X();
    for (const auto& [strategy_name, run] : strategies)
        if (name == strategy_name) {
            array2d<float> result = run(X.view(), params, spare_X_.buffer);  // X replaced only on success
            spare_X_.buffer = std::exchange(X, std::move(result));
            // Kept only while nothing else holds it and the system has room for both.
            if (spare_X_.buffer.storage().use_count() != 1 ||
                spare_X_.buffer.size() * sizeof(float) > detail::available_memory() / 2)
                spare_X_.buffer = array2d<float>();
            return;
        }
    std::string known;
    for (const auto& entry : strategies) known += std::string(known.empty() ? "" : ", ") + "'" + entry.first + "'";
    throw std::invalid_argument("Unknown preprocess strategy: " + name + " (choose from " + known + ")");
}

array3d<float> sam_dataset::get_cube_X(std::int32_t id) const {
    load_X();
    return cube_block(X, cube_shapes, id);
}

array3d<float> sam_dataset::get_cube_Z(std::int32_t id) const {
    if (!Z) throw std::runtime_error("Z has not been built yet.");
    return cube_block(*Z, cube_shapes, id);
}

array3d<float> sam_dataset::get_cube_V(std::int32_t id) const {
    if (!V) throw std::runtime_error("V has not been set.");
    return cube_block(*V, cube_shapes, id);
}

array2d<std::int8_t> sam_dataset::get_cube_labels(std::int32_t id) const {
    const shared_vector<std::int8_t>& values = require_labels().labels;
    const cube_rows rows = rows_of_cube(cube_shapes, id, values.size());
    array2d<std::int8_t> block(rows.nlines, rows.cols);
    std::copy_n(values.data() + rows.first, rows.count(), block.data());
    return block;
}

namespace {

// The cube's labels in the label space of its source when every class the
// cube uses is named there at a position that is a label value; otherwise
// (names changed by a relabel since, or a source's list longer than label
// values reach) in the dataset's own.
sam_labels source_labels(const sam_labels& merged, std::size_t first, std::size_t count,
                         const std::optional<cube_provenance>& origin) {
    std::vector<std::int8_t> values(merged.labels.data() + first, merged.labels.data() + first + count);
    if (origin) {
        const sam_labels source({LABEL_UNLABELED}, origin->label_names);
        std::vector<std::int8_t> mapped(values.size());
        bool named = true;
        for (std::size_t i = 0; named && i < values.size(); ++i) {
            if (values[i] == LABEL_UNLABELED) {
                mapped[i] = LABEL_UNLABELED;
                continue;
            }
            mapped[i] = source.name_to_value(merged.label_name_val(values[i]));
            named = mapped[i] != LABEL_UNLABELED;
        }
        if (named) return sam_labels(std::move(mapped), origin->label_names);
    }
    return sam_labels(std::move(values), merged.label_names);
}

}  // namespace

sam_scan sam_dataset::get_cube_scan(std::int32_t id) const {
    const cube_rows rows = rows_of_cube(cube_shapes, id, num_samples());
    const auto cube = static_cast<std::size_t>(id);
    const std::optional<cube_provenance>& origin = cube < provenance.size() ? provenance[cube] : std::nullopt;
    const std::size_t scanlen = cube < scanlens.size() && scanlens[cube] >= 0 ? static_cast<std::size_t>(scanlens[cube]) : maxlen();
    const std::size_t width = std::min(scanlen, maxlen());

    std::vector<std::int64_t> wanted(rows.count());
    std::iota(wanted.begin(), wanted.end(), static_cast<std::int64_t>(rows.first));
    const array2d<float> values = X_source ? read_rows(wanted) : array2d<float>();
    const auto row_of = [&](std::size_t r) { return X_source ? values.row(r) : X.row(rows.first + r); };
    array2d<std::int8_t> data(rows.count(), width, uninitialized);
    for (std::size_t r = 0; r < rows.count(); ++r) {
        const float* source = row_of(r);
        for (std::size_t c = 0; c < width; ++c) {
            if (!is_integer_in(source[c], -128.0, 127.0))
                throw std::invalid_argument("get_cube_scan: " +
                                            not_exact_message("X[" + std::to_string(rows.first + r) + ", " +
                                                                  std::to_string(c) + "]",
                                                              source[c], "int8", -128, 127) +
                                            " (X no longer holds the cube's samples)");
            data(r, c) = static_cast<std::int8_t>(source[c]);
        }
    }

    sam_header header;
    if (origin) header = origin->header;
    header.nlines = static_cast<std::int64_t>(rows.nlines);
    header.scanspline = static_cast<std::int64_t>(rows.cols);
    header.scanlen = static_cast<std::int64_t>(width);
    if (!origin && cube < cube_resolutions.size()) header.resolution = cube_resolutions[cube];
    std::optional<sam_labels> cube_labels;
    if (labels && labels->size() == num_samples() && rows.count() > 0)
        cube_labels = source_labels(*labels, rows.first, rows.count(), origin);
    sam_scan scan = sam_scan::from_data(std::move(data), std::move(header), std::nullopt, std::move(cube_labels));
    if (origin) scan.path = origin->source;
    return scan;
}

void sam_dataset::set_Z(std::optional<array2d<float>> features) {
    Z = std::move(features);
    Z_names.clear();
}

void sam_dataset::set_Z_names(std::vector<std::string> names) {
    if (!names.empty() && !Z) throw std::invalid_argument("Z_names names the columns of Z, and Z is None.");
    if (!names.empty() && names.size() != Z->cols())
        throw std::invalid_argument("Z_names holds " + std::to_string(names.size()) + " names for the " +
                                    std::to_string(Z->cols()) + " columns of Z.");
    Z_names = std::move(names);
}

const sam_labels& sam_dataset::require_labels() const {
    if (!labels) throw std::runtime_error("This dataset is unsupervised. Labels are not available.");
    return *labels;
}

sam_labels& sam_dataset::require_labels() {
    return const_cast<sam_labels&>(static_cast<const sam_dataset*>(this)->require_labels());
}

std::size_t sam_dataset::num_classes() const { return require_labels().num_classes(); }

std::map<std::string, std::uint64_t> sam_dataset::class_distribution() const {
    return require_labels().class_distribution();
}

std::vector<std::int8_t> sam_dataset::to_binary(const label_value_or_name& positive_label) const {
    return require_labels().to_binary(positive_label);
}

array2d<float> sam_dataset::to_one_hot() const { return require_labels().to_one_hot(); }

void sam_dataset::relabel(const relabel_mapping& mapping) { require_labels().relabel(mapping); }

std::vector<std::string> sam_dataset::label_names() const { return require_labels().label_names; }

// ---- files -------------------------------------------------------------------------

void sam_dataset::save(const std::filesystem::path& path) const {
    load_X();
    write_h5samd(path, X, labels, cube_shapes, cube_resolutions, scanlens, unsupervised, Z, V, provenance,
                 stored_pad_value.value_or(pad_value), Z_names, split_to_store());
}

sam_dataset sam_dataset::load(const std::filesystem::path& path, bool mmap) {
    // Remembered as an absolute path: append() must grow this file even
    // after the process changed its working folder.
    const std::filesystem::path absolute = absolute_path(path);
    sam_dataset dataset(read_h5samd(path, mmap));
    dataset.file = absolute;
    return dataset;
}

}  // namespace orvane
