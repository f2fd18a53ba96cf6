/*
 * Reads the rows of a 2-D dataset in blocks, either chosen rows in any order or every block in
 * turn. Reading takes two steps: fetch() makes the HDF5 calls and keeps a block as stored bytes or
 * as plain rows, and restore() later turns it into rows without HDF5, so that step can be spread
 * over threads. gather() and for_each_block() both run these steps in rounds of blocks through
 * produce_ahead; gather() first groups the requested rows by block, so that a block is fetched
 * once per call. The block size set by the constructor underlies all the row arithmetic.
 */
#include "storage/chunked_rows.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "runtime/parallel.hpp"
#include "storage/hdf5_runtime.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/hdf5_transfer.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace {

// Blocks held at once by gather(): bounds its memory besides the result.
constexpr std::size_t blocks_per_round = 16;

}  // namespace

chunked_rows::chunked_rows(H5::H5File file, H5::DataSet dataset, const H5::PredType& memory_type,
                           std::filesystem::path path, std::string operation, const char* rank_message)
    : file_(std::move(file)),
      dataset_(std::move(dataset)),
      memory_type_(memory_type),
      path_(std::move(path)),
      operation_(std::move(operation)) {
    ensure_hdf5_runtime();
    with_storage_errors(operation_.c_str(), path_, [&] {
        std::tie(rows_, cols_) = dataset_extent_2d(dataset_, rank_message);
        row_bytes_ = cols_ * memory_type_.getSize();
        // An empty matrix gets no layout, so its block size comes from chunk_rows_for below.
        if (rows_ > 0 && cols_ > 0) layout_ = whole_row_chunk_layout(dataset_, rows_, cols_, memory_type_);
        // With a layout, a block is exactly one stored chunk, so the same k names both in fetch();
        // otherwise it is only a unit of reading.
        block_rows_ = layout_ ? layout_->chunk_rows
                              : static_cast<std::size_t>(chunk_rows_for(rows_, cols_, memory_type_.getSize()));
    });
}

void chunked_rows::fetch(std::size_t k, fetched_chunk& chunk) const {
    with_storage_errors(operation_.c_str(), path_, [&] {
        // Reset first, because the early return below leaves the flag alone and the caller may
        // pass a chunk used before.
        chunk.is_plain = false;
        if (layout_ && read_stored_chunk(dataset_, *layout_, k, chunk.stored)) return;
        // Any other layout: the block's rows through HDF5's own pipeline.
        const std::size_t first = first_row(k);
        // The last block may be short: with 10 rows in blocks of 4, block 2 starts at row 8 and
        // holds 2 rows.
        const std::size_t count = std::min(block_rows_, rows_ - first);
        chunk.is_plain = true;
        chunk.plain.resize(count * row_bytes_);
        H5::DataSpace file_space = dataset_.getSpace();
        const hsize_t start[2] = {first, 0};
        const hsize_t extent[2] = {count, cols_};
        file_space.selectHyperslab(H5S_SELECT_SET, extent, start);
        const H5::DataSpace memory_space(2, extent);
        if (memory_type_.getClass() != H5T_INTEGER) {
            dataset_.read(chunk.plain.data(), memory_type_, memory_space, file_space);
            return;
        }
        // Integers are converted exactly, or refused: a row never holds a clamped value.
        const exact_conversion exact;
        try {
            dataset_.read(chunk.plain.data(), memory_type_, memory_space, file_space, exact.plist());
        } catch (const H5::Exception&) {
            // The name is passed on without its leading slash ("/a/b" becomes "a/b"). A failure
            // that rethrow_if_refused does not turn into its own exception continues unchanged
            // through the bare throw.
            std::string name = dataset_.getObjName();
            if (!name.empty() && name.front() == '/') name.erase(0, 1);
            exact.rethrow_if_refused(name, memory_type_);
            throw;
        }
    });
}

// The target needs room for a whole block: a stored chunk always restores to its full size,
// padding included, while plain rows fill only the rows that exist.
void chunked_rows::restore(const fetched_chunk& chunk, unsigned char* target) const {
    if (chunk.is_plain) {
        std::memcpy(target, chunk.plain.data(), chunk.plain.size());
        return;
    }
    with_storage_errors(operation_.c_str(), path_, [&] { inflate_stored_chunk(*layout_, chunk.stored, target); });
}

// Sorts positions, not the indices themselves, and cuts the sorted order into half-open spans that
// share a block. With blocks of 4 rows, indices {9, 1, 8, 1} give order {1, 3, 2, 0} and spans
// (0,2) for block 0 and (2,4) for block 2. Indices must already lie within the rows; n = 0 gives
// no spans.
chunked_rows::row_plan chunked_rows::plan(const std::int64_t* indices, std::size_t n) const {
    row_plan plan;
    plan.order.resize(n);
    std::iota(plan.order.begin(), plan.order.end(), std::size_t{0});
    std::stable_sort(plan.order.begin(), plan.order.end(),
                     [&](std::size_t a, std::size_t b) { return indices[a] < indices[b]; });
    const auto block_at = [&](std::size_t i) { return block_of(static_cast<std::size_t>(indices[plan.order[i]])); };
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && block_at(j) == block_at(i)) ++j;
        plan.spans.emplace_back(i, j);
        i = j;
    }
    return plan;
}

void chunked_rows::fetch_spans(const row_plan& plan, const std::int64_t* indices, std::size_t first, std::size_t last,
                               std::vector<fetched_chunk>& blocks) const {
    blocks.resize(last - first);
    // All positions of a span lie in one block, so its first one is enough to find it.
    for (std::size_t b = first; b < last; ++b)
        fetch(block_of(static_cast<std::size_t>(indices[plan.order[plan.spans[b].first]])), blocks[b - first]);
}

// `first` must be the value given to fetch_spans, since blocks[b] belongs to span first + b. The
// order is a permutation, so each output row is written once and threads never share one; a
// repeated index is simply copied again.
void chunked_rows::place_spans(const row_plan& plan, const std::int64_t* indices, std::size_t first,
                               const std::vector<fetched_chunk>& blocks, unsigned char* out) const {
    parallel_for_scratch(
        blocks.size(), per_iteration(block_bytes(), sample_cost::codec), [&] { return std::vector<unsigned char>(block_bytes()); },
        [&](std::size_t b, std::vector<unsigned char>& block) {
            const auto [begin, end] = plan.spans[first + b];
            restore(blocks[b], block.data());
            const std::size_t base = first_row(block_of(static_cast<std::size_t>(indices[plan.order[begin]])));
            for (std::size_t p = begin; p < end; ++p) {
                // In the example at plan(), position 3 holds index 9; its block starts at row 8,
                // so row 1 of the block goes to output row 0.
                const std::size_t row = static_cast<std::size_t>(indices[plan.order[p]]) - base;
                std::memcpy(out + plan.order[p] * row_bytes_, block.data() + row * row_bytes_, row_bytes_);
            }
        });
}

void chunked_rows::gather(const std::int64_t* indices, std::size_t n, unsigned char* out) const {
    const row_plan rows = plan(indices, n);
    const std::size_t spans = rows.spans.size();
    produce_ahead<std::vector<fetched_chunk>>(
        (spans + blocks_per_round - 1) / blocks_per_round,
        [&](std::size_t round, std::vector<fetched_chunk>& blocks) {
            const std::size_t first = round * blocks_per_round;
            fetch_spans(rows, indices, first, std::min(spans, first + blocks_per_round), blocks);
        },
        [&](std::size_t round, const std::vector<fetched_chunk>& blocks) {
            place_spans(rows, indices, round * blocks_per_round, blocks, out);
        });
}

// Either the body or the target may be empty. The body can run on several threads at once and in
// any block order, and its row pointer may refer to scratch memory that the next block overwrites,
// so it must not be kept.
void chunked_rows::for_each_block(const block_body& body, unsigned char* target) const {
    const std::size_t blocks = block_count();
    produce_ahead<std::vector<fetched_chunk>>(
        (blocks + blocks_per_round - 1) / blocks_per_round,
        [&](std::size_t round, std::vector<fetched_chunk>& fetched) {
            const std::size_t first = round * blocks_per_round;
            fetched.resize(std::min(blocks, first + blocks_per_round) - first);
            for (std::size_t i = 0; i < fetched.size(); ++i) fetch(first + i, fetched[i]);
        },
        [&](std::size_t round, const std::vector<fetched_chunk>& fetched) {
            parallel_for_scratch(
                fetched.size(), per_iteration(block_bytes(), sample_cost::codec),
                [&] { return std::vector<unsigned char>(block_bytes()); },
                [&](std::size_t i, std::vector<unsigned char>& block) {
                    const std::size_t first = first_row(round * blocks_per_round + i);
                    const std::size_t count = std::min(block_rows_, rows_ - first);
                    const fetched_chunk& chunk = fetched[i];
                    unsigned char* place = target ? target + first * row_bytes_ : nullptr;
                    const unsigned char* rows = chunk.plain.data();
                    // A short last block must go through scratch: with 10 rows in blocks of 4,
                    // restoring it in place would write rows 8 to 11, two past the end of the
                    // target.
                    if (!chunk.is_plain && place && count == block_rows_) {
                        restore(chunk, place);  // a whole block inflates straight into its place
                        rows = place;
                    } else if (!chunk.is_plain) {
                        restore(chunk, block.data());
                        rows = block.data();
                    }
                    // Skipped when the block was inflated in place, where source and destination
                    // are the same memory.
                    if (place && rows != place) std::memcpy(place, rows, count * row_bytes_);
                    if (body) body(first, count, rows);
                });
        });
}

void chunked_rows::read_all(unsigned char* out) const {
    with_storage_errors(operation_.c_str(), path_,
                        [&] { read_2d_dataset_into(dataset_, out, rows_, cols_, memory_type_); });
}

void chunked_rows::read_range(std::size_t first, std::size_t count, unsigned char* out) const {
    // Comparing against rows_ - first avoids a sum that could overflow. With 10 rows, first 8 and
    // count 3 throws, while first 10 and count 0 passes and reads nothing.
    if (first > rows_ || count > rows_ - first) throw std::out_of_range("row range out of bounds");
    std::vector<std::int64_t> indices(count);
    std::iota(indices.begin(), indices.end(), static_cast<std::int64_t>(first));
    gather(indices.data(), count, out);
}

}  // namespace orvane
