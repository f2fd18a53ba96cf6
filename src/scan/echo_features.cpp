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

array2d<float> echo_features(const sam_scan& scan, const std::vector<echo_feature>& features, const time_gate& gate) {
    const gate_stats stats = measure_gates(scan, gate, 128.0);
    const bool wants_centroid = std::find(features.begin(), features.end(), echo_feature::centroid) != features.end();
    array2d<double> centroid = wants_centroid ? gate_image(scan, gate_mode::centroid, gate) : array2d<double>();
    const std::size_t n = stats.peak_abs.size();
    const std::int32_t* starts = scan.starts && scan.starts->size() == n ? scan.starts->data() : nullptr;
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
                    value = empty ? std::numeric_limits<double>::quiet_NaN()
                                  : sample_time(scan.header, axis_offset(starts ? starts[i] : 0), stats.peak_index[i]);
                    break;
                case echo_feature::energy: value = empty ? 0.0 : static_cast<double>(stats.energy[i]); break;
                case echo_feature::centroid: value = empty ? 0.0 : centroid.data()[i]; break;
            }
            out(i, c) = static_cast<float>(value);
        }
    }
    return out;
}

array2d<float> surface_echo_features(sam_scan& scan, const std::vector<echo_feature>& features,
                                     const surface_gate_options& options) {
    return echo_features(scan.surface_gated(options), features, time_gate{});
}

}  // namespace orvane
