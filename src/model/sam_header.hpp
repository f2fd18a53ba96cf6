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

// The header's fields, declared once:
//   X(type, name, initial value, stored position, optional in the constructor)
// Rows are in the field order: the members, the constructor's parameters, the
// hash and the pickled state follow it. The stored position orders the
// attributes of a file's header group, the dict form and the documented
// attribute list; it is part of the file format.
#define ORVANE_SAM_HEADER_FIELDS(X)                       \
    X(std::int64_t, scanspline, 0, 0, false)              \
    X(std::int64_t, nlines, 0, 1, false)                  \
    X(std::int64_t, scanlen, 0, 3, false)                 \
    X(double, samplerate, 0.0, 4, false)                  \
    X(std::int64_t, tzero, 0, 5, false)                   \
    X(double, resolution, 0.0, 7, false)                  \
    X(bool, interpolated, false, 2, true)                 \
    X(bool, quality, true, 6, true)                       \
    X(std::string, mode, "", 8, true)                     \
    X(std::string, transducer_in, "", 9, true)            \
    X(std::string, transducer_through, "", 10, true)      \
    X(std::string, cellid, "", 11, true)                  \
    X(std::int64_t, downsample_factor, 1, 12, true)

// What the table says about one field besides its member.
struct header_field_info {
    const char* name;
    int index;            // position in the field order
    int stored_position;  // position in a file's header group and in the dict form
    bool optional;        // has a default in the constructor
};

inline constexpr int header_field_count = 0
#define ORVANE_COUNT_FIELD(type, name, initial, stored, optional) +1
    ORVANE_SAM_HEADER_FIELDS(ORVANE_COUNT_FIELD)
#undef ORVANE_COUNT_FIELD
    ;

// Attribute names a file's header group may hold that the readers skip (kept
// by older writers); no extra key may take them.
inline constexpr const char* header_skipped_names[] = {"version", "bytes_p_sample", "headerlen"};

struct sam_header {
#define ORVANE_DECLARE_FIELD(type, name, initial, stored, optional) type name = initial;
    ORVANE_SAM_HEADER_FIELDS(ORVANE_DECLARE_FIELD)
#undef ORVANE_DECLARE_FIELD
    header_extra extra;

    sam_header() = default;
#define ORVANE_FIELD_PARAMETER(type, name, initial, stored, optional) type name,
    explicit sam_header(ORVANE_SAM_HEADER_FIELDS(ORVANE_FIELD_PARAMETER) header_extra extra);
#undef ORVANE_FIELD_PARAMETER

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

// Calls fn(info, &sam_header::field) for every field, in the field order.
template <class Fn>
void for_each_header_member(Fn&& fn) {
    int index = 0;
#define ORVANE_VISIT_FIELD(type, name, initial, stored, optional) \
    fn(header_field_info{#name, index++, stored, optional}, &sam_header::name);
    ORVANE_SAM_HEADER_FIELDS(ORVANE_VISIT_FIELD)
#undef ORVANE_VISIT_FIELD
}

// The same in the stored order.
template <class Fn>
void for_each_stored_header_member(Fn&& fn) {
    for (int position = 0; position < header_field_count; ++position)
        for_each_header_member([&](const header_field_info& info, auto member) {
            if (info.stored_position == position) fn(info, member);
        });
}

// True for the name of a field.
bool is_header_field(const std::string& name);

// What a header may hold so that a file written from it reads back the same:
// std::invalid_argument for a string field with a NUL byte (stored strings end
// there), and for extra keys equal to a field name or to a name the readers
// skip, or keys and string values with a NUL byte.
void check_header_string(const char* field, const std::string& value);
void check_header_extra(const header_extra& extra);
// Both checks over a whole header.
void check_header_writable(const sam_header& header);

}  // namespace orvane
