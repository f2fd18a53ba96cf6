// SAMScan's gate kernels: gated C-scans and per-row gate measurements.
// Neither loads a lazily opened scan: its signals are streamed from the file.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "bindings/conversions.hpp"
#include "bindings/scan.hpp"
#include "bindings/threading.hpp"
#include "scan/gate_images.hpp"

namespace orvane::bindings {

namespace nb = nanobind;

namespace {

// Gives Python two low-level measurements over a time gate: one value per A-scan as a grid image,
// or several per A-scan as a dict. Both bindings build the gate with gate_of, run their kernel
// under shared access through released, and wrap the resulting arrays for Python afterwards. The
// image path also translates its mode text first, so a bad mode raises before the scan is
// accessed.
constexpr const char* gate_image_doc =
    "C-scan of a time gate, shape (nlines, cols), float64.\n"
    "\n"
    "The gate keeps the samples whose times (ns, on each A-scan's own axis ``time(i)``) lie in [t0, t1]; "
    "``None`` leaves that end open.  Modes: 'gate_max' (largest |sample|, 128 saturating to 127), 'tof' "
    "(time in ns of the first sample with |sample| >= threshold, NaN where none), 'centroid' (power-weighted "
    "mean frequency in MHz of the gated samples' spectrum, 0 without energy), 'energy' (sum of squared "
    "samples).  A lazily opened scan stays on disk: its signals are streamed.";

constexpr const char* gate_stats_doc =
    "Per-A-scan measurements inside a time gate, as a dict of arrays in signal order: 'peak_abs' (int32, "
    "largest |sample|), 'peak_value' (int8, that sample with its sign), 'peak_index' (int64, its sample "
    "index in the A-scan, -1 for an empty gate), 'first_over' (int64, first index with |sample| >= "
    "threshold, -1 when none) and 'energy' (int64, sum of squared samples).  The gate is as in "
    "``_gate_image``.";

// Matching is exact and case-sensitive: 'tof' is accepted, 'TOF' raises ValueError with the list
// of choices.
gate_mode parse_gate_mode(const std::string& mode) {
    if (mode == "gate_max") return gate_mode::gate_max;
    if (mode == "tof") return gate_mode::tof;
    if (mode == "centroid") return gate_mode::centroid;
    if (mode == "energy") return gate_mode::energy;
    throw std::invalid_argument("Unsupported gate mode: " + mode +
                                " (choose from 'gate_max', 'tof', 'centroid' or 'energy')");
}

// Overwrites only the ends that were given; the others keep the values time_gate constructs, which
// act as open ends. With t0=5 and t1=None the gate starts at 5 ns and has no upper limit. The
// order of t0 and t1 is not checked here.
time_gate gate_of(std::optional<double> t0, std::optional<double> t1) {
    time_gate gate;
    if (t0) gate.t0 = *t0;
    if (t1) gate.t1 = *t1;
    return gate;
}

}  // namespace

void register_scan_gates(nb::class_<sam_scan>& cls) {
    // threshold is in sample counts here, unlike the surface gate's fraction of full scale. The
    // default 64 is compared with |sample| directly, whereas 0.2 for a surface gate means 0.2 *
    // 127 = 25.4 counts. A fraction such as 0.5 passed here would be reached by every nonzero
    // sample.
    cls.def(
        "_gate_image",
        [](sam_scan& s, const std::string& mode, std::optional<double> t0, std::optional<double> t1,
           double threshold) {
            const gate_mode m = parse_gate_mode(mode);
            const time_gate gate = gate_of(t0, t1);
            return owned(released(s, access::shared, [&] { return gate_image(s, m, gate, threshold); }));
        },
        nb::arg("mode"), nb::arg("t0") = nb::none(), nb::arg("t1") = nb::none(), nb::arg("threshold") = 64.0,
        nb::sig("def _gate_image(self, mode: str, t0: float | None = None, t1: float | None = None, "
                "threshold: float = 64.0) -> numpy.typing.NDArray[numpy.float64]"),
        gate_image_doc);
    cls.def(
        "_gate_stats",
        [](sam_scan& s, std::optional<double> t0, std::optional<double> t1, double threshold) {
            const time_gate gate = gate_of(t0, t1);
            // One call under one hold of the scan fills all five arrays, so they describe the same
            // state of the signals.
            gate_stats stats = released(s, access::shared, [&] { return measure_gates(s, gate, threshold); });
            nb::dict out;
            // Each array is moved out of `stats`, so its member must not be read again after its
            // line.
            out["peak_abs"] = owned(std::move(stats.peak_abs));
            out["peak_value"] = owned(std::move(stats.peak_value));
            out["peak_index"] = owned(std::move(stats.peak_index));
            out["first_over"] = owned(std::move(stats.first_over));
            out["energy"] = owned(std::move(stats.energy));
            return out;
        },
        nb::arg("t0") = nb::none(), nb::arg("t1") = nb::none(), nb::arg("threshold") = 64.0,
        nb::sig("def _gate_stats(self, t0: float | None = None, t1: float | None = None, threshold: float = 64.0) "
                "-> dict[str, numpy.typing.NDArray[typing.Any]]"),
        gate_stats_doc);
}

}  // namespace orvane::bindings
