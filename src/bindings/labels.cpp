// SAMLabels and the module function merge_labels.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/pickling.hpp"
#include "bindings/labels.hpp"
#include "bindings/register.hpp"
#include "bindings/repr.hpp"
#include "model/sam_labels.hpp"

namespace orvane::bindings {

namespace {

using any_1d_array = nb::ndarray<nb::ro, nb::ndim<1>, nb::device::cpu>;

// Takes the value as text because an int too large for 64 bits must still be shown in full. The
// message is a temporary string, which is fine since the exception stores its own copy. Being
// noreturn lets callers use it as the last step of a branch.
[[noreturn]] void throw_label_out_of_range(const std::string& value) {
    throw nb::value_error(("label value " + value + " is outside the int8 range [-128, 127]").c_str());
}

// Handed to narrow_to_int8 as the callback for a value that does not fit. It ignores the position
// and the number and uses the text, so arrays and plain sequences raise the same ValueError. It
// leaves by exception, so control does not come back to the narrowing loop.
void refuse_label(std::size_t, std::size_t, double, const std::string& text) { throw_label_out_of_range(text); }

}  // namespace

// Turns the Python argument of SAMLabels(labels) into int8 values by one of two routes: an array
// is narrowed in bulk, and another sequence is converted item by item. [1, -1, True] gives 1, -1,
// 1; [1, 200] raises ValueError and [1, 2.0] raises TypeError, in both cases before a label object
// is built.
std::vector<std::int8_t> label_values_from_python(nb::handle labels) {
    any_1d_array array;
    std::vector<std::int8_t> values;
    // The false turns implicit conversion off, so a list is not made into an array here and goes
    // on to the item loop, which has its own type checks.
    if (nb::try_cast(labels, array, false)) {
        values.resize(array.shape(0));
        if (narrow_to_int8(array, values.data(), int8_sources::integers, &refuse_label)) return values;
    }
    // str and bytes pass PySequence_Check, so they are refused by name: the items of b"ab" are the
    // ints 97 and 98 and would be stored as labels. Sets, dicts and generators fail the sequence
    // check itself.
    if (PyUnicode_Check(labels.ptr()) || PyBytes_Check(labels.ptr()) || !PySequence_Check(labels.ptr()))
        throw nb::type_error("labels must be a sequence of ints or a 1-D integer array");
    // Converted from a snapshot: an item's __index__ may run Python code that changes the sequence.
    nb::tuple items = nb::steal<nb::tuple>(PySequence_Tuple(labels.ptr()));
    // A null result means that Python has already set an error, for instance one raised while
    // iterating; python_error picks it up and passes it on unchanged.
    if (!items.is_valid()) throw nb::python_error();
    values.reserve(items.size());
    for (nb::handle item : items) {
        // PyIndex_Check admits whatever offers __index__, such as bool and NumPy integers. The
        // float test comes first so that a float subclass defining __index__ is refused too,
        // rather than being cut to an integer.
        if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr()))
            throw nb::type_error("labels must be a sequence of ints or a 1-D integer array");
        // PyNumber_Index returns a new reference, which steal takes over without adding another.
        // It may run the item's own __index__, so it can fail with a Python error.
        nb::object number = nb::steal(PyNumber_Index(item.ptr()));
        if (!number.is_valid()) throw nb::python_error();
        int overflow = 0;
        // For a number beyond 64 bits this call sets overflow to 1 or -1 and returns -1 without
        // raising. Such a number can therefore get the same ValueError as 200 does, not an
        // OverflowError.
        const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        // -1 is both the error result and the unlabeled value, so the pending Python error has to
        // be checked to tell them apart.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // The overflow flag must be looked at as well as the range: for 2**70 v is -1, which fits
        // int8 and would be stored as unlabeled. The text comes from the Python number, not from
        // v, so the message names the value that was passed.
        if (overflow != 0 || !detail::fits_int8(v)) throw_label_out_of_range(nb::cast<std::string>(nb::str(number)));
        values.push_back(static_cast<std::int8_t>(v));
    }
    return values;
}

namespace {

constexpr const char* class_doc =
    "Per-scan class labels (int8; -1 = unlabeled) together with their names.  Label 0 is always named "
    "'healthy'.\n"
    "\n"
    "Class constants ``LABEL_UNLABELED`` (-1), ``LABEL_NAME_UNLABELED`` ('unlabeled'), ``LABEL_HEALTHY`` (0) and "
    "``LABEL_NAME_HEALTHY`` ('healthy') are available on the class.";

constexpr const char* init_doc =
    "Create labels from an array of int8 class ids and an optional list of label names.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "labels : sequence of int\n"
    "    One int8 class id per signal; -1 marks unlabeled and 0 is reserved for 'healthy'.  A value outside "
    "[-128, 127] raises ValueError.\n"
    "label_names : sequence of str, optional\n"
    "    Name of each label value by index.  ``label_names[0]`` is always 'healthy'.";

// -1 is the answer both for 'unlabeled' and for an unknown name; a caller who must tell them apart
// can ask has_name first.
constexpr const char* name_to_value_doc =
    "Resolve a label name (case-insensitive) to its integer label value.\n"
    "\n"
    "The reserved names 'unlabeled' and 'healthy' map to -1 and 0. Auto-generated names of the form "
    "'label<int>' are also resolved for positive values that appear in the data.  Unknown names return -1.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The label value, or -1 when the name is unknown.";

// With labels -1, 0, 2, 3 and a positive label of 2 the result is -1, 0, 1, 0.
constexpr const char* to_binary_doc =
    "Convert the labels to binary classification labels.\n"
    "\n"
    "Signals matching ``positive_label`` (by value or name, case-insensitive) become 1, healthy (0) signals "
    "become 0, and unlabeled (-1) signals stay -1.  Every other value maps to 0.  A name that is not registered "
    "raises ValueError listing the known names.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    int8 array of the same length as ``labels``.";

constexpr const char* class_distribution_doc =
    "Count the number of signals in each class.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict of str to int\n"
    "    Mapping from each label name to its count; unlabeled signals are reported under the key 'unlabeled'.";

// For example, labels 0, 5, -1, 3, 5 become 0, 2, -1, 1, 2: 3 is the lowest remaining value and
// takes 1, and 5 takes 2. The names of 3 and 5 move to index 1 and 2.
constexpr const char* clean_labels_doc =
    "Compact the label space in place so label values are consecutive integers starting from 0.\n"
    "\n"
    "Label -1 (unlabeled) is left unchanged and label 0 (healthy) stays at index 0 of ``label_names``.  Every "
    "other value that appears is remapped to 1, 2, 3, ... in ascending order, carrying over the corresponding "
    "name; names that never occur are dropped.";

// The KeyError promised here is produced by relabel_or_key_error, which translates the exception
// thrown by the C++ relabel.
constexpr const char* relabel_doc =
    "Remap label values and/or names according to ``mapping`` (keys and values may be integers or names).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mapping : dict\n"
    "    Old label value or name to new value or name.\n"
    "\n"
    "Raises\n"
    "------\n"
    "KeyError\n"
    "    If a mapping key is a name that is not registered.";

constexpr const char* to_dict_doc =
    "Serialize the labels to a dict.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    ``{'labels': list, 'label_names': list}``.";

constexpr const char* merge_labels_doc =
    "Merge a list of label objects into a single one.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "instances : sequence of SAMLabels\n"
    "    Two or more instances to merge; none are modified.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMLabels\n"
    "    A new instance with the concatenated, remapped labels.";

// A relabel key or value: any int (bool and subclasses included) within 64
// bits, or a str; everything else is a bad cast.
relabel_key relabel_entry(nb::handle item) {
    // The test is for Python ints, so a NumPy integer scalar is refused here although
    // label_values_from_python accepts it as a label.
    if (PyLong_Check(item.ptr())) {
        std::int64_t number = 0;
        // Fails for a number such as 2**63. A number that fits 64 bits but not int8 passes, as no
        // label range is checked at this point.
        if (!nb::try_cast(item, number)) throw_bad_cast();
        return number;
    }
    if (PyUnicode_Check(item.ptr())) return nb::cast<std::string>(item);
    throw_bad_cast();
}

}  // namespace

// Converts types and resolves nothing: {'a': 2, 3: 'b'} keeps 'a' and 'b' as text, and their
// meaning is left to sam_labels::relabel. One bad entry throws and the partly filled mapping is
// dropped.
relabel_mapping mapping_from_python(const nb::dict& mapping) {
    relabel_mapping out;
    for (auto [key, value] : mapping) out[relabel_entry(key)] = relabel_entry(value);
    return out;
}

namespace {

// Converts a whole list or throws; no partial result is returned. With T as int8, an item of 200
// fails the cast and ends as a bad cast, not as the ValueError that the constructor raises.
template <class T>
std::vector<T> list_items(nb::handle list) {
    // Converted from a snapshot: an item's __index__ may run Python code that changes the list.
    nb::tuple items = nb::steal<nb::tuple>(PySequence_Tuple(list.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    std::vector<T> out;
    out.reserve(items.size());
    for (nb::handle item : items) {
        T value{};
        if (!nb::try_cast<T>(item, value)) throw_bad_cast();
        out.push_back(std::move(value));
    }
    return out;
}

// The entry under `key` when it is a list, else an invalid object; looked up
// once, since a dict subclass may answer differently each time.
nb::object list_entry(const nb::dict& d, const char* key) {
    // Indexing a missing key would raise KeyError, while a missing entry is allowed here and
    // leaves the caller's default in place.
    if (!d.contains(key)) return {};
    nb::object value = d[key];
    return PyList_Check(value.ptr()) ? value : nb::object();
}

// The dictionary form: entries of a kind other than list are ignored.
sam_labels labels_from_dict(nb::handle data) {
    // from_dict is bound with a plain handle, so nanobind lets in objects of other types and the
    // check has to be made here.
    if (!PyDict_Check(data.ptr())) throw_bad_cast();
    nb::dict d = nb::borrow<nb::dict>(data);
    // The default holds when the entry is missing or is not a list. An empty dict thus gives no
    // labels and the single name for 0, whereas an empty label_names list replaces this default.
    std::vector<std::string> names{LABEL_NAME_HEALTHY};
    if (nb::object list = list_entry(d, "label_names"); list.is_valid()) names = list_items<std::string>(list);
    std::vector<std::int8_t> values;
    if (nb::object list = list_entry(d, "labels"); list.is_valid()) values = list_items<std::int8_t>(list);
    return sam_labels(std::move(values), std::move(names));
}

// Both entries are cast to Python lists, which labels_from_dict relies on: it ignores an entry of
// another type, so storing arrays here would lose the labels on the way back. The lists are
// copies, and changing them leaves the labels as they were.
nb::dict labels_to_dict(const sam_labels& l) {
    nb::dict d;
    d["labels"] = nb::cast(l.labels.vec());
    d["label_names"] = nb::cast(l.label_names);
    return d;
}

// Masks are declared as plain objects in the Python signatures.
nb::object mask_object(std::vector<std::uint8_t>&& mask) { return nb::cast(owned(std::move(mask))); }

// Used for a single integer index and for each row of values_at, so both treat negative indices
// alike: with 5 labels, -1 reads element 4.
std::int8_t value_at(const sam_labels& l, std::int64_t index) {
    return l.labels[python_index(index, l.size(), messages::label_index)];
}

// labels[a:b:c] as a new int8 array.
np_array<std::int8_t> values_in_slice(const sam_labels& l, const nb::slice& slice) {
    // compute clips the slice to the number of labels, so the loop needs no bounds check. For 5
    // labels, [::-2] gives start 4, step -2 and length 3, which reads 4, 2, 0; [10:20] gives
    // length 0 and an empty array.
    [[maybe_unused]] const auto [start, stop, step, length] = slice.compute(l.size());
    std::vector<std::int8_t> out(length);
    // The position is worked out in signed arithmetic because step may be negative.
    for (std::size_t k = 0; k < length; ++k)
        out[k] = l.labels[static_cast<std::size_t>(static_cast<Py_ssize_t>(start) + static_cast<Py_ssize_t>(k) * step)];
    return owned(std::move(out));
}

// labels[rows] for integer row numbers (negative ones count from the end) or a
// boolean mask of one element per label, as a new int8 array.
np_array<std::int8_t> values_at(const sam_labels& l, nb::handle rows) {
    const std::vector<std::int64_t> picked = selected_rows(rows, l.size(), "label indices");
    std::vector<std::int8_t> out(picked.size());
    // Rows are read in the order picked, and a repeated row is repeated in the result: for labels
    // 0, 1, -1 the rows [-1, 0, 0] give -1, 0, 0.
    for (std::size_t k = 0; k < picked.size(); ++k) out[k] = value_at(l, picked[k]);
    return owned(std::move(out));
}

// The index is signed so that a negative one arrives here and can be refused; cast to size_t, -1
// would become a huge position.
std::string name_at(const sam_labels& l, std::int64_t index) {
    // No negative wrap here, unlike __getitem__.
    if (index < 0) throw std::out_of_range(messages::label_index);
    return l.label_name(static_cast<std::size_t>(index));
}

// nanobind reports std::out_of_range as IndexError, but a missing mapping key should be a KeyError
// in Python, hence the translation.
void relabel_or_key_error(sam_labels& l, const nb::dict& mapping) {
    // Done before relabel is called, so a mapping with a bad entry leaves the labels untouched. It
    // also stays outside the try block, so its errors keep their own type.
    relabel_mapping converted = mapping_from_python(mapping);
    try {
        l.relabel(converted);
    } catch (const std::out_of_range& e) {
        throw nb::key_error(e.what());
    }
}

}  // namespace

// Binds the class and merge_labels to the module. Overloads of one name are tried in the order
// they are registered, so the order of the __getitem__ and _mask definitions matters.
void register_labels(nb::module_& m) {
    nb::class_<sam_labels> cls(m, "SAMLabels", class_doc);
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](sam_labels* self, nb::handle labels, std::vector<std::string> label_names) {
            // nanobind hands over raw storage for the object, so it must be constructed in place,
            // not assigned to. The labels are converted first; if that throws, no object has been
            // constructed.
            new (self) sam_labels(label_values_from_python(labels), std::move(label_names));
        },
        nb::arg("labels"), nb::arg("label_names") = std::vector<std::string>(),
        nb::sig("def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
        init_doc);

    // pointer_and_handle supplies both the C++ object, whose memory the array shows, and its
    // Python object, which the array needs as owner.
    cls.def_prop_ro(
        "labels", [](nb::pointer_and_handle<sam_labels> self) { return view_of(self.p->labels, self.h); },
        nb::rv_policy::automatic,  // the view already keeps self alive
        "The per-scan label values as an int8 array.");
    // Returns a copy, so appending to the list in Python does not add a name to the labels.
    cls.def_prop_ro(
        "label_names", [](const sam_labels& l) { return l.label_names; }, "The list of class label names.");
    cls.def("__len__", &sam_labels::size, "Number of labels.");
    cls.def("__repr__", [](const sam_labels& l) {
        // Without labels the counts are left out together with their colon, giving "<SAMLabels 0
        // labels>".
        const std::string counts = l.labels.empty() ? "" : ": " + counts_text(l.class_distribution());
        return "<SAMLabels " + std::to_string(l.size()) + " labels" + counts + ">";
    });
    cls.def("__getitem__", &value_at, "Label value at index ``i`` (negative indices count from the end).");
    cls.def("__getitem__", &values_in_slice, nb::sig("def __getitem__(self, rows: slice) -> "
                                                     "numpy.typing.NDArray[numpy.int8]"),
            "The label values of a slice, as a new int8 array.");
    // Must stay the last __getitem__ overload: its handle parameter accepts any object and would
    // otherwise take integers and slices away from the two above.
    cls.def("__getitem__", &values_at,
            nb::sig("def __getitem__(self, rows: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.int8]"),
            "The label values at 1-D integer indices (negative ones count from the end) or where a boolean mask of "
            "one element per label is True, as a new int8 array.");
    cls.def("label_name", &name_at, nb::arg("index"), "Name of the label of the scan at ``index``.");
    cls.def("label_name_val", &sam_labels::label_name_val, nb::arg("label_value"),
            "Name of the given numeric label value.");
    cls.def("name_to_value", &sam_labels::name_to_value, nb::arg("name"), name_to_value_doc);
    cls.def("has_name", &sam_labels::has_name, nb::arg("name"),
            "Return True when ``name`` (case-insensitive) is registered in ``label_names``, including the reserved "
            "names 'healthy' and 'unlabeled'.");
    cls.def("is_labeled", &sam_labels::is_labeled, "Whether any label is not unlabeled (-1).");
    cls.def("max_label", &sam_labels::max_label, "Largest numeric label value present.");
    cls.def_prop_ro("num_classes", &sam_labels::num_classes,
                    "Number of distinct labeled classes (excludes unlabeled).");
    cls.def_prop_ro("unique_labels", &sam_labels::unique_labels, "The distinct numeric label values present.");
    cls.def("verify_integrity", &sam_labels::verify_integrity,
            "Raise if the labels are inconsistent with their names.");

    cls.def("_healthy_mask", [](const sam_labels& l) { return mask_object(l.healthy_mask()); });
    cls.def("_labeled_mask", [](const sam_labels& l) { return mask_object(l.labeled_mask()); });
    cls.def("_unlabeled_mask", [](const sam_labels& l) { return mask_object(l.unlabeled_mask()); });
    // Takes a value within int8. A str does not convert and moves on to the overload by name
    // below; 200 matches neither and raises TypeError.
    cls.def("_mask", [](const sam_labels& l, std::int8_t value) { return mask_object(l.mask(value)); });
    cls.def("_mask", [](const sam_labels& l, const std::string& name) { return mask_object(l.mask(name)); });

    cls.def(
        "to_binary",
        [](const sam_labels& l, const label_value_or_name& positive) { return owned(l.to_binary(positive)); },
        nb::arg("positive_label"),
        nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
        to_binary_doc);
    cls.def("class_distribution", &sam_labels::class_distribution, class_distribution_doc);
    cls.def(
        "to_one_hot", [](const sam_labels& l) { return owned(l.to_one_hot()); },
        nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
        "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.");

    cls.def("clean_labels", &sam_labels::clean_labels, clean_labels_doc);
    // Bound through the wrapper rather than to sam_labels::relabel directly, so that the mapping
    // is checked and a missing name becomes KeyError.
    cls.def("relabel", &relabel_or_key_error, nb::arg("mapping"),
            nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"), relabel_doc);
    cls.def("merge", &sam_labels::merge,
            "Merge ``other`` into this object by label name (case-insensitive); labels sharing a name keep the "
            "same value in the result.");
    cls.def("copy", &sam_labels::copy, "Return a deep copy of the labels.");
    cls.def("take", &sam_labels::take, "Return the labels at the given scan indices.");
    cls.def_static("create_unlabeled", &sam_labels::create_unlabeled, nb::arg("num_signals"),
                   "Create ``num_signals`` unlabeled (-1) labels.");
    cls.def("to_dict", &labels_to_dict, nb::sig("def to_dict(self) -> dict[str, object]"), to_dict_doc);
    cls.def_static("from_dict", &labels_from_dict, nb::arg("data"),
                   nb::sig("def from_dict(data: dict[str, object]) -> SAMLabels"),
                   "Recreate labels from a ``to_dict`` dict.");

    def_pickling(cls);

    // These are Python copies of the C++ constants: rebinding one on the class does not change the
    // value the C++ code works with.
    cls.attr("LABEL_UNLABELED") = LABEL_UNLABELED;
    cls.attr("LABEL_NAME_UNLABELED") = LABEL_NAME_UNLABELED;
    cls.attr("LABEL_HEALTHY") = LABEL_HEALTHY;
    cls.attr("LABEL_NAME_HEALTHY") = LABEL_NAME_HEALTHY;

    m.def("merge_labels", &sam_labels::merge_labels, nb::arg("instances"), merge_labels_doc);
}

}  // namespace orvane::bindings
