// SAMScan: construction, properties, signal views, images, labels, saving.
// The transform and spectrum methods are added by scan_transforms.cpp.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/out_arrays.hpp"
#include "bindings/labels.hpp"
#include "bindings/pickling.hpp"
#include "bindings/path_arg.hpp"
#include "bindings/register.hpp"
#include "bindings/threading.hpp"
#include "model/boundary_checks.hpp"
#include "bindings/scan.hpp"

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
    "\n"
    "Parameters\n"
    "----------\n"
    "mode : str\n"
    "    One of 'max', 'absmax' or 'power'.\n"
    "out : ndarray, optional\n"
    "    C-contiguous array of shape (nlines, cols) and the image's dtype that receives the image (which is then "
    "``out`` itself).  Another dtype, shape or layout, a read-only array or an array overlapping the scan's "
    "signals raises ``ValueError``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    Image of shape (nlines, cols) with dtype int8 ('max', 'absmax'; absmax saturates abs(-128) to 127) or "
    "float32 ('power').";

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

constexpr const char* from_data_sig =
    "def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | None "
    "= None) -> SAMScan";
constexpr const char* handler_from_data_sig =
    "def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | None "
    "= None) -> SAMScan";

// ---- helpers -------------------------------------------------------------------

sam_scan scan_from_data(nb::handle data, const sam_header& header, std::optional<std::vector<std::int32_t>> starts,
                        std::optional<sam_labels> samlabels) {
    start_indices stored;
    if (starts) stored = shared_vector<std::int32_t>(std::move(*starts));
    const signal_matrix signals(data);
    return released(
        [&] { return sam_scan::from_data(signals.copy(), header, std::move(stored), std::move(samlabels)); });
}

// Elements of an int32 array of any shape and strides, in row-major order.
std::vector<std::int32_t> row_major_elements(const any_int32_array& a) {
    std::vector<std::int32_t> out(a.size());
    std::vector<std::size_t> index(a.ndim(), 0);
    const auto* base = static_cast<const std::int32_t*>(a.data());
    for (std::size_t k = 0; k < out.size(); ++k) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < a.ndim(); ++d) offset += static_cast<std::int64_t>(index[d]) * a.stride(d);
        out[k] = base[offset];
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
    if (nb::try_cast(nb::borrow(value), array, false)) return shared_vector<std::int32_t>(row_major_elements(array));
    std::vector<std::int32_t> items;
    if (nb::try_cast(nb::borrow(value), items, true)) return shared_vector<std::int32_t>(std::move(items));
    throw nb::type_error("starts must be None, a sequence of ints within 32 bits or an int32 array");
}

// 1-D view (cols,) of one signal.
np_array<std::int8_t> signal_array(scan_ref self, signal_view signal) {
    return view_into(self.p->data, signal.samples, {signal.length}, self.h);
}

// One row read from a lazy scan's file (a copy; the scan stays lazy), as a 1-D array.
np_array<std::int8_t> read_signal(array2d<std::int8_t>&& row) {
    const std::size_t cols = row.cols();
    return detail::owned_impl<array2d<std::int8_t>, std::int8_t>(
        std::move(row), [](array2d<std::int8_t>& h) { return h.data(); }, {cols});
}

// scan[(line, col)], and scan[rows] for a list or 1-D integer array of row
// indices: those rows as a new (len(rows), scanlen) matrix, as numpy indexes.
nb::object getitem_other(scan_ref self, nb::handle key) {
    constexpr const char* refusal =
        "scan indices must be an int, a slice, a (line, col) tuple or a 1-D sequence of ints";
    if (PyTuple_Check(key.ptr())) {
        std::pair<std::int64_t, std::int64_t> at;
        if (PyTuple_GET_SIZE(key.ptr()) != 2 || !nb::try_cast(key, at)) throw nb::type_error(refusal);
        return locked(*self.p, access::shared, [&] {
            if (!self.p->loaded()) return nb::cast(read_signal(self.p->read_row(at.first, at.second)));
            return nb::cast(signal_array(self, self.p->scan(at.first, at.second)));
        });
    }
    nb::object rows = nb::module_::import_("numpy").attr("asarray")(key);
    const std::string kind = nb::cast<std::string>(rows.attr("dtype").attr("kind"));
    const bool integers = kind == "i" || kind == "u" || (kind == "f" && nb::cast<std::size_t>(rows.attr("size")) == 0);
    nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> index;
    if (!integers || !nb::try_cast(rows.attr("astype")("int64"), index, false)) throw nb::type_error(refusal);
    sam_scan& scan = *self.p;
    const auto n = static_cast<std::int64_t>(locked(scan, access::shared, [&] { return scan.num_signals(); }));
    std::vector<std::size_t> picked(index.shape(0));
    for (std::size_t k = 0; k < picked.size(); ++k) {
        std::int64_t i = index(k);
        if (i < 0) i += n;
        if (i < 0 || i >= n) throw std::out_of_range("scan index out of range");
        picked[k] = static_cast<std::size_t>(i);
    }
    array2d<std::int8_t> out = released(scan, access::shared, [&] {
        if (!scan.loaded()) {  // as scan[i]: the rows are read from the file and the scan stays lazy
            array2d<std::int8_t> rows(picked.size(),
                                      static_cast<std::size_t>(std::max<std::int64_t>(scan.header.scanlen, 0)));
            for (std::size_t k = 0; k < picked.size(); ++k) {
                const array2d<std::int8_t> row = scan.read_rows(picked[k], 1);
                if (row.cols() != rows.cols()) throw std::invalid_argument("Data mismatch with header.");
                std::memcpy(rows.row(k), row.data(), rows.cols());
            }
            return rows;
        }
        scan.check_shape();
        array2d<std::int8_t> rows(picked.size(), scan.data.cols(), uninitialized);
        for (std::size_t k = 0; k < picked.size(); ++k)
            std::memcpy(rows.row(k), scan.scan(picked[k]).samples, rows.cols());
        return rows;
    });
    return nb::cast(owned(std::move(out)));
}

np_array<std::int8_t> getitem_index(scan_ref self, std::int64_t index) {
    return locked(*self.p, access::shared, [&] {
        const auto n = static_cast<std::int64_t>(self.p->num_signals());
        if (index < 0) index += n;
        if (index < 0 || index >= n) throw std::out_of_range("scan index out of range");
        if (!self.p->loaded()) return read_signal(self.p->read_rows(static_cast<std::size_t>(index), 1));
        return signal_array(self, self.p->scan(static_cast<std::size_t>(index)));
    });
}

// A step-1 slice is a view of consecutive rows; any other step copies the rows.
np_array<std::int8_t> getitem_slice_loaded(scan_ref self, const nb::slice& slice) {
    sam_scan& scan = *self.p;
    [[maybe_unused]] const auto [start, stop, step, length] = slice.compute(scan.num_signals());
    const std::size_t cols = scan.data.cols();
    if (length == 0) return owned(array2d<std::int8_t>(0, cols));
    if (step == 1) {
        // Both ends are checked: the loaded rows may differ from the count the slice was resolved against.
        scan.scan(static_cast<std::size_t>(start) + length - 1);
        const signal_view first = scan.scan(static_cast<std::size_t>(start));
        return view_into(scan.data, first.samples, {length, cols}, self.h);
    }
    array2d<std::int8_t> rows(length, cols, uninitialized);
    for (std::size_t k = 0; k < length; ++k) {
        const auto index = static_cast<std::size_t>(static_cast<Py_ssize_t>(start) + static_cast<Py_ssize_t>(k) * step);
        std::memcpy(rows.row(k), scan.scan(index).samples, cols);
    }
    return owned(std::move(rows));
}

np_array<std::int8_t> getitem_slice(scan_ref self, const nb::slice& slice) {
    sam_scan& scan = *self.p;
    return locked(scan, access::loaded, [&] { return getitem_slice_loaded(self, slice); });
}

nb::object image(sam_scan& scan, const std::string& mode, nb::handle out) {
    // A fresh image from fresh(), or into(span of out) and out itself.
    const auto computed = [&](auto fresh, auto into) -> nb::object {
        if (out.is_none()) return nb::cast(owned(released(scan, access::loaded, [&] { return (scan.*fresh)(); })));
        using element = typename decltype((scan.*fresh)())::value_type;
        const array2d_span<element> target = out_span<element>(out);
        released(scan, access::loaded, [&] { (scan.*into)(target); });
        return nb::borrow(out);
    };
    if (mode == "max") return computed(&sam_scan::image_max, &sam_scan::image_max_into);
    if (mode == "absmax") return computed(&sam_scan::image_absmax, &sam_scan::image_absmax_into);
    if (mode == "power") return computed(&sam_scan::image_power, &sam_scan::image_power_into);
    throw std::invalid_argument("Unsupported image type: " + mode + " (choose from 'max', 'absmax' or 'power')");
}

// Labels for set_labels: what SAMLabels takes, or an array of floats that are
// all integers in the int8 range (ValueError naming the first that is not);
// anything else is a bad cast.
std::vector<std::int8_t> set_labels_values(nb::handle labels) {
    try {
        return label_values_from_python(labels);
    } catch (const nb::builtin_exception& error) {
        if (error.type() != nb::exception_type::type_error) throw;
    }
    nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> values;
    if (!nb::try_cast(labels, values, true)) throw_bad_cast();
    std::vector<std::int8_t> out(values.shape(0));
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!is_integer_in(values(i), -128.0, 127.0))
            throw nb::value_error(
                ("label value " + number_text(values(i)) + " is not an integer in the int8 range [-128, 127]").c_str());
        out[i] = static_cast<std::int8_t>(values(i));
    }
    return out;
}

template <class Field>
void def_header_field(nb::class_<sam_scan>& cls, const char* name, Field sam_header::*field, const char* doc) {
    cls.def_prop_ro(name, locked_member<access::shared>([field](const sam_scan& s) { return s.header.*field; }), doc);
}

// ---- registration, in the class's documented member order ------------------------

void def_construction(nb::class_<sam_scan>& cls) {
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](sam_scan* self, const path_arg& path, bool mmap) {
            new (self) sam_scan(released([&] { return sam_scan::from_file(path, mmap); }));
        },
        nb::arg("path"), nb::arg("mmap") = false, init_doc);
    cls.def_static(
        "from_file",
        [](const path_arg& path, bool mmap) { return released([&] { return sam_scan::from_file(path, mmap); }); },
        nb::arg("path"), nb::arg("mmap") = false, from_file_doc);
    cls.def_static("from_data", &scan_from_data, nb::arg("data"), nb::arg("header"), nb::arg("starts") = nb::none(),
                   nb::arg("samlabels") = nb::none(), nb::sig(from_data_sig), from_data_doc);
    cls.def_static("handler_from_data", &scan_from_data, nb::arg("data"), nb::arg("header"),
                   nb::arg("starts") = nb::none(), nb::arg("samlabels") = nb::none(), nb::sig(handler_from_data_sig),
                   handler_from_data_doc);
}

void def_contents(nb::class_<sam_scan>& cls) {
    cls.def_prop_ro(
        "data",
        [](scan_ref self) { return locked(*self.p, access::loaded, [&] { return view_of(self.p->data, self.h); }); },
        nb::rv_policy::automatic,  // the view already keeps the scan alive
        "Signal data as an (n_signals, scanlen) int8 array.");
    cls.def_prop_rw(
        "header", [](sam_scan& s) -> sam_header& { return s.header; },
        [](sam_scan& s, const sam_header& h) { locked(s, access::exclusive, [&] { s.header = h; }); },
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
            return locked(*self.p, access::shared, [&] { return view_of(self.p->samlabels.labels, self.h); });
        },
        nb::rv_policy::automatic,
        "Per-scan label values as an int8 array.");
    cls.def_prop_ro(
        "label_names", locked_member<access::shared>([](const sam_scan& s) { return s.samlabels.label_names; }),
        "The list of class label names.");
    cls.def_prop_rw(
        "starts",
        [](sam_scan& s) {
            return locked(s, access::shared, [&]() -> std::optional<np_array<std::int32_t>> {
                if (!s.starts) return std::nullopt;
                return copy_of(*s.starts);
            });
        },
        [](sam_scan& s, nb::handle value) {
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
        "path", locked_member<access::shared>([](const sam_scan& s) { return s.path; }),
        [](sam_scan& s, path_arg p) { locked(s, access::exclusive, [&] { s.path = std::move(p.text); }); },
        "Source file path (empty if built from data).");
    cls.def_prop_ro("loaded", locked_method<access::shared>(&sam_scan::loaded),
                    "Whether the signal data has been loaded into memory (mmap mode).");
    cls.def("load", released_method<access::exclusive>(&sam_scan::load),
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
        locked_member<access::shared>(
            [](const sam_scan& s) { return std::make_pair(s.header.nlines, s.header.scanspline); }),
        "Grid shape as ``(nlines, cols)``.");
}

void def_signals(nb::class_<sam_scan>& cls) {
    cls.def("__len__", locked_method<access::shared>(&sam_scan::num_signals));
    cls.def("__getitem__", &getitem_index);
    cls.def("__getitem__", &getitem_slice);
    cls.def("__getitem__", &getitem_other,
            nb::sig("def __getitem__(self, arg: tuple[int, int] | collections.abc.Sequence[int] | "
                    "numpy.typing.NDArray[numpy.integer], /) -> numpy.ndarray[dtype=int8]"));
    cls.def(
        "read_rows",
        [](sam_scan& s, std::uint64_t first, std::uint64_t count) {
            return owned(released(s, access::shared, [&] {
                return s.read_rows(static_cast<std::size_t>(first), static_cast<std::size_t>(count));
            }));
        },
        nb::arg("first"), nb::arg("count"),
        nb::sig("def read_rows(self, first: int, count: int) -> numpy.typing.NDArray[numpy.int8]"),
        read_rows_doc);
    cls.def("scan", [](scan_ref self, std::uint64_t index) {
        return locked(*self.p, access::loaded, [&] { return signal_array(self, self.p->scan(index)); });
    });
    cls.def("scan", [](scan_ref self, std::int64_t line, std::int64_t col) {
        return locked(*self.p, access::loaded, [&] { return signal_array(self, self.p->scan(line, col)); });
    });
    cls.def(
        "time",
        [](sam_scan& s, std::optional<std::uint64_t> index) {
            std::optional<std::size_t> i;
            if (index) i = static_cast<std::size_t>(*index);
            return nb::object(nb::cast(owned(locked(s, access::shared, [&] { return s.time(i); }))));
        },
        nb::arg("index") = nb::none(),
        nb::sig("def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"),
        "Time axis in ns for the scan: ``tzero + k * 1000 / samplerate`` for sample k.  With ``index`` and start "
        "indices, the axis of that A-scan: its sample k is sample ``start + k`` of the acquisition.");
    cls.def_prop_ro(
        "samplespacing", locked_member<access::shared>([](const sam_scan& s) { return 1000.0 / s.header.samplerate; }),
        "Time between two samples in ns.");
    cls.def("header_hash", locked_member<access::shared>([](const sam_scan& s) { return s.header.stable_hash(); }),
            "Stable hash of the header.");
    cls.def("image", &image, nb::arg("mode"), nb::kw_only(), nb::arg("out") = nb::none(),
            nb::sig("def image(self, mode: str, *, out: numpy.typing.NDArray[numpy.float32] | "
                    "numpy.typing.NDArray[numpy.int8] | None = None) -> numpy.typing.NDArray[numpy.float32] | "
                    "numpy.typing.NDArray[numpy.int8]"),
            image_doc);
    cls.def(
        "normalized_data",
        [](sam_scan& s) {
            return nb::object(nb::cast(owned(released(s, access::loaded, [&] { return s.normalized_data(); }))));
        },
        nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"),
        "Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).");
    cls.def(
        "set_labels",
        [](sam_scan& s, nb::handle labels, std::vector<std::string> label_names) {
            std::vector<std::int8_t> values = set_labels_values(labels);
            released(s, access::exclusive, [&] { s.set_labels(std::move(values), std::move(label_names)); });
        },
        nb::arg("labels"), nb::arg("label_names") = std::vector<std::string>{},
        nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
                "collections.abc.Sequence[str] = []) -> None"),
        set_labels_doc);
}

void def_saving(nb::class_<sam_scan>& cls) {
    cls.def(
        "to_h5sam",
        [](sam_scan& s, const path_arg& path) { released(s, access::loaded, [&] { s.to_h5sam(path); }); },
        "Write the scan (data, header, labels, starts) to a .h5sam file.");
    cls.def(
        "copy", [](sam_scan& s) { return released(s, access::loaded, [&] { return sam_scan(s); }); },
        "Return a deep copy of the scan.");
    // One object's lock at a time: the source is copied, then installed.
    cls.def("_assign", [](sam_scan& s, sam_scan& other) {
        sam_scan copy = released(other, access::loaded, [&] { return sam_scan(other); });
        released(s, access::exclusive, [&] { s = std::move(copy); });
    });
    cls.def("_load_file", [](sam_scan& s, const path_arg& path) {
        sam_scan fresh = released([&] { return sam_scan::from_file(path, false); });
        released(s, access::exclusive, [&] { s = std::move(fresh); });
    });
}

}  // namespace

void register_scan(nb::module_& m) {
    nb::class_<sam_scan> cls(m, "SAMScan", class_doc);
    def_construction(cls);
    def_contents(cls);
    def_grid(cls);
    def_signals(cls);
    register_scan_transforms(cls);
    def_saving(cls);
    def_pickling(cls);
    register_scan_methods(cls);
}

}  // namespace orvane::bindings
