// SAMDataset on files larger than memory: row reads, the batch loader,
// feature updates of a file, and transform.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/dataset.hpp"
#include "bindings/path_arg.hpp"
#include "bindings/threading.hpp"
#include "dataset/batch_loader.hpp"

namespace orvane::bindings {

namespace {

// The promises on order, repeats and index range are kept by sam_dataset::read_rows; the binding
// itself only checks shape and integer type, in rows_from_python.
constexpr const char* read_rows_doc =
    "Rows of ``X`` as a new float32 array of shape (len(indices), maxlen).\n"
    "\n"
    "Works alike on a loaded dataset (rows copied from memory) and on a lazily opened one (``load(path, "
    "mmap=True)``): then only the file chunks holding the requested rows are read, each once, decompressed in "
    "parallel, and ``X`` stays on disk.  Memory use is the result plus a few chunks.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "indices : array_like of int\n"
    "    1-D row numbers, in any order; repeats are allowed.\n"
    "\n"
    "Raises\n"
    "------\n"
    "IndexError\n"
    "    For the first index outside ``[0, num_samples)``.\n"
    "ValueError\n"
    "    When ``indices`` is not 1-D.";

// The batch contract, worked through: 10 requested rows with batch_size 4 come as batches of 4, 4
// and 2, or as the first two alone with drop_last. With the default shuffle_chunks of 8 and chunks
// of about 1 MiB, the two groups held at once take about 16 MiB, plus two batches.
constexpr const char* batches_doc =
    "Iterate over one epoch of ``(X, y, idx)`` batches, reading from memory or straight from the file.\n"
    "\n"
    "``X`` is a new float32 array (rows, maxlen), ``y`` the int8 labels of those rows (None on an unsupervised "
    "dataset) and ``idx`` their int64 row numbers.  Every requested row comes exactly once per epoch; every "
    "batch is full except perhaps the last one.  Call ``batches`` again (with another seed) for the next epoch.\n"
    "\n"
    "Shuffling works group by group so that a dataset larger than memory can be read chunk by chunk: the file "
    "chunks holding the requested rows (about 1 MiB of whole rows each) are visited in a random order, "
    "``shuffle_chunks`` at a time, and the requested rows of one group come in a random order.  The next group "
    "is read and decompressed on a background thread while the current one is consumed.  The trade-off: rows "
    "of one batch come from at most ``shuffle_chunks`` neighbouring runs of rows (two groups at a group's "
    "edge), and rows are stored in the order they were converted (cube after cube, line after line), so a batch "
    "mixes rows from a few places of a few cubes rather than from the whole dataset.  Raise ``shuffle_chunks`` "
    "for better mixing at the price of memory.  A loaded dataset uses the chunks its file would have, so loaded "
    "and lazy datasets give the same batches for the same seed.\n"
    "\n"
    "Memory use is about twice ``shuffle_chunks`` chunks (the group consumed and the group prepared) plus two "
    "batches, whatever the size of the file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "batch_size : int\n"
    "    Rows per batch (at least 1).\n"
    "indices : array_like of int, optional\n"
    "    1-D row numbers to visit; ``train_indices`` by default.\n"
    "shuffle : bool, optional\n"
    "    Shuffle as described above (default True); False keeps the given order.\n"
    "seed : int, optional\n"
    "    Seed of the shuffle: the same seed gives the same batches.  None draws one from the system.\n"
    "drop_last : bool, optional\n"
    "    Drop a last batch that is not full.\n"
    "shuffle_chunks : int, optional\n"
    "    Chunks per group (at least 1, default 8).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "BatchIterator\n"
    "    An iterator over the batches; ``len()`` gives their number.";

// None is meaningful here: saving a dataset whose `Z` is None removes the `Z` stored in the file
// rather than leaving it alone.
constexpr const char* save_features_doc =
    "Write ``Z`` and ``V`` into an existing .h5samd file, leaving ``X``, the labels and everything else as "
    "stored.\n"
    "\n"
    "``Z`` and ``V`` replace those of the file; one that is None is removed from it.  The file is rewritten "
    "beside itself (its chunks copied as they are, nothing decompressed) and renamed over the old one, so a "
    "failure or a kill leaves the previous file intact.  A lazily opened dataset stays lazy and never loads "
    "``X``.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str\n"
    "    An existing .h5samd file whose ``X`` has ``num_samples`` rows.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For another extension, or when ``Z``, ``V`` or the file's ``X`` do not have ``num_samples`` rows.\n"
    "RuntimeError\n"
    "    When the file is missing, unreadable or cannot be replaced.";

// Units follow from `fs`: at fs=100 (MHz) one sample lasts 10 ns, so gate=(100, 200) covers
// samples 10 to 20, both ends included. The defaults described here are not filled in by
// transform_params, which leaves an omitted keyword at the initial value in feature_params.
constexpr const char* transform_doc =
    "Fill ``Z`` with per-row features of ``X`` (or of a gate in each row).\n"
    "\n"
    "Rows are read ``batch_size`` at a time (on a lazily opened dataset straight from the file's chunks, the "
    "next ones decompressed while a batch is reduced, so ``X`` is never loaded).  ``Z`` gets one float32 "
    "column per feature, in the order given (the names are the column names).  Units: ``fs`` in MHz gives "
    "frequencies in MHz and times in ns, as in the acquisition header; a dataset stores no sampling rate or "
    "time origin, so without ``fs`` frequencies are in cycles per sample and times count from each row's "
    "first sample.\n"
    "\n"
    "Spectral features, from the Welch power spectral density of the samples (periodic Hann window, "
    "``nperseg`` samples per segment, ``noverlap`` overlapping; padding counts as signal): 'centroid' "
    "(power-weighted mean frequency, MHz), 'entropy' (spectral entropy of the normalised PSD, logarithm base "
    "``entropy_base``), 'flatness' (geometric over arithmetic mean of the PSD, independent of its scale, in "
    "[0, 1]: each bin is raised by 1e-10 times the row's mean bin first, and a silent row gives 0), "
    "'energy_ratio' (PSD energy at and above ``critical_freq`` over the energy below it) and 'kurtosis' "
    "(Pearson kurtosis of the samples, not excess).  Echo features: 'peak' (largest |sample|), 'polarity' "
    "(its sign: 1, -1, or 0 for an empty window), 'tof' (its time in ns from the row's first sample; needs "
    "``fs``; NaN where a surface gate found no echo) and 'energy' (sum of squared samples).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "features : str or sequence of str, optional\n"
    "    Feature names.  Default: the five spectral ones in the order above; with a gate, 'peak', "
    "'polarity', 'tof', 'energy' first.\n"
    "batch_size : int, optional\n"
    "    Rows reduced at a time (default 4096).\n"
    "fs : float, optional\n"
    "    Sampling rate of the rows in MHz (the header's ``samplerate``; default 1.0: cycles per sample).\n"
    "nperseg : int, optional\n"
    "    Welch segment length in samples (default ``min(256, width)``, width being ``maxlen`` or the gate's).\n"
    "noverlap : int, optional\n"
    "    Overlap of the segments (default ``nperseg // 2``).\n"
    "critical_freq : float, optional\n"
    "    Split frequency of 'energy_ratio' in MHz (with ``fs``; default ``fs / 4``, half the Nyquist "
    "frequency).\n"
    "entropy_base : float, optional\n"
    "    Logarithm base of 'entropy' (default 2).\n"
    "gate : (t0, t1) or 'surface', optional\n"
    "    (t0, t1): the samples whose times (ns from the row's first sample, needs ``fs``) lie in [t0, t1].  "
    "'surface': ``length`` samples from ``pre`` samples before the row's first sample with |x| >= "
    "``threshold * 127`` (the crossing of ``SAMScan.zgate``), zero past the row's end; rows without one give "
    "an empty window.\n"
    "threshold, length, pre : optional\n"
    "    The surface gate's fraction of full scale (default 0.2), window length in samples (required) and "
    "samples before the crossing (default 0).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For an unknown or repeated feature name, an unknown keyword, a parameter that none of the requested "
    "features uses, or an invalid value; the message names the accepted values.";

constexpr const char* iterator_doc =
    "One epoch of ``(X, y, idx)`` batches of a :class:`SAMDataset` (see ``SAMDataset.batches``).  It holds "
    "its own share of the data, so it stays valid when the dataset changes or is deleted.";

// Text for the error message in transform_params, kept by hand: a keyword added to the chain there
// must be added here too. 'features' and 'batch_size' are listed although they have parameters of
// their own and do not arrive through the keywords.
constexpr const char* transform_keywords = "'features', 'batch_size', 'fs', 'nperseg', 'noverlap', "
                                           "'critical_freq', 'entropy_base', 'gate', 'threshold', 'length', 'pre'";

// A 1-D array of row numbers from any integer array-like.
std::vector<std::int64_t> rows_from_python(nb::handle value, const char* what) {
    nb::module_ numpy = nb::module_::import_("numpy");
    // Lets lists, tuples and arrays share one path. A bare number becomes a 0-D array and is
    // refused by the next check.
    nb::object array = numpy.attr("asarray")(value);
    const auto ndim = nb::cast<std::int64_t>(array.attr("ndim"));
    if (ndim != 1)
        throw std::invalid_argument(std::string(what) + " must be a 1-D array of row numbers, not " +
                                    std::to_string(ndim) + "-D.");
    // Must come before the type check: numpy gives an empty list the type float64, which would
    // otherwise be refused as not holding integers.
    if (nb::cast<std::size_t>(array.attr("size")) == 0) return {};
    const auto kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
    // Signed and unsigned integers pass. Floats are refused instead of being cut to whole numbers
    // by the conversion below, and so are boolean masks, whose True and False would turn into rows
    // 1 and 0.
    if (kind != "i" && kind != "u") throw nb::type_error((std::string(what) + " must hold integers.").c_str());
    // Brings all integer widths and strides, such as a[::2], to one packed int64 block, which the
    // typed view below requires.
    nb::object rows = numpy.attr("ascontiguousarray")(array, nb::arg("dtype") = "int64");
    // The const element type lets read-only arrays through as well.
    const auto typed = nb::cast<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(rows);
    // Copies the numbers out, so the result does not depend on the numpy array and can be used in
    // the released sections of the callers.
    return std::vector<std::int64_t>(typed.data(), typed.data() + typed.shape(0));
}

std::size_t positive_count(std::int64_t value, const char* name) {
    // Tested while still signed: -1 converted first would become a huge std::size_t and pass for a
    // valid count.
    if (value < 1) throw std::invalid_argument(std::string(name) + " must be at least 1.");
    return static_cast<std::size_t>(value);
}

// Checks the sizes, settles the rows, then builds the loader. The unique_ptr hands the loader to
// Python, where the BatchIterator object owns it.
std::unique_ptr<batch_loader> make_batches(sam_dataset& d, std::int64_t batch_size, nb::handle indices,
                                           bool shuffle, std::optional<std::uint64_t> seed, bool drop_last,
                                           std::int64_t shuffle_chunks) {
    batch_options options;
    options.batch_size = positive_count(batch_size, "batch_size");
    options.shuffle = shuffle;
    // An empty optional stands for seed=None, so a seed of 0 remains an ordinary, repeatable seed.
    options.seed = seed;
    options.drop_last = drop_last;
    options.shuffle_chunks = positive_count(shuffle_chunks, "shuffle_chunks");
    // The lambda returns by value, so the default is a copy of train_indices taken under shared
    // access; a later split does not alter the rows of an epoch already started. Given indices are
    // converted outside any access to the dataset.
    std::vector<std::int64_t> rows = indices.is_none()
                                         ? locked(d, access::shared, [&] { return d.train_indices; })
                                         : rows_from_python(indices, "indices");
    // The lambda makes no Python calls; all Python input has been converted by now. `rows` is
    // moved into the loader and must not be used after this line.
    return released(d, access::shared, [&] { return std::make_unique<batch_loader>(d, std::move(rows), options); });
}

nb::tuple next_batch(batch_loader& loader) {
    // Exclusive access to the loader, not to the dataset, because next() advances its position:
    // threads sharing one iterator take turns and do not get the same batch twice.
    std::optional<row_batch> batch = released(loader, access::exclusive, [&] { return loader.next(); });
    // An empty optional marks the end of the epoch, and StopIteration is how Python's for loop
    // learns of it.
    if (!batch) throw nb::stop_iteration();
    // An unsupervised dataset has no `y` in the batch, so the tuple keeps its three places with
    // None in the middle.
    nb::object y = batch->y ? nb::cast(owned(std::move(*batch->y))) : nb::none();
    // The buffers are moved rather than copied into the arrays; the batch is a local that is not
    // used again.
    return nb::make_tuple(owned(std::move(batch->X)), std::move(y), owned(std::move(batch->idx)));
}

// gate=(t0, t1) in ns or gate="surface".
void set_gate(feature_params& p, nb::handle value) {
    // Text is handled first, so a misspelt name gets a message naming the accepted forms instead
    // of a failed cast to numbers. The match is exact and case-sensitive.
    if (nb::isinstance<nb::str>(value)) {
        const auto text = nb::cast<std::string>(value);
        if (text != "surface")
            throw std::invalid_argument("gate must be (t0, t1) in ns or 'surface', got '" + text + "'.");
        p.gate = feature_params::gate_kind::surface;
        return;
    }
    const auto limits = nb::cast<std::vector<double>>(value);
    // One number or three are refused here; whether t0 lies before t1 is not tested in this
    // function.
    if (limits.size() != 2) throw std::invalid_argument("gate must be (t0, t1) in ns or 'surface'.");
    p.gate = feature_params::gate_kind::time;
    p.t0 = limits[0];
    p.t1 = limits[1];
}

// Gathers the arguments into a plain C++ struct, so that the transform itself needs no Python
// objects. It converts types and refuses unknown names; how the parameters fit together is not
// judged here.
feature_params transform_params(nb::handle features, std::int64_t batch_size, const nb::kwargs& params) {
    feature_params p;
    // A lone string has to be told apart from a sequence: 'peak' means one feature of that name,
    // not a list of letters. None leaves the list empty.
    if (nb::isinstance<nb::str>(features))
        p.features.push_back(nb::cast<std::string>(features));
    else if (!features.is_none())
        p.features = nb::cast<std::vector<std::string>>(features);
    p.batch_size = positive_count(batch_size, "batch_size");
    for (const auto& [key, value] : params) {
        const auto name = nb::cast<std::string>(key);
        // None counts as not given: the field keeps its initial value, so fs=None acts like
        // leaving `fs` out. A wrapper can therefore pass its own optional arguments straight on.
        if (value.is_none()) continue;
        // The target type of each cast matters: nperseg and noverlap are unsigned, so a negative
        // number fails the cast instead of wrapping, while length and pre are signed and let one
        // through to later checks.
        if (name == "fs")
            p.fs = nb::cast<double>(value);
        else if (name == "nperseg")
            p.nperseg = nb::cast<std::uint64_t>(value);
        else if (name == "noverlap")
            p.noverlap = nb::cast<std::uint64_t>(value);
        else if (name == "critical_freq")
            p.critical_freq = nb::cast<double>(value);
        else if (name == "entropy_base")
            p.entropy_base = nb::cast<double>(value);
        else if (name == "gate")
            set_gate(p, value);
        else if (name == "threshold")
            p.threshold = nb::cast<double>(value);
        else if (name == "length")
            p.length = nb::cast<std::int64_t>(value);
        else if (name == "pre")
            p.pre = nb::cast<std::int64_t>(value);
        else
            throw std::invalid_argument("Unknown keyword '" + name + "' for transform; accepted: " +
                                        transform_keywords + ".");
    }
    return p;
}

}  // namespace

void register_dataset_rows(nb::module_& m, nb::class_<sam_dataset>& cls) {
    // Python cannot create a BatchIterator itself, as no constructor is bound; objects come from
    // SAMDataset.batches.
    nb::class_<batch_loader> iterator(m, "BatchIterator", iterator_doc);
    // Takes the Python handle so that it can return the very same object. A second for loop
    // therefore goes on where the first stopped; a new epoch needs a new call of batches.
    iterator.def("__iter__", [](nb::handle self) { return nb::borrow(self); },
                 nb::sig("def __iter__(self) -> BatchIterator"));
    iterator.def("__next__", &next_batch,
                 nb::sig("def __next__(self) -> tuple[numpy.typing.NDArray[numpy.float32], "
                         "numpy.typing.NDArray[numpy.int8] | None, numpy.typing.NDArray[numpy.int64]]"));
    iterator.def("__len__", &batch_loader::size);

    cls.def_prop_ro("loaded", locked_method<access::shared>(&sam_dataset::loaded),
                    "Whether ``X`` is in memory (False for a dataset opened with ``mmap=True`` until ``X`` is "
                    "first used).");
    // The indices are converted first because that calls numpy; the read inside `released` then
    // works on a plain vector, and the array for Python is made once it has returned.
    cls.def(
        "read_rows",
        [](sam_dataset& d, nb::handle indices) {
            const std::vector<std::int64_t> rows = rows_from_python(indices, "indices");
            return owned(released(d, access::shared, [&] { return d.read_rows(rows); }));
        },
        nb::arg("indices"),
        nb::sig("def read_rows(self, indices: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]"),
        read_rows_doc);
    // The defaults appear twice, as nb::arg values that take effect and in the nb::sig text that
    // Python displays, so both must be changed together.
    cls.def("batches", &make_batches, nb::arg("batch_size"), nb::arg("indices") = nb::none(),
            nb::arg("shuffle") = true, nb::arg("seed") = nb::none(), nb::arg("drop_last") = false,
            nb::arg("shuffle_chunks") = 8,
            nb::sig("def batches(self, batch_size: int, indices: numpy.typing.ArrayLike | None = None, shuffle: bool "
                    "= True, seed: int | None = None, drop_last: bool = False, shuffle_chunks: int = 8) -> "
                    "BatchIterator"),
            batches_doc);
    // Shared access is enough because the file is rewritten and the dataset is only read.
    cls.def(
        "save_features",
        [](sam_dataset& d, const path_arg& path) { released(d, access::shared, [&] { d.save_features(path); }); },
        nb::arg("path"), save_features_doc);
    cls.def(
        "transform",
        [](sam_dataset& d, nb::handle features, std::int64_t batch_size, const nb::kwargs& params) {
            // Converted before access is taken: a bad keyword or type throws while the dataset is
            // still untouched.
            const feature_params converted = transform_params(features, batch_size, params);
            // Exclusive, unlike the reads above, because transform replaces `Z`.
            released(d, access::exclusive, [&] { d.transform(converted); });
        },
        nb::arg("features") = nb::none(), nb::arg("batch_size") = 4096, nb::arg("params"),
        nb::sig("def transform(self, features: str | collections.abc.Sequence[str] | None = None, batch_size: int "
                "= 4096, **params: float | int | str | tuple[float, float] | None) -> None"),
        transform_doc);
}

}  // namespace orvane::bindings
