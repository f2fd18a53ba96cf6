// Reads the file named by ORVANE_STORAGE_LIBRARY_ALONE with plain HDF5 calls
// and nothing of this library: every attribute of every object, every dataset
// whole with its native type, and the stored chunks raw. The hostile-file
// tests run it on a file that crashed or hung the module, to tell a fault of
// the storage library itself from one of ours. Skipped without the variable.
#include <gtest/gtest.h>

#include <hdf5.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr hsize_t byte_limit = hsize_t{1} << 26;
constexpr hsize_t chunk_limit = 4096;

// Calls read(native type, buffer) with a buffer for `points` elements of the
// native equivalent of `file_type`, unless that buffer would be large.
// Variable-length data is left for the end of the process to release.
template <class Read>
void read_with_native_type(hid_t file_type, hssize_t points, Read read) {
    if (file_type < 0 || points <= 0) return;
    const hid_t native = H5Tget_native_type(file_type, H5T_DIR_DEFAULT);
    if (native < 0) return;
    const std::size_t size = H5Tget_size(native);
    if (size > 0 && static_cast<hsize_t>(points) <= byte_limit / size) {
        std::vector<unsigned char> buffer(static_cast<std::size_t>(points) * size);
        read(native, buffer.data());
    }
    H5Tclose(native);
}

herr_t read_attribute(hid_t object, const char* name, const H5A_info_t*, void*) {
    const hid_t attribute = H5Aopen(object, name, H5P_DEFAULT);
    if (attribute < 0) return 0;
    const hid_t type = H5Aget_type(attribute);
    const hid_t space = H5Aget_space(attribute);
    read_with_native_type(type, H5Sget_simple_extent_npoints(space),
                          [&](hid_t native, void* buffer) { H5Aread(attribute, native, buffer); });
    H5Sclose(space);
    H5Tclose(type);
    H5Aclose(attribute);
    return 0;
}

void read_dataset(hid_t dataset) {
    const hid_t type = H5Dget_type(dataset);
    const hid_t space = H5Dget_space(dataset);
    read_with_native_type(type, H5Sget_simple_extent_npoints(space), [&](hid_t native, void* buffer) {
        H5Dread(dataset, native, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer);
    });
    hsize_t chunks = 0;
    if (H5Dget_num_chunks(dataset, space, &chunks) >= 0) {
        for (hsize_t i = 0; i < std::min(chunks, chunk_limit); ++i) {
            hsize_t offset[H5S_MAX_RANK] = {};
            unsigned mask = 0;
            haddr_t address = HADDR_UNDEF;
            hsize_t size = 0;
            if (H5Dget_chunk_info(dataset, space, i, offset, &mask, &address, &size) < 0 || address == HADDR_UNDEF ||
                size == 0 || size > byte_limit)
                continue;
            std::vector<unsigned char> raw(static_cast<std::size_t>(size));
            H5Dread_chunk(dataset, H5P_DEFAULT, offset, &mask, raw.data());
        }
    }
    H5Sclose(space);
    H5Tclose(type);
}

constexpr int depth_limit = 8;  // hard links may form cycles

template <class Info>
herr_t visit_link(hid_t group, const char* name, const Info*, void* depth);

// Reads the attributes of an object and, for a dataset its data, for a group
// its members. Links are visited one by one (a damaged object does not end
// the walk, as it would end H5Lvisit).
void read_object(hid_t object, int depth) {
    H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, read_attribute, nullptr);
    if (H5Iget_type(object) == H5I_DATASET) read_dataset(object);
    if (H5Iget_type(object) == H5I_GROUP && depth < depth_limit) {
        int next = depth + 1;
        H5Literate(object, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, visit_link, &next);
    }
}

// Deduces the link-info type of the installed HDF5's H5Literate callback.
template <class Info>
herr_t visit_link(hid_t group, const char* name, const Info*, void* depth) {
    const hid_t object = H5Oopen(group, name, H5P_DEFAULT);
    if (object < 0) return 0;
    read_object(object, *static_cast<int*>(depth));
    H5Oclose(object);
    return 0;
}

}  // namespace

TEST(StorageLibraryAlone, ReadsEverythingInTheNamedFile) {
    const char* path = std::getenv("ORVANE_STORAGE_LIBRARY_ALONE");
    if (!path) GTEST_SKIP() << "run by the hostile-file tests with ORVANE_STORAGE_LIBRARY_ALONE set";
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t file = H5Fopen(path, H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) return;  // refused cleanly
    const hid_t root = H5Gopen2(file, "/", H5P_DEFAULT);
    if (root >= 0) {
        read_object(root, 0);
        H5Gclose(root);
    }
    H5Fclose(file);
}
