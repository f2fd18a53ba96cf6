// The error texts the library raises in more than one place, each written once.
//
// Callers and tests match these texts exactly, so a text changes here or
// nowhere. Texts raised from a single place stay beside their check.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::messages {

// A header whose grid or signal length does not describe the signals.
inline constexpr const char* data_mismatch = "Data mismatch with header.";

// File kinds, by suffix (see storage/paths.hpp, kind_of_file).
inline constexpr const char* h5samd_path = "Path must end with .h5samd";
inline constexpr const char* h5samd_output_path = "Output path must end with .h5samd";
inline constexpr const char* h5sam_output_path = "Output path must end with .h5sam";
inline std::string unsupported_format(const std::string& path) { return "File format not supported: " + path; }
inline std::string unsupported_extension(const std::string& path) {
    return "Unsupported file extension for path: " + path;
}
inline std::string input_not_h5sam(const std::string& path) { return "Input path must be a .h5sam file: " + path; }

// Single indices (IndexError in Python).
inline constexpr const char* scan_index = "scan index out of range";
inline constexpr const char* label_index = "label index out of range";
inline constexpr const char* cube_index = "cube index out of range";
inline constexpr const char* dataset_index = "dataset index out of range";

// "index <i> is out of range for <n> rows": a row index of a dataset's X.
inline std::string row_index(std::int64_t i, std::uint64_t rows) {
    return "index " + std::to_string(i) + " is out of range for " + std::to_string(rows) + " rows";
}

// "<name> must be at least 1.": counts such as batch_size and shuffle_chunks.
inline std::string at_least_one(const std::string& name) { return name + " must be at least 1."; }

// A dataset built from nothing. The wording is kept exactly as callers match
// it: "SAMHandler" is its old name for a scan (SAMScan); no class of that name
// exists.
inline constexpr const char* no_handlers = "SAMDataset must be initialized with at least one SAMHandler.";

}  // namespace orvane::messages
