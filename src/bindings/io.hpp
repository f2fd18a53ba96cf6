// What the io submodule shares with SAMDataset.convert_from_paths and append.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

#include "bindings/path_arg.hpp"
#include "convert/conversion.hpp"

namespace orvane::bindings {

// None or a callable(done, total) as a conversion's progress report, which
// takes the interpreter lock for each call.
conversion_progress progress_from_python(nanobind::handle callback);

// convert_h5sam_to_h5samd without the interpreter lock; `progress` is None or
// a callable(done, total), called with the lock taken for each report.
void convert_paths(const std::vector<path_arg>& input_paths, const path_arg& output_path, float pad_value,
                   std::optional<bool> unsupervised, nanobind::handle progress, bool strict);

}  // namespace orvane::bindings
