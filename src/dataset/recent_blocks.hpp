// The last blocks of rows inflated for single-row reads of a lazily opened
// dataset, so that reading rows one after another (a map-style data loader,
// `dataset[i]` in a loop) inflates each block once instead of once per row.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/chunked_rows.hpp"

namespace orvane {

class recent_blocks {
public:
    static constexpr std::size_t capacity = 2;

    recent_blocks() = default;
    // A copy starts empty (like object_lock): the blocks belong to one source.
    recent_blocks(const recent_blocks&) noexcept {}
    recent_blocks& operator=(const recent_blocks&) noexcept {
        clear();
        return *this;
    }

    // Row `row` (< source->rows()) of `source` into out (row_bytes() bytes).
    void read_row(const std::shared_ptr<const chunked_rows>& source, std::size_t row, unsigned char* out) const;
    void clear() const;

private:
    struct block {
        std::weak_ptr<const chunked_rows> source;  // never keeps a released file open
        std::size_t index = 0;
        std::vector<unsigned char> rows;
    };
    mutable std::mutex mutex_;
    mutable std::deque<block> blocks_;  // most recently used first
};

}  // namespace orvane
