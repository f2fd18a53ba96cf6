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

// Exposes the library's signal primitives as Python functions over a float32 matrix with one
// signal per row. The docstrings are joined at compile time from these macros and adjacent string
// literals, so the line breaks at each seam have to fit. register_preprocessing then binds each
// docstring to a pair of library functions: one gives a fresh result, the other, with the _into
// suffix, serves a caller's out array.
#define ORVANE_DATA_PARAM "data : ndarray (float32)\n    Signals of shape (n_signals, scanlen).\n"
// Ends with the newline of the data entry, so another parameter entry can follow directly. The out
// entry brings its own leading newline, so the last entry before it must end without one.
#define ORVANE_PARAMS "\n\nParameters\n----------\n" ORVANE_DATA_PARAM
// The `out` entry, for primitives that may write over their input and those that may not.
#define ORVANE_OUT_PARAM(where)                                                                                   \
    "\nout : ndarray (float32), optional\n    C-contiguous array of the result's shape that receives the result " \
    "(which is then ``out`` itself); " where ".  Another dtype, shape or layout, a read-only array or an array "  \
    "overlapping ``data`` otherwise raises ``ValueError``."
#define ORVANE_OUT_MAY_BE_DATA ORVANE_OUT_PARAM("it may be ``data`` itself")
// Used by gate, whose result can have fewer columns than data, and by envelope.
#define ORVANE_OUT_NOT_DATA ORVANE_OUT_PARAM("it must not overlap ``data``")

constexpr const char* lp_doc =
    "Butterworth low-pass filter.\n\n"
    "A causal third-order filter run forward once from a zero initial state (like ``scipy.signal.lfilter``), so "
    "the output is delayed and starts with a transient; it is not zero-phase." ORVANE_PARAMS
    "cutoff : float\n    Cutoff frequency in Hz.\n"
    "fs : float\n    Sampling rate in Hz." ORVANE_OUT_MAY_BE_DATA;
// The order is six because the band-pass transform doubles that of the third-order prototype.
constexpr const char* bp_doc =
    "Butterworth band-pass filter.\n\n"
    "A causal sixth-order filter (third-order prototype) run forward once from a zero initial state, so the "
    "output is delayed and starts with a transient; it is not zero-phase." ORVANE_PARAMS
    "cutoff_low : float\n    Lower cutoff frequency in Hz.\n"
    "cutoff_high : float\n    Upper cutoff frequency in Hz.\n"
    "fs : float\n    Sampling rate in Hz." ORVANE_OUT_MAY_BE_DATA;
// With 'minmax' a row 2, 4, 6 becomes 0, 0.5, 1. A constant row has range 0, so it is only
// shifted, to zeros.
constexpr const char* normalize_doc =
    "Normalize each signal with 'max', 'zscore' or 'minmax'." ORVANE_PARAMS
    "mode : str, optional\n    One of 'max' (divide each row by its own maximum magnitude), 'zscore' (each row "
    "to zero mean, unit variance) or 'minmax' (each row scaled to [0, 1]).  A row whose divisor is 0 is only "
    "shifted." ORVANE_OUT_MAY_BE_DATA;
// A window of 5 covers samples i - 2 to i + 2, a window of 4 covers i - 2 to i + 1.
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
// Window 5 sums samples i - 2 to i + 2, window 4 sums i - 1 to i + 2. A row of ones with window 5
// gives 3 / 5 = 0.6 at sample 0, since two of the five positions lie before the start and count as
// zero.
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

void register_preprocessing(nb::module_& sub) {
    // Names are matched to the C++ parameters by position, so swapping two entries below, such as
    // cutoff and fs, would still compile but attach each name to the other's value.
    const nb::arg data("data");
    def_released_free_out(sub, "lp", &pp::lp, &pp::lp_into, lp_doc, data, nb::arg("cutoff"), nb::arg("fs"));
    def_released_free_out(sub, "bp", &pp::bp, &pp::bp_into, bp_doc, data, nb::arg("cutoff_low"),
                          nb::arg("cutoff_high"), nb::arg("fs"));
    def_released_free_out(sub, "normalize", &pp::normalize, &pp::normalize_into, normalize_doc, data,
                          nb::arg("mode") = "minmax");
    // The defaults fit a quadratic to 5 samples, so the end rule applies to the first 2 and last 2
    // samples.
    def_released_free_out(sub, "savgol", &pp::savgol, &pp::savgol_into, savgol_doc, data,
                          nb::arg("window_length") = 5, nb::arg("polyorder") = 2);
    def_released_free_out(sub, "medfilt", &pp::medfilt, &pp::medfilt_into, medfilt_doc, data,
                          nb::arg("kernel_size") = 3);
    // With both defaults every column is kept, because an end of 0 stands for the scan length, not
    // an empty range.
    def_released_free_out(sub, "gate", &pp::gate, &pp::gate_into, gate_doc, data, nb::arg("start") = 0,
                          nb::arg("end") = 0);
    def_released_free_out(sub, "detrend", &pp::detrend, &pp::detrend_into, detrend_doc, data);
    def_released_free_out(sub, "envelope", &pp::envelope, &pp::envelope_into, envelope_doc, data);
    def_released_free_out(sub, "moving_average", &pp::moving_average, &pp::moving_average_into, moving_average_doc,
                          data, nb::arg("window") = 5);
}

}  // namespace orvane::bindings
