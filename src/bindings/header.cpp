// SAMHeader and the header's dict / JSON conversions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "bindings/conversions.hpp"
#include "bindings/pickling.hpp"
#include "bindings/header_conversions.hpp"
#include "bindings/register.hpp"
#include "bindings/repr.hpp"
#include "model/sam_header.hpp"

namespace orvane::bindings {

namespace {

nb::object json_module() { return nb::module_::import_("json"); }

std::string compact_json(nb::handle value) {
    nb::object text = json_module().attr("dumps")(value, nb::arg("sort_keys") = true,
                                                  nb::arg("separators") = nb::make_tuple(",", ":"));
    return nb::cast<std::string>(text);
}

std::string utf8(nb::handle str) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!text) throw nb::python_error();
    return std::string(text, static_cast<std::size_t>(size));
}

std::string python_repr(nb::handle v) { return nb::cast<std::string>(nb::repr(v)); }

header_value value_from_python(const std::string& key, nb::handle v) {
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow != 0 || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            throw std::invalid_argument("extra['" + key + "'] = " + python_repr(v) +
                                        " does not fit in a 64-bit signed integer");
        }
        return static_cast<std::int64_t>(x);
    }
    if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
    if (PyUnicode_Check(v.ptr())) return utf8(v);
    if (PyDict_Check(v.ptr()) || PyList_Check(v.ptr())) return compact_json(v);
    throw std::invalid_argument("cannot convert value to JSON");
}

nb::object value_to_python(const header_value& v, bool parse_json) {
    switch (v.index()) {
        case 0: return nb::int_(std::get<std::int64_t>(v));
        case 1: return nb::float_(std::get<double>(v));
        case 2: return nb::bool_(std::get<bool>(v));
        default: {
            const std::string& s = std::get<std::string>(v);
            nb::str text(s.data(), s.size());
            if (parse_json && !s.empty() && (s[0] == '{' || s[0] == '['))
                return json_module().attr("loads")(text);
            return std::move(text);
        }
    }
}

}  // namespace

header_extra extra_from_python(nb::handle value) {
    header_extra extra;
    if (value.is_none()) return extra;
    if (!PyDict_Check(value.ptr()))
        throw nb::type_error(("extra must be a dict or None, not " + python_repr(nb::type_name(value.type()))).c_str());
    for (auto [k, v] : nb::borrow<nb::dict>(value)) {
        // Owned references: json.dumps may run Python code that changes the dict.
        nb::object key = nb::borrow(k), item = nb::borrow(v);
        if (!PyUnicode_Check(key.ptr()))
            throw nb::type_error(("extra keys must be str, not " + python_repr(key)).c_str());
        std::string name = utf8(key);
        extra[name] = value_from_python(name, item);
    }
    return extra;
}

nb::dict extra_to_python(const header_extra& extra) {
    nb::dict d;
    for (const auto& [key, value] : extra) d[nb::str(key.data(), key.size())] = value_to_python(value, true);
    return d;
}

nb::dict header_to_dict(const sam_header& h) {
    nb::dict d;
    d["scanspline"] = h.scanspline;
    d["nlines"] = h.nlines;
    d["interpolated"] = h.interpolated;
    d["scanlen"] = h.scanlen;
    d["samplerate"] = h.samplerate;
    d["tzero"] = h.tzero;
    d["quality"] = h.quality;
    d["resolution"] = h.resolution;
    d["mode"] = h.mode;
    d["transducer_in"] = h.transducer_in;
    d["transducer_through"] = h.transducer_through;
    d["cellid"] = h.cellid;
    d["downsample_factor"] = h.downsample_factor;
    for (const auto& [key, value] : h.extra) d[nb::str(key.data(), key.size())] = value_to_python(value, false);
    return d;
}

std::string header_json(const sam_header& h) { return compact_json(header_to_dict(h)); }

namespace {

constexpr const char* class_doc =
    "Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "scanspline : int\n"
    "    Number of scans per line (grid columns).\n"
    "nlines : int\n"
    "    Number of scan lines (grid rows).\n"
    "scanlen : int\n"
    "    Length of each A-scan in samples.\n"
    "interpolated : bool\n"
    "    Whether the acquisition was interpolated.\n"
    "samplerate : float\n"
    "    Sampling rate in MHz.\n"
    "tzero : int\n"
    "    Time of sample 0 in nanoseconds; sample k lies at ``tzero + k * 1000 / samplerate`` ns.\n"
    "quality : bool\n"
    "    True for high acquisition quality, False for low quality.\n"
    "resolution : float\n"
    "    Lateral resolution in um per pixel.\n"
    "mode : str\n"
    "    Scan mode, 'echo', 'through' or an empty string.\n"
    "transducer_in : str\n"
    "    Description of the input transducer.\n"
    "transducer_through : str\n"
    "    Description of the through transducer.\n"
    "cellid : str\n"
    "    Identifier of the scanned cell.\n"
    "downsample_factor : int\n"
    "    Factor by which the acquisition was downsampled.\n"
    "extra : dict\n"
    "    Additional metadata as key-value pairs.";

constexpr const char* init_doc =
    "Create a SAM header.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "scanspline : int\n"
    "    Number of scans per line (grid columns).\n"
    "nlines : int\n"
    "    Number of scan lines (grid rows).\n"
    "scanlen : int\n"
    "    Samples per A-scan.\n"
    "samplerate : float\n"
    "    Sampling rate in MHz.\n"
    "tzero : int\n"
    "    Time of sample 0 in ns.\n"
    "resolution : float\n"
    "    Lateral resolution in um per pixel.\n"
    "interpolated : bool, optional\n"
    "    Whether the acquisition was interpolated.\n"
    "quality : bool, optional\n"
    "    Quality flag of the acquisition.\n"
    "mode : str, optional\n"
    "    Acquisition mode, 'echo', 'through' or ''.\n"
    "transducer_in : str, optional\n"
    "    Input transducer.\n"
    "transducer_through : str, optional\n"
    "    Through transducer.\n"
    "cellid : str, optional\n"
    "    Cell identifier.\n"
    "downsample_factor : int, optional\n"
    "    Downsampling factor applied to the acquisition.\n"
    "extra : dict, optional\n"
    "    Additional metadata as key-value pairs.";

constexpr const char* time_doc =
    "Return the time axis in ns for samples ``start`` to ``end``.\n"
    "\n"
    "Sample k lies at ``tzero + k * 1000 / samplerate`` ns, so the points are one sample period apart.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "start : int, optional\n"
    "    First sample index (inclusive).\n"
    "end : int, optional\n"
    "    Last sample index (exclusive); -1 means the full scan length.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    The times in ns of samples ``start`` .. ``end - 1``.";

template <class Class, class Member>
void def_field(Class& cls, const char* name, Member sam_header::*field, const char* doc) {
    cls.def_prop_rw(
        name, [field](const sam_header& h) { return h.*field; },
        [field, name](sam_header& h, Member value) {
            if constexpr (std::is_same_v<Member, std::string>) check_header_string(name, value);
            h.*field = std::move(value);
        },
        doc);
}

}  // namespace

void register_header(nb::module_& m) {
    nb::class_<sam_header> cls(m, "SAMHeader", class_doc);
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](sam_header* self, std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen, double samplerate,
           std::int64_t tzero, double resolution, bool interpolated, bool quality, std::string mode,
           std::string transducer_in, std::string transducer_through, std::string cellid,
           std::int64_t downsample_factor, nb::object extra) {
            sam_header header(scanspline, nlines, scanlen, samplerate, tzero, resolution, interpolated, quality,
                              std::move(mode), std::move(transducer_in), std::move(transducer_through),
                              std::move(cellid), downsample_factor, extra_from_python(extra));
            check_header_writable(header);
            new (self) sam_header(std::move(header));
        },
        nb::arg("scanspline"), nb::arg("nlines"), nb::arg("scanlen"), nb::arg("samplerate"), nb::arg("tzero"),
        nb::arg("resolution"), nb::arg("interpolated") = false, nb::arg("quality") = true, nb::arg("mode") = "",
        nb::arg("transducer_in") = "", nb::arg("transducer_through") = "", nb::arg("cellid") = "",
        nb::arg("downsample_factor") = 1, nb::arg("extra") = nb::none(), init_doc);

    def_field(cls, "scanspline", &sam_header::scanspline, "Scans per line (grid columns).");
    def_field(cls, "nlines", &sam_header::nlines, "Number of lines (grid rows).");
    def_field(cls, "interpolated", &sam_header::interpolated, "Whether the acquisition was interpolated.");
    def_field(cls, "scanlen", &sam_header::scanlen, "Samples per A-scan.");
    def_field(cls, "samplerate", &sam_header::samplerate, "Sampling rate in MHz.");
    def_field(cls, "tzero", &sam_header::tzero, "Time of sample 0 in ns.");
    def_field(cls, "quality", &sam_header::quality, "Quality flag of the acquisition.");
    def_field(cls, "resolution", &sam_header::resolution, "Lateral resolution in um per pixel.");
    def_field(cls, "mode", &sam_header::mode, "Acquisition mode.");
    def_field(cls, "transducer_in", &sam_header::transducer_in, "Input transducer.");
    def_field(cls, "transducer_through", &sam_header::transducer_through, "Through transducer.");
    def_field(cls, "cellid", &sam_header::cellid, "Cell identifier.");
    def_field(cls, "downsample_factor", &sam_header::downsample_factor,
              "Downsampling factor applied to the acquisition.");
    cls.def_prop_rw(
        "extra", [](const sam_header& h) -> nb::object { return extra_to_python(h.extra); },
        [](sam_header& h, nb::object value) {
            header_extra converted = extra_from_python(value);
            check_header_extra(converted);
            h.extra = std::move(converted);
        },
        // None empties the map; accepting it would otherwise show "object | None".
        nb::for_setter(nb::arg().none()), nb::for_setter(nb::sig("def (self, arg: object, /) -> None")),
        "Additional metadata as a dict.");

    cls.def("to_json", [](const sam_header& h) { return header_to_dict(h); },
            nb::sig("def to_json(self) -> dict[str, object]"), "Serialize the header to a JSON-compatible dict.");
    cls.def("json_str", &header_json, "Serialize the header to a JSON string.");
    cls.def(
        "time", [](const sam_header& h, std::int64_t start, std::int64_t end) { return owned(h.time(start, end)); },
        nb::arg("start") = 0, nb::arg("end") = -1,
        nb::sig("def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"), time_doc);
    cls.def("copy", [](const sam_header& h) { return sam_header(h); }, "Return a copy of the header.");
    cls.def("__str__", &header_json, "JSON string representation of the header.");
    cls.def("__repr__", [](const sam_header& h) {
        return "<SAMHeader " + std::to_string(h.nlines) + " x " + std::to_string(h.scanspline) + " grid, scanlen " +
               std::to_string(h.scanlen) + ", " + number_text(h.samplerate) + " MHz, tzero " +
               std::to_string(h.tzero) + " ns, " + number_text(h.resolution) + " um/pixel" +
               (h.mode.empty() ? "" : ", mode " + quoted(h.mode)) + ">";
    });
    cls.def("__hash__", &sam_header::stable_hash, "Stable hash of the header.");
    cls.def(
        "__eq__",
        [](const sam_header& h, nb::handle other) {
            sam_header* o = nullptr;
            return nb::try_cast<sam_header*>(other, o) && o && h == *o;
        },
        // None compares unequal like any other object instead of failing the call.
        nb::arg().none(), nb::sig("def __eq__(self, arg: object, /) -> bool"), "Compare two headers for equality.");
    def_pickling(cls);
}

}  // namespace orvane::bindings
