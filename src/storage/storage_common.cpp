#include "storage/storage_common.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/boundary_checks.hpp"
#include "storage/chunked_io.hpp"

namespace orvane {

namespace fs = std::filesystem;

// ---- errors --------------------------------------------------------------------

std::string storage_error_text(const std::string& operation, const fs::path& path, const std::string& detail) {
    return operation + "(" + narrow_path(path) + "): " + detail;
}

void throw_storage_error(const std::string& operation, const fs::path& path, const std::string& detail) {
    throw std::runtime_error(storage_error_text(operation, path, detail));
}

void storage_error_message(const std::string& operation, const fs::path& path, const H5::Exception& error) {
    std::string detail = error.getDetailMsg();
    if (detail.empty()) detail = error.getFuncName();
    throw_storage_error(operation, path, detail);
}

namespace {

// The system error behind the current thread's HDF5 failure, when a file
// driver recorded one ("... errno = 28, error message = ..."); 0 otherwise.
int system_error_on_stack() {
    int error = 0;
    const H5E_walk2_t find = [](unsigned, const H5E_error2_t* entry, void* data) noexcept -> herr_t {
        const char* at = entry->desc ? std::strstr(entry->desc, "errno = ") : nullptr;
        if (at) *static_cast<int*>(data) = std::atoi(at + 8);
        return *static_cast<int*>(data) != 0 ? 1 : 0;
    };
    if (H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find, &error) < 0) return 0;
    return error;
}

std::string errno_text(int error);

}  // namespace

void check_h5(long long status, const char* function) {
    if (status >= 0) return;
    // A full disk (or quota, or file size limit) is said in words.
    const int error = system_error_on_stack();
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) throw H5::Exception(function, errno_text(error));
    throw H5::Exception(function, std::string(function) + " failed");
}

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
            if (H5Tis_variable_str(source) <= 0 || H5Tget_class(target) != H5T_OPAQUE ||
                H5Tget_size(source) != H5Tget_size(target))
                return -1;  // not this conversion
            return 0;
        default: return 0;  // same size, bytes kept as they are
    }
}

std::uint64_t little_endian(const unsigned char* p, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

[[noreturn]] void damaged_vlen_string() {
    throw H5::Exception("H5Aread", "damaged variable-length string");
}

// Global heap collections of one file, read and checked once each.
class global_heap_reader {
public:
    global_heap_reader(const std::string& path, std::uint64_t base, std::size_t offset_bytes, std::size_t length_bytes)
        : file_(std::fopen(path.c_str(), "rb")), base_(base), offset_bytes_(offset_bytes), length_bytes_(length_bytes) {
        if (!file_) damaged_vlen_string();
        struct stat info;
        if (::fstat(::fileno(file_), &info) != 0) damaged_vlen_string();
        file_size_ = static_cast<std::uint64_t>(info.st_size);
    }
    global_heap_reader(const global_heap_reader&) = delete;
    global_heap_reader& operator=(const global_heap_reader&) = delete;
    ~global_heap_reader() { std::fclose(file_); }

    // `length` bytes of object `index` of the collection at `address`.
    std::string object(std::uint64_t address, std::uint32_t index, std::uint64_t length) {
        const std::vector<unsigned char>& heap = collection(address);
        const std::size_t header = 8 + length_bytes_, object_header = 8 + length_bytes_;
        for (std::size_t p = header; p + object_header <= heap.size();) {
            const std::uint64_t id = little_endian(&heap[p], 2);
            const std::uint64_t size = little_endian(&heap[p + 8], length_bytes_);
            if (id == 0) break;  // free space: the rest of the collection
            if (size > heap.size() - p - object_header) damaged_vlen_string();
            if (id == index) {
                if (length > size) damaged_vlen_string();
                return std::string(reinterpret_cast<const char*>(&heap[p + object_header]), length);
            }
            p += object_header + ((size + 7) / 8) * 8;
        }
        damaged_vlen_string();
    }

private:
    const std::vector<unsigned char>& collection(std::uint64_t address) {
        auto found = collections_.find(address);
        if (found != collections_.end()) return found->second;
        const std::size_t header = 8 + length_bytes_;
        if (address > file_size_ || base_ > file_size_ - address || file_size_ - base_ - address < header)
            damaged_vlen_string();
        const std::uint64_t start = base_ + address;
        std::vector<unsigned char> head(header);
        read(start, head.data(), header);
        if (std::memcmp(head.data(), "GCOL", 4) != 0 || head[4] != 1) damaged_vlen_string();
        const std::uint64_t size = little_endian(&head[8], length_bytes_);
        if (size < header || size > file_size_ - start) damaged_vlen_string();
        std::vector<unsigned char> heap(static_cast<std::size_t>(size));
        read(start, heap.data(), heap.size());
        return collections_.emplace(address, std::move(heap)).first->second;
    }

    void read(std::uint64_t at, unsigned char* out, std::size_t bytes) {
        if (::fseeko(file_, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(out, 1, bytes, file_) != bytes)
            damaged_vlen_string();
    }

    std::FILE* file_;
    std::uint64_t file_size_ = 0;
    std::uint64_t base_;
    std::size_t offset_bytes_, length_bytes_;
    std::map<std::uint64_t, std::vector<unsigned char>> collections_;
};

}  // namespace

std::vector<std::string> read_vlen_strings(const H5::H5Location& object, std::size_t n) {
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
    const h5_id file(H5Iget_file_id(object.getId()), H5Fclose, "H5Iget_file_id");
    const h5_id creation(H5Fget_create_plist(file.get()), H5Pclose, "H5Fget_create_plist");
    std::size_t offset_bytes = 0, length_bytes = 0;
    hsize_t base = 0;
    check_h5(H5Pget_sizes(creation.get(), &offset_bytes, &length_bytes), "H5Pget_sizes");
    check_h5(H5Pget_userblock(creation.get(), &base), "H5Pget_userblock");
    if (offset_bytes == 0 || offset_bytes > 8 || length_bytes == 0 || length_bytes > 8) damaged_vlen_string();
    const std::size_t element = 4 + offset_bytes + 4;
    const ssize_t name_length = H5Fget_name(file.get(), nullptr, 0);
    check_h5(name_length, "H5Fget_name");
    std::string path(static_cast<std::size_t>(name_length) + 1, '\0');
    check_h5(H5Fget_name(file.get(), path.data(), path.size()), "H5Fget_name");
    path.resize(static_cast<std::size_t>(name_length));

    if (n > std::numeric_limits<std::size_t>::max() / element) throw std::bad_alloc();
    detail::require_memory(n * element);
    std::vector<unsigned char> raw(n * element);
    const h5_id opaque(H5Tcreate(H5T_OPAQUE, element), H5Tclose, "H5Tcreate");
    if (H5Iget_type(object.getId()) == H5I_ATTR) {
        check_h5(H5Aread(object.getId(), opaque.get(), raw.data()), "H5Aread");
    } else {
        const H5::DataType memory_type(H5Tcopy(opaque.get()));
        read_whole_dataset(static_cast<const H5::DataSet&>(object), raw.data(), memory_type);
    }

    global_heap_reader heap(path, base, offset_bytes, length_bytes);
    strings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* reference = &raw[i * element];
        const std::uint64_t length = little_endian(reference, 4);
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

// ---- writing -------------------------------------------------------------------

hsize_t chunk_rows_for(std::size_t rows, std::size_t cols, std::size_t element_size) {
    if (rows == 0 || cols == 0 || cols > chunk_bytes_limit / element_size) return 1;
    return static_cast<hsize_t>(std::min(rows, chunk_bytes_limit / (element_size * cols)));
}

namespace {

H5::DSetCreatPropList compressed_chunks(int rank, const hsize_t* chunk) {
    H5::DSetCreatPropList plist;
    plist.setChunk(rank, chunk);
    plist.setDeflate(deflate_level);
    return plist;
}

}  // namespace

H5::DataSet create_2d_dataset(H5::Group& location, const std::string& name, std::size_t rows, std::size_t cols,
                              const H5::PredType& type) {
    const hsize_t dims[2] = {rows, cols};
    H5::DataSpace space(2, dims);
    if (rows == 0 || cols == 0) return location.createDataSet(name, type, space);
    const hsize_t chunk[2] = {chunk_rows_for(rows, cols, type.getSize()), cols};
    return location.createDataSet(name, type, space, compressed_chunks(2, chunk));
}

void write_2d_dataset(H5::Group& location, const std::string& name, const void* data, std::size_t rows,
                      std::size_t cols, const H5::PredType& type) {
    const H5::DataSet dataset = create_2d_dataset(location, name, rows, cols, type);
    if (rows == 0 || cols == 0) return;
    write_deflated_row_chunks(dataset, data, rows, cols * type.getSize(), chunk_rows_for(rows, cols, type.getSize()),
                              deflate_level);
}

void write_1d_dataset(H5::Group& location, const std::string& name, const void* data, std::size_t n,
                      const H5::PredType& type) {
    const hsize_t dims[1] = {n};
    H5::DataSpace space(1, dims);
    if (n == 0) {
        location.createDataSet(name, type, space);
        return;
    }
    const hsize_t chunk[1] = {std::min<hsize_t>(n, vector_chunk_limit)};
    H5::DataSet dataset = location.createDataSet(name, type, space, compressed_chunks(1, chunk));
    dataset.write(data, type);
}

H5::Group create_attribute_ordered_group(H5::Group& location, const std::string& name) {
    const h5_id plist(H5Pcreate(H5P_GROUP_CREATE), H5Pclose, "H5Pcreate");
    check_h5(H5Pset_attr_creation_order(plist.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
             "H5Pset_attr_creation_order");
    {
        const h5_id group(H5Gcreate2(location.getId(), name.c_str(), H5P_DEFAULT, plist.get(), H5P_DEFAULT),
                          H5Gclose, "H5Gcreate2");
    }
    return location.openGroup(name);
}

void write_scalar_attribute(H5::H5Object& object, const std::string& name, const H5::PredType& type,
                            const void* value) {
    object.createAttribute(name, type, H5::DataSpace(H5S_SCALAR)).write(type, value);
}

void write_string_attribute(H5::H5Object& object, const std::string& name, const std::string& text) {
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    type.setCset(H5T_CSET_UTF8);
    const char* bytes = text.c_str();
    object.createAttribute(name, type, H5::DataSpace(H5S_SCALAR)).write(type, &bytes);
}

void write_string_dataset(H5::Group& location, const std::string& name, const std::vector<std::string>& strings) {
    std::size_t size = 1;
    for (const auto& s : strings) size = std::max(size, s.size());
    H5::StrType type(H5::PredType::C_S1, size);
    const hsize_t dims[1] = {strings.size()};
    H5::DataSpace space(1, dims);
    if (strings.empty()) {
        location.createDataSet(name, type, space);
        return;
    }
    const hsize_t chunk[1] = {1};
    H5::DataSet dataset = location.createDataSet(name, type, space, compressed_chunks(1, chunk));
    std::vector<char> buffer(strings.size() * size, '\0');
    for (std::size_t i = 0; i < strings.size(); ++i)
        std::memcpy(buffer.data() + i * size, strings[i].data(), strings[i].size());
    write_whole_dataset(dataset, buffer.data(), type);  // one chunk per string
}

// ---- reading -------------------------------------------------------------------

std::size_t allocatable_elements(const H5::DataSpace& space, std::size_t element_size) {
    const auto n = static_cast<std::size_t>(space.getSimpleExtentNpoints());
    if (n > std::numeric_limits<std::size_t>::max() / element_size) throw std::bad_alloc();
    detail::require_memory(n * element_size);
    return n;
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
        std::size_t length = size;
        while (length > 0 && slot[length - 1] == '\0') --length;
        strings.emplace_back(slot, length);
    }
    return strings;
}

void read_rows_into(const H5::DataSet& dataset, std::uint64_t first, std::uint64_t count, std::size_t cols,
                    void* out, const H5::PredType& memory_type) {
    if (count == 0 || cols == 0) return;
    H5::DataSpace file_space = dataset.getSpace();
    const hsize_t start[2] = {first, 0};
    const hsize_t extent[2] = {count, cols};
    file_space.selectHyperslab(H5S_SELECT_SET, extent, start);
    const H5::DataSpace memory_space(2, extent);
    dataset.read(out, memory_type, memory_space, file_space);
}

std::pair<std::size_t, std::size_t> dataset_extent_2d(const H5::DataSet& dataset, const char* rank_message) {
    const H5::DataSpace space = dataset.getSpace();
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error(rank_message);
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    return {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1])};
}

void read_2d_dataset_into(const H5::DataSet& dataset, void* out, std::size_t rows, std::size_t cols,
                          const H5::PredType& memory_type) {
    if (rows == 0 || cols == 0) return;
    if (!read_row_chunks(dataset, out, rows, cols, memory_type)) read_whole_dataset(dataset, out, memory_type);
}

namespace {

// Chunks one transfer may touch.
constexpr hsize_t chunks_per_transfer = 4096;

// Calls transfer(memory_space, file_space) for blocks that together cover
// the whole dataset, each a hyperslab of at most chunks_per_transfer chunks
// (the same selection in a memory space of the dataset's shape). A dataset
// that is not chunked, or is scalar, goes in one transfer.
template <class Transfer>
void for_each_chunk_block(const H5::DataSet& dataset, Transfer&& transfer) {
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    const H5::DSetCreatPropList plist = dataset.getCreatePlist();
    if (plist.getLayout() != H5D_CHUNKED) return transfer(H5::DataSpace::ALL, H5::DataSpace::ALL);
    // Chunks of another rank than the dataset, or of an empty extent, come
    // only from a damaged file; HDF5 1.10 would build a chunk map of
    // gigabytes for them before failing.
    std::vector<hsize_t> chunk(H5S_MAX_RANK);
    if (rank <= 0 || plist.getChunk(H5S_MAX_RANK, chunk.data()) != rank ||
        std::find(chunk.begin(), chunk.begin() + rank, hsize_t{0}) != chunk.begin() + rank)
        throw H5::DataSetIException("H5Dread", "damaged chunk layout");
    std::vector<hsize_t> dims(rank), step(rank), start(rank, 0), count(rank);
    space.getSimpleExtentDims(dims.data());
    if (std::find(dims.begin(), dims.end(), hsize_t{0}) != dims.end()) return;
    // Whole chunks per block, granted from the last dimension outwards.
    hsize_t budget = chunks_per_transfer;
    for (int d = rank - 1; d >= 0; --d) {
        const hsize_t chunks = dims[d] / chunk[d] + (dims[d] % chunk[d] != 0);
        const hsize_t taken = std::max<hsize_t>(1, std::min(chunks, budget));
        budget = std::max<hsize_t>(1, budget / taken);
        step[d] = taken == chunks ? dims[d] : taken * chunk[d];
    }
    H5::DataSpace file_space = space;
    H5::DataSpace memory_space(rank, dims.data());
    for (int d = 0; d >= 0;) {
        for (int k = 0; k < rank; ++k) count[k] = std::min(step[k], dims[k] - start[k]);
        file_space.selectHyperslab(H5S_SELECT_SET, count.data(), start.data());
        memory_space.selectHyperslab(H5S_SELECT_SET, count.data(), start.data());
        transfer(memory_space, file_space);
        for (d = rank - 1; d >= 0; --d) {  // next block, last dimension fastest
            start[d] += step[d];
            if (start[d] < dims[d]) break;
            start[d] = 0;
        }
    }
}

}  // namespace

void read_whole_dataset(const H5::DataSet& dataset, void* out, const H5::DataType& memory_type) {
    allocatable_elements(dataset.getSpace(), dataset.getDataType().getSize());  // HDF5 reads the stored size
    for_each_chunk_block(dataset, [&](const H5::DataSpace& memory_space, const H5::DataSpace& file_space) {
        dataset.read(out, memory_type, memory_space, file_space);
    });
}

void write_whole_dataset(const H5::DataSet& dataset, const void* data, const H5::DataType& memory_type) {
    for_each_chunk_block(dataset, [&](const H5::DataSpace& memory_space, const H5::DataSpace& file_space) {
        dataset.write(data, memory_type, memory_space, file_space);
    });
}

namespace {

// Whether every value of a stored type converts to T exactly.
template <class T>
bool always_fits(const H5::DataSet& dataset) {
    if (dataset.getTypeClass() != H5T_INTEGER) return false;
    const H5::IntType type = dataset.getIntType();
    const std::size_t size = type.getSize();
    return type.getSign() == H5T_SGN_NONE ? size < sizeof(T) : size <= sizeof(T);
}

// Numbers that may not fit T are read as double (exact for every value that
// fits, and keeps every other one outside T's range) and checked one by one.
bool numeric_class(const H5::DataSet& dataset) {
    const H5T_class_t type_class = dataset.getTypeClass();
    return type_class == H5T_INTEGER || type_class == H5T_FLOAT;
}

template <class T>
void narrow_exactly(const double* values, std::size_t n, T* out, const char* type_name,
                    const std::function<std::string(std::size_t)>& where) {
    constexpr auto lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr auto hi = static_cast<double>(std::numeric_limits<T>::max());
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_integer_in(values[i], lo, hi))
            throw file_value_error(not_exact_message(where(i), values[i], type_name, static_cast<long long>(lo),
                                                     static_cast<long long>(hi)));
        out[i] = static_cast<T>(values[i]);
    }
}

}  // namespace

template <class T>
std::vector<T> read_exact_elements(const H5::DataSet& dataset, const std::string& name, const char* type_name,
                                   const H5::PredType& memory_type) {
    if (always_fits<T>(dataset) || !numeric_class(dataset)) return read_all_elements<T>(dataset, memory_type);
    const std::vector<double> values = read_all_elements<double>(dataset, H5::PredType::NATIVE_DOUBLE);
    std::vector<T> out(values.size());
    narrow_exactly(values.data(), values.size(), out.data(), type_name,
                   [&](std::size_t i) { return name + "[" + std::to_string(i) + "]"; });
    return out;
}

template <class T>
array2d<T> read_exact_2d(const H5::DataSet& dataset, const std::string& name, const char* type_name,
                         const H5::PredType& memory_type, const char* rank_message) {
    if (always_fits<T>(dataset) || !numeric_class(dataset))
        return read_2d_elements<T>(dataset, memory_type, rank_message);
    const array2d<double> values = read_2d_elements<double>(dataset, H5::PredType::NATIVE_DOUBLE, rank_message);
    array2d<T> out(values.rows(), values.cols(), uninitialized);
    const std::size_t cols = values.cols();
    narrow_exactly(values.data(), values.size(), out.data(), type_name, [&](std::size_t i) {
        return name + "[" + std::to_string(i / cols) + ", " + std::to_string(i % cols) + "]";
    });
    return out;
}

template std::vector<std::int8_t> read_exact_elements<std::int8_t>(const H5::DataSet&, const std::string&,
                                                                   const char*, const H5::PredType&);
template std::vector<std::int32_t> read_exact_elements<std::int32_t>(const H5::DataSet&, const std::string&,
                                                                     const char*, const H5::PredType&);
template array2d<std::int8_t> read_exact_2d<std::int8_t>(const H5::DataSet&, const std::string&, const char*,
                                                         const H5::PredType&, const char*);

exact_conversion::exact_conversion() {
    const H5T_conv_except_func_t refuse = [](H5T_conv_except_t kind, hid_t, hid_t, void*, void*,
                                             void* refused) -> H5T_conv_ret_t {
        if (kind == H5T_CONV_EXCEPT_PRECISION) return H5T_CONV_UNHANDLED;  // a float's rounding of a large integer
        *static_cast<bool*>(refused) = true;
        return H5T_CONV_ABORT;
    };
    check_h5(H5Pset_type_conv_cb(plist_.getId(), refuse, &refused_), "H5Pset_type_conv_cb");
}

void exact_conversion::rethrow_if_refused(const std::string& name, const H5::PredType& memory_type) const {
    if (!refused_) return;
    const std::size_t bits = 8 * memory_type.getSize();
    const bool is_signed = H5Tget_sign(memory_type.getId()) == H5T_SGN_2;
    const std::string type = (is_signed ? "int" : "uint") + std::to_string(bits);
    const std::string lo = is_signed ? "-" + std::to_string(std::uint64_t{1} << (bits - 1)) : "0";
    const std::string hi = std::to_string(is_signed ? (std::uint64_t{1} << (bits - 1)) - 1
                                                    : bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1);
    throw file_value_error(name + " holds a value that is not an integer in the " + type + " range [" + lo + ", " +
                           hi + "]");
}

bool has_link(const H5::Group& location, const std::string& name) {
    const htri_t exists = H5Lexists(location.getId(), name.c_str(), H5P_DEFAULT);
    check_h5(exists, "H5Lexists");
    return exists > 0;
}

namespace {

// A missing link is left to the open that follows, which reports it.
void require_hard_link(const H5::Group& location, const std::string& name) {
    if (!has_link(location, name)) return;
    H5L_info_t info;
    check_h5(H5Lget_info(location.getId(), name.c_str(), &info, H5P_DEFAULT), "H5Lget_info");
    if (info.type == H5L_TYPE_HARD) return;
    const char* kind = info.type == H5L_TYPE_SOFT ? "a soft link" : info.type == H5L_TYPE_EXTERNAL ? "an external link"
                                                                                                    : "a user-defined link";
    throw H5::Exception("H5Lget_info", "'" + name + "' is " + kind + "; only items stored in the file are read");
}

// Whether an element type is one a file can sensibly hold: numbers of at
// most 16 bytes with their bits inside that size (damaged files declare
// sizes of megabytes for a 4-byte number).
bool plausible_type(hid_t type) {
    const H5T_class_t type_class = H5Tget_class(type);
    const std::size_t size = H5Tget_size(type);
    if (type_class < 0 || size == 0) return false;
    if (type_class == H5T_INTEGER || type_class == H5T_FLOAT || type_class == H5T_BITFIELD || type_class == H5T_ENUM) {
        const std::size_t precision = H5Tget_precision(type);
        const int offset = H5Tget_offset(type);
        return size <= 16 && precision > 0 && offset >= 0 && precision + static_cast<std::size_t>(offset) <= 8 * size;
    }
    return true;
}

hsize_t file_size_of(hid_t object) {
    const h5_id file(H5Iget_file_id(object), H5Fclose, "H5Iget_file_id");
    hsize_t size = 0;
    check_h5(H5Fget_filesize(file.get(), &size), "H5Fget_filesize");
    return size;
}

[[noreturn]] void damaged_item(const char* function, const std::string& name, const char* what) {
    throw H5::Exception(function, "'" + name + "' " + what);
}

// Every chunk the index holds must be found at its place in the chunk grid:
// HDF5 1.10 reads a chunk whose record is damaged (found nowhere) as fill
// values, silently. (A lookup also fails for a chunk never written, which a
// valid file may leave, so the chunks found are counted against the index.)
// Unfiltered chunks must all have the chunk's size: HDF5 would leave the
// rest of a short one as whatever memory held before.
void check_chunk_index(const H5::DataSet& dataset, const std::string& name, hid_t plist, int rank,
                       const hsize_t* dims, const hsize_t* chunk, hsize_t chunk_bytes) {
    constexpr hsize_t most_lookups = hsize_t{1} << 22;
    hsize_t stored = 0;
    const H5::DataSpace space = dataset.getSpace();
    if (H5Dget_num_chunks(dataset.getId(), space.getId(), &stored) < 0)
        damaged_item("H5Dopen", name, "has a damaged chunk index");
    hsize_t grid[H5S_MAX_RANK], places = 1;
    for (int d = 0; d < rank; ++d) {
        grid[d] = (dims[d] + chunk[d] - 1) / chunk[d];
        places = grid[d] != 0 && places > most_lookups / grid[d] ? most_lookups + 1 : places * grid[d];
    }
    if (rank == 0 || stored > places) damaged_item("H5Dopen", name, "has a damaged chunk index");
    if (stored > 0 && places <= most_lookups) {
        hsize_t found = 0, at[H5S_MAX_RANK] = {}, offset[H5S_MAX_RANK], size = 0;
        for (hsize_t k = 0; k < places; ++k) {
            for (int d = 0; d < rank; ++d) offset[d] = at[d] * chunk[d];
            if (H5Dget_chunk_storage_size(dataset.getId(), offset, &size) >= 0) ++found;
            for (int d = rank - 1; d >= 0 && ++at[d] == grid[d]; --d) at[d] = 0;
        }
        if (found != stored) damaged_item("H5Dopen", name, "has a damaged chunk index");
    }
    const int filters = H5Pget_nfilters(plist);
    check_h5(filters, "H5Pget_nfilters");
    if (filters == 0 && H5Dget_storage_size(dataset.getId()) != stored * chunk_bytes)
        damaged_item("H5Dopen", name, "has chunks of the wrong size");
}

void check_stored_size(const H5::DataSet& dataset, const std::string& name, hid_t plist, H5D_layout_t layout) {
    const h5_id type(H5Dget_type(dataset.getId()), H5Tclose, "H5Dget_type");
    if (!plausible_type(type.get())) damaged_item("H5Dopen", name, "has a damaged element type");
    // An extent beyond the dataset's own maximum is damage (HDF5 1.10 would
    // read gigabytes of fill values for it).
    const H5::DataSpace space = dataset.getSpace();
    hsize_t dims[H5S_MAX_RANK], max_dims[H5S_MAX_RANK];
    const int rank = H5Sget_simple_extent_dims(space.getId(), dims, max_dims);
    check_h5(rank, "H5Sget_simple_extent_dims");
    for (int d = 0; d < rank; ++d)
        if (max_dims[d] != H5S_UNLIMITED && dims[d] > max_dims[d]) damaged_item("H5Dopen", name, "has a damaged extent");
    if (layout != H5D_CHUNKED) {
        // Elements stored in one piece (in the dataset's header, or from an
        // address of the file on) lie inside the file; a damaged extent or
        // address would have HDF5 read gigabytes past its end.
        const hssize_t points = H5Sget_simple_extent_npoints(space.getId());
        check_h5(points, "H5Sget_simple_extent_npoints");
        const bool stored = layout == H5D_COMPACT || H5Dget_offset(dataset.getId()) != HADDR_UNDEF;
        if (stored && static_cast<hsize_t>(points) > file_size_of(dataset.getId()) / H5Tget_size(type.get()))
            damaged_item("H5Dopen", name, "is larger than its file");
        return;
    }
    // HDF5 allocates (and fills) whole chunks: one must be below HDF5's own
    // limit of 4 GiB and, beyond 64 MiB, come from the file (inflated at
    // most by deflate's maximum ratio).
    constexpr hsize_t largest = hsize_t{1} << 32, always = hsize_t{1} << 26, deflate_ratio = 1032;
    const hsize_t file_size = file_size_of(dataset.getId());
    const hsize_t chunk_limit = file_size >= largest / deflate_ratio ? largest
                                                                     : std::max(always, file_size * deflate_ratio);
    hsize_t chunk[H5S_MAX_RANK];
    const int chunk_rank = H5Pget_chunk(plist, H5S_MAX_RANK, chunk);
    check_h5(chunk_rank, "H5Pget_chunk");
    // A chunk has the dataset's rank and is no wider than a fixed-size
    // dimension (HDF5's own rule when it creates one; 1.10 reads past its
    // buffers on a file that breaks it).
    if (chunk_rank != rank) damaged_item("H5Dopen", name, "has a damaged chunk layout");
    hsize_t bytes = H5Tget_size(type.get());
    for (int d = 0; d < chunk_rank; ++d) {
        if (max_dims[d] != H5S_UNLIMITED && chunk[d] > max_dims[d])
            damaged_item("H5Dopen", name, "has chunks larger than the dataset");
        if (chunk[d] == 0 || bytes > chunk_limit / chunk[d]) damaged_item("H5Dopen", name, "has a damaged chunk layout");
        bytes *= chunk[d];
    }
    if (bytes > chunk_limit) damaged_item("H5Dopen", name, "has a damaged chunk layout");
    check_chunk_index(dataset, name, plist, rank, dims, chunk, bytes);
}

}  // namespace

void check_attribute_size(const H5::Attribute& attribute, const std::string& name) {
    const h5_id type(H5Aget_type(attribute.getId()), H5Tclose, "H5Aget_type");
    if (!plausible_type(type.get())) damaged_item("H5Aopen", name, "has a damaged type");
    const hsize_t file_size = file_size_of(attribute.getId());
    const hssize_t points = H5Sget_simple_extent_npoints(attribute.getSpace().getId());
    check_h5(points, "H5Sget_simple_extent_npoints");
    const std::size_t element = H5Tget_size(type.get());
    if (static_cast<hsize_t>(points) > file_size / element) damaged_item("H5Aopen", name, "is larger than its file");
}

H5::DataSet open_stored_dataset(const H5::Group& location, const std::string& name) {
    require_hard_link(location, name);
    H5::DataSet dataset = location.openDataSet(name);
    const H5::DSetCreatPropList plist = dataset.getCreatePlist();
    const H5D_layout_t layout = H5Pget_layout(plist.getId());
    check_h5(layout, "H5Pget_layout");
    const int external = H5Pget_external_count(plist.getId());
    check_h5(external, "H5Pget_external_count");
    if (layout == H5D_VIRTUAL)
        throw H5::Exception("H5Dopen", "'" + name + "' is a virtual dataset; only data stored in the file is read");
    if (external > 0)
        throw H5::Exception("H5Dopen", "'" + name + "' keeps its data in external files; only data stored in the "
                                       "file is read");
    if (layout != H5D_CONTIGUOUS && layout != H5D_CHUNKED && layout != H5D_COMPACT)
        throw H5::Exception("H5Dopen", "'" + name + "' has an unknown storage layout");
    check_stored_size(dataset, name, plist.getId(), layout);
    return dataset;
}

H5::Group open_hard_linked_group(const H5::Group& location, const std::string& name) {
    require_hard_link(location, name);
    return location.openGroup(name);
}

// ---- files -----------------------------------------------------------------------

std::string narrow_path(const fs::path& path) { return path.string(); }

namespace {

// HDF5 looks for its signature at offset 0 and at every power of two from 512
// on (a file may start with a user block).
bool has_hdf5_signature(std::FILE* file) {
    static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    for (long long offset = 0;; offset = offset == 0 ? 512 : offset * 2) {
        unsigned char bytes[8];
        if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0 || std::fread(bytes, 1, 8, file) != 8)
            return false;
        if (std::memcmp(bytes, signature, 8) == 0) return true;
    }
}

}  // namespace

void check_readable_hdf5(const char* operation, const fs::path& path) {
    std::error_code ec;
    const fs::path folder = path.parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec))
        throw_storage_error(operation, path, "the folder " + narrow_path(folder) + " does not exist");
    const fs::file_status status = fs::status(path, ec);
    // A loop of links (or a path the process may not search) is not a missing file.
    if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR) throw_storage_error(operation, path, errno_text(ec.value()));
    if (!fs::exists(status)) throw_storage_error(operation, path, "no such file");
    if (fs::is_directory(status)) throw_storage_error(operation, path, "a folder, not a file");
    // A pipe or device would block or never end.
    if (!fs::is_regular_file(status)) throw_storage_error(operation, path, "not a regular file");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        const int error = errno;
        throw_storage_error(operation, path,
                            error == EACCES ? "permission denied: the file may not be read (check its permissions)"
                                            : std::string("cannot open the file: ") + std::strerror(error));
    }
    const bool signature = has_hdf5_signature(file);
    std::fclose(file);
    if (!signature) throw_storage_error(operation, path, "not an HDF5 file");
}

std::string lower_extension(const fs::path& path) {
    // HDF5 and the file system stop reading a path at its first NUL byte: such
    // a path names a file without the extension it seems to have.
    if (path.native().find('\0') != fs::path::string_type::npos) return {};
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

namespace {

[[noreturn]] void write_refused(const char* operation, const fs::path& original, const std::string& detail) {
    throw_storage_error(operation, original, detail);
}

// The system's text for an error number, starting in lower case as the rest
// of a storage message does ("permission denied").
std::string errno_text(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// The file a write to `target` replaces: symbolic links are followed (a
// dangling one to where it points, as open() would create the file). Refused:
// a loop of links, and anything that exists but is not a regular file
// (a device, a FIFO, a folder), which a rename would destroy.
fs::path resolve_write_target(const char* operation, const fs::path& target) {
    constexpr int max_links = 40;  // as the kernel's own limit on path resolution
    fs::path path = target;
    for (int links = 0; links <= max_links; ++links) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) return path;  // created here (or refused by the write if its folder is missing)
            write_refused(operation, target, errno_text(errno));
        }
        if (S_ISREG(info.st_mode)) return path;
        if (!S_ISLNK(info.st_mode)) write_refused(operation, target, "not a regular file: " + narrow_path(path));
        std::error_code ec;
        const fs::path next = fs::read_symlink(path, ec);
        if (ec) write_refused(operation, target, errno_text(ec.value()));
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    write_refused(operation, target, errno_text(ELOOP));
}

// ---- temporary files --------------------------------------------------------------
//
// A named temporary file is ".<target name>.<host>.<pid>.<16 hex digits>.tmp"
// (the target's name shortened when long):
// hidden, never with the target's extension, and telling which process on
// which machine wrote it, so that one left by a killed writer can be removed
// by a later write into the same folder while a live writer's never is.

std::string host_tag() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "host";
    std::string tag;
    for (const char* c = name; *c && tag.size() < 32; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-') tag += *c;
    return tag.empty() ? "host" : tag;
}

// At most this many bytes of the target's name go into a temporary name, so
// that any name the folder accepts (up to 255 bytes) can be written.
constexpr std::size_t temporary_name_part = 96;

// The target's name cut to temporary_name_part bytes, never inside a UTF-8
// character.
std::string shortened_name(const std::string& name) {
    if (name.size() <= temporary_name_part) return name;
    std::size_t end = temporary_name_part;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
    return name.substr(0, end);
}

// 16 hex digits that no other call in this process gets: a per-call counter
// scrambled by a bijection (so distinct counts stay distinct) keyed by a seed
// drawn once per process. Threads writing the same target never collide.
std::string unique_suffix() {
    static const std::uint64_t seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    static std::atomic<std::uint64_t> calls{0};
    std::uint64_t z = calls.fetch_add(1, std::memory_order_relaxed) + seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(z));
    return suffix;
}

fs::path temporary_sibling(const fs::path& target) {
    return target.parent_path() / ("." + shortened_name(target.filename().string()) + "." + host_tag() + "." +
                                   std::to_string(::getpid()) + "." + unique_suffix() + ".tmp");
}

// The writer process of a temporary file named by temporary_sibling on this
// machine; 0 for any other name.
pid_t temporary_file_writer(const std::string& name) {
    const std::string end = ".tmp";
    if (name.size() < 2 + 16 + 2 * end.size() || name[0] != '.' ||
        name.compare(name.size() - end.size(), end.size(), end) != 0)
        return 0;
    const std::string stem = name.substr(0, name.size() - end.size());  // ".<target>.<host>.<pid>.<hex>"
    const std::size_t hex_dot = stem.rfind('.');
    if (hex_dot == std::string::npos || stem.size() - hex_dot - 1 != 16) return 0;
    const std::size_t pid_dot = stem.rfind('.', hex_dot - 1);
    if (pid_dot == std::string::npos || pid_dot == 0) return 0;
    const std::string pid = stem.substr(pid_dot + 1, hex_dot - pid_dot - 1);
    const std::size_t host_dot = stem.rfind('.', pid_dot - 1);
    if (host_dot == std::string::npos || host_dot == 0 || stem.substr(host_dot + 1, pid_dot - host_dot - 1) != host_tag())
        return 0;
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<pid_t>(std::stol(pid));
}

// Removes the temporary files that writers on this machine which no longer
// run (killed ones) left in `folder`. Best effort.
void remove_stale_temporaries(const fs::path& folder) {
    // POSIX calls rather than std::filesystem::directory_iterator, whose
    // non-throwing constructor ends the process when it runs out of memory.
    const std::string where = folder.empty() ? std::string(".") : narrow_path(folder);
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(where.c_str()), ::closedir);
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
        const pid_t writer = temporary_file_writer(entry->d_name);
        if (writer <= 0 || writer == ::getpid() || ::kill(writer, 0) == 0 || errno != ESRCH) continue;
        const std::string path = where + "/" + entry->d_name;
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
    }
}

// The file a write fills before it replaces the target: a named temporary
// sibling, created empty here and removed unless committed. (An unnamed file,
// O_TMPFILE, would leave nothing behind a killed writer, but HDF5 resolves
// the name of every file it opens through realpath(), which fails for one.)
class temporary_file {
public:
    temporary_file(const char* operation, const fs::path& original, const fs::path& target) {
        remove_stale_temporaries(target.parent_path());
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        name_ = temporary_sibling(target);  // everything that may throw comes before the file exists
        const int fd = ::open(name_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            name_.clear();
            if (error == ENOENT || error == ENOTDIR) write_refused(operation, original, errno_text(error));
            write_refused(operation, original,
                          "cannot create a temporary file in " + narrow_path(folder) + ": " + errno_text(error));
        }
        ::close(fd);
    }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        if (!name_.empty()) ::unlink(name_.c_str());
    }

    // The path the writer opens, to create the file's contents (truncating).
    const fs::path& path() const { return name_; }

    // Replaces the target by the written file in one step; the file keeps
    // the permissions of the target it replaces.
    void commit(const fs::path& target) {
        struct stat info;
        if (::stat(target.c_str(), &info) == 0) ::chmod(name_.c_str(), info.st_mode & 07777);  // not worth losing the write
        fs::rename(name_, target);
        name_.clear();
    }

private:
    fs::path name_;
};

// The rename would replace even a file the caller may not write to; such a
// file is refused exactly as writing it in place would be.
void require_writable_if_present(const char* operation, const fs::path& original, const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(target, ec)) return;
    std::FILE* probe = std::fopen(target.c_str(), "r+b");  // opens without changing anything
    if (probe) {
        std::fclose(probe);
        return;
    }
    const int error = errno;
    throw_storage_error(operation, original,
                        error == EACCES ? "permission denied: the file may not be replaced (check its permissions)"
                                        : std::string(std::strerror(error)));
}

// The temporary file goes into the target's folder, which must exist and be
// writable; said in words before HDF5 fails to create the file.
void require_writable_folder(const char* operation, const fs::path& original, const fs::path& target) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw_storage_error(operation, original, "the folder " + narrow_path(folder) + " does not exist");
    if (::access(folder.c_str(), W_OK | X_OK) != 0 && errno == EACCES)
        throw_storage_error(operation, original,
                            "cannot create a temporary file in " + narrow_path(folder) + ": permission denied");
}

}  // namespace

void write_file_atomically(const char* operation, const fs::path& target,
                           const std::function<void(const fs::path& temp)>& write) {
    const fs::path real_target = resolve_write_target(operation, target);
    require_writable_folder(operation, target, real_target);
    require_writable_if_present(operation, target, real_target);
    temporary_file temp(operation, target, real_target);
    try {
        with_storage_errors(operation, target, [&] { write(temp.path()); });
        temp.commit(real_target);
    } catch (const fs::filesystem_error& error) {
        throw_storage_error(operation, target, error.code().message());
    }
}

namespace {

// The last reference to a file being written; its close is the real one.
// Everything is flushed before the close, so that a failure to write (a full
// disk) surfaces before it. After a failure the file is closed all the same,
// with its descriptor first pointed at a file in memory: HDF5 then writes
// its remaining bookkeeping there and lets go of the file, where it would
// otherwise fail again on the full disk and keep the file open, dirty, until
// the process exits (where HDF5 1.10 crashes on it). A close is never
// attempted twice: HDF5 1.10 also crashes on a file whose close failed.
struct output_file_reference {
    hid_t id = H5I_INVALID_HID;
    ~output_file_reference() {
        if (id < 0) return;
        void* handle = nullptr;
        const int memory = ::memfd_create("orvane-abandoned-write", MFD_CLOEXEC);
        if (memory >= 0 && H5Fget_vfd_handle(id, H5P_DEFAULT, &handle) >= 0 && handle)
            ::dup2(memory, *static_cast<int*>(handle));
        if (memory >= 0) ::close(memory);
        H5Fclose(id);
    }
    void close() {
        check_h5(H5Fflush(id, H5F_SCOPE_LOCAL), "H5Fflush");
        check_h5(H5Fclose(std::exchange(id, H5I_INVALID_HID)), "H5Fclose");
    }
};

H5::FileAccPropList without_chunk_cache() {
    H5::FileAccPropList access;
    access.setCache(0, 0, 0, 1.0);
    return access;
}

}  // namespace

void write_h5_file_atomically(const char* operation, const fs::path& target,
                              const std::function<void(H5::H5File& file)>& fill) {
    write_file_atomically(operation, target, [&](const fs::path& temp) {
        output_file_reference last;
        const H5::FileAccPropList access = without_chunk_cache();
        last.id = H5Fcreate(narrow_path(temp).c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.getId());
        check_h5(last.id, "H5Fcreate");  // before any other HDF5 call, which would clear the error stack
        {
            H5::H5File file(last.id);  // takes a reference of its own
            fill(file);
        }  // the wrapper only drops its own reference
        last.close();
    });
}

}  // namespace orvane
