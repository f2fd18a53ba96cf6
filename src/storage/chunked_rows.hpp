// Rows of a 2-D dataset read from an open file without reading the rest:
// only the chunks that hold the asked rows are read, each once.
//
// Reading is split in two steps so that the slow one can move off the
// calling thread: fetch() takes a chunk from the file as stored (an HDF5 call,
// made on the thread that owns the file's HDF5 use), restore() inflates it
// into rows (no HDF5 call: any thread, several chunks in parallel). Datasets
// that are not stored as whole-row chunks of the memory type (contiguous,
// another element type, chunks never written) are read through H5Dread in
// fetch() over the same row blocks, so callers never see the difference.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/chunked_io.hpp"

namespace orvane {

class chunked_rows {
public:
    // One block of rows on its way from the file: as stored, or already plain.
    struct fetched_chunk {
        packed_chunk stored;
        std::vector<unsigned char> plain;  // the block's rows when read through H5Dread
        bool is_plain = false;
    };

    // Keeps the handles open. The extent must be 2-D (std::runtime_error
    // `rank_message` otherwise); HDF5 errors of this and every later call
    // read "<operation>(<path>): <detail>".
    chunked_rows(H5::H5File file, H5::DataSet dataset, const H5::PredType& memory_type,
                 std::filesystem::path path, std::string operation, const char* rank_message);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t row_bytes() const { return row_bytes_; }
    // Rows per block: the file's chunk rows, or the chunk rule's for another layout.
    std::size_t block_rows() const { return block_rows_; }
    std::size_t block_count() const { return block_rows_ == 0 ? 0 : (rows_ + block_rows_ - 1) / block_rows_; }
    std::size_t block_of(std::size_t row) const { return row / block_rows_; }
    std::size_t first_row(std::size_t k) const { return k * block_rows_; }
    // Bytes of scratch restore() needs: a whole block.
    std::size_t block_bytes() const { return block_rows_ * row_bytes_; }
    const std::filesystem::path& path() const { return path_; }

    // Block k from the file into out, reusing its buffers (HDF5: calling thread only).
    void fetch(std::size_t k, fetched_chunk& out) const;
    // The rows of block k into target (block_bytes() of room); no HDF5 call.
    void restore(const fetched_chunk& chunk, unsigned char* target) const;

    // Rows `indices[i]` (each < rows(), any order, repeats allowed) into row i
    // of out (n x row_bytes()). Each block is read once; blocks are restored
    // in parallel, a bounded number at a time.
    void gather(const std::int64_t* indices, std::size_t n, unsigned char* out) const;

    // gather() in steps, for callers that restore on another thread: plan()
    // sorts the positions by row and cuts them into one span per block;
    // fetch_spans() reads the blocks of spans [first, last) into blocks
    // (HDF5: calling thread); place_spans() restores them and copies their
    // rows into out (no HDF5 call, blocks in parallel).
    struct row_plan {
        std::vector<std::size_t> order;                         // positions sorted by row
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) of order, per block
    };
    row_plan plan(const std::int64_t* indices, std::size_t n) const;
    void fetch_spans(const row_plan& plan, const std::int64_t* indices, std::size_t first, std::size_t last,
                     std::vector<fetched_chunk>& blocks) const;
    void place_spans(const row_plan& plan, const std::int64_t* indices, std::size_t first,
                     const std::vector<fetched_chunk>& blocks, unsigned char* out) const;
    // Every block in turn: body(first_row, count, rows) with the block's
    // `count` rows (count x row_bytes() bytes, valid during the call only).
    // Blocks are restored and handed to body on several threads at once, in
    // no particular order, while the calling thread reads the next ones from
    // the file: body must be safe to call concurrently for different blocks.
    // With a target (rows() x row_bytes()), every block is also placed there,
    // whole blocks inflated straight into their place; body may be empty.
    using block_body = std::function<void(std::size_t first_row, std::size_t count, const unsigned char* rows)>;
    void for_each_block(const block_body& body, unsigned char* target = nullptr) const;
    // Every row into out (rows() x row_bytes()).
    void read_all(unsigned char* out) const;
    // Rows [first, first + count) into out; the range must lie inside.
    void read_range(std::size_t first, std::size_t count, unsigned char* out) const;

private:
    H5::H5File file_;
    H5::DataSet dataset_;
    H5::PredType memory_type_;
    std::filesystem::path path_;
    std::string operation_;
    std::size_t rows_ = 0, cols_ = 0, row_bytes_ = 0, block_rows_ = 0;
    std::optional<row_chunk_layout> layout_;
};

}  // namespace orvane
