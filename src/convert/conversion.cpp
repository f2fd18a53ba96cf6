#include "convert/conversion.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "dataset/pooling.hpp"
#include "model/messages.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/prefetch.hpp"
#include "storage/atomic_file.hpp"
#include "storage/chunked_rows.hpp"
#include "storage/h5sam.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/hdf5_runtime.hpp"
#include "storage/hdf5_transfer.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void input_changed(const fs::path& input) {
    throw std::runtime_error("convert_h5sam_to_h5samd: input changed during the conversion: " + narrow_path(input));
}

// The merged labels and the cube lists of a conversion's output.
void write_plan_lists(H5::Group& file, const conversion_plan& plan) {
    write_h5samd_lists(file, plan.labels.labels.vec(), plan.labels.label_names, plan.cube_shapes,
                       plan.cube_resolutions, plan.scanlens, plan.unsupervised, plan.provenance, plan.pad_value);
}

// Rows [first_row, first_row + block.rows()) of X, padded, as packed chunks.
std::vector<packed_chunk> pack_block(const conversion_plan& plan, const array2d<float>& block) {
    return deflate_row_chunks(block.data(), block.rows(), plan.maxlen * sizeof(float), plan.chunk_rows,
                              deflate_level);
}

// The signals of one input.
array2d<std::int8_t> read_input_signals(const conversion_plan& plan, std::size_t i) {
    array2d<std::int8_t> signals = read_h5sam(plan.inputs[i]).data;
    // The rows must fit the place the first pass reserved for this input.
    if (signals.rows() != plan.signals[i] || signals.cols() != static_cast<std::size_t>(plan.scanlens[i]))
        input_changed(plan.inputs[i]);
    return signals;
}

// One input as the serial conversion's second pass reads it: its signals and,
// when its summary was made without one, their digest.
struct read_input {
    array2d<std::int8_t> signals;
    std::string digest;
};

// The signals of input i and, when its summary left them undigested, their digest.
read_input read_and_digest(const conversion_plan& plan, std::size_t i) {
    read_input input;
    input.signals = read_input_signals(plan, i);
    const std::size_t cube = plan.input_cube(i);
    if (cube < plan.provenance.size() && plan.provenance[cube] && plan.provenance[cube]->digest.empty())
        input.digest = digest_of_scan(input.signals, plan.provenance[cube]->header);
    return input;
}

// Reads the inputs in order, one ahead of the caller (runtime/prefetch.hpp):
// the next input is read (inflated in parallel, then digested when needed) on
// a background thread while the caller widens and packs the current one, and
// only once the caller has taken the previous one, so at most two inputs'
// signals are held. next() rethrows the error of a failed read.
class input_reader {
public:
    explicit input_reader(const conversion_plan& plan) : plan_(plan) { start(0); }

    // The next input, in order.
    read_input next() {
        read_input input = ahead_.take();
        start(next_);
        return input;
    }

private:
    void start(std::size_t i) {
        next_ = i + 1;
        if (i < plan_.inputs.size()) ahead_.start([this, i] { return read_and_digest(plan_, i); });
    }

    const conversion_plan& plan_;
    std::size_t next_ = 0;
    prefetch<read_input> ahead_;
};

// The serial conversion's source of packed chunks for write_planned_h5samd:
// the inputs come whole from an input_reader, one ahead, and are widened into
// slabs of whole chunks, each packed like pack_conversion_chunks packs its
// range. At most two inputs' signals and one slab of float rows are held.
// `input_done(i)` follows the last row of input i (an input without signals
// once it was read); `digested(i, digest)` hands over the digest the reader
// made of input i, when it made one.
class slab_packer {
public:
    slab_packer(const conversion_plan& plan, float pad_value, std::function<void(std::size_t)> input_done,
                std::function<void(std::size_t, std::string)> digested)
        : plan_(plan),
          pad_value_(pad_value),
          input_done_(std::move(input_done)),
          digested_(std::move(digested)),
          reader_(plan) {}

    // The next run of at most chunks_per_slab chunks of X. The run that ends
    // X also takes the inputs after its last row (inputs without signals).
    std::vector<packed_chunk> next() {
        const std::size_t first_row = next_row_;
        const std::size_t end_row = std::min(plan_.total, first_row + chunks_per_slab * plan_.chunk_rows);
        array2d<float> block(end_row - first_row, plan_.maxlen, uninitialized);
        for (;;) {
            if (taken_ == current_.rows()) {
                if (next_row_ == end_row && end_row != plan_.total) break;
                if (!take_next_input()) break;
                continue;
            }
            if (next_row_ == end_row) break;
            const std::size_t n = std::min(end_row - next_row_, current_.rows() - taken_);
            widen_padded_rows({current_.row(taken_), n, current_.cols()}, pad_value_, block.row(next_row_ - first_row),
                              plan_.maxlen);
            taken_ += n;
            next_row_ += n;
            if (taken_ == current_.rows()) input_done_(next_input_ - 1);
        }
        return pack_block(plan_, block);
    }

    // Reads every input still to come: a plan whose X has no chunks never
    // asks for a run, yet its inputs are read and checked all the same.
    void drain() {
        while (take_next_input())
            if (current_.rows() != 0) input_done_(next_input_ - 1);
    }

private:
    static constexpr std::size_t chunks_per_slab = 8;

    // Takes the next input whole; false after the last.
    bool take_next_input() {
        if (next_input_ == plan_.inputs.size()) return false;
        interruption_point();  // between files
        current_ = array2d<std::int8_t>();  // released before the next is taken
        read_input input = reader_.next();
        current_ = std::move(input.signals);
        if (!input.digest.empty()) digested_(next_input_, std::move(input.digest));
        ++next_input_;
        taken_ = 0;
        if (current_.rows() == 0) input_done_(next_input_ - 1);
        return true;
    }

    const conversion_plan& plan_;
    float pad_value_;
    std::function<void(std::size_t)> input_done_;
    std::function<void(std::size_t, std::string)> digested_;
    input_reader reader_;
    array2d<std::int8_t> current_;
    std::size_t next_input_ = 0;
    std::size_t taken_ = 0;
    std::size_t next_row_ = 0;
};

}  // namespace

void convert_h5sam_to_h5samd(const std::vector<fs::path>& input_paths, const fs::path& output_path, float pad_value,
                             std::optional<bool> unsupervised, const conversion_progress& progress, bool strict) {
    const auto report = [&](std::size_t done) {
        if (progress) progress(done, input_paths.size());
    };
    check_conversion_paths(input_paths, output_path);

    // Pass 1: metadata and labels; the signals are digested in pass 2, as
    // they are read anyway.
    std::vector<h5sam_summary> summaries;
    for (const fs::path& path : input_paths) {
        summaries.push_back(summarize_h5sam(path, /*digest=*/false));
        report(summaries.size());
    }
    conversion_plan plan = plan_conversion(input_paths, std::move(summaries), unsupervised, time_axes_rule(strict));
    plan.pad_value = pad_value;

    // Pass 2: the next input is read and inflated on a second thread while the
    // current one is widened and deflated.
    // The plan is written last (write_planned_h5samd holds it), once every
    // input was read and digested.
    slab_packer slabs(
        plan, pad_value, [&](std::size_t i) { report(i + 1); },
        [&](std::size_t i, std::string digest) { plan.provenance[i]->digest = std::move(digest); });
    if (plan.chunk_count() == 0) slabs.drain();
    write_planned_h5samd(output_path, plan, [&] { return slabs.next(); });
}

void check_conversion_paths(const std::vector<fs::path>& input_paths, const fs::path& output_path) {
    if (kind_of_file(output_path) != file_kind::h5samd)
        throw std::invalid_argument(messages::h5samd_output_path);
    if (input_paths.empty()) throw std::invalid_argument("At least one input path is required.");
    for (const fs::path& input : input_paths)
        if (kind_of_file(input) != file_kind::h5sam)
            throw std::invalid_argument(messages::input_not_h5sam(narrow_path(input)));
}

h5sam_summary summarize_h5sam(const fs::path& input, bool digest) {
    ensure_hdf5_runtime();
    h5sam_summary summary = with_storage_errors("read_h5sam", input, [&] {
        const H5::H5File file = open_h5sam_file("read_h5sam", input);
        const sam_header header = read_h5sam_header(open_hard_linked_group(file, "header"));
        const auto [rows, cols] = dataset_extent_2d(open_stored_dataset(file, "data"), "'data' dataset must be 2-D");
        // As when a dataset is built from scans: a grid that does not describe
        // the signals would give cube shapes that do not match the rows of X.
        if (!header.describes(rows, cols)) throw std::invalid_argument(messages::data_mismatch);
        return h5sam_summary{rows,
                             cols,
                             {static_cast<std::int32_t>(header.nlines), static_cast<std::int32_t>(header.scanspline)},
                             header.resolution,
                             read_h5sam_labels(file, rows),
                             header,
                             digest ? digest_of_h5sam_data(file, narrow_path(input), header) : std::string()};
    });
    return summary;
}

std::size_t conversion_plan::chunk_count() const {
    return total == 0 || maxlen == 0 ? 0 : (total + chunk_rows - 1) / chunk_rows;
}

namespace {

// Without a choice of supervision, inputs of both kinds make an unsupervised
// dataset: the labels of the labeled ones are dropped, which the warning says.
void warn_of_dropped_labels(const std::vector<fs::path>& inputs, const std::vector<bool>& labeled,
                            std::optional<bool> unsupervised) {
    if (unsupervised || std::none_of(labeled.begin(), labeled.end(), [](bool b) { return b; })) return;
    std::string unlabeled;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (!labeled[i]) unlabeled += (unlabeled.empty() ? "" : ", ") + narrow_path(inputs[i]);
    if (unlabeled.empty()) return;
    warn("Inputs without labels: " + unlabeled +
         "; the dataset is unsupervised and the other inputs' labels are dropped. Pass unsupervised=False to "
         "refuse unlabeled inputs, or unsupervised=True to drop the labels without this warning.");
}

}  // namespace

conversion_plan plan_conversion(std::vector<fs::path> input_paths, std::vector<h5sam_summary> summaries,
                                std::optional<bool> unsupervised, time_axes axes) {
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
    std::vector<std::string> sources;
    for (const fs::path& input : plan.inputs) sources.push_back(narrow_path(input));
    plan.unsupervised = decide_unsupervised(cube_labeled, unsupervised, sources);
    warn_of_dropped_labels(plan.inputs, cube_labeled, unsupervised);
    check_time_axes(time_axes_of(plan.provenance), axes);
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
    return pack_block(plan, block);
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
            const H5::H5File file = open_h5sam_file("read_h5sam", input);
            // Only the chunks holding the rows are read, and inflated in parallel.
            const chunked_rows data(file, open_stored_dataset(file, "data"), H5::PredType::NATIVE_INT8, input, "read_h5sam",
                                    "'data' dataset must be 2-D");
            if (data.rows() != plan.signals[i] ||
                data.cols() != static_cast<std::size_t>(plan.scanlens[plan.input_cube(i)]))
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

}  // namespace orvane
