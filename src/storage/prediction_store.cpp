/*
 * Keeps named sets of model predictions as HDF5 groups inside an existing data file: it writes or
 * replaces one, reads one back and lists their names. The file's suffix selects the signal dataset
 * whose row count a written set must match. A write validates its input before touching HDF5, then
 * takes the lock, compares the expected state and edits a temporary copy that takes the original's
 * place. A read applies the same consistency check to what it loaded, so a set that could not be
 * written is refused on the way back too.
 */
#include "storage/prediction_store.hpp"

#include <H5Cpp.h>

#include <algorithm>
#include <stdexcept>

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

constexpr const char* group_name = "predictions";
constexpr const char* model_attribute = "model";

// The dataset whose rows are the file's rows, by file kind.
const char* rows_dataset(const fs::path& path) {
    switch (kind_of_file(path)) {
    case file_kind::h5sam: return "data";
    case file_kind::h5samd: return "X";
    // Readers call this function for the throw alone and drop the result, which makes it their
    // suffix check as well.
    default: throw std::invalid_argument("predictions are kept in .h5sam and .h5samd files only: " + narrow_path(path));
    }
}

std::size_t stored_rows(const H5::H5File& file, const char* name) {
    const H5::DataSet signals = open_stored_dataset(file, name);
    const H5::DataSpace space = signals.getSpace();
    // The rank is tested before the extents are fetched because getSimpleExtentDims fills one slot
    // per dimension and dims has room for two.
    if (space.getSimpleExtentNdims() != 2) throw file_content_error(std::string("'") + name + "' must be 2-D");
    hsize_t dims[2] = {0, 0};
    space.getSimpleExtentDims(dims);
    return static_cast<std::size_t>(dims[0]);
}

void write_set(H5::H5File& file, const std::string& name, const stored_predictions& p) {
    // The parent group is created by the first set written to a file and reused by later ones.
    H5::Group all = has_link(file, group_name) ? open_hard_linked_group(file, group_name)
                                               : create_attribute_ordered_group(file, group_name);
    // HDF5 refuses to create a group under a name already linked, so an old set of this name is
    // dropped first. This runs on the temporary copy, so an error in the writes below leaves the
    // old set intact in the original file.
    if (has_link(all, name)) all.unlink(name);
    H5::Group set = create_attribute_ordered_group(all, name);
    write_2d_dataset(set, "probabilities", p.probabilities, H5::PredType::NATIVE_FLOAT);
    write_string_dataset(set, "classes", p.classes);
    write_1d_dataset(set, "predicted", p.predicted.data(), p.predicted.size(), H5::PredType::NATIVE_INT8);
    write_string_dataset(set, "label_names", p.label_names);
    write_1d_dataset(set, "score", p.score.data(), p.score.size(), H5::PredType::NATIVE_FLOAT);
    write_1d_dataset(set, "uncertainty", p.uncertainty.data(), p.uncertainty.size(), H5::PredType::NATIVE_FLOAT);
    write_string_attribute(set, model_attribute, p.model_json);
}

std::string read_model_json(const H5::Group& set) {
    // A set without the attribute still reads, with an empty JSON object as its description.
    if (!set.attrExists(model_attribute)) return "{}";
    const H5::Attribute attribute = set.openAttribute(model_attribute);
    check_attribute_size(attribute, model_attribute);
    // The read below fetches variable-length strings, so any other attribute type is turned away
    // here.
    if (!attribute.getDataType().isVariableStr()) throw file_content_error("'model' must be a string attribute");
    return read_vlen_strings(attribute, 1).front();
}

// The length is not compared with the row count here; check_stored_predictions does that once the
// whole set is loaded.
std::vector<float> read_floats(const H5::Group& set, const char* name) {
    return read_all_elements<float>(open_stored_dataset(set, name), H5::PredType::NATIVE_FLOAT);
}

}  // namespace

// The name becomes one link in an HDF5 path, where '/' separates groups and "." means the current
// group, so "a/b" would address a nested object. The cast to unsigned char keeps bytes from 0x80
// up, as in UTF-8 text, from looking negative and counting as control characters.
void check_prediction_name(const std::string& name) {
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || control)
        throw std::invalid_argument("a predictions name must be non-empty text without '/' or control characters "
                                    "and other than '.' and '..', got '" + name + "'");
}

// The rows of probabilities are the reference length for the per-row vectors. The number of label
// names is free to differ from the number of classes, since predicted codes index label_names and
// not the columns.
void check_stored_predictions(const stored_predictions& p) {
    const std::size_t rows = p.probabilities.rows();
    if (p.probabilities.cols() != p.classes.size())
        throw std::invalid_argument("probabilities have " + std::to_string(p.probabilities.cols()) +
                                    " columns for " + std::to_string(p.classes.size()) + " classes");
    const auto check_rows = [&](std::size_t n, const char* field) {
        if (n != rows)
            throw std::invalid_argument(std::string(field) + " has " + std::to_string(n) + " values for " +
                                        std::to_string(rows) + " rows of probabilities");
    };
    check_rows(p.predicted.size(), "predicted");
    check_rows(p.score.size(), "score");
    check_rows(p.uncertainty.size(), "uncertainty");
    // With 3 label names the codes 0, 1 and 2 pass, while -1 and 3 throw. With no label names,
    // even one predicted row is an error.
    for (std::size_t i = 0; i < p.predicted.size(); ++i)
        if (p.predicted[i] < 0 || static_cast<std::size_t>(p.predicted[i]) >= p.label_names.size())
            throw std::invalid_argument("predicted[" + std::to_string(i) + "] = " + std::to_string(p.predicted[i]) +
                                        " names no label of the " + std::to_string(p.label_names.size()) +
                                        " label names");
}

stored_file_state write_stored_predictions(const fs::path& path, const std::string& name,
                                           const stored_predictions& predictions,
                                           const std::optional<stored_file_state>& expected) {
    constexpr const char* operation = "write_predictions";
    check_prediction_name(name);
    check_stored_predictions(predictions);
    // An unsupported suffix throws here, before the lock is taken or a copy made.
    const char* signals = rows_dataset(path);
    ensure_hdf5_runtime();
    const write_lock lock(operation, path);
    // The comparison has to come after the lock: made earlier, another writer could replace the
    // file between the check and this write.
    check_stored_state(operation, path, expected, "it was");
    check_readable_hdf5(operation, path);
    write_file_atomically(operation, path, [&](const fs::path& temp) {
        // The copy carries over the file's other objects, and overwrite_existing lets it land on a
        // temporary file that already exists.
        fs::copy_file(path, temp, fs::copy_options::overwrite_existing);
        with_storage_errors(operation, path, [&] {
            H5::H5File file(narrow_path(temp), H5F_ACC_RDWR);
            const std::size_t rows = stored_rows(file, signals);
            // Compared before write_set so that a mismatch, say 100 predictions for a file of 120
            // rows, ends the operation with the original untouched.
            if (rows != predictions.probabilities.rows())
                throw file_value_error(std::to_string(predictions.probabilities.rows()) +
                                       " rows of predictions for a file of " + std::to_string(rows) + " rows");
            write_set(file, name, predictions);
            // Closed by hand so that a failing close raises inside with_storage_errors, which a
            // destructor could not do. The handles opened by stored_rows and write_set are gone by
            // now; one still open would make HDF5 put off the real close.
            file.close();
        });
    });
    // Taken while the lock is still held, so the state belongs to this write and can serve as
    // `expected` for the next one.
    return written_state(operation, path);
}

stored_predictions read_stored_predictions(const fs::path& path, const std::string& name) {
    constexpr const char* operation = "read_predictions";
    check_prediction_name(name);
    rows_dataset(path);
    ensure_hdf5_runtime();
    check_readable_hdf5(operation, path);
    return with_storage_errors(operation, path, [&] {
        const H5::H5File file(narrow_path(path), H5F_ACC_RDONLY);
        // The first test guards the second: the parent group is opened only once its link is known
        // to exist.
        if (!has_link(file, group_name) || !has_link(open_hard_linked_group(file, group_name), name))
            throw file_content_error("no predictions named '" + name + "'");
        const H5::Group set = open_hard_linked_group(open_hard_linked_group(file, group_name), name);
        stored_predictions p;
        p.probabilities = read_2d_elements<float>(open_stored_dataset(set, "probabilities"),
                                                  H5::PredType::NATIVE_FLOAT, "'probabilities' must be 2-D");
        p.classes = read_text_dataset(set, "classes");
        p.predicted = read_exact_elements<std::int8_t>(open_stored_dataset(set, "predicted"), "predicted", "int8",
                                                       H5::PredType::NATIVE_INT8);
        p.label_names = read_text_dataset(set, "label_names");
        p.score = read_floats(set, "score");
        p.uncertainty = read_floats(set, "uncertainty");
        p.model_json = read_model_json(set);
        try {
            check_stored_predictions(p);
        } catch (const std::invalid_argument& error) {
            // The check reports a caller's mistake as std::invalid_argument; here the values came
            // from the file, so the same message is raised as an error of its content.
            throw file_content_error(error.what());
        }
        return p;
    });
}

std::vector<std::string> stored_prediction_names(const fs::path& path) {
    constexpr const char* operation = "prediction_names";
    rows_dataset(path);
    ensure_hdf5_runtime();
    check_readable_hdf5(operation, path);
    return with_storage_errors(operation, path, [&] {
        const H5::H5File file(narrow_path(path), H5F_ACC_RDONLY);
        std::vector<std::string> names;
        if (!has_link(file, group_name)) return names;
        const H5::Group all = open_hard_linked_group(file, group_name);
        for (hsize_t i = 0; i < all.getNumObjs(); ++i) names.push_back(all.getObjnameByIdx(i));
        // Sorting makes the result independent of the group's link order. The comparison is by
        // bytes, so "run10" comes before "run2".
        std::sort(names.begin(), names.end());
        return names;
    });
}

}  // namespace orvane
