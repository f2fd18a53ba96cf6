// The messages of an object header, read from the file's bytes with bounds
// checks (for structures HDF5 1.10 trusts on a damaged file).
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/file_bytes.hpp"

namespace orvane {

struct header_message {
    unsigned type;
    unsigned flags;
    std::vector<unsigned char> data;
};

// Every message of an object header, its continuation chunks followed, each
// message inside its chunk (null messages left out).
struct object_header {
    int version = 0;
    std::vector<header_message> messages;
};

namespace header_messages {
constexpr unsigned null = 0x00, dataspace = 0x01, datatype = 0x03, layout = 0x08, attribute = 0x0c,
                   continuation = 0x10, attribute_info = 0x15;
}  // namespace header_messages

// The file address of an object's header.
haddr_t header_address(hid_t object);
// The header address a hard link `name` of `location` points to (the object
// is not opened); HADDR_UNDEF for another kind of link.
haddr_t hard_link_address(hid_t location, const char* name);

// The header at `address`. H5::Exception "damaged object header" when it (or
// a continuation chunk) is not what the format describes or lies outside the
// file.
object_header read_object_header(const file_bytes& file, std::uint64_t address);

// The chunk dimensions a chunked dataset's layout message records, the
// element size (the size chunks are allocated and read with) last;
// std::nullopt when the header holds no chunked layout of a known version.
// H5::Exception "damaged object header" for a layout message cut short.
std::optional<std::vector<std::uint64_t>> chunk_layout_dims(const file_bytes& file, const object_header& header);

}  // namespace orvane
