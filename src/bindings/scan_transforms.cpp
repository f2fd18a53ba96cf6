// SAMScan transforms (copy and in-place forms) and per-scan spectra.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bindings/conversions.hpp"
#include "bindings/scan.hpp"

namespace orvane::bindings {

namespace {

using downsample_mode = sam_scan::downsample_mode;
using mirror_axis = sam_scan::mirror_axis;

// ---- argument parsing ----

// Case-sensitive; std::nullopt for an unknown text.
std::optional<downsample_mode> known_mode(const std::string& mode) {
    // The match is exact, so "Mean" or "mean " falls through to std::nullopt. Returning an empty
    // optional instead of throwing leaves the choice of error to the caller, strict_mode.
    if (mode == "decimate") return downsample_mode::decimate;
    if (mode == "mean") return downsample_mode::mean;
    if (mode == "median") return downsample_mode::median;
    if (mode == "sample") return downsample_mode::sample;
    return std::nullopt;
}

// Turns an unknown text into std::invalid_argument, which nanobind raises in Python as ValueError.
// Both downsampling bindings call it while building the argument list, so a bad mode is reported
// before the scan's own method is entered and the scan stays as it was.
downsample_mode strict_mode(const std::string& mode) {
    if (const auto m = known_mode(mode)) return *m;
    // The names in this message are written out by hand: a mode added to known_mode has to be
    // added here and in downsample_doc too.
    throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
}

// One character, x or y, in either case.
mirror_axis orientation_axis(const std::string& orientation) {
    // Without the length test a longer text such as "xyz" would pass as x, because only the first
    // character is looked at.
    if (orientation.size() == 1) {
        const char c = orientation[0];
        if (c == 'x' || c == 'X') return mirror_axis::x;
        if (c == 'y' || c == 'Y') return mirror_axis::y;
    }
    // Reached by an empty text, by one longer than a character, and by a single character other
    // than the four accepted.
    throw std::invalid_argument("orientation must be 'x' or 'y'");
}

// ---- spectra ----

nb::tuple compute_stft(sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap) {
    // nperseg and noverlap go on unchanged. They are unsigned, so a negative Python int already
    // fails in the argument conversion and never arrives here as a huge value.
    stft_result r = scan.stft(nperseg, noverlap);
    // The result is a local that nothing reads afterwards, so its three arrays are moved into
    // owned() one by one. The tuple order is what Python callers unpack, and it has to agree with
    // the nb::sig text given at registration.
    return nb::make_tuple(owned(std::move(r.freqs)), owned(std::move(r.times)), owned(std::move(r.Z)));
}

// Returns two arrays where the other spectra return three: averaging over the segments leaves no
// time axis to hand back.
nb::tuple compute_psd(sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap) {
    welch_result r = scan.psd(nperseg, noverlap);
    return nb::make_tuple(owned(std::move(r.freqs)), owned(std::move(r.psd)));
}

// Same tuple layout as compute_stft, but the third array holds real densities, and the member
// `psd` is what the docstring calls sxx.
nb::tuple compute_power_spectrogram(sam_scan& scan, std::uint64_t nperseg, std::uint64_t noverlap) {
    spectrogram_result r = scan.power_spectrogram(nperseg, noverlap);
    return nb::make_tuple(owned(std::move(r.freqs)), owned(std::move(r.times)), owned(std::move(r.psd)));
}

// ---- docstrings ----

const char* const downsample_doc =
    "Downsample the signals in place by an integer ``factor``.\n\n``mode`` selects the downsampling:\n"
    "  - 'decimate' - anti-aliasing IIR filter, then subsample\n"
    "  - 'mean'     - mean of each non-overlapping segment\n"
    "  - 'median'   - median of each non-overlapping segment\n"
    "  - 'sample'   - first sample of each segment\n\n"
    "The samplerate, scanlen and downsample_factor are updated; existing starts are divided by ``factor``.";
// Also the reference text for `_rotated`, whose own docstring only points here. As an example of
// the shape rule, a (2, 3) grid becomes (3, 2) after 90 or 270 degrees and stays (2, 3) after 180.
const char* const rotate_doc =
    "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.\n\n"
    "Only the spatial layout of the scans is rotated - the individual time-domain signals are untouched.  "
    "For a shape (nlines, cols) grid: 90/270 deg produce (cols, nlines), 180 deg keeps (nlines, cols).  "
    "Labels and starts follow the moved signals.";
// The letter names the direction along which positions are reversed: with 'x' a line holding
// signals a, b, c reads c, b, a, and with 'y' the first line changes places with the last.
const char* const mirror_doc =
    "Mirror the spatial grid in place.\n\n"
    "Only the spatial layout is flipped; signals are untouched and the shape is unchanged.  "
    "With ``orientation='x'`` the columns are reversed (left/right), with ``'y'`` the lines are reversed "
    "(top/bottom).  Labels and starts follow the moved signals.";
const char* const rectangle_select_doc =
    "Select a rectangular spatial region and return it as a new scan.\n\n"
    "``line_start``/``col_start`` are inclusive and ``line_end``/``col_end`` exclusive.  "
    "The result has shape (line_end-line_start, col_end-col_start).";
// With the default threshold of 0.2 the level described is 0.2 * 127 = 25.4. For the `tzero` rule,
// a common start of 500 at a samplerate of 1000 adds 500 * 1000 / 1000 = 500 ns.
const char* const zgate_copy_doc =
    "Apply threshold-based gating and return a copy.\n\n"
    "For each A-scan the first sample whose absolute value reaches ``threshold * 127`` is found and ``length`` "
    "samples are extracted from there (clamped so the window fits).  If the scan already has start indices, the "
    "new relative starts are accumulated on top of them.  Scans without a crossing yield -1 and are "
    "zero-filled.  When every scan starts at the same sample, no starts are kept and ``tzero`` moves to that "
    "sample's time (``tzero + start * 1000 / samplerate`` ns, rounded).\n\nReturns a gated scan whose ``scanlen`` "
    "is ``length``.";
// A one-sided transform of nperseg real samples has nperseg / 2 + 1 bins, so the default of 256
// gives n_freqs = 129. The other bins would only be complex conjugates of these.
const char* const stft_doc =
    "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.\n\n"
    "SAM data is real-valued, so only positive-frequency bins are produced.\n\n"
    "Parameters\n----------\nnperseg : int, optional\n    Samples per segment.\nnoverlap : int, optional\n"
    "    Samples of overlap between segments.\n\n"
    "Returns\n-------\n(freqs, time, zxx) : tuple of ndarray\n"
    "    Frequency bins in Hz (n_freqs,), the frame centres in absolute seconds on the scan's clock "
    "(``tzero`` * 1e-9 plus the centre's offset from the first sample) (n_frames,) and the complex STFT of shape "
    "(n_signals, n_freqs, n_frames).";
// Doubling makes up for the dropped negative frequencies; DC and Nyquist have no mirror bin and
// stay single. With the defaults, segments start 256 - 128 = 128 samples apart, so 1024 samples
// hold (1024 - 256) / 128 + 1 = 7 whole segments.
const char* const psd_doc =
    "Power spectral density of every A-scan via Welch's method.\n\n"
    "Segments of ``nperseg`` samples, ``nperseg - noverlap`` apart, are multiplied by a periodic Hann window "
    "without detrending (each segment keeps its mean); the one-sided density (power per Hz: DC and, for an "
    "even ``nperseg``, Nyquist single, every other bin doubled) is averaged over the segments.\n\n"
    "Parameters\n----------\nnperseg : int, optional\n    Samples per segment.\nnoverlap : int, optional\n"
    "    Samples of overlap between segments.\n\n"
    "Returns\n-------\n(freqs, psd) : tuple of ndarray\n"
    "    Frequency bins in Hz (n_freqs,) and the PSD of shape (n_signals, n_freqs).";
// The time origin is the trap when comparing with `_compute_stft`: by the two descriptions, the
// same frame differs by `tzero` * 1e-9 seconds between them.
const char* const power_spectrogram_doc =
    "Compute the power spectrogram of every A-scan.\n\n"
    "Uses the same window and segment parameters as the STFT.\n\n"
    "Parameters\n----------\nnperseg : int, optional\n    Samples per segment.\nnoverlap : int, optional\n"
    "    Samples of overlap between segments.\n\n"
    "Returns\n-------\n(freqs, time, sxx) : tuple of ndarray\n"
    "    Frequency bins in Hz (n_freqs,), the frame centres in seconds counted from the first sample (not "
    "shifted by ``tzero``, unlike ``_compute_stft``) (n_frames,) and the one-sided power spectral density of each "
    "frame, shape (n_signals, n_freqs, n_frames).";

}  // namespace

// Adds the methods to a class object the caller has already created. Operations whose text
// argument must first become an enum go through a lambda, as do the in-place selections built from
// their copying form; the rest bind the member function directly.
void register_scan_transforms(nb::class_<sam_scan>& cls) {
    cls.def(
        "_downsample",
        [](sam_scan& s, std::uint64_t factor, const std::string& mode) { s.downsample(factor, strict_mode(mode)); },
        nb::arg("factor"), nb::arg("mode") = "decimate", downsample_doc);
    // The lambda's deduced return type is a value, so Python receives a scan of its own and not a
    // view of `s`.
    cls.def(
        "_downsampled",
        [](sam_scan& s, std::uint64_t factor, const std::string& mode) {
            return s.downsampled(factor, strict_mode(mode));
        },
        nb::arg("factor"), nb::arg("mode") = "decimate", "Return a downsampled copy of the scan.");
    // Bound directly because the angle needs no conversion; it reaches rotate unchecked by this
    // layer.
    cls.def("_rotate", &sam_scan::rotate, nb::arg("degrees"), rotate_doc);
    cls.def("_rotated", &sam_scan::rotated, nb::arg("degrees"),
            "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees (see ``_rotate``).");
    cls.def(
        "_mirror", [](sam_scan& s, const std::string& orientation) { s.mirror(orientation_axis(orientation)); },
        nb::arg("orientation"), mirror_doc);
    cls.def(
        "_mirrored",
        [](sam_scan& s, const std::string& orientation) { return s.mirrored(orientation_axis(orientation)); },
        nb::arg("orientation"), "Return a copy mirrored across the 'x' or 'y' axis (see ``_mirror``).");
    cls.def("_rectangle_select", &sam_scan::rectangle_select, nb::arg("line_start"), nb::arg("line_end"),
            nb::arg("col_start"), nb::arg("col_end"), rectangle_select_doc);
    // The selection is built completely before it is assigned over `s`, so if rectangle_select
    // throws, `s` keeps its old contents. Assigning keeps the Python object itself, and every
    // reference to it sees the smaller grid. Old and new signals are both in memory until the
    // assignment.
    cls.def(
        "_rectangle_select_ip",
        [](sam_scan& s, std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
           std::int64_t col_end) { s = s.rectangle_select(line_start, line_end, col_start, col_end); },
        nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"), nb::arg("col_end"),
        "Keep only the given sub-rectangle of the spatial grid in place (see ``_rectangle_select``).");
    // Both ends are inclusive. With `tzero` 100 and a samplerate of 500 the samples lie 2 ns
    // apart, so the range [103, 108] keeps k = 2, 3 and 4 (104, 106 and 108 ns) and the new
    // `tzero` is 104.
    cls.def("_time_range_select", &sam_scan::time_range_select, nb::arg("start_time"), nb::arg("end_time"),
            "Return a copy truncated to the given time range in nanoseconds.\n\n"
            "Keeps the samples whose times (``tzero + k * 1000 / samplerate`` ns) lie in ``[start_time, "
            "end_time]``, so ``[t[i], t[j]]`` of the scan's own axis keeps samples i .. j; a range reaching past "
            "the scan is clipped to it, one holding no sample raises ValueError giving the scan's range.  The new "
            "``tzero`` is the first kept sample's time, rounded to whole ns.");
    // Select, then assign, as in `_rectangle_select_ip`: a range that is refused raises before `s`
    // is changed.
    cls.def(
        "_time_range_select_ip",
        [](sam_scan& s, double start_time, double end_time) { s = s.time_range_select(start_time, end_time); },
        nb::arg("start_time"), nb::arg("end_time"),
        "Truncate the signals in place to the given time range in nanoseconds (see ``_time_range_select``).");
    cls.def("_zgate_copy", &sam_scan::zgated, nb::arg("threshold") = 0.2, nb::arg("length") = 2000,
            zgate_copy_doc);
    // Unlike `_zgate_copy` this form has no defaults: a call that leaves out threshold or length
    // fails with TypeError instead of gating the scan in place with assumed values.
    cls.def("_zgate_ip", &sam_scan::zgate, nb::arg("threshold"), nb::arg("length"),
            "Apply threshold-based gating in place (see ``_zgate_copy``).");
    // nb::sig replaces the signature nanobind would generate, which could say no more than `tuple`
    // for the result. It is text only: the defaults that calls use come from nb::arg, so a change
    // to 256 or 128 has to be made in both places.
    cls.def("_compute_stft", &compute_stft, nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
            nb::sig("def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                    "numpy.typing.NDArray[numpy.complex64]]"),
            stft_doc);
    cls.def("psd", &compute_psd, nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
            nb::sig("def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
            psd_doc);
    // The third array is declared float32 here, against complex64 for `_compute_stft`.
    cls.def("power_spectrogram", &compute_power_spectrogram, nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
            nb::sig("def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                    "numpy.typing.NDArray[numpy.float32]]"),
            power_spectrogram_doc);
}

}  // namespace orvane::bindings
