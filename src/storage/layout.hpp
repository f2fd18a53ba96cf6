// How the datasets of a .h5sam or .h5samd file are stored: shape, chunks,
// compression and bytes on disk. Reads metadata only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct dataset_layout {
    std::string name;
    std::vector<std::uint64_t> shape;
    std::optional<std::vector<std::uint64_t>> chunks;  // absent when not chunked
    std::optional<int> deflate_level;                  // absent without deflate
    std::uint64_t stored_bytes = 0;                    // allocated on disk
};

// The datasets of the root group, in name order. std::invalid_argument
// "File format not supported: <path>" unless the extension is .h5sam or
// .h5samd (any case); storage errors as std::runtime_error
// "storage_layout(<path>): <detail>".
std::vector<dataset_layout> read_storage_layout(const std::filesystem::path& path);

}  // namespace orvane
