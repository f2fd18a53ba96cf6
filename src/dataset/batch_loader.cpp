/*
 * Plans an epoch once, in the constructor, then serves it batch by batch from buffers prepared one
 * group ahead. The constructor fixes order_ and group_ends_ and launches group 0. next() copies
 * rows out of the current group and calls advance() whenever cursor_ reaches its end. advance()
 * must take the finished buffer from pending_ before it launches the following group there.
 * Positions in order_ index indices_, which in turn holds the row numbers, so duplicate requests
 * stay separate entries.
 */
#include "dataset/batch_loader.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/messages.hpp"
#include "runtime/parallel.hpp"
#include "storage/hdf5_transfer.hpp"

namespace orvane {

namespace {

// splitmix64: a small generator whose sequence is the same on every platform
// (the standard distributions are not), so a seed gives the same batches everywhere.
class shuffle_rng {
public:
    explicit shuffle_rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n), n > 0 (multiply-shift with rejection).
    std::size_t below(std::size_t n) {
        const auto bound = static_cast<std::uint64_t>(n);
        // Equals 2^64 mod bound. Rejecting products whose low word is below it leaves each result
        // the same number of accepted draws. With bound 3 the threshold is 1, so only a draw of 0
        // is repeated. A bound of 0 would divide by zero.
        const std::uint64_t threshold = (0 - bound) % bound;
        for (;;) {
            const unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
            if (static_cast<std::uint64_t>(product) >= threshold) return static_cast<std::size_t>(product >> 64);
        }
    }
    template <class T>
    void shuffle(T* first, std::size_t n) {
        // Fisher-Yates from the back: slot i - 1 swaps with one of the first i slots, possibly
        // itself. Lengths 0 and 1 draw nothing, so they leave the generator's sequence where it
        // was.
        for (std::size_t i = n; i > 1; --i) std::swap(first[i - 1], first[below(i)]);
    }

private:
    std::uint64_t state_;
};


}  // namespace

batch_loader::batch_loader(const sam_dataset& dataset, std::vector<std::int64_t> indices,
                           const batch_options& options)
    : indices_(std::move(indices)), options_(options) {
    if (options_.batch_size == 0) throw std::invalid_argument(messages::at_least_one("batch_size"));
    // The shuffled plan steps through the blocks by this number, so 0 would loop forever.
    if (options_.shuffle_chunks == 0) throw std::invalid_argument(messages::at_least_one("shuffle_chunks"));
    rows_ = dataset.num_samples();
    cols_ = dataset.maxlen();
    // Must come before the plan: block_of casts the index to unsigned and its result is used to
    // index starts unchecked.
    check_row_indices(indices_, rows_);
    if (dataset.X_source) {
        file_ = dataset.X_source;
        block_rows_ = file_->block_rows();
    } else {
        memory_ = dataset.X.storage();
        block_rows_ = static_cast<std::size_t>(chunk_rows_for(rows_, cols_, sizeof(float)));
    }
    if (dataset.labels) labels_ = dataset.labels->labels.vec();

    // The epoch plan: positions into indices_ in epoch order, cut into groups.
    const std::size_t n = indices_.size();
    const auto block_of = [&](std::size_t p) { return static_cast<std::size_t>(indices_[p]) / block_rows_; };
    if (options_.shuffle) {
        // A given seed of 0 counts as a seed. Without one, two draws fill the high and low halves
        // of the 64-bit state.
        shuffle_rng rng(options_.seed ? *options_.seed : (std::uint64_t{std::random_device{}()} << 32) ^
                                                             std::random_device{}());
        // Positions bucketed by block (counting sort, given order kept inside a block).
        const std::size_t blocks = rows_ == 0 ? 0 : (rows_ + block_rows_ - 1) / block_rows_;
        // After the prefix sum, block b owns bucketed[starts[b]] up to starts[b + 1]. With 4 rows
        // per block, 10 rows and indices {9, 1, 8}, starts becomes {0, 1, 1, 3} and bucketed {1,
        // 0, 2}.
        std::vector<std::size_t> starts(blocks + 1, 0);
        for (std::size_t p = 0; p < n; ++p) ++starts[block_of(p) + 1];
        for (std::size_t b = 0; b < blocks; ++b) starts[b + 1] += starts[b];
        std::vector<std::size_t> bucketed(n);
        std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
        for (std::size_t p = 0; p < n; ++p) bucketed[fill[block_of(p)]++] = p;
        std::vector<std::size_t> used;
        for (std::size_t b = 0; b < blocks; ++b)
            if (starts[b + 1] > starts[b]) used.push_back(b);
        // One generator serves the block order first and then each group's rows, so adding,
        // removing or reordering draws changes the batches a seed gives.
        rng.shuffle(used.data(), used.size());
        order_.reserve(n);
        for (std::size_t g = 0; g < used.size(); g += options_.shuffle_chunks) {
            const std::size_t begin = order_.size();
            for (std::size_t k = g; k < std::min(used.size(), g + options_.shuffle_chunks); ++k)
                order_.insert(order_.end(), bucketed.begin() + static_cast<std::ptrdiff_t>(starts[used[k]]),
                              bucketed.begin() + static_cast<std::ptrdiff_t>(starts[used[k] + 1]));
            rng.shuffle(order_.data() + begin, order_.size() - begin);
            group_ends_.push_back(order_.size());
        }
    } else {
        order_.resize(n);
        for (std::size_t p = 0; p < n; ++p) order_[p] = p;
        std::vector<std::size_t> blocks;  // distinct blocks of the open group
        // A new block closes the group only when the group is already full. With shuffle_chunks 2
        // and rows in blocks 0, 0, 1, 0, 2 the groups end at 4 and 5. A block may return in a
        // later group and is then fetched again.
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t b = block_of(p);
            if (std::find(blocks.begin(), blocks.end(), b) != blocks.end()) continue;
            if (blocks.size() == options_.shuffle_chunks) {
                group_ends_.push_back(p);
                blocks.clear();
            }
            blocks.push_back(b);
        }
        if (n > 0) group_ends_.push_back(n);
    }
    // Without requested rows there is no group, and size() is 0, so next() never reaches
    // advance().
    if (!group_ends_.empty()) launch(0);
}

batch_loader::~batch_loader() = default;

std::size_t batch_loader::size() const {
    const std::size_t n = indices_.size();
    // 10 rows in batches of 4 give 3 batches, or 2 with drop_last.
    return n / options_.batch_size + (!options_.drop_last && n % options_.batch_size != 0 ? 1 : 0);
}

// Prepares group g: its blocks are fetched here (HDF5, caller's thread), then
// restored and its rows gathered on the background task.
void batch_loader::launch(std::size_t group) {
    next_group_ = group + 1;
    const std::size_t begin = group == 0 ? 0 : group_ends_[group - 1];
    const std::size_t end = group_ends_[group];
    std::vector<std::int64_t> rows(end - begin);
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = indices_[order_[begin + k]];
    // The buffer is allocated here, on the caller's thread, so that the
    // allocator keeps reusing the same memory group after group.
    group_rows out{array2d<float>(rows.size(), cols_, uninitialized)};
    // A local copy lets the task capture the value instead of this, so it reads no member that
    // next() may be changing.
    const std::size_t cols = cols_;
    if (file_) {
        const chunked_rows* source = file_.get();  // kept alive by this loader, which waits for the task
        chunked_rows::row_plan plan = source->plan(rows.data(), rows.size());
        std::vector<chunked_rows::fetched_chunk> blocks;
        source->fetch_spans(plan, rows.data(), 0, plan.spans.size(), blocks);
        pending_.start([source, rows = std::move(rows), plan = std::move(plan), blocks = std::move(blocks),
                        out = std::move(out)]() mutable {
            // With zero columns the buffer is empty and there is nothing to place, but the group
            // still passes through so that its positions are consumed.
            if (!out.rows.empty())
                source->place_spans(plan, rows.data(), 0, blocks, reinterpret_cast<unsigned char*>(out.rows.data()));
            return std::move(out);
        });
    } else {
        pending_.start([memory = memory_, cols, rows = std::move(rows), out = std::move(out)]() mutable {
            if (out.rows.empty()) return std::move(out);
            parallel_for(rows.size(), per_iteration(cols, sample_cost::copy), [&](std::size_t k) {
                std::memcpy(out.rows.row(k), memory.get() + static_cast<std::size_t>(rows[k]) * cols,
                            cols * sizeof(float));
            });
            return std::move(out);
        });
    }
}

// Makes the prepared group current and starts preparing the one after it.
void batch_loader::advance() {
    // launch() left next_group_ one past the group it prepared, so this is the pending one.
    const std::size_t group = next_group_ - 1;
    if (pending_.lost()) launch(group);  // in a forked child: prepared again, here
    current_ = pending_.take();
    current_begin_ = cursor_ = group == 0 ? 0 : group_ends_[group - 1];
    current_end_ = group_ends_[group];
    if (next_group_ < group_ends_.size()) launch(next_group_);
}

std::optional<row_batch> batch_loader::next() {
    if (failed_ || produced_ >= size()) return std::nullopt;
    const std::size_t remaining = order_.size() - produced_ * options_.batch_size;
    const std::size_t count = std::min(options_.batch_size, remaining);
    row_batch batch{array2d<float>(count, cols_, uninitialized), std::nullopt, std::vector<std::int64_t>(count)};
    try {
        for (std::size_t k = 0; k < count;) {
            // Both start at 0, so the first call takes group 0 here. Groups are never empty, so
            // one advance() yields at least one row. A batch may span several groups: with groups
            // of 3 and 5 rows, a batch of 4 takes 3 and then 1.
            if (cursor_ == current_end_) advance();
            const std::size_t take = std::min(count - k, current_end_ - cursor_);
            // Empty arrays may have no valid pointer to give memcpy; idx is filled even without
            // columns.
            if (cols_ > 0)
                std::memcpy(batch.X.row(k), current_.rows.row(cursor_ - current_begin_), take * cols_ * sizeof(float));
            for (std::size_t j = 0; j < take; ++j) batch.idx[k + j] = indices_[order_[cursor_ + j]];
            cursor_ += take;
            k += take;
        }
    } catch (...) {
        // The cursor or the pending group may have moved on while the batch was lost, so later
        // calls return nullopt rather than resume with rows missing.
        failed_ = true;
        throw;
    }
    if (labels_) {
        batch.y.emplace(count);
        for (std::size_t k = 0; k < count; ++k) {
            const auto row = static_cast<std::size_t>(batch.idx[k]);
            // A loaded file may hold fewer labels than rows.
            (*batch.y)[k] = row < labels_->size() ? (*labels_)[row] : std::int8_t{-1};
        }
    }
    ++produced_;
    if (produced_ == size()) current_ = group_rows{};  // release the last group at once
    return batch;
}

}  // namespace orvane
