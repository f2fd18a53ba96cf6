// Grid transforms of a scan: rectangle selection, rotation and mirroring.
//
// A transform is a list of source signal indices (new signal k is old signal
// order[k]); the rows are copied whole into a new matrix, so the samples are
// never touched. Labels and starts follow the same list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scan/sam_scan.hpp"

namespace orvane {

namespace {

// Grid geometry of a scan whose shape has been checked (so both are >= 0).
struct grid {
    std::size_t lines;
    std::size_t cols;
};

grid grid_of(const sam_header& h) {
    return {static_cast<std::size_t>(h.nlines), static_cast<std::size_t>(h.scanspline)};
}

// New matrix whose row k is row order[k] of `rows`; every index must be valid.
array2d<std::int8_t> gather_rows(const array2d<std::int8_t>& rows, const std::vector<std::size_t>& order) {
    array2d<std::int8_t> out(order.size(), rows.cols(), uninitialized);
    const std::size_t n = rows.cols();
    for (std::size_t k = 0; k < order.size(); ++k) std::copy_n(rows.row(order[k]), n, out.row(k));
    return out;
}

template <class T>
std::vector<T> gather(const std::vector<T>& values, const std::vector<std::size_t>& order) {
    std::vector<T> out(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) out[k] = values[order[k]];
    return out;
}

// Clockwise quarter turns (0..3) of `degrees`; throws unless a multiple of 90.
int quarter_turns(std::int32_t degrees) {
    const int d = ((degrees % 360) + 360) % 360;  // mathematical modulo: -90 -> 270
    if (d % 90 != 0) throw std::invalid_argument("degrees must be 90, 180, or 270.");
    return d / 90;
}

// Source index of every position of the rotated grid (row-major).
std::vector<std::size_t> rotation_order(grid g, int turns) {
    const std::size_t n = g.lines * g.cols;
    std::vector<std::size_t> order(n);
    if (turns == 2) {
        for (std::size_t k = 0; k < n; ++k) order[k] = n - 1 - k;
        return order;
    }
    // 90 and 270: the new grid has g.cols lines of g.lines columns.
    for (std::size_t r = 0; r < g.cols; ++r)
        for (std::size_t c = 0; c < g.lines; ++c)
            order[r * g.lines + c] = turns == 1 ? (g.lines - 1 - c) * g.cols + r : c * g.cols + (g.cols - 1 - r);
    return order;
}

std::vector<std::size_t> mirror_order(grid g, sam_scan::mirror_axis axis) {
    std::vector<std::size_t> order(g.lines * g.cols);
    for (std::size_t r = 0; r < g.lines; ++r)
        for (std::size_t c = 0; c < g.cols; ++c)
            order[r * g.cols + c] = axis == sam_scan::mirror_axis::x ? r * g.cols + (g.cols - 1 - c)
                                                                     : (g.lines - 1 - r) * g.cols + c;
    return order;
}

// Moves the signals and, when they hold one entry per signal, the labels and
// the starts by `order`. Everything is built before anything is installed.
// The label values are written back into the existing buffer, so label views
// follow; lists of another length are left as they are.
void reorder_signals(sam_scan& scan, const std::vector<std::size_t>& order) {
    const std::size_t n = order.size();
    std::vector<std::int8_t> labels;
    if (scan.samlabels.size() == n) labels = gather(scan.samlabels.labels.vec(), order);
    const bool move_starts = scan.starts && scan.starts->size() == n;
    shared_vector<std::int32_t> starts;
    if (move_starts) starts = shared_vector<std::int32_t>(gather(scan.starts->vec(), order));

    scan.permute_signals(order);
    std::copy(labels.begin(), labels.end(), scan.samlabels.labels.data());
    if (move_starts) *scan.starts = std::move(starts);
}

}  // namespace

sam_scan sam_scan::rectangle_select(std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                                    std::int64_t col_end) {
    load();
    if (line_start < 0 || line_start >= line_end || line_end > header.nlines)
        throw std::invalid_argument("Line range out of bounds for nlines=" + std::to_string(header.nlines));
    if (col_start < 0 || col_start >= col_end || col_end > header.scanspline)
        throw std::invalid_argument("Column range out of bounds for cols=" + std::to_string(header.scanspline));
    check_shape();
    check_one_start_per_signal();

    const auto cols = static_cast<std::size_t>(header.scanspline);
    std::vector<std::size_t> picked;
    picked.reserve(static_cast<std::size_t>((line_end - line_start) * (col_end - col_start)));
    for (auto i = static_cast<std::size_t>(line_start); i < static_cast<std::size_t>(line_end); ++i)
        for (auto j = static_cast<std::size_t>(col_start); j < static_cast<std::size_t>(col_end); ++j)
            picked.push_back(i * cols + j);

    sam_labels labels = samlabels.take(picked);
    start_indices picked_starts;
    if (starts) picked_starts = shared_vector<std::int32_t>(gather(starts->vec(), picked));
    sam_header cropped = header;
    cropped.nlines = line_end - line_start;
    cropped.scanspline = col_end - col_start;
    return from_data(gather_rows(data, picked), std::move(cropped), std::move(picked_starts), std::move(labels));
}

void sam_scan::rotate(std::int32_t degrees) {
    load();
    const int turns = quarter_turns(degrees);
    if (turns == 0) return;
    check_shape();
    reorder_signals(*this, rotation_order(grid_of(header), turns));
    if (turns != 2) std::swap(header.nlines, header.scanspline);
}

sam_scan sam_scan::rotated(std::int32_t degrees) {
    load();
    if (quarter_turns(degrees) != 0) check_shape();  // refuse before copying
    sam_scan copy(*this);
    copy.rotate(degrees);
    return copy;
}

void sam_scan::mirror(mirror_axis axis) {
    load();
    check_shape();
    reorder_signals(*this, mirror_order(grid_of(header), axis));
}

sam_scan sam_scan::mirrored(mirror_axis axis) {
    load();
    check_shape();
    sam_scan copy(*this);
    copy.mirror(axis);
    return copy;
}

void sam_scan::check_one_start_per_signal() const {
    if (starts && starts->size() != data.rows())
        throw std::invalid_argument("Length of starts must match the number of scans (nlines * cols).");
}

void sam_scan::permute_signals(const std::vector<std::size_t>& order) {
    load();
    if (order.size() != data.rows()) throw std::out_of_range("permute_signals: one index per signal expected");
    for (std::size_t i : order)
        if (i >= data.rows()) throw std::out_of_range("permute_signals: signal index out of range");
    data = gather_rows(data, order);
    origin.reset();  // the signals no longer lie where the file has them
}

}  // namespace orvane
