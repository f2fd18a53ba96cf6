// The SAMDataset members that keep a growing training set honest: the cube of
// every row (cube_ids, groups) and splits by whole acquisitions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "bindings/conversions.hpp"
#include "bindings/dataset.hpp"
#include "bindings/threading.hpp"

namespace orvane::bindings {

namespace {

split_size size_from_python(nb::handle test_size) {
    // bool is an int subclass, but True as a size is a mistake.
    if (PyBool_Check(test_size.ptr())) throw nb::type_error("test_size must be a float fraction or an int count");
    split_size size;
    if (PyLong_Check(test_size.ptr())) {
        size.count_given = true;
        size.count = nb::cast<std::int64_t>(test_size);
    } else if (PyFloat_Check(test_size.ptr())) {
        size.fraction = nb::cast<double>(test_size);
    } else {
        throw nb::type_error("test_size must be a float fraction or an int count");
    }
    return size;
}

nb::tuple split(sam_dataset& d, nb::handle test_size, const std::string& by, bool stratify, std::uint64_t seed) {
    split_options options;
    options.test_size = size_from_python(test_size);
    if (by != "cube" && by != "row")
        throw std::invalid_argument("by must be 'cube' or 'row', not '" + by + "'.");
    options.by_cube = by == "cube";
    options.stratify = stratify;
    options.seed = seed;
    split_result result = released(d, access::exclusive, [&] { return d.split(options); });
    return nb::make_tuple(owned(std::move(result.train)), owned(std::move(result.test)));
}

nb::object cube_ids(sam_dataset& d) {
    return nb::cast(owned(released(d, access::shared, [&] { return d.cube_ids(); })));
}

const char* const split_doc =
    "Split the rows into training and test indices, by whole acquisitions or by rows.\n"
    "\n"
    "Sets ``train_indices`` and ``test_indices`` (both ascending) and ``shuffled``, and returns them.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "test_size : float or int\n"
    "    A fraction in (0, 1) of the cubes (``by='cube'``) or rows (``by='row'``) for the test side, rounded "
    "up, or their number.  Both sides always keep at least one.\n"
    "by : {'cube', 'row'}\n"
    "    'cube' (default) puts every cube wholly on one side, so neighbouring A-scans of one part never sit "
    "on both; 'row' splits single rows.\n"
    "stratify : bool\n"
    "    Keep the class proportions of both sides as close to the whole dataset's as the granularity allows "
    "(requires labels).\n"
    "seed : int\n"
    "    The same seed gives the same split.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(train_indices, test_indices) : tuple of int64 arrays\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When the request cannot be met (fewer than two cubes or rows, a size leaving a side empty, "
    "``stratify`` without labels); the indices are then unchanged.";

}  // namespace

void register_dataset_training(nb::class_<sam_dataset>& cls) {
    cls.def_prop_ro("cube_ids", &cube_ids,
                    nb::for_getter(nb::sig("def cube_ids(self) -> numpy.typing.NDArray[numpy.int32]")),
                    "Cube index of every row (int32, one per row of ``X``).");
    cls.def_prop_ro("groups", &cube_ids,
                    nb::for_getter(nb::sig("def groups(self) -> numpy.typing.NDArray[numpy.int32]")),
                    "The cube of every row, as groups for scikit-learn's ``GroupKFold`` (same as ``cube_ids``).");
    cls.def("split", &split, nb::arg("test_size") = 0.2, nb::kw_only(), nb::arg("by") = "cube",
            nb::arg("stratify") = false, nb::arg("seed") = 0,
            nb::sig("def split(self, test_size: float | int = 0.2, *, by: str = 'cube', stratify: bool = False, "
                    "seed: int = 0) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]"),
            split_doc);
}

}  // namespace orvane::bindings
