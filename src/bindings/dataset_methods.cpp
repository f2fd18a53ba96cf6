// The public SAMDataset surface beside its entry points: preprocess and
// relabel with their arguments checked, the sequence protocol (len, indexing
// to (row, label) pairs) and the repr.
//
// preprocess and relabel call the entry points `_preprocess` and `_relabel`
// through the instance, so both spellings always behave alike.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/dataset.hpp"
#include "bindings/repr.hpp"
#include "bindings/threading.hpp"

namespace orvane::bindings {

namespace {

// One entry of the keyword table: a strategy name and the keyword names it accepts. An empty
// parameters list means the strategy takes none. Nothing here marks a keyword as required, so 'lp'
// without cutoff passes check_parameters and is left to `_preprocess`.
struct strategy_parameters {
    const char* strategy;
    std::vector<std::string> parameters;
};

// Built on the first call and kept for the life of the program, so known_strategy can hand out
// references into it. The order of the entries is the order in which the error message lists the
// strategies.
const std::vector<strategy_parameters>& strategies() {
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
    // The separator goes in front of a name: nothing before the first, `last` before the final
    // one, a comma otherwise. The modes max, zscore and minmax become "'max', 'zscore' or
    // 'minmax'". A single name gets no separator because i == 0 is tested first, and an empty list
    // gives an empty string.
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + ("'" + names[i] + "'");
    return text;
}

// Exact, case-sensitive lookup by linear search. The reference returned points into the static
// table, so callers may keep it.
const strategy_parameters& known_strategy(const std::string& strategy) {
    std::vector<std::string> names;
    for (const strategy_parameters& s : strategies()) {
        if (strategy == s.strategy) return s;
        // Collected during the search: when no entry matches, the loop has passed the whole table
        // and the message below can name all strategies.
        names.emplace_back(s.strategy);
    }
    throw std::invalid_argument("Unknown preprocess strategy: '" + strategy + "'. Choose from " + choices(names) +
                                ".");
}

// Every keyword must be one the strategy uses; normalize's mode must be known.
void check_parameters(const strategy_parameters& s, const nb::kwargs& params) {
    // Stops at the first keyword that does not fit, in the order the caller gave them.
    for (auto [key, value] : params) {
        const std::string name = nb::cast<std::string>(key);
        const auto& used = s.parameters;
        // For 'gate' with window=5 the message ends in "its parameters are 'start' and 'end'.";
        // for 'detrend' it says that the strategy takes no parameters.
        if (std::find(used.begin(), used.end(), name) == used.end())
            throw std::invalid_argument("Strategy '" + std::string(s.strategy) + "' does not use '" + name + "'; " +
                                        (used.empty() ? std::string("it takes no parameters.")
                                                      : "its parameters are " + choices(used, " and ") + "."));
        // A keyword foreign to the strategy has already thrown, and in the table only normalize
        // lists mode, so no test of the strategy name is needed.
        if (name == "mode") {
            const std::vector<std::string> modes{"max", "zscore", "minmax"};
            std::string mode;
            // The cast must come first, as it fills `mode` for the search. A value that is not a
            // string fails the cast and is passed on to `_preprocess` without a verdict here.
            if (nb::try_cast(value, mode) && std::find(modes.begin(), modes.end(), mode) == modes.end())
                throw std::invalid_argument("Unknown normalization mode: '" + mode + "'. Choose from " +
                                            choices(modes) + ".");
        }
    }
}

void preprocess(nb::handle self, const std::string& strategy, const nb::kwargs& params) {
    // Both checks throw before the entry point is reached, so a misspelt strategy or keyword
    // cannot leave `X` half processed.
    check_parameters(known_strategy(strategy), params);
    self.attr("_preprocess")(strategy, **params);
}

// Keys and values must be ints or strs (the entry point calls anything else a
// "bad cast"); a name that no label carries is a KeyError, as for
// SAMLabels.relabel.
void relabel(nb::handle self, const nb::dict& mapping) {
    // The whole mapping is checked before `_relabel` runs, so a bad pair at the end does not
    // follow a partial rename. bool passes too, being a subclass of int; an empty mapping goes
    // straight through.
    for (auto [key, value] : mapping)
        for (nb::handle item : {key, value})
            if (!PyLong_Check(item.ptr()) && !PyUnicode_Check(item.ptr()))
                throw nb::type_error("relabel: mapping keys and values must be int or str");
    try {
        self.attr("_relabel")(mapping);
    } catch (nb::python_error& e) {
        // Only IndexError is translated; the bare throw passes other Python errors on unchanged,
        // such as the RuntimeError for a dataset without labels.
        if (!e.matches(PyExc_IndexError)) throw;
        throw nb::key_error(nb::cast<std::string>(nb::str(e.value())).c_str());
    }
}

// (row, label): the row as a new float32 array, the label as int or None.
nb::tuple item(const sam_dataset& d, std::int64_t index) {
    // Signed, so that a negative index can be added to it without wrapping around.
    const auto n = static_cast<std::int64_t>(d.num_samples());
    if (index < 0) index += n;
    // Tested after the shift: with 10 rows, -1 becomes 9, while -11 becomes -1 and is refused, as
    // is 10. nanobind raises std::out_of_range as IndexError, the signal that ends Python's
    // iteration through __getitem__.
    if (index < 0 || index >= n) throw std::out_of_range("dataset index out of range");
    const auto row = static_cast<std::size_t>(index);
    // One row, read from memory or, on a lazily opened dataset, from the file.
    std::vector<float> values(d.maxlen());
    // Writes through a raw pointer, so the buffer must already have its full maxlen() elements.
    d.read_row(row, values.data());
    nb::object x = nb::cast(owned(std::move(values)));
    if (!d.labels) return nb::make_tuple(x, nb::none());
    // Guards the unchecked access below when the label array is shorter than `X`.
    if (row >= d.labels->size()) throw std::invalid_argument("Data mismatch: fewer labels than rows.");
    return nb::make_tuple(x, static_cast<int>(d.labels->labels[row]));
}

// Two cubes opened lazily, without labels and with five features, read "<SAMDataset 100 rows x 512
// samples, 2 cubes, lazy, unsupervised; Z 100 x 5>".
std::string dataset_repr(const sam_dataset& d) {
    std::string text = "<SAMDataset " + std::to_string(d.num_samples()) + " rows x " + std::to_string(d.maxlen()) +
                       " samples, " + std::to_string(d.cube_shapes.size()) + " cube" +
                       (d.cube_shapes.size() == 1 ? "" : "s") + (d.loaded() ? "" : ", lazy");
    if (d.labels)
        text += ", supervised; labels: " + counts_text(d.labels->class_distribution());
    else
        text += ", unsupervised";
    if (d.Z) text += "; Z " + std::to_string(d.Z->rows()) + " x " + std::to_string(d.Z->cols());
    return text + ">";
}

// The keywords named here repeat the table in strategies(), which is what gets enforced; a change
// to one needs the same change in the other.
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

// The TypeError comes from the check in relabel and the KeyError from its translation of
// IndexError.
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

}  // namespace

void register_dataset_methods(nb::class_<sam_dataset>& cls) {
    // nb::arg("params") stands for the **kwargs parameter, and nb::sig supplies the signature
    // shown to Python. preprocess and relabel are bound without an access wrapper, since they
    // merely forward to other bound methods.
    cls.def("preprocess", &preprocess, nb::arg("strategy"), nb::arg("params"),
            nb::sig("def preprocess(self, strategy: str, **params: float | int | str) -> None"), preprocess_doc);
    cls.def("relabel", &relabel, nb::arg("mapping"),
            nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"), relabel_doc);
    cls.def("__len__", locked_method<access::shared>(&sam_dataset::num_samples), "Number of rows (``num_samples``).");
    cls.def("__getitem__", locked_member<access::shared>(&item), nb::arg("index"),
            nb::sig("def __getitem__(self, index: int) -> tuple[numpy.typing.NDArray[numpy.float32], int | None]"),
            getitem_doc);
    cls.def("__repr__", locked_member<access::shared>(&dataset_repr));
}

}  // namespace orvane::bindings
