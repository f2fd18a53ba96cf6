// pickle and copy support of the four classes.
//
// Every class reduces to (copyreg.__newobj__, (cls,), state) and rebuilds
// itself in __setstate__, so pickle works from protocol 2 on. Large buffers
// (signals, X, Z, V, labels) enter the state as pickle.PickleBuffer views of
// the object's own storage from protocol 5 on (out-of-band when the pickler
// takes buffers, never copied while pickling) and as bytes before that.
// copy.copy and copy.deepcopy both give independent objects (every class
// owns its data by value); a lazily opened scan, pickled or copied, stays
// lazy: its path plus its in-memory header, labels and starts.
#pragma once

#include <nanobind/nanobind.h>

#include "dataset/sam_dataset.hpp"
#include "model/sam_header.hpp"
#include "model/sam_labels.hpp"
#include "scan/sam_scan.hpp"

namespace orvane::bindings {

// Adds __reduce_ex__, __setstate__, __copy__ and __deepcopy__.
void def_pickling(nanobind::class_<sam_header>& cls);
void def_pickling(nanobind::class_<sam_labels>& cls);
void def_pickling(nanobind::class_<sam_scan>& cls);
void def_pickling(nanobind::class_<sam_dataset>& cls);

}  // namespace orvane::bindings
