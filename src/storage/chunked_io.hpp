// Whole-dataset transfers of 2-D matrices stored as chunks of whole rows,
// with the deflate work spread over threads.
//
// HDF5 compresses and decompresses chunks one after another on the calling
// thread. For the matrices this library writes (chunks of whole rows, deflate
// level 3) the chunks are instead deflated or inflated in parallel (igzip and
// libdeflate, zlib as the fallback: see deflate_codec.hpp)
// and moved to and from the file raw (H5Dwrite_chunk / H5Dread_chunk), which
// gives the files HDF5's own pipeline writes (every chunk deflated, a
// partial last chunk padded with the fill value 0).
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvane {

// One chunk as the file stores it: its filtered bytes and HDF5's filter mask.
struct packed_chunk {
    std::vector<unsigned char> bytes;
    std::uint32_t filter_mask = 0;
};

// The chunks of a buffer of rows x row_bytes bytes cut into chunks of
// chunk_rows whole rows, each deflated at `level` exactly as
// write_deflated_row_chunks stores it (in parallel). For engines that deflate
// in other processes and write the results with write_packed_row_chunks.
std::vector<packed_chunk> deflate_row_chunks(const void* data, std::size_t rows, std::size_t row_bytes,
                                             std::size_t chunk_rows, int level);

// Writes chunks made by deflate_row_chunks (or read from a file of the same
// layout) as the consecutive chunks starting at row first_file_row (a
// multiple of chunk_rows).
void write_packed_row_chunks(const H5::DataSet& dataset, const std::vector<packed_chunk>& chunks,
                             std::size_t chunk_rows, std::size_t first_file_row);

// Writes every chunk of a new dataset created with chunk (chunk_rows, cols)
// and deflate `level`, from a row-major buffer of rows x row_bytes bytes.
// With first_file_row (a multiple of chunk_rows) the buffer holds the rows
// from there on, so a dataset can be written slab by slab; only the slab that
// ends the dataset may end in a partial chunk.
void write_deflated_row_chunks(const H5::DataSet& dataset, const void* data, std::size_t rows,
                               std::size_t row_bytes, std::size_t chunk_rows, int level,
                               std::size_t first_file_row = 0);

// Reads a whole rows x cols dataset into `out` when it is stored as chunks of
// whole rows of exactly `memory_type`, deflated or unfiltered, every chunk
// present. Returns false, having read nothing meaningful, for any other
// layout (the caller then reads through H5Dread).
bool read_row_chunks(const H5::DataSet& dataset, void* out, std::size_t rows, std::size_t cols,
                     const H5::DataType& memory_type);

// ---- chosen chunks, read and inflated in two steps ---------------------------------
//
// Row reads (a few rows, random rows, a background loader) fetch the chunks
// they need as stored, an HDF5 call on the calling thread, and inflate them
// later with no HDF5 call at all, on any thread and in parallel.

// A 2-D dataset stored as chunks of whole rows, deflated or unfiltered.
struct row_chunk_layout {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t row_bytes = 0;
    std::size_t chunk_rows = 0;
    bool deflated = false;

    std::size_t count() const { return (rows + chunk_rows - 1) / chunk_rows; }
    std::size_t chunk_bytes() const { return chunk_rows * row_bytes; }
};

// The layout of a rows x cols dataset stored as whole-row chunks of exactly
// `memory_type`, deflated or unfiltered; std::nullopt for any other layout.
std::optional<row_chunk_layout> whole_row_chunk_layout(const H5::DataSet& dataset, std::size_t rows,
                                                       std::size_t cols, const H5::DataType& memory_type);

// Chunk k as stored. Returns false, reading nothing, for a chunk that was
// never written and for every chunk of an unfiltered dataset (the caller then
// reads its rows through H5Dread).
bool read_stored_chunk(const H5::DataSet& dataset, const row_chunk_layout& layout, std::size_t k,
                       packed_chunk& out);

// Whether a dataset's filter pipeline is empty or deflate alone (`deflated`
// tells which); false for any other pipeline.
bool plain_or_deflated(const H5::DSetCreatPropList& plist, bool& deflated);

// Restores a chunk as stored into target (size bytes): inflated when the
// dataset is deflated and the chunk's mask does not skip the filter, copied
// otherwise. Makes no HDF5 call; a damaged chunk raises H5::Exception.
void restore_packed_chunk(const packed_chunk& chunk, bool deflated, unsigned char* target, std::size_t size);

// Restores a whole chunk (layout.chunk_bytes() bytes) into target. Makes no
// HDF5 call and is safe on any thread; a damaged chunk raises H5::Exception.
void inflate_stored_chunk(const row_chunk_layout& layout, const packed_chunk& chunk, unsigned char* target);

}  // namespace orvane
