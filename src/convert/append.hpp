// Growing a .h5samd file by more .h5sam acquisitions without converting
// everything again.
//
// The result equals converting the file's sources and the new inputs at once
// (rows, labels merged by name, cube lists, provenance), except that Z and V
// are dropped (they no longer have one row per row of X). When the new scans
// fit the current width the stored chunks of X are copied as they are (never
// inflated); a longer scan widens X and every old row is re-padded with the
// file's pad value. The file is replaced atomically: a failed or killed
// append leaves the previous file as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "convert/conversion.hpp"

namespace orvane {

// What to do with an input whose digest is already in the dataset (or
// earlier in the same call): skip it with a warning (runtime/host_hooks.hpp),
// refuse the whole append, or add it again.
enum class duplicate_policy { skip, error, keep };

struct append_result {
    std::vector<std::filesystem::path> added;
    struct duplicate {
        std::filesystem::path path;
        std::size_t cube = 0;  // the cube (of the grown dataset) holding the same content
    };
    std::vector<duplicate> skipped;
    std::size_t copied_chunks = 0;  // chunks of X copied as stored
};

// Appends the inputs, in order, to the dataset file `path`. Argument errors
// as for the conversion (std::invalid_argument "Output path must end with
// .h5samd", ...); with duplicate_policy::error, std::invalid_argument
// "<input> duplicates cube <i> of the dataset (SHA-256 <digest>)"; a dataset
// whose provenance cannot be read is refused (std::runtime_error) unless
// duplicates are kept, and the grown file then has none for its stored
// cubes. A labeled dataset stays supervised unless `unsupervised` is true: an
// unlabeled input is refused with "Cube <i> is unlabeled but dataset is
// supervised. ..." naming it. An unsupervised one follows the conversion's
// rule over all cubes, old and new. Cubes of different sampling rates are
// pooled with a warning, or refused with `strict`. `progress` as for the
// conversion: (done, inputs) after each input's summary, then after each
// input's rows. Nothing is written when every input is skipped or refused.
// `sources`, when not empty (one per input), are the names the inputs are
// recorded as in the provenance and named by in messages: the original files
// of inputs staged as .h5sam copies (std::invalid_argument for another count).
append_result append_to_h5samd(const std::filesystem::path& path, const std::vector<std::filesystem::path>& inputs,
                               duplicate_policy duplicates, std::optional<bool> unsupervised,
                               const conversion_progress& progress = {}, bool strict = false,
                               const std::vector<std::string>& sources = {});

}  // namespace orvane
