/*
 * Walks the links of a file's root group and describes each dataset there from its dataspace and
 * creation properties, without reading elements. The file kind is tested before HDF5 is set up,
 * and the chunk layout of a dataset is checked before the dataset is opened. Datasets inside
 * subgroups are not visited.
 */
#include "storage/layout.hpp"

#include <H5Cpp.h>

#include <stdexcept>

#include "model/messages.hpp"
#include "storage/hdf5_runtime.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

dataset_layout describe(const std::string& name, const H5::DataSet& dataset) {
    dataset_layout layout;
    layout.name = name;
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    // A scalar dataset has rank 0 and gets an empty shape and no chunks.
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank > 0 ? rank : 0));
    if (rank > 0) space.getSimpleExtentDims(dims.data());
    layout.shape.assign(dims.begin(), dims.end());

    const H5::DSetCreatPropList plist = dataset.getCreatePlist();
    if (plist.getLayout() == H5D_CHUNKED && rank > 0) {
        std::vector<hsize_t> chunk(dims.size());
        plist.getChunk(rank, chunk.data());
        layout.chunks = std::vector<std::uint64_t>(chunk.begin(), chunk.end());
    }
    for (int i = 0; i < plist.getNfilters(); ++i) {
        unsigned int flags = 0, level = 0, config = 0;
        std::size_t values = 1;
        char filter_name[64];
        // `values` goes in as the room for parameters and comes back as the number the filter has.
        // Deflate keeps its level as the first one; if none is stored, -1 still marks the dataset
        // as deflated.
        if (plist.getFilter(i, flags, values, &level, sizeof filter_name, filter_name, config) == H5Z_FILTER_DEFLATE)
            layout.deflate_level = values > 0 ? static_cast<int>(level) : -1;
    }
    // This is the size after filtering, so it can be far below the product of the shape, and 0
    // when no storage has been allocated.
    layout.stored_bytes = dataset.getStorageSize();
    return layout;
}

}  // namespace

std::vector<dataset_layout> read_storage_layout(const fs::path& path) {
    if (kind_of_file(path) == file_kind::other)
        throw std::invalid_argument(messages::unsupported_format(narrow_path(path)));
    ensure_hdf5_runtime();
    return with_storage_errors("storage_layout", path, [&] {
        const H5::H5File file(narrow_path(path), H5F_ACC_RDONLY);
        std::vector<dataset_layout> layouts;
        for (hsize_t i = 0; i < file.getNumObjs(); ++i) {
            const std::string name = file.getObjnameByIdx(i);
            if (file.childObjType(name) != H5O_TYPE_DATASET) continue;
            check_chunk_layout_before_opening(file, name);
            layouts.push_back(describe(name, file.openDataSet(name)));
        }
        return layouts;
    });
}

}  // namespace orvane
