// The public SAMScan surface beside the transform entry points: copy or
// in-place transforms chosen by `inplace`, the STFT, closing a lazily opened
// scan, the context manager protocol and the repr.
//
// Each transform calls the entry point of the same operation (`_zgate_copy`,
// `_zgate_ip`, ...) through the instance, so both spellings always behave
// alike.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

#include "bindings/repr.hpp"
#include "bindings/scan.hpp"
#include "bindings/threading.hpp"

namespace orvane::bindings {

namespace nb = nanobind;

namespace {

// The copy form's result, or None after the in-place form.
template <class... Args>
nb::object transform(nb::handle self, bool inplace, const char* copy_form, const char* inplace_form,
                     Args&&... args) {
    // The method is looked up by name on the Python object, so a subclass that overrides an entry
    // point is respected. The copy name comes before the in-place name in the parameters; swapping
    // them at a call would compile and silently change the caller's scan.
    nb::object result = self.attr(inplace ? inplace_form : copy_form)(std::forward<Args>(args)...);
    // Whatever the in-place entry point returns is dropped, so callers get None in that case even
    // if it hands back a value.
    return inplace ? nb::none() : result;
}

// Example for a signal of 2300 samples with its crossing at 500, pre=50 and length=2000: the
// window opens at 450 and would end at 2450. 'pad' keeps start 450 and fills the last 150 samples
// with 0; 'shift' moves the start back to 300. Other text, including other capitals, raises
// ValueError.
gate_overflow gate_overflow_from_name(const std::string& name) {
    if (name == "pad") return gate_overflow::pad;
    if (name == "shift") return gate_overflow::shift;
    throw std::invalid_argument("zgate: overflow must be 'pad' or 'shift', got '" + name + "'.");
}

// Builds the text from the header, labels, path and state flags without asking for signals, so
// printing a lazy scan does not load it and a closed one can still be shown.
std::string scan_repr(const sam_scan& s) {
    const sam_header& h = s.header;
    // file_closed is tested before loaded(), so a scan whose file was released is not reported as
    // lazy. A 3 by 4 grid with scanlen 2000 starts as "SAMScan 3 x 4 grid, scanlen 2000".
    std::string text = "<SAMScan " + std::to_string(h.nlines) + " x " + std::to_string(h.scanspline) +
                       " grid, scanlen " + std::to_string(h.scanlen) + ", " + number_text(h.samplerate) + " MHz, " +
                       (s.file_closed ? "closed" : s.loaded() ? "loaded" : "lazy");
    // Labels and path are optional parts: each brings its own leading "; ", so leaving either out
    // leaves no stray separator.
    if (!s.samlabels.labels.empty()) text += "; labels: " + counts_text(s.samlabels.class_distribution());
    if (!s.path.empty()) text += "; path " + quoted(s.path);
    return text + ">";
}

// ---- docstrings ------------------------------------------------------------------

const char* const inplace_param =
    "inplace : bool, optional\n"
    "    With True the scan itself is changed and None is returned; with False (default) a new scan is "
    "returned and this one is left as it is.\n";

// Begins with a newline to make the blank line before the "Returns" heading, because the parameter
// text it follows ends with just one. As a plain pointer to a literal it is ready before the
// std::string docstrings below are built from it.
const char* const copy_returns =
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan or None\n"
    "    The new scan, or None with ``inplace=True``.";

// The joined docstrings are namespace-scope strings rather than temporaries, so the c_str()
// pointers given to nanobind during registration stay valid. Text placed before inplace_param must
// end with a newline, or the `inplace` entry would run into the previous parameter.
const std::string zgate_doc = std::string(
    "Gate every A-scan at its first strong echo, keeping the alignment per A-scan.\n"
    "\n"
    "For each A-scan the first sample whose absolute value reaches ``threshold * 127`` (the crossing) is found "
    "and a window of ``length`` samples opening ``pre`` samples before it is kept.  ``starts`` always holds, "
    "per A-scan, the index of the window's first sample in the signal (added to earlier start indices); a "
    "window whose crossing lies less than ``pre`` samples into the signal opens at its first sample.  A-scans "
    "without a crossing are zero-filled with start -1.  The time origin ``tzero`` never moves: ``time(i)`` is the time axis of A-scan i.  The "
    "entry points ``_zgate_copy`` and ``_zgate_ip`` keep their own rules (windows moved back to fit, a common "
    "start folded into ``tzero``).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "threshold : float, optional\n"
    "    Fraction of full scale (127) that a sample must reach, in [0, 1]; default 0.2.\n"
    "length : int, optional\n"
    "    Samples kept per A-scan; default 2000.  Must not exceed ``scanlen``.\n"
    "pre : int, optional\n"
    "    Samples kept before the crossing, so the echo's leading half-cycles stay in the window; default 0.\n"
    "overflow : str, optional\n"
    "    What a window reaching past the end of the signal gets: 'pad' (default) fills those samples with 0 "
    "and keeps the window where it is; 'shift' moves the window back inside the signal (its start index then "
    "says where it begins).\n") +
    inplace_param + copy_returns;

const std::string crop_doc = std::string(
    "Keep a rectangle of the grid.\n"
    "\n"
    "Lines ``line_start`` to ``line_end`` and columns ``col_start`` to ``col_end`` (starts inclusive, ends "
    "exclusive, grid positions).  Labels and start indices follow their A-scans; the result has no ``path``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "line_start, line_end : int\n"
    "    Grid lines [line_start, line_end).\n"
    "col_start, col_end : int\n"
    "    Grid columns [col_start, col_end).\n") +
    inplace_param + copy_returns;

const std::string rotate_doc = std::string(
    "Rotate the grid clockwise.\n"
    "\n"
    "Only the positions of the A-scans move; the signals are unchanged.  90 and 270 degrees turn an "
    "(nlines, cols) grid into (cols, nlines).  Labels and start indices follow their A-scans.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "degrees : int\n"
    "    A multiple of 90 (degrees, clockwise; -90 equals 270).\n") +
    inplace_param + copy_returns;

const std::string mirror_doc = std::string(
    "Mirror the grid.\n"
    "\n"
    "Only the positions of the A-scans move; the shape is unchanged.  Labels and start indices follow "
    "their A-scans.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "orientation : str\n"
    "    'x' reverses the columns (left/right), 'y' the lines (top/bottom); capitals are accepted.\n") +
    inplace_param + copy_returns;

const std::string time_window_doc = std::string(
    "Keep the samples inside a time window.\n"
    "\n"
    "Times are those of ``timescale`` (ns, from ``tzero``).  The result drops its start indices and has no "
    "``path``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "start_time, end_time : float\n"
    "    Window in ns, on the scan's time axis.\n") +
    inplace_param + copy_returns;

const std::string downsample_doc = std::string(
    "Reduce the sampling rate by an integer factor.\n"
    "\n"
    "``samplerate`` is divided by ``factor`` (MHz), ``scanlen`` shrinks accordingly, ``downsample_factor`` "
    "is multiplied by it and start indices are divided by it.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "factor : int\n"
    "    Downsampling factor (1 or more).\n"
    "mode : str, optional\n"
    "    'decimate' (default: anti-aliasing IIR filter, then every factor-th sample), 'mean' or 'median' (of "
    "each run of ``factor`` samples) or 'sample' (the first sample of each run).  Any other text raises "
    "ValueError.\n") +
    inplace_param + copy_returns;

// Plain text without the shared endings, since stft has no `inplace` form and returns arrays
// rather than a scan.
const char* const stft_doc =
    "One-sided short-time Fourier transform of every A-scan (periodic Hann window).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "nperseg : int, optional\n"
    "    Samples per segment; default 256.\n"
    "noverlap : int, optional\n"
    "    Samples shared by consecutive segments; default 128.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(freqs, times, zxx) : tuple of ndarray\n"
    "    Frequencies in Hz (n_freqs,) float32, segment times in s from the scan's time origin (n_frames,) "
    "float32, and the complex64 transform (n_signals, n_freqs, n_frames).";

const char* const close_doc =
    "Release the file of a lazily opened scan.\n"
    "\n"
    "Afterwards the file may be removed or replaced; anything that needs the signals raises RuntimeError, "
    "while the header, labels and start indices stay readable.  A loaded scan holds no file and stays "
    "usable.  ``with SAMScan(path, mmap=True) as scan:`` closes the scan at the end of the block.";

}  // namespace

// Adds methods in two styles. The grid and time transforms and stft take the Python object and go
// through its named entry points; zgate, close and the special methods work on the C++ scan and
// choose their access themselves.
void register_scan_methods(nb::class_<sam_scan>& cls) {
    // Calls the C++ surface gate directly rather than `_zgate_copy` or `_zgate_ip`, because those
    // follow different rules for windows and start indices. Routing it through transform would
    // change its results.
    cls.def(
        "zgate",
        [](sam_scan& s, double threshold, std::int64_t length, std::int64_t pre, const std::string& overflow,
           bool inplace) -> nb::object {
            surface_gate_options options;
            options.threshold = threshold;
            options.length = length;
            options.pre = pre;
            // The name is translated before the scan is accessed, so a misspelled overflow raises
            // and leaves the scan as it was, in both forms.
            options.overflow = gate_overflow_from_name(overflow);
            if (inplace) {
                // Exclusive access is needed because surface_gate rewrites the scan; a reader
                // running at the same time in another thread could otherwise meet half-changed
                // signals.
                released(s, access::exclusive, [&] { s.surface_gate(options); });
                return nb::none();
            }
            // The copy form only reads this scan but needs its signals in memory, hence loaded
            // access. The result becomes a Python object after released has returned, not inside
            // the kernel's lambda.
            return nb::cast(released(s, access::loaded, [&] { return s.surface_gated(options); }));
        },
        nb::arg("threshold") = 0.2, nb::arg("length") = 2000, nb::kw_only(), nb::arg("pre") = 0,
        nb::arg("overflow") = "pad", nb::arg("inplace") = false,
        nb::sig("def zgate(self, threshold: float = 0.2, length: int = 2000, *, pre: int = 0, overflow: str = "
                "'pad', inplace: bool = False) -> SAMScan | None"),
        zgate_doc.c_str());
    cls.def(
        "crop",
        [](nb::handle self, std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
           std::int64_t col_end, bool inplace) {
            return transform(self, inplace, "_rectangle_select", "_rectangle_select_ip", line_start, line_end,
                             col_start, col_end);
        },
        nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"), nb::arg("col_end"), nb::kw_only(),
        nb::arg("inplace") = false,
        nb::sig("def crop(self, line_start: int, line_end: int, col_start: int, col_end: int, *, inplace: bool = "
                "False) -> SAMScan | None"),
        crop_doc.c_str());
    cls.def(
        "rotate",
        [](nb::handle self, std::int32_t degrees, bool inplace) {
            // The two names differ only in their ending: `_rotated` gives the copy and `_rotate`
            // changes the scan. Turning a 3 by 4 grid by 90 degrees gives 4 by 3, while 180 keeps
            // the shape.
            return transform(self, inplace, "_rotated", "_rotate", degrees);
        },
        nb::arg("degrees"), nb::kw_only(), nb::arg("inplace") = false,
        nb::sig("def rotate(self, degrees: int, *, inplace: bool = False) -> SAMScan | None"), rotate_doc.c_str());
    cls.def(
        "mirror",
        [](nb::handle self, const std::string& orientation, bool inplace) {
            // Named like the rotation pair: the participle form is the copy, the bare verb works
            // in place.
            return transform(self, inplace, "_mirrored", "_mirror", orientation);
        },
        nb::arg("orientation"), nb::kw_only(), nb::arg("inplace") = false,
        nb::sig("def mirror(self, orientation: str, *, inplace: bool = False) -> SAMScan | None"),
        mirror_doc.c_str());
    cls.def(
        "time_window",
        [](nb::handle self, double start_time, double end_time, bool inplace) {
            // Here the copy has the bare name and `_ip` marks the in-place form, as for crop, so
            // the naming of the rotate pair can't be carried over.
            return transform(self, inplace, "_time_range_select", "_time_range_select_ip", start_time, end_time);
        },
        nb::arg("start_time"), nb::arg("end_time"), nb::kw_only(), nb::arg("inplace") = false,
        nb::sig("def time_window(self, start_time: float, end_time: float, *, inplace: bool = False) -> "
                "SAMScan | None"),
        time_window_doc.c_str());
    cls.def(
        "downsample",
        [](nb::handle self, std::uint64_t factor, const std::string& mode, bool inplace) {
            // `factor` is unsigned, so a negative number fails nanobind's conversion with a
            // TypeError before this body runs, while 0 is passed on to the entry point. With
            // factor 4, a 100 MHz scan comes out at 25 MHz and an earlier downsample_factor of 2
            // becomes 8.
            return transform(self, inplace, "_downsampled", "_downsample", factor, mode);
        },
        nb::arg("factor"), nb::arg("mode") = "decimate", nb::kw_only(), nb::arg("inplace") = false,
        nb::sig("def downsample(self, factor: int, mode: str = 'decimate', *, inplace: bool = False) -> "
                "SAMScan | None"),
        downsample_doc.c_str());
    cls.def(
        "stft",
        [](nb::handle self, std::uint64_t nperseg, std::uint64_t noverlap) {
            // The conversion to a tuple makes the return type match the signature even if the
            // entry point returns another kind of sequence.
            return nb::tuple(self.attr("_compute_stft")(nperseg, noverlap));
        },
        nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
        nb::sig("def stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                "numpy.typing.NDArray[numpy.complex64]]"),
        stft_doc);

    // Takes exclusive access because closing gives up the file that shared users, such as the gate
    // kernels, may be streaming from.
    cls.def("close", released_method<access::exclusive>(&sam_scan::close), close_doc);
    // borrow adds a reference to the same Python object, so the name bound by `as` is the scan
    // itself and closing it at the end of the block affects every other reference to it.
    cls.def(
        "__enter__", [](nb::handle self) { return nb::borrow(self); },
        nb::sig("def __enter__(self) -> SAMScan"), "Return the scan itself.");
    // nb::args takes in the exception details that Python passes, and they are ignored. The method
    // returns None, so an exception raised in the block still propagates after the scan is closed.
    cls.def(
        "__exit__", [](sam_scan& s, nb::args) { locked(s, access::exclusive, [&] { s.close(); }); },
        nb::sig("def __exit__(self, *args: object) -> None"), "Close the scan (see ``close``).");
    // Shared access keeps the header, labels and path from being changed by an in-place transform
    // while the text is put together.
    cls.def("__repr__", locked_member<access::shared>(&scan_repr));
}

}  // namespace orvane::bindings
