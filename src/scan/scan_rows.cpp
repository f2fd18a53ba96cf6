// Row reads of a lazily opened scan: a few rows or every row streamed, leaving
// the scan on disk, and the streamed load.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/messages.hpp"
#include "scan/sam_scan.hpp"
#include "storage/chunked_rows.hpp"

namespace orvane {

namespace {

// The rows of a lazily opened scan's file, refused ("Data mismatch with
// header.") unless they fill the header's grid.
chunked_rows file_rows(const sam_scan& scan) {
    // The pointer is followed unchecked, so a caller must already know that lazy_source is set.
    const h5sam_data_source& file = *scan.lazy_source;
    // Comparing the recorded extent first refuses a mismatch before a reader is built on the
    // dataset.
    if (!scan.header.describes(file.rows, file.cols)) throw std::invalid_argument(messages::data_mismatch);
    chunked_rows source(file.file, file.dataset, H5::PredType::NATIVE_INT8, file.path, "read_h5sam_rows",
                        "'data' dataset must be 2-D");
    // The file's current extent, which may differ from the one opened.
    if (!scan.header.describes(source.rows(), source.cols())) throw std::invalid_argument(messages::data_mismatch);
    return source;
}

// An empty body stays an empty callback, which lets load_streamed fill its matrix without
// reporting blocks. Otherwise the result holds body by reference and must not outlive it; the
// callers here use it within a single call.
chunked_rows::block_body as_block_body(const sam_scan::row_block_body& body, std::size_t cols) {
    if (!body) return {};
    return [&body, cols](std::size_t first, std::size_t count, const unsigned char* rows) {
        // The bytes were requested as NATIVE_INT8, so this only changes how they are viewed: 0xFF
        // reads as -1.
        body(first, {reinterpret_cast<const std::int8_t*>(rows), count, cols});
    };
}

}  // namespace

// Returns a copy of the rows, taken from memory, the mapped source or the HDF5 dataset, in that
// order of preference. A scan that is still on disk stays there.
array2d<std::int8_t> sam_scan::read_rows(std::size_t first, std::size_t count) const {
    // The shape first, as the signal views check it before the rows.
    if (loaded())
        check_shape();
    else if (!header.describes(num_signals(), mapped_source ? mapped_source->cols() : lazy_source->cols))
        throw std::invalid_argument(messages::data_mismatch);
    const std::size_t n = num_signals();
    // Subtracting avoids the wrap that first + count could suffer, and first > n must be tested
    // before it. With n = 10, first = 8 and count = 3 fails since 3 > 2, while first = 10 and
    // count = 0 passes and gives an empty matrix.
    if (first > n || count > n - first) throw std::out_of_range(messages::scan_index);
    if (loaded()) {
        array2d<std::int8_t> out(count, data.cols(), uninitialized);
        // Rows lie back to back, so one copy covers the whole range.
        std::copy_n(data.row(first), count * data.cols(), out.data());
        return out;
    }
    if (mapped_source) {
        check_file_open();
        array2d<std::int8_t> out(count, mapped_source->cols(), uninitialized);
        if (out.size() > 0) mapped_source->read_range(first, count, out.data());
        return out;
    }
    const chunked_rows source = file_rows(*this);
    array2d<std::int8_t> out(count, source.cols(), uninitialized);
    if (out.size() > 0) source.read_range(first, count, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

void sam_scan::for_each_row_block(const row_block_body& body) const {
    if (loaded()) {
        check_shape();
        body(0, data.view());
        return;
    }
    if (mapped_source) {
        check_file_open();
        const std::size_t cols = mapped_source->cols();
        // The null stands where load_streamed passes its matrix: the rows go to body and are not
        // collected.
        mapped_source->for_each_block(
            [&body, cols](std::size_t first, std::size_t count, const std::int8_t* rows) {
                body(first, {rows, count, cols});
            },
            nullptr);
        return;
    }
    const chunked_rows source = file_rows(*this);
    source.for_each_block(as_block_body(body, source.cols()));
}

// Fills the matrix and feeds body in a single pass over the file. The matrix stays local until
// that pass ends, so an exception from body or from a read leaves the scan unloaded with its
// source still set.
void sam_scan::load_streamed(const row_block_body& body) {
    if (loaded()) return for_each_row_block(body);
    check_file_open();
    if (mapped_source) {
        const std::size_t cols = mapped_source->cols();
        array2d<std::int8_t> rows(mapped_source->rows(), cols, uninitialized);
        // Left empty when body is, since a wrapper around an empty body would itself count as a
        // callback.
        row_source::block_body each;
        if (body)
            each = [&body, cols](std::size_t first, std::size_t count, const std::int8_t* block) {
                body(first, {block, count, cols});
            };
        mapped_source->for_each_block(each, rows.data());
        data = std::move(rows);
        mapped_source.reset();
        return;
    }
    const chunked_rows source = file_rows(*this);
    array2d<std::int8_t> rows(source.rows(), source.cols(), uninitialized);
    source.for_each_block(as_block_body(body, source.cols()), reinterpret_cast<unsigned char*>(rows.data()));
    data = std::move(rows);
    lazy_source.reset();
}

array2d<std::int8_t> sam_scan::grid_section(grid_axis axis, std::int64_t index) const {
    const bool along_line = axis == grid_axis::line;
    const std::int64_t extent = along_line ? header.nlines : header.scanspline;
    // Tested while still signed, because a negative index would turn huge in the casts below. An
    // extent of 0 refuses every index.
    if (index < 0 || index >= extent)
        throw std::out_of_range(std::string(along_line ? "line " : "col ") + std::to_string(index) +
                                " lies outside the grid (0 to " + std::to_string(extent - 1) + ")");
    const auto cols = static_cast<std::size_t>(header.scanspline);
    const auto at = static_cast<std::size_t>(index);
    if (along_line) return read_rows(at * cols, cols);
    // The shape first, as read_rows checks it.
    if (loaded())
        check_shape();
    else if (!header.describes(lazy_source->rows, lazy_source->cols))
        throw std::invalid_argument(messages::data_mismatch);
    const auto lines = static_cast<std::size_t>(header.nlines);
    std::vector<std::int64_t> rows(lines);
    // A column is spread out, one row per line: with 3 lines of 4 columns, column 1 is rows 1, 5
    // and 9.
    for (std::size_t l = 0; l < lines; ++l) rows[l] = static_cast<std::int64_t>(l * cols + at);
    if (loaded()) {
        array2d<std::int8_t> out(lines, data.cols(), uninitialized);
        for (std::size_t l = 0; l < lines; ++l)
            std::copy_n(data.row(static_cast<std::size_t>(rows[l])), data.cols(), out.row(l));
        return out;
    }
    const chunked_rows source = file_rows(*this);
    array2d<std::int8_t> out(lines, source.cols(), uninitialized);
    if (out.size() > 0) source.gather(rows.data(), lines, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

array2d<std::int8_t> sam_scan::read_row(std::int64_t line, std::int64_t col) const {
    if (line < 0 || col < 0 || line >= header.nlines || col >= header.scanspline)
        throw std::out_of_range(messages::scan_index);
    return read_rows(static_cast<std::size_t>(line) * static_cast<std::size_t>(header.scanspline) +
                         static_cast<std::size_t>(col),
                     1);
}

}  // namespace orvane
