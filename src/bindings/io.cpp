// The io submodule: .h5sam functions here, .h5samd ones in dataset.cpp.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/path_arg.hpp"
#include "bindings/register.hpp"
#include "bindings/threading.hpp"
#include "storage/h5sam.hpp"
#include "convert/conversion.hpp"
#include "storage/h5samd.hpp"
#include "storage/layout.hpp"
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

nb::tuple read_h5sam_py(const path_arg& path) {
    h5sam_contents contents = released([&] { return read_h5sam(path); });
    nb::object starts = contents.starts ? nb::cast(owned(std::move(*contents.starts))) : nb::none();
    return nb::make_tuple(owned(std::move(contents.data)), nb::cast(std::move(contents.header)),
                          nb::cast(std::move(contents.samlabels)), std::move(starts));
}

void write_h5sam_py(const path_arg& path, nb::handle data, const sam_header& header, const sam_labels& samlabels,
                    std::optional<std::vector<std::int32_t>> starts) {
    start_indices stored;
    if (starts) stored = shared_vector<std::int32_t>(std::move(*starts));
    const signal_matrix signals(data);
    released([&] { write_h5sam(path, signals.view(), header, samlabels, stored); });
}

// ---- the conversion in steps ---------------------------------------------------------

constexpr const char* summarize_doc =
    "First step of a conversion that any engine can spread over processes: what the conversion needs of one "
    ".h5sam input besides its signals, read from its header, labels and extent (the signals are not read).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(signals, scanlen, (nlines, cols), resolution, labels) : tuple";

constexpr const char* plan_doc =
    "Second step: the global layout of the output from one summary per input (in input order), as a dict "
    "(picklable) with the keys inputs, first_rows, signals, total, maxlen, chunk_rows, chunk_count, labels, "
    "unsupervised, cube_shapes, cube_resolutions and scanlens. Checks the paths first, then the supervision "
    "rule, exactly as ``convert_h5sam_to_h5samd``.";

constexpr const char* pack_doc =
    "Third step, run anywhere and in any order: the chunks [first_chunk, first_chunk + count) of the output's X, "
    "read from the inputs that overlap them, widened to float32, padded with ``pad_value`` and deflated. Returns "
    "one (filter_mask, bytes) pair per chunk, as HDF5 stores the chunk.";

constexpr const char* write_planned_doc =
    "Last step, in one process: writes the output atomically from the plan and the packed chunks. "
    "``chunk_runs`` yields lists of (filter_mask, bytes) pairs, the consecutive chunks of X in order (as "
    "``pack_conversion_chunks`` returns them); then the labels and cube lists are written. The result equals "
    "``convert_h5sam_to_h5samd`` for the same inputs; an error (also one raised by ``chunk_runs``) leaves the "
    "target as it was and no temporary file behind.";

nb::tuple summary_to_python(h5sam_summary&& s) {
    return nb::make_tuple(s.signals, s.scanlen, nb::make_tuple(s.shape.first, s.shape.second), s.resolution,
                          std::move(s.labels));
}

h5sam_summary summary_from_python(nb::handle value) {
    const auto t = nb::cast<nb::tuple>(value);
    if (t.size() != 5)
        throw std::invalid_argument("a summary is (signals, scanlen, (nlines, cols), resolution, labels)");
    return {nb::cast<std::size_t>(t[0]), nb::cast<std::size_t>(t[1]),
            nb::cast<std::pair<std::int32_t, std::int32_t>>(t[2]), nb::cast<double>(t[3]), nb::cast<sam_labels>(t[4])};
}

nb::dict plan_to_python(conversion_plan&& plan) {
    nb::dict d;
    std::vector<std::string> inputs;
    for (const auto& path : plan.inputs) inputs.push_back(narrow_path(path));
    d["inputs"] = inputs;
    d["first_rows"] = plan.first_rows;
    d["signals"] = plan.signals;
    d["total"] = plan.total;
    d["maxlen"] = plan.maxlen;
    d["chunk_rows"] = plan.chunk_rows;
    d["chunk_count"] = plan.chunk_count();
    d["labels"] = std::move(plan.labels);
    d["unsupervised"] = plan.unsupervised;
    d["cube_shapes"] = plan.cube_shapes;
    d["cube_resolutions"] = plan.cube_resolutions;
    d["scanlens"] = plan.scanlens;
    return d;
}

// The members a step needs; the library checks that they fit together.
conversion_plan plan_from_python(const nb::dict& d, bool with_lists) {
    conversion_plan plan;
    plan.inputs = to_fs_paths(nb::cast<std::vector<std::string>>(d["inputs"]));
    plan.first_rows = nb::cast<std::vector<std::size_t>>(d["first_rows"]);
    plan.signals = nb::cast<std::vector<std::size_t>>(d["signals"]);
    plan.total = nb::cast<std::size_t>(d["total"]);
    plan.maxlen = nb::cast<std::size_t>(d["maxlen"]);
    plan.chunk_rows = nb::cast<std::size_t>(d["chunk_rows"]);
    plan.scanlens = nb::cast<std::vector<std::int32_t>>(d["scanlens"]);
    plan.cube_shapes = nb::cast<std::vector<cube_shape>>(d["cube_shapes"]);
    plan.cube_resolutions = nb::cast<std::vector<double>>(d["cube_resolutions"]);
    if (with_lists) {
        plan.labels = nb::cast<sam_labels>(d["labels"]);
        plan.unsupervised = nb::cast<bool>(d["unsupervised"]);
    }
    return plan;
}

nb::dict plan_py(const std::vector<path_arg>& input_paths, const path_arg& output_path, const nb::list& summaries,
                 std::optional<bool> unsupervised) {
    const std::vector<std::filesystem::path> paths = to_fs_paths(input_paths);
    check_conversion_paths(paths, output_path);
    std::vector<h5sam_summary> converted;
    for (nb::handle s : summaries) converted.push_back(summary_from_python(s));
    return plan_to_python(released([&] { return plan_conversion(paths, std::move(converted), unsupervised); }));
}

nb::list packed_to_python(std::vector<packed_chunk>&& chunks) {
    nb::list out;
    for (const packed_chunk& c : chunks)
        out.append(nb::make_tuple(c.filter_mask, nb::bytes(c.bytes.data(), c.bytes.size())));
    return out;
}

std::vector<packed_chunk> packed_from_python(nb::handle run) {
    std::vector<packed_chunk> chunks;
    for (nb::handle item : run) {
        const auto pair = nb::cast<nb::tuple>(item);
        if (pair.size() != 2) throw std::invalid_argument("a packed chunk is (filter_mask, bytes)");
        const auto bytes = nb::cast<nb::bytes>(pair[1]);
        const auto* first = static_cast<const unsigned char*>(bytes.data());
        chunks.push_back({std::vector<unsigned char>(first, first + bytes.size()), nb::cast<std::uint32_t>(pair[0])});
    }
    return chunks;
}

nb::list pack_py(const nb::dict& plan, float pad_value, std::uint64_t first_chunk, std::uint64_t count) {
    const conversion_plan layout = plan_from_python(plan, false);
    return packed_to_python(released([&] { return pack_conversion_chunks(layout, pad_value, first_chunk, count); }));
}

void write_planned_py(const path_arg& output_path, const nb::dict& plan, nb::handle chunk_runs) {
    nb::object runs = nb::steal(PyObject_GetIter(chunk_runs.ptr()));
    if (!runs.is_valid()) throw nb::python_error();
    const conversion_plan planned = plan_from_python(plan, true);
    // The runs come from Python: each is fetched with the interpreter lock.
    released([&] {
        write_planned_h5samd(output_path, planned, [&] {
            nb::gil_scoped_acquire gil;
            nb::object run = nb::steal(PyIter_Next(runs.ptr()));
            if (!run.is_valid()) {
                if (PyErr_Occurred()) throw nb::python_error();
                return std::vector<packed_chunk>();
            }
            return packed_from_python(run);
        });
    });
}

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

nb::tuple int_tuple(const std::vector<std::uint64_t>& values) {
    nb::list items;
    for (std::uint64_t v : values) items.append(v);
    return nb::tuple(items);
}

nb::dict storage_layout_py(const path_arg& path) {
    nb::dict result;
    for (const dataset_layout& layout : read_storage_layout(path)) {
        nb::dict d;
        d["shape"] = int_tuple(layout.shape);
        d["chunks"] = layout.chunks ? nb::object(int_tuple(*layout.chunks)) : nb::none();
        d["compression"] = layout.deflate_level ? nb::object(nb::str("gzip")) : nb::none();
        d["compression_opts"] = layout.deflate_level ? nb::cast(*layout.deflate_level) : nb::none();
        d["stored_bytes"] = layout.stored_bytes;
        result[nb::str(layout.name.data(), layout.name.size())] = d;
    }
    return result;
}

}  // namespace

void register_io(nb::module_& sub) {
    sub.def("read_h5sam", &read_h5sam_py, nb::arg("path"),
            nb::sig("def read_h5sam(path: str | os.PathLike[str]) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                    "numpy.typing.NDArray[numpy.int32] | None]"),
            read_h5sam_doc);
    sub.def("write_h5sam", &write_h5sam_py, nb::arg("path"), nb::arg("data"), nb::arg("header"),
            nb::arg("samlabels"), nb::arg("starts") = nb::none(),
            nb::sig("def write_h5sam(path: str | os.PathLike[str], data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
                    "samlabels: SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
            "Write an int8 signal array plus header, labels and optional starts to a .h5sam file.\n\n"
            "``data`` may also hold integers or floats that are all integers in [-128, 127]; labels and starts "
            "must be empty or hold one entry per signal (ValueError before anything is written).");
    register_io_h5samd(sub);

    sub.def(
        "file_kind",
        [](const path_arg& path) -> const char* {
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

    sub.def(
        "check_conversion_paths",
        [](const std::vector<path_arg>& input_paths, const path_arg& output_path) {
            check_conversion_paths(to_fs_paths(input_paths), output_path);
        },
        nb::arg("input_paths"), nb::arg("output_path"),
        "The argument checks of a conversion, in its order (``ValueError``); run them before any input is read.");
    sub.def(
        "summarize_h5sam",
        [](const path_arg& path) { return summary_to_python(released([&] { return summarize_h5sam(path); })); },
            nb::arg("path"),
            nb::sig("def summarize_h5sam(path: str | os.PathLike[str]) -> tuple[int, int, tuple[int, int], float, SAMLabels]"),
            summarize_doc);
    sub.def("plan_conversion", &plan_py, nb::arg("input_paths"), nb::arg("output_path"), nb::arg("summaries"),
            nb::arg("unsupervised") = nb::none(),
            nb::sig("def plan_conversion(input_paths: collections.abc.Sequence[str | os.PathLike[str]], output_path: str | os.PathLike[str], "
                    "summaries: list[tuple[int, int, tuple[int, int], float, SAMLabels]], "
                    "unsupervised: bool | None = None) -> dict[str, typing.Any]"),
            plan_doc);
    sub.def("pack_conversion_chunks", &pack_py, nb::arg("plan"), nb::arg("pad_value"), nb::arg("first_chunk"),
            nb::arg("count"),
            nb::sig("def pack_conversion_chunks(plan: dict[str, typing.Any], pad_value: float, first_chunk: int, "
                    "count: int) -> list[tuple[int, bytes]]"),
            pack_doc);
    sub.def("write_planned_h5samd", &write_planned_py, nb::arg("output_path"), nb::arg("plan"), nb::arg("chunk_runs"),
            nb::sig("def write_planned_h5samd(output_path: str | os.PathLike[str], plan: dict[str, typing.Any], "
                    "chunk_runs: collections.abc.Iterable[list[tuple[int, bytes]]]) -> None"),
            write_planned_doc);
    sub.def("_h5samd_X_layout", &x_layout_py, nb::arg("path"),
            nb::sig("def _h5samd_X_layout(path: str | os.PathLike[str]) -> tuple[int, int, int]"),
            "(rows, columns, rows per chunk) of the X of a .h5samd file.");
    sub.def("storage_layout", &storage_layout_py, nb::arg("path"),
            nb::sig("def storage_layout(path: str | os.PathLike[str]) -> dict[str, dict[str, object]]"),
            storage_layout_doc);
}

}  // namespace orvane::bindings
