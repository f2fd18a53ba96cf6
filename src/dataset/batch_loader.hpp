// Batches of dataset rows for training, shuffled group by group and read from
// memory or straight from the file, with the next group decompressed on a
// background thread while the caller works through the current one.
//
// Epoch plan. The requested rows fall into blocks: the file's chunks of X
// when the dataset is lazy, and the chunks the chunk rule gives X's shape when
// it is in memory (the same blocks a saved copy would have, so both give the
// same batches for the same seed). With shuffle, the blocks holding requested
// rows are put in a random order and taken `shuffle_chunks` at a time; the
// requested rows of one group come in a random order. Without shuffle the rows
// come in the given order, a group being the longest run of them that lies in
// `shuffle_chunks` blocks. Batches are cut from the concatenated groups, so
// every batch is full except perhaps the last one.
//
// Threads. The loader owns everything it reads (a share of X's storage or of
// the open file, a copy of the labels); the dataset may change or go away
// meanwhile. HDF5 is called only from next() and the constructor, on the
// caller's thread; the background task (runtime/prefetch.hpp) only inflates
// fetched chunks and copies rows between buffers it owns, so it touches no
// Python object and no HDF5 state. A loader is used by one thread at a time
// (see `lock`). In a process forked while a group was being prepared, the
// group is prepared again when it is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dataset/sam_dataset.hpp"
#include "runtime/object_lock.hpp"
#include "runtime/prefetch.hpp"

namespace orvane {

struct batch_options {
    std::size_t batch_size = 1;
    bool shuffle = true;
    std::optional<std::uint64_t> seed;  // absent: drawn from the system's random source
    bool drop_last = false;
    std::size_t shuffle_chunks = 8;
};

struct row_batch {
    array2d<float> X;                  // batch rows x maxlen
    std::optional<std::vector<std::int8_t>> y;  // labels of the rows; absent without labels
    std::vector<std::int64_t> idx;     // row numbers of the rows
};

class batch_loader {
public:
    // std::invalid_argument for batch_size or shuffle_chunks 0; std::out_of_range
    // "index <i> is out of range for <n> rows" for the first index outside the rows.
    batch_loader(const sam_dataset& dataset, std::vector<std::int64_t> indices, const batch_options& options);
    ~batch_loader();
    batch_loader(const batch_loader&) = delete;
    batch_loader& operator=(const batch_loader&) = delete;

    // The next batch, or std::nullopt once the epoch is over. An error (a
    // damaged chunk) ends the epoch after it has been thrown.
    std::optional<row_batch> next();
    // Batches of a whole epoch.
    std::size_t size() const;

    // Held alone by the caller around next() when several threads may share
    // the loader.
    object_lock lock;

private:
    struct group_rows {
        array2d<float> rows;  // the group's rows in epoch order
    };

    void launch(std::size_t group);
    void advance();

    // Where rows come from: X's storage while loaded, else the open file.
    std::shared_ptr<const float[]> memory_;
    std::shared_ptr<const chunked_rows> file_;
    std::size_t rows_ = 0, cols_ = 0, block_rows_ = 1;
    std::optional<std::vector<std::int8_t>> labels_;

    std::vector<std::int64_t> indices_;
    batch_options options_;
    std::vector<std::size_t> order_;       // positions into indices_, in epoch order
    std::vector<std::size_t> group_ends_;  // end of each group inside order_

    std::size_t next_group_ = 0;           // next group to launch
    prefetch<group_rows> pending_;         // the group being prepared (destroyed before its sources)
    group_rows current_;                   // the group being consumed
    std::size_t current_begin_ = 0, current_end_ = 0, cursor_ = 0;  // in order_
    std::size_t produced_ = 0;             // batches handed out
    bool failed_ = false;
};

}  // namespace orvane
