// The utils submodule: per-row features, time axes and the single-signal spectrum.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/bound.hpp"
#include "bindings/conversions.hpp"
#include "bindings/register.hpp"
#include "bindings/threading.hpp"
#include "dsp/features.hpp"
#include "model/connected_region.hpp"
#include "runtime/simd.hpp"

namespace orvane::bindings {

namespace {

namespace ut = orvane::utils;
using series = in_array_1d<float>;

// Reads shape(0) consecutive floats from data(), so it relies on `series` being contiguous. It
// touches no Python object, which lets fft_spec call it without the interpreter lock. An empty
// array gives an empty vector.
std::vector<float> to_vector(const series& v) { return std::vector<float>(v.data(), v.data() + v.shape(0)); }

// These are macros because only string literals join with their neighbours at compile time; a
// `const char*` constant could not be pasted into the docstrings below. This one ends without a
// newline, so a parameter that follows it needs its own "\n" first.
#define ORVANE_PSD_PARAM "psd : ndarray (float32)\n    PSD of shape (n_signals, n_freqs)."
// Ends with a newline, so ORVANE_PSD_PARAM can follow it directly.
#define ORVANE_FREQS_PARAM "freqs : ndarray (float32)\n    Frequency bins (n_freqs,).\n"
#define ORVANE_PARAMS "\n\nParameters\n----------\n"

// Pearson's definition does not subtract 3, so normally distributed samples come out near 3, not
// near 0.
constexpr const char* kurt_doc =
    "Kurtosis of each signal (rows of ``data``).\n\nPearson kurtosis (bias-corrected = False, fisher = False), "
    "matching ``scipy.stats.kurtosis(..., fisher=False)``.";
// For example, tzero 10, delta_t 2 and num 4 describe the axis 10, 12, 14, 16.
constexpr const char* time_index_doc =
    "Time axis ``tzero + i * delta_t`` for ``num`` samples." ORVANE_PARAMS
    "tzero : float\n    Time of the first sample.\n"
    "delta_t : float\n    Sample spacing.\n"
    "num : int\n    Number of samples.";
// By numpy's rfftfreq convention 8 samples with d = 1 have 8 / 2 + 1 = 5 bins, from 0 to 0.5 in
// steps of 0.125.
constexpr const char* fft_spec_doc =
    "Magnitude spectrum and frequencies of a single signal." ORVANE_PARAMS
    "scan : ndarray (float32)\n    One signal.\n"
    "d : float, optional\n    Sample spacing (inverse of the sampling rate).\n\n"
    "Returns\n-------\n(magnitude, freqs) : tuple of ndarray\n"
    "    The magnitude spectrum and its frequency bins (numpy rfft/rfftfreq parity).";
// How the value can pass 1: if every bin is 1e-10, the raised geometric mean is 2e-10 while the
// plain arithmetic mean is 1e-10, a ratio of 2.
constexpr const char* spectral_flatness_doc =
    "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.\n"
    "\n"
    "Every bin is raised by the absolute constant 1e-10 before its logarithm is taken, so the result depends on "
    "the PSD's scale (the unit of the sampling rate that produced it) and can exceed 1.  "
    "``SAMDataset.transform`` computes a flatness independent of scale, in [0, 1].";

constexpr const char* spectral_entropy_doc =
    "Spectral entropy per row of a PSD matrix.\n\nNormalised Shannon entropy along the last axis; silent rows "
    "return 0." ORVANE_PARAMS ORVANE_PSD_PARAM "\n"
    "base : float, optional\n    Logarithm base.";
// Example: frequencies 0, 10, 20 with densities 1, 1, 2 give (0 + 10 + 40) / 4 = 12.5.
constexpr const char* spectral_centroid_doc =
    "Weighted mean frequency per row of a PSD matrix; silent rows return 0." ORVANE_PARAMS ORVANE_FREQS_PARAM
        ORVANE_PSD_PARAM;
// A bin exactly at the critical frequency counts as above it: frequencies 10, 20, 30 with
// densities 4, 1, 1 and a critical frequency of 20 give (1 + 1) / 4 = 0.5.
constexpr const char* spectral_energy_ratio_doc =
    "Ratio of the energy at and above ``critical_freq`` to the energy below it, per row.\n\nRows with zero "
    "below-critical energy return 0." ORVANE_PARAMS ORVANE_FREQS_PARAM ORVANE_PSD_PARAM "\n"
    "critical_freq : float\n    Frequency separating the two energy bands.";

#undef ORVANE_PARAMS
#undef ORVANE_FREQS_PARAM
#undef ORVANE_PSD_PARAM

}  // namespace

void register_utils(nb::module_& sub) {
    // Shared by the spectral functions below so that their keyword names stay the same.
    const nb::arg psd("psd"), freqs("freqs");
    def_released_free(sub, "kurt", &ut::kurt, kurt_doc, nb::arg("data"));
    def_released_free(sub, "time_index", &ut::time_index, time_index_doc, nb::arg("tzero"), nb::arg("delta_t"),
                      nb::arg("num"));
    // Needs a lambda of its own because the result is a pair of arrays to be packed into a tuple.
    // The copy and the transform run inside released(); the tuple is built after it returns, since
    // creating Python objects needs the interpreter lock.
    sub.def(
        "fft_spec",
        [](const series& scan, double d) {
            ut::fft_spec_result r = released([&] {
                const std::vector<float> samples = to_vector(scan);
                return ut::fft_spec(samples.data(), samples.size(), d);
            });
            return nb::make_tuple(owned(std::move(r.magnitude)), owned(std::move(r.freqs)));
        },
        nb::arg("scan"), nb::arg("d") = 1.0,
        nb::sig("def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
                "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"),
        fft_spec_doc);
    def_released_free(sub, "spectral_entropy", &ut::spectral_entropy, spectral_entropy_doc, psd,
                      nb::arg("base") = 2.0);
    def_released_free(sub, "spectral_flatness", &ut::spectral_flatness, spectral_flatness_doc, psd);
    // The argument names follow the C++ parameter order: here and in spectral_energy_ratio the
    // frequencies come before the PSD.
    def_released_free(sub, "spectral_centroid", &ut::spectral_centroid, spectral_centroid_doc, freqs, psd);
    def_released_free(sub, "spectral_energy_ratio", &ut::spectral_energy_ratio, spectral_energy_ratio_doc, freqs,
                      psd, nb::arg("critical_freq"));
    // released() returns, with the interpreter lock taken again, before owned() makes the array.
    // In a grid of 3 columns the pixel (1, 2) is reported as 1 * 3 + 2 = 5.
    sub.def(
        "_connected_region",
        [](const in_array_2d<std::uint8_t>& inside, std::int64_t line, std::int64_t col) {
            return owned(released([&] { return connected_region(as_view(inside), line, col); }));
        },
        nb::arg("inside"), nb::arg("line"), nb::arg("col"),
        nb::sig("def _connected_region(inside: numpy.typing.NDArray[numpy.uint8], line: int, col: int) -> "
                "numpy.typing.NDArray[numpy.int64]"),
        "Flat indices (``line * cols + col``, ascending) of the pixels of the mask ``inside`` (nonzero: in the "
        "mask) reachable from (line, col) through mask pixels that share an edge: the region a fill labels. "
        "Empty when that pixel is outside the mask; IndexError naming the grid's span when it lies outside "
        "the grid.");
    sub.def("_simd_target", [] { return std::string(simd_target()); },
            "Instruction set the vectorised kernels run with on this machine: 'avx2' or 'baseline'.");
}

}  // namespace orvane::bindings
