// Time-axis transforms of a scan: threshold gating, time-window selection and
// integer downsampling.
//
// Each one computes the new signal matrix (and new start indices) from the
// current one and installs them only when complete, so an error raised inside
// a parallel loop leaves the scan as it was.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dsp/filters.hpp"
#include "runtime/parallel.hpp"
#include "scan/row_reductions.hpp"
#include "scan/sam_scan.hpp"

namespace orvane {

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// Nearest integer, ties to even (the default rounding mode), clamped to the
// int64 range so that no value converts undefinedly. NaN has no nearest
// integer: std::nullopt.
std::optional<std::int64_t> rounded_int64(double v) {
    const double r = std::nearbyint(v);
    if (std::isnan(r)) return std::nullopt;
    if (r >= 9223372036854775808.0) return int64_max;  // 2^63
    if (r <= -9223372036854775808.0) return int64_min;
    return static_cast<std::int64_t>(r);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > int64_max - b) return int64_max;
    if (b < 0 && a < int64_min - b) return int64_min;
    return a + b;
}

std::string fixed6(double v) {
    const int size = std::snprintf(nullptr, 0, "%f", v);
    std::string text(static_cast<std::size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, "%f", v);
    return text;
}

// ---- zgate ----

void check_zgate_arguments(const sam_scan& scan, double threshold, std::int64_t length) {
    if (length < 1) throw std::invalid_argument("Length must be a positive integer.");
    if (scan.header.scanlen < length) throw std::invalid_argument("Zgate length cannot be greater than scan length.");
    if (!(threshold >= 0.0 && threshold <= 1.0)) throw std::invalid_argument("Threshold must be between 0.0 and 1.0.");
    scan.check_one_start_per_signal();  // offsets are added signal by signal
}

void check_surface_gate_options(const sam_scan& scan, const surface_gate_options& o) {
    check_zgate_arguments(scan, o.threshold, o.length);
    if (o.pre < 0) throw std::invalid_argument("zgate: pre must not be negative, got " + std::to_string(o.pre) + ".");
    if (o.pre > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("zgate: pre must be below 2^31, got " + std::to_string(o.pre) + ".");
}

struct gated_signals {
    array2d<std::int8_t> data;
    std::vector<std::int32_t> starts;  // the new start of every signal
};

// Windows of `length` samples opening `pre` samples before each signal's
// crossing (at the first sample when that lies before it), offsets added to
// the previous starts (if any). A window reaching past the end is filled with
// zeros there (pad) or moved back inside the signal (shift). A signal without a crossing, or that was already
// unaligned, keeps a zero row and start -1.
gated_signals gate_signals(const array2d<std::int8_t>& data, const std::int32_t* previous,
                           const surface_gate_options& o) {
    const std::size_t n = data.rows(), scanlen = data.cols();
    const auto length = static_cast<std::size_t>(o.length);
    const auto max_start = static_cast<std::int64_t>(scanlen - length);
    // |x| >= threshold * 127 for an integer |x| is |x| >= ceil(threshold * 127).
    const double min_abs = std::ceil(o.threshold * 127.0);
    gated_signals out{array2d<std::int8_t>(n, length), std::vector<std::int32_t>(n)};
    parallel_for(n, per_iteration(scanlen, sample_cost::reduce), [&](std::size_t i) {
        const std::int8_t* x = data.row(i);
        const std::size_t crossing = first_reaching(x, scanlen, min_abs);
        const bool aligned = previous == nullptr || previous[i] != -1;
        if (crossing == scanlen || !aligned) {
            out.starts[i] = -1;
            return;
        }
        // A window never opens before the first sample: start indices below 1
        // read as "no shift" on the time axis, and -1 means unaligned.
        std::int64_t offset = std::max<std::int64_t>(static_cast<std::int64_t>(crossing) - o.pre, 0);
        if (o.overflow == gate_overflow::shift) offset = std::min(offset, max_start);
        // Samples offset .. offset + length - 1 that lie inside the signal.
        const std::int64_t first = std::max<std::int64_t>(offset, 0);
        const std::int64_t last = std::min<std::int64_t>(offset + o.length, static_cast<std::int64_t>(scanlen));
        if (first < last)
            std::copy(x + first, x + last, out.data.row(i) + (first - offset));
        // Start indices are 32-bit in files; larger sums wrap like the stored type.
        const std::int64_t base = previous ? previous[i] : 0;
        out.starts[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(base + offset));
    });
    return out;
}

// The common start of every signal when they all share one c >= 0.
std::optional<std::int32_t> uniform_start(const std::vector<std::int32_t>& starts) {
    if (starts.empty() || starts.front() < 0) return std::nullopt;
    const bool uniform = std::all_of(starts.begin(), starts.end(), [&](std::int32_t s) { return s == starts[0]; });
    return uniform ? std::optional<std::int32_t>(starts.front()) : std::nullopt;
}

// ---- downsample ----

// Saturated to [-128, 127] (NaN to 127), otherwise truncated toward zero.
std::int8_t saturate_toward_zero(double v) {
    if (!(v <= 127.0)) return 127;
    if (v < -128.0) return -128;
    return static_cast<std::int8_t>(v);
}

void check_downsample_factor(std::uint64_t factor, std::int64_t scanlen) {
    if (factor == 0) throw std::invalid_argument("Downsampling factor must be at least 1.");
    if (static_cast<std::uint64_t>(scanlen) < factor)
        throw std::invalid_argument("Downsampling factor cannot be greater than scan length.");
}

// The filter is designed once; groups of rows are filtered side by side.
void decimate_rows(const array2d<std::int8_t>& data, std::size_t factor, array2d<std::int8_t>& out) {
    const std::size_t used = factor * out.cols();
    const decimation_filter filter = design_decimation(factor);
    constexpr std::size_t group = decimation_lanes;
    const std::size_t groups = (data.rows() + group - 1) / group;
    parallel_for_scratch(
        groups, per_iteration(group * used, sample_cost::filter), [&] { return std::vector<double>(group * (used + out.cols())); },
        [&](std::size_t g, std::vector<double>& scratch) {
            const std::size_t first = g * group, count = std::min(group, data.rows() - first);
            double* x = scratch.data();
            double* y = scratch.data() + group * used;
            for (std::size_t r = 0; r < count; ++r) std::copy_n(data.row(first + r), used, x + r * used);
            decimate_rows(filter, x, count, used, y);
            for (std::size_t r = 0; r < count; ++r) {
                std::int8_t* o = out.row(first + r);
                for (std::size_t j = 0; j < out.cols(); ++j) o[j] = saturate_toward_zero(y[r * out.cols() + j]);
            }
        });
}

void mean_rows(const array2d<std::int8_t>& data, std::size_t factor, array2d<std::int8_t>& out) {
    const double f = static_cast<double>(factor);
    parallel_for(data.rows(), per_iteration(data.cols(), sample_cost::window), [&](std::size_t i) {
        const std::int8_t* x = data.row(i);
        std::int8_t* o = out.row(i);
        for (std::size_t j = 0; j < out.cols(); ++j, x += factor) {
            std::int64_t sum = 0;  // exact, as a double sum of these samples would be
            for (std::size_t k = 0; k < factor; ++k) sum += x[k];
            o[j] = static_cast<std::int8_t>(static_cast<double>(sum) / f);
        }
    });
}

void median_rows(const array2d<std::int8_t>& data, std::size_t factor, array2d<std::int8_t>& out) {
    const auto middle = static_cast<std::ptrdiff_t>(factor / 2);
    parallel_for_scratch(
        data.rows(), per_iteration(data.cols(), sample_cost::select), [&] { return std::vector<double>(factor); },
        [&](std::size_t i, std::vector<double>& segment) {
            const std::int8_t* x = data.row(i);
            std::int8_t* o = out.row(i);
            for (std::size_t j = 0; j < out.cols(); ++j, x += factor) {
                std::copy_n(x, factor, segment.begin());
                std::nth_element(segment.begin(), segment.begin() + middle, segment.end());
                double median = segment[static_cast<std::size_t>(middle)];
                if (factor % 2 == 0)  // mean of the two middle values
                    median = (*std::max_element(segment.begin(), segment.begin() + middle) + median) / 2.0;
                o[j] = static_cast<std::int8_t>(median);
            }
        });
}

void sample_rows(const array2d<std::int8_t>& data, std::size_t factor, array2d<std::int8_t>& out) {
    for (std::size_t i = 0; i < data.rows(); ++i) {
        const std::int8_t* x = data.row(i);
        std::int8_t* o = out.row(i);
        for (std::size_t j = 0; j < out.cols(); ++j) o[j] = x[j * factor];
    }
}

// The first factor * (scanlen / factor) samples of every row reduced by
// `factor`; the trailing partial segment is ignored.
array2d<std::int8_t> downsample_rows(const array2d<std::int8_t>& data, std::size_t factor,
                                     sam_scan::downsample_mode mode) {
    array2d<std::int8_t> out(data.rows(), data.cols() / factor, uninitialized);
    switch (mode) {
        case sam_scan::downsample_mode::decimate: decimate_rows(data, factor, out); break;
        case sam_scan::downsample_mode::mean: mean_rows(data, factor, out); break;
        case sam_scan::downsample_mode::median: median_rows(data, factor, out); break;
        case sam_scan::downsample_mode::sample: sample_rows(data, factor, out); break;
    }
    return out;
}

}  // namespace

// ---- zgate ----

gate_overflow gate_overflow_from_name(const std::string& name) {
    if (name == "pad") return gate_overflow::pad;
    if (name == "shift") return gate_overflow::shift;
    throw std::invalid_argument("zgate: overflow must be 'pad' or 'shift', got '" + name + "'.");
}

void sam_scan::zgate(double threshold, std::int64_t length) {
    load();
    check_zgate_arguments(*this, threshold, length);
    check_shape();

    surface_gate_options o;
    o.threshold = threshold;
    o.length = length;
    o.overflow = gate_overflow::shift;
    gated_signals gated = gate_signals(data, starts ? starts->data() : nullptr, o);
    const std::optional<std::int32_t> common = uniform_start(gated.starts);
    shared_vector<std::int32_t> new_starts;
    if (!common) new_starts = shared_vector<std::int32_t>(std::move(gated.starts));

    // Nothing below can fail.
    data = std::move(gated.data);
    header.scanlen = length;
    origin.reset();
    if (common) {
        // A uniform alignment is a shift of the time origin (NaN from a
        // zero samplerate shifts nothing).
        const double shift_ns = static_cast<double>(*common) * 1000.0 / header.samplerate;
        header.tzero = saturating_add(header.tzero, rounded_int64(shift_ns).value_or(0));
        starts.reset();
    } else {
        starts = std::move(new_starts);
    }
}

sam_scan sam_scan::zgated(double threshold, std::int64_t length) {
    load();
    check_zgate_arguments(*this, threshold, length);  // refuse before copying
    check_shape();
    sam_scan copy(*this);
    copy.zgate(threshold, length);
    return copy;
}

void sam_scan::surface_gate(const surface_gate_options& options) {
    load();
    check_surface_gate_options(*this, options);
    check_shape();
    gated_signals gated = gate_signals(data, starts ? starts->data() : nullptr, options);
    shared_vector<std::int32_t> new_starts(std::move(gated.starts));
    // Nothing below can fail.
    data = std::move(gated.data);
    header.scanlen = options.length;
    origin.reset();
    starts = std::move(new_starts);
}

sam_scan sam_scan::surface_gated(const surface_gate_options& options) {
    load();
    check_surface_gate_options(*this, options);  // refuse before copying
    check_shape();
    sam_scan copy(*this);
    copy.surface_gate(options);
    return copy;
}

// ---- time_range_select ----

sam_scan sam_scan::time_range_select(double start_time, double end_time) {
    load();
    // Sample k lies at tzero + k * 1000 / samplerate ns; the window keeps every
    // sample whose time lies in [start_time, end_time], so selecting [t[i], t[j]]
    // of the scan's own axis keeps samples i .. j. The tolerance absorbs the
    // rounding of times computed from that axis.
    constexpr double tolerance = 1e-6;  // samples
    const double tzero_ns = static_cast<double>(header.tzero);
    const double per_ns = header.samplerate / 1000.0;
    const std::optional<std::int64_t> i0 = rounded_int64(std::ceil((start_time - tzero_ns) * per_ns - tolerance));
    const std::optional<std::int64_t> i1 = rounded_int64(std::floor((end_time - tzero_ns) * per_ns + tolerance));
    const std::int64_t first = i0 ? std::max<std::int64_t>(0, *i0) : 0;
    const std::int64_t last = i1 ? std::min(header.scanlen - 1, *i1) : -1;
    // A NaN bound (or samplerate) selects nothing.
    if (!i0 || !i1 || first > last) {
        std::string covered = "the scan has no samples";
        if (header.scanlen > 0) {
            const double last = header.time(header.scanlen - 1, header.scanlen).front();
            covered = "the scan covers [" + fixed6(header.time(0, 1).front()) + ", " + fixed6(last) + "] ns";
        }
        throw std::invalid_argument("Invalid time range [" + fixed6(start_time) + ", " + fixed6(end_time) + "] ns: " +
                                    covered);
    }
    check_shape();

    const auto width = static_cast<std::size_t>(last - first + 1);
    array2d<std::int8_t> window(data.rows(), width, uninitialized);
    for (std::size_t i = 0; i < data.rows(); ++i)
        std::copy_n(data.row(i) + first, width, window.row(i));

    sam_header cut = header;
    cut.scanlen = static_cast<std::int64_t>(width);
    // tzero is whole nanoseconds: the new origin is the first kept sample's time, rounded.
    cut.tzero = rounded_int64(header.time(first, first + 1).front()).value_or(header.tzero);
    return from_data(std::move(window), std::move(cut), std::nullopt, samlabels);
}

// ---- downsample ----

void sam_scan::downsample(std::uint64_t factor, downsample_mode mode) {
    load();
    check_downsample_factor(factor, header.scanlen);
    check_shape();

    array2d<std::int8_t> reduced = downsample_rows(data, factor, mode);
    shared_vector<std::int32_t> new_starts;
    if (starts) {
        std::vector<std::int32_t> divided(starts->vec());
        for (std::int32_t& s : divided)
            s = s < 0 ? -1 : static_cast<std::int32_t>(static_cast<std::uint64_t>(s) / factor);
        new_starts = std::move(divided);
    }

    // Nothing below can fail.
    data = std::move(reduced);
    origin.reset();
    header.samplerate /= static_cast<double>(factor);
    header.scanlen = static_cast<std::int64_t>(data.cols());
    // Unsigned product: an absurd accumulated factor wraps instead of overflowing.
    header.downsample_factor =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(header.downsample_factor) * factor);
    if (starts) *starts = std::move(new_starts);
}

sam_scan sam_scan::downsampled(std::uint64_t factor, downsample_mode mode) {
    load();
    check_downsample_factor(factor, header.scanlen);  // refuse before copying
    check_shape();
    sam_scan copy(*this);
    copy.downsample(factor, mode);
    return copy;
}

}  // namespace orvane
