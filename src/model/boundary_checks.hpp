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
