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

namespace orvane {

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

}  // namespace orvane
