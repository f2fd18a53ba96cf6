// Conversions of the SAMLabels bindings that SAMDataset shares.
#pragma once

#include <nanobind/nanobind.h>

#include "model/sam_labels.hpp"

namespace orvane::bindings {

// A relabel mapping from a dict whose keys and values are ints (within 64
// bits) or strs; anything else raises RuntimeError "bad cast".
relabel_mapping mapping_from_python(const nanobind::dict& mapping);

}  // namespace orvane::bindings
