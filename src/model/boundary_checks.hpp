// Checks of what enters the library: values that must arrive as exact integers
// of a narrower type (signals, labels, start indices) are refused when they do
// not fit, never wrapped, clamped or rounded; per-signal lists must hold one
// entry per signal.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace orvane {

// True when `text` is valid UTF-8 as Python decodes it: no overlong forms, no
// surrogates, nothing past U+10FFFF (names and texts read from files become
// Python str).
inline bool is_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p++;
        if (lead < 0x80) continue;
        std::size_t more = 0;
        unsigned char low = 0x80, high = 0xbf;  // the range of the byte after the lead
        if (lead >= 0xc2 && lead <= 0xdf) {
            more = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < more || *p < low || *p > high) return false;
        for (std::size_t k = 1; k < more; ++k)
            if (p[k] < 0x80 || p[k] > 0xbf) return false;
        p += more;
    }
    return true;
}

// True when v is an integer inside [lo, hi]; NaN and infinities never are.
inline bool is_integer_in(double v, double lo, double hi) { return v >= lo && v <= hi && std::trunc(v) == v; }

// Shortest text that reads back as v ("300", "0.5", "nan", "inf"); whole
// numbers below 1e17 in full ("1000000000000").
inline std::string number_text(double v) {
    char text[40];
    if (std::trunc(v) == v && std::fabs(v) < 1e17) {
        std::snprintf(text, sizeof text, "%.0f", v);
        return text;
    }
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::isnan(v) || std::strtod(text, nullptr) == v) break;
    }
    return text;
}

// "<where> = <value> is not an integer in the <type> range [<lo>, <hi>]".
inline std::string not_exact_message(const std::string& where, double v, const char* type, long long lo,
                                     long long hi) {
    return where + " = " + number_text(v) + " is not an integer in the " + type + " range [" + std::to_string(lo) +
           ", " + std::to_string(hi) + "]";
}

// Per-signal lists (labels, start indices) are empty or hold one entry per
// signal; otherwise std::invalid_argument "Length of <what> must match the
// number of scans (nlines * cols): <n> <what> for <rows> signals."
inline void check_one_per_signal(const std::string& what, std::size_t n, std::size_t rows) {
    if (n != 0 && n != rows)
        throw std::invalid_argument("Length of " + what + " must match the number of scans (nlines * cols): " +
                                    std::to_string(n) + " " + what + " for " + std::to_string(rows) + " signals.");
}

// Matrices with one row per sample of a dataset (Z, V); otherwise
// std::invalid_argument "<what> must have one row per sample: <rows> rows for
// <samples> samples."
inline void check_rows_per_sample(const std::string& what, std::size_t rows, std::size_t samples) {
    if (rows != samples)
        throw std::invalid_argument(what + " must have one row per sample: " + std::to_string(rows) + " rows for " +
                                    std::to_string(samples) + " samples.");
}

}  // namespace orvane
