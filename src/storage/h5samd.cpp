/*
 * Reads and writes the pooled dataset file, either whole or with only its feature matrices
 * replaced. A write goes through write_h5_file_atomically, whose callback fills the new file item
 * by item. A read first fixes the extent of X, then holds labels, cube lists, Z, V and the split
 * against it, because their checks need its row or column count. The readers raise
 * file_content_error and file_value_error without naming the file; with_storage_errors, around the
 * public operations, adds the operation and path.
 */
#include "storage/h5samd.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/boundary_checks.hpp"
#include "model/messages.hpp"
#include "runtime/host_hooks.hpp"
#include "storage/atomic_file.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/hdf5_runtime.hpp"
#include "storage/hdf5_strings.hpp"
#include "storage/hdf5_transfer.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

const char* const matrix_rank_message = "expected a 2-D dataset";
const char* const split_group = "split";
const char* const Z_names_item = "Z_names";
// Used for a wrong column count as well as a wrong rank, see read_cube_shapes.
const char* const cube_shapes_rank_message = "'cube_shapes' dataset must be 2-D";

// ---- writing -------------------------------------------------------------------

// An unchunked dataset of the given extents (scalar when there are none),
// written when it holds any element.
void write_contiguous(H5::Group& location, const std::string& name, const void* data,
                      const std::vector<hsize_t>& dims, const H5::PredType& type) {
    // Empty dims and a zero extent differ: {} gives a scalar with one element, while {0} gives a
    // 1-D dataset with none.
    const H5::DataSpace space = dims.empty() ? H5::DataSpace(H5S_SCALAR)
                                             : H5::DataSpace(static_cast<int>(dims.size()), dims.data());
    H5::DataSet dataset = location.createDataSet(name, type, space);
    // A dataset without elements is still created, so its link exists for readers. The write is
    // skipped because data may then be null, as data() of an empty vector can be.
    if (space.getSimpleExtentNpoints() > 0) dataset.write(data, type);
}

// ---- reading -------------------------------------------------------------------

std::optional<array2d<float>> read_optional_matrix(const H5::Group& file, const std::string& name) {
    // Only a missing link counts as absent. A dataset that exists but cannot be opened or read
    // raises instead of passing for a missing matrix.
    if (!has_link(file, name)) return std::nullopt;
    return read_2d_elements<float>(open_stored_dataset(file, name), H5::PredType::NATIVE_FLOAT, matrix_rank_message);
}

// Z and V of a file hold one row per row of X, as the dataset's setters require.
void check_sample_rows(const char* name, const std::optional<array2d<float>>& matrix, std::size_t samples) {
    if (!matrix) return;
    try {
        check_rows_per_sample(name, matrix->rows(), samples);
    } catch (const std::invalid_argument& error) {
        // with_storage_errors lets a plain std::invalid_argument through unchanged, so the error
        // is rethrown as the kind that gets the operation and path in front.
        throw file_value_error(error.what());
    }
}

// The first element of a dataset of any rank (0 when it has none): a flag
// stored with more elements than expected is read without overrunning.
std::uint8_t read_first_byte(const H5::DataSet& dataset) {
    H5::DataSpace file_space = dataset.getSpace();
    const hssize_t n = file_space.getSimpleExtentNpoints();
    std::uint8_t value = 0;
    if (n == 0) return value;
    // With one element the default selection already fits, and a scalar has no dimensions to
    // select along. With more, one element at the origin is selected: a 2 x 3 dataset gets start
    // {0, 0} and count {1, 1}. The file selection must hold as many points as the scalar memory
    // space, which is one.
    if (n > 1) {
        const std::vector<hsize_t> start(static_cast<std::size_t>(file_space.getSimpleExtentNdims()), 0);
        const std::vector<hsize_t> count(start.size(), 1);
        file_space.selectHyperslab(H5S_SELECT_SET, count.data(), start.data());
    }
    dataset.read(&value, H5::PredType::NATIVE_UINT8, H5::DataSpace(H5S_SCALAR), file_space);
    return value;
}

// The "unsupervised" flag: 0 or 1.
bool read_flag(const H5::DataSet& dataset) {
    const std::uint8_t value = read_first_byte(dataset);
    // Other values are refused rather than taken as true, since the flag decides whether the
    // labels are used.
    if (value > 1) throw file_value_error("'unsupervised' is " + std::to_string(value) + ", not 0 or 1");
    return value == 1;
}

// The cube lists describe X: as many signals as X has rows (when the file
// lists its cubes) and scan lengths within X's width. A damaged list would
// otherwise make later operations allocate for cubes the file never held.
void check_cube_lists(const h5samd_contents& contents, std::size_t x_rows, std::size_t x_cols) {
    std::uint64_t signals = 0;
    for (const auto& [nlines, cols] : contents.cube_shapes) {
        if (nlines < 0 || cols < 0)
            throw file_value_error("'cube_shapes' holds a negative extent (" + std::to_string(nlines) + ", " +
                                   std::to_string(cols) + ")");
        // The 64-bit casts come before the product, which two int32 extents could overflow. Shapes
        // (2, 3) and (4, 5) add up to 6 + 20 = 26 signals, so X must have 26 rows.
        signals += static_cast<std::uint64_t>(nlines) * static_cast<std::uint64_t>(cols);
        // Stopping once the sum passes x_rows keeps it from growing until it wraps round to a
        // matching value. Shapes after this point go unchecked, but the comparison below refuses
        // the file anyway.
        if (signals > x_rows) break;
    }
    if (!contents.cube_shapes.empty() && signals != x_rows)
        throw file_value_error("'cube_shapes' describes " + std::string(signals > x_rows ? "more" : "fewer") +
                               " signals than the " + std::to_string(x_rows) + " rows of X");
    // Both ends are allowed: with X 200 wide, 0 and 200 pass and 201 is refused. The sign is
    // tested before the cast to unsigned.
    for (const std::int32_t length : contents.scanlens)
        if (length < 0 || static_cast<std::uint64_t>(length) > x_cols)
            throw file_value_error("'scanlens' holds " + std::to_string(length) + ", outside [0, " +
                                   std::to_string(x_cols) + "] (the width of X)");
}

std::vector<cube_shape> read_cube_shapes(const H5::DataSet& dataset) {
    // The width is checked before any element is read, so flat(i, 1) below exists for each row.
    if (dataset_extent_2d(dataset, cube_shapes_rank_message).second != 2)
        throw std::runtime_error(cube_shapes_rank_message);
    const array2d<std::int32_t> flat =
        read_2d_elements<std::int32_t>(dataset, H5::PredType::NATIVE_INT32, cube_shapes_rank_message);
    std::vector<cube_shape> shapes(flat.rows());
    for (std::size_t i = 0; i < flat.rows(); ++i) shapes[i] = {flat(i, 0), flat(i, 1)};
    return shapes;
}

// A missing dataset and a stored empty one both give an empty vector, so callers cannot tell them
// apart.
template <class T>
std::vector<T> read_optional_elements(const H5::Group& file, const std::string& name, const H5::PredType& type) {
    if (!has_link(file, name)) return {};
    return read_all_elements<T>(open_stored_dataset(file, name), type);
}

// Z and the names of its columns (when there are names for it).
void write_features_with_names(H5::Group& file, const std::optional<array2d<float>>& Z,
                               const std::vector<std::string>& Z_names) {
    if (!Z) return;
    write_2d_dataset(file, "Z", *Z, H5::PredType::NATIVE_FLOAT);
    // Names that do not match the number of columns are left out without an error, and Z is stored
    // unnamed. The test for empty matters for a Z with no columns, where the sizes would agree at
    // 0 and an empty item would be written.
    if (!Z_names.empty() && Z_names.size() == Z->cols()) write_string_dataset(file, Z_names_item, Z_names);
}

// The stored names of Z's columns; names of another width belong to a Z an
// older writer replaced, and are dropped.
std::vector<std::string> read_Z_names(const H5::Group& file, const std::optional<array2d<float>>& Z) {
    if (!Z || !has_link(file, Z_names_item)) return {};
    std::vector<std::string> names = read_string_dataset(open_stored_dataset(file, Z_names_item));
    // For example, 3 names beside a Z of 5 columns give an empty list, because nothing tells which
    // columns they belonged to.
    if (names.size() != Z->cols()) names.clear();
    return names;
}

// Reads one side of the split, "train" or "test". A missing side gives an empty vector, and the
// first row number outside [0, rows) refuses the whole file: with 10 rows, 9 passes and 10 does
// not.
std::vector<std::int64_t> read_split_rows(const H5::Group& group, const char* side, std::size_t rows) {
    if (!has_link(group, side)) return {};
    const std::string name = std::string(split_group) + "/" + side;
    std::vector<std::int64_t> values =
        read_exact_elements<std::int64_t>(open_stored_dataset(group, side), name, "int64", H5::PredType::NATIVE_INT64);
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] < 0 || static_cast<std::uint64_t>(values[i]) >= rows)
            throw file_value_error("'" + name + "'[" + std::to_string(i) + "] = " + std::to_string(values[i]) +
                                   " is not a row of X (" + std::to_string(rows) + " rows)");
    return values;
}

// ---- lazy X and feature updates ------------------------------------------------

std::shared_ptr<const chunked_rows> open_lazy_X(const H5::H5File& file, const fs::path& path) {
    // The source receives the open file as well as the dataset, since its rows are read after
    // read_h5samd has returned. The operation name and path go along for the errors of those later
    // reads.
    return std::make_shared<const chunked_rows>(file, open_stored_dataset(file, "X"), H5::PredType::NATIVE_FLOAT, path,
                                                "read_h5samd", matrix_rank_message);
}

// The items a dataset file holds besides Z, V and the provenance (rewritten,
// see copy_provenance), in the order they are written, followed by any
// others the file has.
std::vector<std::string> items_besides_features(const H5::H5File& file) {
    std::vector<std::string> names = {"X", "labels", "label_names", "cube_shapes", "cube_resolutions", "scanlens",
                                      "unsupervised"};
    // Names the file lacks are dropped here because H5Ocopy fails on a missing source, which would
    // abort the whole save.
    names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return !has_link(file, n); }),
                names.end());
    // Picks up the items the fixed list does not name, "pad_value" among them, so they survive a
    // save of features. The search in names prevents a second copy under the same name, which
    // H5Ocopy would refuse. The five names excluded here are handled separately by
    // write_h5samd_features.
    for (hsize_t i = 0; i < file.getNumObjs(); ++i) {
        std::string name = file.getObjnameByIdx(i);
        if (name != "Z" && name != "V" && name != "provenance" && name != Z_names_item && name != split_group &&
            std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

// The callback creates the items in file order. Callers must pass lists, Z, V and a split that fit
// X: this function does not compare them, and read_h5samd refuses a file in which they disagree.
void write_h5samd(const fs::path& path, const array2d<float>& X, const std::optional<sam_labels>& labels,
                  const std::vector<cube_shape>& cube_shapes, const std::vector<double>& cube_resolutions,
                  const std::vector<std::int32_t>& scanlens, bool unsupervised, const std::optional<array2d<float>>& Z,
                  const std::optional<array2d<float>>& V, const cube_provenances& provenance, float pad_value,
                  const std::vector<std::string>& Z_names, const std::optional<stored_split>& split) {
    if (kind_of_file(path) != file_kind::h5samd) throw std::invalid_argument(messages::h5samd_path);
    ensure_hdf5_runtime();
    write_h5_file_atomically("write_h5samd", path, [&](H5::H5File& file) {
        write_2d_dataset(file, "X", X, H5::PredType::NATIVE_FLOAT);
        // Without labels, one LABEL_UNLABELED per row of X is stored, because the reader expects
        // either no values or exactly one per row. Whether they come back as labels depends on the
        // flag: with unsupervised false, a non-empty X reads back with a label object full of that
        // value.
        if (labels)
            write_h5samd_lists(file, labels->labels.vec(), labels->label_names, cube_shapes, cube_resolutions,
                               scanlens, unsupervised, provenance, pad_value);
        else
            write_h5samd_lists(file, std::vector<std::int8_t>(X.rows(), LABEL_UNLABELED), {}, cube_shapes,
                               cube_resolutions, scanlens, unsupervised, provenance, pad_value);
        write_features_with_names(file, Z, Z_names);
        if (V) write_2d_dataset(file, "V", *V, H5::PredType::NATIVE_FLOAT);
        if (split) write_stored_split(file, *split);
    });
}

h5samd_contents read_h5samd(const fs::path& path, bool lazy) {
    if (kind_of_file(path) != file_kind::h5samd) throw std::invalid_argument(messages::h5samd_path);
    ensure_hdf5_runtime();
    return with_storage_errors("read_h5samd", path, [&] {
        // Run before HDF5 opens the file, so that a missing file, a folder, a pipe or a file
        // without the signature gets a plain message. Its errors already carry the operation and
        // path and pass through with_storage_errors unchanged.
        check_readable_hdf5("read_h5samd", path);
        const H5::H5File file(narrow_path(path), H5F_ACC_RDONLY);
        if (!has_link(file, "X")) throw file_content_error("no 'X' dataset: not a .h5samd file");
        h5samd_contents contents;
        if (lazy && has_link(file, "X"))
            contents.X_source = open_lazy_X(file, path);
        else if (auto X = read_optional_matrix(file, "X"))
            contents.X = std::move(*X);
        // The extent of X whether it was read or stays on disk.
        const std::size_t x_rows = contents.X_source ? contents.X_source->rows() : contents.X.rows();
        const std::size_t x_cols = contents.X_source ? contents.X_source->cols() : contents.X.cols();
        contents.unsupervised = has_link(file, "unsupervised") && read_flag(open_stored_dataset(file, "unsupervised"));
        std::vector<std::int8_t> values;
        if (has_link(file, "labels"))
            values = read_exact_elements<std::int8_t>(open_stored_dataset(file, "labels"), "labels", "int8",
                                                      H5::PredType::NATIVE_INT8);
        // An empty label vector is accepted whatever the size of X and means no labels. Any other
        // length must match, even in an unsupervised file whose values are then dropped.
        if (!values.empty() && values.size() != x_rows)
            throw file_value_error("'labels' holds " + std::to_string(values.size()) + " values for " +
                                   std::to_string(x_rows) + " rows of X");
        std::vector<std::string> names;
        if (has_link(file, "label_names")) names = read_text_dataset(file, "label_names");
        if (!contents.unsupervised && !values.empty()) contents.labels = sam_labels(std::move(values), std::move(names));
        if (has_link(file, "cube_shapes"))
            contents.cube_shapes = read_cube_shapes(open_stored_dataset(file, "cube_shapes"));
        contents.cube_resolutions =
            read_optional_elements<double>(file, "cube_resolutions", H5::PredType::NATIVE_DOUBLE);
        if (has_link(file, "scanlens"))
            contents.scanlens = read_all_elements<std::int32_t>(open_stored_dataset(file, "scanlens"), H5::PredType::NATIVE_INT32);
        else
            contents.scanlens.assign(contents.cube_shapes.size(), static_cast<std::int32_t>(x_cols));
        // Placed after both lists are filled, and before the number of cubes is passed on to
        // read_provenance.
        check_cube_lists(contents, x_rows, x_cols);
        contents.Z = read_optional_matrix(file, "Z");
        contents.V = read_optional_matrix(file, "V");
        check_sample_rows("Z", contents.Z, x_rows);
        check_sample_rows("V", contents.V, x_rows);
        contents.Z_names = read_Z_names(file, contents.Z);
        // Stored row numbers are checked against the extent of X, so this works the same when X
        // stays on disk.
        contents.split = read_stored_split(file, x_rows);
        provenance_reading provenance = read_provenance(file, contents.cube_shapes.size());
        contents.provenance = std::move(provenance.entries);
        contents.provenance_unreadable = std::move(provenance.unreadable);
        // Unreadable provenance does not fail the load: the reason is kept in the contents and
        // reported as a warning.
        if (!contents.provenance_unreadable.empty())
            warn(storage_error_text("read_h5samd", path, "the provenance cannot be read and is left out (" +
                                                             contents.provenance_unreadable + ")"));
        // Only saving and appending use it: a load warns where they refuse.
        try {
            contents.pad_value = read_pad_value(file);
        } catch (const file_content_error& error) {
            // Only a wrong element type is forgiven, leaving pad_value at std::nullopt. An
            // H5::Exception from a damaged dataset still fails the load.
            warn(storage_error_text("read_h5samd", path, std::string(error.what()) + "; it is left out"));
        }
        return contents;
    });
}

std::optional<float> read_pad_value(const H5::Group& file) {
    if (!has_link(file, "pad_value")) return std::nullopt;
    const H5::DataSet dataset = open_stored_dataset(file, "pad_value");
    const H5T_class_t type_class = dataset.getTypeClass();
    // Checked before reading, so that the message names the item and its type instead of a failed
    // conversion. Integers are accepted and converted to float.
    if (type_class != H5T_INTEGER && type_class != H5T_FLOAT)
        throw file_content_error("'pad_value' must hold a number, not " +
                                 std::string(type_class == H5T_STRING ? "a string" : "another type"));
    const auto pad = read_all_elements<float>(dataset, H5::PredType::NATIVE_FLOAT);
    // A dataset without elements counts as no record; when there are several, the first is used.
    if (pad.empty()) return std::nullopt;
    return pad.front();
}

void write_h5samd_lists(H5::Group& file, const std::vector<std::int8_t>& labels,
                        const std::vector<std::string>& label_names, const std::vector<cube_shape>& cube_shapes,
                        const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                        bool unsupervised, const cube_provenances& provenance, float pad_value) {
    write_1d_dataset(file, "labels", labels.data(), labels.size(), H5::PredType::NATIVE_INT8);
    write_string_dataset(file, "label_names", label_names);
    // Flattens the pairs row by row, as the 2-D dataset expects: (2, 3) and (4, 5) become 2, 3, 4,
    // 5. read_cube_shapes undoes this.
    std::vector<std::int32_t> shapes;
    shapes.reserve(2 * cube_shapes.size());
    for (const auto& [nlines, cols] : cube_shapes) {
        shapes.push_back(nlines);
        shapes.push_back(cols);
    }
    // With no cubes the extents are 0 x 2, so the file still passes the two-column check in
    // read_cube_shapes and reads back as an empty list.
    write_contiguous(file, "cube_shapes", shapes.data(), {cube_shapes.size(), 2}, H5::PredType::NATIVE_INT32);
    write_contiguous(file, "cube_resolutions", cube_resolutions.data(), {cube_resolutions.size()},
                     H5::PredType::NATIVE_DOUBLE);
    write_contiguous(file, "scanlens", scanlens.data(), {scanlens.size()}, H5::PredType::NATIVE_INT32);
    // The flag is copied to a uint8 so that the memory matches the type given to HDF5; the size of
    // bool is up to the platform.
    const std::uint8_t flag = unsupervised ? 1 : 0;
    write_contiguous(file, "unsupervised", &flag, {}, H5::PredType::NATIVE_UINT8);
    write_contiguous(file, "pad_value", &pad_value, {}, H5::PredType::NATIVE_FLOAT);
    write_provenance(file, provenance);
}

// Looks only at the extents and creation properties of X, so its elements are not read however
// large it is.
matrix_layout read_h5samd_X_layout(const fs::path& path) {
    if (kind_of_file(path) != file_kind::h5samd) throw std::invalid_argument(messages::h5samd_path);
    ensure_hdf5_runtime();
    return with_storage_errors("read_h5samd", path, [&] {
        const H5::H5File file(narrow_path(path), H5F_ACC_RDONLY);
        const H5::DataSet X = open_stored_dataset(file, "X");
        matrix_layout layout;
        std::tie(layout.rows, layout.cols) = dataset_extent_2d(X, matrix_rank_message);
        layout.chunk_rows = chunk_rows_for(layout.rows, layout.cols, sizeof(float));
        const H5::DSetCreatPropList plist = X.getCreatePlist();
        hsize_t chunk[2] = {0, 0};
        // A chunk shape exists only for a chunked layout, so that is tested first. A stored chunk
        // of 64 x 200 gives chunk_rows 64; otherwise the value from chunk_rows_for stays.
        if (plist.getLayout() == H5D_CHUNKED && plist.getChunk(2, chunk) == 2 && chunk[0] > 0)
            layout.chunk_rows = static_cast<std::size_t>(chunk[0]);
        return layout;
    });
}

array2d<float> read_h5samd_X(const chunked_rows& source) {
    array2d<float> X(source.rows(), source.cols(), uninitialized);
    // The matrix starts uninitialized because read_all fills it. The source must deliver native
    // floats, as one from open_lazy_X does, or the bytes would not fit the buffer.
    if (!X.empty()) source.read_all(reinterpret_cast<unsigned char*>(X.data()));
    return X;
}

void write_stored_split(H5::Group& file, const stored_split& split) {
    // Creating the group fails if it already exists, which is why items_besides_features leaves it
    // out of the copy.
    H5::Group group = file.createGroup(split_group);
    write_1d_dataset(group, "train", split.train.data(), split.train.size(), H5::PredType::NATIVE_INT64);
    write_1d_dataset(group, "test", split.test.data(), split.test.size(), H5::PredType::NATIVE_INT64);
}

// std::nullopt means the file has no split group; a group with missing or empty sides gives a
// split with empty vectors. A group reached through a soft or external link is refused.
std::optional<stored_split> read_stored_split(const H5::Group& file, std::size_t rows) {
    if (!has_link(file, split_group)) return std::nullopt;
    const H5::Group group = open_hard_linked_group(file, split_group);
    return stored_split{read_split_rows(group, "train", rows), read_split_rows(group, "test", rows)};
}

void write_h5samd_features(const fs::path& path, std::size_t rows, const std::optional<array2d<float>>& Z,
                           const std::optional<array2d<float>>& V, const std::vector<std::string>& Z_names,
                           const std::optional<stored_split>& split) {
    if (kind_of_file(path) != file_kind::h5samd) throw std::invalid_argument(messages::h5samd_path);
    check_readable_hdf5("save_features", path);
    ensure_hdf5_runtime();
    const write_lock lock("save_features", path);  // from reading the file to replacing it
    with_storage_errors("save_features", path, [&] {
        const H5::H5File source(narrow_path(path), H5F_ACC_RDONLY);
        if (!has_link(source, "X")) throw file_content_error("the file holds no X");
        // The row count is read again under the lock, so the features are matched with the X that
        // will be copied.
        const std::size_t stored_rows = dataset_extent_2d(open_stored_dataset(source, "X"), matrix_rank_message).first;
        if (stored_rows != rows)
            throw file_value_error("X of the file has " + std::to_string(stored_rows) + " rows, the dataset " +
                                   std::to_string(rows));
        const std::vector<std::string> names = items_besides_features(source);
        // A given split replaces the stored one, even if both its sides are empty; std::nullopt
        // keeps the old one, so this call cannot remove it. The kept split is read and checked
        // before the new file is begun, and a row outside X stops the save.
        const std::optional<stored_split> kept_split = split ? split : read_stored_split(source, rows);
        write_h5_file_atomically("save_features", path, [&](H5::H5File& file) {
            // Copied object by object, chunks as stored (nothing is inflated).
            for (const std::string& name : names)
                check_h5(H5Ocopy(source.getId(), name.c_str(), file.getId(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT),
                         "H5Ocopy");
            copy_provenance(source, file);
            // Z, its names and V were not copied, so whatever is not written here is gone from the
            // new file.
            write_features_with_names(file, Z, Z_names);
            if (V) write_2d_dataset(file, "V", *V, H5::PredType::NATIVE_FLOAT);
            if (kept_split) write_stored_split(file, *kept_split);
        });
    });
}

}  // namespace orvane
