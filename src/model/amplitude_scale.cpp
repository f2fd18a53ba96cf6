#include "model/amplitude_scale.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "runtime/loop_costs.hpp"
#include "runtime/parallel.hpp"

namespace orvane {

namespace {

// Round half to even in the default rounding mode, without a library call
// (so that the loops below vectorise): exact for |y| < 2^51.
inline double round_half_even(double y) {
    constexpr double magic = 6755399441055744.0;  // 2^52 + 2^51
    return (y + magic) - magic;
}

// The formula's parts: y = 127 * (v - base) / divisor after clipping to
// [lo, hi] (NaN becomes `zero`, the range's zero). A division, not a
// multiplication by the reciprocal, so that ties round exactly as the formula gives them.
struct narrowing {
    double lo, hi, zero, base, divisor;

    explicit narrowing(const amplitude_scale& s)
        : lo(s.min),
          hi(s.max),
          zero(std::clamp(0.0, s.min, s.max)),
          base(s.is_signed() ? 0.0 : s.min),
          divisor(s.is_signed() ? std::max(std::fabs(s.min), std::fabs(s.max)) : s.max - s.min) {}
};

// Samples of any type by the formula, branch-free; returns the clipped count.
template <class T>
std::size_t narrow(const T* in, std::ptrdiff_t stride, std::size_t n, std::int8_t* out, const narrowing& f) {
    std::size_t clipped = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double v = static_cast<double>(in[static_cast<std::ptrdiff_t>(k) * stride]);
        const bool inside = (v >= f.lo) & (v <= f.hi);
        clipped += !inside;
        double c = v < f.lo ? f.lo : v;
        c = c > f.hi ? f.hi : c;
        c = inside ? v : (v == v ? c : f.zero);
        out[k] = static_cast<std::int8_t>(static_cast<int>(round_half_even(127.0 * (c - f.base) / f.divisor)));
    }
    return clipped;
}

// Types of at most 16 bits go through a table of every value they can hold.
template <class T>
constexpr bool tabulated = std::is_integral_v<T> && sizeof(T) <= 2;

template <class T>
struct value_table {
    std::vector<std::int8_t> value;
    std::vector<std::uint8_t> outside;

    explicit value_table(const amplitude_scale& scale) {
        constexpr long first = std::numeric_limits<T>::min(), last = std::numeric_limits<T>::max();
        const narrowing f(scale);
        for (long x = first; x <= last; ++x) {
            const T v = static_cast<T>(x);
            std::int8_t y = 0;
            const std::size_t clipped = narrow(&v, 1, 1, &y, f);
            value.push_back(scale.as_stored ? static_cast<std::int8_t>(x) : y);
            outside.push_back(scale.as_stored ? 0 : static_cast<std::uint8_t>(clipped));
        }
    }

    std::size_t apply(const T* in, std::ptrdiff_t stride, std::size_t n, std::int8_t* out) const {
        constexpr long first = std::numeric_limits<T>::min();
        std::size_t clipped = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const auto index = static_cast<std::size_t>(static_cast<long>(in[static_cast<std::ptrdiff_t>(k) * stride]) - first);
            out[k] = value[index];
            clipped += outside[index];
        }
        return clipped;
    }
};

}  // namespace

amplitude_scale make_amplitude_scale(double min, double max, const std::string& what) {
    if (!std::isfinite(min) || !std::isfinite(max) || !(min < max)) {
        std::ostringstream text;
        text << what << ": the stored range min = " << min << ", max = " << max
             << " must be finite with min < max";
        throw std::invalid_argument(text.str());
    }
    return amplitude_scale{min, max, false};
}

amplitude_scale make_int8_amplitude_scale(double min, double max, const std::string& what) {
    amplitude_scale scale = make_amplitude_scale(min, max, what);
    scale.as_stored = min == -128.0 && max == 127.0;
    return scale;
}

std::size_t sample_size(sample_type type) {
    switch (type) {
        case sample_type::int8:
        case sample_type::uint8: return 1;
        case sample_type::int16:
        case sample_type::uint16: return 2;
        case sample_type::int32:
        case sample_type::uint32:
        case sample_type::float32: return 4;
        case sample_type::float64: return 8;
    }
    return 1;
}

const char* sample_type_name(sample_type type) {
    switch (type) {
        case sample_type::int8: return "int8";
        case sample_type::uint8: return "uint8";
        case sample_type::int16: return "int16";
        case sample_type::uint16: return "uint16";
        case sample_type::int32: return "int32";
        case sample_type::uint32: return "uint32";
        case sample_type::float32: return "float32";
        case sample_type::float64: return "float64";
    }
    return "";
}

namespace {

template <class T>
std::size_t scale_rows(const T* base, std::size_t rows, std::size_t cols,
                       const std::function<std::ptrdiff_t(std::size_t)>& row_offset, std::ptrdiff_t stride,
                       std::int8_t* out, const amplitude_scale& scale) {
    std::atomic<std::size_t> clipped{0};
    if (scale.as_stored && stride == 1) {  // int8 kept as stored: a copy
        parallel_for(rows, per_iteration(cols, sample_cost::copy), [&](std::size_t r) {
            std::memcpy(out + r * cols, base + row_offset(r), cols);
        });
        return 0;
    }
    if constexpr (tabulated<T>) {
        const value_table<T> table(scale);
        parallel_for(rows, per_iteration(cols, sample_cost::copy), [&](std::size_t r) {
            const std::size_t n = table.apply(base + row_offset(r), stride, cols, out + r * cols);
            if (n) clipped.fetch_add(n, std::memory_order_relaxed);
        });
    } else {
        const narrowing f(scale);
        parallel_for(rows, per_iteration(cols, sample_cost::pass), [&](std::size_t r) {
            const std::size_t n = narrow(base + row_offset(r), stride, cols, out + r * cols, f);
            if (n) clipped.fetch_add(n, std::memory_order_relaxed);
        });
    }
    return clipped.load();
}

}  // namespace

std::size_t scale_rows_to_int8(sample_type type, const void* base, std::size_t rows, std::size_t cols,
                               const std::function<std::ptrdiff_t(std::size_t row)>& row_offset,
                               std::ptrdiff_t sample_stride, std::int8_t* out, const amplitude_scale& scale) {
#define ORVANE_SCALE_CASE(name, T) \
    case sample_type::name:         \
        return scale_rows(static_cast<const T*>(base), rows, cols, row_offset, sample_stride, out, scale);
    switch (type) {
        ORVANE_SCALE_CASE(int8, std::int8_t)
        ORVANE_SCALE_CASE(uint8, std::uint8_t)
        ORVANE_SCALE_CASE(int16, std::int16_t)
        ORVANE_SCALE_CASE(uint16, std::uint16_t)
        ORVANE_SCALE_CASE(int32, std::int32_t)
        ORVANE_SCALE_CASE(uint32, std::uint32_t)
        ORVANE_SCALE_CASE(float32, float)
        ORVANE_SCALE_CASE(float64, double)
    }
#undef ORVANE_SCALE_CASE
    return 0;
}

std::string clipped_samples_message(std::size_t count, const std::string& what, const amplitude_scale& scale) {
    std::ostringstream text;
    text << count << " sample" << (count == 1 ? "" : "s") << " of " << what << " lay outside the stored range ["
         << scale.min << ", " << scale.max << "] and " << (count == 1 ? "was" : "were") << " clipped to it";
    return text.str();
}

}  // namespace orvane
