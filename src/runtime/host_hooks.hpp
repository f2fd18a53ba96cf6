// The hooks the core offers its host (the Python module installs them in
// bindings/threading.cpp); the core itself never needs one to be installed.
//
//   interrupt  - a check run between blocks of a long computation
//                (runtime/interrupt.hpp: interrupt_check, scoped_interrupt_check)
//   warnings   - where the core's warnings go (below)
//   progress   - a callable(done, total) a long operation reports to (below)
//   locks      - the reader/writer lock each scan and dataset carries, taken by
//                the host around calls (runtime/object_lock.hpp)
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "runtime/interrupt.hpp"
#include "runtime/object_lock.hpp"

namespace orvane {

// Receives the core's warnings (one line of text each). Without a handler they
// are printed on the process's standard output. The handler may be called from
// any thread that runs the core; it is installed once, before such threads run.
using warning_handler = std::function<void(const std::string& message)>;
void set_warning_handler(warning_handler handler);

// Hands a warning to the installed handler.
void warn(const std::string& message);

// Called after each step of a long operation with the steps done and their
// total; an exception it throws stops the operation like any other error.
using progress_report = std::function<void(std::size_t done, std::size_t total)>;

}  // namespace orvane
