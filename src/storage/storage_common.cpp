#include "storage/storage_common.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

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

void check_h5(long long status, const char* function) {
    if (status < 0) throw H5::Exception(function, std::string(function) + " failed");
}

h5_vlen_strings::~h5_vlen_strings() {
    for (char* p : ptrs_)
        if (p) H5free_memory(p);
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
    if (type.isVariableStr()) {
        h5_vlen_strings buffer(n);
        read_whole_dataset(dataset, buffer.data(), type);
        for (std::size_t i = 0; i < n; ++i) strings.push_back(buffer.text(i));
        return strings;
    }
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

// Writing through a symbolic link replaces the file it points to, as a
// truncating write would, rather than the link itself.
fs::path resolved_target(const fs::path& target) {
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path real = fs::weakly_canonical(target, ec);
        if (!ec) return real;
    }
    return target;
}

fs::path temporary_sibling(const fs::path& target) {
    static std::mt19937_64 generator{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(generator()));
    return target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp");
}

// A replaced file keeps its permissions; a failure here is not worth losing the write.
void keep_permissions(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const fs::file_status status = fs::status(from, ec);
    if (!ec && fs::exists(status)) fs::permissions(to, status.permissions(), ec);
}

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
                            "permission denied: the folder " + narrow_path(folder) +
                                " may not be written (check its permissions)");
}

}  // namespace

void write_file_atomically(const char* operation, const fs::path& target,
                           const std::function<void(const fs::path& temp)>& write) {
    const fs::path real_target = resolved_target(target);
    require_writable_folder(operation, target, real_target);
    require_writable_if_present(operation, target, real_target);
    const fs::path temp = temporary_sibling(real_target);
    try {
        with_storage_errors(operation, target, [&] { write(temp); });
        keep_permissions(real_target, temp);
        fs::rename(temp, real_target);
    } catch (const fs::filesystem_error& error) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw_storage_error(operation, target, error.code().message());
    } catch (...) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
}

namespace {

// The last reference to a file being written; its close is the real one.
struct output_file_reference {
    hid_t id = H5I_INVALID_HID;
    // On failure paths only; a second close attempt is never made.
    ~output_file_reference() {
        if (id >= 0) H5Fclose(id);
    }
    void close() { check_h5(H5Fclose(std::exchange(id, H5I_INVALID_HID)), "H5Fclose"); }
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
        {
            H5::H5File file(narrow_path(temp), H5F_ACC_EXCL, H5::FileCreatPropList::DEFAULT, without_chunk_cache());
            check_h5(H5Iinc_ref(file.getId()), "H5Iinc_ref");
            last.id = file.getId();
            fill(file);
        }  // the wrapper only drops its own reference
        last.close();
    });
}

}  // namespace orvane
