// The io submodule's readers and writer of instruments' files (the open NDE
// format, raw binary exports): private entry points that the package's
// orvane.io.read_nde / read_raw / nde_contents and SAMScan.to_nde call after
// reading the JSON that describes the file.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/path_arg.hpp"
#include "bindings/register.hpp"
#include "bindings/threading.hpp"
#include "scan/sam_scan.hpp"
#include "storage/nde_file.hpp"
#include "storage/raw_rows.hpp"

namespace orvane::bindings {

namespace nb = nanobind;

namespace {

using axes_arg = std::tuple<int, int, int>;
using sizes_arg = std::tuple<std::size_t, std::size_t, std::size_t>;

// Compares against sample_type_name, so the spelling of a type is kept in one place. A type added
// to the enum is refused here until it also joins this list; in Python the refusal is a
// ValueError.
sample_type sample_type_from_name(const std::string& name) {
    for (sample_type type : {sample_type::int8, sample_type::uint8, sample_type::int16, sample_type::uint16,
                             sample_type::int32, sample_type::uint32, sample_type::float32, sample_type::float64})
        if (name == sample_type_name(type)) return type;
    throw std::invalid_argument("unknown sample type '" + name + "'");
}

// None and an empty list stay apart: None gives no starts, while an empty list gives starts that
// hold no entries.
start_indices starts_from(std::optional<std::vector<std::int32_t>> starts) {
    if (!starts) return std::nullopt;
    return shared_vector<std::int32_t>(std::move(*starts));
}

// The file is read inside released, without the interpreter lock; the dict is built after it
// returns, because creating Python objects needs the lock.
nb::dict dataset_info_py(const path_arg& path, const std::string& item) {
    const nde_dataset_info info = released([&] { return read_nde_dataset_info(path, item); });
    nb::dict out;
    out["shape"] = nb::tuple(nb::cast(info.shape));
    out["dtype"] = info.type;
    out["layout"] = info.layout;
    // The reader reports a dataset without chunks as an empty list, which Python sees as None.
    // Both branches are wrapped in nb::object to give the conditional one type.
    out["chunks"] = info.chunks.empty() ? nb::object(nb::none()) : nb::object(nb::tuple(nb::cast(info.chunks)));
    return out;
}

// The values stay flat and the shape travels beside them: a dataset of shape (3, 2) gives ((3, 2),
// an array of six values), and reshaping is left to the caller.
nb::tuple integers_py(const path_arg& path, const std::string& item) {
    nde_integers values = released([&] { return read_nde_integers(path, item); });
    return nb::make_tuple(nb::tuple(nb::cast(values.shape)), owned(shared_vector<std::int64_t>(std::move(values.values))));
}

// Two levels of absence: no record at all gives None, while a record without starts gives a tuple
// whose third item is None.
nb::object private_py(const path_arg& path, std::size_t rows) {
    std::optional<nde_private_record> record = released([&] { return read_nde_private(path, rows); });
    if (!record) return nb::none();
    nb::object starts = record->starts ? nb::cast(owned(std::move(*record->starts))) : nb::none();
    return nb::make_tuple(nb::cast(std::move(record->header)), nb::cast(std::move(record->samlabels)),
                          std::move(starts));
}

// Both axes and sizes are in the order U, V, Ultrasound, whatever the order on disk. A dataset
// stored as (V, U, Ultrasound) with shape (50, 100, 1000) therefore takes axes (1, 0, 2) and sizes
// (100, 50, 1000).
sam_scan nde_scan_py(const path_arg& path, const std::string& item, axes_arg axes, sizes_arg sizes, double range_min,
                     double range_max, const sam_header& header, std::optional<sam_labels> labels,
                     std::optional<std::vector<std::int32_t>> starts, bool lazy) {
    nde_amplitude_layout layout;
    layout.item = item;
    std::tie(layout.u_axis, layout.v_axis, layout.t_axis) = axes;
    std::tie(layout.nu, layout.nv, layout.nt) = sizes;
    // nanobind has already converted the arguments to C++ values, so the block touches no Python
    // object. Labels and starts are captured by reference and moved on, and are not to be used
    // after this call.
    return released([&] {
        return sam_scan::from_source(open_nde_amplitudes(path, layout, range_min, range_max), header, lazy,
                                     starts_from(std::move(starts)), std::move(labels));
    });
}

// The shape is in grid order, lines first and samples last; fortran_order is a separate flag and
// does not change the order of the tuple.
sam_scan raw_scan_py(const path_arg& path, sizes_arg shape, const std::string& dtype, bool fortran_order,
                     bool big_endian, std::uint64_t offset, double range_min, double range_max,
                     const sam_header& header, bool lazy) {
    raw_layout layout;
    std::tie(layout.nlines, layout.scanspline, layout.scanlen) = shape;
    // The name is resolved before the file is opened, so an unknown sample type is reported even
    // when the path is bad too.
    layout.type = sample_type_from_name(dtype);
    layout.fortran_order = fortran_order;
    layout.big_endian = big_endian;
    layout.offset = offset;
    layout.range_min = range_min;
    layout.range_max = range_max;
    return released([&] { return sam_scan::from_source(open_raw_rows(path, layout), header, lazy); });
}

void write_nde_py(const path_arg& path, sam_scan& scan, const std::string& setup_json,
                  const std::string& properties_json, const std::string& amplitude_item,
                  const std::string& status_item) {
    released(scan, access::loaded, [&] {
        // Checked before the output is assembled, so a scan whose parts do not fit together fails
        // before write_nde is called.
        scan.check_shape();
        // Aggregate initialization goes by position: the two JSON texts, the two item paths, then
        // the scan's parts. The four texts share one type, so swapping two of them would still
        // compile.
        nde_output output{setup_json, properties_json, amplitude_item, status_item, scan.data.view(),
                          scan.header, scan.samlabels, scan.starts};
        write_nde(path, output);
    });
}

}  // namespace

// The leading underscores mark these functions as private to the package. The argument names given
// here are also the Python keywords, so renaming one breaks callers that pass it by name.
void register_instrument_io(nb::module_& io) {
    io.def("_nde_setup_path", [](const path_arg& path) { return released([&] { return nde_setup_path(path); }); },
           nb::arg("path"), "Where the file's Setup lies: '/Public/Setup', '/Domain/Setup' or '' (an HDF5 file without one).");
    io.def("_nde_text", [](const path_arg& path, const std::string& item) {
               return released([&] { return read_nde_text(path, item); });
           },
           nb::arg("path"), nb::arg("item"), "The text of a string dataset of an HDF5 file.");
    io.def("_nde_dataset_info", &dataset_info_py, nb::arg("path"), nb::arg("item"),
           nb::sig("def _nde_dataset_info(path: str | os.PathLike[str], item: str) -> dict[str, object]"),
           "Shape, element type, layout and chunk shape of a dataset of an HDF5 file.");
    io.def("_nde_integers", &integers_py, nb::arg("path"), nb::arg("item"),
           nb::sig("def _nde_integers(path: str | os.PathLike[str], item: str) -> "
                   "tuple[tuple[int, ...], numpy.typing.NDArray[numpy.int64]]"),
           "(shape, values): every element of an integer dataset as flat int64.");
    io.def("_nde_private", &private_py, nb::arg("path"), nb::arg("rows"),
           nb::sig("def _nde_private(path: str | os.PathLike[str], rows: int) -> "
                   "tuple[SAMHeader, SAMLabels, numpy.typing.NDArray[numpy.int32] | None] | None"),
           "(header, labels, starts) this library stored in an NDE file it wrote, or None.");
    // labels and starts accept None but have no default, so the caller has to state both. The
    // arguments must stay in the parameter order of nde_scan_py, since nanobind matches them by
    // position.
    io.def("_nde_scan", &nde_scan_py, nb::arg("path"), nb::arg("item"), nb::arg("axes"), nb::arg("sizes"),
           nb::arg("range_min"), nb::arg("range_max"), nb::arg("header"), nb::arg("labels").none(),
           nb::arg("starts").none(), nb::arg("lazy"),
           "A SAMScan over an amplitude dataset: axes = positions of (U, V, Ultrasound), sizes = (nU, nV, nT).");
    io.def("_raw_scan", &raw_scan_py, nb::arg("path"), nb::arg("shape"), nb::arg("dtype"), nb::arg("fortran_order"),
           nb::arg("big_endian"), nb::arg("offset"), nb::arg("range_min"), nb::arg("range_max"), nb::arg("header"),
           nb::arg("lazy"), "A SAMScan over a raw binary file of (nlines, scanspline, scanlen) samples.");
    io.def("_write_nde", &write_nde_py, nb::arg("path"), nb::arg("scan"), nb::arg("setup_json"),
           nb::arg("properties_json"), nb::arg("amplitude_item"), nb::arg("status_item"),
           "Write a scan as an NDE file (atomically) with the given Setup and Properties texts.");
}

}  // namespace orvane::bindings
