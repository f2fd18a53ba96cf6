// A model's predictions kept in a .h5sam or .h5samd file beside its labels:
// the group "predictions/<name>" holds "probabilities" (float32, rows x
// classes, chunked by rows), "classes" (the model's class names), "predicted"
// (int8 codes into "label_names"), "score" and "uncertainty" (float32, one per
// row) and the model's description as the JSON attribute "model". Readers of
// the signals and labels never open the group, so older files and older
// readers are unaffected; labels are never written here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/array.hpp"
#include "storage/label_rewrite.hpp"

namespace orvane {

struct stored_predictions {
    array2d<float> probabilities;         // rows x classes
    std::vector<std::string> classes;     // one per column of probabilities
    std::vector<std::int8_t> predicted;   // one per row, codes into label_names
    std::vector<std::string> label_names; // the label space of `predicted`
    std::vector<float> score;             // one per row
    std::vector<float> uncertainty;       // one per row
    std::string model_json;               // the model's description (a JSON object)
};

// std::invalid_argument unless `name` can name one set of predictions: a
// non-empty name without '/', other than "." and "..", without control
// characters.
void check_prediction_name(const std::string& name);

// std::invalid_argument naming the field when the parts of `predictions`
// disagree in length (rows, classes) or a predicted code does not index
// label_names.
void check_stored_predictions(const stored_predictions& predictions);

// Writes `predictions` as "predictions/<name>" of the file at `path`,
// replacing a set of that name and keeping every other object of the file as
// stored (labels included): the file is copied, the copy changed and renamed
// over the original under the writers' lock. The rows must be the file's
// rows (signals of a .h5sam, rows of a .h5samd's X). With `expected`, the
// file is checked under the lock to be still in that state
// (file_changed_error otherwise, nothing written). Errors read
// "write_predictions(<path>): <detail>". Returns the state of the file as
// written.
stored_file_state write_stored_predictions(const std::filesystem::path& path, const std::string& name,
                                           const stored_predictions& predictions,
                                           const std::optional<stored_file_state>& expected = std::nullopt);

// The set "predictions/<name>" of the file, checked as written (std::runtime_
// error "read_predictions(<path>): ..." for a damaged or missing set).
stored_predictions read_stored_predictions(const std::filesystem::path& path, const std::string& name);

// The names of the prediction sets stored in the file, sorted; empty when it
// has none.
std::vector<std::string> stored_prediction_names(const std::filesystem::path& path);

}  // namespace orvane
