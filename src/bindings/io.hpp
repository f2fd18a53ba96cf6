// What the io submodule shares with SAMDataset.convert_from_paths.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

#include "bindings/path_arg.hpp"

namespace orvane::bindings {

// convert_h5sam_to_h5samd without the interpreter lock; `progress` is None or
// a callable(done, total), called with the lock taken for each report.
void convert_paths(const std::vector<path_arg>& input_paths, const path_arg& output_path, float pad_value,
                   std::optional<bool> unsupervised, nanobind::handle progress);

}  // namespace orvane::bindings
