#include "storage/h5samd.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "model/boundary_checks.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/simd.hpp"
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

// Z and V of a file hold one row per row of X, as the dataset's setters require.
void check_sample_rows(const char* name, const std::optional<array2d<float>>& matrix, std::size_t samples) {
    if (!matrix) return;
    try {
        check_rows_per_sample(name, matrix->rows(), samples);
    } catch (const std::invalid_argument& error) {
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

[[noreturn]] void input_changed(const fs::path& input) {
    throw std::runtime_error("convert_h5sam_to_h5samd: input changed during the conversion: " + narrow_path(input));
}

// The merged labels and the cube lists of a conversion's output.
void write_plan_lists(H5::Group& file, const conversion_plan& plan) {
    write_h5samd_items(file, plan.labels.labels.vec(), plan.labels.label_names, plan.cube_shapes,
                       plan.cube_resolutions, plan.scanlens, plan.unsupervised, plan.provenance, plan.pad_value);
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

// The signals of one input.
array2d<std::int8_t> read_input_signals(const conversion_plan& plan, std::size_t i) {
    array2d<std::int8_t> signals = read_h5sam(plan.inputs[i]).data;
    // The rows must fit the place the first pass reserved for this input.
    if (signals.rows() != plan.signals[i] || signals.cols() != static_cast<std::size_t>(plan.scanlens[i]))
        input_changed(plan.inputs[i]);
    return signals;
}

// Reads the inputs in order on a thread of its own (inflating in parallel), one
// input ahead of the caller: the next input is read only once the caller has
// taken the previous one, so at most two inputs' signals are held. The thread
// stops at the first error, which next() rethrows; destruction stops it.
class input_reader {
public:
    explicit input_reader(const conversion_plan& plan) : plan_(plan), thread_([this] { run(); }) {}
    input_reader(const input_reader&) = delete;
    input_reader& operator=(const input_reader&) = delete;
    ~input_reader() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // The signals of the next input, in order.
    array2d<std::int8_t> next() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ready_ || error_; });
        if (!ready_) std::rethrow_exception(error_);
        ready_ = false;
        array2d<std::int8_t> signals = std::move(slot_);
        slot_ = array2d<std::int8_t>();
        changed_.notify_all();
        return signals;
    }

private:
    void run() noexcept {
        for (std::size_t i = 0; i < plan_.inputs.size(); ++i) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return !ready_ || stop_; });
                if (stop_) return;
            }
            array2d<std::int8_t> signals;
            std::exception_ptr error;
            try {
                signals = read_input_signals(plan_, i);
            } catch (...) {
                error = std::current_exception();
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            if (error) {
                error_ = error;
            } else {
                slot_ = std::move(signals);
                ready_ = true;
            }
            changed_.notify_all();
            if (error) return;
        }
    }

    const conversion_plan& plan_;
    std::mutex mutex_;
    std::condition_variable changed_;
    array2d<std::int8_t> slot_;
    bool ready_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once everything above exists
};

// ---- lazy X and feature updates ------------------------------------------------

const char* const matrix_rank_message = "expected a 2-D dataset";

std::shared_ptr<const chunked_rows> open_lazy_X(const H5::H5File& file, const fs::path& path) {
    return std::make_shared<const chunked_rows>(file, open_stored_dataset(file, "X"), H5::PredType::NATIVE_FLOAT, path,
                                                "read_h5samd", matrix_rank_message);
}

// The items a dataset file holds besides Z, V and the provenance (rewritten,
// see copy_provenance), in the order they are written, followed by any others
// the file has.
std::vector<std::string> items_besides_features(const H5::H5File& file) {
    std::vector<std::string> names = {"X", "labels", "label_names", "cube_shapes", "cube_resolutions", "scanlens",
                                      "unsupervised"};
    names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return !has_link(file, n); }),
                names.end());
    for (hsize_t i = 0; i < file.getNumObjs(); ++i) {
        std::string name = file.getObjnameByIdx(i);
        if (name != "Z" && name != "V" && name != "provenance" &&
            std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

void write_h5samd_items(H5::Group& file, const std::vector<std::int8_t>& labels,
                        const std::vector<std::string>& label_names, const std::vector<cube_shape>& cube_shapes,
                        const std::vector<double>& cube_resolutions, const std::vector<std::int32_t>& scanlens,
                        bool unsupervised, const cube_provenances& provenance, float pad_value) {
    write_labels(file, labels, label_names);
    write_cube_lists(file, cube_shapes, cube_resolutions, scanlens, unsupervised);
    write_provenance(file, provenance);
    write_contiguous(file, "pad_value", &pad_value, {}, H5::PredType::NATIVE_FLOAT);
}

void write_h5samd(const fs::path& path, const array2d<float>& X, const std::optional<sam_labels>& labels,
                  const std::vector<cube_shape>& cube_shapes, const std::vector<double>& cube_resolutions,
                  const std::vector<std::int32_t>& scanlens, bool unsupervised, const std::optional<array2d<float>>& Z,
                  const std::optional<array2d<float>>& V, const cube_provenances& provenance, float pad_value) {
    if (!has_extension(path, h5samd_extension)) throw std::invalid_argument("Path must end with .h5samd");
    ensure_hdf5_runtime();
    write_h5_file_atomically("write_h5samd", path, [&](H5::H5File& file) {
        write_2d_dataset(file, "X", X, H5::PredType::NATIVE_FLOAT);
        const std::vector<std::int8_t> none(labels ? 0 : X.rows(), LABEL_UNLABELED);
        write_h5samd_items(file, labels ? labels->labels.vec() : none,
                           labels ? labels->label_names : std::vector<std::string>{}, cube_shapes, cube_resolutions,
                           scanlens, unsupervised, provenance, pad_value);
        if (Z) write_2d_dataset(file, "Z", *Z, H5::PredType::NATIVE_FLOAT);
        if (V) write_2d_dataset(file, "V", *V, H5::PredType::NATIVE_FLOAT);
    });
}

h5samd_contents read_h5samd(const fs::path& path, bool lazy) {
    if (!has_extension(path, h5samd_extension)) throw std::invalid_argument("Path must end with .h5samd");
    ensure_hdf5_runtime();
    return with_storage_errors("read_h5samd", path, [&] {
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
        contents.unsupervised = has_link(file, "unsupervised") && read_first_byte(open_stored_dataset(file, "unsupervised"));
        std::vector<std::int8_t> values;
        if (has_link(file, "labels"))
            values = read_exact_elements<std::int8_t>(open_stored_dataset(file, "labels"), "labels", "int8",
                                                      H5::PredType::NATIVE_INT8);
        if (!values.empty() && values.size() != x_rows)
            throw file_value_error("'labels' holds " + std::to_string(values.size()) + " values for " +
                                   std::to_string(x_rows) + " rows of X");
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
            contents.scanlens.assign(contents.cube_shapes.size(), static_cast<std::int32_t>(x_cols));
        contents.Z = read_optional_matrix(file, "Z");
        contents.V = read_optional_matrix(file, "V");
        check_sample_rows("Z", contents.Z, x_rows);
        check_sample_rows("V", contents.V, x_rows);
        contents.provenance = read_provenance(file, contents.cube_shapes.size());
        return contents;
    });
}

void convert_h5sam_to_h5samd(const std::vector<fs::path>& input_paths, const fs::path& output_path, float pad_value,
                             std::optional<bool> unsupervised, const conversion_progress& progress) {
    const auto report = [&](std::size_t done) {
        if (progress) progress(done, input_paths.size());
    };
    check_conversion_paths(input_paths, output_path);

    // Pass 1: metadata and labels; no signals are read.
    std::vector<h5sam_summary> summaries;
    for (const fs::path& path : input_paths) {
        summaries.push_back(summarize_h5sam(path));
        report(summaries.size());
    }
    conversion_plan plan = plan_conversion(input_paths, std::move(summaries), unsupervised);
    plan.pad_value = pad_value;

    // Pass 2: the next input is read and inflated on a second thread while the
    // current one is widened and deflated, so at most two inputs' signals and
    // one slab of padded float rows are held at a time.
    write_h5_file_atomically("convert_h5sam_to_h5samd", output_path, [&](H5::H5File& file) {
        const H5::DataSet X = create_2d_dataset(file, "X", plan.total, plan.maxlen, H5::PredType::NATIVE_FLOAT);
        padded_row_writer rows(X, plan.total, plan.maxlen, pad_value);
        input_reader reader(plan);
        for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
            interruption_point();  // between files
            rows.append(reader.next().view());
            report(i + 1);
        }
        rows.finish();
        write_plan_lists(file, plan);
    });
}

void check_conversion_paths(const std::vector<fs::path>& input_paths, const fs::path& output_path) {
    if (!has_extension(output_path, h5samd_extension))
        throw std::invalid_argument("Output path must end with .h5samd");
    if (input_paths.empty()) throw std::invalid_argument("At least one input path is required.");
    for (const fs::path& input : input_paths)
        if (!has_extension(input, h5sam_extension))
            throw std::invalid_argument("Input path must be a .h5sam file: " + narrow_path(input));
}

h5sam_summary summarize_h5sam(const fs::path& input) {
    ensure_hdf5_runtime();
    h5sam_summary summary = with_storage_errors("read_h5sam", input, [&] {
        check_readable_hdf5("read_h5sam", input);
        const H5::H5File file(narrow_path(input), H5F_ACC_RDONLY);
        const sam_header header = read_h5sam_header(open_hard_linked_group(file, "header"));
        const auto [rows, cols] = dataset_extent_2d(open_stored_dataset(file, "data"), "'data' dataset must be 2-D");
        // As when a dataset is built from scans: a grid that does not describe
        // the signals would give cube shapes that do not match the rows of X.
        if (!header.describes(rows, cols)) throw std::invalid_argument("Data mismatch with header.");
        return h5sam_summary{rows,
                             cols,
                             {static_cast<std::int32_t>(header.nlines), static_cast<std::int32_t>(header.scanspline)},
                             header.resolution,
                             read_h5sam_labels(file, rows),
                             header,
                             digest_of_h5sam_data(file, narrow_path(input), header)};
    });
    return summary;
}

std::size_t conversion_plan::chunk_count() const {
    return total == 0 || maxlen == 0 ? 0 : (total + chunk_rows - 1) / chunk_rows;
}

conversion_plan plan_conversion(std::vector<fs::path> input_paths, std::vector<h5sam_summary> summaries,
                                std::optional<bool> unsupervised) {
    if (summaries.size() != input_paths.size())
        throw std::invalid_argument("plan_conversion: one summary per input path is required");
    conversion_plan plan;
    plan.inputs = std::move(input_paths);
    std::vector<sam_labels> cube_labels;
    std::vector<bool> cube_labeled;
    for (h5sam_summary& input : summaries) {
        plan.first_rows.push_back(plan.total);
        plan.signals.push_back(input.signals);
        plan.total += input.signals;
        plan.maxlen = std::max(plan.maxlen, input.scanlen);
        plan.cube_shapes.push_back(input.shape);
        plan.cube_resolutions.push_back(input.resolution);
        plan.scanlens.push_back(static_cast<std::int32_t>(input.scanlen));
        plan.provenance.push_back(cube_provenance{narrow_path(plan.inputs[plan.provenance.size()]),
                                                  std::move(input.digest), std::move(input.header),
                                                  input.labels.label_names, library_version(), utc_timestamp()});
        cube_labeled.push_back(input.labels.is_labeled());
        cube_labels.push_back(std::move(input.labels));
    }
    plan.chunk_rows = chunk_rows_for(plan.total, plan.maxlen, sizeof(float));
    plan.labels = combine_cube_labels(std::move(cube_labels));
    plan.unsupervised = decide_unsupervised(cube_labeled, unsupervised);
    return plan;
}

void check_conversion_plan(const conversion_plan& plan) {
    const std::size_t n = plan.inputs.size();
    bool sound = plan.first_rows.size() == n && plan.signals.size() == n && plan.cube_shapes.size() == n &&
                 plan.cube_resolutions.size() == n && plan.scanlens.size() == n &&
                 plan.chunk_rows == chunk_rows_for(plan.total, plan.maxlen, sizeof(float));
    std::size_t row = 0;
    for (std::size_t i = 0; sound && i < n; ++i) {
        sound = plan.first_rows[i] == row && plan.signals[i] <= plan.total - row && plan.scanlens[i] >= 0 &&
                static_cast<std::size_t>(plan.scanlens[i]) <= plan.maxlen;
        row += sound ? plan.signals[i] : 0;
    }
    if (!sound || row != plan.total) throw std::invalid_argument("conversion plan is inconsistent");
}

std::vector<packed_chunk> pack_conversion_chunks(const conversion_plan& plan, float pad_value, std::size_t first_chunk,
                                                 std::size_t count) {
    check_conversion_plan(plan);
    const std::size_t chunks = plan.chunk_count();
    if (first_chunk > chunks || count > chunks - first_chunk)
        throw std::invalid_argument("pack_conversion_chunks: chunk range out of bounds");
    if (count == 0) return {};
    const std::size_t first_row = first_chunk * plan.chunk_rows;
    const std::size_t end_row = std::min(plan.total, (first_chunk + count) * plan.chunk_rows);
    array2d<float> block(end_row - first_row, plan.maxlen, uninitialized);
    fill_planned_rows(plan, pad_value, first_row, block);
    return deflate_row_chunks(block.data(), block.rows(), plan.maxlen * sizeof(float), plan.chunk_rows,
                              deflate_level);
}

void fill_planned_rows(const conversion_plan& plan, float pad_value, std::size_t first_row, array2d<float>& block) {
    const std::size_t end_row = first_row + block.rows();
    for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
        const std::size_t begin = std::max(first_row, plan.first_rows[i]);
        const std::size_t end = std::min(end_row, plan.first_rows[i] + plan.signals[i]);
        if (begin >= end) continue;
        ensure_hdf5_runtime();
        const fs::path& input = plan.inputs[i];
        const array2d<std::int8_t> rows = with_storage_errors("read_h5sam", input, [&] {
            const H5::H5File file(narrow_path(input), H5F_ACC_RDONLY);
            // Only the chunks holding the rows are read, and inflated in parallel.
            const chunked_rows data(file, open_stored_dataset(file, "data"), H5::PredType::NATIVE_INT8, input, "read_h5sam",
                                    "'data' dataset must be 2-D");
            if (data.rows() != plan.signals[i] || data.cols() != static_cast<std::size_t>(plan.scanlens[plan.input_cube(i)]))
                input_changed(input);
            array2d<std::int8_t> part(end - begin, data.cols(), uninitialized);
            data.read_range(begin - plan.first_rows[i], end - begin, reinterpret_cast<unsigned char*>(part.data()));
            return part;
        });
        widen_padded_rows(rows.view(), pad_value, block.row(begin - first_row), plan.maxlen);
    }
}

void write_planned_h5samd(const fs::path& output_path, const conversion_plan& plan,
                          const std::function<std::vector<packed_chunk>()>& next_chunks) {
    check_conversion_paths(plan.inputs, output_path);
    check_conversion_plan(plan);
    write_h5_file_atomically("convert_h5sam_to_h5samd", output_path, [&](H5::H5File& file) {
        const H5::DataSet X = create_2d_dataset(file, "X", plan.total, plan.maxlen, H5::PredType::NATIVE_FLOAT);
        const std::size_t expected = plan.chunk_count();
        for (std::size_t written = 0; written < expected;) {
            interruption_point();
            const std::vector<packed_chunk> run = next_chunks();
            if (run.empty() || run.size() > expected - written)
                throw std::runtime_error("convert_h5sam_to_h5samd: the packed chunks do not match the plan of X");
            write_packed_row_chunks(X, run, plan.chunk_rows, written * plan.chunk_rows);
            written += run.size();
        }
        write_plan_lists(file, plan);
    });
}

matrix_layout read_h5samd_X_layout(const fs::path& path) {
    if (!has_extension(path, h5samd_extension)) throw std::invalid_argument("Path must end with .h5samd");
    ensure_hdf5_runtime();
    return with_storage_errors("read_h5samd", path, [&] {
        const H5::H5File file(narrow_path(path), H5F_ACC_RDONLY);
        const H5::DataSet X = open_stored_dataset(file, "X");
        matrix_layout layout;
        std::tie(layout.rows, layout.cols) = dataset_extent_2d(X, "expected a 2-D dataset");
        layout.chunk_rows = chunk_rows_for(layout.rows, layout.cols, sizeof(float));
        const H5::DSetCreatPropList plist = X.getCreatePlist();
        hsize_t chunk[2] = {0, 0};
        if (plist.getLayout() == H5D_CHUNKED && plist.getChunk(2, chunk) == 2 && chunk[0] > 0)
            layout.chunk_rows = static_cast<std::size_t>(chunk[0]);
        return layout;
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
        widen_row(source, len, row);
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

array2d<float> read_h5samd_X(const chunked_rows& source) {
    array2d<float> X(source.rows(), source.cols(), uninitialized);
    if (!X.empty()) source.read_all(reinterpret_cast<unsigned char*>(X.data()));
    return X;
}

void write_h5samd_features(const fs::path& path, std::size_t rows, const std::optional<array2d<float>>& Z,
                           const std::optional<array2d<float>>& V) {
    if (!has_extension(path, h5samd_extension)) throw std::invalid_argument("Path must end with .h5samd");
    check_readable_hdf5("save_features", path);
    ensure_hdf5_runtime();
    with_storage_errors("save_features", path, [&] {
        const H5::H5File source(narrow_path(path), H5F_ACC_RDONLY);
        if (!has_link(source, "X")) throw file_content_error("the file holds no X");
        const std::size_t stored_rows = dataset_extent_2d(open_stored_dataset(source, "X"), matrix_rank_message).first;
        if (stored_rows != rows)
            throw file_value_error("X of the file has " + std::to_string(stored_rows) + " rows, the dataset " +
                                   std::to_string(rows));
        const std::vector<std::string> names = items_besides_features(source);
        write_h5_file_atomically("save_features", path, [&](H5::H5File& file) {
            // Copied object by object, chunks as stored (nothing is inflated).
            for (const std::string& name : names)
                check_h5(H5Ocopy(source.getId(), name.c_str(), file.getId(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT),
                         "H5Ocopy");
            copy_provenance(source, file);
            if (Z) write_2d_dataset(file, "Z", *Z, H5::PredType::NATIVE_FLOAT);
            if (V) write_2d_dataset(file, "V", *V, H5::PredType::NATIVE_FLOAT);
        });
    });
}

}  // namespace orvane
