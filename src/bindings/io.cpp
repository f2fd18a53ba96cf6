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
#include "bindings/register.hpp"
#include "storage/h5sam.hpp"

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

nb::tuple read_h5sam_py(const std::string& path) {
    h5sam_contents contents = read_h5sam(path);
    nb::object starts = contents.starts ? nb::cast(owned(std::move(*contents.starts))) : nb::none();
    return nb::make_tuple(owned(std::move(contents.data)), nb::cast(std::move(contents.header)),
                          nb::cast(std::move(contents.samlabels)), std::move(starts));
}

void write_h5sam_py(const std::string& path, nb::handle data, const sam_header& header, const sam_labels& samlabels,
                    std::optional<std::vector<std::int32_t>> starts) {
    start_indices stored;
    if (starts) stored = shared_vector<std::int32_t>(std::move(*starts));
    write_h5sam(path, signal_matrix(data).view(), header, samlabels, stored);
}

}  // namespace

void register_io(nb::module_& sub) {
    sub.def("read_h5sam", &read_h5sam_py, nb::arg("path"),
            nb::sig("def read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                    "numpy.typing.NDArray[numpy.int32] | None]"),
            read_h5sam_doc);
    sub.def("write_h5sam", &write_h5sam_py, nb::arg("path"), nb::arg("data"), nb::arg("header"),
            nb::arg("samlabels"), nb::arg("starts") = nb::none(),
            nb::sig("def write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
                    "samlabels: SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
            "Write an int8 signal array plus header, labels and optional starts to a .h5sam file.");
    register_io_h5samd(sub);
}

}  // namespace orvane::bindings
