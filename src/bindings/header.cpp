// SAMHeader and the header's dict / JSON conversions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/pickling.hpp"
#include "bindings/header_conversions.hpp"
#include "bindings/register.hpp"
#include "bindings/repr.hpp"
#include "model/sam_header.hpp"

namespace orvane::bindings {

namespace {

nb::object json_module() { return nb::module_::import_("json"); }

// Sorted keys and no blanks make the text independent of insertion order: {"b": 1, "a": [2, 3]}
// and the same dict built the other way round both give {"a":[2,3],"b":1}. A value that json
// cannot encode raises json's own Python error.
std::string compact_json(nb::handle value) {
    nb::object text = json_module().attr("dumps")(value, nb::arg("sort_keys") = true,
                                                  nb::arg("separators") = nb::make_tuple(",", ":"));
    return nb::cast<std::string>(text);
}

// The buffer belongs to the str object, hence the copy, and the explicit size keeps an embedded
// NUL character. A string with a lone surrogate has no UTF-8 form and rethrows the Python error.
std::string utf8(nb::handle str) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!text) throw nb::python_error();
    return std::string(text, static_cast<std::size_t>(size));
}

// Picks the stored alternative by the Python type. Dicts and lists become JSON text held as a
// string, which value_to_python can parse back; None, tuples and other types are refused.
header_value value_from_python(nb::handle v) {
    // Must come before the integer test: Python's bool is a subclass of int, so PyLong_Check would
    // accept True and store the integer 1.
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // -1 is a valid value as well as the error mark, so it counts as a failure only with an
        // error pending. An integer beyond 64 bits, such as 2**63, sets overflow instead. Clearing
        // keeps a pending Python error from lingering beside the C++ exception.
        if (overflow != 0 || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            throw_bad_cast();
        }
        return static_cast<std::int64_t>(x);
    }
    if (PyFloat_Check(v.ptr())) return PyFloat_AsDouble(v.ptr());
    if (PyUnicode_Check(v.ptr())) return utf8(v);
    if (PyDict_Check(v.ptr()) || PyList_Check(v.ptr())) return compact_json(v);
    throw std::invalid_argument("cannot convert value to JSON");
}

// The case numbers are the positions of the alternatives in header_value; after a reordering of
// that variant std::get would throw here. parse_json decides whether JSON text becomes a container
// again or stays a string.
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

// Fills a separate map and returns it whole, so a bad entry throws before the caller has changed
// any header. None gives an empty map.
header_extra extra_from_python(nb::handle value) {
    header_extra extra;
    if (value.is_none()) return extra;
    if (!PyDict_Check(value.ptr())) throw_bad_cast();
    for (auto [k, v] : nb::borrow<nb::dict>(value)) {
        // Owned references: json.dumps may run Python code that changes the dict.
        nb::object key = nb::borrow(k), item = nb::borrow(v);
        if (!PyUnicode_Check(key.ptr())) throw_bad_cast();
        extra[utf8(key)] = value_from_python(item);
    }
    return extra;
}

// Builds new Python objects on each call: changing the returned dict, or a list inside it, leaves
// the header as it was until the dict is assigned back.
nb::dict extra_to_python(const header_extra& extra) {
    nb::dict d;
    for (const auto& [key, value] : extra) d[nb::str(key.data(), key.size())] = value_to_python(value, true);
    return d;
}

// The fields come first, then the extra entries at the same level. JSON texts stay strings here,
// so each extra value is an int, float, bool or str.
nb::dict header_to_dict(const sam_header& h) {
    nb::dict d;
    for_each_stored_header_member([&](const header_field_info& info, auto member) { d[info.name] = h.*member; });
    for (const auto& [key, value] : h.extra) d[nb::str(key.data(), key.size())] = value_to_python(value, false);
    return d;
}

// A container in extra is therefore encoded twice: the list ["a"] is held as the text ["a"] and
// appears in the result as the quoted string "[\"a\"]".
std::string header_json(const sam_header& h) { return compact_json(header_to_dict(h)); }

namespace {

// ---- docstrings ------------------------------------------------------------------

// Per field, in the field order: the class's attribute text, the constructor's
// parameter text and the property's docstring.
struct field_docs {
    const char* attribute;
    const char* parameter;
    const char* property;
};

// Rows are looked up by header_field_info's index, so they must keep the field order. A surplus
// row fails to compile, but a missing one leaves null pointers at the end of the table, so a new
// field and its row have to be added together.
constexpr field_docs field_doc_table[header_field_count] = {
    {"Number of scans per line (grid columns).", "Number of scans per line (grid columns).",
     "Scans per line (grid columns)."},
    {"Number of scan lines (grid rows).", "Number of scan lines (grid rows).", "Number of lines (grid rows)."},
    {"Length of each A-scan in samples.", "Samples per A-scan.", "Samples per A-scan."},
    {"Sampling rate in MHz.", "Sampling rate in MHz.", "Sampling rate in MHz."},
    {"Time of sample 0 in nanoseconds; sample k lies at ``tzero + k * 1000 / samplerate`` ns.",
     "Time of sample 0 in ns.", "Time of sample 0 in ns."},
    {"Lateral resolution in um per pixel.", "Lateral resolution in um per pixel.",
     "Lateral resolution in um per pixel."},
    {"Whether the acquisition was interpolated.", "Whether the acquisition was interpolated.",
     "Whether the acquisition was interpolated."},
    {"True for high acquisition quality, False for low quality.", "Quality flag of the acquisition.",
     "Quality flag of the acquisition."},
    {"Scan mode, 'echo', 'through' or an empty string.", "Acquisition mode, 'echo', 'through' or ''.",
     "Acquisition mode."},
    {"Description of the input transducer.", "Input transducer.", "Input transducer."},
    {"Description of the through transducer.", "Through transducer.", "Through transducer."},
    {"Identifier of the scanned cell.", "Cell identifier.", "Cell identifier."},
    {"Factor by which the acquisition was downsampled.", "Downsampling factor applied to the acquisition.",
     "Downsampling factor applied to the acquisition."},
};

template <class T>
constexpr const char* python_type_name() {
    if constexpr (std::is_same_v<T, std::int64_t>) return "int";
    else if constexpr (std::is_same_v<T, double>) return "float";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else return "str";
}

// One numpy-style entry: "name : type[, optional]\n    text\n".
template <class T>
std::string doc_entry(const header_field_info& info, const char* text, bool mark_optional) {
    return std::string(info.name) + " : " + python_type_name<T>() + (mark_optional ? ", optional" : "") +
           "\n    " + text + "\n";
}

// The type of the field that a pointer to member designates. The expression h.*p is an lvalue
// reference, so decay reduces it to the plain type that python_type_name compares.
template <class T>
using member_type = std::decay_t<decltype(std::declval<sam_header&>().*std::declval<T>())>;

// A numpy-style section listing the fields in the order `for_each` visits
// them (one text of each row), then `extra`.
template <class ForEach>
std::string field_section(const char* head, ForEach for_each, const char* field_docs::*text, bool mark_optional,
                          const char* extra) {
    std::string doc = head;
    for_each([&](const header_field_info& info, auto member) {
        // The row is found by index, not by counting visits, since the class docstring walks the
        // stored order and the constructor's the field order. "optional" needs both the section's
        // mark and the field's own flag.
        doc += doc_entry<member_type<decltype(member)>>(info, field_doc_table[info.index].*text,
                                                        mark_optional && info.optional);
    });
    return doc + extra;
}

// The class docstring: the attributes in their stored order.
const std::string class_doc = field_section(
    "Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings.\n"
    "\n"
    "Attributes\n"
    "----------\n",
    [](auto fn) { for_each_stored_header_member(fn); }, &field_docs::attribute, false,
    "extra : dict\n    Additional metadata as key-value pairs.");

// The constructor's docstring: the parameters in the field order.
const std::string init_doc = field_section(
    "Create a SAM header.\n"
    "\n"
    "Parameters\n"
    "----------\n",
    [](auto fn) { for_each_header_member(fn); }, &field_docs::parameter, true,
    "extra : dict, optional\n    Additional metadata as key-value pairs.");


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

template <class Member>
void def_field(nb::class_<sam_header>& cls, const header_field_info& info, Member sam_header::*field) {
    // The property's lambdas run long after registration, so they capture this pointer and the
    // member pointer by value; a captured reference to info could dangle by then.
    const char* name = info.name;
    cls.def_prop_rw(
        name, [field](const sam_header& h) { return h.*field; },
        [field, name](sam_header& h, Member value) {
            // Runs before the assignment, so a string that the check refuses leaves the field
            // unchanged. For other types the call is not even compiled.
            if constexpr (std::is_same_v<Member, std::string>) check_header_string(name, value);
            h.*field = std::move(value);
        },
        field_doc_table[info.index].property);
}

// The field list applies each of these three macros field by field. The trailing commas are valid
// because an entry for extra follows the expansion in all three places.
#define ORVANE_FIELD_PARAMETER(type, name, initial, stored, optional) type name,
// Passes the parameters on by position, so the order of the field list must be the order in which
// sam_header is initialized.
#define ORVANE_FIELD_ARGUMENT(type, name, initial, stored, optional) std::move(name),
#define ORVANE_FIELD_NB_ARG(type, name, initial, stored, optional) field_arg<optional>(#name, type(initial)),

// The constructor's argument for a field: required, or defaulting to the field's initial value.
template <bool Optional, class T>
auto field_arg(const char* name, T initial) {
    if constexpr (Optional) return nb::arg(name) = std::move(initial);
    else return nb::arg(name);
}

void def_init(nb::class_<sam_header>& cls) {
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](sam_header* self, ORVANE_SAM_HEADER_FIELDS(ORVANE_FIELD_PARAMETER) nb::object extra) {
            // Built as a local first: if the extra dict cannot be converted or the check throws,
            // nothing has been constructed in self yet.
            sam_header header(ORVANE_SAM_HEADER_FIELDS(ORVANE_FIELD_ARGUMENT) extra_from_python(extra));
            check_header_writable(header);
            // nanobind hands __init__ raw memory, so the header has to be made by placement new;
            // an assignment would treat the memory as a live object.
            new (self) sam_header(std::move(header));
        },
        ORVANE_SAM_HEADER_FIELDS(ORVANE_FIELD_NB_ARG) nb::arg("extra") = nb::none(), init_doc.c_str());
}

#undef ORVANE_FIELD_NB_ARG
#undef ORVANE_FIELD_ARGUMENT
#undef ORVANE_FIELD_PARAMETER

}  // namespace

void register_header(nb::module_& m) {
    nb::class_<sam_header> cls(m, "SAMHeader", class_doc.c_str());
    def_init(cls);
    for_each_stored_header_member(
        [&](const header_field_info& info, auto member) { def_field(cls, info, member); });
    cls.def_prop_rw(
        "extra", [](const sam_header& h) -> nb::object { return extra_to_python(h.extra); },
        [](sam_header& h, nb::object value) {
            // Conversion and check both work on a local map, so a refused assignment keeps the old
            // entries.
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
    // Rows come before columns: nlines 50 and scanspline 100 read as "50 x 100 grid". An empty
    // mode leaves its part out.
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
            // An object of another type fails the cast and compares unequal instead of raising.
            // None can convert to a null pointer, so o is tested before it is dereferenced.
            return nb::try_cast<sam_header*>(other, o) && o && h == *o;
        },
        // None compares unequal like any other object instead of failing the call.
        nb::arg().none(), nb::sig("def __eq__(self, arg: object, /) -> bool"), "Compare two headers for equality.");
    def_pickling(cls);
}

}  // namespace orvane::bindings
