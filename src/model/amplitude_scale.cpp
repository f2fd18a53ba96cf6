#include "model/amplitude_scale.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "runtime/loop_costs.hpp"
#include "runtime/parallel.hpp"

namespace orvane {

namespace {

// Narrowing by the formula, the clipped count accumulated; the division is
// kept as written so that ties round exactly as the formula says.
template <class T, class Map>
std::size_t narrow(const T* in, std::ptrdiff_t stride, std::size_t n, std::int8_t* out, double lo, double hi,
                   Map map) {
    std::size_t clipped = 0;
    for (std::size_t k = 0; k < n; ++k) {
        double v = static_cast<double>(in[static_cast<std::ptrdiff_t>(k) * stride]);
        if (!(v >= lo && v <= hi)) {
            ++clipped;
            v = std::isnan(v) ? std::clamp(0.0, lo, hi) : std::clamp(v, lo, hi);
        }
        out[k] = static_cast<std::int8_t>(std::nearbyint(map(v)));
    }
    return clipped;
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

template <class T>
std::size_t scale_to_int8(const T* in, std::ptrdiff_t stride, std::size_t n, std::int8_t* out,
                          const amplitude_scale& scale) {
    const double lo = scale.min, hi = scale.max;
    if (scale.as_stored) {
        for (std::size_t k = 0; k < n; ++k)
            out[k] = static_cast<std::int8_t>(in[static_cast<std::ptrdiff_t>(k) * stride]);
        return 0;
    }
    if (scale.is_signed()) {
        const double m = std::max(std::fabs(lo), std::fabs(hi));
        return narrow(in, stride, n, out, lo, hi, [m](double v) { return 127.0 * v / m; });
    }
    const double span = hi - lo;
    return narrow(in, stride, n, out, lo, hi, [lo, span](double v) { return 127.0 * (v - lo) / span; });
}

#define ORVANE_SCALE_TYPE(T) \
    template std::size_t scale_to_int8<T>(const T*, std::ptrdiff_t, std::size_t, std::int8_t*, const amplitude_scale&);
ORVANE_SCALE_TYPE(std::int8_t)
ORVANE_SCALE_TYPE(std::uint8_t)
ORVANE_SCALE_TYPE(std::int16_t)
ORVANE_SCALE_TYPE(std::uint16_t)
ORVANE_SCALE_TYPE(std::int32_t)
ORVANE_SCALE_TYPE(std::uint32_t)
ORVANE_SCALE_TYPE(float)
ORVANE_SCALE_TYPE(double)
#undef ORVANE_SCALE_TYPE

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
    parallel_for(rows, per_iteration(cols, sample_cost::pass), [&](std::size_t r) {
        const std::size_t n = scale_to_int8(base + row_offset(r), stride, cols, out + r * cols, scale);
        if (n) clipped.fetch_add(n, std::memory_order_relaxed);
    });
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
