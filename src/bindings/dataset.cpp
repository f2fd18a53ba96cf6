// SAMDataset and the .h5samd functions of the io submodule.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/dataset.hpp"
#include "bindings/pickling.hpp"
#include "bindings/labels.hpp"
#include "bindings/path_arg.hpp"
#include "bindings/register.hpp"
#include "bindings/threading.hpp"
#include "model/boundary_checks.hpp"
#include "dataset/sam_dataset.hpp"
#include "convert/conversion.hpp"
#include "storage/h5samd.hpp"

namespace orvane::bindings {

namespace {

constexpr const char* class_doc =
    "Collection of SAM A-scans pooled from one or more scan cubes, ready for batching, splitting, preprocessing "
    "and supervised or unsupervised learning.\n"
    "\n"
    "Signals of all cubes are padded to a common length, the spatial provenance of every row is tracked, labels "
    "are merged across cubes by name, and the whole dataset serialises as a single .h5samd file.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "X : numpy.ndarray\n"
    "    Padded and concatenated signals of shape (num_samples, max_scanlen).\n"
    "spatial : numpy.recarray\n"
    "    Structured array with fields ``idx`` (source cube), ``x`` (column position in mm) and ``y`` (row "
    "position in mm).\n"
    "labels : SAMLabels or None\n"
    "    Merged labels; None when unsupervised.\n"
    "Z : numpy.ndarray or None\n"
    "    Feature matrix built by ``transform``; None until set.\n"
    "V : numpy.ndarray or None\n"
    "    Optional per-sample coordinates for visualization; None until set.\n"
    "unsupervised : bool\n"
    "    When True there are no labels and ``batches`` yields ``(X, None, idx)`` instead of ``(X, y, idx)``.\n"
    "\n"
    "See ``preprocess`` for filters or normalization and ``transform`` for building ``Z``.";

constexpr const char* init_doc =
    "Build a dataset from a list of scans.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "handlers : sequence of SAMScan\n"
    "    One or more scans providing data, headers and labels.\n"
    "pad_value : float, optional\n"
    "    Value used to pad shorter scans to the common length.\n"
    "unsupervised : bool or None, optional\n"
    "    When True labels are discarded; when False labels are required.  None (default) auto-detects: "
    "supervised only when all scans are labeled.";

constexpr const char* convert_from_paths_doc =
    "Convert multiple .h5sam files into a single .h5samd file.\n"
    "\n"
    "Reads headers and labels from all files first to pre-size the output, then streams signal data one file "
    "at a time to bound memory usage.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "input_paths : sequence of str\n"
    "    Source .h5sam paths.\n"
    "output_path : str\n"
    "    Destination .h5samd path (must end with ``.h5samd``).\n"
    "pad_value : float, optional\n"
    "    Value used to pad shorter signals to the common max length.\n"
    "unsupervised : bool or None, optional\n"
    "    If None, auto-detected from whether any cube is labeled.\n"
    "mmap : bool, optional\n"
    "    Return the dataset opened lazily (``X`` left on disk), so that memory stays bounded by one input plus "
    "one block of rows whatever the size of the output.\n"
    "progress : callable, optional\n"
    "    Called as ``progress(done, total)`` after each input of each pass, with the number of inputs done in "
    "that pass and the number of inputs: ``(1, n)`` ... ``(n, n)`` while headers and labels are read, then again "
    "while the signals are written.  An exception it raises stops the conversion; no output file is left.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMDataset\n"
    "    The converted dataset, loaded from ``output_path``.";

constexpr const char* convert_doc =
    "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.\n"
    "\n"
    "``progress``, when given, is called as ``progress(done, total)`` after each input of each pass (see "
    "``SAMDataset.convert_from_paths``).";

constexpr const char* load_doc =
    "Load a dataset from a .h5samd file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    Path to a .h5samd file.\n"
    "mmap : bool, optional\n"
    "    Keep ``X`` on disk: labels, cube lists, indices, ``Z`` and ``V`` are read, ``num_samples`` and "
    "``maxlen`` come from the file, and ``X`` is loaded by its first use (the ``X`` property, ``get_cube_X``, "
    "``_preprocess``, ``save``, ``copy``).  ``read_rows``, ``batches``, ``transform`` and ``save_features`` "
    "work without loading it.  ``loaded`` tells which state the dataset is in.";

constexpr const char* preprocess_doc =
    "Apply a preprocessing strategy to ``X`` in place.\n"
    "\n"
    "Supported strategies: 'lp', 'bp', 'normalize' (mode max/zscore/minmax), 'savgol', 'medfilt', 'gate', "
    "'detrend', 'envelope' or 'moving_average'.  Only the parameters relevant to the chosen strategy are used.";

using index_input = std::variant<nb::ndarray<nb::numpy, const std::int64_t, nb::c_contig, nb::device::cpu>,
                                 std::vector<std::int64_t>>;

// An int64 array of any shape (elements in row-major order) or a sequence of ints.
std::vector<std::int64_t> indices_from_python(const index_input& input) {
    if (const auto* list = std::get_if<std::vector<std::int64_t>>(&input)) return *list;
    const auto& array = std::get<0>(input);
    return std::vector<std::int64_t>(array.data(), array.data() + array.size());
}

// Z or V: None, or one row per sample of the dataset.
std::optional<array2d<float>> matrix_from_python(const char* name, const std::optional<in_array_2d<float>>& input,
                                                 const sam_dataset& d) {
    if (!input) return std::nullopt;
    check_rows_per_sample(name, input->shape(0), d.num_samples());
    return to_array2d(*input);
}

// Train or test indices: rows of X, so each in [0, num_samples).
std::vector<std::int64_t> row_indices_from_python(const char* name, const index_input& input, const sam_dataset& d) {
    std::vector<std::int64_t> indices = indices_from_python(input);
    const auto n = static_cast<std::int64_t>(d.num_samples());
    for (std::size_t k = 0; k < indices.size(); ++k)
        if (indices[k] < 0 || indices[k] >= n)
            throw nb::index_error((std::string(name) + "[" + std::to_string(k) + "] = " + std::to_string(indices[k]) +
                                   " is not a row of X: indices must lie in [0, " + std::to_string(n) + ")")
                                      .c_str());
    return indices;
}

nb::object optional_view(std::optional<array2d<float>>& matrix, nb::handle owner) {
    if (!matrix) return nb::none();
    return nb::cast(view_of(*matrix, owner));
}

// numpy.rec.fromarrays of the idx (int32), x and y (float32) columns.
nb::object spatial_recarray(sam_dataset& d) {
    const std::vector<spatial_record> records = released(d, access::shared, [&] { return d.spatial(); });
    std::vector<std::int32_t> idx(records.size());
    std::vector<float> x(records.size()), y(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        idx[i] = records[i].idx;
        x[i] = records[i].x;
        y[i] = records[i].y;
    }
    nb::list columns;
    columns.append(owned(std::move(idx)));
    columns.append(owned(std::move(x)));
    columns.append(owned(std::move(y)));
    nb::module_ numpy = nb::module_::import_("numpy");
    return numpy.attr("rec").attr("fromarrays")(columns, nb::arg("names") = "idx,x,y");
}

// The scans are copied here rather than while the arguments are converted:
// copying loads a lazily opened scan, and a failure to load must reach the
// caller as an exception (argument conversion cannot raise one).
void build_dataset(sam_dataset* self, const std::vector<const sam_scan*>& handlers, float pad_value,
                   std::optional<bool> unsupervised) {
    std::vector<sam_scan> copies;
    copies.reserve(handlers.size());
    for (const sam_scan* scan : handlers) {
        if (!scan) throw nb::next_overload();  // None is no scan: the usual TypeError
        // One scan's lock at a time; loading is the only change to the scan.
        sam_scan& source = const_cast<sam_scan&>(*scan);
        copies.push_back(released(source, access::loaded, [&] { return sam_scan(source); }));
    }
    new (self) sam_dataset(released([&] { return sam_dataset(std::move(copies), pad_value, unsupervised); }));
}

// The progress callable is held by the call's arguments; the wrapper only
// borrows it and takes the interpreter lock for each call, so the conversion
// may run without the lock.
conversion_progress progress_from_python(nb::handle callback) {
    if (callback.is_none()) return {};
    if (!PyCallable_Check(callback.ptr())) throw nb::type_error("progress must be a callable or None");
    return [callback](std::size_t done, std::size_t total) {
        nb::gil_scoped_acquire gil;
        callback(done, total);
    };
}

void convert_paths(const std::vector<path_arg>& input_paths, const path_arg& output_path, float pad_value,
                   std::optional<bool> unsupervised, nb::handle progress) {
    const conversion_progress report = progress_from_python(progress);
    released([&] {
        convert_h5sam_to_h5samd(to_fs_paths(input_paths), output_path, pad_value, unsupervised, report);
    });
}

sam_dataset convert_and_load(const std::vector<path_arg>& input_paths, const path_arg& output_path,
                             float pad_value, std::optional<bool> unsupervised, bool mmap, nb::handle progress) {
    convert_paths(input_paths, output_path, pad_value, unsupervised, progress);
    return released([&] { return sam_dataset::load(output_path, mmap); });
}

void register_properties(nb::class_<sam_dataset>& cls) {
    cls.def_prop_ro(
        "X",
        [](nb::pointer_and_handle<sam_dataset> self) {
            return locked(*self.p, access::loaded, [&] { return view_of(self.p->X, self.h); });
        },
        nb::rv_policy::automatic,  // the view keeps the dataset alive itself
        "Signal matrix (num_samples, maxlen) float32.");
    cls.def_prop_ro(
        "labels", [](sam_dataset& d) { return d.labels ? &*d.labels : nullptr; },
        nb::rv_policy::reference_internal, nb::for_getter(nb::sig("def labels(self) -> SAMLabels | None")),
        "Merged labels, or None for unsupervised datasets.");
    cls.def_prop_rw(
        "Z",
        [](nb::pointer_and_handle<sam_dataset> self) {
            return locked(*self.p, access::shared, [&] { return optional_view(self.p->Z, self.h); });
        },
        [](sam_dataset& d, const std::optional<in_array_2d<float>>& z) {
            released(d, access::exclusive, [&] { d.Z = matrix_from_python("Z", z, d); });
        },
        nb::for_getter(nb::sig("def Z(self) -> numpy.typing.NDArray[numpy.float32] | None")),
        "Transformed feature matrix (float32), or None.");
    cls.def_prop_rw(
        "V",
        [](nb::pointer_and_handle<sam_dataset> self) {
            return locked(*self.p, access::shared, [&] { return optional_view(self.p->V, self.h); });
        },
        [](sam_dataset& d, const std::optional<in_array_2d<float>>& v) {
            released(d, access::exclusive, [&] { d.V = matrix_from_python("V", v, d); });
        },
        nb::for_getter(nb::sig("def V(self) -> numpy.typing.NDArray[numpy.float32] | None")),
        "Optional extra per-sample vectors (num_samples, features) float32, or None.");
    cls.def_prop_ro(
        "unsupervised", locked_member<access::shared>([](const sam_dataset& d) { return d.unsupervised; }),
        "Whether the dataset carries no labels.");
    cls.def_prop_ro(
        "pad_value", locked_member<access::shared>([](const sam_dataset& d) { return d.pad_value; }),
        "Value used to pad shorter scans.");
    cls.def_prop_ro("num_samples", locked_method<access::shared>(&sam_dataset::num_samples),
                    "Total number of signals across all cubes.");
    cls.def_prop_ro("num_features", locked_method<access::shared>(&sam_dataset::num_features),
                    nb::for_getter(nb::sig("def num_features(self) -> int | None")),
                    "Number of columns of ``Z``, or None if not set.");
    cls.def_prop_ro("maxlen", locked_method<access::shared>(&sam_dataset::maxlen),
                    "Common (padded) scan length of ``X``.");
    cls.def_prop_ro("num_classes", locked_method<access::shared>(&sam_dataset::num_classes),
                    "Number of labeled classes.");
    cls.def_prop_ro(
        "cube_shapes", locked_member<access::shared>([](const sam_dataset& d) { return d.cube_shapes; }),
        "Spatial shape ``(nlines, cols)`` of each cube.");
    cls.def_prop_ro(
        "cube_resolutions", locked_member<access::shared>([](const sam_dataset& d) { return d.cube_resolutions; }),
        "Lateral resolution (um/pixel) of each cube.");
    cls.def_prop_ro(
        "scanlens", locked_member<access::shared>([](const sam_dataset& d) { return d.scanlens; }),
        "Original scan length of each cube.");
    cls.def_prop_rw(
        "train_indices", locked_member<access::shared>([](const sam_dataset& d) { return copy_of(d.train_indices); }),
        [](sam_dataset& d, const index_input& v) {
            locked(d, access::exclusive, [&] { d.train_indices = row_indices_from_python("train_indices", v, d); });
        },
        nb::for_getter(nb::rv_policy::automatic),
        "Row indices of ``X`` used for training.  Returns a fresh copy: in-place numpy mutation is not persisted.");
    cls.def_prop_rw(
        "test_indices", locked_member<access::shared>([](const sam_dataset& d) { return copy_of(d.test_indices); }),
        [](sam_dataset& d, const index_input& v) {
            locked(d, access::exclusive, [&] { d.test_indices = row_indices_from_python("test_indices", v, d); });
        },
        nb::for_getter(nb::rv_policy::automatic),
        "Row indices of ``X`` used for testing.  Returns a fresh copy: in-place numpy mutation is not persisted.");
    cls.def_prop_rw(
        "shuffled", locked_member<access::shared>([](const sam_dataset& d) { return d.shuffled; }),
        [](sam_dataset& d, bool v) { locked(d, access::exclusive, [&] { d.shuffled = v; }); },
        "Whether the last split randomized the sample indices (informational; reset to False on load).");
    cls.def_prop_ro("spatial", &spatial_recarray, nb::for_getter(nb::sig("def spatial(self) -> numpy.recarray")),
                    "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.");
    cls.def_prop_ro("dataset_label_names", locked_method<access::shared>(&sam_dataset::label_names),
                    "The list of class label names (requires labels).");
    cls.def_prop_ro(
        "handler_ids",
        [](sam_dataset& d) { return owned(released(d, access::shared, [&] { return d.cube_ids(); })); },
        nb::rv_policy::automatic,
        nb::for_getter(nb::sig("def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]")),
        "Cube id of each signal (int32).");
    cls.def_prop_ro("cube_counts", released_method<access::shared>(&sam_dataset::cube_counts),
                    "Number of signals per cube id.");
}

void register_methods(nb::class_<sam_dataset>& cls) {
    cls.def(
        "_preprocess",
        [](sam_dataset& d, const std::string& strategy, double cutoff, double cutoff_low, double cutoff_high,
           double fs, std::string mode, std::int64_t window_length, std::int64_t polyorder,
           std::int64_t kernel_size, std::int64_t start, std::int64_t end, std::int64_t window) {
            const preprocess_params params{cutoff,        cutoff_low, cutoff_high, fs,  std::move(mode), window_length,
                                           polyorder,     kernel_size, start,      end, window};
            released(d, access::exclusive, [&] { d.preprocess(strategy, params); });
        },
        nb::arg("strategy"), nb::arg("cutoff") = 0.0, nb::arg("cutoff_low") = 0.0, nb::arg("cutoff_high") = 0.0,
        nb::arg("fs") = 0.0, nb::arg("mode") = "minmax", nb::arg("window_length") = 5, nb::arg("polyorder") = 2,
        nb::arg("kernel_size") = 3, nb::arg("start") = 0, nb::arg("end") = 0, nb::arg("window") = 5,
        preprocess_doc);
    cls.def(
        "get_cube_X",
        [](sam_dataset& d, std::int32_t id) {
            return owned(released(d, access::loaded, [&] { return d.get_cube_X(id); }));
        },
        nb::sig("def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
        "Cube ``idx`` as a (nlines, cols, scanlen) float32 array.");
    cls.def(
        "get_cube_Z",
        [](sam_dataset& d, std::int32_t id) {
            return owned(released(d, access::shared, [&] { return d.get_cube_Z(id); }));
        },
        nb::sig("def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
        "Cube ``idx`` of the transformed features ``Z``.");
    cls.def(
        "get_cube_V",
        [](sam_dataset& d, std::int32_t id) {
            return owned(released(d, access::shared, [&] { return d.get_cube_V(id); }));
        },
        nb::sig("def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
        "Cube ``idx`` of the extra per-sample vectors ``V``.");
    cls.def(
        "get_cube_labels",
        [](sam_dataset& d, std::int32_t id) {
            return owned(released(d, access::shared, [&] { return d.get_cube_labels(id); }));
        },
        nb::sig("def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]"),
        "Cube ``idx`` labels as a (nlines, cols) int8 array.");
    cls.def("class_distribution", released_method<access::shared>(&sam_dataset::class_distribution),
            "Counts of each label name across the dataset (requires labels).");
    cls.def(
        "to_binary",
        [](sam_dataset& d, const label_value_or_name& positive) {
            return owned(released(d, access::shared, [&] { return d.to_binary(positive); }));
        },
        nb::arg("positive_label"),
        nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
        "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric value or a "
        "name.");
    cls.def(
        "to_one_hot",
        [](sam_dataset& d) { return owned(released(d, access::shared, [&] { return d.to_one_hot(); })); },
        nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
        "One-hot matrix (num_samples, num_classes) float32.");
    // Unknown names raise IndexError here (SAMLabels.relabel turns them into KeyError).
    cls.def(
        "_relabel",
        [](sam_dataset& d, const nb::dict& mapping) {
            const relabel_mapping converted = mapping_from_python(mapping);
            released(d, access::exclusive, [&] { d.relabel(converted); });
        },
        "Remap the dataset labels according to ``mapping``.");
}

}  // namespace

void register_dataset(nb::module_& m) {
    nb::class_<sam_dataset> cls(m, "SAMDataset", class_doc);
    cls.def("__init__", &build_dataset, nb::arg("handlers"), nb::arg("pad_value") = 0.0f,
            nb::arg("unsupervised") = nb::none(), init_doc);
    cls.def_static(
        "load",
        [](const path_arg& path, bool mmap) { return released([&] { return sam_dataset::load(path, mmap); }); },
        nb::arg("path"),
        nb::arg("mmap") = false, load_doc);
    cls.def(
        "save",
        [](sam_dataset& d, const path_arg& path) { released(d, access::loaded, [&] { d.save(path); }); },
        "Save the dataset to a .h5samd file.");
    cls.def("copy", released_method<access::loaded>(&sam_dataset::copy), "Return a deep copy of the dataset.");
    cls.def_static("convert_from_paths", &convert_and_load, nb::arg("input_paths"), nb::arg("output_path"),
                   nb::arg("pad_value") = 0.0f, nb::arg("unsupervised") = nb::none(), nb::arg("mmap") = false,
                   nb::kw_only(), nb::arg("progress").none() = nb::none(),
                   nb::sig("def convert_from_paths(input_paths: collections.abc.Sequence[str | os.PathLike[str]], "
                           "output_path: str | os.PathLike[str], pad_value: float = 0.0, unsupervised: bool | None "
                           "= None, mmap: bool = False, *, progress: collections.abc.Callable[[int, int], object] | "
                           "None = None) -> "
                           "SAMDataset"),
                   convert_from_paths_doc);
    register_properties(cls);
    register_methods(cls);
    register_dataset_rows(m, cls);
    def_pickling(cls);
    register_dataset_methods(cls);
}

void register_io_h5samd(nb::module_& sub) {
    sub.def(
        "read_h5samd",
        [](const path_arg& path, bool mmap) { return released([&] { return sam_dataset::load(path, mmap); }); },
        nb::arg("path"), nb::arg("mmap") = false,
        nb::sig("def read_h5samd(path: str | os.PathLike[str], mmap: bool = False) -> SAMDataset"),
        "Read a .h5samd file as a :class:`SAMDataset`.\n\nWith ``mmap=True`` ``X`` stays on disk until first "
        "used (see ``SAMDataset.load``).");
    sub.def("convert_h5sam_to_h5samd", &convert_paths, nb::arg("input_paths"), nb::arg("output_path"),
            nb::arg("pad_value") = 0.0f, nb::arg("unsupervised") = nb::none(), nb::kw_only(),
            nb::arg("progress").none() = nb::none(),
            nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str | os.PathLike[str]], "
                    "output_path: str | os.PathLike[str], pad_value: float = 0.0, unsupervised: bool | None = None, "
                    "*, progress: collections.abc.Callable[[int, int], object] | None = None) -> None"),
            convert_doc);
}

}  // namespace orvane::bindings
