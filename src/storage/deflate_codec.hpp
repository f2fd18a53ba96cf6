// The deflate codecs behind the chunk loops: zlib-format streams (what HDF5's
// deflate filter stores) compressed with ISA-L's igzip and inflated with
// libdeflate, zlib serving as the fallback for anything the fast codecs
// refuse. Every function is thread-safe (per-thread codec state).
#pragma once

#include <cstddef>
#include <vector>

namespace orvane {

// Compresses size bytes into a zlib stream, replacing out's contents. `level`
// is the deflate level the file's filter entry records: 0 stores, any other
// level runs igzip's level 1, which compresses the library's signal matrices
// at least as tightly as zlib's level 3 at several times its speed.
// Throws std::bad_alloc or std::runtime_error.
void deflate_zlib(const unsigned char* in, std::size_t size, int level, std::vector<unsigned char>& out);

// Inflates a zlib stream that must expand to exactly size bytes into out.
// Returns false when the stream is damaged or has another length; a stream
// the fast decoder refuses is retried with zlib before giving up.
// Throws std::bad_alloc.
bool inflate_zlib(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t size);

}  // namespace orvane
