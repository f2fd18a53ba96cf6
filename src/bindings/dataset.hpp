// The SAMDataset class object, shared by dataset.cpp and dataset_methods.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include "dataset/sam_dataset.hpp"

namespace orvane::bindings {

// Adds preprocess, relabel, the sequence protocol and the repr
// (dataset_methods.cpp; called by register_dataset last).
void register_dataset_methods(nanobind::class_<orvane::sam_dataset>& cls);

}  // namespace orvane::bindings
