#include "bindings/pickling.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/provenance.hpp"
#include "bindings/threading.hpp"
#include "storage/paths.hpp"

namespace orvane::bindings {

namespace {

// ---- plain values ------------------------------------------------------------------

// Strings travel as bytes: a header read from a file may hold any bytes.
nb::bytes to_bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

std::string from_bytes(nb::handle value) {
    if (!PyBytes_Check(value.ptr())) throw nb::type_error("expected bytes in a pickled state");
    return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
}

template <class T>
T item(const nb::tuple& state, std::size_t i) {
    return nb::cast<T>(state[i]);
}

nb::tuple checked_state(nb::handle state, std::size_t size, const char* class_name) {
    if (!PyTuple_Check(state.ptr()) || static_cast<std::size_t>(PyTuple_GET_SIZE(state.ptr())) != size)
        throw std::invalid_argument(std::string("invalid pickled state of ") + class_name);
    return nb::borrow<nb::tuple>(state);
}

// ---- buffers ---------------------------------------------------------------------

// A numpy array (a view of an object's storage, or a small copy) as it enters
// a state: a PickleBuffer from protocol 5 on (out-of-band where the pickler
// offers it), its bytes before. Either way the elements are copied now,
// while the caller holds the object's lock: a pickler reads a PickleBuffer
// only after the state is made, when another thread may be mirroring or
// rotating the object in place.
nb::object buffer_state(nb::object array, int protocol) {
    if (protocol >= 5) return nb::module_::import_("pickle").attr("PickleBuffer")(array.attr("copy")());
    return array.attr("tobytes")();
}

// Copies n elements out of any C-contiguous buffer (bytes, bytearray, a
// PickleBuffer, a numpy array) of exactly n * sizeof(T) bytes.
template <class T>
void fill_from_buffer(nb::handle buffer, T* out, std::size_t n, const char* class_name) {
    Py_buffer view;
    if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    const bool fits = static_cast<std::size_t>(view.len) == n * sizeof(T);
    if (fits && n > 0) released([&] { std::memcpy(out, view.buf, n * sizeof(T)); });
    PyBuffer_Release(&view);
    if (!fits) throw std::invalid_argument(std::string("invalid pickled state of ") + class_name);
}

template <class T>
std::vector<T> vector_from_buffer(nb::handle buffer, std::size_t n, const char* class_name) {
    std::vector<T> out(n);
    fill_from_buffer(buffer, out.data(), n, class_name);
    return out;
}

// A matrix as (buffer, rows, cols).
template <class T>
nb::tuple matrix_state(array2d<T>& a, nb::handle owner, int protocol) {
    return nb::make_tuple(buffer_state(nb::cast(view_of(a, owner)), protocol), a.rows(), a.cols());
}

template <class T>
array2d<T> matrix_from_state(nb::handle value, const char* class_name) {
    const nb::tuple state = checked_state(value, 3, class_name);
    array2d<T> a(item<std::size_t>(state, 1), item<std::size_t>(state, 2), uninitialized);
    fill_from_buffer(state[0], a.data(), a.size(), class_name);
    return a;
}

template <class T>
nb::object optional_matrix_state(std::optional<array2d<T>>& a, nb::handle owner, int protocol) {
    return a ? nb::object(matrix_state(*a, owner, protocol)) : nb::none();
}

template <class T>
std::optional<array2d<T>> optional_matrix_from_state(nb::handle value, const char* class_name) {
    if (value.is_none()) return std::nullopt;
    return matrix_from_state<T>(value, class_name);
}

// A 1-D vector as (buffer, size).
template <class T>
nb::tuple vector_state(nb::object array, std::size_t n, int protocol) {
    return nb::make_tuple(buffer_state(std::move(array), protocol), n);
}

template <class T>
std::vector<T> vector_from_state(nb::handle value, const char* class_name) {
    const nb::tuple state = checked_state(value, 2, class_name);
    return vector_from_buffer<T>(state[0], item<std::size_t>(state, 1), class_name);
}

// ---- header --------------------------------------------------------------------

constexpr const char* header_name = "SAMHeader";

// Fields travel as Python values, strings as bytes.
template <class T>
nb::object field_state(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) return to_bytes(value);
    else return nb::cast(value);
}

template <class T>
void field_from_state(T& field, nb::handle value) {
    if constexpr (std::is_same_v<T, std::string>) field = from_bytes(value);
    else field = nb::cast<T>(value);
}

// The fields in the field order, then the extra entries as (key, tag, value).
nb::tuple header_state(const sam_header& h) {
    nb::list state;
    for_each_header_member([&](const header_field_info&, auto member) { state.append(field_state(h.*member)); });
    nb::list extra;
    for (const auto& [key, value] : h.extra) {
        nb::object v = std::visit([](const auto& x) { return field_state(x); }, value);
        extra.append(nb::make_tuple(to_bytes(key), value.index(), v));
    }
    state.append(nb::tuple(extra));
    return nb::tuple(state);
}

sam_header header_from_state(nb::handle value) {
    const nb::tuple s = checked_state(value, header_field_count + 1, header_name);
    sam_header h;
    for_each_header_member(
        [&](const header_field_info& info, auto member) { field_from_state(h.*member, s[info.index]); });
    for (nb::handle entry : nb::borrow<nb::tuple>(s[header_field_count])) {
        const nb::tuple e = checked_state(entry, 3, header_name);
        header_value v;
        switch (item<int>(e, 1)) {
            case 0: v = item<std::int64_t>(e, 2); break;
            case 1: v = item<double>(e, 2); break;
            case 2: v = item<bool>(e, 2); break;
            case 3: v = from_bytes(e[2]); break;
            default: throw std::invalid_argument("invalid pickled state of SAMHeader");
        }
        h.extra[from_bytes(e[0])] = std::move(v);
    }
    return h;
}

// ---- labels --------------------------------------------------------------------

constexpr const char* labels_name = "SAMLabels";

nb::tuple labels_state(sam_labels& l, nb::handle owner, int protocol) {
    nb::list names;
    for (const std::string& name : l.label_names) names.append(to_bytes(name));
    return nb::make_tuple(vector_state<std::int8_t>(nb::cast(view_of(l.labels, owner)), l.size(), protocol),
                          nb::tuple(names));
}

// Members set as they were: the constructor's checks and its warning about
// the first name ran when the labels were first made.
sam_labels labels_from_state(nb::handle value) {
    const nb::tuple s = checked_state(value, 2, labels_name);
    sam_labels l;
    std::vector<std::int8_t> values = vector_from_state<std::int8_t>(s[0], labels_name);
    if (!values.empty()) l.labels = std::move(values);
    for (nb::handle name : nb::borrow<nb::tuple>(s[1])) l.label_names.push_back(from_bytes(name));
    return l;
}

// ---- scan ----------------------------------------------------------------------

constexpr const char* scan_name = "SAMScan";

nb::tuple scan_state(nb::pointer_and_handle<sam_scan> self, int protocol) {
    sam_scan& s = *self.p;
    nb::object starts = nb::none();
    if (s.starts) starts = vector_state<std::int32_t>(nb::cast(view_of(*s.starts, self.h)), s.starts->size(), protocol);
    nb::object lazy_path = nb::none(), data = nb::none();
    if (s.lazy_source)
        lazy_path = to_bytes(narrow_path(s.lazy_source->path));
    else
        data = matrix_state(s.data, self.h, protocol);
    return nb::make_tuple(header_state(s.header), labels_state(s.samlabels, self.h, protocol), starts,
                          to_bytes(s.path), lazy_path, data);
}

// A lazily opened scan is opened again (the file's header, labels and starts
// give way to the ones it had in memory); a missing file raises as any lazy
// open does.
sam_scan scan_from_state(nb::handle value) {
    const nb::tuple s = checked_state(value, 6, scan_name);
    sam_scan scan;
    if (!s[4].is_none())
        scan = sam_scan::from_file(std::filesystem::path(from_bytes(s[4])), true);
    else
        scan.data = matrix_from_state<std::int8_t>(s[5], scan_name);
    scan.header = header_from_state(s[0]);
    scan.samlabels = labels_from_state(s[1]);
    if (!s[2].is_none()) scan.starts = shared_vector<std::int32_t>(vector_from_state<std::int32_t>(s[2], scan_name));
    scan.path = from_bytes(s[3]);
    scan.origin.reset();  // a copy, not the file
    return scan;
}

// A copy that stays lazy when the source is: the same as a pickle round trip.
sam_scan copy_scan(const sam_scan& s) {
    if (!s.lazy_source) return sam_scan(s);
    sam_scan copy = sam_scan::from_file(s.lazy_source->path, true);
    copy.header = s.header;
    copy.samlabels = s.samlabels;
    copy.starts = s.starts;
    copy.path = s.path;
    copy.origin.reset();  // a copy, not the file
    return copy;
}

// ---- dataset -------------------------------------------------------------------

constexpr const char* dataset_name = "SAMDataset";

template <class T>
nb::list list_of(const std::vector<T>& v) {
    nb::list out;
    for (const T& x : v) out.append(x);
    return out;
}

// A dataset whose X is still on disk pickles the file's path instead of X.
nb::tuple dataset_state(nb::pointer_and_handle<sam_dataset> self, int protocol) {
    sam_dataset& d = *self.p;
    nb::list shapes;
    for (const auto& [nlines, cols] : d.cube_shapes) shapes.append(nb::make_tuple(nlines, cols));
    nb::object labels = d.labels ? nb::object(labels_state(*d.labels, self.h, protocol)) : nb::none();
    nb::object X = nb::none(), lazy_path = nb::none();
    if (d.X_source)
        lazy_path = to_bytes(narrow_path(d.X_source->path()));
    else
        X = matrix_state(d.X, self.h, protocol);
    return nb::make_tuple(
        X, labels, nb::tuple(shapes), nb::tuple(list_of(d.cube_resolutions)), nb::tuple(list_of(d.scanlens)),
        d.pad_value, d.unsupervised, optional_matrix_state(d.Z, self.h, protocol),
        optional_matrix_state(d.V, self.h, protocol),
        vector_state<std::int64_t>(nb::cast(copy_of(d.train_indices)), d.train_indices.size(), protocol),
        vector_state<std::int64_t>(nb::cast(copy_of(d.test_indices)), d.test_indices.size(), protocol), d.shuffled,
        lazy_path, provenance_to_python(d.provenance), to_bytes(narrow_path(d.file)), nb::cast(d.Z_names),
        d.saved_split ? nb::object(nb::make_tuple(nb::cast(d.saved_split->train), nb::cast(d.saved_split->test)))
                      : nb::none(),
        d.stored_pad_value ? nb::object(nb::cast(*d.stored_pad_value)) : nb::none());
}

// A lazy dataset opens its file again (lazily); the members it had in memory
// replace the file's.
sam_dataset dataset_from_state(nb::handle value) {
    // 13 items from before the provenance and the source file were kept, 15
    // from before the names of Z and the stored split were, 17 from before the
    // file's pad value was.
    const Py_ssize_t size = PyTuple_Check(value.ptr()) ? PyTuple_GET_SIZE(value.ptr()) : 0;
    const bool with_origin = size == 15 || size >= 17, with_names = size >= 17;
    const nb::tuple s = checked_state(value, size == 18 ? 18 : with_names ? 17 : with_origin ? 15 : 13, dataset_name);
    h5samd_contents contents;
    if (s[12].is_none()) contents.X = matrix_from_state<float>(s[0], dataset_name);
    if (!s[1].is_none()) contents.labels = labels_from_state(s[1]);
    for (nb::handle shape : nb::borrow<nb::tuple>(s[2])) {
        const nb::tuple pair = checked_state(shape, 2, dataset_name);
        contents.cube_shapes.emplace_back(item<std::int32_t>(pair, 0), item<std::int32_t>(pair, 1));
    }
    for (nb::handle r : nb::borrow<nb::tuple>(s[3])) contents.cube_resolutions.push_back(nb::cast<double>(r));
    for (nb::handle n : nb::borrow<nb::tuple>(s[4])) contents.scanlens.push_back(nb::cast<std::int32_t>(n));
    contents.unsupervised = item<bool>(s, 6);
    contents.Z = optional_matrix_from_state<float>(s[7], dataset_name);
    contents.V = optional_matrix_from_state<float>(s[8], dataset_name);
    if (!s[12].is_none()) {
        // Only X is taken from the file.
        contents.X_source = sam_dataset::load(std::filesystem::path(from_bytes(s[12])), true).X_source;
        if (!contents.X_source) throw std::invalid_argument("invalid pickled state of SAMDataset");
    }
    sam_dataset d = sam_dataset::from_contents(std::move(contents));
    d.pad_value = item<float>(s, 5);
    d.train_indices = vector_from_state<std::int64_t>(s[9], dataset_name);
    d.test_indices = vector_from_state<std::int64_t>(s[10], dataset_name);
    d.shuffled = item<bool>(s, 11);
    if (with_origin) {
        d.provenance = provenance_from_python(s[13]);
        d.file = from_bytes(s[14]);
    }
    if (with_names) {
        d.set_Z_names(nb::cast<std::vector<std::string>>(s[15]));
        if (!s[16].is_none()) {
            const nb::tuple pair = checked_state(s[16], 2, dataset_name);
            d.saved_split = stored_split{nb::cast<std::vector<std::int64_t>>(pair[0]),
                                         nb::cast<std::vector<std::int64_t>>(pair[1])};
        }
    }
    if (size == 18 && !s[17].is_none()) d.stored_pad_value = item<float>(s, 17);
    return d;
}

// ---- registration ---------------------------------------------------------------

// (copyreg.__newobj__, (type(self),), state): unpickling makes an empty
// instance and hands it the state.
nb::tuple reduction(nb::handle self, nb::tuple state) {
    nb::object newobj = nb::module_::import_("copyreg").attr("__newobj__");
    return nb::make_tuple(newobj, nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())))),
                          std::move(state));
}

constexpr const char* reduce_doc = "Pickle support: a reduction for ``pickle`` (protocol 2 and up).";
constexpr const char* setstate_doc = "Pickle support: rebuild the object from a state made by ``__reduce_ex__``.";

// Scans and datasets are read under their lock (shared); headers and labels
// carry none.
template <class T>
constexpr bool has_object_lock = std::is_same_v<T, sam_scan> || std::is_same_v<T, sam_dataset>;

template <class T, class State, class FromState, class Copy>
void def_pickling_with(nb::class_<T>& cls, const char* name, State state, FromState from_state, Copy copy) {
    // A scan over another format's file (an instrument's export) cannot be
    // opened again from a path as a .h5sam file is: it is loaded first.
    const auto load_mapped = [](T& self) {
        if constexpr (std::is_same_v<T, sam_scan>) {
            if (locked(self, access::shared, [&] { return bool(self.mapped_source); }))
                released(self, access::loaded, [] {});
        }
    };
    const std::string copy_sig = std::string("def __copy__(self) -> ") + name;
    const std::string deepcopy_sig = std::string("def __deepcopy__(self, memo: dict[int, object], /) -> ") + name;
    const auto copied = [copy, load_mapped](T& self) {
        load_mapped(self);
        if constexpr (has_object_lock<T>)
            return released(self, access::shared, [&] { return copy(self); });
        else
            return copy(self);
    };
    cls.def(
        "__reduce_ex__",
        [state, load_mapped](nb::pointer_and_handle<T> self, int protocol) {
            load_mapped(*self.p);
            if constexpr (has_object_lock<T>)
                return locked(*self.p, access::shared, [&] { return reduction(self.h, state(self, protocol)); });
            else
                return reduction(self.h, state(self, protocol));
        },
        nb::arg("protocol"),
        nb::sig("def __reduce_ex__(self, protocol: typing.SupportsIndex, /) -> tuple[object, ...]"), reduce_doc);
    cls.def(
        "__setstate__", [from_state](T& self, nb::handle state) { new (&self) T(from_state(state)); },
        nb::sig("def __setstate__(self, state: tuple[object, ...], /) -> None"), setstate_doc);
    cls.def("__copy__", copied, nb::sig(copy_sig.c_str()), "An independent copy (as ``copy``).");
    cls.def(
        "__deepcopy__", [copied](T& self, nb::handle) { return copied(self); }, nb::sig(deepcopy_sig.c_str()),
        "An independent copy (as ``copy``).");
}

}  // namespace

void def_pickling(nb::class_<sam_header>& cls) {
    def_pickling_with(
        cls, header_name, [](nb::pointer_and_handle<sam_header> self, int) { return header_state(*self.p); },
        &header_from_state, [](const sam_header& h) { return sam_header(h); });
}

void def_pickling(nb::class_<sam_labels>& cls) {
    def_pickling_with(
        cls, labels_name,
        [](nb::pointer_and_handle<sam_labels> self, int protocol) { return labels_state(*self.p, self.h, protocol); },
        &labels_from_state, [](const sam_labels& l) { return sam_labels(l); });
}

void def_pickling(nb::class_<sam_scan>& cls) {
    def_pickling_with(cls, scan_name, &scan_state, &scan_from_state, &copy_scan);
}

void def_pickling(nb::class_<sam_dataset>& cls) {
    def_pickling_with(cls, dataset_name, &dataset_state, &dataset_from_state,
                      [](const sam_dataset& d) { return sam_dataset(d); });  // a lazy X stays on disk
}

}  // namespace orvane::bindings
