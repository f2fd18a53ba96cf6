// The SAMDataset class object, shared by dataset.cpp, dataset_rows.cpp and
// dataset_methods.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include "dataset/sam_dataset.hpp"

namespace orvane::bindings {

// Adds the larger-than-memory members to SAMDataset (loaded, read_rows,
// batches, save_features, transform) and the BatchIterator class.
void register_dataset_rows(nanobind::module_& m, nanobind::class_<orvane::sam_dataset>& cls);

// Adds preprocess, relabel, the sequence protocol and the repr
// (dataset_methods.cpp; called by register_dataset last).
void register_dataset_methods(nanobind::class_<orvane::sam_dataset>& cls);

// Adds cube_ids, groups and split (dataset_training.cpp).
void register_dataset_training(nanobind::class_<orvane::sam_dataset>& cls);

}  // namespace orvane::bindings
