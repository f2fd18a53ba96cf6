// Signals of a file in another layout (an instrument's export), handed out as
// int8 rows on demand: a lazily opened scan reads through one of these exactly
// as it reads its own .h5sam rows, and stays on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace orvane {

class row_source {
public:
    virtual ~row_source() = default;

    virtual std::size_t rows() const = 0;
    virtual std::size_t cols() const = 0;
    // The file, for messages.
    virtual const std::filesystem::path& path() const = 0;

    // Rows [first, first + count) into out (count x cols()); the range lies inside.
    virtual void read_range(std::size_t first, std::size_t count, std::int8_t* out) const = 0;
    // Every row in blocks, in row order: body(first, count, rows) with the
    // block's rows (valid during the call). With a target (rows() x cols()),
    // every block is also placed there; body may be empty.
    using block_body = std::function<void(std::size_t first, std::size_t count, const std::int8_t* rows)>;
    virtual void for_each_block(const block_body& body, std::int8_t* target) const = 0;
    // Releases the file; no read follows.
    virtual void close() = 0;
};

}  // namespace orvane
