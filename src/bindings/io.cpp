// The io submodule: reading and writing both formats, the conversion in one
// call and in its steps, the storage layout of a file.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/io.hpp"
#include "bindings/labels.hpp"
#include "bindings/path_arg.hpp"
#include "bindings/predictions.hpp"
#include "bindings/provenance.hpp"
#include "bindings/register.hpp"
#include "bindings/threading.hpp"
#include "dataset/sam_dataset.hpp"
#include "storage/h5sam.hpp"
#include "convert/conversion.hpp"
#include "storage/h5samd.hpp"
#include "storage/label_rewrite.hpp"
#include "storage/layout.hpp"
#include "storage/atomic_file.hpp"
#include "storage/paths.hpp"

namespace orvane::bindings {

namespace {

constexpr const char* read_h5sam_doc =
    "Read a .h5sam file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    Path to the .h5sam file.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(data, header, labels, starts) : tuple\n"
    "    The int8 signal array (n_signals, scanlen), the header, the labels and the per-scan start indices (or "
    "None).";

// The reading runs without the interpreter lock; the arrays and the tuple are made afterwards,
// with the lock held again. The parts are moved out of contents, which is not used after that.
nb::tuple read_h5sam_py(const path_arg& path) {
    h5sam_contents contents = released([&] { return read_h5sam(path); });
    // A file without starts gives None, so a caller can tell it from a file whose starts are
    // present.
    nb::object starts = contents.starts ? nb::cast(owned(std::move(*contents.starts))) : nb::none();
    return nb::make_tuple(owned(std::move(contents.data)), nb::cast(std::move(contents.header)),
                          nb::cast(std::move(contents.samlabels)), std::move(starts));
}

// The Python arguments are turned into C++ data first and the file is written last, so a
// conversion error is raised before write_h5sam is called.
void write_h5sam_py(const path_arg& path, nb::handle data, const sam_header& header, const sam_labels& samlabels,
                    std::optional<std::vector<std::int32_t>> starts) {
    // Stays empty when starts is None, which is how the writer is told that there are none; an
    // empty Python list still produces a stored vector, one without entries.
    start_indices stored;
    if (starts) stored = shared_vector<std::int32_t>(std::move(*starts));
    // Made while the interpreter lock is held, because it reads a Python object. It is a named
    // local so that it outlives the view that the writer uses inside the released block.
    const signal_matrix signals(data);
    released([&] { write_h5sam(path, signals.view(), header, samlabels, stored); });
}

// ---- the conversion in one call ----------------------------------------------------

constexpr const char* convert_doc =
    "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.\n"
    "\n"
    "Supervision: ``unsupervised=None`` (default) keeps the labels when every input is labeled; when some are "
    "not, the dataset is unsupervised and a ``UserWarning`` names the inputs without labels.  False refuses an "
    "unlabeled input (ValueError naming it), True drops the labels.\n"
    "\n"
    "Inputs sampled at different rates share one sample axis in ``X`` all the same: they are pooled with a "
    "``UserWarning`` naming the rates, or refused (ValueError, nothing written) with ``strict=True``.  Each "
    "cube's rate and ``tzero`` stay in ``cube_headers``.\n"
    "\n"
    "``progress``, when given, is called as ``progress(done, total)`` after each input of each pass (see "
    "``SAMDataset.convert_from_paths``).";

}  // namespace

// The progress callable is held by the call's arguments; the wrapper only
// borrows it and takes the interpreter lock for each call, so the conversion
// may run without the lock.
conversion_progress progress_from_python(nb::handle callback) {
    // None gives an empty function, so code that reports progress has to test it before calling.
    // Anything else that cannot be called is refused here with a TypeError, before a conversion
    // starts.
    if (callback.is_none()) return {};
    if (!PyCallable_Check(callback.ptr())) throw nb::type_error("progress must be a callable or None");
    return [callback](std::size_t done, std::size_t total) {
        // Declared before the call, so the lock is still held when the callback's return value is
        // dropped. If the callback raises, the exception passes through the conversion to its
        // caller, and the lock is given back on the way.
        const detail::with_interpreter_lock gil;
        callback(done, total);
    };
}

// Shared by the module function and code outside this namespace block. An unset unsupervised is
// passed on as it is, because unset, false and true are three different requests.
void convert_paths(const std::vector<path_arg>& input_paths, const path_arg& output_path, float pad_value,
                   std::optional<bool> unsupervised, nb::handle progress, bool strict) {
    // Has to happen before released: testing the callable needs the interpreter lock. The function
    // must also live until the conversion ends, hence the local.
    const conversion_progress report = progress_from_python(progress);
    released([&] {
        convert_h5sam_to_h5samd(to_fs_paths(input_paths), output_path, pad_value, unsupervised, report, strict);
    });
}

namespace {

// ---- the conversion in steps ---------------------------------------------------------

constexpr const char* summarize_doc =
    "First step of a conversion that any engine can spread over processes: what the conversion needs of one "
    ".h5sam input besides its signals, read from its header, labels and extent; the signals are read only for "
    "their digest.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ConversionSummary\n"
    "    signals, scanlen, shape ``(nlines, cols)``, resolution, labels, header and digest of the input.";

// This step needs the summaries in the order of the input paths, because a summary as bound here
// carries no path of its own by which it could be matched.
constexpr const char* plan_doc =
    "Second step: the global layout of the output from one summary per input (in input order), as a "
    "``ConversionPlan`` (picklable; inputs, first_rows, signals, total, maxlen, chunk_rows, chunk_count, labels, "
    "unsupervised, cube_shapes, cube_resolutions and scanlens). Checks the paths first, then the supervision "
    "rule, exactly as ``convert_h5sam_to_h5samd``.";

// The range is half open: first_chunk 4 and count 3 give chunks 4, 5 and 6. Workers can therefore
// split the chunks into ranges that touch without overlapping, as long as their results are handed
// on in order.
constexpr const char* pack_doc =
    "Third step, run anywhere and in any order: the chunks [first_chunk, first_chunk + count) of the output's X, "
    "read from the inputs that overlap them, widened to float32, padded with ``pad_value`` and deflated. Returns "
    "one (filter_mask, bytes) pair per chunk, as HDF5 stores the chunk.";

// The chunks carry no position of their own, so chunk_runs has to yield them in ascending order
// even if they were packed in another one. How many chunks a run holds is up to the caller.
constexpr const char* write_planned_doc =
    "Last step, in one process: writes the output atomically from the plan and the packed chunks. "
    "``chunk_runs`` yields lists of (filter_mask, bytes) pairs, the consecutive chunks of X in order (as "
    "``pack_conversion_chunks`` returns them); then the labels and cube lists are written. The result equals "
    "``convert_h5sam_to_h5samd`` for the same inputs; an error (also one raised by ``chunk_runs``) leaves the "
    "target as it was and no temporary file behind.";

// ---- the summary and plan classes ---------------------------------------------------

constexpr const char* summary_class_doc =
    "What a conversion needs of one .h5sam input besides its signals (made by ``summarize_h5sam``; picklable).";

constexpr const char* plan_class_doc =
    "The global layout of a conversion's output (made by ``plan_conversion``; picklable, so it can travel to "
    "the processes that pack chunks).  Its lists hold one entry per input; ``pack_conversion_chunks`` and "
    "``write_planned_h5samd`` refuse a plan whose members do not fit together.";

// The state of each class: its members in declaration order.
nb::tuple summary_state(const h5sam_summary& s) {
    // The positions are a contract with set_summary_state: a member added or moved here has to be
    // added or moved there, and the size test there changed with it.
    return nb::make_tuple(s.signals, s.scanlen, s.shape, s.resolution, s.labels, s.header, s.digest);
}

void set_summary_state(h5sam_summary& s, const nb::tuple& state) {
    // Catches a state with another number of members, such as one pickled before a member was
    // added. A state with the right count but a wrong type fails later, in nb::cast.
    if (state.size() != 7) throw std::invalid_argument("invalid pickled state of ConversionSummary");
    // __setstate__ receives memory in which no object exists yet, so the summary is built by
    // placement new. The values are listed in the declaration order of the members, and the casts
    // run before the object is complete.
    new (&s) h5sam_summary{nb::cast<std::size_t>(state[0]), nb::cast<std::size_t>(state[1]),
                           nb::cast<cube_shape>(state[2]), nb::cast<double>(state[3]),
                           nb::cast<sam_labels>(state[4]),  nb::cast<sam_header>(state[5]),
                           nb::cast<std::string>(state[6])};
}

// Paths are pickled as plain strings; set_plan_state turns them back with to_fs_paths. The same
// function serves as the getter of the inputs property, so Python sees strings there as well.
std::vector<std::string> plan_inputs(const conversion_plan& plan) {
    std::vector<std::string> inputs;
    for (const auto& path : plan.inputs) inputs.push_back(narrow_path(path));
    return inputs;
}

// Thirteen entries, read back by position in set_plan_state. chunk_count is left out because it is
// a computed, read-only property. The provenance goes through its own Python form, since it is not
// cast directly.
nb::tuple plan_state(const conversion_plan& p) {
    return nb::make_tuple(plan_inputs(p), p.first_rows, p.signals, p.total, p.maxlen, p.chunk_rows, p.labels,
                          p.unsupervised, p.cube_shapes, p.cube_resolutions, p.scanlens,
                          provenance_to_python(p.provenance), p.pad_value);
}

void set_plan_state(conversion_plan& p, const nb::tuple& state) {
    if (state.size() != 13) throw std::invalid_argument("invalid pickled state of ConversionPlan");
    // The memory holds no plan yet, so one is constructed before the assignments below; assigning
    // to a member of an object that does not exist would be undefined.
    new (&p) conversion_plan();
    p.inputs = to_fs_paths(nb::cast<std::vector<std::string>>(state[0]));
    // first_rows and signals have the same type, as do total, maxlen and chunk_rows further down,
    // so swapping two of their indices would still compile and load. Check these positions one by
    // one against plan_state.
    p.first_rows = nb::cast<std::vector<std::size_t>>(state[1]);
    p.signals = nb::cast<std::vector<std::size_t>>(state[2]);
    p.total = nb::cast<std::size_t>(state[3]);
    p.maxlen = nb::cast<std::size_t>(state[4]);
    p.chunk_rows = nb::cast<std::size_t>(state[5]);
    p.labels = nb::cast<sam_labels>(state[6]);
    p.unsupervised = nb::cast<bool>(state[7]);
    p.cube_shapes = nb::cast<std::vector<cube_shape>>(state[8]);
    p.cube_resolutions = nb::cast<std::vector<double>>(state[9]);
    p.scanlens = nb::cast<std::vector<std::int32_t>>(state[10]);
    // Goes through the same converter as the setter of the provenance property, so both accept the
    // same form.
    p.provenance = provenance_from_python(state[11]);
    p.pad_value = nb::cast<float>(state[12]);
}

constexpr const char* getstate_sig = "def __getstate__(self) -> tuple[object, ...]";
constexpr const char* setstate_sig = "def __setstate__(self, arg: tuple[object, ...], /) -> None";

// Summaries are exposed read-only, while most members of a plan can be assigned. Vector members
// are converted to new Python lists when read, so plan.signals.append(5) changes a temporary list;
// the plan changes only when a whole list is assigned.
void register_conversion_classes(nb::module_& sub) {
    nb::class_<h5sam_summary> summary(sub, "ConversionSummary", summary_class_doc);
    summary.def_ro("signals", &h5sam_summary::signals, "Signals of the input.")
        .def_ro("scanlen", &h5sam_summary::scanlen, "Samples per signal.")
        .def_ro("shape", &h5sam_summary::shape, "Grid shape ``(nlines, cols)``.")
        .def_ro("resolution", &h5sam_summary::resolution, "Lateral resolution in um per pixel.")
        .def_ro("labels", &h5sam_summary::labels, "The input's labels.")
        .def_ro("header", &h5sam_summary::header, "The input's complete header.")
        .def_ro("digest", &h5sam_summary::digest, "SHA-256 of the input's signals and header fields (hex).")
        .def("__getstate__", &summary_state, nb::sig(getstate_sig))
        .def("__setstate__", &set_summary_state, nb::sig(setstate_sig));

    // The row members are tied together: inputs of 100, 50 and 25 signals give signals [100, 50,
    // 25], first_rows [0, 100, 150] and total 175. Setting one from Python does not adjust the
    // others, so a caller who changes one has to change them all.
    nb::class_<conversion_plan> plan(sub, "ConversionPlan", plan_class_doc);
    // Bound through functions because the two directions differ: reading gives strings, while
    // assigning also accepts path objects, which path_arg converts.
    plan.def_prop_rw(
            "inputs", &plan_inputs,
            [](conversion_plan& p, const std::vector<path_arg>& inputs) { p.inputs = to_fs_paths(inputs); },
            "The inputs, in the order of the rows of X.")
        .def_rw("first_rows", &conversion_plan::first_rows, "Row of X where each input begins.")
        .def_rw("signals", &conversion_plan::signals, "Rows of each input.")
        .def_rw("total", &conversion_plan::total, "Rows of X.")
        .def_rw("maxlen", &conversion_plan::maxlen, "Columns of X.")
        .def_rw("chunk_rows", &conversion_plan::chunk_rows, "Rows per chunk of X.")
        .def_prop_ro("chunk_count", &conversion_plan::chunk_count, "Chunks of X (none when X has no elements).")
        .def_rw("labels", &conversion_plan::labels, "The merged labels (also kept for an unsupervised output).")
        .def_rw("unsupervised", &conversion_plan::unsupervised, "Whether the output carries no labels.")
        .def_rw("cube_shapes", &conversion_plan::cube_shapes, "Grid shape ``(nlines, cols)`` of each input.")
        .def_rw("cube_resolutions", &conversion_plan::cube_resolutions, "Lateral resolution of each input.")
        .def_rw("scanlens", &conversion_plan::scanlens, "Scan length of each input.")
        .def_prop_rw(
            "provenance", [](const conversion_plan& p) { return provenance_to_python(p.provenance); },
            [](conversion_plan& p, nb::handle list) { p.provenance = provenance_from_python(list); },
            nb::for_getter(nb::sig("def provenance(self) -> list[tuple[str, str, SAMHeader, list[str], str, str] | "
                                   "None]")),
            nb::for_setter(nb::sig("def provenance(self, arg: collections.abc.Sequence[tuple[str, str, SAMHeader, "
                                   "list[str], str, str] | None], /) -> None")),
            "Where each cube comes from: (source, digest, header, label_names, library_version, converted_at), "
            "stored with the output.")
        .def_rw("pad_value", &conversion_plan::pad_value,
                "The pad value stored with the output (``pack_conversion_chunks`` takes its own).")
        .def(
            "layout",
            [](const conversion_plan& p) {
                // Works on a full copy, so the original plan keeps its labels and provenance.
                // Members that are not reset below, pad_value among them, travel with the copy.
                conversion_plan layout = p;
                layout.labels = sam_labels();
                layout.provenance.clear();
                return layout;
            },
            "A copy without the merged labels and the provenance: all that ``pack_conversion_chunks`` needs, light "
            "to send to "
            "other processes.")
        .def("__getstate__", &plan_state, nb::sig(getstate_sig))
        .def("__setstate__", &set_plan_state, nb::sig(setstate_sig));
}

// The order matters for the errors a caller sees: the paths are checked first, then the summaries
// are merged. strict is turned into a rule for differing time axes and takes no part in the path
// check.
conversion_plan plan_py(const std::vector<path_arg>& input_paths, const path_arg& output_path,
                        std::vector<h5sam_summary> summaries, std::optional<bool> unsupervised, bool strict) {
    const std::vector<std::filesystem::path> paths = to_fs_paths(input_paths);
    check_conversion_paths(paths, output_path);
    // The summaries arrive by value and are moved into the plan, which spares a second copy of the
    // labels. The paths are passed as they are and stay owned by this function.
    return released([&] {
        return plan_conversion(paths, std::move(summaries), unsupervised, time_axes_rule(strict));
    });
}

// The data is copied into Python bytes objects, so the result no longer depends on the vector.
// Needs the interpreter lock, which is why pack_py calls it outside its released block.
nb::list packed_to_python(std::vector<packed_chunk>&& chunks) {
    nb::list out;
    for (const packed_chunk& c : chunks)
        out.append(nb::make_tuple(c.filter_mask, nb::bytes(c.bytes.data(), c.bytes.size())));
    return out;
}

// Inverse of packed_to_python, though it takes any iterable of pairs. An item that is not a tuple,
// or whose second part is not bytes, fails in nb::cast.
std::vector<packed_chunk> packed_from_python(nb::handle run) {
    std::vector<packed_chunk> chunks;
    for (nb::handle item : run) {
        const auto pair = nb::cast<nb::tuple>(item);
        if (pair.size() != 2) throw std::invalid_argument("a packed chunk is (filter_mask, bytes)");
        const auto bytes = nb::cast<nb::bytes>(pair[1]);
        const auto* first = static_cast<const unsigned char*>(bytes.data());
        // The struct holds the bytes first and the mask second, the reverse of the Python pair.
        // Copying the bytes lets the chunk be used after the Python object is gone and the lock
        // has been released.
        chunks.push_back({std::vector<unsigned char>(first, first + bytes.size()), nb::cast<std::uint32_t>(pair[0])});
    }
    return chunks;
}

// Packing runs without the interpreter lock, so threads of one process can pack different ranges
// at the same time; the lock is back before the list is built. pad_value is the argument, not the
// member stored in the plan.
nb::list pack_py(const conversion_plan& layout, float pad_value, std::uint64_t first_chunk, std::uint64_t count) {
    return packed_to_python(released([&] { return pack_conversion_chunks(layout, pad_value, first_chunk, count); }));
}

void write_planned_py(const path_arg& output_path, const conversion_plan& planned, nb::handle chunk_runs) {
    // PyObject_GetIter returns a new reference, so it is stolen and not borrowed. An object that
    // cannot be iterated gives null with a TypeError set, and this is raised before the writer
    // starts.
    nb::object runs = nb::steal(PyObject_GetIter(chunk_runs.ptr()));
    if (!runs.is_valid()) throw nb::python_error();
    // The runs come from Python: each is fetched with the interpreter lock.
    released([&] {
        // The writer pulls one run at a time, so chunk_runs may be a generator that packs as it
        // goes, and the chunks need not all be in memory at once.
        write_planned_h5samd(output_path, planned, [&] {
            // Must be the first local: destruction runs in reverse, so run drops its Python
            // reference while the lock is still held.
            const detail::with_interpreter_lock gil;
            nb::object run = nb::steal(PyIter_Next(runs.ptr()));
            if (!run.is_valid()) {
                // PyIter_Next returns null both at the end and on an error, and only a pending
                // exception tells them apart. Without this test an exception raised by a generator
                // would look like a normal end.
                if (PyErr_Occurred()) throw nb::python_error();
                // An exhausted iterator is reported to the writer as an empty vector, the same
                // value that an empty list from Python converts to.
                return std::vector<packed_chunk>();
            }
            return packed_from_python(run);
        });
    });
}

// A plain tuple suits callers that want the numbers alone; its order, rows, columns, rows per
// chunk, is fixed by the signature given at the registration.
nb::tuple x_layout_py(const path_arg& path) {
    const matrix_layout layout = released([&] { return read_h5samd_X_layout(path); });
    return nb::make_tuple(layout.rows, layout.cols, layout.chunk_rows);
}

constexpr const char* storage_layout_doc =
    "How the datasets of a .h5sam or .h5samd file are stored (metadata only; no signal is read).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    A .h5sam or .h5samd file.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    For each dataset of the root group, by name: ``shape`` (tuple of int), ``chunks`` (tuple of int, or "
    "None when not chunked), ``compression`` ('gzip' or None), ``compression_opts`` (the deflate level, or None) "
    "and ``stored_bytes`` (bytes allocated in the file).";

// Collects in a list first because a tuple cannot grow. No values give the empty tuple, which is a
// valid shape in numpy's terms.
nb::tuple int_tuple(const std::vector<std::uint64_t>& values) {
    nb::list items;
    for (std::uint64_t v : values) items.append(v);
    return nb::tuple(items);
}

// Builds one inner dict per dataset, keyed by the dataset's name. The keys are present for each
// dataset, with None where a property does not apply, so a caller can index them without testing.
nb::dict storage_layout_py(const path_arg& path) {
    nb::dict result;
    for (const dataset_layout& layout : read_storage_layout(path)) {
        nb::dict d;
        d["shape"] = int_tuple(layout.shape);
        d["chunks"] = layout.chunks ? nb::object(int_tuple(*layout.chunks)) : nb::none();
        // Tests whether a level is present and not its value, so a dataset deflated at level 0
        // still reads as 'gzip' with compression_opts 0.
        d["compression"] = layout.deflate_level ? nb::object(nb::str("gzip")) : nb::none();
        d["compression_opts"] = layout.deflate_level ? nb::cast(*layout.deflate_level) : nb::none();
        d["stored_bytes"] = layout.stored_bytes;
        // The name is passed with its length, so it does not depend on a terminating NUL. Names
        // from one group are distinct, so no entry replaces another.
        result[nb::str(layout.name.data(), layout.name.size())] = d;
    }
    return result;
}

}  // namespace

// Functions with a hand-written nb::sig show that text to Python and to type checkers, and
// nanobind does not compare it with the C++ parameters. A changed parameter or default therefore
// has to be changed in the string as well.
void register_io(nb::module_& sub) {
    sub.def("read_h5sam", &read_h5sam_py, nb::arg("path"),
            nb::sig("def read_h5sam(path: str | os.PathLike[str]) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                    "numpy.typing.NDArray[numpy.int32] | None]"),
            read_h5sam_doc);
    // data is taken as a plain handle, not as an int8 array, so that signal_matrix can decide what
    // it accepts; the signature names the usual type.
    sub.def("write_h5sam", &write_h5sam_py, nb::arg("path"), nb::arg("data"), nb::arg("header"),
            nb::arg("samlabels"), nb::arg("starts") = nb::none(),
            nb::sig("def write_h5sam(path: str | os.PathLike[str], data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
                    "samlabels: SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
            "Write an int8 signal array plus header, labels and optional starts to a .h5sam file.\n\n"
            "``data`` may also hold integers or floats that are all integers in [-128, 127]; labels and starts "
            "must be empty or hold one entry per signal (ValueError before anything is written).");
    sub.def(
        "read_h5samd",
        [](const path_arg& path, bool mmap) { return released([&] { return sam_dataset::load(path, mmap); }); },
        nb::arg("path"), nb::arg("mmap") = false,
        nb::sig("def read_h5samd(path: str | os.PathLike[str], mmap: bool = False) -> SAMDataset"),
        "Read a .h5samd file as a :class:`SAMDataset`.\n\nWith ``mmap=True`` ``X`` stays on disk until first "
        "used (see ``SAMDataset.load``).");
    // Arguments after kw_only must be given by name, so progress and strict cannot be mixed up
    // with the optional values before them. The explicit none() lets a caller pass progress=None,
    // which progress_from_python turns into an empty function.
    sub.def("convert_h5sam_to_h5samd", &convert_paths, nb::arg("input_paths"), nb::arg("output_path"),
            nb::arg("pad_value") = 0.0f, nb::arg("unsupervised") = nb::none(), nb::kw_only(),
            nb::arg("progress").none() = nb::none(), nb::arg("strict") = false,
            nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str | os.PathLike[str]], "
                    "output_path: str | os.PathLike[str], pad_value: float = 0.0, unsupervised: bool | None = None, "
                    "*, progress: collections.abc.Callable[[int, int], object] | None = None, strict: bool = False) "
                    "-> None"),
            convert_doc);

    sub.def(
        "file_kind",
        [](const path_arg& path) -> const char* {
            // The switch has no default, so a compiler that warns about unhandled enumerators will
            // point here when a kind is added. The kind other leaves the switch and gives the
            // empty string.
            switch (kind_of_file(path)) {
                case file_kind::h5sam: return "h5sam";
                case file_kind::h5samd: return "h5samd";
                case file_kind::other: break;
            }
            return "";
        },
        nb::arg("path"),
        "The library's file kind of a path by its suffix in any case: ``'h5sam'``, ``'h5samd'``, or ``''`` for "
        "any other file.  Readers, writers, the conversion and the command line all decide by this rule.");

    // The same check that plan_conversion runs first, offered on its own so that a caller can fail
    // before summarizing many inputs, which reads their signals for the digest.
    sub.def(
        "check_conversion_paths",
        [](const std::vector<path_arg>& input_paths, const path_arg& output_path) {
            check_conversion_paths(to_fs_paths(input_paths), output_path);
        },
        nb::arg("input_paths"), nb::arg("output_path"),
        "The argument checks of a conversion, in its order (``ValueError``); run them before any input is read.");
    // Called once per input and independent of the other inputs, so the calls can run in separate
    // processes; the summary is picklable for the way back.
    sub.def(
        "summarize_h5sam",
        [](const path_arg& path) { return released([&] { return summarize_h5sam(path); }); },
            nb::arg("path"),
            nb::sig("def summarize_h5sam(path: str | os.PathLike[str]) -> ConversionSummary"),
            summarize_doc);
    sub.def("plan_conversion", &plan_py, nb::arg("input_paths"), nb::arg("output_path"), nb::arg("summaries"),
            nb::arg("unsupervised") = nb::none(), nb::kw_only(), nb::arg("strict") = false,
            nb::sig("def plan_conversion(input_paths: collections.abc.Sequence[str | os.PathLike[str]], output_path: str | os.PathLike[str], "
                    "summaries: collections.abc.Sequence[ConversionSummary], unsupervised: bool | None = None, *, "
                    "strict: bool = False) -> ConversionPlan"),
            plan_doc);
    // The plan can be the light copy made by layout(), since packing does without labels and
    // provenance. The pad value has to be given explicitly; pass the plan's own pad_value to match
    // what is stored with the output.
    sub.def("pack_conversion_chunks", &pack_py, nb::arg("plan"), nb::arg("pad_value"), nb::arg("first_chunk"),
            nb::arg("count"),
            nb::sig("def pack_conversion_chunks(plan: ConversionPlan, pad_value: float, first_chunk: int, "
                    "count: int) -> list[tuple[int, bytes]]"),
            pack_doc);
    // Needs the full plan, not the copy made by layout(): the labels and the provenance of the
    // output are taken from it.
    sub.def("write_planned_h5samd", &write_planned_py, nb::arg("output_path"), nb::arg("plan"), nb::arg("chunk_runs"),
            nb::sig("def write_planned_h5samd(output_path: str | os.PathLike[str], plan: ConversionPlan, "
                    "chunk_runs: collections.abc.Iterable[list[tuple[int, bytes]]]) -> None"),
            write_planned_doc);
    sub.def("_h5samd_X_layout", &x_layout_py, nb::arg("path"),
            nb::sig("def _h5samd_X_layout(path: str | os.PathLike[str]) -> tuple[int, int, int]"),
            "(rows, columns, rows per chunk) of the X of a .h5samd file.");
    sub.def(
        "_write_file_atomically",
        [](const path_arg& path, nb::bytes contents) {
            // Copied while the lock is held, so the released block below touches no Python object.
            // The size is given explicitly because the contents are binary and may hold NUL bytes.
            const std::string bytes(contents.c_str(), contents.size());
            released([&] {
                // The callback fills the temporary file whose path it is given, and reports a
                // failure by throwing; returning normally means that the file is complete.
                write_file_atomically("write_file", path, [&](const std::filesystem::path& temp) {
                    std::FILE* out = std::fopen(temp.c_str(), "wb");
                    // True only if the file was opened and every byte was accepted. Empty contents
                    // count as written too: fwrite returns 0, which equals the size.
                    const bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
                    // Saved at once, because the fclose that follows may overwrite errno and hide
                    // why the open or the write failed.
                    const int error = errno;
                    // The order of the tests matters. fclose runs for an opened file even after a
                    // failed write, so the handle is not leaked; its own error is raised only if
                    // the write had succeeded, as buffered data may fail to reach the disk at this
                    // point. After a failed write the earlier error is the one reported.
                    if (out && std::fclose(out) != 0 && written)
                        throw std::runtime_error(std::string("write_file(") + path.text + "): " +
                                                 std::strerror(errno));
                    // Covers both a file that could not be opened and a short write, with the
                    // errno saved right after them.
                    if (!written)
                        throw std::runtime_error(std::string("write_file(") + path.text + "): " +
                                                 std::strerror(error));
                });
            });
        },
        nb::arg("path"), nb::arg("contents"),
        nb::sig("def _write_file_atomically(path: str | os.PathLike[str], contents: bytes) -> None"),
        "Replace ``path`` by ``contents`` the way the library's writers replace their files: through a "
        "temporary file in the same folder renamed over the target, following symbolic links, refusing "
        "targets that are not regular files (a FIFO, a device, a folder), leaving the old file intact on "
        "failure and removing temporary files that killed writers left behind.");
    sub.def("storage_layout", &storage_layout_py, nb::arg("path"),
            nb::sig("def storage_layout(path: str | os.PathLike[str]) -> dict[str, dict[str, object]]"),
            storage_layout_doc);
    // Supports optimistic updates: read the labels, note the file's state, and pass it as
    // expected. The state returned by one rewrite serves as expected for the next, so a chain of
    // edits needs no further os.stat.
    sub.def(
        "rewrite_stored_labels",
        [](const path_arg& path, std::size_t first_row, nb::handle labels,
           const std::vector<std::string>& label_names, std::size_t total_rows,
           std::optional<std::tuple<std::uint64_t, std::int64_t, std::uint64_t>> expected) {
            // Converted before the lock is released, since the labels may be any Python sequence
            // or array. The result is a separate vector, so later changes to the Python object do
            // not reach the writer.
            const std::vector<std::int8_t> values = label_values_from_python(labels);
            std::optional<stored_file_state> state;
            // The tuple's order is size, modification time in nanoseconds, inode, the same as in
            // the returned tuple. Left out, state stays empty and the writer has no earlier state
            // to compare with.
            if (expected) state = stored_file_state{std::get<0>(*expected), std::get<1>(*expected), std::get<2>(*expected)};
            const stored_file_state written =
                released([&] { return rewrite_stored_labels(path, first_row, values, label_names, total_rows, state); });
            return std::make_tuple(written.size, written.mtime_ns, written.inode);
        },
        nb::arg("path"), nb::arg("first_row"), nb::arg("labels"), nb::arg("label_names"), nb::arg("total_rows"),
        nb::arg("expected") = nb::none(),
        nb::sig("def rewrite_stored_labels(path: str | os.PathLike[str], first_row: int, "
                "labels: numpy.typing.NDArray[numpy.int8] | collections.abc.Sequence[int], label_names: collections.abc.Sequence[str], "
                "total_rows: int, expected: tuple[int, int, int] | None = None) -> tuple[int, int, int]"),
        "Replace rows [first_row, first_row + len(labels)) of the labels stored in a .h5sam or .h5samd file and "
        "its label names, keeping every other item of the file as stored.  The file is rewritten atomically: "
        "a copy is changed and renamed over it, under the lock writers of the file take in turn.  A file without "
        "labels gets them when ``labels`` covers all ``total_rows`` rows from row 0.  With ``expected`` = "
        "``(st_size, st_mtime_ns, st_ino)`` of the file as it was when the labels were read (``os.stat``), the "
        "file is checked under the lock to be still in that state; otherwise :class:`FileChangedError` is "
        "raised and nothing is written.  :class:`FileBusyError` when another process keeps writing the file "
        "for longer than the wait (ORVANE_WRITE_LOCK_WAIT seconds, 60 by default).  Returns "
        "``(st_size, st_mtime_ns, st_ino)`` of the file as written, taken under the lock: the ``expected`` of "
        "the next rewrite.");
    // Bound directly to the C++ check, so the package can refuse a bad name before it gathers any
    // predictions.
    sub.def("_check_prediction_name", &check_prediction_name, nb::arg("name"),
            "ValueError unless ``name`` can name a set of predictions in a file: non-empty, without '/' or "
            "control characters, other than '.' and '..'.");
    sub.def(
        "_write_predictions",
        [](const path_arg& path, const std::string& name, const nb::dict& fields) {
            // The dict is read completely before the lock is released, so a missing or unsuitable
            // field is reported before the file is opened for writing.
            const stored_predictions predictions = predictions_from_python(fields);
            released([&] { write_stored_predictions(path, name, predictions); });
        },
        nb::arg("path"), nb::arg("name"), nb::arg("fields"),
        nb::sig("def _write_predictions(path: str | os.PathLike[str], name: str, fields: dict[str, object]) -> None"),
        "Store the prediction fields (``orvane.Predictions``' arrays, names and model JSON) as the set "
        "``predictions/<name>`` of a .h5sam or .h5samd file, replacing a set of that name and keeping the rest "
        "of the file, labels included, as stored (an atomic rewrite under the writers' lock).");
    sub.def(
        "_read_predictions",
        [](const path_arg& path, const std::string& name) {
            // The reverse order of the writer: the file is read without the lock, and the arrays
            // and the dict are made once it is held again.
            return predictions_to_python(released([&] { return read_stored_predictions(path, name); }));
        },
        nb::arg("path"), nb::arg("name"),
        nb::sig("def _read_predictions(path: str | os.PathLike[str], name: str) -> dict[str, object]"),
        "The fields of the prediction set ``name`` stored in a .h5sam or .h5samd file.");
    sub.def(
        "_prediction_names",
        [](const path_arg& path) { return released([&] { return stored_prediction_names(path); }); },
        nb::arg("path"), nb::sig("def _prediction_names(path: str | os.PathLike[str]) -> list[str]"),
        "The names of the prediction sets stored in a .h5sam or .h5samd file, sorted.");
    // Creates the Python class and also registers the translation, so a file_busy_error thrown by
    // a binding arrives as this type. RuntimeError is the base, so handlers written for that catch
    // it as well.
    nb::exception<file_busy_error> busy(sub, "FileBusyError", PyExc_RuntimeError);
    busy.attr("__doc__") =
        "Raised by a write when another process keeps writing the same file for longer than the wait "
        "(ORVANE_WRITE_LOCK_WAIT seconds, 60 by default): nothing was written.";
    // A class apart from FileBusyError because the remedy differs: a busy file can simply be tried
    // again, while a changed one has to be read again first, since the old state will not match.
    nb::exception<file_changed_error> changed(sub, "FileChangedError", PyExc_RuntimeError);
    changed.attr("__doc__") =
        "Raised by a write told the state a file was read in (``rewrite_stored_labels(..., expected=...)``) "
        "when the file on disk is no longer in that state: nothing was written.";
    // Registering the classes after the functions that use them is fine: nanobind looks up the
    // type when a value is converted during a call, and by then the module is complete.
    register_conversion_classes(sub);
}

}  // namespace orvane::bindings
