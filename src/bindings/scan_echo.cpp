// SAMScan's echo features inside a gate, and the C-scans of single features
// that `image` draws from them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/scan.hpp"
#include "bindings/threading.hpp"
#include "scan/echo_features.hpp"

namespace orvane::bindings {

namespace nb = nanobind;

namespace {

// Measures echo features per A-scan for Python, either as a table from `echo_features` or as one
// feature laid out on the grid by echo_image. Both paths first have make_request turn the Python
// arguments into an echo_request, then hand that plain C++ value to compute, which takes access to
// the scan and runs the kernel. echo_image adds the step from one row per A-scan to lines and
// columns. The names from echo_feature_names serve both the mode test and the static property.
constexpr const char* echo_features_doc =
    "Echo features of every A-scan inside a gate, one float32 row per A-scan.\n"
    "\n"
    "Computed in one pass per A-scan, in parallel and without the interpreter lock (a lazily opened scan is "
    "streamed from its file for a time gate, loaded for 'surface').\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "gate : (t0, t1), 'surface' or None, optional\n"
    "    (t0, t1): the samples whose times in ns, on each A-scan's own axis ``time(i)``, lie in [t0, t1] (start "
    "indices of a gated scan are followed).  'surface': ``length`` samples from ``pre`` samples before each "
    "A-scan's first sample reaching ``threshold * 127`` (the public ``zgate`` with overflow='pad'); A-scans "
    "without one get an empty gate.  None (default): the whole A-scan.\n"
    "features : sequence of str, optional\n"
    "    Column names, in order; default 'peak', 'polarity', 'tof', 'energy', 'centroid': largest |sample| "
    "(int8 counts, 128 for -128), its sign (1, -1; 0 for an empty gate), its time in ns on the A-scan's axis "
    "(NaN for an empty gate), the sum of squared samples (counts^2) and the power-weighted mean frequency of "
    "the gated samples' spectrum in MHz (0 without energy).\n"
    "threshold, length, pre : optional\n"
    "    The surface gate's fraction of full scale (default 0.2), samples per window (required) and samples "
    "kept before the crossing (default 0).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    float32 of shape (n_signals, len(features)).";

// None, (t0, t1) in ns, or "surface".
struct echo_request {
    // Sets the columns of the result and their order; echo_image asks for exactly one.
    std::vector<echo_feature> features;
    bool surface = false;
    time_gate gate;
    // Filled only when `surface` is true; otherwise `gate` decides and these options are not read.
    surface_gate_options options;
};

// Sorts the gate spellings into an echo_request and raises before any signal is read. The string
// case returns early, so the later check on length and pre is reached only by time gates and None.
echo_request make_request(nb::handle gate, const std::vector<std::string>& names, double threshold,
                          std::optional<std::int64_t> length, std::int64_t pre) {
    echo_request r;
    r.features = parse_echo_features(names);
    if (nb::isinstance<nb::str>(gate)) {
        if (nb::cast<std::string>(gate) != "surface")
            throw std::invalid_argument("gate must be (t0, t1) in ns, 'surface' or None, got '" +
                                        nb::cast<std::string>(gate) + "'.");
        if (!length) throw nb::type_error("gate='surface' needs length=<samples per window>.");
        r.surface = true;
        r.options.threshold = threshold;
        r.options.length = *length;
        r.options.pre = pre;
        r.options.overflow = gate_overflow::pad;
        return r;
    }
    // pre=0 passes even when written out, since it equals the default; pre=5 with a time gate
    // raises TypeError.
    if (length || pre != 0) throw nb::type_error("length and pre apply to gate='surface' only.");
    // None leaves r.gate as constructed, which stands for the whole A-scan.
    if (!gate.is_none()) {
        const auto limits = nb::cast<std::vector<double>>(gate);
        if (limits.size() != 2) throw std::invalid_argument("gate must be (t0, t1) in ns, 'surface' or None.");
        r.gate = time_gate{limits[0], limits[1]};
    }
    return r;
}

array2d<float> compute(sam_scan& s, const echo_request& r) {
    // The surface gate asks for loaded access and the time gate for shared access, so only the
    // first needs all signals of a lazily opened scan in memory.
    if (r.surface) return released(s, access::loaded, [&] { return surface_echo_features(s, r.features, r.options); });
    return released(s, access::shared, [&] { return echo_features(s, r.features, r.gate); });
}

}  // namespace

bool is_echo_image_mode(const std::string& mode) {
    const auto& names = echo_feature_names();
    return std::find(names.begin(), names.end(), mode) != names.end();
}

nb::object echo_image(sam_scan& s, const std::string& mode, nb::handle gate, double threshold,
                      std::optional<std::int64_t> length, std::int64_t pre) {
    const echo_request r = make_request(gate, {mode}, threshold, length, pre);
    array2d<float> values = compute(s, r);
    // A negative header count becomes 0 before the cast; -1 as std::size_t would be a huge size.
    const auto nlines = static_cast<std::size_t>(std::max<std::int64_t>(s.header.nlines, 0));
    const auto cols = static_cast<std::size_t>(std::max<std::int64_t>(s.header.scanspline, 0));
    // With 3 lines and 4 columns exactly 12 rows must have come back. The uninitialized image
    // relies on this test: the copy then fills all 12 elements.
    if (values.rows() != nlines * cols) throw std::invalid_argument("Data mismatch with header.");
    array2d<float> image(nlines, cols, uninitialized);
    // `values` has a single column, so rows() is also its element count and A-scan i becomes
    // element i of the image.
    std::copy_n(values.data(), values.rows(), image.data());
    return nb::cast(owned(std::move(image)));
}

void register_scan_echo(nb::class_<sam_scan>& cls) {
    cls.def(
        "echo_features",
        [](sam_scan& s, nb::handle gate, const std::vector<std::string>& features, double threshold,
           std::optional<std::int64_t> length, std::int64_t pre) {
            // make_request runs first, as an argument of compute, so the Python gate is fully read
            // before the kernel starts.
            return owned(compute(s, make_request(gate, features, threshold, length, pre)));
        },
        nb::arg("gate") = nb::none(), nb::arg("features") = std::vector<std::string>{}, nb::kw_only(),
        nb::arg("threshold") = 0.2, nb::arg("length") = nb::none(), nb::arg("pre") = 0,
        nb::sig("def echo_features(self, gate: tuple[float, float] | str | None = None, features: "
                "collections.abc.Sequence[str] = [], *, threshold: float = 0.2, length: int | None = None, "
                "pre: int = 0) -> numpy.typing.NDArray[numpy.float32]"),
        echo_features_doc);
    // The getter ignores the handle it is given, so the names can be read from the class without
    // opening a scan.
    cls.def_prop_ro_static(
        "echo_feature_names", [](nb::handle) { return echo_feature_names(); },
        nb::sig("def echo_feature_names(self) -> list[str]"),
        "The names of ``echo_features``' columns in their default order.");
}

}  // namespace orvane::bindings
