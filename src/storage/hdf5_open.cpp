#include "storage/hdf5_open.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "storage/file_bytes.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/object_header.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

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

// Bytes of one element of `type` as the file stores it: a variable-length
// string is a reference (length, heap address, index); 0 for other types
// holding variable-length parts, whose stored size is not known here.
hsize_t stored_element_size(hid_t object, hid_t type) {
    if (H5Tis_variable_str(type) > 0) {
        const h5_id file(H5Iget_file_id(object), H5Fclose, "H5Iget_file_id");
        const h5_id creation(H5Fget_create_plist(file.get()), H5Pclose, "H5Fget_create_plist");
        std::size_t offset_bytes = 0, length_bytes = 0;
        check_h5(H5Pget_sizes(creation.get(), &offset_bytes, &length_bytes), "H5Pget_sizes");
        return 4 + offset_bytes + 4;
    }
    if (H5Tdetect_class(type, H5T_VLEN) > 0) return 0;
    return H5Tget_size(type);
}

// The element size the dataset's chunk layout records, from its object
// header (the C API does not tell it).
std::optional<std::uint64_t> chunk_layout_element_size(const H5::DataSet& dataset) {
    const file_bytes file(dataset.getId());
    const auto dims = chunk_layout_dims(file, read_object_header(file, header_address(dataset.getId())));
    if (!dims || dims->empty()) return std::nullopt;
    return dims->back();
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
        // The size the layout records must be the elements' size in the file:
        // HDF5 1.10 copies the elements out of a shorter buffer.
        const hsize_t element = stored_element_size(dataset.getId(), type.get());
        if (stored && element > 0 && H5Dget_storage_size(dataset.getId()) != static_cast<hsize_t>(points) * element)
            damaged_item("H5Dopen", name, "has a damaged storage size");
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
    // HDF5 1.10 reads chunks at the element size the layout records and
    // converts them at the datatype's: a datatype larger than its chunks
    // reads past them (heap bytes as strings, or a crash).
    const hsize_t element = stored_element_size(dataset.getId(), type.get());
    if (element > 0 && chunk_layout_element_size(dataset) != std::optional<std::uint64_t>(element))
        damaged_item("H5Dopen", name, "has a damaged element size");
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

void check_chunk_layout_before_opening(const H5::Group& location, const std::string& name) {
    const haddr_t address = hard_link_address(location.getId(), name.c_str());
    if (address == HADDR_UNDEF) return;  // a soft or external link: opened, if at all, by its target's checks
    const file_bytes file(location.getId());
    const auto dims = chunk_layout_dims(file, read_object_header(file, address));
    if (dims && (dims->empty() || std::find(dims->begin(), dims->end(), 0) != dims->end()))
        damaged_item("H5Dopen", name, "has a damaged chunk layout");
}

H5::DataSet open_stored_dataset(const H5::Group& location, const std::string& name) {
    require_hard_link(location, name);
    if (has_link(location, name)) check_chunk_layout_before_opening(location, name);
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
    if (has_link(location, name) && location.childObjType(name) != H5O_TYPE_GROUP)
        throw H5::Exception("H5Gopen2", "'" + name + "' is not a group");
    return location.openGroup(name);
}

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

}  // namespace orvane
