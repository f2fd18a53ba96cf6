// Replacing the labels stored in a .h5sam or .h5samd file and nothing else
// (upper floor: it knows where both formats keep their labels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Writes `labels` over rows [first_row, first_row + labels.size()) of the
// file's "labels" dataset and replaces its "label_names" by `label_names`.
// Every other object of the file (signals, header, starts, cube lists,
// features, attributes) is kept as stored: the file is copied to a temporary
// sibling, the copy is changed, and it is renamed over the original only when
// everything was written (an error leaves the original untouched).
// A file without "labels" gets the dataset when the rows cover it from row 0
// up to `total_rows`. Errors read "rewrite_stored_labels(<path>): <detail>";
// rows outside the stored dataset are std::invalid_argument.
// With `expected` (the size, modification time and inode the file had when
// the caller read its labels) the file is checked, under the writers' lock,
// to be still in that state: otherwise file_changed_error and nothing is
// written, so an update made meanwhile by another process is never lost.
// Returns the state of the file as written (taken under the lock), which a
// caller keeps as `expected` for its next rewrite.
struct stored_file_state {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
};

// The checks every rewrite of a stored file makes under the writers' lock:
// that the file is still in the state `expected` (when given; otherwise
// file_changed_error "<operation>(<path>): the file changed on disk since
// <what> read; nothing was written"), and, once written, the state it was
// left in.
void check_stored_state(const char* operation, const std::filesystem::path& path,
                        const std::optional<stored_file_state>& expected, const char* what);
stored_file_state written_state(const char* operation, const std::filesystem::path& path);

stored_file_state rewrite_stored_labels(const std::filesystem::path& path, std::size_t first_row,
                                        const std::vector<std::int8_t>& labels,
                                        const std::vector<std::string>& label_names,
                                        std::size_t total_rows,
                                        const std::optional<stored_file_state>& expected = std::nullopt);

}  // namespace orvane
