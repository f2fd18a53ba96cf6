// Reductions of one int8 row shared by the C-scan images and the gate kernels.
// The helpers are header-only so that they inline into each caller's
// instruction-set version; the row_* functions at the end are those versions,
// compiled for AVX2 and the baseline (row_reductions.cpp), for callers that
// are not multiversioned themselves.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/simd.hpp"

namespace orvane {

// Exact sum of squared samples. Integer partial sums vectorise and equal a
// double accumulation exactly (every partial sum stays far below 2^53).
ORVANE_KERNEL_INLINE std::int64_t sum_of_squares(const std::int8_t* x, std::size_t n) {
    constexpr std::size_t block = 65536;  // 65536 * 128^2 = 2^30 fits int32
    std::int64_t total = 0;
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t end = std::min(n, start + block);
        std::int32_t partial = 0;
        for (std::size_t j = start; j < end; ++j) partial += std::int32_t{x[j]} * x[j];
        total += partial;
    }
    return total;
}

// (largest, smallest) sample of a row, in one pass; (0, 0) for a row without
// samples. Independent lanes that the compiler keeps in vector registers
// (byte minima and maxima vectorise with AVX2, and with compare-and-select
// on the baseline).
ORVANE_KERNEL_INLINE std::pair<std::int8_t, std::int8_t> extremes(const std::int8_t* x, std::size_t n) {
    if (n == 0) return {0, 0};
    constexpr std::size_t lanes = 32;
    std::int8_t hi_lane[lanes], lo_lane[lanes];
    for (std::size_t l = 0; l < lanes; ++l) hi_lane[l] = lo_lane[l] = x[0];
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes)
        for (std::size_t l = 0; l < lanes; ++l) {
            hi_lane[l] = x[j + l] > hi_lane[l] ? x[j + l] : hi_lane[l];
            lo_lane[l] = x[j + l] < lo_lane[l] ? x[j + l] : lo_lane[l];
        }
    std::int8_t hi = x[0], lo = x[0];
    for (; j < n; ++j) {
        hi = x[j] > hi ? x[j] : hi;
        lo = x[j] < lo ? x[j] : lo;
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        hi = hi_lane[l] > hi ? hi_lane[l] : hi;
        lo = lo_lane[l] < lo ? lo_lane[l] : lo;
    }
    return {hi, lo};
}

// Largest |sample| of a row (128 for -128); 0 for a row without samples.
ORVANE_KERNEL_INLINE int largest_magnitude(const std::int8_t* x, std::size_t n) {
    const auto [hi, lo] = extremes(x, n);
    return std::max(-int{lo}, int{hi});
}

// First index whose |sample| reaches `bar` (|-128| = 128 for int8), or n.
template <class T>
std::size_t first_reaching(const T* x, std::size_t n, double bar) {
    for (std::size_t j = 0; j < n; ++j)
        if (std::abs(static_cast<double>(x[j])) >= bar) return j;
    return n;
}

// Index of the largest |sample| (the earliest on ties), or n for no samples.
// NaN samples never win.
template <class T>
std::size_t largest_magnitude_index(const T* x, std::size_t n) {
    std::size_t best = n;
    double largest = -1.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double m = std::abs(static_cast<double>(x[j]));
        if (m > largest) {
            largest = m;
            best = j;
        }
    }
    return best;
}

// Largest sample of a row (0 for no samples).
std::int8_t row_max(const std::int8_t* x, std::size_t n);
// largest_magnitude of a row.
int row_magnitude(const std::int8_t* x, std::size_t n);
// sum_of_squares of a row.
std::int64_t row_energy(const std::int8_t* x, std::size_t n);

}  // namespace orvane
