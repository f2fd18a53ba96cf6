/*
 * Lists the attribute names of an HDF5 object by parsing its object header from the file's bytes,
 * and checks each attribute's datatype, dataspace and data length on the way. attribute_names
 * reads the header and hands its attribute messages to check_attribute, which gives the datatype
 * and the dataspace a cursor of their own; a failed check ends in an H5::Exception. Dense storage
 * goes to the library's own iteration instead. So does anything kept in the shared-message table,
 * which the nested checks signal by throwing shared_message_table up to attribute_names.
 */
#include "storage/attribute_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>


#include "storage/file_bytes.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/object_header.hpp"

namespace orvane {

namespace {


[[noreturn]] void damaged(const char* what) { throw H5::Exception("H5Aiterate", what); }
[[noreturn]] void damaged_header() { damaged("damaged object header"); }
[[noreturn]] void damaged_attribute() { damaged("damaged attribute message"); }

// Attributes shared through the file's shared-message table: listed by the
// library itself (only files made with that table enabled have them).
struct shared_message_table {};

// The depth limit bounds the recursion of check_datatype, so a damaged file with endlessly nested
// types cannot exhaust the stack.
constexpr unsigned max_rank = 32, max_type_depth = 16;

// Little-endian reads inside a byte range; any read past its end is damage.
class cursor {
public:
    // Borrows the bytes: they must outlive the cursor.
    cursor(const unsigned char* begin, std::size_t size) : p_(begin), end_(begin + size) {}

    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    const unsigned char* here() const { return p_; }
    std::uint64_t take(std::size_t n) {
        need(n);
        const std::uint64_t value = little_endian(p_, n);
        p_ += n;
        return value;
    }
    void skip(std::size_t n) {
        need(n);
        p_ += n;
    }
    // A NUL-terminated name; with `pad8` its bytes (NUL included) are
    // padded to a multiple of 8.
    std::string name(bool pad8) {
        const auto* nul = static_cast<const unsigned char*>(std::memchr(p_, 0, left()));
        if (!nul) damaged_attribute();
        std::string text(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(nul - p_));
        const std::size_t used = text.size() + 1;
        // Before padding, "ab" uses 3 bytes and moves the cursor 8. The min() accepts a last name
        // whose padding is cut short by the end of the range.
        skip(pad8 ? std::min(left(), (used + 7) / 8 * 8) : used);
        return text;
    }
    // Checks without moving. Comparing with left() instead of advancing a pointer keeps a huge n
    // from overflowing.
    void need(std::size_t n) const {
        if (n > left()) damaged_attribute();
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
};

// ---- checking the parts of an attribute message ------------------------------------

// Bytes needed to store values up to `limit`.
std::size_t encoded_size(std::uint64_t limit) {
    std::size_t bits = 0;
    while (limit >>= 1) ++bits;
    // bits is the position of the highest set bit: 255 gives 7 and so 1 byte, 256 gives 8 and so 2
    // bytes. A limit of 0 still takes 1 byte.
    return bits / 8 + 1;
}

// Offset and precision count bits: in a 4-byte type, offset 0 with precision 32 fits, while offset
// 8 with precision 32 reaches bit 40 and is refused.
void check_bit_field(cursor& c, std::uint64_t size) {
    const std::uint64_t offset = c.take(2), precision = c.take(2);
    if (precision == 0 || offset + precision > 8 * size) damaged_attribute();
}

std::uint64_t check_datatype(cursor& c, const file_bytes& file, unsigned depth);

// A datatype message: its size in bytes once checked.
std::uint64_t check_datatype(cursor& c, const file_bytes& file, unsigned depth) {
    if (depth > max_type_depth) damaged_attribute();
    const unsigned first = static_cast<unsigned>(c.take(1));
    // The first byte holds the version in its high half and the class in its low half: 0x13 is a
    // version 1 string.
    const unsigned version = first >> 4, type_class = first & 0x0f;
    const std::uint64_t bits = c.take(3), size = c.take(4);
    if (version < 1 || version > 4 || size == 0) damaged_attribute();
    switch (type_class) {
        case 0:  // integer
        case 4:  // bitfield
            check_bit_field(c, size);
            break;
        case 1: {  // float
            const std::uint64_t offset = c.take(2), precision = c.take(2);
            const std::uint64_t exponent_at = c.take(1), exponent_bits = c.take(1);
            const std::uint64_t mantissa_at = c.take(1), mantissa_bits = c.take(1);
            c.skip(4);
            const std::uint64_t sign_at = (bits >> 8) & 0xff;
            // Exponent, mantissa and sign must lie within the precision. A 32-bit IEEE float
            // passes: exponent at 23 with 8 bits ends at 31, mantissa at 0 with 23 bits ends at
            // 23, and the sign is bit 31.
            if (precision == 0 || offset + precision > 8 * size || exponent_bits == 0 || mantissa_bits == 0 ||
                exponent_at + exponent_bits > precision || mantissa_at + mantissa_bits > precision ||
                sign_at >= precision || ((bits >> 4) & 0x03) == 3)
                damaged_attribute();
            break;
        }
        case 2: c.skip(2); break;  // time
        case 3:                    // string
            if ((bits & 0x0f) > 2 || ((bits >> 4) & 0x0f) > 1) damaged_attribute();
            break;
        case 5: c.skip(bits & 0xff); break;  // opaque: its tag
        case 6: {                            // compound
            const std::uint64_t members = bits & 0xffff;
            for (std::uint64_t m = 0; m < members; ++m) {
                c.name(version < 3);
                // From version 3 on, the offset takes only as many bytes as the compound's size
                // needs: 1 for a size of 16, 2 for a size of 300.
                const std::uint64_t offset = c.take(version < 3 ? 4 : encoded_size(size));
                if (version == 1) c.skip(1 + 3 + 4 + 4 + 16);
                const std::uint64_t member_size = check_datatype(c, file, depth + 1);
                // The offset is tested first so that the subtraction cannot wrap. In a 16-byte
                // compound, a member at 12 has 4 bytes left, so an 8-byte member is refused.
                if (offset > size || member_size > size - offset) damaged_attribute();
            }
            break;
        }
        case 7: break;  // reference
        case 8: {       // enumeration: base type, names, values
            const std::uint64_t members = bits & 0xffff;
            // Peeked at before check_datatype moves the cursor past it, because that call returns
            // only the size. With nothing left the 0 is harmless: the call then fails on its first
            // read.
            const unsigned base_class = c.left() > 0 ? (*c.here() & 0x0f) : 0;
            const std::uint64_t base_size = check_datatype(c, file, depth + 1);
            if (base_class != 0) damaged_attribute();
            for (std::uint64_t m = 0; m < members; ++m) c.name(version < 3);
            // Dividing avoids an overflowing product: 3 values of 4 bytes with 11 bytes left give
            // 4 > 3, which is damage. The test for members keeps an empty enumeration from
            // dividing by zero.
            if (members > 0 && base_size > c.left() / members) damaged_attribute();
            c.skip(members * base_size);
            break;
        }
        case 9:  // variable-length
            if ((bits & 0x0f) > 1) damaged_attribute();
            // The base type is checked but its size is dropped: an element takes the size stated
            // by the variable-length type itself.
            check_datatype(c, file, depth + 1);
            break;
        case 10: {  // array
            const unsigned rank = static_cast<unsigned>(c.take(1));
            if (rank == 0 || rank > max_rank) damaged_attribute();
            if (version < 3) c.skip(3);
            std::uint64_t elements = 1;
            for (unsigned d = 0; d < rank; ++d) {
                const std::uint64_t extent = c.take(4);
                // Caps the product at 2^32 before multiplying: 65536 x 65536 just passes, and a
                // further extent of 2 is refused. Since zero extents are refused too, the division
                // by elements below is valid.
                if (extent == 0 || elements > (std::uint64_t{1} << 32) / extent) damaged_attribute();
                elements *= extent;
            }
            if (version < 3) c.skip(4 * rank);
            const std::uint64_t base_size = check_datatype(c, file, depth + 1);
            if (base_size > (std::uint64_t{1} << 32) / elements) damaged_attribute();
            break;
        }
        default: damaged_attribute();
    }
    return size;
}

// The element count of a dataspace message.
std::uint64_t check_dataspace(cursor& c, const file_bytes& file) {
    const unsigned version = static_cast<unsigned>(c.take(1));
    const unsigned rank = static_cast<unsigned>(c.take(1));
    const unsigned flags = static_cast<unsigned>(c.take(1));
    if (rank > max_rank || (flags & ~0x03u) != 0) damaged_attribute();
    // Version 1 states no kind, so it follows from the rank. Version 2 overwrites it with its own
    // byte, where 2 means a null dataspace, and only a simple one may have dimensions.
    unsigned kind = rank == 0 ? 0 : 1;  // scalar or simple
    if (version == 1) {
        c.skip(5);
    } else if (version == 2) {
        kind = static_cast<unsigned>(c.take(1));
        if (kind > 2 || (kind != 1 && rank != 0) || (flags & 0x02) != 0) damaged_attribute();
    } else {
        damaged_attribute();
    }
    if (kind == 2) return 0;
    std::uint64_t points = 1;
    for (unsigned d = 0; d < rank; ++d) {
        const std::uint64_t extent = c.take(file.length_bytes());
        // Refuses a count that would overflow 64 bits. A zero extent skips the division and makes
        // the whole count 0, while rank 0 leaves it at 1, a single scalar element.
        if (extent != 0 && points > ~std::uint64_t{0} / extent) damaged_attribute();
        points *= extent;
    }
    // Maximum extents and permutation indices follow as lists of one entry per dimension: with
    // both flags, rank 2 and 8-byte lengths, 32 bytes are skipped.
    const unsigned extra_lists = ((flags & 0x01) ? 1 : 0) + ((flags & 0x02) ? 1 : 0);
    c.skip(static_cast<std::size_t>(extra_lists) * rank * file.length_bytes());
    return points;
}

// The size of a shared datatype: the datatype message of the committed
// datatype it names.
std::uint64_t check_shared_datatype(cursor& c, const file_bytes& file) {
    const unsigned version = static_cast<unsigned>(c.take(1));
    const unsigned type = static_cast<unsigned>(c.take(1));
    if (version < 1 || version > 3) damaged_attribute();
    if (version == 3 && type == 1) {
        if (!file.shared_messages()) damaged_attribute();
        throw shared_message_table{};
    }
    if (version == 1) c.skip(6 + file.length_bytes());
    const std::uint64_t address = c.take(file.offset_bytes());
    const object_header committed = read_object_header(file, address);
    for (const header_message& m : committed.messages)
        if (m.type == header_messages::datatype) {
            cursor t(m.data.data(), m.data.size());
            // Starts at depth 1, as the committed type counts as one level below the attribute
            // that names it.
            return check_datatype(t, file, 1);
        }
    damaged_attribute();
}

// Checks one attribute message and returns the attribute's name.
std::string check_attribute(const header_message& m, const file_bytes& file) {
    if (m.flags & 0x02) {  // the message itself lives in the shared-message table
        if (!file.shared_messages()) damaged_attribute();
        throw shared_message_table{};
    }
    cursor c(m.data.data(), m.data.size());
    const unsigned version = static_cast<unsigned>(c.take(1));
    const unsigned flags = static_cast<unsigned>(c.take(1));
    if (version < 1 || version > 3 || (version == 1 && flags != 0) || (flags & ~0x03u) != 0) damaged_attribute();
    const std::size_t name_size = c.take(2), type_size = c.take(2), space_size = c.take(2);
    if (version == 3) c.skip(1);  // the name's character set
    // Version 1 pads name, datatype and dataspace to multiples of 8, so 5 bytes occupy 8; later
    // versions pack them. The stated sizes stay unpadded.
    const auto padded = [&](std::size_t n) { return version == 1 ? (n + 7) / 8 * 8 : n; };
    if (name_size == 0) damaged_attribute();
    c.need(padded(name_size));
    const auto* name_bytes = reinterpret_cast<const char*>(c.here());
    // The string below is built up to its first NUL, so this last byte must be one or the read
    // would run past the name.
    if (name_bytes[name_size - 1] != '\0') damaged_attribute();
    std::string name(name_bytes);
    c.skip(padded(name_size));

    c.need(padded(type_size));
    // Limited to the datatype's own bytes, so a damaged type cannot read on into the dataspace.
    // The outer cursor then advances by the stated size, however much the checks consumed.
    cursor type(c.here(), type_size);
    const std::uint64_t element = (flags & 0x01) ? check_shared_datatype(type, file) : check_datatype(type, file, 0);
    c.skip(padded(type_size));

    if (flags & 0x02) {  // a dataspace is shared only through the shared-message table
        if (!file.shared_messages()) damaged_attribute();
        throw shared_message_table{};
    }
    c.need(padded(space_size));
    cursor space(c.here(), space_size);
    const std::uint64_t points = check_dataspace(space, file);
    c.skip(padded(space_size));
    // What is left of the message must hold all elements: 10 of 8 bytes with 79 bytes left give 8
    // > 7, which is damage. Without elements no data is needed.
    if (points > 0 && element > c.left() / points) damaged_attribute();
    return name;
}

// Names in the library's own listing: for dense storage (no table is built
// for its name index in native order) and for files with a shared-message
// table.
std::vector<std::string> listed_by_library(const H5::H5Object& object) {
    std::vector<std::string> names;
    // Called from the library's C code, which an exception must not cross: a failed allocation
    // becomes -1, which stops the iteration and makes H5Aiterate2 fail.
    const H5A_operator2_t collect = [](hid_t, const char* name, const H5A_info_t*, void* data) noexcept -> herr_t {
        try {
            static_cast<std::vector<std::string>*>(data)->emplace_back(name);
            return 0;
        } catch (...) {
            return -1;
        }
    };
    check_h5(H5Aiterate2(object.getId(), H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collect, &names), "H5Aiterate2");
    return names;
}

}  // namespace

std::vector<std::string> attribute_names(const H5::H5Object& object) {
    const file_bytes file(object.getId());
    const object_header header = read_object_header(file, header_address(object.getId()));
    std::vector<std::string> names;
    try {
        // This pass has to come first: densely stored attributes have no messages of their own in
        // the header, so the loop after it would miss them.
        for (const header_message& m : header.messages) {
            // HDF5 keeps the attributes in dense storage when a version-2
            // header names a fractal heap for them.
            if (m.type == header_messages::attribute_info && header.version > 1) {
                cursor c(m.data.data(), m.data.size());
                if (c.take(1) != 0) damaged_header();
                const unsigned flags = static_cast<unsigned>(c.take(1));
                if (flags & 0x01) c.skip(2);
                // An undefined heap address means that the attributes sit in the header itself,
                // and the parsing goes on.
                if (!file.undefined(c.take(file.offset_bytes()))) return listed_by_library(object);
            }
        }
        for (const header_message& m : header.messages)
            if (m.type == header_messages::attribute) names.push_back(check_attribute(m, file));
    } catch (const shared_message_table&) {
        // Names collected so far are dropped and the library lists all of them afresh, so none
        // appears twice.
        return listed_by_library(object);
    }
    return names;
}

}  // namespace orvane
