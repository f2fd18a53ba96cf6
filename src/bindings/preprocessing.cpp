// The preprocessing submodule: one library primitive per function.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "bindings/conversions.hpp"
#include "bindings/out_arrays.hpp"
#include "bindings/register.hpp"
#include "bindings/threading.hpp"
#include "dsp/preprocessing.hpp"

namespace orvane::bindings {

namespace {

namespace pp = orvane::preprocessing;
using matrix = in_array_2d<float>;

#define ORVANE_DATA_PARAM "data : ndarray (float32)\n    Signals of shape (n_signals, scanlen).\n"
#define ORVANE_PARAMS "\n\nParameters\n----------\n" ORVANE_DATA_PARAM
// The `out` parameter, for primitives that may write over their input and those that may not.
#define ORVANE_OUT_PARAM(where)                                                                                   \
    "\nout : ndarray (float32), optional\n    C-contiguous array of the result's shape that receives the result " \
    "(which is then ``out`` itself); " where ".  Another dtype, shape or layout, a read-only array or an array "  \
    "overlapping ``data`` otherwise raises ``ValueError``."
#define ORVANE_OUT_MAY_BE_DATA ORVANE_OUT_PARAM("it may be ``data`` itself")
#define ORVANE_OUT_NOT_DATA ORVANE_OUT_PARAM("it must not overlap ``data``")

constexpr const char* lp_doc =
    "Butterworth low-pass filter.\n\n"
    "A causal third-order filter run forward once from a zero initial state (like ``scipy.signal.lfilter``), so "
    "the output is delayed and starts with a transient; it is not zero-phase." ORVANE_PARAMS
    "cutoff : float\n    Cutoff frequency in Hz.\n"
    "fs : float\n    Sampling rate in Hz." ORVANE_OUT_MAY_BE_DATA;
constexpr const char* bp_doc =
    "Butterworth band-pass filter.\n\n"
    "A causal sixth-order filter (third-order prototype) run forward once from a zero initial state, so the "
    "output is delayed and starts with a transient; it is not zero-phase." ORVANE_PARAMS
    "cutoff_low : float\n    Lower cutoff frequency in Hz.\n"
    "cutoff_high : float\n    Upper cutoff frequency in Hz.\n"
    "fs : float\n    Sampling rate in Hz." ORVANE_OUT_MAY_BE_DATA;
constexpr const char* normalize_doc =
    "Normalize each signal with 'max', 'zscore' or 'minmax'." ORVANE_PARAMS
    "mode : str, optional\n    One of 'max' (divide each row by its own maximum magnitude), 'zscore' (each row "
    "to zero mean, unit variance) or 'minmax' (each row scaled to [0, 1]).  A row whose divisor is 0 is only "
    "shifted." ORVANE_OUT_MAY_BE_DATA;
constexpr const char* savgol_doc =
    "Savitzky-Golay smoothing filter.\n\n"
    "Each output sample is the value of the least-squares polynomial fitted to the window around it; within "
    "``window_length // 2`` samples of either end the polynomial fitted to the first or last window is used.  An "
    "even ``window_length`` is accepted: the window then reaches ``window_length // 2`` samples back and "
    "``window_length // 2 - 1`` forward." ORVANE_PARAMS
    "window_length : int, optional\n    Window length (odd for a centred window).\n"
    "polyorder : int, optional\n    Polynomial order." ORVANE_OUT_MAY_BE_DATA;
constexpr const char* medfilt_doc =
    "Median filter with an odd kernel size." ORVANE_PARAMS
    "kernel_size : int, optional\n    Odd kernel size." ORVANE_OUT_MAY_BE_DATA;
constexpr const char* gate_doc =
    "Return a new array holding samples ``start..end`` of every signal (the input is unchanged)." ORVANE_PARAMS
    "start : int, optional\n    First sample to keep.\n"
    "end : int, optional\n    Last sample to keep (exclusive); 0 means the full scan length." ORVANE_OUT_NOT_DATA;
constexpr const char* moving_average_doc =
    "Moving-average smoothing with the given window size.\n\n"
    "Output sample i is the sum of samples ``i - (window - 1) // 2`` to ``i + window // 2`` divided by ``window`` "
    "(centred for an odd window, one sample further forward for an even one); samples beyond the ends count as "
    "zero, so the ends fade towards zero.  A window longer than the signals returns an unchanged copy, and "
    "``window=0`` returns zeros." ORVANE_PARAMS
    "window : int, optional\n    Window size in samples." ORVANE_OUT_MAY_BE_DATA;
// (data is their only other parameter: the out entry follows it directly)
#define ORVANE_ONLY_DATA "\n\nParameters\n----------\ndata : ndarray (float32)\n    Signals of shape (n_signals, scanlen)."
constexpr const char* detrend_doc = "Remove a linear trend from every signal." ORVANE_ONLY_DATA ORVANE_OUT_MAY_BE_DATA;
constexpr const char* envelope_doc = "Hilbert envelope of every signal." ORVANE_ONLY_DATA ORVANE_OUT_NOT_DATA;
#undef ORVANE_ONLY_DATA

#undef ORVANE_OUT_NOT_DATA
#undef ORVANE_OUT_MAY_BE_DATA
#undef ORVANE_OUT_PARAM
#undef ORVANE_PARAMS
#undef ORVANE_DATA_PARAM


}  // namespace

// The signature text of a primitive from its name and parameters before `out`.
#define ORVANE_SIGNATURE(head) \
    "def " head ", *, out: numpy.typing.NDArray[numpy.float32] | None = None) -> numpy.typing.NDArray[numpy.float32]"

void register_preprocessing(nb::module_& sub) {
    const auto out_arg = (nb::arg("out") = nb::none());
    sub.def(
        "lp",
        [](const matrix& data, double cutoff, double fs, nb::handle out) {
            return fresh_or_into<float>(
                out, [&] { return pp::lp(as_view(data), cutoff, fs); },
                [&](array2d_span<float> o) { pp::lp(as_view(data), cutoff, fs, o); });
        },
        nb::arg("data"), nb::arg("cutoff"), nb::arg("fs"), nb::kw_only(), out_arg,
        nb::sig(ORVANE_SIGNATURE("lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float")),
        lp_doc);
    sub.def(
        "bp",
        [](const matrix& data, double cutoff_low, double cutoff_high, double fs, nb::handle out) {
            return fresh_or_into<float>(
                out, [&] { return pp::bp(as_view(data), cutoff_low, cutoff_high, fs); },
                [&](array2d_span<float> o) { pp::bp(as_view(data), cutoff_low, cutoff_high, fs, o); });
        },
        nb::arg("data"), nb::arg("cutoff_low"), nb::arg("cutoff_high"), nb::arg("fs"), nb::kw_only(), out_arg,
        nb::sig(ORVANE_SIGNATURE("bp(data: numpy.typing.NDArray[numpy.float32], cutoff_low: float, cutoff_high: float, "
                          "fs: float")),
        bp_doc);
    sub.def(
        "normalize",
        [](const matrix& data, const std::string& mode, nb::handle out) {
            return fresh_or_into<float>(
                out, [&] { return pp::normalize(as_view(data), mode); },
                [&](array2d_span<float> o) { pp::normalize(as_view(data), mode, o); });
        },
        nb::arg("data"), nb::arg("mode") = "minmax", nb::kw_only(), out_arg,
        nb::sig(ORVANE_SIGNATURE("normalize(data: numpy.typing.NDArray[numpy.float32], mode: str = 'minmax'")),
        normalize_doc);
    sub.def(
        "savgol",
        [](const matrix& data, std::uint64_t window_length, std::uint64_t polyorder, nb::handle out) {
            return fresh_or_into<float>(
                out, [&] { return pp::savgol(as_view(data), window_length, polyorder); },
                [&](array2d_span<float> o) { pp::savgol(as_view(data), window_length, polyorder, o); });
        },
        nb::arg("data"), nb::arg("window_length") = 5, nb::arg("polyorder") = 2, nb::kw_only(), out_arg,
        nb::sig(ORVANE_SIGNATURE("savgol(data: numpy.typing.NDArray[numpy.float32], window_length: int = 5, "
                          "polyorder: int = 2")),
        savgol_doc);
    sub.def(
        "medfilt",
        [](const matrix& data, std::uint64_t kernel_size, nb::handle out) {
            return fresh_or_into<float>(
                out, [&] { return pp::medfilt(as_view(data), kernel_size); },
                [&](array2d_span<float> o) { pp::medfilt(as_view(data), kernel_size, o); });
        },
        nb::arg("data"), nb::arg("kernel_size") = 3, nb::kw_only(), out_arg,
        nb::sig(ORVANE_SIGNATURE("medfilt(data: numpy.typing.NDArray[numpy.float32], kernel_size: int = 3")),
        medfilt_doc);
    sub.def(
        "gate",
        [](const matrix& data, std::uint64_t start, std::uint64_t end, nb::handle out) {
            return fresh_or_into<float>(
                out, [&] { return pp::gate(as_view(data), start, end); },
                [&](array2d_span<float> o) { pp::gate(as_view(data), start, end, o); });
        },
        nb::arg("data"), nb::arg("start") = 0, nb::arg("end") = 0, nb::kw_only(), out_arg,
        nb::sig(ORVANE_SIGNATURE("gate(data: numpy.typing.NDArray[numpy.float32], start: int = 0, end: int = 0")),
        gate_doc);
    sub.def(
        "detrend",
        [](const matrix& data, nb::handle out) {
            return fresh_or_into<float>(
                out, [&] { return pp::detrend(as_view(data)); },
                [&](array2d_span<float> o) { pp::detrend(as_view(data), o); });
        },
        nb::arg("data"), nb::kw_only(), out_arg,
        nb::sig(ORVANE_SIGNATURE("detrend(data: numpy.typing.NDArray[numpy.float32]")), detrend_doc);
    sub.def(
        "envelope",
        [](const matrix& data, nb::handle out) {
            return fresh_or_into<float>(
                out, [&] { return pp::envelope(as_view(data)); },
                [&](array2d_span<float> o) { pp::envelope(as_view(data), o); });
        },
        nb::arg("data"), nb::kw_only(), out_arg,
        nb::sig(ORVANE_SIGNATURE("envelope(data: numpy.typing.NDArray[numpy.float32]")), envelope_doc);
    sub.def(
        "moving_average",
        [](const matrix& data, std::uint64_t window, nb::handle out) {
            return fresh_or_into<float>(
                out, [&] { return pp::moving_average(as_view(data), window); },
                [&](array2d_span<float> o) { pp::moving_average(as_view(data), window, o); });
        },
        nb::arg("data"), nb::arg("window") = 5, nb::kw_only(), out_arg,
        nb::sig(ORVANE_SIGNATURE("moving_average(data: numpy.typing.NDArray[numpy.float32], window: int = 5")),
        moving_average_doc);
}

#undef ORVANE_SIGNATURE

}  // namespace orvane::bindings
