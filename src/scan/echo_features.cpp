/*
 * Turns the gated samples of each signal into a float table with one row per signal and one column
 * per requested feature. The public feature functions all end in features_on_axis, which takes its
 * measurements from the gate kernels and asks a callback how far each row's axis is shifted. The
 * surface-offset path first copies the samples around each echo into a scan of its own, so an
 * unlimited gate covers just that window while the callback keeps times on the original axis.
 */
#include "scan/echo_features.hpp"

#include "model/name_table.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// The order here is also the default column order, because parse_echo_features pushes the entries
// as they stand when no name is given. A feature added here needs a case in features_on_axis too:
// that switch has no default, so its column would stay 0.
const name_table<echo_feature, 5> known = {
    {"peak", echo_feature::peak},     {"polarity", echo_feature::polarity}, {"tof", echo_feature::tof},
    {"energy", echo_feature::energy}, {"centroid", echo_feature::centroid},
};

}  // namespace

const std::vector<std::string>& echo_feature_names() {
    static const std::vector<std::string> names = names_of(known);
    return names;
}

std::vector<echo_feature> parse_echo_features(const std::vector<std::string>& names) {
    std::vector<echo_feature> out = parse_names(names, known, "echo feature");
    if (out.empty())
        for (const auto& entry : known) out.push_back(entry.second);
    return out;
}

namespace {

// The echo features of each signal's gate; sample k of signal i lies at
// offset(i) + k on the header's axis.
template <class Offset>
array2d<float> features_on_axis(const sam_scan& scan, const std::vector<echo_feature>& features,
                                const time_gate& gate, Offset&& offset) {
    // The threshold only drives first_over, which is not used here. At 128 the search for it is
    // skipped in every row that holds no -128.
    const gate_stats stats = measure_gates(scan, gate, 128.0);
    // The centroid needs a Fourier transform per row and a second pass over the scan, so it is
    // measured only on request.
    const bool wants_centroid = std::find(features.begin(), features.end(), echo_feature::centroid) != features.end();
    array2d<double> centroid = wants_centroid ? gate_image(scan, gate_mode::centroid, gate) : array2d<double>();
    const std::size_t n = stats.peak_abs.size();
    array2d<float> out(n, features.size(), uninitialized);
    for (std::size_t i = 0; i < n; ++i) {
        // An empty gate, or one holding only zeros (a surface window without an echo), has no echo to time.
        const bool empty = stats.peak_index[i] < 0 || stats.peak_abs[i] == 0;
        for (std::size_t c = 0; c < features.size(); ++c) {
            double value = 0.0;
            switch (features[c]) {
                case echo_feature::peak: value = empty ? 0.0 : stats.peak_abs[i]; break;
                case echo_feature::polarity:
                    value = empty ? 0.0 : static_cast<double>((stats.peak_value[i] > 0) - (stats.peak_value[i] < 0));
                    break;
                case echo_feature::tof:
                    // Timed at the peak sample, not at a threshold crossing. With tzero 0, 500
                    // MHz, an offset of 100 and a peak at index 20, the result is 120 * 1000 / 500
                    // = 240 ns.
                    value = empty ? std::numeric_limits<double>::quiet_NaN()
                                  : sample_time(scan.header, offset(i), stats.peak_index[i]);
                    break;
                case echo_feature::energy: value = empty ? 0.0 : static_cast<double>(stats.energy[i]); break;
                case echo_feature::centroid: value = empty ? 0.0 : centroid.data()[i]; break;
            }
            // A float holds integers exactly up to 2^24, which is the energy of 1024 samples at
            // -128; larger energies may be rounded.
            out(i, c) = static_cast<float>(value);
        }
    }
    return out;
}

}  // namespace

array2d<float> echo_features(const sam_scan& scan, const std::vector<echo_feature>& features, const time_gate& gate) {
    const std::size_t n = scan.num_signals();
    // Absent or empty starts put every signal on the unshifted axis, the same reading
    // measure_gates applies to the gate.
    const std::int32_t* starts = scan.starts && scan.starts->size() == n ? scan.starts->data() : nullptr;
    return features_on_axis(scan, features, gate, [&](std::size_t i) { return axis_offset(starts ? starts[i] : 0); });
}

sample_offsets offsets_in_gate(double t0, double t1, double period_ns, std::size_t row_length) {
    const auto gate_text = [&] { return "gate ('surface', " + std::to_string(t0) + ", " + std::to_string(t1) + ")"; };
    if (!(std::isfinite(t0) && std::isfinite(t1)))
        throw std::invalid_argument(gate_text() + ": t0 and t1 must be finite numbers of ns.");
    const double per_ns = 1.0 / period_ns;
    // The 1e-9 keeps a bound that lies on a sample from being lost to rounding: 5.0000000001 would
    // otherwise round up to 6. At 2 ns per sample, [-3, 10] gives ceil(-1.5) = -1 and floor(5) =
    // 5, so seven samples.
    const double o0 = std::ceil(t0 * per_ns - 1e-9), o1 = std::floor(t1 * per_ns + 1e-9);
    // Written as a negation so that a NaN bound, as from 0 ns times an infinite rate, is refused
    // as well.
    if (!(o0 <= o1))
        throw std::invalid_argument(gate_text() + " holds no sample at a period of " + std::to_string(period_ns) +
                                    " ns.");
    // Offsets this far out are no longer exact integers (and no signal is that long).
    constexpr double farthest = 1e15;
    const bool exact = std::abs(o0) < farthest && std::abs(o1) < farthest;
    // The exact test comes first because the casts to int64 below, in the message and in the
    // result, are only defined for values in range.
    if (!exact || o1 - o0 + 1 > static_cast<double>(row_length))
        throw std::invalid_argument(gate_text() + " spans " +
                                    (exact ? std::to_string(static_cast<std::int64_t>(o1 - o0 + 1)) : "too many") +
                                    " samples at a period of " + std::to_string(period_ns) + " ns, more than the " +
                                    std::to_string(row_length) + " of each signal.");
    return {static_cast<std::int64_t>(o0), static_cast<std::int64_t>(o1)};
}

array2d<float> surface_offset_echo_features(sam_scan& scan, const std::vector<echo_feature>& features,
                                            double threshold, double t0, double t1) {
    if (!(threshold >= 0.0 && threshold <= 1.0)) throw std::invalid_argument("threshold must be between 0 and 1.");
    const double rate = scan.header.samplerate;
    if (!(std::isfinite(rate) && rate > 0.0))
        throw std::invalid_argument("gate ('surface', t0, t1) needs a positive samplerate, the header has " +
                                    std::to_string(rate) + " MHz.");
    // The row length and the samples read below exist only once the scan is in memory.
    scan.load();
    const sample_offsets offsets = offsets_in_gate(t0, t1, 1000.0 / rate, scan.data.cols());
    const std::size_t rows = scan.data.rows(), cols = scan.data.cols();
    const auto width = static_cast<std::size_t>(offsets.last - offsets.first + 1);
    const std::int32_t* starts = scan.starts && scan.starts->size() == rows ? scan.starts->data() : nullptr;
    // Rounded up, so a threshold of 0.5 asks for |sample| >= 64. A threshold of 0 makes the first
    // sample of each row the crossing.
    const int bar = static_cast<int>(std::ceil(threshold * 127.0));
    // The loop below writes only positions that fall inside the signal and relies on the rest
    // being zero already.
    array2d<std::int8_t> windows(rows, width);
    std::vector<std::int64_t> axis(rows, 0);  // where each window begins on its signal's axis
    for (std::size_t i = 0; i < rows; ++i) {
        const std::int8_t* x = scan.data.row(i);
        std::size_t crossing = 0;
        while (crossing < cols && std::abs(static_cast<int>(x[crossing])) < bar) ++crossing;
        if (crossing == cols) continue;  // zeros: an empty gate
        // This may be negative: a crossing at 3 with a first offset of -5 begins at -2, so the
        // first two window positions stay zero.
        const std::int64_t from = static_cast<std::int64_t>(crossing) + offsets.first;
        for (std::size_t k = 0; k < width; ++k) {
            const std::int64_t at = from + static_cast<std::int64_t>(k);
            if (at >= 0 && at < static_cast<std::int64_t>(cols)) windows(i, k) = x[at];
        }
        // The window's begin moves from row indices to the signal's own axis, so that adding a
        // peak index within the window gives the original sample position.
        axis[i] = from + axis_offset(starts ? starts[i] : 0);
    }
    sam_header header = scan.header;
    // gate_samples takes the row length from scanlen, so it must match the window and not the
    // original signal.
    header.scanlen = static_cast<std::int64_t>(width);
    const sam_scan gated = sam_scan::from_data(std::move(windows), std::move(header));
    return features_on_axis(gated, features, time_gate{}, [&](std::size_t i) { return axis[i]; });
}

array2d<float> surface_echo_features(sam_scan& scan, const std::vector<echo_feature>& features,
                                     const surface_gate_options& options) {
    return echo_features(scan.surface_gated(options), features, time_gate{});
}

}  // namespace orvane
