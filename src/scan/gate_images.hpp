// Time gates on a scan's signals: per-row measurements inside a gate and the
// gated C-scans built from them.
//
// A gate [t0, t1] (ns) selects, in every signal, the samples whose times lie
// inside it on that signal's own axis: sample k of signal i is at
// tzero + (c + k) * 1000 / samplerate, c being the signal's start index when
// it is positive and 0 otherwise (the axis sam_scan::time(i) returns). So a
// gate follows the per-row starts of a gated acquisition.
//
// Every function here reads a scan without changing it: a loaded scan is
// read in place, a lazily opened one is streamed chunk by chunk from its file
// (it stays on disk; a few chunks are held at once). Rows are measured in
// parallel.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/array.hpp"
#include "model/sam_header.hpp"
#include "scan/sam_scan.hpp"

namespace orvane {

// The times (ns) a gate keeps, both ends included; the default keeps everything.
struct time_gate {
    double t0 = -std::numeric_limits<double>::infinity();
    double t1 = std::numeric_limits<double>::infinity();
};

// Samples [begin, end) of one signal.
struct sample_range {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
};

// Time (ns) of sample k of a signal whose axis starts at sample `offset`:
// the expression of sam_header::time, so gate limits and tof agree with it.
double sample_time(const sam_header& header, std::int64_t offset, std::int64_t k);

// The axis offset of a signal with start index `start` (sam_scan::time reads
// a start below 1 as no shift).
inline std::int64_t axis_offset(std::int64_t start) { return start > 0 ? start : 0; }

// std::invalid_argument unless t0 and t1 are not NaN and t0 <= t1, and the
// header's samplerate is positive and finite (the axis needs it).
void check_gate(const sam_header& header, const time_gate& gate);

// The samples of a signal with start index `start` (<= 0: the unshifted axis)
// whose times lie in the gate; empty when none does.
sample_range gate_samples(const sam_header& header, std::int64_t start, const time_gate& gate);

// What one pass over the gated samples of a row measures. Sample indices
// count from the row's first sample (not from the gate's).
struct gate_row_stats {
    std::int32_t peak_abs = 0;      // largest |sample| (128 for -128); 0 for an empty gate
    std::int8_t peak_value = 0;     // the sample holding it, signed (the earliest on ties)
    std::int64_t peak_index = -1;   // its index; -1 for an empty gate
    std::int64_t first_over = -1;   // first index with |sample| >= threshold; -1 when none
    std::int64_t energy = 0;        // sum of squared samples (exact)
};

// `threshold` as the integer bar |sample| must reach (see magnitude_bar).
gate_row_stats measure_gate(const std::int8_t* row, sample_range range, std::int32_t bar);

// The smallest integer |sample| that reaches a threshold: ceil(threshold),
// clamped to [0, 129] (129: no sample reaches it). std::invalid_argument for NaN.
std::int32_t magnitude_bar(double threshold);

// Power-weighted mean frequency (MHz) of the one-sided spectrum |X_k|^2 of n
// samples, f_k = k * samplerate / n; 0 when the samples carry no energy.
// `scratch` must hold n doubles and `bins` n / 2 + 1 complex values.
double spectral_centroid_mhz(const std::int8_t* x, std::size_t n, double samplerate, double* scratch,
                             std::complex<double>* bins);

enum class gate_mode {
    gate_max,  // largest |sample| in the gate, saturated to 127 (the absmax image for a full gate); 0 when empty
    tof,       // time (ns) of the first sample in the gate with |sample| >= threshold; NaN when none
    centroid,  // spectral centroid (MHz) of the gated samples (single-precision transforms); 0 without energy
    energy,    // sum of squared samples in the gate (the power image for a full gate)
    peak,      // the sample of largest |value| in the gate with its sign (the earliest on ties); 0 when empty
};

// The mode of a name: "gate_max", "tof", "centroid", "energy" or "peak";
// std::invalid_argument "Unsupported gate mode: <name> (choose from ...)" otherwise.
gate_mode parse_gate_mode(const std::string& name);

// One value per signal on the (nlines, scanspline) grid. std::invalid_argument
// for a bad gate or threshold, "Data mismatch with header." when the signals
// do not fill the grid, and unless starts are absent or one per signal.
array2d<double> gate_image(const sam_scan& scan, gate_mode mode, const time_gate& gate, double threshold = 64.0);

// The whole-signal gate_max (the absmax image) and energy (the power image)
// images of a scan, measured while it loads: a lazily opened scan is loaded
// through sam_scan::load_streamed, each block measured as it lands (one pass
// over the file); a loaded scan is measured in place.
struct whole_signal_images {
    array2d<double> gate_max;
    array2d<double> energy;
};
whole_signal_images load_measuring_whole_signals(sam_scan& scan);

// measure_gate for every signal, in signal order, as columns.
struct gate_stats {
    std::vector<std::int32_t> peak_abs;
    std::vector<std::int8_t> peak_value;
    std::vector<std::int64_t> peak_index;
    std::vector<std::int64_t> first_over;
    std::vector<std::int64_t> energy;
};
gate_stats measure_gates(const sam_scan& scan, const time_gate& gate, double threshold = 64.0);

}  // namespace orvane
