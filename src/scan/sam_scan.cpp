/*
 * Builds, loads, images, relabels and saves one grid of int8 signals. The signals sit either in
 * `data` or behind an on-disk handle, `lazy_source` or `mapped_source`; load() fills `data` and
 * drops the handle, so methods here that index rows call load() and then check_shape() first.
 * `origin` ties a scan to its file: from_file sets it when the file held still during the read,
 * source_file() compares it with the disk again, and copies and header or path changes lose it.
 * The images go through grid_image, which reduces the rows in parallel to one value per signal.
 */
#include "scan/sam_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "model/boundary_checks.hpp"
#include "model/messages.hpp"
#include "runtime/parallel.hpp"
#include "runtime/simd.hpp"
#include "scan/row_reductions.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace {


[[noreturn]] void throw_index_error() { throw std::out_of_range(messages::scan_index); }

// Copying and assigning read the source's signals; loading is the one
// change a read makes to a scan, so it is allowed through a const source.
const sam_scan& loaded_source(const sam_scan& scan) {
    const_cast<sam_scan&>(scan).load();
    return scan;
}

// The per-row values of the absmax and power images.
std::int8_t row_absmax(const std::int8_t* x, std::size_t n) {
    // The minimum is taken as int before narrowing; casting 128 straight to int8 would give -128.
    return static_cast<std::int8_t>(std::min(127, row_magnitude(x, n)));  // 128 saturates
}

// The integer sum is exact and converts to double without loss below 2^53, so the only rounding is
// the final one to float.
float row_power(const std::int8_t* x, std::size_t n) { return static_cast<float>(static_cast<double>(row_energy(x, n))); }

// One value per signal, value(samples, count), laid out on the
// (nlines, scanspline) grid of `out`; the caller has checked the scan's shape.
template <class T, class Value>
void grid_image(const sam_scan& scan, array2d_span<T> out, Value value) {
    const array2d<std::int8_t>& data = scan.data;
    // Overlap is refused because iterations write `out` while others are still reading signals.
    check_output(out, static_cast<std::size_t>(scan.header.nlines), static_cast<std::size_t>(scan.header.scanspline),
                 data.data(), data.size(), in_place::refused);
    parallel_for(data.rows(), per_iteration(data.cols(), sample_cost::reduce),
                 [&](std::size_t i) { out.data[i] = value(data.row(i), data.cols()); });
}

// A fresh image of the scan's grid filled by into(out), once the scan is loaded and checked.
template <class T, class Into>
array2d<T> fresh_image(sam_scan& scan, Into&& into) {
    scan.load();
    // Must precede the allocation, which takes its size from header values that only this check
    // ties to the matrix.
    scan.check_shape();
    array2d<T> image(static_cast<std::size_t>(scan.header.nlines), static_cast<std::size_t>(scan.header.scanspline),
                     uninitialized);
    // The image starts uninitialized, so `into` has to write every element; grid_image does, as
    // the row count equals nlines * scanspline.
    into(image.span());
    return image;
}

}  // namespace

// `data` is the first member, so `other` is loaded before any other field is copied. The handles,
// `origin`, `file_closed` and the lock are left at their defaults: the copy holds no file and is
// not tied to one.
sam_scan::sam_scan(const sam_scan& other)
    : data(loaded_source(other).data),
      header(other.header),
      samlabels(other.samlabels),
      starts(other.starts),
      path(other.path) {}

sam_scan& sam_scan::operator=(const sam_scan& other) {
    assign(other);
    return *this;
}

// ---- construction ----

sam_scan sam_scan::from_data(array2d<std::int8_t> data, sam_header header, start_indices starts,
                             std::optional<sam_labels> samlabels) {
    if (!header.describes(data.rows(), data.cols())) throw std::invalid_argument(messages::data_mismatch);
    if (samlabels) check_one_per_signal("labels", samlabels->size(), data.rows());
    if (starts) check_one_per_signal("starts", starts->size(), data.rows());
    sam_scan scan;
    // Reads the row count from `data`, so it has to stay ahead of the move below.
    scan.samlabels = samlabels ? std::move(*samlabels) : sam_labels::create_unlabeled(data.rows());
    scan.data = std::move(data);
    scan.header = std::move(header);
    scan.starts = std::move(starts);
    return scan;
}

sam_scan sam_scan::from_file(const std::filesystem::path& path, bool mmap) {
    if (kind_of_file(path) != file_kind::h5sam) {
        std::string hint;
        if (kind_of_file(path) == file_kind::h5samd) hint = " (use SAMDataset.load for .h5samd files)";
        throw std::invalid_argument(messages::unsupported_format(narrow_path(path)) + hint);
    }
    // The state of the file before and after the read: a scan read while
    // the file was being replaced is not known to be either version of it.
    const std::filesystem::path absolute = absolute_path(path);
    const std::optional<file_identity> before = identity_of(absolute);
    sam_scan scan;
    if (mmap) {
        h5sam_lazy_contents contents = read_h5sam_lazy(path);
        scan.header = std::move(contents.header);
        scan.samlabels = std::move(contents.samlabels);
        scan.starts = std::move(contents.starts);
        // A non-null handle is what marks the scan as not loaded; `data` stays empty until load().
        scan.lazy_source = std::make_unique<h5sam_data_source>(std::move(contents.source));
    } else {
        h5sam_contents contents = read_h5sam(path);
        // This replaces the whole scan with one whose path and origin are empty, so both are set
        // only afterwards.
        scan = from_data(std::move(contents.data), std::move(contents.header), std::move(contents.starts),
                         std::move(contents.samlabels));
    }
    scan.path = narrow_path(absolute);
    const std::optional<file_identity> after = identity_of(absolute);
    // Without a match the scan is still returned, but source_file() stays empty and
    // save_predictions refuses it.
    if (before && after && *before == *after) scan.origin = source_file_record{absolute, *after};
    return scan;
}

std::optional<std::filesystem::path> sam_scan::source_file() const {
    if (!origin) return std::nullopt;
    // Read afresh on each call; a file whose identity cannot be obtained counts as changed.
    const std::optional<file_identity> now = identity_of(origin->path);
    if (!now || *now != origin->identity) return std::nullopt;
    return origin->path;
}

void sam_scan::save_predictions(const std::string& name, const stored_predictions& predictions) {
    const std::optional<std::filesystem::path> file = source_file();
    if (!file)
        throw std::invalid_argument(
            "save_predictions: this scan is not the file it was read from (it was built from data, copied, "
            "transformed, rebuilt from a dataset, or the file changed on disk); write to a file with "
            "orvane.io.write_predictions instead");
    // The file could change after source_file() looked at it, so the recorded state goes along for
    // the writer to compare under its own lock.
    const stored_file_state written = write_stored_predictions(
        *file, name, predictions,
        stored_file_state{origin->identity.size, origin->identity.mtime_ns, origin->identity.inode});
    // Only the predictions group was added: the scan still is the file as written.
    const std::optional<file_identity> now = identity_of(*file);
    // The new identity is adopted only if the disk shows exactly the state the write reported.
    // Otherwise the predictions are written but the scan loses its source file, and a further save
    // throws.
    if (now && now->size == written.size && now->mtime_ns == written.mtime_ns && now->inode == written.inode)
        origin->identity = *now;
    else
        origin.reset();
}

void sam_scan::set_header(sam_header new_header) {
    header = std::move(new_header);
    origin.reset();
}

void sam_scan::set_path(std::string new_path) {
    path = std::move(new_path);
    origin.reset();
}

sam_scan sam_scan::from_source(std::unique_ptr<row_source> source, sam_header header, bool lazy,
                               start_indices starts, std::optional<sam_labels> samlabels) {
    const std::size_t rows = source->rows(), cols = source->cols();
    if (!header.describes(rows, cols)) throw std::invalid_argument(messages::data_mismatch);
    // Taken now because the lazy branch moves `source` into the scan.
    const std::string file = narrow_path(source->path());
    if (!lazy) {
        array2d<std::int8_t> data(rows, cols, uninitialized);
        source->for_each_block({}, data.data());
        sam_scan scan = from_data(std::move(data), std::move(header), std::move(starts), std::move(samlabels));
        scan.path = file;
        return scan;
    }
    // The lazy branch does not pass through from_data, so it repeats those checks against the
    // source's row count.
    if (samlabels) check_one_per_signal("labels", samlabels->size(), rows);
    if (starts) check_one_per_signal("starts", starts->size(), rows);
    sam_scan scan;
    scan.samlabels = samlabels ? std::move(*samlabels) : sam_labels::create_unlabeled(rows);
    scan.header = std::move(header);
    scan.starts = std::move(starts);
    scan.mapped_source = std::move(source);
    scan.path = file;
    return scan;
}

// ---- state ----

void sam_scan::check_file_open() const {
    if (file_closed)
        throw std::runtime_error("The scan was closed before its signals were loaded (" + path +
                                 "); open the file again to use them.");
}

void sam_scan::load() {
    if (mapped_source) {
        check_file_open();
        array2d<std::int8_t> rows(mapped_source->rows(), mapped_source->cols(), uninitialized);
        mapped_source->for_each_block({}, rows.data());  // throws before anything changes
        data = std::move(rows);
        // Dropped last: without a handle the scan counts as loaded and later load() calls return
        // at once.
        mapped_source.reset();
        return;
    }
    if (!lazy_source) return;
    check_file_open();
    data = read_h5sam_data(*lazy_source);  // throws before anything changes
    lazy_source.reset();
}

void sam_scan::close() {
    // The handle is kept after closing, so num_signals() still answers and load() throws instead
    // of taking the empty `data` for a loaded scan.
    if (mapped_source && !file_closed) {
        mapped_source->close();
        file_closed = true;
        return;
    }
    if (!lazy_source || file_closed) return;
    // The dataset goes first, since an HDF5 file can stay open while objects in it are open.
    lazy_source->dataset.close();
    lazy_source->file.close();
    file_closed = true;
}

std::size_t sam_scan::num_signals() const {
    if (mapped_source) return mapped_source->rows();
    return lazy_source ? lazy_source->rows : data.rows();
}

void sam_scan::check_shape() const {
    if (!header.describes(data.rows(), data.cols())) throw std::invalid_argument(messages::data_mismatch);
}

// ---- signal views ----

signal_view sam_scan::scan(std::size_t index) {
    // Tested against the on-disk row count, so a bad index fails without reading the signals.
    if (index >= num_signals()) throw_index_error();
    load();
    check_shape();
    if (index >= data.rows()) throw_index_error();  // the stored extent may differ from the one opened
    return {data.row(index), data.cols()};
}

signal_view sam_scan::scan(std::int64_t line, std::int64_t col) {
    // Negative values must be refused before the casts to size_t below, which would turn them into
    // huge indexes.
    if (line < 0 || col < 0 || line >= header.nlines || col >= header.scanspline) throw_index_error();
    load();
    check_shape();
    const auto index = static_cast<std::size_t>(line) * static_cast<std::size_t>(header.scanspline) +
                       static_cast<std::size_t>(col);
    return {data.row(index), data.cols()};
}

// ---- derived data ----

std::vector<double> sam_scan::time(std::optional<std::size_t> index) const {
    if (starts && index) {
        if (*index >= starts->size()) throw_index_error();
        const std::int64_t start = (*starts)[*index];
        // A start of 0 or -1 (unaligned) falls through to the unshifted axis.
        if (start > 0) {
            // The end saturates instead of overflowing for an absurd scanlen.
            constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
            // Start 100 with scanlen 2000 ends at 2100. The subtraction cannot overflow because
            // start is positive here.
            const std::int64_t end = header.scanlen > largest - start ? largest : start + header.scanlen;
            return header.time(start, end);
        }
    }
    return header.time(0, -1);
}

void sam_scan::image_max_into(array2d_span<std::int8_t> out) {
    // grid_image takes a const scan and uses `data` as it finds it, so loading and checking happen
    // here.
    load();
    check_shape();
    grid_image(*this, out, row_max);
}

void sam_scan::image_absmax_into(array2d_span<std::int8_t> out) {
    load();
    check_shape();
    grid_image(*this, out, row_absmax);
}

void sam_scan::image_power_into(array2d_span<float> out) {
    load();
    check_shape();
    grid_image(*this, out, row_power);
}

array2d<std::int8_t> sam_scan::image_max() {
    // image_max_into repeats the load and the check; the second load finds no handle and returns.
    return fresh_image<std::int8_t>(*this, [&](array2d_span<std::int8_t> out) { image_max_into(out); });
}

array2d<std::int8_t> sam_scan::image_absmax() {
    return fresh_image<std::int8_t>(*this, [&](array2d_span<std::int8_t> out) { image_absmax_into(out); });
}

array2d<float> sam_scan::image_power() {
    return fresh_image<float>(*this, [&](array2d_span<float> out) { image_power_into(out); });
}

array2d<float> sam_scan::normalized_data() {
    load();
    check_shape();
    array2d<float> out(data.rows(), data.cols(), uninitialized);
    const std::size_t n = data.cols();
    // The factor is 1/128, a power of two, so scaling is exact: -128 becomes -1.0 and 127 becomes
    // 0.9921875.
    parallel_for(data.rows(), per_iteration(n, sample_cost::copy),
                 [&](std::size_t i) { widen_row(data.row(i), n, out.row(i), 0.0078125f); });
    return out;
}

// ---- labels, saving, replacing ----

void sam_scan::set_labels(std::vector<std::int8_t> labels, std::vector<std::string> label_names) {
    // All checks run on this candidate and the move comes last, so refused labels leave the
    // current ones in place.
    sam_labels candidate(std::move(labels), std::move(label_names));
    load();
    if (candidate.size() != data.rows()) check_one_per_signal("labels", candidate.size(), data.rows());
    // max + 1 taken as unsigned: a largest label of -1 always passes, one below -1 always fails.
    const auto needed = static_cast<std::uint64_t>(static_cast<std::int64_t>(candidate.max_label()) + 1);
    // A largest label of 3 needs 4 names and -1 needs 0; -2 wraps to 2^64 - 1, which no list
    // reaches. An empty name list skips the test.
    if (!candidate.label_names.empty() && candidate.label_names.size() < needed)
        throw std::invalid_argument("Length of label_names must be greater than the maximum label index.");
    candidate.verify_integrity();
    samlabels = std::move(candidate);
}

void sam_scan::set_samlabels(sam_labels labels) {
    // num_signals() comes from the handle while lazy, so unlike set_labels this does not load.
    check_one_per_signal("labels", labels.size(), num_signals());
    samlabels = std::move(labels);
}

void sam_scan::set_starts(start_indices new_starts) {
    // std::nullopt skips the check and removes the starts.
    if (new_starts) check_one_per_signal("starts", new_starts->size(), num_signals());
    starts = std::move(new_starts);
}

void sam_scan::to_h5sam(const std::filesystem::path& target) {
    // The writer takes `data` itself, so a lazy scan must be loaded; this happens even if the
    // extension is then refused.
    load();
    if (kind_of_file(target) != file_kind::h5sam) throw std::invalid_argument(messages::h5sam_output_path);
    write_h5sam(target, data, header, samlabels, starts);
}

void sam_scan::assign(const sam_scan& other) {
    // Returning early keeps `origin` and any handle, which going through a copy would drop.
    // Otherwise the copy is complete before this scan is replaced, so a failed load leaves it
    // unchanged.
    if (this == &other) return;
    *this = sam_scan(other);
}

// from_file finishes before the move assignment, so a failed read leaves the current scan intact.
void sam_scan::load_file(const std::filesystem::path& file) { *this = from_file(file, false); }

}  // namespace orvane
