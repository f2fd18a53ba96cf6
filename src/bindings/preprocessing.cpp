// The preprocessing submodule: one library primitive per function.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "bindings/bound.hpp"
#include "bindings/conversions.hpp"
#include "bindings/register.hpp"
#include "bindings/threading.hpp"
#include "dsp/preprocessing.hpp"

namespace orvane::bindings {

namespace {

namespace pp = orvane::preprocessing;

#define ORVANE_DATA_PARAM "data : ndarray (float32)\n    Signals of shape (n_signals, scanlen).\n"
#define ORVANE_PARAMS "\n\nParameters\n----------\n" ORVANE_DATA_PARAM

constexpr const char* lp_doc =
    "Butterworth low-pass filter.\n\n"
    "A causal third-order filter run forward once from a zero initial state (like ``scipy.signal.lfilter``), so "
    "the output is delayed and starts with a transient; it is not zero-phase." ORVANE_PARAMS
    "cutoff : float\n    Cutoff frequency in Hz.\n"
    "fs : float\n    Sampling rate in Hz.";
constexpr const char* bp_doc =
    "Butterworth band-pass filter.\n\n"
    "A causal sixth-order filter (third-order prototype) run forward once from a zero initial state, so the "
    "output is delayed and starts with a transient; it is not zero-phase." ORVANE_PARAMS
    "cutoff_low : float\n    Lower cutoff frequency in Hz.\n"
    "cutoff_high : float\n    Upper cutoff frequency in Hz.\n"
    "fs : float\n    Sampling rate in Hz.";
constexpr const char* normalize_doc =
    "Normalize each signal with 'max', 'zscore' or 'minmax'." ORVANE_PARAMS
    "mode : str, optional\n    One of 'max' (divide each row by its own maximum magnitude), 'zscore' (each row "
    "to zero mean, unit variance) or 'minmax' (each row scaled to [0, 1]).  A row whose divisor is 0 is only "
    "shifted.";
constexpr const char* savgol_doc =
    "Savitzky-Golay smoothing filter.\n\n"
    "Each output sample is the value of the least-squares polynomial fitted to the window around it; within "
    "``window_length // 2`` samples of either end the polynomial fitted to the first or last window is used.  An "
    "even ``window_length`` is accepted: the window then reaches ``window_length // 2`` samples back and "
    "``window_length // 2 - 1`` forward." ORVANE_PARAMS
    "window_length : int, optional\n    Window length (odd for a centred window).\n"
    "polyorder : int, optional\n    Polynomial order.";
constexpr const char* medfilt_doc =
    "Median filter with an odd kernel size." ORVANE_PARAMS
    "kernel_size : int, optional\n    Odd kernel size.";
constexpr const char* gate_doc =
    "Return a new array holding samples ``start..end`` of every signal (the input is unchanged)." ORVANE_PARAMS
    "start : int, optional\n    First sample to keep.\n"
    "end : int, optional\n    Last sample to keep (exclusive); 0 means the full scan length.";
constexpr const char* moving_average_doc =
    "Moving-average smoothing with the given window size.\n\n"
    "Output sample i is the sum of samples ``i - (window - 1) // 2`` to ``i + window // 2`` divided by ``window`` "
    "(centred for an odd window, one sample further forward for an even one); samples beyond the ends count as "
    "zero, so the ends fade towards zero.  A window longer than the signals returns an unchanged copy, and "
    "``window=0`` returns zeros." ORVANE_PARAMS
    "window : int, optional\n    Window size in samples.";

#undef ORVANE_PARAMS
#undef ORVANE_DATA_PARAM

}  // namespace

void register_preprocessing(nb::module_& sub) {
    const nb::arg data("data");
    def_released_free(sub, "lp", &pp::lp, lp_doc, data, nb::arg("cutoff"), nb::arg("fs"));
    def_released_free(sub, "bp", &pp::bp, bp_doc, data, nb::arg("cutoff_low"), nb::arg("cutoff_high"), nb::arg("fs"));
    def_released_free(sub, "normalize", &pp::normalize, normalize_doc, data, nb::arg("mode") = "minmax");
    def_released_free(sub, "savgol", &pp::savgol, savgol_doc, data, nb::arg("window_length") = 5,
                      nb::arg("polyorder") = 2);
    def_released_free(sub, "medfilt", &pp::medfilt, medfilt_doc, data, nb::arg("kernel_size") = 3);
    def_released_free(sub, "gate", &pp::gate, gate_doc, data, nb::arg("start") = 0, nb::arg("end") = 0);
    def_released_free(sub, "detrend", &pp::detrend, "Remove a linear trend from every signal.", data);
    def_released_free(sub, "envelope", &pp::envelope, "Hilbert envelope of every signal.", data);
    def_released_free(sub, "moving_average", &pp::moving_average, moving_average_doc, data, nb::arg("window") = 5);
}

}  // namespace orvane::bindings
