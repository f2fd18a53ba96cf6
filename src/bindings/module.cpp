// Module entry of _orvane.
#include <nanobind/nanobind.h>

#include "bindings/register.hpp"
#include "bindings/threading.hpp"

namespace nb = nanobind;
using namespace orvane::bindings;

namespace {

// Builds the _orvane extension module at import: the NB_MODULE body sets the docstring and
// version, installs the host hooks, runs the registrations on the top-level module, then calls
// this function to attach three submodules beneath it, and registers exit handling last.
void register_submodules(nb::module_& m) {
    nb::module_ preprocessing = m.def_submodule(
        "preprocessing",
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
        "Every function returns a freshly computed float32 array of the same shape as ``data`` (``gate``: of the "
        "kept columns), or writes it into the array passed as ``out`` and returns that.");
    register_preprocessing(preprocessing);
    nb::module_ utils = m.def_submodule("utils", "Utility functions for signal analysis.");
    register_utils(utils);
    nb::module_ io = m.def_submodule("io", "Reading and writing .h5sam / .h5samd files.");
    register_io(io);
    // Fills the same io submodule as the call above, so a function name used by both would become
    // an overload, not a separate function.
    register_instrument_io(io);
}

}  // namespace

NB_MODULE(_orvane, m) {
    m.doc() = "orvane: the compiled backend of liborvane for scanning acoustic microscopy (SAM) data processing.";
    m.attr("__version__") = ORVANE_VERSION;
    install_host_hooks();
    register_header(m);
    register_labels(m);
    register_scan(m);
    register_dataset(m);
    register_batch_iterator(m);
    register_thread_limit(m);
    register_submodules(m);
    register_exit_handling(m);
}
