// Row reads that leave a lazily opened scan on disk.
#include <algorithm>
#include <stdexcept>

#include "model/messages.hpp"
#include "scan/sam_scan.hpp"
#include "storage/chunked_rows.hpp"

namespace orvane {

array2d<std::int8_t> sam_scan::read_rows(std::size_t first, std::size_t count) const {
    // The shape first, as the signal views check it before the rows.
    if (loaded())
        check_shape();
    else if (!header.describes(lazy_source->rows, lazy_source->cols))
        throw std::invalid_argument(messages::data_mismatch);
    const std::size_t n = num_signals();
    if (first > n || count > n - first) throw std::out_of_range(messages::scan_index);
    if (loaded()) {
        array2d<std::int8_t> out(count, data.cols(), uninitialized);
        std::copy_n(data.row(first), count * data.cols(), out.data());
        return out;
    }
    const chunked_rows source(lazy_source->file, lazy_source->dataset, H5::PredType::NATIVE_INT8, lazy_source->path,
                              "read_h5sam_rows", "'data' dataset must be 2-D");
    // The file's current extent, which may differ from the one opened.
    if (!header.describes(source.rows(), source.cols())) throw std::invalid_argument(messages::data_mismatch);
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
    if (!header.describes(lazy_source->rows, lazy_source->cols)) throw std::invalid_argument(messages::data_mismatch);
    const chunked_rows source(lazy_source->file, lazy_source->dataset, H5::PredType::NATIVE_INT8, lazy_source->path,
                              "read_h5sam_rows", "'data' dataset must be 2-D");
    if (!header.describes(source.rows(), source.cols())) throw std::invalid_argument(messages::data_mismatch);
    source.for_each_block([&](std::size_t first, std::size_t count, const unsigned char* rows) {
        body(first, {reinterpret_cast<const std::int8_t*>(rows), count, source.cols()});
    });
}

array2d<std::int8_t> sam_scan::read_row(std::int64_t line, std::int64_t col) const {
    if (line < 0 || col < 0 || line >= header.nlines || col >= header.scanspline)
        throw std::out_of_range(messages::scan_index);
    return read_rows(static_cast<std::size_t>(line) * static_cast<std::size_t>(header.scanspline) +
                         static_cast<std::size_t>(col),
                     1);
}

}  // namespace orvane
