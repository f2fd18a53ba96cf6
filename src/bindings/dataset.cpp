// SAMDataset: construction, loading and saving, properties, cube views, label
// forms, rows and batches from files larger than memory, transform,
// preprocess, relabel, provenance, splits and appends, the sequence protocol
// and pickling.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/bound.hpp"
#include "bindings/conversions.hpp"
#include "bindings/io.hpp"
#include "bindings/pickling.hpp"
#include "bindings/labels.hpp"
#include "bindings/path_arg.hpp"
#include "bindings/register.hpp"
#include "bindings/threading.hpp"
#include "convert/append.hpp"
#include "model/boundary_checks.hpp"
#include "dataset/sam_dataset.hpp"
#include "dataset/batch_loader.hpp"
#include "bindings/repr.hpp"

namespace orvane::bindings {

namespace {

// Binds sam_dataset to Python as SAMDataset. Arguments are mostly turned into plain C++ values
// while the interpreter lock is held; the core call then runs under the dataset's own lock in
// shared, loaded or exclusive mode, without the interpreter lock when it may take long, and its
// result is moved into numpy arrays or other Python objects afterwards. register_dataset creates
// the class and hands it to the functions that attach properties, methods, row access, provenance
// and splits, pickling and the sequence protocol. Their shared state is the dataset behind the
// Python object, so a new member has to choose its lock mode with care.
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

// These texts become the Python help. Nothing ties them to the bindings, so a parameter renamed or
// given another default in an nb::arg has to be changed here by hand too, and again in the nb::sig
// text where the binding has one.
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
    "supervised only when all scans are labeled.\n"
    "strict : bool, optional\n"
    "    Refuse (ValueError) scans of different sampling rates, whose rows would share one sample axis in "
    "``X``; by default they are pooled with a ``UserWarning`` naming the rates (and the time origins, when "
    "those differ too).  Each cube's rate and ``tzero`` stay in ``cube_headers``.";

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
    "    If None, auto-detected: supervised when every input is labeled, else unsupervised with a "
    "``UserWarning`` naming the inputs without labels.\n"
    "mmap : bool, optional\n"
    "    Return the dataset opened lazily (``X`` left on disk), so that memory stays bounded by one input plus "
    "one block of rows whatever the size of the output.\n"
    "progress : callable, optional\n"
    "    Called as ``progress(done, total)`` after each input of each pass, with the number of inputs done in "
    "that pass and the number of inputs: ``(1, n)`` ... ``(n, n)`` while headers and labels are read, then again "
    "while the signals are written.  An exception it raises stops the conversion; no output file is left.\n"
    "strict : bool, optional\n"
    "    Refuse (ValueError, nothing written) inputs of different sampling rates; by default they are pooled "
    "with a ``UserWarning`` naming the rates.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "SAMDataset\n"
    "    The converted dataset, loaded from ``output_path``.";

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
    "work without loading it.  ``loaded`` tells which state the dataset is in.\n"
    "restore_split : bool, optional\n"
    "    Set ``train_indices`` and ``test_indices`` to the split the file keeps (see ``saved_split``); "
    "ValueError when it keeps none.  By default every row is a training row.";

// Belongs to _preprocess, which takes the keywords of all strategies at once and does not complain
// about those the chosen one leaves unused. The public preprocess has its own text because it
// refuses them.
constexpr const char* entry_preprocess_doc =
    "Apply a preprocessing strategy to ``X`` in place.\n"
    "\n"
    "Supported strategies: 'lp', 'bp', 'normalize' (mode max/zscore/minmax), 'savgol', 'medfilt', 'gate', "
    "'detrend', 'envelope' or 'moving_average'.  Only the parameters relevant to the chosen strategy are used.";

constexpr const char* read_rows_doc =
    "Rows of ``X`` as a new float32 array of shape (len(indices), maxlen).\n"
    "\n"
    "Works alike on a loaded dataset (rows copied from memory) and on a lazily opened one (``load(path, "
    "mmap=True)``): then only the file chunks holding the requested rows are read, each once, decompressed in "
    "parallel, and ``X`` stays on disk.  Memory use is the result plus a few chunks.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "indices : array_like of int or bool\n"
    "    1-D row numbers, in any order (repeats are allowed), or a boolean mask with one element per row "
    "selecting the rows where it is True, as numpy selects them.\n"
    "\n"
    "Raises\n"
    "------\n"
    "IndexError\n"
    "    For the first index outside ``[0, num_samples)``, or a mask of another length.\n"
    "TypeError\n"
    "    For indices that are not integers (floats are never truncated).\n"
    "ValueError\n"
    "    When ``indices`` is not 1-D.";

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
    "indices : array_like of int or bool, optional\n"
    "    1-D row numbers to visit, or a boolean mask of the rows (as for ``read_rows``); ``train_indices`` by "
    "default.\n"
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

constexpr const char* save_features_doc =
    "Write ``Z`` and ``V`` into an existing .h5samd file, leaving ``X``, the labels and everything else as "
    "stored.\n"
    "\n"
    "``Z`` and ``V`` replace those of the file; one that is None is removed from it.  ``Z_names`` are stored "
    "with ``Z``, and the dataset's split (see ``saved_split``) replaces the file's when the dataset has one.  "
    "The file is rewritten "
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

// The keywords described here are spelled out in two more places: the chain of comparisons in
// transform_params, which accepts them, and transform_keywords, which the error message quotes. A
// new keyword needs all three.
constexpr const char* transform_doc =
    "Fill ``Z`` with per-row features of ``X`` (or of a gate in each row).\n"
    "\n"
    "Rows are read ``batch_size`` at a time (on a lazily opened dataset straight from the file's chunks, the "
    "next ones decompressed while a batch is reduced, so ``X`` is never loaded).  ``Z`` gets one float32 "
    "column per feature, in the order given (the names are the column names).  Units: ``fs`` in MHz gives "
    "frequencies in MHz and times in ns, as in the acquisition header.  Times (gates, 'tof') are those of "
    "each cube's own axis, ``tzero + k * 1000 / samplerate`` ns from the cube's stored header (``cube_headers``; "
    "``fs`` replaces its rate), so cubes of different rates and origins are each gated where their samples "
    "lie; a cube without a header (a file written before headers were kept) counts from each row's first "
    "sample and needs ``fs``.  Without ``fs`` the spectral features are in cycles per sample.\n"
    "\n"
    "Spectral features, from the Welch power spectral density of the samples (periodic Hann window, "
    "``nperseg`` samples per segment, ``noverlap`` overlapping; padding counts as signal): 'centroid' "
    "(power-weighted mean frequency, MHz), 'entropy' (spectral entropy of the normalised PSD, logarithm base "
    "``entropy_base``), 'flatness' (geometric over arithmetic mean of the PSD, independent of its scale, in "
    "[0, 1]: each bin is raised by 1e-10 times the row's mean bin first, and a silent row gives 0), "
    "'energy_ratio' (PSD energy at and above ``critical_freq`` over the energy below it) and 'kurtosis' "
    "(Pearson kurtosis of the samples, not excess).  Echo features: 'peak' (largest |sample|), 'polarity' "
    "(its sign: 1, -1, or 0 for an empty window), 'tof' (its time in ns on the cube's axis; NaN where the window holds only zeros, as a surface gate without an echo) and 'energy' (sum of squared samples).\n"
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
    "gate : (t0, t1), 'surface' or ('surface', t0, t1), optional\n"
    "    (t0, t1): the samples whose times (ns, on the cube's axis) lie in [t0, t1].  "
    "('surface', t0, t1): the samples [t0, t1] ns after each row's first sample with |x| >= "
    "``threshold * 127`` (t0 may be negative: before it; zeros outside the row).  "
    "'surface': ``length`` samples from ``pre`` samples before the row's first sample with |x| >= "
    "``threshold * 127`` (the crossing of ``SAMScan.zgate``), zero past the row's end; rows without one give "
    "an empty window.\n"
    "threshold, length, pre : optional\n"
    "    The surface gates' fraction of full scale (default 0.2); for gate='surface' the window length in "
    "samples (required) and samples before the crossing (default 0).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For an unknown or repeated feature name, an unknown keyword, a parameter that none of the requested "
    "features uses, or an invalid value; the message names the accepted values.";

// The strategies and keywords listed here repeat the table in strategies(), which is what the code
// checks against. The defaults named in the text come from preprocess_params, so a change there
// has to be copied here.
const char* const preprocess_doc =
    "Filter, normalise, smooth or gate every row of ``X`` in place.\n"
    "\n"
    "Each strategy is the ``preprocessing`` function of the same name applied to the whole of ``X``; only "
    "the keywords of the chosen strategy are accepted.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "strategy : str\n"
    "    One of:\n"
    "\n"
    "    - 'lp': causal Butterworth low-pass; ``cutoff`` (Hz) and ``fs`` (sampling rate, Hz), both required.\n"
    "    - 'bp': causal Butterworth band-pass; ``cutoff_low``, ``cutoff_high`` and ``fs`` (Hz), all required.\n"
    "    - 'normalize': ``mode`` 'minmax' (default, each row to [0, 1]), 'zscore' or 'max'.\n"
    "    - 'savgol': Savitzky-Golay smoothing; ``window_length`` (samples, default 5), ``polyorder`` "
    "(default 2).\n"
    "    - 'medfilt': median filter; ``kernel_size`` (odd, samples, default 3).\n"
    "    - 'gate': keep samples ``start`` to ``end`` (sample indices, end exclusive; 0 means the row length); "
    "``maxlen`` becomes the gate's width.\n"
    "    - 'detrend': remove a linear trend; no parameters.\n"
    "    - 'envelope': Hilbert envelope; no parameters.\n"
    "    - 'moving_average': ``window`` (samples, default 5).\n"
    "**params\n"
    "    The strategy's keywords.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For an unknown strategy or mode, a keyword the strategy does not use, or a parameter value the "
    "strategy refuses.  ``X`` is then unchanged.";

const char* const relabel_doc =
    "Rename or merge classes in place.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "mapping : dict\n"
    "    Old label value or name -> new value or name, as for ``SAMLabels.relabel``.\n"
    "\n"
    "Raises\n"
    "------\n"
    "RuntimeError\n"
    "    When the dataset has no labels.\n"
    "KeyError\n"
    "    For a name that no label carries.\n"
    "TypeError\n"
    "    For a key or value that is neither int nor str.";

const char* const getitem_doc =
    "Row ``index`` as ``(x, y)``: ``x`` a new float32 array of ``maxlen`` samples, ``y`` its label as an int, "
    "or None when the dataset has no labels.  Negative indices count from the end.  A lazily opened dataset "
    "reads only that row from its file.";

constexpr const char* features_of_doc =
    "The features ``transform`` computes, of the rows of any float32 signal matrix ``rows`` (one row per "
    "signal): a new (rows, features) float32 array.  Same features, keywords, defaults and errors as "
    "``transform``, the matrix's width standing for ``maxlen``.";

constexpr const char* Z_names_doc =
    "The name of each column of ``Z`` (a new list): the features ``transform`` computed, names set by the caller "
    "(one per column), or an empty list.  Stored with ``Z`` by ``save`` and ``save_features`` and read back by "
    "``load``; setting ``Z`` empties it.";

constexpr const char* saved_split_doc =
    "The (train, test) row indices kept in the file the dataset was loaded from (int64 arrays), or None.  "
    "``save`` and ``save_features`` store the dataset's own split when it has one (``split`` was called or "
    "``test_indices`` were set), else keep the one loaded; ``append`` keeps it (the appended cubes are on "
    "neither side, with a warning).  ``load`` resets the index lists all the same; "
    "``SAMDataset.load(path, restore_split=True)`` applies it.";

constexpr const char* group_kfold_doc =
    "Cross-validation folds by whole cubes, as a list of ``n_splits`` (train, test) pairs of row indices.\n\n"
    "Every cube holding rows is on the test side of exactly one fold and never on both sides of a fold.  Cubes "
    "go, largest first (equal sizes in an order drawn from ``seed``), to the fold with the fewest rows; with "
    "``stratify`` to the fold that spreads each class most evenly over the folds.\n\n"
    "Parameters\n----------\nn_splits : int\n    Number of folds, from 2 to the number of cubes that hold rows.\n"
    "stratify : bool, optional\n    Balance the classes of the folds (needs labels).\n"
    "seed : int, optional\n    Seed of the order of equal-sized cubes; the same seed gives the same folds.\n\n"
    "Returns\n-------\nlist of (train, test) tuples of ascending int64 arrays";

constexpr const char* class_counts_doc =
    "Rows of each class among ``indices`` (every row when None), as int64 counts indexed by label value (as "
    "many entries as ``dataset_label_names`` or the largest value needs); unlabeled rows (-1) are not counted.";

// A worked case of the formula in this text: 100 labeled rows in two classes of 80 and 20 give 100
// / (2 * 80) = 0.625 and 100 / (2 * 20) = 2.5, so both classes weigh 50 in total.
constexpr const char* class_weights_doc =
    "Class weights of the rows ``indices`` (every row when None), indexed by label value like "
    "``class_counts``: 'balanced' gives ``n / (k * count)`` for the ``n`` labeled rows of the ``k`` classes "
    "present (scikit-learn's formula), 0 for a class without rows, so that the weights can be handed to a loss "
    "function directly.";

constexpr const char* stats_doc =
    "Mean, standard deviation (population), minimum and maximum of the rows ``indices`` of ``X`` (the training "
    "rows when None), read in batches of ``batch_size`` rows so ``X`` is never loaded.\n\n"
    "per='feature' gives one value per time sample (arrays of ``maxlen``, the statistics a standardising "
    "model is fitted with); per='sample' one value per row, in the order of ``indices``.  Returns a dict of "
    "float64 arrays 'mean', 'std', 'min', 'max' and the int 'count' of values each one is taken over.";

constexpr const char* cube_headers_doc =
    "The complete header of each cube's source (a new list of copies), or None for a cube of unknown origin "
    "(a file written before provenance was stored).";

constexpr const char* cube_sources_doc =
    "Where each cube came from: a dict with ``path`` (the source file as given to the conversion; empty for a "
    "scan built in memory), ``digest`` (SHA-256 of its signals and header fields), ``library_version`` and "
    "``converted_at`` (UTC), or None for a cube of unknown origin.";

constexpr const char* get_cube_scan_doc =
    "Cube ``idx`` as a ``SAMScan``: its source header, its rows of ``X`` without the padding (cut to the stored "
    "scan length) and its labels in the source's own label names.  Equal to the source scan when nothing was "
    "preprocessed; ValueError when ``X`` no longer holds int8 samples, IndexError for an id outside the cubes.";

constexpr const char* split_doc =
    "Split the rows into training and test indices, by whole acquisitions or by rows.\n"
    "\n"
    "Sets ``train_indices`` and ``test_indices`` (both ascending) and ``shuffled``, and returns them.  "
    "``save`` and ``save_features`` store the split in the file (see ``saved_split``); ``group_kfold`` gives "
    "cross-validation folds by cube.\n"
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
    "(requires labels).  By cube, the seed draws among the splits found whose test side's class shares lie "
    "within 0.1 (summed over the classes, about 5 percentage points moved) of the closest one's.\n"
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

constexpr const char* append_doc =
    "Add .h5sam acquisitions to the .h5samd file this dataset was loaded from, then reload it.\n"
    "\n"
    "The file ends up as if the dataset's sources and the new inputs had been converted at once: rows, labels "
    "merged by name, cube lists and provenance.  When the new scans fit the current width the stored chunks of "
    "``X`` are copied as they are; a longer scan widens ``X`` and re-pads every row with the file's pad value.  "
    "``Z`` and ``V`` are dropped (compute them again).  A stored split is kept: the new cubes are on neither "
    "side of it (a warning says so; split again to use them).  All or nothing: the file is replaced in one step, so a "
    "failed or killed append leaves it as it was.  The dataset is reloaded from the file as it was loaded "
    "(lazily or not), dropping changes made in memory since.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "paths : sequence of str or os.PathLike\n"
    "    The .h5sam files to add, in order.\n"
    "duplicates : {'skip', 'error', 'keep'}\n"
    "    An input whose digest (SHA-256 of its signals and header) is already in the dataset, or earlier in "
    "``paths``: skipped with a ``UserWarning`` (default), refused with ``ValueError`` before anything is "
    "written, or added again.\n"
    "unsupervised : bool or None\n"
    "    None (default): a labeled dataset stays supervised, so an unlabeled input is refused (ValueError "
    "naming it; the file is left as it was); an unsupervised dataset follows the conversion's rule over all "
    "cubes.  True drops the labels; False refuses an unlabeled cube.\n"
    "progress : callable, optional\n"
    "    Called as ``progress(done, total)`` after each input is read, then after its rows are written.  It "
    "must not use this dataset.\n"
    "strict : bool\n"
    "    Refuse inputs whose sampling rate differs from the dataset's cubes' (ValueError, the file left as it "
    "was); by default they are added with a ``UserWarning`` naming the rates.\n"
    "sources : sequence of str, optional\n"
    "    One name per path, recorded as the cube's source in the provenance and used in messages instead of "
    "the path: the original files of inputs that are .h5sam copies (an instrument's file staged for the "
    "append).  ValueError for another count.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The number of cubes added.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    For a dataset not loaded from a file, bad paths, a duplicate with ``duplicates='error'``, an unlabeled "
    "input to a labeled dataset (unless ``unsupervised=True``), or another sampling rate with ``strict=True``.\n"
    "RuntimeError\n"
    "    When a file cannot be read or written, and, unless ``duplicates='keep'``, when the file's provenance "
    "cannot be read (the digests duplicates are found by).";

// ---- helpers -------------------------------------------------------------------

using index_input = std::variant<nb::ndarray<nb::numpy, const std::int64_t, nb::c_contig, nb::device::cpu>,
                                 std::vector<std::int64_t>>;

// A 1-D int64 array or a sequence of ints (an array of another rank is
// refused, never flattened).
std::vector<std::int64_t> indices_from_python(const char* name, const index_input& input) {
    // The sequence form arrives as a vector that nanobind has already converted, so it has no rank
    // left to check and is returned as it is. Range checks are left to row_indices_from_python.
    if (const auto* list = std::get_if<std::vector<std::int64_t>>(&input)) return *list;
    // The variant has two alternatives and the vector was ruled out above, so this get cannot
    // throw.
    const auto& array = std::get<0>(input);
    // Without this check an array of shape (2, 3) would pass as six row numbers, because size()
    // below is the product of all dimensions.
    if (array.ndim() != 1)
        throw std::invalid_argument(std::string(name) + " must be a 1-D array of row numbers, not " +
                                    std::to_string(array.ndim()) + "-D.");
    // The array type demands C-contiguous data, so the elements lie next to each other and one
    // pointer range covers them without looking at strides. The copy also frees the result from
    // the lifetime of the caller's array.
    return std::vector<std::int64_t>(array.data(), array.data() + array.size());
}

// Z or V: None, or one row per sample of the dataset.
std::optional<array2d<float>> matrix_from_python(const char* name, const std::optional<in_array_2d<float>>& input,
                                                 const sam_dataset& d) {
    // None is a valid value, not a missing one: the empty optional is what clears Z or V when a
    // setter assigns it.
    if (!input) return std::nullopt;
    // The row count is checked before anything is copied. As the setters assign only what this
    // function returns, a matrix of the wrong height leaves the old one in place.
    check_rows_per_sample(name, input->shape(0), d.num_samples());
    // The elements are copied into storage of the dataset's own, so later writes to the caller's
    // array do not reach it. The setters call this without the interpreter lock, so it must read
    // only the array's pointer and shape and create no Python objects.
    return to_array2d(*input);
}

// Train or test indices: rows of X, so each in [0, num_samples).
std::vector<std::int64_t> row_indices_from_python(const char* name, const index_input& input, const sam_dataset& d) {
    // The whole list is converted and checked before the caller assigns it, so one bad entry
    // leaves the previous indices untouched. The property setters hold the exclusive lock around
    // both steps, which keeps num_samples from changing between the check and the assignment.
    std::vector<std::int64_t> indices = indices_from_python(name, input);
    // Signed, so that the comparison below sees a negative index as negative instead of as a huge
    // unsigned number.
    const auto n = static_cast<std::int64_t>(d.num_samples());
    // Negative indices are refused here, while __getitem__ counts them from the end. With 5 rows,
    // 0 to 4 pass and both -1 and 5 raise IndexError, naming the position k of the first offender.
    // Duplicates and any order are accepted.
    for (std::size_t k = 0; k < indices.size(); ++k)
        if (indices[k] < 0 || indices[k] >= n)
            throw nb::index_error((std::string(name) + "[" + std::to_string(k) + "] = " + std::to_string(indices[k]) +
                                   " is not a row of X: indices must lie in [0, " + std::to_string(n) + ")")
                                      .c_str());
    return indices;
}

// The matrix comes by non-const reference because the numpy view is writable and writes through it
// reach the dataset. The view keeps a reference to both the storage and the Python owner, so it
// stays readable after the caller drops the dataset. Callers hold the dataset's lock and the
// interpreter lock, since this creates Python objects.
nb::object optional_view(std::optional<array2d<float>>& matrix, nb::handle owner) {
    if (!matrix) return nb::none();
    return nb::cast(view_of(*matrix, owner));
}

// numpy.rec.fromarrays of the idx (int32), x and y (float32) columns.
nb::object spatial_recarray(sam_dataset& d) {
    // The lambda returns by value, so the loop below works on a snapshot and the dataset's lock is
    // free again by then. The numpy part has to wait until after this call, because the
    // interpreter lock is released only while it runs.
    const std::vector<spatial_record> records = released(d, access::shared, [&] { return d.spatial(); });
    // numpy's fromarrays builds a record array from columns, not from records, so the structs are
    // split into one vector per field.
    std::vector<std::int32_t> idx(records.size());
    std::vector<float> x(records.size()), y(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        idx[i] = records[i].idx;
        x[i] = records[i].x;
        y[i] = records[i].y;
    }
    // The order of the three appends must match the names string passed to fromarrays, which pairs
    // them up by position.
    nb::list columns;
    columns.append(owned(std::move(idx)));
    columns.append(owned(std::move(x)));
    columns.append(owned(std::move(y)));
    nb::module_ numpy = nb::module_::import_("numpy");
    // fromarrays copies the columns into a new structured array, so the caller gets positions
    // independent of the dataset, and writing into them changes nothing there.
    return numpy.attr("rec").attr("fromarrays")(columns, nb::arg("names") = "idx,x,y");
}

// The scans are copied here rather than while the arguments are converted:
// copying loads a lazily opened scan, and a failure to load must reach the
// caller as an exception (argument conversion cannot raise one).
void build_dataset(sam_dataset* self, const std::vector<const sam_scan*>& handlers, float pad_value,
                   std::optional<bool> unsupervised, bool strict) {
    // The constructor takes the scans by value. Working on private copies means that no scan's
    // lock is needed while the dataset is being built, and that the Python scans are left with
    // their data.
    std::vector<sam_scan> copies;
    // Reserving up front avoids moving scans already copied each time the vector would grow.
    copies.reserve(handlers.size());
    for (const sam_scan* scan : handlers) {
        if (!scan) throw nb::next_overload();  // None is no scan: the usual TypeError
        // One scan's lock at a time; loading is the only change to the scan.
        sam_scan& source = const_cast<sam_scan&>(*scan);
        // Each lock is dropped before the next is taken. Two threads that pool the same scans in
        // opposite order therefore cannot wait for each other, and a scan listed twice is simply
        // locked and copied twice.
        copies.push_back(released(source, access::loaded, [&] { return sam_scan(source); }));
    }
    // nanobind passes __init__ the raw storage of the new instance, so the dataset is constructed
    // in place instead of assigned. No object lock is taken, because nothing else can reach the
    // dataset or the copies yet. An exception from the constructor leaves no object behind and
    // goes to the caller.
    new (self) sam_dataset(released([&] { return sam_dataset(std::move(copies), pad_value, unsupervised, strict); }));
}

// Writes the output file first and then opens it, so the dataset returned is what the file holds,
// not something kept over from the conversion. With mmap set, load is asked to leave X on disk. An
// exception in the conversion, including one from the progress callable, means that load is never
// reached.
sam_dataset convert_and_load(const std::vector<path_arg>& input_paths, const path_arg& output_path,
                             float pad_value, std::optional<bool> unsupervised, bool mmap, nb::handle progress,
                             bool strict) {
    convert_paths(input_paths, output_path, pad_value, unsupervised, progress, strict);
    // The paths are plain C++ values by now and the new dataset is visible to this thread alone,
    // so the read needs neither the interpreter lock nor an object lock.
    return released([&] { return sam_dataset::load(output_path, mmap); });
}

// Quoted by the error for an unknown keyword. It also names 'features' and 'batch_size', which are
// ordinary parameters of the bound functions and so are not among the comparisons in
// transform_params.
constexpr const char* transform_keywords = "'features', 'batch_size', 'fs', 'nperseg', 'noverlap', "
                                           "'critical_freq', 'entropy_base', 'gate', 'threshold', 'length', 'pre'";

// The rows of `d` that `value` selects (row numbers or a boolean mask).
std::vector<std::int64_t> rows_from_python(sam_dataset& d, nb::handle value, const char* what) {
    // Only the row count is read under the lock. The conversion that follows calls numpy, and
    // through it perhaps the argument's own Python code, which must be free to use this dataset
    // without running into a lock already held.
    const std::size_t rows = locked(d, access::shared, [&] { return d.num_samples(); });
    // A mask must match the row count exactly: on 3 rows, [True, False, True] gives rows 0 and 2,
    // and a mask of 2 elements is an IndexError. Integers are passed on without a range check, so
    // whoever uses the rows has to make it.
    return selected_rows(value, rows, what);
}

// Gathers the options, settles which rows to visit and builds a loader for one epoch. The
// unique_ptr hands the loader over to Python, which wraps it as a BatchIterator.
std::unique_ptr<batch_loader> make_batches(sam_dataset& d, std::int64_t batch_size, nb::handle indices,
                                           bool shuffle, std::optional<std::uint64_t> seed, bool drop_last,
                                           std::int64_t shuffle_chunks) {
    batch_options options;
    // A negative count becomes 0 here, so -3 and 0 meet the same refusal in the core. A plain cast
    // would turn -3 into an enormous batch size instead.
    options.batch_size = count_arg(batch_size);
    options.shuffle = shuffle;
    options.seed = seed;
    options.drop_last = drop_last;
    options.shuffle_chunks = count_arg(shuffle_chunks);
    // None and an empty list differ: None takes the training rows, while [] passes on a selection
    // without rows. The lambda returns a copy of train_indices, so a later split or assignment
    // does not alter the rows of an epoch already begun.
    std::vector<std::int64_t> rows = indices.is_none()
                                         ? locked(d, access::shared, [&] { return d.train_indices; })
                                         : rows_from_python(d, indices, "indices");
    // The loader is constructed under the shared lock because it reads the dataset while setting
    // itself up. The rows are moved in, so the local vector must not be used after this.
    return released(d, access::shared, [&] { return std::make_unique<batch_loader>(d, std::move(rows), options); });
}

// A keyword of transform as a count or a number, refused by name when it is
// not one (instead of a bare cast error).
std::uint64_t keyword_count(const std::string& name, nb::handle value) {
    // Starts as a signed 64-bit value so that a negative number can be told apart and refused
    // below. The two refusals differ on purpose: a value that is not an int is a TypeError, an int
    // out of range a ValueError. So 2.0 gives the first, and -1 or 2**70 the second.
    std::int64_t n = 0;
    if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr()))
        throw nb::type_error((name + " must be an int, not " + nb::cast<std::string>(nb::repr(value))).c_str());
    // The cast fails when the int does not fit 64 bits, so too large and negative values end in
    // the same message. Zero passes; whether it makes sense for the keyword is not decided here.
    if (!nb::try_cast(value, n) || n < 0)
        throw std::invalid_argument(name + " must be a non-negative integer, got " +
                                    nb::cast<std::string>(nb::repr(value)));
    // The value lies between 0 and the largest int64, so callers that store it in a signed field,
    // as for length and pre, lose nothing.
    return static_cast<std::uint64_t>(n);
}

// Accepts ints as well as floats, so fs=100 and fs=100.0 mean the same. bool has to be tested
// separately, because it converts to a number without complaint and True would become 1.0. No
// range is checked here, and NaN or infinity pass through.
double keyword_number(const std::string& name, nb::handle value) {
    double x = 0.0;
    if (PyBool_Check(value.ptr()) || !nb::try_cast(value, x))
        throw nb::type_error((name + " must be a number, not " + nb::cast<std::string>(nb::repr(value))).c_str());
    return x;
}

// gate=(t0, t1) in ns, gate="surface" or gate=("surface", t0, t1).
void set_gate(feature_params& p, nb::handle value) {
    // The forms are told apart from the most specific to the least: a str, then a three-item tuple
    // or list that begins with 'surface', then anything that converts to a list of numbers. (100,
    // 400) ends as a time gate with t0 = 100 and t1 = 400, and ('surface', -50, 200) as a
    // surface_offset gate with t0 = -50 and t1 = 200.
    if (nb::isinstance<nb::str>(value)) {
        const auto text = nb::cast<std::string>(value);
        if (text != "surface")
            throw std::invalid_argument("gate must be (t0, t1) in ns or 'surface', got '" + text + "'.");
        // Only the kind is stored. The window of this gate comes from the separate keywords
        // threshold, length and pre, which transform_params fills in whatever order they were
        // passed.
        p.gate = feature_params::gate_kind::surface;
        return;
    }
    // Returns nothing for any shape other than ('surface', t0, t1), which lets the value fall
    // through to the pair below. When the shape fits but t0 or t1 is not a number, it raises
    // TypeError itself.
    if (std::optional<surface_offsets> offsets = surface_offsets_from_python(value)) {
        p.gate = feature_params::gate_kind::surface_offset;
        p.t0 = offsets->t0;
        p.t1 = offsets->t1;
        return;
    }
    // (1, 2, 3) reaches this point because its first item is not a str. It converts to three
    // numbers and is then refused for its length.
    const auto limits = nb::cast<std::vector<double>>(value);
    if (limits.size() != 2) throw std::invalid_argument("gate must be (t0, t1) in ns or 'surface'.");
    p.gate = feature_params::gate_kind::time;
    p.t0 = limits[0];
    p.t1 = limits[1];
}

// Turns the Python arguments of transform into feature_params. features_of, feature_names and
// _feature_columns go through it too, so all four accept the same spellings and raise the same
// errors. It needs the interpreter lock, and therefore runs before any of them releases it.
feature_params transform_params(nb::handle features, std::int64_t batch_size, const nb::kwargs& params) {
    feature_params p;
    // A single name becomes a list of one, so 'peak' and ['peak'] ask for the same column.
    if (nb::isinstance<nb::str>(features)) {
        p.features.push_back(nb::cast<std::string>(features));
    } else if (!features.is_none()) {
        // The names are only collected here; this function does not compare them with the known
        // features.
        if (!nb::try_cast(features, p.features))
            throw nb::type_error("features must be a str, a sequence of str or None");
        // An empty list names no feature; None asks for all of them.
        if (p.features.empty()) throw std::invalid_argument("features is empty: name at least one feature, or pass None for all");
    }
    // Negative values become 0, as in make_batches, so the core has a single value to refuse.
    p.batch_size = count_arg(batch_size);
    // Handles one keyword at a time and stores it without looking at the others, so the order in
    // which they were written makes no difference. Fields without a keyword keep the defaults of
    // feature_params.
    for (const auto& [key, value] : params) {
        const auto name = nb::cast<std::string>(key);
        // None counts as not given, which lets a wrapper pass its own optional arguments straight
        // through without filtering them first.
        if (value.is_none()) continue;
        if (name == "fs")
            p.fs = keyword_number(name, value);
        else if (name == "nperseg")
            p.nperseg = keyword_count(name, value);
        else if (name == "noverlap")
            p.noverlap = keyword_count(name, value);
        else if (name == "critical_freq")
            p.critical_freq = keyword_number(name, value);
        else if (name == "entropy_base")
            p.entropy_base = keyword_number(name, value);
        else if (name == "gate")
            set_gate(p, value);
        else if (name == "threshold")
            p.threshold = keyword_number(name, value);
        else if (name == "length")
            p.length = static_cast<std::int64_t>(keyword_count(name, value));
        else if (name == "pre")
            p.pre = static_cast<std::int64_t>(keyword_count(name, value));
        else
            throw std::invalid_argument("Unknown keyword '" + name + "' for transform; accepted: " +
                                        transform_keywords + ".");
    }
    return p;
}

// One strategy of preprocess and the keywords it accepts. The keyword names are those typed in
// Python, and they are also the names set_preprocess_parameter compares with.
struct strategy_parameters {
    const char* strategy;
    std::vector<std::string> parameters;
};

// The one table behind the strategy and keyword checks of the public preprocess. Its order is the
// order in which the error message lists the strategies. It is built at the first call and never
// changed, so references into it stay valid until the program ends.
const std::vector<strategy_parameters>& strategies() {
    // An empty list means that the strategy takes no keywords at all. A new keyword needs a branch
    // in set_preprocess_parameter as well, because a name that function does not know is passed
    // over without an error.
    static const std::vector<strategy_parameters> table{
        {"lp", {"cutoff", "fs"}},
        {"bp", {"cutoff_low", "cutoff_high", "fs"}},
        {"normalize", {"mode"}},
        {"savgol", {"window_length", "polyorder"}},
        {"medfilt", {"kernel_size"}},
        {"gate", {"start", "end"}},
        {"detrend", {}},
        {"envelope", {}},
        {"moving_average", {"window"}},
    };
    return table;
}

// "'a', 'b' or 'c'" (or "and")
std::string choices(const std::vector<std::string>& names, const char* last = " or ") {
    std::string text;
    // The first position is tested before the last one, so a single name gets no separator even
    // though it is both. {'cutoff', 'fs'} with " and " gives 'cutoff' and 'fs', while {'mode'}
    // gives just 'mode'.
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + ("'" + names[i] + "'");
    return text;
}

// Looks the strategy up by exact, case-sensitive name, so 'LP' is refused although 'lp' exists.
// The result is a reference into the static table and may be kept by the caller.
const strategy_parameters& known_strategy(const std::string& strategy) {
    // Filled during the search and needed only by the message: when the loop ends without a match,
    // it holds the name of every strategy.
    std::vector<std::string> names;
    for (const strategy_parameters& s : strategies()) {
        if (strategy == s.strategy) return s;
        names.emplace_back(s.strategy);
    }
    throw std::invalid_argument("Unknown preprocess strategy: '" + strategy + "'. Choose from " + choices(names) +
                                ".");
}

// Every keyword must be one the strategy uses; normalize's mode must be known.
void check_parameters(const strategy_parameters& s, const nb::kwargs& params) {
    // Looks at the keywords without storing anything, and stops at the first wrong one. preprocess
    // calls it before converting values, so an unwanted keyword is reported as such even when its
    // value has the wrong type too.
    for (auto [key, value] : params) {
        const std::string name = nb::cast<std::string>(key);
        const auto& used = s.parameters;
        // For detrend with window=5 the message ends in "it takes no parameters."; for savgol with
        // window=5 it names 'window_length' and 'polyorder'.
        if (std::find(used.begin(), used.end(), name) == used.end())
            throw std::invalid_argument("Strategy '" + std::string(s.strategy) + "' does not use '" + name + "'; " +
                                        (used.empty() ? std::string("it takes no parameters.")
                                                      : "its parameters are " + choices(used, " and ") + "."));
        // Only normalize lists 'mode' in the table, so this point is not reached with that name
        // for another strategy.
        if (name == "mode") {
            const std::vector<std::string> modes{"max", "zscore", "minmax"};
            std::string mode;
            // A mode that is not a str fails the cast and passes here without an error.
            // set_preprocess_parameter then refuses it with a TypeError, which fits better than
            // calling it an unknown mode.
            if (nb::try_cast(value, mode) && std::find(modes.begin(), modes.end(), mode) == modes.end())
                throw std::invalid_argument("Unknown normalization mode: '" + mode + "'. Choose from " +
                                            choices(modes) + ".");
        }
    }
}

// Both spellings of preprocess end here: the core checks the values and
// leaves X unchanged when it refuses one.
void run_preprocess(sam_dataset& d, const std::string& strategy, const preprocess_params& params) {
    // The exclusive lock keeps readers out while the rows are rewritten; 'gate' even changes their
    // length. The strategy and parameters are plain C++ values, so nothing in the call needs the
    // interpreter lock.
    released(d, access::exclusive, [&] { d.preprocess(strategy, params); });
}

// A keyword of preprocess into its member; TypeError for a value of another type.
void set_preprocess_parameter(preprocess_params& p, const std::string& name, nb::handle value) {
    // The type of the member picks the conversion, so one lambda serves the numbers, the ints and
    // the mode string. A failed cast becomes a TypeError naming the keyword and the kind expected,
    // instead of a bare cast error.
    const auto assign = [&](auto& member, const char* kind) {
        if (!nb::try_cast(value, member)) throw nb::type_error(("preprocess: '" + name + "' must be " + kind).c_str());
    };
    // The chain ends without an else, so an unknown name would leave p as it is and say nothing.
    // That is why check_parameters has to run first, as it does in preprocess.
    if (name == "cutoff") assign(p.cutoff, "a number");
    else if (name == "cutoff_low") assign(p.cutoff_low, "a number");
    else if (name == "cutoff_high") assign(p.cutoff_high, "a number");
    else if (name == "fs") assign(p.fs, "a number");
    else if (name == "mode") assign(p.mode, "a str");
    else if (name == "window_length") assign(p.window_length, "an int");
    else if (name == "polyorder") assign(p.polyorder, "an int");
    else if (name == "kernel_size") assign(p.kernel_size, "an int");
    else if (name == "start") assign(p.start, "an int");
    else if (name == "end") assign(p.end, "an int");
    else if (name == "window") assign(p.window, "an int");
}

// The public spelling, which works in a fixed order: find the strategy, check the keyword names,
// convert the values, run. The first three steps touch neither the dataset nor its lock, so a
// mistake in the arguments is reported without waiting for another thread's work on it.
void preprocess(sam_dataset& d, const std::string& strategy, const nb::kwargs& params) {
    check_parameters(known_strategy(strategy), params);
    // Begins with the defaults of preprocess_params, so a keyword left out has the same value as
    // in _preprocess, whose bound defaults come from the same struct.
    preprocess_params converted;
    for (auto [key, value] : params) set_preprocess_parameter(converted, nb::cast<std::string>(key), value);
    run_preprocess(d, strategy, converted);
}

// Unknown names are an IndexError here (SAMLabels.relabel and the public
// relabel make them a KeyError).
void relabel_entry(sam_dataset& d, const nb::dict& mapping) {
    // The dict is read in full while the interpreter lock is held. After that only the converted
    // mapping is used, because the released call must not touch Python objects.
    const relabel_mapping converted = mapping_from_python(mapping);
    released(d, access::exclusive, [&] { d.relabel(converted); });
}

// Keys and values must be ints or strs (the entry point calls anything else a
// "bad cast"); a name that no label carries is a KeyError, as for
// SAMLabels.relabel.
void relabel(sam_dataset& d, const nb::dict& mapping) {
    // Both sides of every pair are checked before relabeling starts, so a wrong type in the last
    // pair leaves the labels unchanged.
    for (auto [key, value] : mapping)
        for (nb::handle item : {key, value})
            if (!PyLong_Check(item.ptr()) && !PyUnicode_Check(item.ptr()))
                throw nb::type_error("relabel: mapping keys and values must be int or str");
    // nanobind would turn std::out_of_range into an IndexError, which is what _relabel gives its
    // callers. Catching it here makes it a KeyError, the natural error for a failed lookup by
    // name. The try surrounds the whole released call, so the locks have been restored by the time
    // the handler runs.
    try {
        relabel_entry(d, mapping);
    } catch (const std::out_of_range& e) {
        throw nb::key_error(e.what());
    }
}

// (row, label): the row as a new float32 array, the label as int or None.
nb::tuple item(const sam_dataset& d, std::int64_t index) {
    // With 10 rows, -1 becomes row 9, while 10 and -11 throw std::out_of_range, which Python sees
    // as IndexError. Python's fallback iteration over __getitem__ relies on that same error to
    // know where to stop.
    const std::size_t row = python_index(index, d.num_samples(), messages::dataset_index);
    // One row, read from memory or, on a lazily opened dataset, from the file.
    std::vector<float> values(d.maxlen());
    // read_row receives a bare pointer and cannot check the space behind it, so the vector must
    // already have maxlen elements. The caller holds the shared lock through all of this function,
    // which keeps maxlen from changing between the allocation and the read.
    d.read_row(row, values.data());
    // The vector is moved into the numpy array, so the caller owns a new row and may write to it
    // without changing X.
    nb::object x = nb::cast(owned(std::move(values)));
    if (!d.labels) return nb::make_tuple(x, nb::none());
    // Guards the element access below, which makes no bounds check of its own, in case the label
    // list is shorter than X.
    if (row >= d.labels->size()) throw std::invalid_argument("Data mismatch: fewer labels than rows.");
    return nb::make_tuple(x, static_cast<int>(d.labels->labels[row]));
}

std::string dataset_repr(const sam_dataset& d) {
    // Built from counts alone, without touching X, so printing a lazily opened dataset does not
    // ask for its signals. Two cubes of 1000 rows in all, still on disk, begin as <SAMDataset 1000
    // rows x 512 samples, 2 cubes, lazy.
    std::string text = "<SAMDataset " + std::to_string(d.num_samples()) + " rows x " + std::to_string(d.maxlen()) +
                       " samples, " + std::to_string(d.cube_shapes.size()) + " cube" +
                       (d.cube_shapes.size() == 1 ? "" : "s") + (d.loaded() ? "" : ", lazy");
    // The presence of labels decides the wording here, not the separate unsupervised flag.
    if (d.labels)
        text += ", supervised; labels: " + counts_text(d.labels->class_distribution());
    else
        text += ", unsupervised";
    // Z is mentioned only when it is set, as rows by columns; for example "; Z 1000 x 5" for five
    // features.
    if (d.Z) text += "; Z " + std::to_string(d.Z->rows()) + " x " + std::to_string(d.Z->cols());
    return text + ">";
}


// ---- provenance, splits and appends ----------------------------------------------

nb::list cube_headers(const sam_dataset& d) {
    // The list has one entry per cube, counted by cube_shapes. The provenance list may be shorter
    // or have empty entries, and None stands in for both cases, so positions always line up with
    // cube ids.
    nb::list out;
    for (std::size_t i = 0; i < d.cube_shapes.size(); ++i) {
        // The length test comes first because it protects the element access after it.
        const bool known = i < d.provenance.size() && d.provenance[i];
        // The header is cast from an lvalue, which makes nanobind copy it. Editing a header taken
        // from this list therefore leaves the dataset's own provenance alone.
        out.append(known ? nb::cast(d.provenance[i]->header) : nb::none());
    }
    return out;
}

nb::list cube_sources(const sam_dataset& d) {
    // Follows the same rule as cube_headers: one entry per cube, and None where the provenance is
    // short or empty, so the two lists can be walked side by side.
    nb::list out;
    for (std::size_t i = 0; i < d.cube_shapes.size(); ++i) {
        if (i < d.provenance.size() && d.provenance[i]) {
            nb::dict source;
            // A new dict is made for each cube, so a caller who changes one affects neither the
            // dataset nor the next call.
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

// The Python type decides the meaning: an int is a number of cubes or rows, a float is a fraction.
// So 1 asks for one item, while 1.0 is read as a fraction. numpy.float64 passes because it derives
// from float; numpy.int64 does not derive from int and is refused with a TypeError.
split_size size_from_python(nb::handle test_size) {
    // bool is an int subclass, but True as a size is a mistake.
    if (PyBool_Check(test_size.ptr()) || !(PyLong_Check(test_size.ptr()) || PyFloat_Check(test_size.ptr())))
        throw nb::type_error("test_size must be a float fraction or an int count");
    split_size size;
    // Records which of the two fields below is meant, as the other one keeps its default.
    size.count_given = PyLong_Check(test_size.ptr());
    if (size.count_given) {
        int overflow = 0;
        // This variant reports a value beyond 64 bits through the flag instead of raising a Python
        // error, which leaves room for a message naming the argument. The result is judged by the
        // flag alone, because -1 is also an ordinary value. 2**63 sets the flag; a negative count
        // does not and is passed on.
        size.count = PyLong_AsLongLongAndOverflow(test_size.ptr(), &overflow);
        if (overflow != 0)
            throw std::invalid_argument("test_size=" + nb::cast<std::string>(nb::str(test_size)) +
                                        " does not fit a 64-bit count");
    } else
        size.fraction = nb::cast<double>(test_size);
    return size;
}

// Checks and converts the arguments first, then runs the core split with the lock held, so a bad
// argument leaves the indices as they were.
nb::tuple split(sam_dataset& d, nb::handle test_size, const std::string& by, bool stratify, std::uint64_t seed) {
    split_options options;
    options.test_size = size_from_python(test_size);
    // This has to come before the next line, where any word other than 'cube' would otherwise
    // quietly mean a split by rows.
    if (by != "cube" && by != "row") throw std::invalid_argument("by must be 'cube' or 'row', not '" + by + "'.");
    options.by_cube = by == "cube";
    options.stratify = stratify;
    options.seed = seed;
    // Needs the exclusive lock although it returns a result, because the split is also stored in
    // the dataset as its train and test indices.
    split_result result = released(d, access::exclusive, [&] { return d.split(options); });
    // The arrays take over the buffers of the returned result, not those of the dataset, so
    // writing into them does not change train_indices or test_indices.
    return nb::make_tuple(owned(std::move(result.train)), owned(std::move(result.test)));
}

// Matches the exact lower-case words. Called at the start of append, so a misspelled policy is
// reported before any file is opened.
duplicate_policy duplicate_policy_from(const std::string& text) {
    if (text == "skip") return duplicate_policy::skip;
    if (text == "error") return duplicate_policy::error;
    if (text == "keep") return duplicate_policy::keep;
    throw std::invalid_argument("duplicates must be 'skip', 'error' or 'keep', not '" + text + "'.");
}

// append_to_h5samd on the dataset's file, then the dataset reloaded from it.
std::size_t append(sam_dataset& d, const std::vector<path_arg>& input_paths, const std::string& duplicates,
                   std::optional<bool> unsupervised, nb::handle progress, bool strict,
                   const std::optional<std::vector<std::string>>& sources) {
    // These three conversions need the interpreter lock and so come before the released call. They
    // are also the cheap checks, made before the dataset's lock is requested.
    const duplicate_policy policy = duplicate_policy_from(duplicates);
    const conversion_progress report = progress_from_python(progress);
    const std::vector<std::filesystem::path> inputs = to_fs_paths(input_paths);
    // One exclusive lock covers the append and the reload, so no other thread sees the dataset
    // describing the old file while the file already has the new cubes. The progress callable runs
    // inside this lock, and would wait on itself if it used the dataset.
    return released(d, access::exclusive, [&] {
        // Checked under the lock, because the file path is part of the state that another append
        // or reload replaces.
        if (d.file.empty())
            throw std::invalid_argument(
                "append: this dataset was not loaded from a .h5samd file; save it and load it first "
                "(SAMDataset.load).");
        // A copy, not a reference: the assignment below replaces the dataset, and its file member
        // along with it.
        const std::filesystem::path file = d.file;
        const append_result appended = append_to_h5samd(file, inputs, policy, unsupervised, report, strict,
                                                             sources.value_or(std::vector<std::string>{}));
        // When no cube was added, for instance because all inputs were skipped as duplicates, the
        // reload is left out and changes made in memory survive. The second argument is mmap: a
        // dataset opened lazily whose X has been used since counts as loaded and is read back in
        // full. It is evaluated before the assignment, so it describes the old state.
        if (!appended.added.empty()) d = sam_dataset::load(file, !d.loaded());  // as it was loaded
        return appended.added.size();
    });
}

// Row numbers, or std::nullopt for None (every row).
std::optional<std::vector<std::int64_t>> optional_rows(sam_dataset& d, nb::handle indices) {
    // An empty optional means every row, while an empty list of indices stays an empty selection.
    // Only class_counts and class_weights use this reading of None; batches and stats take None as
    // the training rows.
    if (indices.is_none()) return std::nullopt;
    return rows_from_python(d, indices, "indices");
}

// ---- registration --------------------------------------------------------------

// Z or V: a view, or None; set from None or a float32 matrix with one row per sample.
void def_optional_matrix(nb::class_<sam_dataset>& cls, const char* name,
                         std::optional<array2d<float>> sam_dataset::*member, const char* getter_sig, const char* doc) {
    // The member pointer and the name are captured by value, so one function can bind any optional
    // matrix whose setter needs no side effects. The name is kept as a bare pointer for use in
    // error messages and must therefore be a string literal or live as long as the module.
    cls.def_prop_rw(
        name,
        [member](nb::pointer_and_handle<sam_dataset> self) {
            // Uses locked and not released, because making the view creates Python objects and
            // needs the interpreter lock.
            return locked(*self.p, access::shared, [&] { return optional_view(self.p->*member, self.h); });
        },
        [member, name](sam_dataset& d, const std::optional<in_array_2d<float>>& value) {
            // nanobind has already converted the argument to a float32 array, so the check and the
            // copy can run without the interpreter lock. Both happen under the exclusive lock, so
            // the row count checked is the one the matrix is stored with.
            released(d, access::exclusive, [&] { d.*member = matrix_from_python(name, value, d); });
        },
        nb::for_getter(nb::sig(getter_sig)), doc);
}

// Binds the attributes. The simple ones go through locked_call in shared mode, as their reads are
// too short to be worth releasing the interpreter lock. Those that compute one entry per row or
// per cube use released_call instead.
void register_properties(nb::class_<sam_dataset>& cls) {
    // The loaded mode brings X into memory if it is still on disk, so merely reading this property
    // ends the lazy state. The result is a writable view and not a copy: changing its elements
    // changes the dataset.
    cls.def_prop_ro(
        "X", locked_call<access::loaded, form::view>([](sam_dataset& d) -> array2d<float>& { return d.X; }),
        nb::rv_policy::automatic,  // the view keeps the dataset alive itself
        "Signal matrix (num_samples, maxlen) float32.");
    // Returns a pointer into the dataset, so edits made through the Python object act on the
    // dataset's own labels. reference_internal keeps the dataset alive as long as that object
    // exists. A null pointer becomes None.
    cls.def_prop_ro(
        "labels", [](sam_dataset& d) { return d.labels ? &*d.labels : nullptr; },
        nb::rv_policy::reference_internal, nb::for_getter(nb::sig("def labels(self) -> SAMLabels | None")),
        "Merged labels, or None for unsupervised datasets.");
    // Written out instead of using def_optional_matrix because the setter has to go through set_Z,
    // which also drops the column names. Assigning the member directly would leave names that
    // belong to the previous matrix.
    cls.def_prop_rw(
        "Z",
        [](nb::pointer_and_handle<sam_dataset> self) {
            return locked(*self.p, access::shared, [&] { return optional_view(self.p->Z, self.h); });
        },
        [](sam_dataset& d, const std::optional<in_array_2d<float>>& value) {
            released(d, access::exclusive, [&] { d.set_Z(matrix_from_python("Z", value, d)); });
        },
        nb::for_getter(nb::sig("def Z(self) -> numpy.typing.NDArray[numpy.float32] | None")),
        "Transformed feature matrix (float32), or None.  Setting it drops ``Z_names``.");
    // The getter returns a new Python list, so appending to it does not change the dataset; the
    // whole list has to be assigned. The setter calls set_Z_names instead of writing the member,
    // which leaves the checks to the core.
    cls.def_prop_rw(
        "Z_names", locked_call<access::shared>([](const sam_dataset& d) { return d.Z_names; }),
        [](sam_dataset& d, const std::vector<std::string>& names) {
            locked(d, access::exclusive, [&] { d.set_Z_names(names); });
        },
        Z_names_doc);
    // V has no names or other data that depend on it, so the plain assignment of
    // def_optional_matrix is enough.
    def_optional_matrix(cls, "V", &sam_dataset::V, "def V(self) -> numpy.typing.NDArray[numpy.float32] | None",
                        "Optional extra per-sample vectors (num_samples, features) float32, or None.");
    cls.def_prop_ro(
        "unsupervised", locked_call<access::shared>([](const sam_dataset& d) { return d.unsupervised; }),
        "Whether the dataset carries no labels.");
    cls.def_prop_ro(
        "pad_value", locked_call<access::shared>([](const sam_dataset& d) { return d.pad_value; }),
        "Value used to pad shorter scans.");
    cls.def_prop_ro("num_samples", locked_call<access::shared>(&sam_dataset::num_samples),
                    "Total number of signals across all cubes.");
    cls.def_prop_ro("num_features", locked_call<access::shared>(&sam_dataset::num_features),
                    nb::for_getter(nb::sig("def num_features(self) -> int | None")),
                    "Number of columns of ``Z``, or None if not set.");
    cls.def_prop_ro("chunk_rows", locked_call<access::shared>(&sam_dataset::chunk_rows),
                    "Rows per chunk of ``X`` in its file (while it is on disk), else in a file ``save`` would write: "
                    "the block size that reads and exports of whole chunks use.");
    cls.def_prop_ro("maxlen", locked_call<access::shared>(&sam_dataset::maxlen),
                    "Common (padded) scan length of ``X``.");
    cls.def_prop_ro("num_classes", locked_call<access::shared>(&sam_dataset::num_classes),
                    "Number of labeled classes.");
    cls.def_prop_ro(
        "cube_shapes", locked_call<access::shared>([](const sam_dataset& d) { return d.cube_shapes; }),
        "Spatial shape ``(nlines, cols)`` of each cube.");
    cls.def_prop_ro(
        "cube_resolutions", locked_call<access::shared>([](const sam_dataset& d) { return d.cube_resolutions; }),
        "Lateral resolution (um/pixel) of each cube.");
    cls.def_prop_ro(
        "scanlens", locked_call<access::shared>([](const sam_dataset& d) { return d.scanlens; }),
        "Original scan length of each cube.");
    // The getter copies while the shared lock is held, so the array is consistent even if another
    // thread splits the dataset right after. The setter keeps the interpreter lock because it
    // reads the Python argument, and validates and assigns under one exclusive lock.
    cls.def_prop_rw(
        "train_indices", locked_call<access::shared>([](const sam_dataset& d) { return copy_of(d.train_indices); }),
        [](sam_dataset& d, const index_input& v) {
            locked(d, access::exclusive, [&] { d.train_indices = row_indices_from_python("train_indices", v, d); });
        },
        nb::for_getter(nb::rv_policy::automatic),
        "Row indices of ``X`` used for training.  Returns a fresh copy: in-place numpy mutation is not persisted.");
    // Works like train_indices, but the two setters are independent: assigning one list does not
    // take its rows out of the other, so a caller who sets them by hand must keep them disjoint.
    cls.def_prop_rw(
        "test_indices", locked_call<access::shared>([](const sam_dataset& d) { return copy_of(d.test_indices); }),
        [](sam_dataset& d, const index_input& v) {
            locked(d, access::exclusive, [&] { d.test_indices = row_indices_from_python("test_indices", v, d); });
        },
        nb::for_getter(nb::rv_policy::automatic),
        "Row indices of ``X`` used for testing.  Returns a fresh copy: in-place numpy mutation is not persisted.");
    cls.def_prop_rw(
        "shuffled", locked_call<access::shared>([](const sam_dataset& d) { return d.shuffled; }),
        [](sam_dataset& d, bool v) { locked(d, access::exclusive, [&] { d.shuffled = v; }); },
        "Whether the last split randomized the sample indices (informational; reset to False on load).");
    // Bound directly, without one of the call wrappers, because spatial_recarray takes the lock
    // itself for just the part that reads the dataset.
    cls.def_prop_ro("spatial", &spatial_recarray, nb::for_getter(nb::sig("def spatial(self) -> numpy.recarray")),
                    "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.");
    cls.def_prop_ro("dataset_label_names", locked_call<access::shared>(&sam_dataset::label_names),
                    "The list of class label names (requires labels).");
    // Computed anew at each access and handed over without a copy, so code that needs the ids in a
    // loop should keep the array. cube_ids and groups are bound to the same core function and
    // return equal values.
    cls.def_prop_ro(
        "handler_ids",
        released_call<access::shared, form::owned>(&sam_dataset::cube_ids),
        nb::rv_policy::automatic,
        nb::for_getter(nb::sig("def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]")),
        "Cube id of each signal (int32).");
    cls.def_prop_ro("cube_counts", released_call<access::shared>(&sam_dataset::cube_counts),
                    "Number of signals per cube id.");
}

void register_methods(nb::class_<sam_dataset>& cls) {
    // The default values shown in Python are read from this instance, so the struct is the one
    // place to change them for both spellings of preprocess.
    const preprocess_params defaults;
    // The flat form, in which all keywords have a default and any mix is accepted. Unlike
    // preprocess, it does not check whether the strategy uses what was passed; only the core's own
    // checks apply.
    cls.def(
        "_preprocess",
        [](sam_dataset& d, const std::string& strategy, double cutoff, double cutoff_low, double cutoff_high,
           double fs, std::string mode, std::int64_t window_length, std::int64_t polyorder,
           std::int64_t kernel_size, std::int64_t start, std::int64_t end, std::int64_t window) {
            // The braces fill preprocess_params by position, so this list has to follow the order
            // of its members. Several neighbours have the same type, and swapping two of them
            // would still compile.
            run_preprocess(d, strategy, {cutoff, cutoff_low, cutoff_high, fs, std::move(mode), window_length,
                                         polyorder, kernel_size, start, end, window});
        },
        nb::arg("strategy"), nb::arg("cutoff") = defaults.cutoff, nb::arg("cutoff_low") = defaults.cutoff_low,
        nb::arg("cutoff_high") = defaults.cutoff_high, nb::arg("fs") = defaults.fs, nb::arg("mode") = defaults.mode,
        nb::arg("window_length") = defaults.window_length, nb::arg("polyorder") = defaults.polyorder,
        nb::arg("kernel_size") = defaults.kernel_size, nb::arg("start") = defaults.start,
        nb::arg("end") = defaults.end, nb::arg("window") = defaults.window, entry_preprocess_doc);
    // Uses the loaded mode because a cube is cut out of X, which may still be on disk. The
    // matching methods for Z, V and the labels need only the shared mode.
    cls.def("get_cube_X", released_call<access::loaded, form::owned>(&sam_dataset::get_cube_X),
        nb::sig("def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
        "Cube ``idx`` as a (nlines, cols, scanlen) float32 array.");
    cls.def("get_cube_Z", released_call<access::shared, form::owned>(&sam_dataset::get_cube_Z),
        nb::sig("def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
        "Cube ``idx`` of the transformed features ``Z``.");
    cls.def("get_cube_V", released_call<access::shared, form::owned>(&sam_dataset::get_cube_V),
        nb::sig("def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
        "Cube ``idx`` of the extra per-sample vectors ``V``.");
    cls.def("get_cube_labels", released_call<access::shared, form::owned>(&sam_dataset::get_cube_labels),
        nb::sig("def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]"),
        "Cube ``idx`` labels as a (nlines, cols) int8 array.");
    cls.def("class_distribution", released_call<access::shared>(&sam_dataset::class_distribution),
            "Counts of each label name across the dataset (requires labels).");
    // Bound with an explicit signature text because the label may be given either as a number or
    // as a name, and both reach the core through the one parameter.
    cls.def("to_binary", released_call<access::shared, form::owned>(&sam_dataset::to_binary),
        nb::arg("positive_label"),
        nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
        "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric value or a "
        "name.");
    cls.def("to_one_hot", released_call<access::shared, form::owned>(&sam_dataset::to_one_hot),
        nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
        "One-hot matrix (num_samples, num_classes) float32.");
    // Unknown names raise IndexError here (SAMLabels.relabel turns them into KeyError).
    cls.def("_relabel", &relabel_entry,
        "Remap the dataset labels according to ``mapping``.");
}

// Binds what works row by row or describes features. None of these members takes the loaded mode
// that X, save and copy use, so a lazily opened dataset can pass through them with X left on disk.
void def_rows(nb::class_<sam_dataset>& cls) {
    cls.def_prop_ro("loaded", locked_call<access::shared>(&sam_dataset::loaded),
                    "Whether ``X`` is in memory (False for a dataset opened with ``mmap=True`` until ``X`` is "
                    "first used).");
    cls.def(
        "read_rows",
        [](sam_dataset& d, nb::handle indices) {
            // The selection is resolved with the interpreter lock held, and the reading below runs
            // without it. The dataset's lock is free between the two steps, so the range of the
            // numbers has to be judged by the read itself.
            const std::vector<std::int64_t> rows = rows_from_python(d, indices, "indices");
            return owned(released(d, access::shared, [&] { return d.read_rows(rows); }));
        },
        nb::arg("indices"),
        nb::sig("def read_rows(self, indices: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]"),
        read_rows_doc);
    cls.def(
        "_row_indices",
        [](sam_dataset& d, nb::handle indices) {
            // Gives Python code the same reading of indices that read_rows and batches use. On 3
            // rows, [True, False, True] comes back as [0, 2], and integers keep their order and
            // repeats.
            std::vector<std::int64_t> rows = rows_from_python(d, indices, "indices");
            // rows_from_python checks the length of a mask but not the range of integers, so that
            // check is made here, against the row count at this moment.
            locked(d, access::shared, [&] { check_row_indices(rows, d.num_samples()); });
            return owned(std::move(rows));
        },
        nb::arg("indices"),
        nb::sig("def _row_indices(self, indices: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.int64]"),
        "The row numbers ``indices`` selects, as ``read_rows`` and ``batches`` read them: int64, in range.");
    // The defaults appear twice, as nb::arg values that take effect and in the signature text that
    // is only displayed, so both need the same edit.
    cls.def("batches", &make_batches, nb::arg("batch_size"), nb::arg("indices") = nb::none(),
            nb::arg("shuffle") = true, nb::arg("seed") = nb::none(), nb::arg("drop_last") = false,
            nb::arg("shuffle_chunks") = 8,
            nb::sig("def batches(self, batch_size: int, indices: numpy.typing.ArrayLike | None = None, shuffle: bool "
                    "= True, seed: int | None = None, drop_last: bool = False, shuffle_chunks: int = 8) -> "
                    "BatchIterator"),
            batches_doc);
    // The shared mode is enough, as the call writes to a file and only reads the dataset. Other
    // readers can go on meanwhile, while a transform or an assignment to Z has to wait.
    cls.def(
        "save_features",
        [](sam_dataset& d, const path_arg& path) { released(d, access::shared, [&] { d.save_features(path); }); },
        nb::arg("path"), save_features_doc);
    cls.def(
        "transform",
        [](sam_dataset& d, nb::handle features, std::int64_t batch_size, const nb::kwargs& params) {
            // Parsed before the lock is requested, so a misspelled keyword fails at once and
            // leaves the present Z alone.
            const feature_params converted = transform_params(features, batch_size, params);
            // Exclusive for the whole computation, because it ends by replacing Z. Other threads
            // that want to read this dataset wait until it is done, though the interpreter itself
            // stays free for them.
            released(d, access::exclusive, [&] { d.transform(converted); });
        },
        nb::arg("features") = nb::none(), nb::arg("batch_size") = 4096, nb::arg("params"),
        nb::sig("def transform(self, features: str | collections.abc.Sequence[str] | None = None, batch_size: int "
                "= 4096, **params: float | int | str | tuple[float, float] | None) -> None"),
        transform_doc);
    // Static, as it works on the caller's matrix and involves no dataset, hence the released call
    // without an object to lock.
    cls.def_static(
        "features_of",
        [](const in_array_2d<float>& rows, nb::handle features, std::int64_t batch_size, const nb::kwargs& params) {
            const feature_params converted = transform_params(features, batch_size, params);
            // A plain pointer with two sizes, which can be used without the interpreter lock. It
            // does not own the data; the rows argument does, and it lives until the call returns.
            const array2d_view<float> view{rows.data(), rows.shape(0), rows.shape(1)};
            return owned(released([&] { return row_features(view, converted); }));
        },
        nb::arg("rows"), nb::arg("features") = nb::none(), nb::arg("batch_size") = 4096, nb::arg("params"),
        nb::sig("def features_of(rows: numpy.typing.NDArray[numpy.float32], features: str | "
                "collections.abc.Sequence[str] | None = None, batch_size: int = 4096, **params: float | int | None) "
                "-> numpy.typing.NDArray[numpy.float32]"),
        features_of_doc);
    cls.def_static(
        "feature_names",
        [](nb::handle features, const nb::kwargs& params) {
            // Without any arguments the answer is the core's full list of names. As soon as one is
            // given, the names are worked out from the parsed arguments, as for a call of
            // transform.
            if (features.is_none() && params.size() == 0) return feature_names();
            // No rows are read here, so 4096 only fills the batch size that transform_params
            // requires.
            return feature_columns(transform_params(features, 4096, params));
        },
        nb::arg("features") = nb::none(), nb::arg("params"),
        nb::sig("def feature_names(features: str | collections.abc.Sequence[str] | None = None, **params: float | "
                "int | str | tuple[float, float] | None) -> list[str]"),
        "Names of the features ``transform`` computes, in the order it computes them by default.  Given the "
        "arguments of a ``transform`` call (``features``, ``gate``, ...), the names of the columns of the ``Z`` "
        "it computes (checked as ``transform`` checks them); ``Z_names`` keeps those of the last one.");
    cls.def_static(
        "_feature_columns",
        [](nb::handle features, const nb::kwargs& params) {
            // Differs from feature_names when called without arguments: features=None is still
            // resolved through feature_columns, which gives the columns of a default transform.
            // The 1 is just a valid batch size, as no rows are read.
            return feature_columns(transform_params(features, 1, params));
        },
        nb::arg("features") = nb::none(), nb::arg("params"),
        nb::sig("def _feature_columns(features: str | collections.abc.Sequence[str] | None = None, **params: float | "
                "int | str | tuple[float, float] | None) -> list[str]"),
        "The names of the columns ``transform`` (and ``features_of``) computes with these arguments, in order "
        "(the default columns when ``features`` is None).");
}

// Binds cube ids, provenance, splits, class statistics and append. The methods that select rows
// resolve their Python arguments first, run the core without the interpreter lock, and build the
// lists, tuples and dicts only after it is held again.
void def_growth(nb::class_<sam_dataset>& cls) {
    cls.def_prop_ro("cube_ids", released_call<access::shared, form::owned>(&sam_dataset::cube_ids),
                    nb::rv_policy::automatic,
                    nb::for_getter(nb::sig("def cube_ids(self) -> numpy.typing.NDArray[numpy.int32]")),
                    "Cube index of every row (int32, one per row of ``X``).");
    cls.def_prop_ro("groups", released_call<access::shared, form::owned>(&sam_dataset::cube_ids),
                    nb::rv_policy::automatic,
                    nb::for_getter(nb::sig("def groups(self) -> numpy.typing.NDArray[numpy.int32]")),
                    "The cube of every row, as groups for scikit-learn's ``GroupKFold`` (same as ``cube_ids``).");
    // cube_headers and cube_sources fill Python lists as they go, so they must be bound with
    // locked_call. released_call would run them without the interpreter lock.
    cls.def_prop_ro("cube_headers", locked_call<access::shared>(&cube_headers),
                    nb::for_getter(nb::sig("def cube_headers(self) -> list[SAMHeader | None]")), cube_headers_doc);
    cls.def_prop_ro("cube_sources", locked_call<access::shared>(&cube_sources),
                    nb::for_getter(nb::sig("def cube_sources(self) -> list[dict[str, str] | None]")),
                    cube_sources_doc);
    cls.def("get_cube_scan", released_call<access::shared>(&sam_dataset::get_cube_scan),
            nb::sig("def get_cube_scan(self, idx: int, /) -> SAMScan"), get_cube_scan_doc);
    // Everything after test_size is keyword-only, so a call cannot pass the seed or the stratify
    // flag by position and mix them up. The seed defaults to 0 instead of None, so repeated calls
    // with the defaults give the same split.
    cls.def("split", &split, nb::arg("test_size") = 0.2, nb::kw_only(), nb::arg("by") = "cube",
            nb::arg("stratify") = false, nb::arg("seed") = 0,
            nb::sig("def split(self, test_size: float | int = 0.2, *, by: str = 'cube', stratify: bool = False, "
                    "seed: int = 0) -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]"),
            split_doc);
    cls.def(
        "saved_split",
        [](const sam_dataset& d) -> nb::object {
            // Copies the stored split while the lock is held. The arrays below are then made from
            // the copy's buffers, so they share nothing with the dataset.
            std::optional<stored_split> kept = locked(d, access::shared, [&] { return d.saved_split; });
            if (!kept) return nb::none();
            return nb::make_tuple(owned(std::move(kept->train)), owned(std::move(kept->test)));
        },
        nb::sig("def saved_split(self) -> tuple[numpy.typing.NDArray[numpy.int64], "
                "numpy.typing.NDArray[numpy.int64]] | None"),
        saved_split_doc);
    cls.def(
        "group_kfold",
        [](sam_dataset& d, std::int64_t n_splits, bool stratify, std::uint64_t seed) {
            // A negative number of folds becomes 0 and is refused by the core together with other
            // counts that are too small.
            const std::size_t folds = count_arg(n_splits);
            std::vector<split_result> result =
                released(d, access::shared, [&] { return d.group_kfold(folds, stratify, seed); });
            nb::list out;
            // The folds are taken by non-const reference so that their vectors can be moved into
            // numpy instead of copied. The result is used for nothing else afterwards.
            for (split_result& fold : result)
                out.append(nb::make_tuple(owned(std::move(fold.train)), owned(std::move(fold.test))));
            return out;
        },
        nb::arg("n_splits"), nb::kw_only(), nb::arg("stratify") = false, nb::arg("seed") = 0,
        nb::sig("def group_kfold(self, n_splits: int, *, stratify: bool = False, seed: int = 0) -> "
                "list[tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.int64]]]"),
        group_kfold_doc);
    cls.def(
        "class_counts",
        [](sam_dataset& d, nb::handle indices) {
            // None stays an empty optional and counts every row, not just the training rows.
            const auto rows = optional_rows(d, indices);
            return owned(released(d, access::shared, [&] { return d.class_counts(rows); }));
        },
        nb::arg("indices") = nb::none(),
        nb::sig("def class_counts(self, indices: numpy.typing.ArrayLike | None = None) -> "
                "numpy.typing.NDArray[numpy.int64]"),
        class_counts_doc);
    cls.def(
        "class_weights",
        [](sam_dataset& d, nb::handle indices, const std::string& kind) {
            const auto rows = optional_rows(d, indices);
            return owned(released(d, access::shared, [&] { return d.class_weights(rows, kind); }));
        },
        nb::arg("indices") = nb::none(), nb::arg("kind") = "balanced",
        nb::sig("def class_weights(self, indices: numpy.typing.ArrayLike | None = None, kind: str = 'balanced') "
                "-> numpy.typing.NDArray[numpy.float64]"),
        class_weights_doc);
    cls.def(
        "stats",
        [](sam_dataset& d, nb::handle indices, const std::string& per, std::int64_t batch_size) {
            // Here None means the training rows, since these statistics are meant for fitting a
            // scaler, which should not see the test side. The list is copied under the lock, and
            // the lock is taken again for the computation.
            std::vector<std::int64_t> rows = indices.is_none()
                                                 ? locked(d, access::shared, [&] { return d.train_indices; })
                                                 : rows_from_python(d, indices, "indices");
            const std::size_t batch = count_arg(batch_size);
            row_statistics result = released(d, access::shared, [&] { return d.stats(rows, per, batch); });
            nb::dict out;
            // Each vector is moved into its array, so result must not be read for them again.
            // count is a plain number and is simply copied.
            out["mean"] = owned(std::move(result.mean));
            out["std"] = owned(std::move(result.std));
            out["min"] = owned(std::move(result.min));
            out["max"] = owned(std::move(result.max));
            out["count"] = result.count;
            return out;
        },
        nb::arg("indices") = nb::none(), nb::kw_only(), nb::arg("per") = "feature", nb::arg("batch_size") = 4096,
        nb::sig("def stats(self, indices: numpy.typing.ArrayLike | None = None, *, per: str = 'feature', "
                "batch_size: int = 4096) -> dict[str, typing.Any]"),
        stats_doc);
    // The arguments with .none() accept an explicit None as well as being left out. duplicates is
    // a plain string at this level and is turned into a policy inside append.
    cls.def("append", &append, nb::arg("paths"), nb::kw_only(), nb::arg("duplicates") = "skip",
            nb::arg("unsupervised").none() = nb::none(), nb::arg("progress").none() = nb::none(),
            nb::arg("strict") = false, nb::arg("sources").none() = nb::none(),
            nb::sig("def append(self, paths: collections.abc.Sequence[str | os.PathLike[str]], *, duplicates: str = "
                    "'skip', unsupervised: bool | None = None, progress: collections.abc.Callable[[int, int], "
                    "object] | None = None, strict: bool = False, sources: collections.abc.Sequence[str] | None = "
                    "None) -> int"),
            append_doc);
}

void def_protocol(nb::class_<sam_dataset>& cls) {
    // The strategy's keywords arrive as one kwargs object named params, so nanobind does not check
    // them. preprocess does that against the strategies() table.
    cls.def("preprocess", &preprocess, nb::arg("strategy"), nb::arg("params"),
            nb::sig("def preprocess(self, strategy: str, **params: float | int | str) -> None"), preprocess_doc);
    cls.def("relabel", &relabel, nb::arg("mapping"),
            nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"), relabel_doc);
    cls.def("__len__", locked_call<access::shared>(&sam_dataset::num_samples), "Number of rows (``num_samples``).");
    // Bound with the interpreter lock held, because item builds its arrays and the tuple itself
    // while it reads. For many rows read_rows suits better, as it takes the lock once for all of
    // them and lets other Python threads run.
    cls.def("__getitem__", locked_call<access::shared>(&item), nb::arg("index"),
            nb::sig("def __getitem__(self, index: int) -> tuple[numpy.typing.NDArray[numpy.float32], int | None]"),
            getitem_doc);
    cls.def("__repr__", locked_call<access::shared>(&dataset_repr));
}

}  // namespace

// Creates the class and attaches all its members. Construction, loading, saving and copying are
// bound here, and the helper functions add the rest to the same class object, so a member's place
// in them does not matter to Python.
void register_dataset(nb::module_& m) {
    nb::class_<sam_dataset> cls(m, "SAMDataset", class_doc);
    // build_dataset receives a pointer to storage that is not yet constructed, which is why it is
    // bound as __init__ and must either construct a dataset there or throw.
    cls.def("__init__", &build_dataset, nb::arg("handlers"), nb::arg("pad_value") = 0.0f,
            nb::arg("unsupervised") = nb::none(), nb::kw_only(), nb::arg("strict") = false, init_doc);
    cls.def_static(
        "load",
        [](const path_arg& path, bool mmap, bool restore_split) {
            // Loading and restoring run as one step on a local dataset that no other thread can
            // see, so no object lock is needed. If restore_split throws, the dataset just loaded
            // is discarded and the caller gets only the exception.
            return released([&] {
                sam_dataset d = sam_dataset::load(path, mmap);
                if (restore_split) d.restore_split();
                return d;
            });
        },
        nb::arg("path"), nb::arg("mmap") = false, nb::kw_only(), nb::arg("restore_split") = false, load_doc);
    // Takes the loaded mode because the whole of X is written, so saving a lazily opened dataset
    // first brings its signals into memory. save_features is the way to store Z and V without that
    // cost.
    cls.def(
        "save",
        [](sam_dataset& d, const path_arg& path) { released(d, access::loaded, [&] { d.save(path); }); },
        "Save the dataset to a .h5samd file, with ``Z_names`` and the dataset's split (see ``saved_split``).");
    // The copy is made under the same loaded mode as save, so copying a lazily opened dataset also
    // loads the original's X.
    cls.def("copy", released_call<access::loaded>(&sam_dataset::copy), "Return a deep copy of the dataset.");
    cls.def_static("convert_from_paths", &convert_and_load, nb::arg("input_paths"), nb::arg("output_path"),
                   nb::arg("pad_value") = 0.0f, nb::arg("unsupervised") = nb::none(), nb::arg("mmap") = false,
                   nb::kw_only(), nb::arg("progress").none() = nb::none(), nb::arg("strict") = false,
                   nb::sig("def convert_from_paths(input_paths: collections.abc.Sequence[str | os.PathLike[str]], "
                           "output_path: str | os.PathLike[str], pad_value: float = 0.0, unsupervised: bool | None "
                           "= None, mmap: bool = False, *, progress: collections.abc.Callable[[int, int], object] | "
                           "None = None, strict: bool = False) -> SAMDataset"),
                   convert_from_paths_doc);
    register_properties(cls);
    register_methods(cls);
    def_rows(cls);
    def_growth(cls);
    def_pickling(cls);
    def_protocol(cls);
}

}  // namespace orvane::bindings
