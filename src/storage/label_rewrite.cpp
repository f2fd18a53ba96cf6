/*
 * Replaces the labels of a stored file by editing a temporary copy, which the atomic writer then
 * puts in the file's place. The entry point takes the write lock, compares the file with the state
 * the caller remembers, copies and edits, and finally records the identity of the result. The
 * order matters: a comparison made before the lock could be outdated by the time the copy starts.
 */
#include "storage/label_rewrite.hpp"

#include <H5Cpp.h>

#include <string>

#include "storage/atomic_file.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/hdf5_transfer.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace {

constexpr const char* operation = "rewrite_stored_labels";

void write_label_rows(H5::H5File& file, std::size_t first_row, const std::vector<std::int8_t>& labels,
                      std::size_t total_rows) {
    // With no dataset to patch, the rows must be the full set: for total_rows = 100, 100 labels
    // from row 0 create it, while 40 labels from row 0 are refused.
    if (!has_link(file, "labels")) {
        if (first_row != 0 || labels.size() != total_rows)
            throw file_value_error("the file has no labels to update rows of");
        write_1d_dataset(file, "labels", labels.data(), labels.size(), H5::PredType::NATIVE_INT8);
        return;
    }
    H5::DataSet stored = open_stored_dataset(file, "labels");
    H5::DataSpace space = stored.getSpace();
    hsize_t extent = 0;
    if (space.getSimpleExtentNdims() != 1) throw file_content_error("'labels' must be 1-D");
    space.getSimpleExtentDims(&extent);
    // Subtracting only after first_row is known not to exceed extent avoids unsigned wrap-around.
    // With extent 10 and first_row 8, two labels pass and three are refused.
    if (first_row > extent || labels.size() > extent - first_row)
        throw file_value_error("rows " + std::to_string(first_row) + " to " +
                               std::to_string(first_row + labels.size()) + " lie outside the " +
                               std::to_string(extent) + " stored labels");
    // Placed after the range check, so an empty update at a position beyond the extent still
    // fails.
    if (labels.empty()) return;
    const hsize_t count = labels.size();
    const hsize_t start = first_row;
    space.selectHyperslab(H5S_SELECT_SET, &count, &start);
    const H5::DataSpace memory(1, &count);
    stored.write(labels.data(), H5::PredType::NATIVE_INT8, memory, space);
}

}  // namespace

void check_stored_state(const char* operation, const std::filesystem::path& path,
                        const std::optional<stored_file_state>& expected, const char* what) {
    if (!expected) return;
    const std::optional<file_identity> now = identity_of(path);
    // A file that is gone counts as changed. The inode catches a file replaced by rename even when
    // its size and time happen to match.
    if (!now || now->size != expected->size || now->mtime_ns != expected->mtime_ns || now->inode != expected->inode)
        throw file_changed_error(storage_error_text(
            operation, path, std::string("the file changed on disk since ") + what + " read; nothing was written"));
}

stored_file_state written_state(const char* operation, const std::filesystem::path& path) {
    const std::optional<file_identity> written = identity_of(path);
    if (!written) throw_storage_error(operation, path, "the file written cannot be found any more");
    return stored_file_state{written->size, written->mtime_ns, written->inode};
}

stored_file_state rewrite_stored_labels(const std::filesystem::path& path, std::size_t first_row,
                                        const std::vector<std::int8_t>& labels,
                                        const std::vector<std::string>& label_names, std::size_t total_rows,
                                        const std::optional<stored_file_state>& expected) {
    const write_lock lock(operation, path);
    check_stored_state(operation, path, expected, "its labels were");
    write_file_atomically(operation, path, [&](const std::filesystem::path& temp) {
        std::filesystem::copy_file(path, temp, std::filesystem::copy_options::overwrite_existing);
        with_storage_errors(operation, path, [&] {
            H5::H5File file(narrow_path(temp), H5F_ACC_RDWR);
            write_label_rows(file, first_row, labels, total_rows);
            // HDF5 refuses to create a link whose name exists. The old dataset cannot simply be
            // overwritten, as its extent and string size were fitted to the old names.
            if (has_link(file, "label_names")) file.unlink("label_names");
            write_string_dataset(file, "label_names", label_names);
            // An explicit close lets a failed flush surface as an exception inside the error
            // wrapper, before the copy replaces the original.
            file.close();
        });
    });
    // Still under the lock: the file as this call left it.
    return written_state(operation, path);
}

}  // namespace orvane
