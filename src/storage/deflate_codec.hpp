// The deflate codecs behind the chunk loops: zlib-format streams (what HDF5's
// deflate filter stores) compressed and inflated with ISA-L's igzip (its
// inflater is about 1.4x libdeflate's on the library's signal chunks),
// libdeflate then zlib serving as the fallbacks for anything igzip refuses.
// Every function is thread-safe (per-thread codec state).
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
// Returns false when the stream is damaged or has another length (header and
// Adler-32 checked); a stream igzip refuses is retried with libdeflate and
// then zlib before giving up.
// Throws std::bad_alloc.
bool inflate_zlib(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t size);

}  // namespace orvane
