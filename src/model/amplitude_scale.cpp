#include "model/amplitude_scale.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "runtime/loop_costs.hpp"
#include "runtime/parallel.hpp"
#include "runtime/simd.hpp"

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
};

// Samples of at most 16 bits by one float multiply and a rounding, a loop the
// compiler vectorises: y = round(v * step + shift) inside [lo, hi] (integer
// bounds of the stored range), `below` / `above` outside it. Float rounding
// may differ from the exact formula near a tie, so a kernel is used only after
// it gave the exact result for every value of the type (see exact_kernel).
struct linear_kernel {
    float step = 0, shift = 0;
    std::int32_t lo = 0, hi = 0;
    std::int8_t below = 0, above = 0;
};

// Rounds half to even for |q| < 2^22.
constexpr float float_magic = 12582912.0f;  // 2^23 + 2^22

template <class T>
ORVANE_KERNEL_INLINE std::uint32_t linear_block(const T* __restrict in, std::uint32_t n, std::int8_t* __restrict out,
                                                const linear_kernel& f) {
    // Locals, so that the stores (which may alias anything) do not reload them.
    const float step = f.step, shift = f.shift;
    const std::int32_t lo = f.lo, hi = f.hi, below = f.below, above = f.above;
    std::uint32_t clipped = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::int32_t v = in[k];
        const float q = static_cast<float>(v) * step + shift;
        const std::int32_t y = static_cast<std::int32_t>((q + float_magic) - float_magic);
        // Masks instead of branches: the compiler keeps the float work unconditional.
        const std::int32_t is_below = -static_cast<std::int32_t>(v < lo), is_above = -static_cast<std::int32_t>(v > hi);
        const std::int32_t inside = ~(is_below | is_above);
        clipped -= static_cast<std::uint32_t>(is_below | is_above);
        out[k] = static_cast<std::int8_t>((y & inside) | (below & is_below & ~is_above) | (above & is_above));
    }
    return clipped;
}

template <class T>
ORVANE_KERNEL_INLINE std::size_t linear_apply(const T* in, std::size_t n, std::int8_t* out, const linear_kernel& f) {
    constexpr std::size_t piece = std::size_t{1} << 20;  // the 32-bit count never overflows
    std::size_t clipped = 0;
    for (std::size_t k = 0; k < n; k += piece) {
        const auto m = static_cast<std::uint32_t>(std::min(piece, n - k));
        clipped += linear_block(in + k, m, out + k, f);
    }
    return clipped;
}

ORVANE_MULTIVERSION
std::size_t linear_narrow(const std::int8_t* in, std::size_t n, std::int8_t* out, const linear_kernel& f) {
    return linear_apply(in, n, out, f);
}
ORVANE_MULTIVERSION
std::size_t linear_narrow(const std::uint8_t* in, std::size_t n, std::int8_t* out, const linear_kernel& f) {
    return linear_apply(in, n, out, f);
}
ORVANE_MULTIVERSION
std::size_t linear_narrow(const std::int16_t* in, std::size_t n, std::int8_t* out, const linear_kernel& f) {
    return linear_apply(in, n, out, f);
}
ORVANE_MULTIVERSION
std::size_t linear_narrow(const std::uint16_t* in, std::size_t n, std::int8_t* out, const linear_kernel& f) {
    return linear_apply(in, n, out, f);
}

// The float kernel of `scale` for type T when it gives exactly the table's
// value and clipping for every value of T; std::nullopt otherwise (the table
// is used then).
template <class T>
std::optional<linear_kernel> exact_kernel(const amplitude_scale& scale, const value_table<T>& table) {
    constexpr long first = std::numeric_limits<T>::min(), last = std::numeric_limits<T>::max();
    if (scale.as_stored) return std::nullopt;
    const narrowing f(scale);
    const double step = 127.0 / f.divisor, shift = -f.base * step;
    const double reach = std::fabs(step) * 65536.0 + std::fabs(shift);
    if (!(reach < 4194304.0)) return std::nullopt;  // 2^22: beyond it the rounding is not exact
    linear_kernel kernel;
    kernel.step = static_cast<float>(step);
    kernel.shift = static_cast<float>(shift);
    kernel.lo = static_cast<std::int32_t>(std::clamp(std::ceil(scale.min), double(first), double(last) + 1));
    kernel.hi = static_cast<std::int32_t>(std::clamp(std::floor(scale.max), double(first) - 1, double(last)));
    kernel.below = table.value.front();  // the lowest value lies below the range when any does
    kernel.above = table.value.back();
    std::vector<T> every(table.value.size());
    for (long x = first; x <= last; ++x) every[static_cast<std::size_t>(x - first)] = static_cast<T>(x);
    std::vector<std::int8_t> got(every.size());
    linear_narrow(every.data(), every.size(), got.data(), kernel);
    for (std::size_t k = 0; k < every.size(); ++k) {
        const std::int32_t v = every[k];
        const bool outside = v < kernel.lo || v > kernel.hi;
        if (got[k] != table.value[k] || outside != (table.outside[k] != 0)) return std::nullopt;
    }
    return kernel;
}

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

// The prepared parts: for types of at most 16 bits the table of every value
// and, when it agrees with the table everywhere, the vector kernel.
struct int8_narrowing::state {
    sample_type type;
    amplitude_scale scale;
    narrowing formula;
    std::vector<std::int8_t> value;
    std::vector<std::uint8_t> outside;
    std::optional<linear_kernel> kernel;

    state(sample_type t, const amplitude_scale& s) : type(t), scale(s), formula(s) {}
};

namespace {

template <class T>
void prepare(int8_narrowing::state& s) {
    if constexpr (tabulated<T>) {
        value_table<T> table(s.scale);
        s.kernel = exact_kernel(s.scale, table);
        s.value = std::move(table.value);
        s.outside = std::move(table.outside);
    }
}

template <class T>
std::size_t narrow_row(const int8_narrowing::state& s, const T* in, std::size_t n, std::ptrdiff_t stride,
                       std::int8_t* out) {
    if (s.scale.as_stored && stride == 1) {  // int8 kept as stored: a copy
        std::memcpy(out, in, n);
        return 0;
    }
    if constexpr (tabulated<T>) {
        if (s.kernel && stride == 1) return linear_narrow(in, n, out, *s.kernel);
        constexpr long first = std::numeric_limits<T>::min();
        std::size_t clipped = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const auto index = static_cast<std::size_t>(static_cast<long>(in[static_cast<std::ptrdiff_t>(k) * stride]) - first);
            out[k] = s.value[index];
            clipped += s.outside[index];
        }
        return clipped;
    } else {
        return narrow(in, stride, n, out, s.formula);
    }
}

}  // namespace

#define ORVANE_SAMPLE_TYPES(X) \
    X(int8, std::int8_t)       \
    X(uint8, std::uint8_t)     \
    X(int16, std::int16_t)     \
    X(uint16, std::uint16_t)   \
    X(int32, std::int32_t)     \
    X(uint32, std::uint32_t)   \
    X(float32, float)          \
    X(float64, double)

int8_narrowing::int8_narrowing(sample_type type, const amplitude_scale& scale) {
    auto prepared = std::make_shared<state>(type, scale);
#define ORVANE_PREPARE_CASE(name, T) \
    case sample_type::name: prepare<T>(*prepared); break;
    switch (type) { ORVANE_SAMPLE_TYPES(ORVANE_PREPARE_CASE) }
#undef ORVANE_PREPARE_CASE
    state_ = std::move(prepared);
}

sample_type int8_narrowing::type() const { return state_->type; }

std::size_t int8_narrowing::row(const void* in, std::size_t n, std::ptrdiff_t stride, std::int8_t* out) const {
#define ORVANE_ROW_CASE(name, T) \
    case sample_type::name: return narrow_row(*state_, static_cast<const T*>(in), n, stride, out);
    switch (state_->type) { ORVANE_SAMPLE_TYPES(ORVANE_ROW_CASE) }
#undef ORVANE_ROW_CASE
    return 0;
}

#undef ORVANE_SAMPLE_TYPES

std::size_t scale_rows_to_int8(const int8_narrowing& narrowing, const void* base, std::size_t rows,
                               std::size_t cols, const std::function<std::ptrdiff_t(std::size_t row)>& row_offset,
                               std::ptrdiff_t sample_stride, std::int8_t* out) {
    const auto* bytes = static_cast<const unsigned char*>(base);
    const auto element = static_cast<std::ptrdiff_t>(sample_size(narrowing.type()));
    std::atomic<std::size_t> clipped{0};
    parallel_for(rows, per_iteration(cols, sample_cost::copy), [&](std::size_t r) {
        const std::size_t n = narrowing.row(bytes + row_offset(r) * element, cols, sample_stride, out + r * cols);
        if (n) clipped.fetch_add(n, std::memory_order_relaxed);
    });
    return clipped.load();
}

std::string clipped_samples_message(std::size_t count, const std::string& what, const amplitude_scale& scale) {
    std::ostringstream text;
    text << count << " sample" << (count == 1 ? "" : "s") << " of " << what << " lay outside the stored range ["
         << scale.min << ", " << scale.max << "] and " << (count == 1 ? "was" : "were") << " clipped to it";
    return text.str();
}

}  // namespace orvane
