// Metadata record of one SAM acquisition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace orvane {

// Tagged extra value; the alternative index is the stored and hashed tag:
// 0 int64, 1 double, 2 bool, 3 string.
using header_value = std::variant<std::int64_t, double, bool, std::string>;

// Keys are kept sorted byte-wise (std::string compares as unsigned bytes).
using header_extra = std::map<std::string, header_value>;

struct sam_header {
    std::int64_t scanspline = 0;  // scans per line (grid columns)
    std::int64_t nlines = 0;      // scan lines (grid rows)
    std::int64_t scanlen = 0;     // samples per A-scan
    double samplerate = 0.0;      // MHz
    std::int64_t tzero = 0;       // ns, time of sample 0
    double resolution = 0.0;      // um per pixel
    bool interpolated = false;
    bool quality = true;
    std::string mode;
    std::string transducer_in;
    std::string transducer_through;
    std::string cellid;
    std::int64_t downsample_factor = 1;
    header_extra extra;

    sam_header() = default;
    sam_header(std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen, double samplerate,
               std::int64_t tzero, double resolution, bool interpolated, bool quality, std::string mode,
               std::string transducer_in, std::string transducer_through, std::string cellid,
               std::int64_t downsample_factor, header_extra extra);

    // Times in ns of samples start .. end - 1: tzero + k * 1000 / samplerate for
    // sample k (`end - start` points, one sample period apart); `end < start`
    // means `end = scanlen`.
    std::vector<double> time(std::int64_t start = 0, std::int64_t end = -1) const;

    // True when the grid and scan length describe a rows x cols signal matrix
    // (nlines * scanspline rows of scanlen samples). Negative fields and a grid
    // whose size overflows 64 bits describe nothing.
    bool describes(std::size_t rows, std::size_t cols) const;

    // Digest that depends only on the field values (FNV-1a per field, combined).
    std::uint64_t stable_hash() const;

    friend bool operator==(const sam_header& a, const sam_header& b);
    friend bool operator!=(const sam_header& a, const sam_header& b) { return !(a == b); }
};

// What a header may hold so that a file written from it reads back the same:
// std::invalid_argument for a string field with a NUL byte (stored strings end
// there), and for extra keys equal to a field name or to a name the readers
// skip, or keys and string values with a NUL byte.
void check_header_string(const char* field, const std::string& value);
void check_header_extra(const header_extra& extra);
// Both checks over a whole header.
void check_header_writable(const sam_header& header);

}  // namespace orvane
