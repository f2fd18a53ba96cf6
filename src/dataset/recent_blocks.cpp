/*
 * Serves single rows from a short list of inflated blocks, under one mutex that stays held while a
 * missing block is fetched and restored.
 */
#include "dataset/recent_blocks.hpp"

#include <algorithm>
#include <cstring>

namespace orvane {

namespace {

// Compares ownership, not addresses, so an expired entry cannot match a new source allocated at
// the same address.
bool same_source(const std::weak_ptr<const chunked_rows>& a, const std::shared_ptr<const chunked_rows>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void recent_blocks::read_row(const std::shared_ptr<const chunked_rows>& source, std::size_t row,
                             unsigned char* out) const {
    const std::size_t index = source->block_of(row);
    const std::size_t offset = (row - source->first_row(index)) * source->row_bytes();
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = std::find_if(blocks_.begin(), blocks_.end(), [&](const block& b) {
        return b.index == index && same_source(b.source, source);
    });
    if (found == blocks_.end()) {
        block fresh{source, index, std::vector<unsigned char>(source->block_bytes())};
        chunked_rows::fetched_chunk stored;
        source->fetch(index, stored);
        source->restore(stored, fresh.rows.data());  // throws before the cache changes
        if (blocks_.size() == capacity) blocks_.pop_back();
        blocks_.push_front(std::move(fresh));
    } else if (found != blocks_.begin()) {
        // Moves the hit to the front and keeps the others in order, so pop_back drops the least
        // recently used block.
        std::rotate(blocks_.begin(), found, found + 1);
    }
    // Every path leaves the wanted block in front; the lock keeps clear() from freeing it during
    // the copy.
    std::memcpy(out, blocks_.front().rows.data() + offset, source->row_bytes());
}

void recent_blocks::clear() const {
    std::lock_guard<std::mutex> hold(mutex_);
    blocks_.clear();
}

}  // namespace orvane
