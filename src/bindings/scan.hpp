// The SAMScan class object, shared by scan.cpp and scan_transforms.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

#include "scan/sam_scan.hpp"

namespace orvane::bindings {

// Adds the transform and spectrum methods to SAMScan (called by register_scan
// between set_labels and to_h5sam).
void register_scan_transforms(nanobind::class_<orvane::sam_scan>& cls);
// Adds the public transform forms, close, the context manager and the repr
// (scan_methods.cpp; called by register_scan last).
void register_scan_methods(nanobind::class_<orvane::sam_scan>& cls);
// Adds the gate kernels `_gate_image` and `_gate_stats` (scan_gates.cpp;
// called by register_scan after the transforms).
void register_scan_gates(nanobind::class_<orvane::sam_scan>& cls);

// Adds echo_features (scan_echo.cpp; called by register_scan after the gate kernels).
void register_scan_echo(nanobind::class_<orvane::sam_scan>& cls);
// `image` of one echo feature (see echo_features) in the grid's layout.
bool is_echo_image_mode(const std::string& mode);
nanobind::object echo_image(orvane::sam_scan& scan, const std::string& mode, nanobind::handle gate, double threshold,
                            std::optional<std::int64_t> length, std::int64_t pre);

}  // namespace orvane::bindings
