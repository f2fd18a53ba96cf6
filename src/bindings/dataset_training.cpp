// The SAMDataset members that keep a growing training set honest: the cube of
// every row (cube_ids, groups) and splits by whole acquisitions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "bindings/conversions.hpp"
#include "bindings/dataset.hpp"
#include "bindings/threading.hpp"

namespace orvane::bindings {

namespace {

// Decides by Python type whether a size is a share or a number: 0.25 is a fraction and 3 a count,
// while 1.0 remains a fraction although it is whole. numpy's float64 passes, being a subclass of
// float, but its int64 is not an int and raises TypeError. The range is not tested here.
split_size size_from_python(nb::handle test_size) {
    // bool is an int subclass, but True as a size is a mistake.
    if (PyBool_Check(test_size.ptr())) throw nb::type_error("test_size must be a float fraction or an int count");
    split_size size;
    if (PyLong_Check(test_size.ptr())) {
        // Tells later code which of the two fields holds the request; the fraction keeps its
        // initial value and has to be ignored.
        size.count_given = true;
        size.count = nb::cast<std::int64_t>(test_size);
    } else if (PyFloat_Check(test_size.ptr())) {
        size.fraction = nb::cast<double>(test_size);
    } else {
        throw nb::type_error("test_size must be a float fraction or an int count");
    }
    return size;
}

// Turns the arguments into split_options, runs the split and returns both index lists as arrays.
// Type errors and an unknown `by` are raised before the dataset is touched, so the former indices
// survive them.
nb::tuple split(sam_dataset& d, nb::handle test_size, const std::string& by, bool stratify, std::uint64_t seed) {
    split_options options;
    options.test_size = size_from_python(test_size);
    if (by != "cube" && by != "row")
        throw std::invalid_argument("by must be 'cube' or 'row', not '" + by + "'.");
    options.by_cube = by == "cube";
    options.stratify = stratify;
    options.seed = seed;
    // Exclusive, because the split also stores the new indices in the dataset.
    split_result result = released(d, access::exclusive, [&] { return d.split(options); });
    // The vectors of the local result are moved out, so no further copy of the row numbers is made
    // here.
    return nb::make_tuple(owned(std::move(result.train)), owned(std::move(result.test)));
}

// Driven by cube_shapes, so the list has one entry per cube and position i belongs to cube id i,
// even where no header is known.
nb::list cube_headers(const sam_dataset& d) {
    nb::list out;
    for (std::size_t i = 0; i < d.cube_shapes.size(); ++i) {
        // The provenance list may be shorter than the list of cubes, or hold empty entries. The
        // size test must come first, as it guards the indexing: three cubes with one known origin
        // give [header, None, None].
        const bool known = i < d.provenance.size() && d.provenance[i];
        out.append(known ? nb::cast(d.provenance[i]->header) : nb::none());
    }
    return out;
}

// Keeps the same positions as cube_headers, so the two lists can be read side by side.
nb::list cube_sources(const sam_dataset& d) {
    nb::list out;
    for (std::size_t i = 0; i < d.cube_shapes.size(); ++i) {
        if (i < d.provenance.size() && d.provenance[i]) {
            // A fresh dict on each call; editing it in Python does not change the dataset.
            nb::dict source;
            source["path"] = d.provenance[i]->source;
            source["digest"] = d.provenance[i]->digest;
            source["library_version"] = d.provenance[i]->library_version;
            source["converted_at"] = d.provenance[i]->converted_at;
            out.append(source);
        } else {
            out.append(nb::none());
        }
    }
    return out;
}

// Serves both the cube_ids and groups properties. Each access calls the dataset again and builds
// an array, so a loop should fetch it once and keep it.
nb::object cube_ids(sam_dataset& d) {
    return nb::cast(owned(released(d, access::shared, [&] { return d.cube_ids(); })));
}

// Rounding up, worked through: test_size=0.2 of 7 cubes is 1.4, so 2 cubes go to the test side and
// 5 remain for training.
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
    // nb::for_getter attaches the signature to the getter. cube_headers and cube_sources use
    // locked_member, as they create Python objects while reading the dataset, whereas cube_ids
    // does its reading in a `released` lambda.
    cls.def_prop_ro("cube_headers", locked_member<access::shared>(&cube_headers),
                    nb::for_getter(nb::sig("def cube_headers(self) -> list[SAMHeader | None]")),
                    "The complete header of each cube's source (a new list of copies), or None for a cube of "
                    "unknown origin (a file written before provenance was stored).");
    cls.def_prop_ro("cube_sources", locked_member<access::shared>(&cube_sources),
                    nb::for_getter(nb::sig("def cube_sources(self) -> list[dict[str, str] | None]")),
                    "Where each cube came from: a dict with ``path`` (the source file as given to the "
                    "conversion; empty for a scan built in memory), ``digest`` (SHA-256 of its signals and "
                    "header fields), ``library_version`` and ``converted_at`` (UTC), or None for a cube of "
                    "unknown origin.");
    cls.def("get_cube_scan", released_method<access::shared>(&sam_dataset::get_cube_scan), nb::arg("idx"),
            nb::sig("def get_cube_scan(self, idx: int, /) -> SAMScan"),
            "Cube ``idx`` as a ``SAMScan``: its source header, its rows of ``X`` without the padding (cut to "
            "the stored scan length) and its labels in the source's own label names.  Equal to the source "
            "scan when nothing was preprocessed; ValueError when ``X`` no longer holds int8 samples, IndexError "
            "for an id outside the cubes.");
    cls.def_prop_ro("cube_ids", &cube_ids,
                    nb::for_getter(nb::sig("def cube_ids(self) -> numpy.typing.NDArray[numpy.int32]")),
                    "Cube index of every row (int32, one per row of ``X``).");
    // Bound to the same function as cube_ids, so the two names cannot drift apart.
    cls.def_prop_ro("groups", &cube_ids,
                    nb::for_getter(nb::sig("def groups(self) -> numpy.typing.NDArray[numpy.int32]")),
                    "The cube of every row, as groups for scikit-learn's ``GroupKFold`` (same as ``cube_ids``).");
    // Everything after nb::kw_only() must be named: split(0.3, by='row') works, while split(0.3,
    // 'row') raises TypeError. The fixed default seed makes repeated calls with the same arguments
    // give the same split.
    cls.def("split", &split, nb::arg("test_size") = 0.2, nb::kw_only(), nb::arg("by") = "cube",
            nb::arg("stratify") = false, nb::arg("seed") = 0,
            nb::sig("def split(self, test_size: float | int = 0.2, *, by: str = 'cube', stratify: bool = False, "
                    "seed: int = 0) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]"),
            split_doc);
}

}  // namespace orvane::bindings
