// A raw binary file of A-scans (an instrument's plain export): a
// (nlines, scanspline, scanlen) array of one sample type after `offset`
// bytes, in C or Fortran order, either byte order. The file is memory-mapped
// and rows are narrowed to int8 as they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "model/amplitude_scale.hpp"
#include "storage/row_source.hpp"

namespace orvane {

struct raw_layout {
    std::size_t nlines = 0, scanspline = 0, scanlen = 0;
    sample_type type = sample_type::int8;
    bool fortran_order = false;
    bool big_endian = false;
    std::uint64_t offset = 0;
    // Stored range mapped to int8 (make_int8_amplitude_scale for int8).
    double range_min = -128, range_max = 127;
};

// std::invalid_argument with both numbers when the file's size is not
// offset + the array's bytes; std::runtime_error "read_raw(<path>): ..." when
// the file cannot be opened or mapped.
std::unique_ptr<row_source> open_raw_rows(const std::filesystem::path& path, const raw_layout& layout);

}  // namespace orvane
