#include "storage/deflate_codec.hpp"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace orvane {

namespace {

constexpr int igzip_level = 1;

struct decompressor_deleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor& thread_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, decompressor_deleter> d(libdeflate_alloc_decompressor());
    if (!d) throw std::bad_alloc();
    return *d;
}

void zlib_deflate(const unsigned char* in, std::size_t size, int level, std::vector<unsigned char>& out) {
    uLongf length = compressBound(size);
    out.resize(length);
    const int code = compress2(out.data(), &length, in, size, level);
    if (code == Z_MEM_ERROR) throw std::bad_alloc();
    if (code != Z_OK) throw std::runtime_error("compress2 failed on a data chunk");
    out.resize(length);
}

// igzip in one call; false when the stream did not fit into out.
bool igzip_deflate(const unsigned char* in, std::size_t size, std::vector<unsigned char>& out) {
    // zlib's bound plus room for igzip's block headers on incompressible input;
    // the stream's counters are 32-bit.
    const std::size_t room = compressBound(size) + 1024;
    if (room > 0xffffffffu) return false;
    thread_local std::vector<unsigned char> level_buffer(ISAL_DEF_LVL1_DEFAULT);
    isal_zstream stream;
    isal_deflate_stateless_init(&stream);
    stream.level = igzip_level;
    stream.level_buf = level_buffer.data();
    stream.level_buf_size = static_cast<std::uint32_t>(level_buffer.size());
    stream.gzip_flag = IGZIP_ZLIB;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    out.resize(room);
    stream.next_in = const_cast<unsigned char*>(in);
    stream.avail_in = static_cast<std::uint32_t>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<std::uint32_t>(out.size());
    if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0) return false;
    out.resize(out.size() - stream.avail_out);
    return true;
}

// igzip's one-shot inflater (the fastest here), checking the zlib header and
// the Adler-32 of the output; false for anything it does not finish exactly
// (the slower inflaters then decide).
bool igzip_inflate(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t size) {
    if (in_size > 0xffffffffu || size > 0xffffffffu) return false;
    inflate_state state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_ZLIB;
    state.next_in = const_cast<unsigned char*>(in);
    state.avail_in = static_cast<std::uint32_t>(in_size);
    state.next_out = out;
    state.avail_out = static_cast<std::uint32_t>(size);
    const int code = isal_inflate_stateless(&state);
    return code == ISAL_DECOMP_OK && state.block_state == ISAL_BLOCK_FINISH && state.avail_out == 0;
}

}  // namespace

void deflate_zlib(const unsigned char* in, std::size_t size, int level, std::vector<unsigned char>& out) {
    if (level != 0 && igzip_deflate(in, size, out)) return;
    zlib_deflate(in, size, level, out);
}

bool inflate_zlib(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t size) {
    if (igzip_inflate(in, in_size, out, size)) return true;
    std::size_t produced = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress(&thread_decompressor(), in, in_size, out, size, &produced);
    if (result == LIBDEFLATE_SUCCESS) return produced == size;
    // libdeflate wants the whole stream in one buffer and nothing after it;
    // zlib also accepts what other writers may leave (trailing bytes).
    uLongf length = size;
    const int code = uncompress(out, &length, in, in_size);
    if (code == Z_MEM_ERROR) throw std::bad_alloc();
    return code == Z_OK && length == size;
}

}  // namespace orvane
