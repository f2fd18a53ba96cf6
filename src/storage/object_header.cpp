/*
 * Finds where HDF5 object headers lie and decodes their raw bytes directly. The two address
 * functions ask the HDF5 library for a header's file address; read_object_header takes such an
 * address, walks the chunks of a version 1 or 2 header and gathers their messages;
 * chunk_layout_dims then reads the chunk shape from the layout message. Ranges outside the file
 * and inconsistent sizes throw through damaged_header, so no partly filled header is returned.
 */
#include "storage/object_header.hpp"

#include <cstring>
#include <set>

#include "storage/hdf5_errors.hpp"

#if H5_VERSION_GE(1, 12, 0)
#include <H5VLnative.h>
#endif

namespace orvane {

namespace {

using bytes = std::vector<unsigned char>;

// Bounds the walk over continuation chunks, so a long chain in a damaged file ends in an error.
constexpr std::size_t max_chunks = 4096;

[[noreturn]] void damaged_header() { throw H5::Exception("H5Oget_info", "damaged object header"); }

// The bytes at `address`; a range outside the file is a damaged header.
bytes read_bytes(const file_bytes& file, std::uint64_t address, std::uint64_t n) {
    bytes out;
    if (!file.read(address, n, out)) damaged_header();
    return out;
}

// The little-endian value of `n` bytes at `at`, inside `data`.
std::uint64_t field(const bytes& data, std::size_t at, std::size_t n) {
    // Compared by subtraction because at + n could wrap around for a huge offset and pass the
    // test.
    if (at > data.size() || n > data.size() - at) damaged_header();
    return little_endian(data.data() + at, n);
}

}  // namespace

haddr_t header_address(hid_t object) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    check_h5(H5Oget_info3(object, &info, H5O_INFO_BASIC), "H5Oget_info");
    haddr_t address = HADDR_UNDEF;
    // Since 1.12 the library hands out opaque tokens, and turning one into an address needs an id
    // of the file that holds the object.
    const h5_id file(H5Iget_file_id(object), H5Fclose, "H5Iget_file_id");
    check_h5(H5VLnative_token_to_addr(file.get(), info.token, &address), "H5VLnative_token_to_addr");
    return address;
#else
    H5O_info_t info;
    check_h5(H5Oget_info2(object, &info, H5O_INFO_BASIC), "H5Oget_info");
    return info.addr;
#endif
}

haddr_t hard_link_address(hid_t location, const char* name) {
#if H5_VERSION_GE(1, 12, 0)
    H5L_info2_t info;
    check_h5(H5Lget_info2(location, name, &info, H5P_DEFAULT), "H5Lget_info");
    // Only a hard link carries an object token in the union, so the type is tested before info.u
    // is read; other links give HADDR_UNDEF.
    if (info.type != H5L_TYPE_HARD) return HADDR_UNDEF;
    haddr_t address = HADDR_UNDEF;
    const h5_id file(H5Iget_file_id(location), H5Fclose, "H5Iget_file_id");
    check_h5(H5VLnative_token_to_addr(file.get(), info.u.token, &address), "H5VLnative_token_to_addr");
    return address;
#else
    H5L_info_t info;
    check_h5(H5Lget_info(location, name, &info, H5P_DEFAULT), "H5Lget_info");
    return info.type == H5L_TYPE_HARD ? info.u.address : HADDR_UNDEF;
#endif
}

object_header read_object_header(const file_bytes& file, std::uint64_t address) {
    object_header header;
    struct chunk {
        std::uint64_t address, size;
        bool first;
    };
    std::vector<chunk> pending;
    std::set<std::uint64_t> seen;
    std::size_t message_header = 8;
    // A version 2 header opens with a signature and version 1 has none, so the first four bytes
    // decide how the prefix is read.
    const bytes start = read_bytes(file, address, 4);
    if (std::memcmp(start.data(), "OHDR", 4) == 0) {
        const bytes prefix = read_bytes(file, address, 6);
        header.version = prefix[4];
        const unsigned flags = prefix[5];
        if (header.version != 2 || (flags & 0xc0) != 0) damaged_header();
        // Optional fields shift the size field: 16 bytes of times, 4 of attribute limits. With
        // flags 0x21 the size lies at address + 22, is 2 bytes wide, and the messages start at
        // address + 24.
        const std::uint64_t at = address + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
        const std::size_t size_bytes = std::size_t{1} << (flags & 0x03);
        const bytes size_field = read_bytes(file, at, size_bytes);
        pending.push_back({at + size_bytes, field(size_field, 0, size_bytes), true});
        message_header = (flags & 0x04) != 0 ? 6 : 4;  // with the creation order
    } else {
        const bytes prefix = read_bytes(file, address, 16);
        header.version = prefix[0];
        if (header.version != 1) damaged_header();
        pending.push_back({address + 16, field(prefix, 8, 4), true});
    }
    while (!pending.empty()) {
        const chunk next = pending.back();
        pending.pop_back();
        // A chunk address met twice means the continuations form a loop, which would otherwise
        // repeat messages until the limit.
        if (!seen.insert(next.address).second || seen.size() > max_chunks) damaged_header();
        bytes body;
        if (header.version == 1 || next.first) {
            body = read_bytes(file, next.address, next.size);
        } else {
            // "OCHK", the messages, a checksum.
            if (next.size < 8) damaged_header();
            const bytes whole = read_bytes(file, next.address, next.size);
            if (std::memcmp(whole.data(), "OCHK", 4) != 0) damaged_header();
            body.assign(whole.begin() + 4, whole.end() - 4);
        }
        std::size_t p = 0;
        // p never passes body.size(), so the subtraction cannot wrap. A version 2 chunk may end in
        // a gap too short for a message header.
        while (body.size() - p >= message_header) {
            const std::size_t type_bytes = header.version == 1 ? 2 : 1;
            const auto type = static_cast<unsigned>(field(body, p, type_bytes));
            const std::size_t size = field(body, p + type_bytes, 2);
            const auto flags = static_cast<unsigned>(field(body, p + type_bytes + 2, 1));
            p += message_header;
            if (size > body.size() - p) damaged_header();
            if (header.version == 1 && size % 8 != 0) damaged_header();
            header_message m{type, flags, bytes(body.begin() + static_cast<std::ptrdiff_t>(p),
                                                body.begin() + static_cast<std::ptrdiff_t>(p + size))};
            p += size;
            // The continuation's address and length are read before m is moved from below. Its
            // chunk waits in pending until the current one is fully parsed.
            if (type == header_messages::continuation)
                pending.push_back({field(m.data, 0, file.offset_bytes()),
                                   field(m.data, file.offset_bytes(), file.length_bytes()), false});
            if (type != header_messages::null) header.messages.push_back(std::move(m));
        }
        // Version 1 has no such gap: its messages must fill the chunk exactly.
        if (header.version == 1 && p != body.size()) damaged_header();
    }
    return header;
}

// The first layout message decides; the result is empty for other layout classes, unknown versions
// or no layout message. The last value returned is the element size, so the list is one longer
// than the dataset's rank.
std::optional<std::vector<std::uint64_t>> chunk_layout_dims(const file_bytes& file, const object_header& header) {
    constexpr unsigned chunked = 2;
    for (const header_message& m : header.messages) {
        if (m.type != header_messages::layout) continue;
        const bytes& d = m.data;
        const auto version = static_cast<unsigned>(field(d, 0, 1));
        // The dimensions of a chunk, its element size last.
        std::size_t dims_at = 0, dim_bytes = 4, rank = 0;
        if (version == 1 || version == 2) {
            rank = field(d, 1, 1);
            const auto layout_class = static_cast<unsigned>(field(d, 2, 1));
            if (layout_class != chunked) return std::nullopt;
            dims_at = 8 + file.offset_bytes();
        } else if (version == 3) {
            if (field(d, 1, 1) != chunked) return std::nullopt;
            rank = field(d, 2, 1);
            // With 8-byte offsets and a rank of 3, the 4-byte dimensions lie at 11, 15 and 19.
            dims_at = 3 + file.offset_bytes();
        } else if (version == 4) {
            if (field(d, 1, 1) != chunked) return std::nullopt;
            rank = field(d, 3, 1);
            dim_bytes = field(d, 4, 1);
            // Version 4 states its own dimension width, which must fit the 64-bit result.
            if (dim_bytes == 0 || dim_bytes > 8) damaged_header();
            dims_at = 5;
        } else {
            return std::nullopt;
        }
        std::vector<std::uint64_t> dims(rank);
        for (std::size_t k = 0; k < rank; ++k) dims[k] = field(d, dims_at + k * dim_bytes, dim_bytes);
        return dims;
    }
    return std::nullopt;
}

}  // namespace orvane
