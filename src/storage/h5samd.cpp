#include "storage/h5samd.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "storage/chunked_io.hpp"
#include "storage/h5sam.hpp"
#include "storage/hdf5_runtime.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

const char* const h5samd_extension = ".h5samd";
const char* const h5sam_extension = ".h5sam";
const char* const cube_shapes_rank_message = "'cube_shapes' dataset must be 2-D";

// Case-sensitive, unlike the .h5sam readers: the part of the last path
// component from its last dot (a leading dot alone starts no extension).
// HDF5 and the file system stop reading a path at its first NUL byte, so a
// path holding one names a file without the extension.
bool has_extension(const fs::path& path, const char* extension) {
    return path.native().find('\0') == fs::path::string_type::npos && path.extension().string() == extension;
}

// ---- writing -------------------------------------------------------------------

// An unchunked dataset of the given extents (scalar when there are none),
// written when it holds any element.
void write_contiguous(H5::Group& location, const std::string& name, const void* data,
                      const std::vector<hsize_t>& dims, const H5::PredType& type) {
    const H5::DataSpace space = dims.empty() ? H5::DataSpace(H5S_SCALAR)
                                             : H5::DataSpace(static_cast<int>(dims.size()), dims.data());
    H5::DataSet dataset = location.createDataSet(name, type, space);
    if (space.getSimpleExtentNpoints() > 0) dataset.write(data, type);
}

void write_labels(H5::Group& file, const std::vector<std::int8_t>& labels, const std::vector<std::string>& names) {
    write_1d_dataset(file, "labels", labels.data(), labels.size(), H5::PredType::NATIVE_INT8);
    write_string_dataset(file, "label_names", names);
}

void write_cube_lists(H5::Group& file, const std::vector<cube_shape>& cube_shapes,
                      const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                      bool unsupervised) {
    std::vector<std::int32_t> shapes;
    shapes.reserve(2 * cube_shapes.size());
    for (const auto& [nlines, cols] : cube_shapes) {
        shapes.push_back(nlines);
        shapes.push_back(cols);
    }
    write_contiguous(file, "cube_shapes", shapes.data(), {cube_shapes.size(), 2}, H5::PredType::NATIVE_INT32);
    write_contiguous(file, "cube_resolutions", cube_resolutions.data(), {cube_resolutions.size()},
                     H5::PredType::NATIVE_DOUBLE);
    write_contiguous(file, "scanlens", scanlens.data(), {scanlens.size()}, H5::PredType::NATIVE_INT32);
    const std::uint8_t flag = unsupervised ? 1 : 0;
    write_contiguous(file, "unsupervised", &flag, {}, H5::PredType::NATIVE_UINT8);
}

// ---- reading -------------------------------------------------------------------

std::optional<array2d<float>> read_optional_matrix(const H5::Group& file, const std::string& name) {
    if (!has_link(file, name)) return std::nullopt;
    return read_2d_dataset<float>(open_stored_dataset(file, name), H5::PredType::NATIVE_FLOAT);
}

// The first element of a dataset of any rank (0 when it has none): a flag
// stored with more elements than expected is read without overrunning.
std::uint8_t read_first_byte(const H5::DataSet& dataset) {
    H5::DataSpace file_space = dataset.getSpace();
    const hssize_t n = file_space.getSimpleExtentNpoints();
    std::uint8_t value = 0;
    if (n == 0) return value;
    if (n > 1) {
        const std::vector<hsize_t> start(static_cast<std::size_t>(file_space.getSimpleExtentNdims()), 0);
        const std::vector<hsize_t> count(start.size(), 1);
        file_space.selectHyperslab(H5S_SELECT_SET, count.data(), start.data());
    }
    dataset.read(&value, H5::PredType::NATIVE_UINT8, H5::DataSpace(H5S_SCALAR), file_space);
    return value;
}

std::vector<cube_shape> read_cube_shapes(const H5::DataSet& dataset) {
    if (dataset_extent_2d(dataset, cube_shapes_rank_message).second != 2)
        throw std::runtime_error(cube_shapes_rank_message);
    const array2d<std::int32_t> flat =
        read_2d_elements<std::int32_t>(dataset, H5::PredType::NATIVE_INT32, cube_shapes_rank_message);
    std::vector<cube_shape> shapes(flat.rows());
    for (std::size_t i = 0; i < flat.rows(); ++i) shapes[i] = {flat(i, 0), flat(i, 1)};
    return shapes;
}

template <class T>
std::vector<T> read_optional_elements(const H5::Group& file, const std::string& name, const H5::PredType& type) {
    if (!has_link(file, name)) return {};
    return read_all_elements<T>(open_stored_dataset(file, name), type);
}

// ---- conversion ----------------------------------------------------------------

// What the first pass keeps of one input besides its labels.
struct input_summary {
    std::size_t signals = 0;
    std::size_t scanlen = 0;
    cube_shape shape;
    double resolution = 0.0;
};

void check_conversion_paths(const std::vector<fs::path>& input_paths, const fs::path& output_path) {
    if (!has_extension(output_path, h5samd_extension))
        throw std::invalid_argument("Output path must end with .h5samd");
    if (input_paths.empty()) throw std::invalid_argument("At least one input path is required.");
    for (const fs::path& input : input_paths)
        if (!has_extension(input, h5sam_extension))
            throw std::invalid_argument("Input path must be a .h5sam file: " + narrow_path(input));
}

// Rows of the conversion's X, widened and padded, gathered into slabs of whole
// chunks and written as raw chunks deflated in parallel. Slabs start on the
// chunk grid whatever the inputs' row counts, so no chunk is written twice;
// a slab bounds the float rows held at once.
class padded_row_writer {
public:
    padded_row_writer(const H5::DataSet& X, std::size_t total, std::size_t maxlen, float pad_value)
        : X_(X),
          maxlen_(maxlen),
          pad_value_(pad_value),
          chunk_rows_(chunk_rows_for(total, maxlen, sizeof(float))),
          stage_(total == 0 || maxlen == 0 ? 0 : std::min(total, chunks_per_slab * chunk_rows_), maxlen,
                 uninitialized) {}

    void append(array2d_view<std::int8_t> signals) {
        if (stage_.empty()) return;  // X has no elements, and no chunks
        for (std::size_t done = 0; done < signals.rows;) {
            const std::size_t n = std::min(stage_.rows() - staged_, signals.rows - done);
            widen_padded_rows({signals.row(done), n, signals.cols}, pad_value_, stage_.row(staged_), maxlen_);
            staged_ += n;
            done += n;
            if (staged_ == stage_.rows()) write_stage();
        }
    }

    // The last slab, whose final chunk may be partial.
    void finish() {
        if (staged_ > 0) write_stage();
    }

private:
    static constexpr std::size_t chunks_per_slab = 8;

    void write_stage() {
        write_deflated_row_chunks(X_, stage_.data(), staged_, maxlen_ * sizeof(float), chunk_rows_, deflate_level,
                                  written_);
        written_ += staged_;
        staged_ = 0;
    }

    const H5::DataSet& X_;
    std::size_t maxlen_;
    float pad_value_;
    std::size_t chunk_rows_;
    array2d<float> stage_;
    std::size_t staged_ = 0;
    std::size_t written_ = 0;
};

// Reads one input again and appends its rows to X.
void append_input(padded_row_writer& X, const fs::path& input, const input_summary& expected) {
    const array2d<std::int8_t> signals = read_h5sam(input).data;
    // The rows must fit the place the first pass reserved for this input.
    if (signals.rows() != expected.signals || signals.cols() != expected.scanlen)
        throw std::runtime_error("convert_h5sam_to_h5samd: input changed during the conversion: " +
                                 narrow_path(input));
    X.append(signals.view());
}

}  // namespace

void write_h5samd(const fs::path& path, const array2d<float>& X, const std::optional<sam_labels>& labels,
                  const std::vector<cube_shape>& cube_shapes, const std::vector<double>& cube_resolutions,
                  const std::vector<std::int32_t>& scanlens, bool unsupervised, const std::optional<array2d<float>>& Z,
                  const std::optional<array2d<float>>& V) {
    if (!has_extension(path, h5samd_extension)) throw std::invalid_argument("Path must end with .h5samd");
    ensure_hdf5_runtime();
    write_h5_file_atomically("write_h5samd", path, [&](H5::H5File& file) {
        write_2d_dataset(file, "X", X, H5::PredType::NATIVE_FLOAT);
        if (labels)
            write_labels(file, labels->labels.vec(), labels->label_names);
        else
            write_labels(file, std::vector<std::int8_t>(X.rows(), LABEL_UNLABELED), {});
        write_cube_lists(file, cube_shapes, cube_resolutions, scanlens, unsupervised);
        if (Z) write_2d_dataset(file, "Z", *Z, H5::PredType::NATIVE_FLOAT);
        if (V) write_2d_dataset(file, "V", *V, H5::PredType::NATIVE_FLOAT);
    });
}

h5samd_contents read_h5samd(const fs::path& path) {
    if (!has_extension(path, h5samd_extension)) throw std::invalid_argument("Path must end with .h5samd");
    ensure_hdf5_runtime();
    return with_storage_errors("read_h5samd", path, [&] {
        const H5::H5File file(narrow_path(path), H5F_ACC_RDONLY);
        h5samd_contents contents;
        if (auto X = read_optional_matrix(file, "X")) contents.X = std::move(*X);
        contents.unsupervised =
            has_link(file, "unsupervised") && read_first_byte(open_stored_dataset(file, "unsupervised"));
        std::vector<std::int8_t> values = read_optional_elements<std::int8_t>(file, "labels", H5::PredType::NATIVE_INT8);
        std::vector<std::string> names;
        if (has_link(file, "label_names")) names = read_string_dataset(open_stored_dataset(file, "label_names"));
        if (!contents.unsupervised && !values.empty()) contents.labels = sam_labels(std::move(values), std::move(names));
        if (has_link(file, "cube_shapes"))
            contents.cube_shapes = read_cube_shapes(open_stored_dataset(file, "cube_shapes"));
        contents.cube_resolutions =
            read_optional_elements<double>(file, "cube_resolutions", H5::PredType::NATIVE_DOUBLE);
        if (has_link(file, "scanlens"))
            contents.scanlens = read_int32_dataset(open_stored_dataset(file, "scanlens"));
        else
            contents.scanlens.assign(contents.cube_shapes.size(), static_cast<std::int32_t>(contents.X.cols()));
        contents.Z = read_optional_matrix(file, "Z");
        contents.V = read_optional_matrix(file, "V");
        return contents;
    });
}

void convert_h5sam_to_h5samd(const std::vector<fs::path>& input_paths, const fs::path& output_path, float pad_value,
                             std::optional<bool> unsupervised) {
    check_conversion_paths(input_paths, output_path);

    // Pass 1: metadata and labels; each input's signals are released before
    // the next one is read.
    std::vector<input_summary> inputs;
    std::vector<sam_labels> cube_labels;
    std::vector<bool> cube_labeled;
    for (const fs::path& path : input_paths) {
        h5sam_contents contents = read_h5sam(path);
        // As when a dataset is built from scans: a grid that does not describe
        // the signals would give cube shapes that do not match the rows of X.
        if (!contents.header.describes(contents.data.rows(), contents.data.cols()))
            throw std::invalid_argument("Data mismatch with header.");
        inputs.push_back({contents.data.rows(), contents.data.cols(),
                          {static_cast<std::int32_t>(contents.header.nlines),
                           static_cast<std::int32_t>(contents.header.scanspline)},
                          contents.header.resolution});
        cube_labeled.push_back(contents.samlabels.is_labeled());
        cube_labels.push_back(std::move(contents.samlabels));
    }
    std::size_t total = 0, maxlen = 0;
    std::vector<cube_shape> cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<std::int32_t> scanlens;
    for (const input_summary& input : inputs) {
        total += input.signals;
        maxlen = std::max(maxlen, input.scanlen);
        cube_shapes.push_back(input.shape);
        cube_resolutions.push_back(input.resolution);
        scanlens.push_back(static_cast<std::int32_t>(input.scanlen));
    }
    const sam_labels merged = combine_cube_labels(std::move(cube_labels));
    const bool unsupervised_output = decide_unsupervised(cube_labeled, unsupervised);

    // Pass 2: one input's signals and one slab of padded float rows at a time.
    write_h5_file_atomically("convert_h5sam_to_h5samd", output_path, [&](H5::H5File& file) {
        const H5::DataSet X = create_2d_dataset(file, "X", total, maxlen, H5::PredType::NATIVE_FLOAT);
        padded_row_writer rows(X, total, maxlen, pad_value);
        for (std::size_t i = 0; i < inputs.size(); ++i) append_input(rows, input_paths[i], inputs[i]);
        rows.finish();
        write_labels(file, merged.labels.vec(), merged.label_names);
        write_cube_lists(file, cube_shapes, cube_resolutions, scanlens, unsupervised_output);
    });
}

std::vector<std::int32_t> read_int32_dataset(const H5::DataSet& dataset) {
    return read_all_elements<std::int32_t>(dataset, H5::PredType::NATIVE_INT32);
}

void widen_padded_rows(array2d_view<std::int8_t> signals, float pad_value, float* out, std::size_t out_cols) {
    const std::size_t len = signals.cols;
    for (std::size_t r = 0; r < signals.rows; ++r) {
        const std::int8_t* source = signals.row(r);
        float* row = out + r * out_cols;
        for (std::size_t k = 0; k < len; ++k) row[k] = source[k];
        std::fill(row + len, row + out_cols, pad_value);
    }
}

bool decide_unsupervised(const std::vector<bool>& cube_labeled, std::optional<bool> requested) {
    const bool all_labeled = std::all_of(cube_labeled.begin(), cube_labeled.end(), [](bool b) { return b; });
    const bool result = requested ? *requested : !all_labeled;
    if (result) return result;
    for (std::size_t i = 0; i < cube_labeled.size(); ++i)
        if (!cube_labeled[i])
            throw std::invalid_argument("Cube " + std::to_string(i) +
                                        " is unlabeled but dataset is supervised. Either set unsupervised=true or "
                                        "ensure all cubes have labels.");
    return result;
}

sam_labels combine_cube_labels(std::vector<sam_labels>&& cube_labels) {
    if (cube_labels.size() == 1) return std::move(cube_labels.front());
    return sam_labels::merge_labels(cube_labels);
}

}  // namespace orvane
