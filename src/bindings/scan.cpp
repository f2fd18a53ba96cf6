// SAMScan: construction, contents, signals, images, labels, the transforms in
// their public and entry-point spellings, spectra, saving, pickling and closing.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bound.hpp"
#include "bindings/conversions.hpp"
#include "bindings/labels.hpp"
#include "bindings/path_arg.hpp"
#include "bindings/pickling.hpp"
#include "bindings/predictions.hpp"
#include "bindings/register.hpp"
#include "bindings/repr.hpp"
#include "bindings/threading.hpp"
#include "model/boundary_checks.hpp"
#include "scan/echo_features.hpp"
#include "scan/gate_images.hpp"
#include "scan/sam_scan.hpp"
#include "storage/paths.hpp"

namespace orvane::bindings {

namespace {

using scan_ref = nb::pointer_and_handle<sam_scan>;
using any_int32_array = nb::ndarray<const std::int32_t, nb::device::cpu>;

// ---- docstrings ------------------------------------------------------------------

constexpr const char* class_doc =
    "A single SAM acquisition: a rectangular grid of int8 A-scans together with its header, labels and "
    "optional per-scan start indices.\n"
    "\n"
    "``data`` is a zero-copy numpy view of the library's buffer with shape (nlines * cols, scanlen).\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signal matrix, shape (nlines * cols, scanlen).\n"
    "header : SAMHeader\n"
    "    Acquisition metadata.\n"
    "samlabels : SAMLabels\n"
    "    Per-scan labels and their names.\n"
    "starts : numpy.ndarray or None\n"
    "    Per-scan start indices; -1 marks an unaligned scan.\n"
    "path : str\n"
    "    Source file path (empty when built from data).";

// Bound to the path form of the constructor. It describes mmap as from_file_doc does because both
// entry points end in sam_scan::from_file with the same two arguments; a change to one text
// belongs in the other too.
constexpr const char* init_doc =
    "Load a SAM scan from a .h5sam file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path to a .h5sam file.\n"
    "mmap : bool, optional\n"
    "    With True the signal data stays on disk until first accessed (lazy loading).  In-memory operations "
    "require the data to be loaded.";

constexpr const char* from_file_doc =
    "Load a SAM scan from a .h5sam file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path to a .h5sam file.\n"
    "mmap : bool, optional\n"
    "    Keep the signal data on disk until first accessed (lazy loading).";

constexpr const char* from_data_doc =
    "Build a scan from an int8 signal array and a header.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    Signals of shape (nlines * cols, scanlen): int8, or any integer or float dtype whose values are all "
    "integers in [-128, 127] (converted; any other value raises ValueError naming its position).\n"
    "header : SAMHeader\n"
    "    Acquisition header; nlines * scanspline must match the first dimension of ``data`` and scanlen the "
    "second.\n"
    "starts : sequence of int, optional\n"
    "    Per-scan start indices (none or one per signal); -1 marks an unaligned scan.\n"
    "samlabels : SAMLabels, optional\n"
    "    Per-scan labels (none or one per signal); unlabeled when omitted.";

constexpr const char* handler_from_data_doc =
    "Create a new scan from data and header, without loading from file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray\n"
    "    The signal array of shape (nlines * cols, scanlen), int8 or exact integers in [-128, 127].\n"
    "header : SAMHeader\n"
    "    The scan header metadata.\n"
    "starts : sequence of int, optional\n"
    "    The start indices for each scan, if applicable.\n"
    "samlabels : SAMLabels, optional\n"
    "    Per-scan labels; unlabeled when omitted.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan\n"
    "    A new instance with the provided data and metadata.";

constexpr const char* image_doc =
    "Reduce every A-scan to a single value and reshape the result into a C-scan image of shape (nlines, cols).\n"
    "\n"
    "Modes:\n"
    "    'max'    - maximum sample value of each scan\n"
    "    'absmax' - maximum absolute sample value of each scan\n"
    "    'power'  - sum of squared samples (signal energy)\n"
    "    'peak', 'polarity', 'tof', 'energy', 'centroid' - one echo feature inside ``gate`` (see "
    "``echo_features``: largest |sample|, its sign, its time in ns, the sum of squared samples, the "
    "spectral centroid in MHz), float32\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mode : str\n"
    "    One of 'max', 'absmax' or 'power', or an echo mode.\n"
    "gate : (t0, t1), 'surface' or None, optional\n"
    "    Echo modes only: the gate in ns on each A-scan's axis, or each A-scan's surface window (see "
    "``echo_features``); None (default) takes the whole A-scan.\n"
    "threshold, length, pre : optional\n"
    "    Echo modes with gate='surface' only, as for ``echo_features``.\n"
    "out : ndarray, optional\n"
    "    'max', 'absmax' and 'power' only: a C-contiguous array of shape (nlines, cols) and the image's dtype "
    "that receives the image (which is then ``out`` itself).  Another dtype, shape or layout, a read-only array "
    "or an array overlapping the scan's signals raises ``ValueError``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    Image of shape (nlines, cols), grid line 0 first, with dtype int8 ('max', 'absmax'; absmax saturates "
    "abs(-128) to 127) or float32 ('power' and the echo modes).";

constexpr const char* gate_image_doc =
    "C-scan of a time gate, shape (nlines, cols), float64.\n"
    "\n"
    "The gate keeps the samples whose times (ns, on each A-scan's own axis ``time(i)``) lie in [t0, t1]; "
    "``None`` leaves that end open.  Modes: 'gate_max' (largest |sample|, 128 saturating to 127), 'tof' "
    "(time in ns of the first sample with |sample| >= threshold, NaN where none), 'centroid' (power-weighted "
    "mean frequency in MHz of the gated samples' spectrum, 0 without energy), 'energy' (sum of squared "
    "samples), 'peak' (the sample of largest |sample| with its sign, the earliest on ties; 0 for an empty "
    "gate).  A lazily opened scan stays on disk: its signals are streamed.";

// The five keys named here are the ones the _gate_stats binding fills in by hand, so a renamed or
// added measurement has to be changed in both places.
constexpr const char* gate_stats_doc =
    "Per-A-scan measurements inside a time gate, as a dict of arrays in signal order: 'peak_abs' (int32, "
    "largest |sample|), 'peak_value' (int8, that sample with its sign), 'peak_index' (int64, its sample "
    "index in the A-scan, -1 for an empty gate), 'first_over' (int64, first index with |sample| >= "
    "threshold, -1 when none) and 'energy' (int64, sum of squared samples).  The gate is as in "
    "``_gate_image``.";

constexpr const char* load_images_doc =
    "Load the signals (when the scan was opened lazily) and return the ``_gate_image`` images 'gate_max' and "
    "'energy' of the whole signals, shaped (nlines, cols), measured on each block of the file as it is "
    "loaded: one pass over the file instead of a load and a second pass.  Signals that do not fill the "
    "grid raise ValueError and leave the scan lazy.";

constexpr const char* grid_section_doc =
    "The signals along grid line ``index`` (axis 'line': ``scanspline`` of them) or grid column ``index`` "
    "(axis 'col': ``nlines`` of them) as a new int8 array of shape (count, scanlen), in grid order: the "
    "cross-section a B-scan shows.  On a lazily opened scan only the file chunks holding those signals are "
    "read, each once, and the scan stays lazy.  IndexError naming the grid's span for an index outside it.";

constexpr const char* read_rows_doc =
    "Rows ``first`` to ``first + count - 1`` of ``data`` as a new int8 array of shape (count, scanlen).\n"
    "\n"
    "On a lazily opened scan only the file chunks holding those rows are read and the scan stays lazy (so "
    "are ``scan[i]`` and ``scan[line, col]``, which then return copies instead of views).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "first : int\n"
    "    First row (signal index).\n"
    "count : int\n"
    "    Number of rows.\n"
    "\n"
    "Raises\n"
    "------\n"
    "IndexError\n"
    "    When the rows are not all inside ``data``.";

constexpr const char* set_labels_doc =
    "Set the per-scan labels.\n"
    "\n"
    "``labels`` holds one int8 value per signal (nlines * cols of them; integers or exact integer floats, a "
    "value outside [-128, 127] raises ValueError); label 0 is reserved for 'healthy' and -1 for 'unlabeled'.  "
    "``label_names`` maps each label value to its name (entry k names label k).";

// Written by hand because scan_from_data takes the signals as a plain nb::handle, for which a
// generated signature could only say object. The text must keep the parameter names and defaults
// given to from_data in def_construction.
constexpr const char* from_data_sig =
    "def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | None "
    "= None) -> SAMScan";
// Same function and parameters as from_data_sig; it is a separate text only because a signature
// carries the name of the method it belongs to.
constexpr const char* handler_from_data_sig =
    "def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | None "
    "= None) -> SAMScan";

// The transform entry points (underscore names), the spectra.
const char* const entry_downsample_doc =
    "Downsample the signals in place by an integer ``factor``.\n\n``mode`` selects the downsampling:\n"
    "  - 'decimate' - anti-aliasing IIR filter, then subsample\n"
    "  - 'mean'     - mean of each non-overlapping segment\n"
    "  - 'median'   - median of each non-overlapping segment\n"
    "  - 'sample'   - first sample of each segment\n\n"
    "The samplerate, scanlen and downsample_factor are updated; existing starts are divided by ``factor``.";
const char* const entry_rotate_doc =
    "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.\n\n"
    "Only the spatial layout of the scans is rotated - the individual time-domain signals are untouched.  "
    "For a shape (nlines, cols) grid: 90/270 deg produce (cols, nlines), 180 deg keeps (nlines, cols).  "
    "Labels and starts follow the moved signals.";
const char* const entry_mirror_doc =
    "Mirror the spatial grid in place.\n\n"
    "Only the spatial layout is flipped; signals are untouched and the shape is unchanged.  "
    "With ``orientation='x'`` the columns are reversed (left/right), with ``'y'`` the lines are reversed "
    "(top/bottom).  Labels and starts follow the moved signals.";
const char* const rectangle_select_doc =
    "Select a rectangular spatial region and return it as a new scan.\n\n"
    "``line_start``/``col_start`` are inclusive and ``line_end``/``col_end`` exclusive.  "
    "The result has shape (line_end-line_start, col_end-col_start).";
const char* const zgate_copy_doc =
    "Apply threshold-based gating and return a copy.\n\n"
    "For each A-scan the first sample whose absolute value reaches ``threshold * 127`` is found and ``length`` "
    "samples are extracted from there (clamped so the window fits).  If the scan already has start indices, the "
    "new relative starts are accumulated on top of them.  Scans without a crossing yield -1 and are "
    "zero-filled.  When every scan starts at the same sample, no starts are kept and ``tzero`` moves to that "
    "sample's time (``tzero + start * 1000 / samplerate`` ns, rounded).\n\nReturns a gated scan whose ``scanlen`` "
    "is ``length``.";
const char* const entry_stft_doc =
    "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.\n\n"
    "SAM data is real-valued, so only positive-frequency bins are produced.\n\n"
    "Parameters\n----------\nnperseg : int, optional\n    Samples per segment.\nnoverlap : int, optional\n"
    "    Samples of overlap between segments.\n\n"
    "Returns\n-------\n(freqs, time, zxx) : tuple of ndarray\n"
    "    Frequency bins in Hz (n_freqs,), the frame centres in absolute seconds on the scan's clock "
    "(``tzero`` * 1e-9 plus the centre's offset from the first sample) (n_frames,) and the complex STFT of shape "
    "(n_signals, n_freqs, n_frames).";
const char* const psd_doc =
    "Power spectral density of every A-scan via Welch's method.\n\n"
    "Segments of ``nperseg`` samples, ``nperseg - noverlap`` apart, are multiplied by a periodic Hann window "
    "without detrending (each segment keeps its mean); the one-sided density (power per Hz: DC and, for an "
    "even ``nperseg``, Nyquist single, every other bin doubled) is averaged over the segments.\n\n"
    "Parameters\n----------\nnperseg : int, optional\n    Samples per segment.\nnoverlap : int, optional\n"
    "    Samples of overlap between segments.\n\n"
    "Returns\n-------\n(freqs, psd) : tuple of ndarray\n"
    "    Frequency bins in Hz (n_freqs,) and the PSD of shape (n_signals, n_freqs).";
const char* const power_spectrogram_doc =
    "Compute the power spectrogram of every A-scan.\n\n"
    "Uses the same window and segment parameters as the STFT.\n\n"
    "Parameters\n----------\nnperseg : int, optional\n    Samples per segment.\nnoverlap : int, optional\n"
    "    Samples of overlap between segments.\n\n"
    "Returns\n-------\n(freqs, time, sxx) : tuple of ndarray\n"
    "    Frequency bins in Hz (n_freqs,), the frame centres in seconds counted from the first sample (not "
    "shifted by ``tzero``, unlike ``_compute_stft``) (n_frames,) and the one-sided power spectral density of each "
    "frame, shape (n_signals, n_freqs, n_frames).";


const char* const time_range_select_doc =
    "Return a copy truncated to the given time range in nanoseconds.\n\n"
    "Keeps the samples whose times (``tzero + k * 1000 / samplerate`` ns) lie in ``[start_time, "
    "end_time]``, so ``[t[i], t[j]]`` of the scan's own axis keeps samples i .. j; a range reaching past "
    "the scan is clipped to it, one holding no sample raises ValueError giving the scan's range.  The new "
    "``tzero`` is the first kept sample's time, rounded to whole ns.";

// The public transforms.

const char* const inplace_param =
    "inplace : bool, optional\n"
    "    With True the scan itself is changed and None is returned; with False (default) a new scan is "
    "returned and this one is left as it is.\n";

// Starts with an empty line so that the Returns section is set apart from the parameter list when
// this is appended directly after inplace_param.
const char* const copy_returns =
    "\n"
    "Returns\n"
    "-------\n"
    "SAMScan or None\n"
    "    The new scan, or None with ``inplace=True``.";

// A std::string rather than a literal because the shared paragraphs are appended at run time. The
// adjacent literals are joined first, then inplace_param and copy_returns follow, so inplace is
// documented as the last parameter. The object has static storage, which keeps the c_str() passed
// to cls.def valid for as long as the module is loaded.
const std::string zgate_doc = std::string(
    "Gate every A-scan at its first strong echo, keeping the alignment per A-scan.\n"
    "\n"
    "For each A-scan the first sample whose absolute value reaches ``threshold * 127`` (the crossing) is found "
    "and a window of ``length`` samples opening ``pre`` samples before it is kept.  ``starts`` always holds, "
    "per A-scan, the index of the window's first sample in the signal (added to earlier start indices); a "
    "window whose crossing lies less than ``pre`` samples into the signal opens at its first sample.  A-scans "
    "without a crossing are zero-filled with start -1.  The time origin ``tzero`` never moves: ``time(i)`` is "
    "the time axis of A-scan i.  The entry points ``_zgate_copy`` and ``_zgate_ip`` keep their own rules "
    "(windows moved back to fit, a common start folded into ``tzero``).\n"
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

// ---- helpers -------------------------------------------------------------------

sam_scan scan_from_data(nb::handle data, const sam_header& header, std::optional<std::vector<std::int32_t>> starts,
                        std::optional<sam_labels> samlabels) {
    // Omitted starts leave this without a value, while an empty sequence gives a value holding an
    // empty vector. The two reach from_data as different inputs, and judging whether the count
    // fits the signals is left to it.
    start_indices stored;
    if (starts) stored = shared_vector<std::int32_t>(std::move(*starts));
    // The Python object is taken in here, before released() gives up the interpreter lock. Inside
    // the lambda only C++ data is touched: the copy of the samples and the construction of the
    // scan. signals has to outlive that lambda, so it is a named local.
    const signal_matrix signals(data);
    return released(
        [&] { return sam_scan::from_data(signals.copy(), header, std::move(stored), std::move(samlabels)); });
}

// Elements of an int32 array of any shape and strides, in row-major order.
std::vector<std::int32_t> row_major_elements(const any_int32_array& a) {
    // One slot per element. A zero-dimensional array has one element and no axes, so index stays
    // empty, the offset is 0 and the single value is copied. An axis of length 0 makes the size 0,
    // and then the loop never reads through base.
    std::vector<std::int32_t> out(a.size());
    std::vector<std::size_t> index(a.ndim(), 0);
    const auto* base = static_cast<const std::int32_t*>(a.data());
    for (std::size_t k = 0; k < out.size(); ++k) {
        std::int64_t offset = 0;
        // nanobind gives strides in elements, not bytes, and they may be negative, hence the
        // signed sum. Example: a column-major array of shape (2, 3) has strides (1, 2), so index
        // (1, 2) lies at 1 * 1 + 2 * 2 = 5. A reversed 1-D array has stride -1, and its element 3
        // lies at -3 from base.
        for (std::size_t d = 0; d < a.ndim(); ++d) offset += static_cast<std::int64_t>(index[d]) * a.stride(d);
        out[k] = base[offset];
        // The unsigned counter is tested before it is decremented, so axis 0 is still visited and
        // the loop ends without wrapping. Example for shape (2, 3): from (0, 2) the last axis
        // reaches 3, is reset to 0 and carries into the first, giving (1, 0). After the last
        // element every axis wraps to 0, but k then ends the outer loop.
        for (std::size_t d = a.ndim(); d-- > 0;) {  // odometer step, last axis fastest
            if (++index[d] < a.shape(d)) break;
            index[d] = 0;
        }
    }
    return out;
}

// None, an int32 array of any layout (taken as it is), or a sequence of ints
// that each fit 32 bits; anything else is a TypeError.
start_indices starts_from_python(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    any_int32_array array;
    // The last argument forbids conversion, so only an array that already holds int32 is taken
    // here; other input falls through to the sequence attempt below. An array of more than one
    // dimension is flattened in row-major order, so its element count is what must match the
    // signals.
    if (nb::try_cast(nb::borrow(value), array, false)) return shared_vector<std::int32_t>(row_major_elements(array));
    std::vector<std::int32_t> items;
    // Conversion is allowed for the elements this time, but each must still fit 32 bits. A single
    // one that doesn't fails the whole cast and leads to the TypeError below, so no start index is
    // ever cut short.
    if (nb::try_cast(nb::borrow(value), items, true)) return shared_vector<std::int32_t>(std::move(items));
    throw nb::type_error("starts must be None, a sequence of ints within 32 bits or an int32 array");
}

// 1-D view (cols,) of one signal.
np_array<std::int8_t> signal_array(scan_ref self, signal_view signal) {
    // The samples belong to the scan's matrix, so the scan's handle is passed along to keep that
    // memory alive while Python holds the view. This works only for a loaded scan; the indexing
    // methods send a lazy one to read_signal instead.
    return view_into(self.p->data, signal.samples, {signal.length}, self.h);
}

// One row read from a lazy scan's file (a copy; the scan stays lazy), as a 1-D array.
np_array<std::int8_t> read_signal(array2d<std::int8_t>&& row) {
    // Taken before the matrix is moved into the array's owner: reading it in the call itself would
    // depend on the order in which the arguments are evaluated. The shape is just this width, so
    // the argument must hold exactly one row.
    const std::size_t cols = row.cols();
    return detail::owned_impl<array2d<std::int8_t>, std::int8_t>(
        std::move(row), [](array2d<std::int8_t>& h) { return h.data(); }, {cols});
}

// scan[(line, col)], and scan[rows] for a list or 1-D integer array of row
// indices: those rows as a new (len(rows), scanlen) matrix, as numpy indexes.
nb::object getitem_other(scan_ref self, nb::handle key) {
    // One text for all three refusals below, so a wrong tuple, a 2-D array and an array of
    // non-integers all raise the same TypeError.
    constexpr const char* refusal =
        "scan indices must be an int, a slice, a (line, col) tuple or a 1-D sequence of ints";
    if (PyTuple_Check(key.ptr())) {
        std::pair<std::int64_t, std::int64_t> at;
        if (PyTuple_GET_SIZE(key.ptr()) != 2 || !nb::try_cast(key, at)) throw nb::type_error(refusal);
        // Python objects are created inside the lambda, so this uses locked() and not released().
        // Shared access doesn't load a lazy scan: its A-scan is read from the file as a copy,
        // while a loaded scan gives a view. Both branches convert to nb::object so that the lambda
        // has one return type.
        return locked(*self.p, access::shared, [&] {
            if (!self.p->loaded()) return nb::cast(read_signal(self.p->read_row(at.first, at.second)));
            return nb::cast(signal_array(self, self.p->scan(at.first, at.second)));
        });
    }
    const index_array index = index_array_from_python(key);
    if (index.ndim != 1 || !index.integers) throw nb::type_error(refusal);
    sam_scan& scan = *self.p;
    // The scan is locked twice: briefly here for the count, then again for the copy. The indices
    // are resolved in between without it, so another thread may transform the scan meanwhile. The
    // copy therefore can't rely on n and goes through read_rows or scan(), with width or shape
    // checks of its own.
    const std::size_t n = locked(scan, access::shared, [&] { return scan.num_signals(); });
    std::vector<std::size_t> picked(index.values.size());
    // All indices are resolved before any row is read or allocated. The order and any duplicates
    // are kept: picked rows 3, 0, 3 give a matrix of three rows whose first and last are equal.
    for (std::size_t k = 0; k < picked.size(); ++k) picked[k] = python_index(index.values[k], n, messages::scan_index);
    array2d<std::int8_t> out = released(scan, access::shared, [&] {
        if (!scan.loaded()) {  // as scan[i]: the rows are read from the file and the scan stays lazy
            // A lazy scan has no matrix to take the width from, so the header's scanlen is used. A
            // negative value is raised to 0 first, because converting -1 to size_t would ask for
            // an enormous row.
            array2d<std::int8_t> rows(picked.size(),
                                      static_cast<std::size_t>(std::max<std::int64_t>(scan.header.scanlen, 0)));
            for (std::size_t k = 0; k < picked.size(); ++k) {
                // One read per requested row, in request order, so a row asked for twice is read
                // twice. The width is compared before the copy because rows was sized from the
                // header: a wider row in the file would make memcpy run past the source or leave
                // part of the target unset were the two not equal.
                const array2d<std::int8_t> row = scan.read_rows(picked[k], 1);
                if (row.cols() != rows.cols()) throw std::invalid_argument(messages::data_mismatch);
                std::memcpy(rows.row(k), row.data(), rows.cols());
            }
            return rows;
        }
        // The loaded matrix is checked before its column count is used as the width of the result.
        scan.check_shape();
        // The memory may start uninitialized because the loop below writes every row in full. One
        // sample is one byte, so rows.cols() is also the byte count for memcpy.
        array2d<std::int8_t> rows(picked.size(), scan.data.cols(), uninitialized);
        for (std::size_t k = 0; k < picked.size(); ++k)
            std::memcpy(rows.row(k), scan.scan(picked[k]).samples, rows.cols());
        return rows;
    });
    // The result becomes a numpy array only here, after released() has taken the interpreter lock
    // back. The matrix is moved into the array's owner, so no second copy of the samples is made.
    return nb::cast(owned(std::move(out)));
}

// The index is signed and resolved under the same lock as the read, so the row count it is checked
// against is the one in force. A lazy scan yields a copy of the one row and stays lazy; a loaded
// one yields a view. Both have shape (scanlen,).
np_array<std::int8_t> getitem_index(scan_ref self, std::int64_t index) {
    return locked(*self.p, access::shared, [&] {
        const std::size_t row = python_index(index, self.p->num_signals(), messages::scan_index);
        if (!self.p->loaded()) return read_signal(self.p->read_rows(row, 1));
        return signal_array(self, self.p->scan(row));
    });
}

// A step-1 slice is a view of consecutive rows; any other step copies the rows.
np_array<std::int8_t> getitem_slice_loaded(scan_ref self, const nb::slice& slice) {
    sam_scan& scan = *self.p;
    // Gives start, step and row count already clipped to the number of signals. Example with 10
    // signals: [::-2] gives start 9, step -2, length 5. The stop isn't needed, since the loops
    // count by length.
    [[maybe_unused]] const auto [start, stop, step, length] = slice.compute(scan.num_signals());
    const std::size_t cols = scan.data.cols();
    // Handled before any row is looked up, because an empty slice may start past the last row:
    // [10:20] on 10 signals starts at 10, where no signal exists. With start 0 the last-row sum
    // start + length - 1 would wrap below zero. The result keeps the width, with shape (0, cols).
    if (length == 0) return owned(array2d<std::int8_t>(0, cols));
    if (step == 1) {
        // Both ends are checked: the loaded rows may differ from the count the slice was resolved against.
        scan.scan(static_cast<std::size_t>(start) + length - 1);
        // The view covers length * cols samples from this address on, which relies on the rows
        // lying one after another in scan.data without gaps.
        const signal_view first = scan.scan(static_cast<std::size_t>(start));
        return view_into(scan.data, first.samples, {length, cols}, self.h);
    }
    array2d<std::int8_t> rows(length, cols, uninitialized);
    for (std::size_t k = 0; k < length; ++k) {
        // Computed in signed arithmetic because the step may be negative. With start 9 and step
        // -2, k = 0 to 4 gives rows 9, 7, 5, 3 and 1; the sum is converted to an unsigned index
        // only once it is back in range.
        const auto index = static_cast<std::size_t>(static_cast<Py_ssize_t>(start) + static_cast<Py_ssize_t>(k) * step);
        std::memcpy(rows.row(k), scan.scan(index).samples, cols);
    }
    return owned(std::move(rows));
}

np_array<std::int8_t> getitem_slice(scan_ref self, const nb::slice& slice) {
    sam_scan& scan = *self.p;
    // Unlike a single index or a list of rows, a slice loads a lazy scan, even when its step leads
    // to a copy. Resolving the slice and taking the view happen under one lock, so both see the
    // same matrix.
    return locked(scan, access::loaded, [&] { return getitem_slice_loaded(self, slice); });
}

// ---- echo features ----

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
    "without one get an empty gate.  ('surface', t0, t1): the samples [t0, t1] ns after that crossing (t0 may "
    "be negative: before it; zeros outside the A-scan), at the header's samplerate; ``tof`` stays on the "
    "A-scan's axis.  None (default): the whole A-scan.\n"
    "features : sequence of str, optional\n"
    "    Column names, in order; default 'peak', 'polarity', 'tof', 'energy', 'centroid': largest |sample| "
    "(int8 counts, 128 for -128), its sign (1, -1; 0 for an empty gate), its time in ns on the A-scan's axis "
    "(NaN where the gate holds no sample or only zeros), the sum of squared samples (counts^2) and the power-weighted mean frequency of "
    "the gated samples' spectrum in MHz (0 without energy).\n"
    "threshold, length, pre : optional\n"
    "    The surface gates' fraction of full scale (default 0.2); for gate='surface' the samples per window "
    "(required) and samples kept before the crossing (default 0).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    float32 of shape (n_signals, len(features)).";

// None, (t0, t1) in ns, or "surface".
struct echo_request {
    // A request describes exactly one kind of gate. compute() looks at surface first, then at
    // after_surface, and otherwise uses gate, so a request with two of them set would silently
    // follow the first.
    std::vector<echo_feature> features;
    bool surface = false;
    // Left at its default when the caller gives no gate, which selects the whole A-scan.
    time_gate gate;
    // Filled completely only for gate='surface'. For ("surface", t0, t1) just the threshold in it
    // is used, and for a time gate nothing in it is read.
    surface_gate_options options;
    std::optional<surface_offsets> after_surface;  // ("surface", t0, t1)
};

// Turns the Python arguments into a request without touching a scan, so errors in them are raised
// before a lazy scan is loaded or streamed. The order of the tests matters: a string, then the
// ("surface", t0, t1) tuple, then None, and only what is left is cast to numbers.
echo_request make_request(nb::handle gate, const std::vector<std::string>& names, double threshold,
                          std::optional<std::int64_t> length, std::int64_t pre) {
    echo_request r;
    r.features = parse_echo_features(names);
    if (nb::isinstance<nb::str>(gate)) {
        if (nb::cast<std::string>(gate) != "surface")
            throw std::invalid_argument("gate must be (t0, t1) in ns, 'surface' or None, got '" +
                                        nb::cast<std::string>(gate) + "'.");
        // length has no default here, unlike in zgate: None means not given, so the missing
        // argument can be reported instead of being replaced by a guess.
        if (!length) throw nb::type_error("gate='surface' needs length=<samples per window>.");
        r.surface = true;
        r.options.threshold = threshold;
        r.options.length = *length;
        r.options.pre = pre;
        // Fixed and not a parameter of echo_features: a window reaching past the end of the signal
        // keeps its place and is filled with zeros, so echoes late in the A-scan are still
        // measured relative to their own crossing.
        r.options.overflow = gate_overflow::pad;
        return r;
    }
    // Also refuses them for ("surface", t0, t1), whose window comes from its two offsets.
    // threshold can't be refused in the same way: it always has a value, so with a plain time gate
    // it is accepted and has no effect.
    if (length || pre != 0) throw nb::type_error("length and pre apply to gate='surface' only.");
    r.options.threshold = threshold;
    // Must come before the cast to numbers below: the tuple holds a text and three entries, so it
    // would fail there. Without a value the gate is not of this form and is tried as None or (t0,
    // t1).
    r.after_surface = surface_offsets_from_python(gate);
    if (r.after_surface) return r;
    if (!gate.is_none()) {
        const auto limits = nb::cast<std::vector<double>>(gate);
        if (limits.size() != 2) throw std::invalid_argument("gate must be (t0, t1) in ns, 'surface' or None.");
        r.gate = time_gate{limits[0], limits[1]};
    }
    return r;
}

// Chooses both the kernel and the access. The two surface forms run on loaded signals, so a lazy
// scan is loaded first; a plain time gate needs only shared access and is streamed from the file.
// Each result has one row per A-scan and one column per requested feature.
array2d<float> compute(sam_scan& s, const echo_request& r) {
    if (r.surface) return released(s, access::loaded, [&] { return surface_echo_features(s, r.features, r.options); });
    if (r.after_surface)
        return released(s, access::loaded, [&] {
            return surface_offset_echo_features(s, r.features, r.options.threshold, r.after_surface->t0,
                                                r.after_surface->t1);
        });
    return released(s, access::shared, [&] { return echo_features(s, r.features, r.gate); });
}

// image() asks this before it looks at its own modes, so each name in the core's feature list is
// an image mode too. A new feature there becomes available as an image without a change here,
// apart from the documentation and error texts.
bool is_echo_image_mode(const std::string& mode) {
    const auto& names = echo_feature_names();
    return std::find(names.begin(), names.end(), mode) != names.end();
}

nb::object echo_image(sam_scan& s, const std::string& mode, nb::handle gate, double threshold,
                      std::optional<std::int64_t> length, std::int64_t pre) {
    // A single feature is requested, so compute() returns one column with a value per A-scan, and
    // the column can later be copied as one run.
    const echo_request r = make_request(gate, {mode}, threshold, length, pre);
    array2d<float> values = compute(s, r);
    const auto nlines = static_cast<std::size_t>(std::max<std::int64_t>(s.header.nlines, 0));
    const auto cols = static_cast<std::size_t>(std::max<std::int64_t>(s.header.scanspline, 0));
    // The values are laid out by the header's grid, which may disagree with the number of signals.
    // For 3 lines of 4 columns exactly 12 values are needed; fewer would make the result
    // incomplete, more would be dropped. Negative header sizes were raised to 0 above, so they
    // can't wrap around in the product.
    if (values.rows() != nlines * cols) throw std::invalid_argument("Data mismatch with header.");
    array2d<float> image(nlines, cols, uninitialized);
    std::copy_n(values.data(), values.rows(), image.data());
    return nb::cast(owned(std::move(image)));
}

// Sorts out the mode first: an echo mode goes to echo_image with its gate arguments, any other
// must come without them. Since the gate test precedes the mode test, an unknown mode given with a
// gate is reported as taking no gate. threshold isn't tested because its default can't be told
// from a given 0.2, and the plain modes ignore it.
nb::object image(sam_scan& scan, const std::string& mode, nb::handle gate, double threshold,
                 std::optional<std::int64_t> length, std::int64_t pre, nb::handle out) {
    if (is_echo_image_mode(mode)) {
        if (!out.is_none()) throw std::invalid_argument("out applies to the 'max', 'absmax' and 'power' images.");
        return echo_image(scan, mode, gate, threshold, length, pre);
    }
    if (!gate.is_none() || length || pre != 0)
        throw std::invalid_argument("Image mode '" + mode + "' takes no gate; the echo modes 'peak', 'polarity', "
                                    "'tof', 'energy' and 'centroid' do.");
    // A fresh image from fresh(), or into(span of out) and out itself.
    const auto computed = [&](auto fresh, auto into) -> nb::object {
        // fresh and into are member functions of the scan, one returning a new image and one
        // writing into a given span. Signals are loaded if needed and reduced without the
        // interpreter lock; the array is made after that lock is held again.
        if (out.is_none()) return nb::cast(owned(released(scan, access::loaded, [&] { return (scan.*fresh)(); })));
        using element = typename decltype((scan.*fresh)())::value_type;
        // The element type is taken from what fresh returns, so the dtype demanded of out follows
        // the mode with no separate table. The span is obtained while the interpreter lock is
        // still held, since out is a Python object; the computation then sees only the span.
        const array2d_span<element> target = out_span<element>(out);
        released(scan, access::loaded, [&] { (scan.*into)(target); });
        // Returns a new reference to the caller's own array, so the result is the same object as
        // out and not a view of it.
        return nb::borrow(out);
    };
    if (mode == "max") return computed(&sam_scan::image_max, &sam_scan::image_max_into);
    if (mode == "absmax") return computed(&sam_scan::image_absmax, &sam_scan::image_absmax_into);
    if (mode == "power") return computed(&sam_scan::image_power, &sam_scan::image_power_into);
    throw std::invalid_argument("Unsupported image type: " + mode + " (choose from 'max', 'absmax' or 'power', or "
                                "the echo modes 'peak', 'polarity', 'tof', 'energy' and 'centroid')");
}

// Labels for set_labels: what SAMLabels takes, or an array of floats that are
// all integers in the int8 range (ValueError naming the first that is not);
// anything else is a bad cast.
std::vector<std::int8_t> set_labels_values(nb::handle labels) {
    try {
        // The usual route, shared with SAMLabels. Only its TypeError leads on to the float
        // attempt; any other error, such as one for a value out of range, is passed on, so the
        // caller sees the reason and not a second, vaguer failure.
        return label_values_from_python(labels);
    } catch (const nb::builtin_exception& error) {
        if (error.type() != nb::exception_type::type_error) throw;
    }
    // Any array-like of numbers, converted to float64 first.
    nb::ndarray<const double, nb::ndim<1>, nb::device::cpu> values;
    // Conversion is allowed, so a list of floats is turned into a float64 array as well. Input
    // that can't become a one-dimensional array of numbers ends as a bad cast, which tells
    // nanobind that the argument doesn't fit.
    if (!nb::try_cast(labels, values, true)) throw_bad_cast();
    std::vector<std::int8_t> out(values.shape(0));
    // Called for the first value that can't be stored as int8, and it throws, so out is dropped
    // half filled and the scan is never touched. 3.0 becomes label 3; 2.5 and 200.0 are refused.
    // The two positions and the number are unused, since the message quotes the text form.
    const auto refuse = [](std::size_t, std::size_t, double, const std::string& text) {
        throw nb::value_error(("label value " + text + " is not an integer in the int8 range [-128, 127]").c_str());
    };
    if (!narrow_to_int8(values, out.data(), int8_sources::numbers, refuse)) throw_bad_cast();
    return out;
}

template <class Field>
void def_header_field(nb::class_<sam_scan>& cls, const char* name, Field sam_header::*field, const char* doc) {
    // The member pointer is captured by value because the getter outlives this call. Each read
    // takes shared access and copies one field, so asking for a header value doesn't load a lazy
    // scan. The same field may be registered under several names, as nlines and rows are.
    cls.def_prop_ro(name, locked_call<access::shared>([field](const sam_scan& s) { return s.header.*field; }), doc);
}

// ---- transforms -----------------------------------------------------------------

using downsample_mode = sam_scan::downsample_mode;
using mirror_axis = sam_scan::mirror_axis;

// ---- argument parsing ----

// Case-sensitive; std::nullopt for an unknown text.
std::optional<downsample_mode> known_mode(const std::string& mode) {
    if (mode == "decimate") return downsample_mode::decimate;
    if (mode == "mean") return downsample_mode::mean;
    if (mode == "median") return downsample_mode::median;
    if (mode == "sample") return downsample_mode::sample;
    return std::nullopt;
}

downsample_mode strict_mode(const std::string& mode) {
    // Turns the unknown case into an error that names the choices. The comparison is exact, so
    // 'Mean' is refused, unlike the axis letters of mirror, which may be capitals.
    if (const auto m = known_mode(mode)) return *m;
    throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
}

// One character, x or y, in either case.
mirror_axis orientation_axis(const std::string& orientation) {
    // The length is tested first, so an empty text is never indexed and 'xy' isn't taken for 'x'.
    // Both fall through to the error below.
    if (orientation.size() == 1) {
        const char c = orientation[0];
        if (c == 'x' || c == 'X') return mirror_axis::x;
        if (c == 'y' || c == 'Y') return mirror_axis::y;
    }
    throw std::invalid_argument("orientation must be 'x' or 'y'");
}

// Only the exact lower-case words are accepted, and the message repeats the text received. The
// caller passes the axis and the index on together, so the meaning of the index depends on this
// result.
sam_scan::grid_axis section_axis(const std::string& axis) {
    if (axis == "line") return sam_scan::grid_axis::line;
    if (axis == "col") return sam_scan::grid_axis::col;
    throw std::invalid_argument("axis must be 'line' or 'col', got '" + axis + "'");
}

// Builds the text from header, labels and path only, so printing a lazy scan doesn't load it.
// Example: <SAMScan 20 x 30 grid, scanlen 4000, 500 MHz, lazy; labels: healthy 560, void 40>. The
// closed state is tested before loaded(). Empty labels or an empty path leave their part out.
// quoted() calls into Python, so the interpreter lock must be held.
std::string scan_repr(const sam_scan& s) {
    const sam_header& h = s.header;
    std::string text = "<SAMScan " + std::to_string(h.nlines) + " x " + std::to_string(h.scanspline) +
                       " grid, scanlen " + std::to_string(h.scanlen) + ", " + number_text(h.samplerate) + " MHz, " +
                       (s.file_closed ? "closed" : s.loaded() ? "loaded" : "lazy");
    if (!s.samlabels.labels.empty()) text += "; labels: " + counts_text(s.samlabels.class_distribution());
    if (!s.path.empty()) text += "; path " + quoted(s.path);
    return text + ">";
}

// Entry points whose text arguments are checked before the lock is taken (an
// unknown mode never loads a lazy scan).
sam_scan downsampled(scan_ref self, std::uint64_t factor, const std::string& mode) {
    const downsample_mode m = strict_mode(mode);
    return released(*self.p, access::loaded, [&] { return self.p->downsampled(factor, m); });
}

// Takes exclusive access because the signals and header change together; a reader must not see the
// shorter signals with the old scanlen. A wrong mode throws on the first line, before any access
// to the scan.
void downsample_in_place(scan_ref self, std::uint64_t factor, const std::string& mode) {
    const downsample_mode m = strict_mode(mode);
    released(*self.p, access::exclusive, [&] { self.p->downsample(factor, m); });
}

sam_scan mirrored(scan_ref self, const std::string& orientation) {
    const mirror_axis axis = orientation_axis(orientation);
    return released(*self.p, access::loaded, [&] { return self.p->mirrored(axis); });
}

// The in-place counterpart of mirrored() with the same parameter list, which copy_or_in_place
// relies on when it passes one set of arguments to either of them.
void mirror_in_place(scan_ref self, const std::string& orientation) {
    const mirror_axis axis = orientation_axis(orientation);
    released(*self.p, access::exclusive, [&] { self.p->mirror(axis); });
}

// In-place forms of the operations the core offers as copies only.
void rectangle_select_in_place(sam_scan& s, std::int64_t line_start, std::int64_t line_end, std::int64_t col_start,
                               std::int64_t col_end) {
    // The selection is built completely before it replaces the scan, so an invalid rectangle
    // throws with the scan unchanged. Signals, labels, starts and header are replaced by one
    // assignment. The caller must hold exclusive access, which the registration provides. For a
    // moment both the old and the new signals are in memory.
    s = s.rectangle_select(line_start, line_end, col_start, col_end);
}

void time_range_select_in_place(sam_scan& s, double start_time, double end_time) {
    // Same pattern as the rectangle: a range that holds no sample throws inside the selection,
    // before the assignment, and leaves the scan as it was.
    s = s.time_range_select(start_time, end_time);
}

// ---- spectra ----

nb::tuple spectrum_tuple(stft_result&& r) {
    // Each vector or matrix is moved into the numpy array that owns it, so large transforms aren't
    // copied. The overloads differ by result type, which lets spectrum() serve all methods; the
    // Welch result has no time axis and gives a pair instead of a triple.
    return nb::make_tuple(owned(std::move(r.freqs)), owned(std::move(r.times)), owned(std::move(r.Z)));
}
nb::tuple spectrum_tuple(welch_result&& r) { return nb::make_tuple(owned(std::move(r.freqs)), owned(std::move(r.psd))); }
nb::tuple spectrum_tuple(spectrogram_result&& r) {
    return nb::make_tuple(owned(std::move(r.freqs)), owned(std::move(r.times)), owned(std::move(r.psd)));
}

// A spectrum method: computed on the loaded signals, returned as a tuple of arrays.
template <class R>
auto spectrum(R (sam_scan::*method)(std::uint64_t, std::uint64_t)) {
    return [method](sam_scan& s, std::uint64_t nperseg, std::uint64_t noverlap) {
        // The inner call finishes first and takes the interpreter lock back on return; only then
        // are the Python arrays and the tuple built. The method pointer is captured by value
        // because the returned function outlives spectrum().
        return spectrum_tuple(released(s, access::loaded, [&] { return (s.*method)(nperseg, noverlap); }));
    };
}

// ---- public transforms ----

// The public form of a transform: the entry point's copy, or None after the
// in-place entry point with inplace=True (both bound to the same functions as
// the underscore names).
template <class Copy, class InPlace, class... Args>
auto copy_or_in_place(Copy copy, InPlace in_place, detail::arg_list<Args...>) {
    // The parameters are those of the copy function after self, followed by inplace, so a
    // registration must list its arguments in that order. Both functions get the same arguments.
    // They do their own locking; this wrapper takes no lock, and adding one here would lock the
    // scan twice.
    return [copy, in_place](scan_ref self, Args... args, bool inplace) -> nb::object {
        if (!inplace) return nb::cast(copy(self, args...));
        in_place(self, args...);
        return nb::none();
    };
}

template <class Copy, class InPlace>
auto copy_or_in_place(Copy copy, InPlace in_place) {
    // The parameter list is read from Copy alone and passed as an empty tag object for the
    // overload above to unpack. in_place must therefore accept the same parameters in the same
    // order, otherwise the registration doesn't compile.
    return copy_or_in_place(copy, in_place, typename detail::call_traits<Copy>::args{});
}

// "def name(self, parameters, *, inplace: bool = False) -> SAMScan | None"
std::string public_transform_sig(const char* name, const char* parameters) {
    // For rotate this gives "def rotate(self, degrees: int, *, inplace: bool = False) -> SAMScan |
    // None". Callers take c_str() of the returned temporary, which lives until the end of the
    // cls.def statement, so the pointer must not be kept beyond it. The star has to match the
    // nb::kw_only() in each registration.
    return std::string("def ") + name + "(self, " + parameters + ", *, inplace: bool = False) -> SAMScan | None";
}

surface_gate_options surface_options(double threshold, std::int64_t length, std::int64_t pre,
                                     const std::string& overflow) {
    surface_gate_options options;
    options.threshold = threshold;
    options.length = length;
    options.pre = pre;
    options.overflow = gate_overflow_from_name(overflow);
    return options;
}

// Gathers the flat Python arguments into the options struct. It is a free function with separate
// parameters because copy_or_in_place derives the method's parameters from it; binding the member
// function directly would expose the struct instead.
sam_scan surface_gated(sam_scan& s, double threshold, std::int64_t length, std::int64_t pre,
                       const std::string& overflow) {
    return s.surface_gated(surface_options(threshold, length, pre, overflow));
}

void surface_gate_in_place(sam_scan& s, double threshold, std::int64_t length, std::int64_t pre,
                           const std::string& overflow) {
    s.surface_gate(surface_options(threshold, length, pre, overflow));
}

// These defaults are also written out as text: 0.2 and 2000 in the zgate signature and
// documentation, 'decimate' in that of downsample. The registrations use the constants, so a
// changed value needs those texts changed by hand.
constexpr double zgate_threshold = 0.2;
constexpr std::int64_t zgate_length = 2000;
constexpr const char* downsample_default_mode = "decimate";
// spectrum_sig and the documentation of stft repeat 256 and 128 as text, so they have to follow a
// change here. With both defaults, consecutive segments start 256 - 128 = 128 samples apart.
constexpr std::uint64_t default_nperseg = 256;
constexpr std::uint64_t default_noverlap = 128;

// Every transform: the copy entry point, the in-place entry point and the
// public method choosing between them.
void def_transforms(nb::class_<sam_scan>& cls) {
    // The two zgate entry points wrap other core operations than the public zgate below, so the
    // wrappers aren't shared as they are for the other transforms. The same threshold and length
    // can thus give different windows and start indices under the two names.
    const auto zgate_copy = released_call<access::loaded>(&sam_scan::zgated);
    const auto zgate_ip = released_call<access::exclusive>(&sam_scan::zgate);
    cls.def("_zgate_copy", zgate_copy, nb::arg("threshold") = zgate_threshold, nb::arg("length") = zgate_length,
            zgate_copy_doc);
    cls.def("_zgate_ip", zgate_ip, nb::arg("threshold"), nb::arg("length"),
            "Apply threshold-based gating in place (see ``_zgate_copy``).");
    // The public zgate keeps every A-scan's alignment (its own core operation, not the entry points').
    cls.def("zgate",
            copy_or_in_place(released_call<access::loaded>(&surface_gated),
                             released_call<access::exclusive>(&surface_gate_in_place)),
            nb::arg("threshold") = zgate_threshold, nb::arg("length") = zgate_length, nb::kw_only(),
            nb::arg("pre") = 0, nb::arg("overflow") = "pad", nb::arg("inplace") = false,
            nb::sig("def zgate(self, threshold: float = 0.2, length: int = 2000, *, pre: int = 0, overflow: str = "
                    "'pad', inplace: bool = False) -> SAMScan | None"),
            zgate_doc.c_str());

    // The wrappers are kept in locals and used for the underscore names and for crop alike, so the
    // public method can't drift from the entry points. The copy runs with loaded access and leaves
    // the scan alone; the in-place form needs exclusive access.
    const auto crop_copy = released_call<access::loaded>(&sam_scan::rectangle_select);
    const auto crop_ip = released_call<access::exclusive>(&rectangle_select_in_place);
    cls.def("_rectangle_select", crop_copy, nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"),
            nb::arg("col_end"), rectangle_select_doc);
    cls.def("_rectangle_select_ip", crop_ip, nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"),
            nb::arg("col_end"),
            "Keep only the given sub-rectangle of the spatial grid in place (see ``_rectangle_select``).");
    // nb::kw_only() stands before inplace, so crop(0, 10, 0, 10, True) is a TypeError and the scan
    // can't be overwritten by a stray positional argument. The other public transforms follow the
    // same rule.
    cls.def("crop", copy_or_in_place(crop_copy, crop_ip), nb::arg("line_start"), nb::arg("line_end"),
            nb::arg("col_start"), nb::arg("col_end"), nb::kw_only(), nb::arg("inplace") = false,
            nb::sig(public_transform_sig("crop", "line_start: int, line_end: int, col_start: int, col_end: int")
                        .c_str()),
            crop_doc.c_str());

    const auto rotated = released_call<access::loaded>(&sam_scan::rotated);
    const auto rotate = released_call<access::exclusive>(&sam_scan::rotate);
    // The underscore names don't follow one scheme: _rotate, _mirror and _downsample change the
    // scan and have copying forms ending in d, while _rectangle_select and _time_range_select
    // return copies and have in-place forms ending in _ip.
    cls.def("_rotate", rotate, nb::arg("degrees"), entry_rotate_doc);
    cls.def("_rotated", rotated, nb::arg("degrees"),
            "Return a copy with the spatial grid rotated clockwise by 90, 180 or 270 degrees (see ``_rotate``).");
    cls.def("rotate", copy_or_in_place(rotated, rotate), nb::arg("degrees"), nb::kw_only(),
            nb::arg("inplace") = false, nb::sig(public_transform_sig("rotate", "degrees: int").c_str()),
            rotate_doc.c_str());

    // Registered without released_call because the function takes its own lock after checking the
    // orientation. The same holds for the downsampling functions, whose mode text is checked
    // first.
    cls.def("_mirror", &mirror_in_place, nb::arg("orientation"), entry_mirror_doc);
    cls.def("_mirrored", &mirrored, nb::arg("orientation"),
            "Return a copy mirrored across the 'x' or 'y' axis (see ``_mirror``).");
    cls.def("mirror", copy_or_in_place(&mirrored, &mirror_in_place), nb::arg("orientation"), nb::kw_only(),
            nb::arg("inplace") = false, nb::sig(public_transform_sig("mirror", "orientation: str").c_str()),
            mirror_doc.c_str());

    // Shared by the underscore names and time_window. The in-place form wraps the free function
    // defined above, since the core offers this selection only as a copy.
    const auto window_copy = released_call<access::loaded>(&sam_scan::time_range_select);
    const auto window_ip = released_call<access::exclusive>(&time_range_select_in_place);
    cls.def("_time_range_select", window_copy, nb::arg("start_time"), nb::arg("end_time"), time_range_select_doc);
    cls.def("_time_range_select_ip", window_ip, nb::arg("start_time"), nb::arg("end_time"),
            "Truncate the signals in place to the given time range in nanoseconds (see ``_time_range_select``).");
    cls.def("time_window", copy_or_in_place(window_copy, window_ip), nb::arg("start_time"), nb::arg("end_time"),
            nb::kw_only(), nb::arg("inplace") = false,
            nb::sig(public_transform_sig("time_window", "start_time: float, end_time: float").c_str()),
            time_window_doc.c_str());

    cls.def("_downsample", &downsample_in_place, nb::arg("factor"), nb::arg("mode") = downsample_default_mode,
            entry_downsample_doc);
    cls.def("_downsampled", &downsampled, nb::arg("factor"), nb::arg("mode") = downsample_default_mode,
            "Return a downsampled copy of the scan.");
    cls.def("downsample", copy_or_in_place(&downsampled, &downsample_in_place), nb::arg("factor"),
            nb::arg("mode") = downsample_default_mode, nb::kw_only(), nb::arg("inplace") = false,
            nb::sig(public_transform_sig("downsample", "factor: int, mode: str = 'decimate'").c_str()),
            downsample_doc.c_str());
}

// "def name(self, nperseg: int = 256, noverlap: int = 128) -> tuple[arrays]"
std::string spectrum_sig(const char* name, const char* arrays) {
    return std::string("def ") + name + "(self, nperseg: int = 256, noverlap: int = 128) -> tuple[" + arrays + "]";
}

constexpr const char* stft_arrays =
    "numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.complex64]";

void def_spectra(nb::class_<sam_scan>& cls) {
    // One function object serves both names, so _compute_stft and stft give identical arrays, with
    // frame centres on the scan's clock. Only the signature's name and the documentation differ.
    const auto stft = spectrum(&sam_scan::stft);
    cls.def("_compute_stft", stft, nb::arg("nperseg") = default_nperseg, nb::arg("noverlap") = default_noverlap,
            nb::sig(spectrum_sig("_compute_stft", stft_arrays).c_str()), entry_stft_doc);
    cls.def("stft", stft, nb::arg("nperseg") = default_nperseg, nb::arg("noverlap") = default_noverlap,
            nb::sig(spectrum_sig("stft", stft_arrays).c_str()), stft_doc);
    cls.def("psd", spectrum(&sam_scan::psd), nb::arg("nperseg") = default_nperseg,
            nb::arg("noverlap") = default_noverlap,
            nb::sig(spectrum_sig("psd", "numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]")
                        .c_str()),
            psd_doc);
    cls.def("power_spectrogram", spectrum(&sam_scan::power_spectrogram), nb::arg("nperseg") = default_nperseg,
            nb::arg("noverlap") = default_noverlap,
            nb::sig(spectrum_sig("power_spectrogram", "numpy.typing.NDArray[numpy.float32], "
                                                      "numpy.typing.NDArray[numpy.float32], "
                                                      "numpy.typing.NDArray[numpy.float32]")
                        .c_str()),
            power_spectrogram_doc);
}

// The gate kernels: neither loads a lazily opened scan (its signals are streamed).
time_gate gate_of(std::optional<double> t0, std::optional<double> t1) {
    // An end that isn't given keeps the struct's default, which leaves that side open, so None for
    // both selects the whole A-scan. A limit of 0.0 is a real limit, since the test is for
    // presence and not for the value.
    time_gate gate;
    if (t0) gate.t0 = *t0;
    if (t1) gate.t1 = *t1;
    return gate;
}

void def_gates(nb::class_<sam_scan>& cls) {
    // Shared access is enough because the scan isn't changed, not even from lazy to loaded. The
    // mode text is parsed inside the wrapped call, and the resulting matrix is handed to numpy as
    // its owner.
    cls.def("_gate_image",
            released_call<access::shared, form::owned>([](sam_scan& s, const std::string& mode,
                                                          std::optional<double> t0, std::optional<double> t1,
                                                          double threshold) {
                return gate_image(s, parse_gate_mode(mode), gate_of(t0, t1), threshold);
            }),
            nb::arg("mode"), nb::arg("t0") = nb::none(), nb::arg("t1") = nb::none(), nb::arg("threshold") = 64.0,
            nb::sig("def _gate_image(self, mode: str, t0: float | None = None, t1: float | None = None, "
                    "threshold: float = 64.0) -> numpy.typing.NDArray[numpy.float64]"),
            gate_image_doc);
    cls.def(
        "_gate_stats",
        [](sam_scan& s, std::optional<double> t0, std::optional<double> t1, double threshold) {
            // All five measurements come from one call under one lock, so their rows describe the
            // same state of the scan. The dict is filled afterwards, with the interpreter lock
            // held, and takes over each vector without copying it.
            gate_stats stats = released(s, access::shared, [&] { return measure_gates(s, gate_of(t0, t1), threshold); });
            nb::dict out;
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
    cls.def(
        "_load_images",
        [](sam_scan& s) {
            // Exclusive access, unlike the other gate methods, because this turns a lazy scan into
            // a loaded one. Both images are built from the signals as they are stored, so they
            // belong to the matrix that has just been installed.
            whole_signal_images images =
                released(s, access::exclusive, [&] { return load_measuring_whole_signals(s); });
            return nb::make_tuple(owned(std::move(images.gate_max)), owned(std::move(images.energy)));
        },
        nb::sig("def _load_images(self) -> tuple[numpy.typing.NDArray[numpy.float64], "
                "numpy.typing.NDArray[numpy.float64]]"),
        load_images_doc);
}

void def_closing(nb::class_<sam_scan>& cls) {
    // Exclusive access keeps the file from being released while another thread is still streaming
    // or reading rows from it under shared access.
    cls.def("close", released_call<access::exclusive>(&sam_scan::close), close_doc);
    cls.def(
        "__enter__", [](nb::handle self) { return nb::borrow(self); },
        nb::sig("def __enter__(self) -> SAMScan"), "Return the scan itself.");
    cls.def(
        "__exit__", [](sam_scan& s, nb::args) { locked(s, access::exclusive, [&] { s.close(); }); },
        nb::sig("def __exit__(self, *args: object) -> None"), "Close the scan (see ``close``).");
    cls.def("__repr__", locked_call<access::shared>(&scan_repr));
}

// ---- registration, in the class's documented member order ------------------------

void def_construction(nb::class_<sam_scan>& cls) {
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](sam_scan* self, const path_arg& path, bool mmap) {
            // nanobind supplies raw memory for the object, so the scan is constructed into it with
            // placement new. The file is read first: if that throws, nothing has been constructed.
            // No scan lock is taken, because no other thread can know the object yet.
            new (self) sam_scan(released([&] { return sam_scan::from_file(path, mmap); }));
        },
        nb::arg("path"), nb::arg("mmap") = false, init_doc);
    cls.def_static(
        "from_file",
        [](const path_arg& path, bool mmap) { return released([&] { return sam_scan::from_file(path, mmap); }); },
        nb::arg("path"), nb::arg("mmap") = false, from_file_doc);
    // from_data and handler_from_data are bound to the same function, so they accept and refuse
    // the same input; only the signature's name and the documentation differ.
    cls.def_static("from_data", &scan_from_data, nb::arg("data"), nb::arg("header"), nb::arg("starts") = nb::none(),
                   nb::arg("samlabels") = nb::none(), nb::sig(from_data_sig), from_data_doc);
    cls.def_static("handler_from_data", &scan_from_data, nb::arg("data"), nb::arg("header"),
                   nb::arg("starts") = nb::none(), nb::arg("samlabels") = nb::none(), nb::sig(handler_from_data_sig),
                   handler_from_data_doc);
}

void def_contents(nb::class_<sam_scan>& cls) {
    cls.def(
        "_parts",
        [](scan_ref self) {
            // One lock covers everything that is returned, and loaded access makes sure the
            // signals are there. Reading data, labels and starts through their separate properties
            // would take three locks, between which a transform could change the grid.
            return locked(*self.p, access::loaded, [&] {
                sam_scan& s = *self.p;
                // The starts and the header are copied, so they stay as they were at the call. The
                // signals and labels below are views that keep the scan alive through its handle.
                nb::object starts = s.starts ? nb::object(nb::cast(copy_of(*s.starts))) : nb::none();
                return nb::make_tuple(sam_header(s.header), nb::cast(view_of(s.data, self.h)),
                                      nb::cast(view_of(s.samlabels.labels, self.h)), std::move(starts),
                                      s.samlabels.label_names);
            });
        },
        nb::sig("def _parts(self) -> tuple[SAMHeader, numpy.typing.NDArray[numpy.int8], "
                "numpy.typing.NDArray[numpy.int8], numpy.typing.NDArray[numpy.int32] | None, list[str]]"),
        "(header copy, data, labels, starts, label_names) taken together under the scan's lock, so that they "
        "describe one state even while another thread transforms the scan (used by ``orvane.to_xarray``).");
    cls.def_prop_ro(
        "data",
        [](scan_ref self) { return locked(*self.p, access::loaded, [&] { return view_of(self.p->data, self.h); }); },
        nb::rv_policy::automatic,  // the view already keeps the scan alive
        "Signal data as an (n_signals, scanlen) int8 array.");
    cls.def_prop_rw(
        "header", [](sam_scan& s) -> sam_header& { return s.header; },
        [](sam_scan& s, const sam_header& h) { locked(s, access::exclusive, [&] { s.set_header(h); }); },
        nb::for_getter(nb::rv_policy::reference_internal),
        "The acquisition header.");
    cls.def_prop_rw(
        "samlabels", [](sam_scan& s) -> sam_labels& { return s.samlabels; },
        [](sam_scan& s, const sam_labels& l) {
            locked(s, access::exclusive, [&] { s.set_samlabels(l); });
        },
        nb::for_getter(nb::rv_policy::reference_internal),
        "The scan's labels.");
    cls.def_prop_ro(
        "labels",
        [](scan_ref self) {
            // Labels are available without the signals, so shared access is enough and a lazy scan
            // stays lazy.
            return locked(*self.p, access::shared, [&] { return view_of(self.p->samlabels.labels, self.h); });
        },
        nb::rv_policy::automatic,
        "Per-scan label values as an int8 array.");
    cls.def_prop_ro(
        "label_names", locked_call<access::shared>([](const sam_scan& s) { return s.samlabels.label_names; }),
        "The list of class label names.");
    cls.def_prop_rw(
        "starts",
        [](sam_scan& s) {
            // Gives a copy, so writing into the returned array doesn't reach the scan; new indices
            // take effect only by assignment. The explicit return type is needed because the two
            // branches return different types.
            return locked(s, access::shared, [&]() -> std::optional<np_array<std::int32_t>> {
                if (!s.starts) return std::nullopt;
                return copy_of(*s.starts);
            });
        },
        [](sam_scan& s, nb::handle value) {
            // Converted before the lock is taken: running through a Python sequence may execute
            // Python code, and a refused value leaves the old indices in place. None gives no
            // value and removes them.
            start_indices starts = starts_from_python(value);
            locked(s, access::exclusive, [&] { s.set_starts(std::move(starts)); });
        },
        nb::for_getter(nb::rv_policy::automatic),
        nb::for_setter(nb::arg("value").none()),
        nb::for_setter(nb::sig("def starts(self, arg: collections.abc.Sequence[int] | numpy.ndarray[dtype=int32] | "
                               "None, /) -> None")),
        "Per-scan start indices (int32) or None; -1 marks an unaligned scan.");
    cls.def_prop_ro(
        "timescale",
        [](sam_scan& s) { return nb::object(nb::cast(owned(locked(s, access::shared, [&] { return s.time(); })))); },
        nb::for_getter(nb::sig("def timescale(self) -> numpy.typing.NDArray[numpy.float64]")),
        "Time axis in ns for the full scan length: ``tzero + k * 1000 / samplerate`` for sample k.");
    def_header_field(cls, "downsample_factor", &sam_header::downsample_factor,
                     "Downsampling factor of the acquisition.");
    cls.def_prop_rw(
        "path", locked_call<access::shared>([](const sam_scan& s) { return s.path; }),
        [](sam_scan& s, path_arg p) { locked(s, access::exclusive, [&] { s.set_path(std::move(p.text)); }); },
        "Source file path (empty if built from data).");
    cls.def_prop_ro(
        "source_file",
        locked_call<access::shared>([](const sam_scan& s) -> std::optional<std::string> {
            const std::optional<std::filesystem::path> file = s.source_file();
            if (!file) return std::nullopt;
            return narrow_path(*file);
        }),
        "The .h5sam file this scan still is, as an absolute path, or None.  Set when the scan is read from a "
        "file and kept while only its labels change; None once a transform changed its signals, their order, "
        "its grid or its header, for a copy, for a scan built from data or rebuilt from a dataset "
        "(``SAMDataset.get_cube_scan``), after ``path`` was set, and when the file on disk was replaced or "
        "changed since it was read.  The only file a tool may save this scan's labels into (``orvane.view`` "
        "does); ``path`` only tells where the scan came from.");
    cls.def_prop_ro("loaded", locked_call<access::shared>(&sam_scan::loaded),
                    "Whether the signal data has been loaded into memory (mmap mode).");
    cls.def("load", released_call<access::exclusive>(&sam_scan::load),
            "Load the signal data into memory (mmap mode).");
}

void def_grid(nb::class_<sam_scan>& cls) {
    def_header_field(cls, "nlines", &sam_header::nlines, "Number of grid lines (rows).");
    def_header_field(cls, "rows", &sam_header::nlines, "Number of grid lines (rows), identical to ``nlines``.");
    def_header_field(cls, "cols", &sam_header::scanspline, "Number of scans per line (grid columns).");
    def_header_field(cls, "scanlen", &sam_header::scanlen, "Samples per A-scan.");
    def_header_field(cls, "samplerate", &sam_header::samplerate, "Sampling rate in MHz.");
    cls.def_prop_ro(
        "shape",
        locked_call<access::shared>(
            [](const sam_scan& s) { return std::make_pair(s.header.nlines, s.header.scanspline); }),
        "Grid shape as ``(nlines, cols)``.");
}

void def_signals(nb::class_<sam_scan>& cls) {
    cls.def("__len__", locked_call<access::shared>(&sam_scan::num_signals));
    // nanobind tries the overloads in the order they are registered. getitem_other takes a plain
    // handle and so matches any key; it has to stay last, or integers and slices would never reach
    // their own functions.
    cls.def("__getitem__", &getitem_index);
    cls.def("__getitem__", &getitem_slice);
    cls.def("__getitem__", &getitem_other,
            nb::sig("def __getitem__(self, arg: tuple[int, int] | collections.abc.Sequence[int] | "
                    "numpy.typing.NDArray[numpy.integer], /) -> numpy.ndarray[dtype=int8]"));
    cls.def(
        "read_rows", released_call<access::shared, form::owned>([](sam_scan& s, std::uint64_t first, std::uint64_t count) {
            return s.read_rows(static_cast<std::size_t>(first), static_cast<std::size_t>(count));
        }),
        nb::arg("first"), nb::arg("count"),
        nb::sig("def read_rows(self, first: int, count: int) -> numpy.typing.NDArray[numpy.int8]"),
        read_rows_doc);
    cls.def(
        "_grid_section",
        released_call<access::shared, form::owned>([](sam_scan& s, const std::string& axis, std::int64_t index) {
            return s.grid_section(section_axis(axis), index);
        }),
        nb::arg("axis"), nb::arg("index"),
        nb::sig("def _grid_section(self, axis: str, index: int) -> numpy.typing.NDArray[numpy.int8]"),
        grid_section_doc);
    cls.def("scan", [](scan_ref self, std::uint64_t index) {
        // Uses loaded access, so scan(i) loads a lazy scan and returns a view, whereas scan[i]
        // reads just the one row and leaves it lazy. The unsigned index also means that negative
        // values are refused here.
        return locked(*self.p, access::loaded, [&] { return signal_array(self, self.p->scan(index)); });
    });
    cls.def("scan", [](scan_ref self, std::int64_t line, std::int64_t col) {
        return locked(*self.p, access::loaded, [&] { return signal_array(self, self.p->scan(line, col)); });
    });
    cls.def(
        "time",
        [](sam_scan& s, std::optional<std::uint64_t> index) {
            std::optional<std::size_t> i;
            // A missing index gives the axis of the acquisition; index 0 is a real A-scan and must
            // not be confused with it, hence the optional. With tzero 0, 500 MHz and a start of
            // 120, that A-scan's first sample lies at 240 ns.
            if (index) i = static_cast<std::size_t>(*index);
            return nb::object(nb::cast(owned(locked(s, access::shared, [&] { return s.time(i); }))));
        },
        nb::arg("index") = nb::none(),
        nb::sig("def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"),
        "Time axis in ns for the scan: ``tzero + k * 1000 / samplerate`` for sample k.  With ``index`` and start "
        "indices, the axis of that A-scan: its sample k is sample ``start + k`` of the acquisition.");
    cls.def_prop_ro(
        "samplespacing", locked_call<access::shared>([](const sam_scan& s) { return 1000.0 / s.header.samplerate; }),
        "Time between two samples in ns.");
    cls.def("header_hash", locked_call<access::shared>([](const sam_scan& s) { return s.header.stable_hash(); }),
            "Stable hash of the header.");
    cls.def("image", &image, nb::arg("mode"), nb::arg("gate") = nb::none(), nb::kw_only(),
            nb::arg("threshold") = 0.2, nb::arg("length") = nb::none(), nb::arg("pre") = 0,
            nb::arg("out") = nb::none(),
            nb::sig("def image(self, mode: str, gate: tuple[float, float] | str | None = None, *, threshold: float "
                    "= 0.2, length: int | None = None, pre: int = 0, out: numpy.typing.NDArray[numpy.float32] | "
                    "numpy.typing.NDArray[numpy.int8] | None = None) -> numpy.typing.NDArray[numpy.float32] | "
                    "numpy.typing.NDArray[numpy.int8]"),
            image_doc);
    // The divisor is 128 and not 127, so -128 becomes exactly -1.0 and 127 becomes 0.9921875. The
    // range is therefore not symmetric, and 1.0 is never reached.
    cls.def("normalized_data", released_call<access::loaded, form::owned>(&sam_scan::normalized_data),
        nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"),
        "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).");
    cls.def(
        "set_labels",
        [](sam_scan& s, nb::handle labels, std::vector<std::string> label_names) {
            // The Python values are converted before the lock is taken, so a bad label raises with
            // the scan's labels unchanged. Values and names are then installed in one call, so no
            // reader meets new values with old names.
            std::vector<std::int8_t> values = set_labels_values(labels);
            released(s, access::exclusive, [&] { s.set_labels(std::move(values), std::move(label_names)); });
        },
        nb::arg("labels"), nb::arg("label_names") = std::vector<std::string>{},
        nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
                "collections.abc.Sequence[str] = []) -> None"),
        set_labels_doc);
}

// The echo features of a gate, on the gate kernels.
void def_echo(nb::class_<sam_scan>& cls) {
    cls.def(
        "echo_features",
        [](sam_scan& s, nb::handle gate, const std::vector<std::string>& features, double threshold,
           std::optional<std::int64_t> length, std::int64_t pre) {
            // make_request runs before compute(), so wrong arguments are reported without loading
            // a lazy scan. An empty feature list, the default, stands for the standard columns.
            return owned(compute(s, make_request(gate, features, threshold, length, pre)));
        },
        nb::arg("gate") = nb::none(), nb::arg("features") = std::vector<std::string>{}, nb::kw_only(),
        nb::arg("threshold") = 0.2, nb::arg("length") = nb::none(), nb::arg("pre") = 0,
        nb::sig("def echo_features(self, gate: tuple[float, float] | tuple[str, float, float] | str | None = None, "
                "features: "
                "collections.abc.Sequence[str] = [], *, threshold: float = 0.2, length: int | None = None, "
                "pre: int = 0) -> numpy.typing.NDArray[numpy.float32]"),
        echo_features_doc);
    cls.def_static(
        "echo_feature_names", [] { return echo_feature_names(); },
        "The names of ``echo_features``' columns in their default order: 'peak', 'polarity', 'tof', 'energy', "
        "'centroid'.");
}

void def_saving(nb::class_<sam_scan>& cls) {
    cls.def(
        "to_h5sam",
        [](sam_scan& s, const path_arg& path) { released(s, access::loaded, [&] { s.to_h5sam(path); }); },
        "Write the scan (data, header, labels, starts) to a .h5sam file.");
    cls.def(
        "copy", [](sam_scan& s) { return released(s, access::loaded, [&] { return sam_scan(s); }); },
        "Return a deep copy of the scan.");
    cls.def(
        "_save_predictions",
        [](sam_scan& s, const std::string& name, const nb::dict& fields) {
            // The dict is turned into plain C++ data while the interpreter lock is held, since the
            // lambda below runs without it. Exclusive access is taken although no signal changes,
            // so that no other thread uses the scan while its source file is being written.
            const stored_predictions predictions = predictions_from_python(fields);
            released(s, access::exclusive, [&] { s.save_predictions(name, predictions); });
        },
        nb::arg("name"), nb::arg("fields"),
        nb::sig("def _save_predictions(self, name: str, fields: dict[str, object]) -> None"),
        "Store prediction fields as the set ``name`` in ``source_file`` (ValueError when the scan has none); "
        "the scan keeps its source file.");
    // One object's lock at a time: the source is copied, then installed.
    cls.def("_assign", [](sam_scan& s, sam_scan& other) {
        // The two locks are never held together, so a._assign(b) and b._assign(a) in two threads
        // can't block each other, and assigning a scan to itself works. A lazy source is loaded
        // first. If copying fails, the target is still unchanged.
        sam_scan copy = released(other, access::loaded, [&] { return sam_scan(other); });
        released(s, access::exclusive, [&] { s = std::move(copy); });
    });
    cls.def("_load_file", [](sam_scan& s, const path_arg& path) {
        // The file is read into a separate scan without locking this one, so other threads can go
        // on using the old content meanwhile. mmap is false, so the signals are in memory by the
        // time they are swapped in, and a file that can't be read leaves the scan as it was.
        sam_scan fresh = released([&] { return sam_scan::from_file(path, false); });
        released(s, access::exclusive, [&] { s = std::move(fresh); });
    });
}

}  // namespace

// Creates the Python class and passes it through the helpers above, each adding one group of
// members to the same cls. SAMHeader and SAMLabels must already be bound, since generated
// signatures of members such as header and samlabels take the Python names of those types from
// their registration.
void register_scan(nb::module_& m) {
    nb::class_<sam_scan> cls(m, "SAMScan", class_doc);
    def_construction(cls);
    def_contents(cls);
    def_grid(cls);
    def_signals(cls);
    def_transforms(cls);
    def_spectra(cls);
    def_gates(cls);
    def_echo(cls);
    def_saving(cls);
    def_pickling(cls);
    def_closing(cls);
}

}  // namespace orvane::bindings
