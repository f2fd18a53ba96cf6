// Conversions of the SAMLabels bindings that SAMDataset shares.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

#include "model/sam_labels.hpp"

namespace orvane::bindings {

// A relabel mapping from a dict whose keys and values are ints (within 64
// bits) or strs; anything else raises RuntimeError "bad cast".
relabel_mapping mapping_from_python(const nanobind::dict& mapping);

// Label values from a sequence of ints or a 1-D integer array (any stride).
// A value outside int8 raises ValueError "label value <v> is outside the int8
// range [-128, 127]"; floats, strings and other objects raise TypeError.
std::vector<std::int8_t> label_values_from_python(nanobind::handle labels);

}  // namespace orvane::bindings
