/*
 * Turns HDF5 string attributes and datasets into std::string vectors. A fixed-length dataset is
 * read into one buffer with a row per element, and each row loses its trailing NUL bytes.
 * Variable-length elements take two stages: HDF5 delivers the stored references as opaque bytes,
 * through a conversion registered on first use, and a reader then follows each non-empty reference
 * into the file's heap collections and copies the text out. Collections stay cached for the
 * duration of one call.
 */
#include "storage/hdf5_strings.hpp"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>


#include "model/array.hpp"
#include "model/boundary_checks.hpp"
#include "storage/file_bytes.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/hdf5_transfer.hpp"

namespace orvane {

h5_vlen_strings::~h5_vlen_strings() {
    for (char* p : ptrs_)
        if (p) H5free_memory(p);
}

// ---- variable-length strings ------------------------------------------------------

namespace {

// The name under which raw_vlen_conversion is registered.
const char* const raw_vlen_conversion_name = "orvane raw variable-length references";

// "Converts" a variable-length string in the file to an opaque type of the
// same size: the bytes stay as stored (length, heap address, object index),
// and nothing of the heap is touched.
herr_t raw_vlen_conversion(hid_t source, hid_t target, H5T_cdata_t* cdata, std::size_t, std::size_t, std::size_t,
                           void*, void*, hid_t) {
    switch (cdata->command) {
        case H5T_CONV_INIT:
            cdata->need_bkg = H5T_BKG_NO;
            // HDF5 asks here whether the function suits a pair of types. Unequal sizes are refused
            // because the bytes stay in place: a 16-byte reference needs a 16-byte opaque element.
            if (H5Tis_variable_str(source) <= 0 || H5Tget_class(target) != H5T_OPAQUE ||
                H5Tget_size(source) != H5Tget_size(target))
                return -1;  // not this conversion
            return 0;
        default: return 0;  // same size, bytes kept as they are
    }
}

[[noreturn]] void damaged_vlen_string() {
    throw H5::Exception("H5Aread", "damaged variable-length string");
}

// Global heap collections of one file, read and checked once each.
class global_heap_reader {
public:
    explicit global_heap_reader(const file_bytes& file) : file_(file) {}

    // `length` bytes of object `index` of the collection at `address`.
    std::string object(std::uint64_t address, std::uint32_t index, std::uint64_t length) {
        const std::vector<unsigned char>& heap = collection(address);
        const std::size_t length_bytes = file_.length_bytes();
        const std::size_t header = 8 + length_bytes, object_header = 8 + length_bytes;
        // Walks the objects in stored order. The loop condition ensures that a whole object header
        // fits, which also keeps the subtraction in the size check from wrapping around.
        for (std::size_t p = header; p + object_header <= heap.size();) {
            const std::uint64_t id = little_endian(&heap[p], 2);
            const std::uint64_t size = little_endian(&heap[p + 8], length_bytes);
            if (id == 0) break;  // free space: the rest of the collection
            if (size > heap.size() - p - object_header) damaged_vlen_string();
            if (id == index) {
                if (length > size) damaged_vlen_string();
                return std::string(reinterpret_cast<const char*>(&heap[p + object_header]), length);
            }
            // Object data is padded to a multiple of 8 bytes. With 8-byte lengths the first object
            // starts at 16; if it holds 5 bytes, its data starts at 32 and the next object at 32 +
            // 8 = 40.
            p += object_header + ((size + 7) / 8) * 8;
        }
        damaged_vlen_string();
    }

private:
    // Returns a reference into the map. std::map keeps its nodes in place, so the reference
    // survives later insertions.
    const std::vector<unsigned char>& collection(std::uint64_t address) {
        auto found = collections_.find(address);
        if (found != collections_.end()) return found->second;
        const std::size_t header = 8 + file_.length_bytes();
        std::vector<unsigned char> head;
        if (!file_.read(address, header, head)) damaged_vlen_string();
        if (std::memcmp(head.data(), "GCOL", 4) != 0 || head[4] != 1) damaged_vlen_string();
        const std::uint64_t size = little_endian(&head[8], file_.length_bytes());
        std::vector<unsigned char> heap;
        // The recorded size counts the header too, so a smaller value means damage. This read
        // starts again at `address`, so that object() can use offsets from the collection's start.
        if (size < header || !file_.read(address, size, heap)) damaged_vlen_string();
        return collections_.emplace(address, std::move(heap)).first->second;
    }

    const file_bytes& file_;
    std::map<std::uint64_t, std::vector<unsigned char>> collections_;
};

}  // namespace

std::vector<std::string> read_vlen_strings(const H5::H5Location& object, std::size_t n) {
    // Runs once per process; if it throws, the next call tries again. A soft conversion is matched
    // by type class, so the 1-byte opaque type given here also covers the larger one used below.
    static const bool registered = [] {
        const h5_id text(H5Tcopy(H5T_C_S1), H5Tclose, "H5Tcopy");
        check_h5(H5Tset_size(text.get(), H5T_VARIABLE), "H5Tset_size");
        const h5_id opaque(H5Tcreate(H5T_OPAQUE, 1), H5Tclose, "H5Tcreate");
        check_h5(H5Tregister(H5T_PERS_SOFT, raw_vlen_conversion_name, text.get(), opaque.get(), raw_vlen_conversion),
                 "H5Tregister");
        return true;
    }();
    (void)registered;
    std::vector<std::string> strings;
    if (n == 0) return strings;
    const file_bytes file(object.getId());
    const std::size_t offset_bytes = file.offset_bytes();
    // A stored reference is a 4-byte length, a heap address and a 4-byte object index: 4 + 8 + 4 =
    // 16 bytes with 8-byte offsets.
    const std::size_t element = 4 + offset_bytes + 4;

    if (n > std::numeric_limits<std::size_t>::max() / element) throw std::bad_alloc();
    detail::require_memory(n * element);
    std::vector<unsigned char> raw(n * element);
    const h5_id opaque(H5Tcreate(H5T_OPAQUE, element), H5Tclose, "H5Tcreate");
    // An attribute can't be read in parts, so it takes one call, while a dataset goes through the
    // block-wise reader. Either way the whole object is read, so `n` must be its element count or
    // the buffer has the wrong size.
    if (H5Iget_type(object.getId()) == H5I_ATTR) {
        check_h5(H5Aread(object.getId(), opaque.get(), raw.data()), "H5Aread");
    } else {
        const H5::DataType memory_type(H5Tcopy(opaque.get()));
        read_whole_dataset(static_cast<const H5::DataSet&>(object), raw.data(), memory_type);
    }

    global_heap_reader heap(file);
    strings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* reference = &raw[i * element];
        const std::uint64_t length = little_endian(reference, 4);
        // An empty string needs no heap object, so its address and index are not looked at.
        if (length == 0) {
            strings.emplace_back();
            continue;
        }
        strings.push_back(heap.object(little_endian(reference + 4, offset_bytes),
                                      static_cast<std::uint32_t>(little_endian(reference + 4 + offset_bytes, 4)),
                                      length));
    }
    return strings;
}

std::vector<std::string> read_text_dataset(const H5::Group& location, const std::string& name) {
    std::vector<std::string> texts = read_string_dataset(open_stored_dataset(location, name));
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (!is_utf8(texts[i]))
            throw file_content_error("'" + name + "'[" + std::to_string(i) + "] is not UTF-8 text");
    return texts;
}

std::vector<std::string> read_string_dataset(const H5::DataSet& dataset) {
    if (dataset.getTypeClass() != H5T_STRING) throw std::runtime_error("expected a string dataset");
    const std::size_t n = allocatable_elements(dataset.getSpace(), sizeof(std::string));
    const H5::StrType type = dataset.getStrType();
    std::vector<std::string> strings;
    strings.reserve(n);
    if (n == 0) return strings;
    if (type.isVariableStr()) return read_vlen_strings(dataset, n);
    // One row per fixed-size slot; the array's size check catches a slot
    // count and size whose product does not fit in memory.
    const std::size_t size = type.getSize();
    array2d<char> buffer(n, size, uninitialized);
    read_whole_dataset(dataset, buffer.data(), type);
    for (std::size_t i = 0; i < n; ++i) {
        const char* slot = buffer.row(i);
        // Cuts NUL bytes at the end only: a 4-byte slot holding 'a', 'b' and two NULs gives "ab",
        // a NUL between other bytes is kept, and a slot of NULs alone gives the empty string.
        std::size_t length = size;
        while (length > 0 && slot[length - 1] == '\0') --length;
        strings.emplace_back(slot, length);
    }
    return strings;
}

}  // namespace orvane
