/*
 * Builds a sample header from a shared field list and derives its time axis, checks it for
 * writing, hashes it and compares it. Construction, the string checks, hashing and equality all
 * take their members from that one list, so a field added there reaches them without edits here.
 * Entries of the extra map are handled separately, after the listed members. The hash runs each
 * value through a byte digest and folds the results into one seed, so it depends on the order of
 * the members.
 */
#include "model/sam_header.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "model/array.hpp"

namespace orvane {

// The field list is expanded twice, first to parameters and then to initializers. Each expansion
// ends in a comma, which is why extra must come last in both.
#define ORVANE_FIELD_PARAMETER(type, name, initial, stored, optional) type name##_,
#define ORVANE_FIELD_INIT(type, name, initial, stored, optional) name(std::move(name##_)),
sam_header::sam_header(ORVANE_SAM_HEADER_FIELDS(ORVANE_FIELD_PARAMETER) header_extra extra_)
    : ORVANE_SAM_HEADER_FIELDS(ORVANE_FIELD_INIT) extra(std::move(extra_)) {}
#undef ORVANE_FIELD_INIT
#undef ORVANE_FIELD_PARAMETER

std::vector<double> sam_header::time(std::int64_t start, std::int64_t end) const {
    // An end below start selects the rest of the signal: with scanlen 300, start 10 and end -1
    // give samples 10 to 299. An end equal to start is kept and gives an empty axis.
    if (end < start) end = scanlen;
    // The difference is formed in unsigned arithmetic so extreme arguments never overflow.
    if (end <= start) return {};
    const auto count = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
    // The count comes from header values, which a file may set to anything.
    if (count <= std::vector<double>().max_size()) detail::require_memory(count * sizeof(double));
    std::vector<double> axis(count);
    // Every point is formed from its own sample index (no accumulated step), so
    // whole-nanosecond sample periods give exact times.
    const double t0 = static_cast<double>(tzero);
    const double first = static_cast<double>(start);
    // With tzero 50, samplerate 500 and start 2, the first two points are 50 + 2000 / 500 = 54 and
    // 56.
    for (std::uint64_t k = 0; k < count; ++k)
        axis[k] = t0 + ((first + static_cast<double>(k)) * 1000.0) / samplerate;
    return axis;
}

bool sam_header::describes(std::size_t rows, std::size_t cols) const {
    // Negative values must be refused before the casts below, which would turn them into huge
    // unsigned counts.
    if (nlines < 0 || scanspline < 0 || scanlen < 0) return false;
    const auto lines = static_cast<std::uint64_t>(nlines);
    const auto per_line = static_cast<std::uint64_t>(scanspline);
    // Dividing first keeps a wrapped product from matching rows by chance; the zero test guards
    // the division.
    if (per_line != 0 && lines > std::numeric_limits<std::uint64_t>::max() / per_line) return false;
    return lines * per_line == rows && static_cast<std::uint64_t>(scanlen) == cols;
}

void check_header_string(const char* field, const std::string& value) {
    if (value.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(field) + " must not contain a NUL byte");
}

bool is_header_field(const std::string& name) {
    bool found = false;
    for_each_header_member([&](const header_field_info& info, auto) { found = found || name == info.name; });
    return found;
}

void check_header_extra(const header_extra& extra) {
    for (const auto& [key, value] : extra) {
        if (key.find('\0') != std::string::npos) throw std::invalid_argument("extra keys must not contain a NUL byte");
        if (is_header_field(key))
            throw std::invalid_argument("extra key '" + key + "' is a header field; set the field itself");
        for (const char* name : header_skipped_names)
            if (key == name)
                throw std::invalid_argument("extra key '" + key + "' is skipped when a file is read; use another name");
        // Only text values can carry a NUL, so other alternatives pass unchecked.
        if (const auto* text = std::get_if<std::string>(&value))
            check_header_string(("extra['" + key + "']").c_str(), *text);
    }
}

void check_header_writable(const sam_header& header) {
    for_each_header_member([&](const header_field_info& info, auto member) {
        // Decided at compile time, because the string check would not compile for numeric members.
        if constexpr (std::is_same_v<std::decay_t<decltype(header.*member)>, std::string>)
            check_header_string(info.name, header.*member);
    });
    check_header_extra(header.extra);
}

namespace {

constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

std::uint64_t fnv1a(const void* bytes, std::size_t n) {
    std::uint64_t h = fnv_offset;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= fnv_prime;
    }
    return h;
}

// Fixed-width values digest as their 8 little-endian bytes.
std::uint64_t digest_u64(std::uint64_t v) {
    unsigned char b[8];
    // Shifting instead of copying memory gives the same bytes on any host: 0x0102 yields 2, 1,
    // then six zeros.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    return fnv1a(b, 8);
}
std::uint64_t digest(std::int64_t v) { return digest_u64(static_cast<std::uint64_t>(v)); }
std::uint64_t digest(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return digest_u64(bits);
}
std::uint64_t digest(bool v) {
    const unsigned char b = v ? 1 : 0;
    return fnv1a(&b, 1);
}
std::uint64_t digest(const std::string& s) { return fnv1a(s.data(), s.size()); }

struct hash_combiner {
    std::uint64_t seed = 0;
    // The shifts mix in the earlier seed, so adding the same digests in another order generally
    // gives another result.
    void add(std::uint64_t h) { seed ^= h + 0x9e3779b9ULL + (seed << 6) + (seed >> 2); }
};

bool values_equal(const header_value& a, const header_value& b) {
    // variant equality compares the active index first, then the values
    // (doubles numerically), which is exactly the required rule.
    return a == b;
}

}  // namespace

std::uint64_t sam_header::stable_hash() const {
    hash_combiner c;
    for_each_header_member([&](const header_field_info&, auto member) { c.add(digest(this->*member)); });
    for (const auto& [key, value] : extra) {
        c.add(digest(key));
        c.add(std::visit([](const auto& v) { return digest(v); }, value));
    }
    return c.seed;
}

bool operator==(const sam_header& a, const sam_header& b) {
    bool same = true;
    for_each_header_member([&](const header_field_info&, auto member) { same = same && a.*member == b.*member; });
    // Equal sizes must be established before the loop, which tests only ia against its end while
    // advancing both iterators.
    if (!same || a.extra.size() != b.extra.size()) return false;
    for (auto ia = a.extra.begin(), ib = b.extra.begin(); ia != a.extra.end(); ++ia, ++ib)
        if (ia->first != ib->first || !values_equal(ia->second, ib->second)) return false;
    return true;
}

}  // namespace orvane
