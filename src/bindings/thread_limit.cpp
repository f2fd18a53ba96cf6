// The module's thread limit: set_num_threads / get_num_threads.
#include <nanobind/nanobind.h>

#include <cstdint>

#include "bindings/register.hpp"
#include "runtime/parallel.hpp"

namespace orvane::bindings {

namespace nb = nanobind;

namespace {

const char* const set_num_threads_doc =
    "Set the most threads a parallel operation runs on, the calling thread included.\n\n"
    "The limit holds for the whole process: every Python thread that calls into the module shares one pool "
    "of worker threads, so concurrent calls share the cores instead of each starting its own threads. "
    "Operations started afterwards use it.\n\n"
    "Parameters\n----------\n"
    "n : int\n    At least 1; 1 runs every operation on the calling thread alone.\n\n"
    "Raises\n------\n"
    "ValueError\n    If ``n`` is less than 1.";

// The sources are tried in the order given: with ``ORVANE_NUM_THREADS`` at 4 and
// ``OMP_NUM_THREADS`` at 8, the documented default is 4.
const char* const get_num_threads_doc =
    "The most threads a parallel operation runs on, the calling thread included.\n\n"
    "The default is taken from the environment variable ``ORVANE_NUM_THREADS``, else ``OMP_NUM_THREADS``, "
    "else the number of processors this process may use. In a process forked from one that had loaded the "
    "module, operations run on the calling thread alone and this returns 1.\n\n"
    "Returns\n-------\nint";

}  // namespace

// Both functions are bound through lambdas, which fix the type at the Python boundary to a 64-bit
// signed integer.
void register_thread_limit(nb::module_& m) {
    // The parameter is signed so that 0 or -1 gets through the argument conversion and reaches
    // set_num_threads; an unsigned one would turn -1 away with TypeError, not the documented
    // ValueError.
    m.def("set_num_threads", [](std::int64_t n) { set_num_threads(n); }, nb::arg("n"),
          nb::sig("def set_num_threads(n: int) -> None"), set_num_threads_doc);
    // The cast keeps the bound return type the same whatever integer type the runtime uses.
    m.def("get_num_threads", [] { return static_cast<std::int64_t>(get_num_threads()); },
          nb::sig("def get_num_threads() -> int"), get_num_threads_doc);
}

}  // namespace orvane::bindings
