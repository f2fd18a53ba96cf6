// BatchIterator: one epoch of batches of a SAMDataset (made by SAMDataset.batches).
#include <nanobind/nanobind.h>

#include <optional>
#include <utility>

#include "bindings/conversions.hpp"
#include "bindings/register.hpp"
#include "bindings/threading.hpp"
#include "dataset/batch_loader.hpp"

namespace orvane::bindings {

namespace {

// Each call of next_batch takes one row_batch from the loader, with the interpreter lock released
// and the loader's lock held exclusively, then hands its buffers to numpy without copying them. An
// empty optional means the epoch is over and becomes StopIteration. The Python class wraps
// batch_loader itself and binds no constructor here, so Python code cannot create one directly.
constexpr const char* iterator_doc =
    "One epoch of ``(X, y, idx)`` batches of a :class:`SAMDataset` (see ``SAMDataset.batches``).  It holds "
    "its own share of the data, so it stays valid when the dataset changes or is deleted.";

nb::tuple next_batch(batch_loader& loader) {
    std::optional<row_batch> batch = released(loader, access::exclusive, [&] { return loader.next(); });
    if (!batch) throw nb::stop_iteration();
    // A batch without labels puts None in the middle slot, so the tuple has three items either
    // way.
    nb::object y = batch->y ? nb::cast(owned(std::move(*batch->y))) : nb::none();
    return nb::make_tuple(owned(std::move(batch->X)), std::move(y), owned(std::move(batch->idx)));
}

}  // namespace

void register_batch_iterator(nb::module_& m) {
    nb::class_<batch_loader> iterator(m, "BatchIterator", iterator_doc);
    iterator.def("__iter__", [](nb::handle self) { return nb::borrow(self); },
                 nb::sig("def __iter__(self) -> BatchIterator"));
    iterator.def("__next__", &next_batch,
                 nb::sig("def __next__(self) -> tuple[numpy.typing.NDArray[numpy.float32], "
                         "numpy.typing.NDArray[numpy.int8] | None, numpy.typing.NDArray[numpy.int64]]"));
    iterator.def("__len__", &batch_loader::size);
}

}  // namespace orvane::bindings
