#include "storage/chunked_io.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/parallel.hpp"
#include "storage/deflate_codec.hpp"
#include "storage/hdf5_errors.hpp"

namespace orvane {

namespace {

// Chunks handled per round: bounds the compressed copies held at once.
constexpr std::size_t chunks_per_round = 32;
// Bit of a chunk's filter mask that marks the (only) deflate filter as skipped
// (other writers may store a chunk that would not shrink unfiltered).
constexpr std::uint32_t deflate_skipped = 1;

// The geometry of a matrix cut into chunks of whole rows.
struct row_chunks {
    std::size_t rows;
    std::size_t row_bytes;
    std::size_t chunk_rows;

    std::size_t count() const { return (rows + chunk_rows - 1) / chunk_rows; }
    std::size_t chunk_bytes() const { return chunk_rows * row_bytes; }
    std::size_t first_row(std::size_t k) const { return k * chunk_rows; }
    // Bytes of chunk k that lie inside the matrix (the last chunk may be partial).
    std::size_t valid_bytes(std::size_t k) const {
        return std::min(chunk_rows, rows - first_row(k)) * row_bytes;
    }
};

[[noreturn]] void chunk_failure(const char* function) {
    throw H5::Exception(function, std::string(function) + " failed on a data chunk");
}

// Deflates one full-size chunk (a partial last chunk is padded with zeros, the
// default fill value) into a zlib stream, as HDF5's filter does.
packed_chunk pack(const unsigned char* chunk, std::size_t valid, std::size_t size, int level) {
    std::vector<unsigned char> padded;
    if (valid < size) {
        padded.assign(size, 0);
        std::memcpy(padded.data(), chunk, valid);
        chunk = padded.data();
    }
    packed_chunk out;
    deflate_zlib(chunk, size, level, out.bytes);
    return out;
}

// Restores one chunk into `target` (size bytes).
void unpack(const packed_chunk& chunk, bool deflated, unsigned char* target, std::size_t size) {
    if (!deflated || (chunk.filter_mask & deflate_skipped) != 0) {
        if (chunk.bytes.size() != size) chunk_failure("H5Dread_chunk");
        std::memcpy(target, chunk.bytes.data(), size);
        return;
    }
    if (!inflate_zlib(chunk.bytes.data(), chunk.bytes.size(), target, size)) chunk_failure("uncompress");
}

// The filter pipeline is empty or deflate alone; `deflated` tells which.
bool plain_or_deflated_pipeline(hid_t plist, bool& deflated) {
    const int filters = H5Pget_nfilters(plist);
    check_h5(filters, "H5Pget_nfilters");
    if (filters == 0) {
        deflated = false;
        return true;
    }
    if (filters != 1) return false;
    unsigned flags = 0, config = 0;
    std::size_t values = 0;
    const H5Z_filter_t filter = H5Pget_filter2(plist, 0, &flags, &values, nullptr, 0, nullptr, &config);
    check_h5(filter, "H5Pget_filter2");
    deflated = true;
    return filter == H5Z_FILTER_DEFLATE;
}

// Chunk rows when the dataset is stored as chunks of whole rows; 0 otherwise.
std::size_t whole_row_chunk_rows(hid_t plist, std::size_t cols) {
    const H5D_layout_t layout = H5Pget_layout(plist);
    check_h5(layout, "H5Pget_layout");
    if (layout != H5D_CHUNKED) return 0;
    hsize_t chunk[2] = {0, 0};
    if (H5Pget_chunk(plist, 2, chunk) != 2 || chunk[1] != cols) return 0;
    return static_cast<std::size_t>(chunk[0]);
}

}  // namespace

void write_deflated_row_chunks(const H5::DataSet& dataset, const void* data, std::size_t rows,
                               std::size_t row_bytes, std::size_t chunk_rows, int level,
                               std::size_t first_file_row) {
    const row_chunks grid{rows, row_bytes, chunk_rows};
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t first = 0; first < grid.count(); first += chunks_per_round) {
        const std::size_t first_row = grid.first_row(first);
        const std::size_t round_rows = std::min(rows - first_row, chunks_per_round * chunk_rows);
        write_packed_row_chunks(dataset,
                                deflate_row_chunks(bytes + first_row * row_bytes, round_rows, row_bytes, chunk_rows,
                                                   level),
                                chunk_rows, first_file_row + first_row);
    }
}

std::vector<packed_chunk> deflate_row_chunks(const void* data, std::size_t rows, std::size_t row_bytes,
                                             std::size_t chunk_rows, int level) {
    const row_chunks grid{rows, row_bytes, chunk_rows};
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::vector<packed_chunk> chunks(grid.count());
    parallel_for(chunks.size(), per_iteration(grid.chunk_bytes(), sample_cost::codec), [&](std::size_t k) {
        chunks[k] = pack(bytes + grid.first_row(k) * row_bytes, grid.valid_bytes(k), grid.chunk_bytes(), level);
    });
    return chunks;
}

void write_packed_row_chunks(const H5::DataSet& dataset, const std::vector<packed_chunk>& chunks,
                             std::size_t chunk_rows, std::size_t first_file_row) {
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const hsize_t offset[2] = {first_file_row + k * chunk_rows, 0};
        check_h5(H5Dwrite_chunk(dataset.getId(), H5P_DEFAULT, chunks[k].filter_mask, offset, chunks[k].bytes.size(),
                                chunks[k].bytes.data()),
                 "H5Dwrite_chunk");
    }
}

bool read_row_chunks(const H5::DataSet& dataset, void* out, std::size_t rows, std::size_t cols,
                     const H5::DataType& memory_type) {
    const std::optional<row_chunk_layout> layout = whole_row_chunk_layout(dataset, rows, cols, memory_type);
    if (!layout) return false;
    const row_chunks grid{rows, layout->row_bytes, layout->chunk_rows};
    // Unfiltered chunks gain nothing from this path: HDF5's own read handles
    // them in one pass over the chunk index. Deflated ones always take it,
    // small ones too: HDF5 1.10 accepts a chunk that inflates to fewer bytes
    // than the chunk holds and reads past it, while here every chunk must
    // inflate to exactly its size.
    if (!layout->deflated) return false;
    auto* bytes = static_cast<unsigned char*>(out);
    // A chunk the index does not hold sends the whole read through H5Dread.
    bool complete = true;
    produce_ahead<std::vector<packed_chunk>>(
        (grid.count() + chunks_per_round - 1) / chunks_per_round,
        [&](std::size_t round, std::vector<packed_chunk>& chunks) {
            const std::size_t first = round * chunks_per_round;
            chunks.resize(complete ? std::min(chunks_per_round, grid.count() - first) : 0);
            for (std::size_t i = 0; i < chunks.size(); ++i)
                if (!read_stored_chunk(dataset, *layout, first + i, chunks[i])) {
                    complete = false;
                    chunks.clear();  // nothing of this round is restored
                    return;
                }
        },
        [&](std::size_t round, const std::vector<packed_chunk>& chunks) {
            parallel_for(chunks.size(), per_iteration(grid.chunk_bytes(), sample_cost::codec), [&](std::size_t i) {
                const std::size_t k = round * chunks_per_round + i;
                unsigned char* target = bytes + grid.first_row(k) * grid.row_bytes;
                const std::size_t valid = grid.valid_bytes(k);
                if (valid == grid.chunk_bytes()) return unpack(chunks[i], layout->deflated, target, valid);
                std::vector<unsigned char> whole(grid.chunk_bytes());
                unpack(chunks[i], layout->deflated, whole.data(), whole.size());
                std::memcpy(target, whole.data(), valid);
            });
        });
    return complete;
}

// ---- chosen chunks ---------------------------------------------------------------

std::optional<row_chunk_layout> whole_row_chunk_layout(const H5::DataSet& dataset, std::size_t rows,
                                                       std::size_t cols, const H5::DataType& memory_type) {
    const H5::DataType file_type = dataset.getDataType();
    if (!(file_type == memory_type)) return std::nullopt;
    const H5::DSetCreatPropList plist = dataset.getCreatePlist();
    row_chunk_layout layout{rows, cols, cols * file_type.getSize(), 0, false};
    layout.chunk_rows = whole_row_chunk_rows(plist.getId(), cols);
    if (layout.chunk_rows == 0 || !plain_or_deflated_pipeline(plist.getId(), layout.deflated)) return std::nullopt;
    return layout;
}

bool read_stored_chunk(const H5::DataSet& dataset, const row_chunk_layout& layout, std::size_t k,
                       packed_chunk& out) {
    // For a deflated dataset, the size the chunk index records: the one
    // H5Dread_chunk transfers. One index lookup per chunk
    // (H5Dget_chunk_info_by_coord of HDF5 1.10 walks the whole index on every
    // call, quadratic in the number of chunks; H5Dget_chunk_storage_size of
    // HDF5 1.10 reports the nominal size of an unfiltered chunk, whatever a
    // damaged index says, so unfiltered chunks are left to H5Dread). A chunk
    // never written has no size (HDF5 supplies the fill value; some versions
    // report that as a failure).
    if (!layout.deflated) return false;
    const hsize_t offset[2] = {k * layout.chunk_rows, 0};
    hsize_t stored = 0;
    if (H5Dget_chunk_storage_size(dataset.getId(), offset, &stored) < 0 || stored == 0) return false;
    out.bytes.resize(stored);
    check_h5(H5Dread_chunk(dataset.getId(), H5P_DEFAULT, offset, &out.filter_mask, out.bytes.data()),
             "H5Dread_chunk");
    return true;
}

bool plain_or_deflated(const H5::DSetCreatPropList& plist, bool& deflated) {
    return plain_or_deflated_pipeline(plist.getId(), deflated);
}

void restore_packed_chunk(const packed_chunk& chunk, bool deflated, unsigned char* target, std::size_t size) {
    unpack(chunk, deflated, target, size);
}

void inflate_stored_chunk(const row_chunk_layout& layout, const packed_chunk& chunk, unsigned char* target) {
    unpack(chunk, layout.deflated, target, layout.chunk_bytes());
}

}  // namespace orvane
