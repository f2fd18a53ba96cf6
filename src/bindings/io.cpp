// The io submodule: .h5sam functions here, .h5samd ones in dataset.cpp.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/path_arg.hpp"
#include "bindings/register.hpp"
#include "storage/h5sam.hpp"
#include "storage/layout.hpp"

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
    h5sam_contents contents = read_h5sam(path);
    nb::object starts = contents.starts ? nb::cast(owned(std::move(*contents.starts))) : nb::none();
    return nb::make_tuple(owned(std::move(contents.data)), nb::cast(std::move(contents.header)),
                          nb::cast(std::move(contents.samlabels)), std::move(starts));
}

void write_h5sam_py(const path_arg& path, nb::handle data, const sam_header& header, const sam_labels& samlabels,
                    std::optional<std::vector<std::int32_t>> starts) {
    start_indices stored;
    if (starts) stored = shared_vector<std::int32_t>(std::move(*starts));
    write_h5sam(path, signal_matrix(data).view(), header, samlabels, stored);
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
            "Write an int8 signal array plus header, labels and optional starts to a .h5sam file.");
    register_io_h5samd(sub);
    sub.def("storage_layout", &storage_layout_py, nb::arg("path"),
            nb::sig("def storage_layout(path: str | os.PathLike[str]) -> dict[str, dict[str, object]]"),
            storage_layout_doc);
}

}  // namespace orvane::bindings
