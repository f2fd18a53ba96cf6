/*
 * Creates, writes and reads HDF5 datasets and attributes. Non-empty datasets are created chunked
 * and deflated, while empty ones keep the default layout. Whole-dataset transfers share one block
 * iterator, which splits chunked data into bounded hyperslabs and offers an interruption point
 * after each. Reads into integer types either let HDF5 convert directly, when the stored type
 * cannot lose anything, or pass through double and check each value. A separate conversion
 * callback makes HDF5 itself abort on a value that does not fit, and its owner then turns that
 * into a readable error.
 */
#include "storage/hdf5_transfer.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "model/boundary_checks.hpp"
#include "runtime/interrupt.hpp"
#include "storage/chunked_io.hpp"
#include "storage/hdf5_errors.hpp"

namespace orvane {

hsize_t chunk_rows_for(std::size_t rows, std::size_t cols, std::size_t element_size) {
    // A row wider than the limit gets a chunk of its own. This test also rules out a zero divisor
    // and an overflowing product below. With a limit of 1000 bytes and 8-byte elements, 30 columns
    // make 240-byte rows and so 4 rows per chunk, while 126 columns exceed 1000 / 8 = 125 and give
    // 1.
    if (rows == 0 || cols == 0 || cols > chunk_bytes_limit / element_size) return 1;
    return static_cast<hsize_t>(std::min(rows, chunk_bytes_limit / (element_size * cols)));
}

namespace {

H5::DSetCreatPropList compressed_chunks(int rank, const hsize_t* chunk) {
    H5::DSetCreatPropList plist;
    plist.setChunk(rank, chunk);
    // Deflate works on chunks, so the chunk shape and the filter are set together.
    plist.setDeflate(deflate_level);
    return plist;
}

}  // namespace

H5::DataSet create_2d_dataset(H5::Group& location, const std::string& name, std::size_t rows, std::size_t cols,
                              const H5::PredType& type) {
    const hsize_t dims[2] = {rows, cols};
    H5::DataSpace space(2, dims);
    // HDF5 refuses a chunk dimension of zero, so an empty dataset is created without chunks or
    // compression.
    if (rows == 0 || cols == 0) return location.createDataSet(name, type, space);
    const hsize_t chunk[2] = {chunk_rows_for(rows, cols, type.getSize()), cols};
    return location.createDataSet(name, type, space, compressed_chunks(2, chunk));
}

void write_2d_dataset(H5::Group& location, const std::string& name, const void* data, std::size_t rows,
                      std::size_t cols, const H5::PredType& type) {
    const H5::DataSet dataset = create_2d_dataset(location, name, rows, cols, type);
    if (rows == 0 || cols == 0) return;
    // The chunk height comes from the same call, with the same arguments, as in create_2d_dataset.
    // The two must keep agreeing, because the rows are handed over already divided by that height.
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
    // Attribute order can only be chosen when the group is created, hence the property list. HDF5
    // accepts the index flag only together with tracking.
    const h5_id plist(H5Pcreate(H5P_GROUP_CREATE), H5Pclose, "H5Pcreate");
    check_h5(H5Pset_attr_creation_order(plist.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
             "H5Pset_attr_creation_order");
    {
        // This handle merely creates the group and is closed at the end of the block; the caller
        // gets a C++ object from a fresh open.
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
    // HDF5 takes a variable-length string as a pointer to a char pointer, so the address of
    // `bytes` is passed, not the text itself.
    const char* bytes = text.c_str();
    object.createAttribute(name, type, H5::DataSpace(H5S_SCALAR)).write(type, &bytes);
}

void write_string_dataset(H5::Group& location, const std::string& name, const std::vector<std::string>& strings) {
    // Starts at 1 because HDF5 has no string type of size zero; a list of empty strings still
    // needs a slot width.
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
    // Shorter strings are padded with NULs: "a" and "abc" give a width of 3 and the bytes 'a',
    // NUL, NUL, 'a', 'b', 'c'. The longest has no terminator, and read_string_dataset relies on
    // the slot width instead.
    std::vector<char> buffer(strings.size() * size, '\0');
    for (std::size_t i = 0; i < strings.size(); ++i)
        std::memcpy(buffer.data() + i * size, strings[i].data(), strings[i].size());
    write_whole_dataset(dataset, buffer.data(), type);  // one chunk per string
}

// ---- reading -------------------------------------------------------------------

std::size_t allocatable_elements(const H5::DataSpace& space, std::size_t element_size) {
    // A scalar space counts as one element. `element_size` must not be zero, since the overflow
    // test divides by it, and that test has to come before the product is formed.
    const auto n = static_cast<std::size_t>(space.getSimpleExtentNpoints());
    if (n > std::numeric_limits<std::size_t>::max() / element_size) throw std::bad_alloc();
    detail::require_memory(n * element_size);
    return n;
}

void read_rows_into(const H5::DataSet& dataset, std::uint64_t first, std::uint64_t count, std::size_t cols,
                    void* out, const H5::PredType& memory_type) {
    if (count == 0 || cols == 0) return;
    // The dataset must have two dimensions, as the selection arrays hold two entries. Rows land
    // packed in `out`, starting at its beginning whatever `first` is. A range beyond the extent is
    // not caught here; HDF5 fails the read.
    H5::DataSpace file_space = dataset.getSpace();
    const hsize_t start[2] = {first, 0};
    const hsize_t extent[2] = {count, cols};
    file_space.selectHyperslab(H5S_SELECT_SET, extent, start);
    const H5::DataSpace memory_space(2, extent);
    dataset.read(out, memory_type, memory_space, file_space);
}

std::pair<std::size_t, std::size_t> dataset_extent_2d(const H5::DataSet& dataset, const char* rank_message) {
    const H5::DataSpace space = dataset.getSpace();
    // The rank is checked before the extents are fetched, because HDF5 writes one value per
    // dimension into the two-element array.
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error(rank_message);
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    return {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1])};
}

void read_2d_dataset_into(const H5::DataSet& dataset, void* out, std::size_t rows, std::size_t cols,
                          const H5::PredType& memory_type) {
    if (rows == 0 || cols == 0) return;
    // The row-chunk reader gets the first try; when it returns false, the general path reads the
    // dataset instead. That path uses the dataset's own shape, so `rows` and `cols` must be its
    // real extents.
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
    // Example: 10000 x 100 elements in chunks of 1 x 10. The last dimension has 10 chunks and
    // takes them all, leaving a budget of 4096 / 10 = 409. The first dimension then takes 409 of
    // its 10000 chunks, so a block is 409 x 100 elements, or 4090 chunks, and 25 blocks cover the
    // dataset, the last with 184 rows.
    for (int d = rank - 1; d >= 0; --d) {
        const hsize_t chunks = dims[d] / chunk[d] + (dims[d] % chunk[d] != 0);
        const hsize_t taken = std::max<hsize_t>(1, std::min(chunks, budget));
        budget = std::max<hsize_t>(1, budget / taken);
        step[d] = taken == chunks ? dims[d] : taken * chunk[d];
    }
    H5::DataSpace file_space = space;
    H5::DataSpace memory_space(rank, dims.data());
    // `d` doubles as the loop flag. The inner loop below advances `start` like an odometer: it
    // breaks with d >= 0 when a next block exists, and runs down to -1 once all dimensions have
    // wrapped to zero.
    for (int d = 0; d >= 0;) {
        for (int k = 0; k < rank; ++k) count[k] = std::min(step[k], dims[k] - start[k]);
        file_space.selectHyperslab(H5S_SELECT_SET, count.data(), start.data());
        // Memory uses the same coordinates as the file, so the caller passes the start of a buffer
        // shaped like the whole dataset for each block.
        memory_space.selectHyperslab(H5S_SELECT_SET, count.data(), start.data());
        transfer(memory_space, file_space);
        interruption_point();  // between blocks of chunks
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
    // An unsigned type needs a strictly smaller size, as its top bit would become the sign: uint8
    // fits int32 but not int8, where 200 has no place. A signed type of equal size fits. This
    // holds for signed T, the kind instantiated below.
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
        // The test precedes the cast because casting a double outside T's range is undefined
        // behaviour. For int8 the bounds are -128 and 127, so 1.5 and 300 are both refused.
        // `where` is called only on failure, so valid elements cost no string building.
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
    // Types that are neither integer nor float also go straight to HDF5, whose own conversion
    // rules decide. A stored uint32 read as int32 takes the slower path through double, which
    // holds any 32-bit integer exactly.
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
    // Turns the flat index back into row and column for the message: with 5 columns, element 13 is
    // [2, 3]. An array without columns has no elements, so the division by zero cannot arise.
    narrow_exactly(values.data(), values.size(), out.data(), type_name, [&](std::size_t i) {
        return name + "[" + std::to_string(i / cols) + ", " + std::to_string(i % cols) + "]";
    });
    return out;
}

// The template bodies live in this source file, so a further element type needs its own
// instantiation here or callers fail to link.
template std::vector<std::int8_t> read_exact_elements<std::int8_t>(const H5::DataSet&, const std::string&,
                                                                   const char*, const H5::PredType&);
template std::vector<std::int32_t> read_exact_elements<std::int32_t>(const H5::DataSet&, const std::string&,
                                                                     const char*, const H5::PredType&);
template std::vector<std::int64_t> read_exact_elements<std::int64_t>(const H5::DataSet&, const std::string&,
                                                                     const char*, const H5::PredType&);
template array2d<std::int8_t> read_exact_2d<std::int8_t>(const H5::DataSet&, const std::string&, const char*,
                                                         const H5::PredType&, const char*);

exact_conversion::exact_conversion() {
    const H5T_conv_except_func_t refuse = [](H5T_conv_except_t kind, hid_t, hid_t, void*, void*,
                                             void* refused) -> H5T_conv_ret_t {
        // Returning "unhandled" leaves the value to HDF5's default conversion. The other kinds,
        // such as out of range, a cut-off fraction or NaN, set the flag and abort the transfer,
        // which makes the HDF5 call fail.
        if (kind == H5T_CONV_EXCEPT_PRECISION) return H5T_CONV_UNHANDLED;  // a float's rounding of a large integer
        *static_cast<bool*>(refused) = true;
        return H5T_CONV_ABORT;
    };
    // HDF5 keeps the address of `refused_`, so this object must stay where it is while the
    // property list is in use.
    check_h5(H5Pset_type_conv_cb(plist_.getId(), refuse, &refused_), "H5Pset_type_conv_cb");
}

// Meant to be called after a transfer has failed. It returns quietly if the callback refused
// nothing, so the caller must still deal with the original error.
void exact_conversion::rethrow_if_refused(const std::string& name, const H5::PredType& memory_type) const {
    if (!refused_) return;
    const std::size_t bits = 8 * memory_type.getSize();
    const bool is_signed = H5Tget_sign(memory_type.getId()) == H5T_SGN_2;
    const std::string type = (is_signed ? "int" : "uint") + std::to_string(bits);
    const std::string lo = is_signed ? "-" + std::to_string(std::uint64_t{1} << (bits - 1)) : "0";
    // int16 gives [-32768, 32767] and uint8 gives [0, 255]. The 64-bit unsigned case is separate
    // because shifting a 64-bit value by 64 is undefined.
    const std::string hi = std::to_string(is_signed ? (std::uint64_t{1} << (bits - 1)) - 1
                                                    : bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1);
    throw file_value_error(name + " holds a value that is not an integer in the " + type + " range [" + lo + ", " +
                           hi + "]");
}

}  // namespace orvane
