// Registration routines of the binding units, called by the module entry in
// this order: header, labels, scan, dataset, batch iterator, then the submodules.
#pragma once

#include <nanobind/nanobind.h>

namespace orvane::bindings {

void register_header(nanobind::module_& m);
void register_labels(nanobind::module_& m);
void register_scan(nanobind::module_& m);
void register_dataset(nanobind::module_& m);
void register_batch_iterator(nanobind::module_& m);
void register_preprocessing(nanobind::module_& sub);
void register_utils(nanobind::module_& sub);
void register_io(nanobind::module_& sub);
// The instruments' files: private entry points of the io submodule (instrument_io.cpp).
void register_instrument_io(nanobind::module_& io);
// What interpreter exit must know of calls still running (threading.cpp).
void register_exit_handling(nanobind::module_& m);
// set_num_threads / get_num_threads (thread_limit.cpp).
void register_thread_limit(nanobind::module_& m);

}  // namespace orvane::bindings
