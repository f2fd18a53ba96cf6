// Echo features of every signal inside a time gate: what separates a
// delamination from a void (amplitude, polarity, time of flight, energy and
// the gated spectrum), from the gate kernels' one pass over each row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/array.hpp"
#include "scan/gate_images.hpp"
#include "scan/sam_scan.hpp"

namespace orvane {

enum class echo_feature {
    peak,      // largest |sample| in the gate (128 for -128); 0 for an empty gate
    polarity,  // sign of that sample: 1, -1, or 0 for an empty gate
    tof,       // its time in ns on the signal's own axis (sam_scan::time(i)); NaN for an empty or all-zero gate
    energy,    // sum of squared samples in the gate
    centroid,  // power-weighted mean frequency (MHz) of the gated samples' spectrum; 0 without energy
};

// The names, in the default order: "peak", "polarity", "tof", "energy", "centroid".
const std::vector<std::string>& echo_feature_names();

// Features by name (empty: all, in the default order). std::invalid_argument
// naming the accepted ones for an unknown name, and for a repeated one.
std::vector<echo_feature> parse_echo_features(const std::vector<std::string>& names);

// One row per signal, one float32 column per feature, in the order given.
// Errors as measure_gates.
array2d<float> echo_features(const sam_scan& scan, const std::vector<echo_feature>& features, const time_gate& gate);

// The samples o0 .. o1 (offsets from an echo) whose offsets lie in [t0, t1]
// ns at `period_ns` ns per sample. std::invalid_argument naming the gate when
// it holds no sample (t0 > t1, or both between two samples), a bound is not
// finite, or it spans more samples than the rows hold.
struct sample_offsets {
    std::int64_t first = 0, last = 0;
};
// `row_length`: the samples of the rows gated; a gate wider than they are
// holds nothing but padding and is refused.
sample_offsets offsets_in_gate(double t0, double t1, double period_ns, std::size_t row_length);

// The same over the samples [t0, t1] ns after each signal's first sample
// reaching threshold * 127 (t0 may be negative: before it), zero outside the
// signal; signals without such a sample get an empty gate. tof stays on each
// signal's own axis. Loads the scan; std::invalid_argument without a positive
// samplerate.
array2d<float> surface_offset_echo_features(sam_scan& scan, const std::vector<echo_feature>& features,
                                            double threshold, double t0, double t1);

// The same over each signal's surface window: sam_scan::surface_gated with
// `options` (pad), then the whole window as the gate. Loads the scan.
array2d<float> surface_echo_features(sam_scan& scan, const std::vector<echo_feature>& features,
                                     const surface_gate_options& options);

}  // namespace orvane
