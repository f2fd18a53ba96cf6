/*
 * Reads texts, integers and amplitudes from HDF5 items named by slash-separated paths, and writes
 * a file with the same kind of items plus a private group that can be read back. Amplitudes come
 * through a row source whose constructor opens the file, checks shape and type and chooses a block
 * size. Its fetching methods hold the HDF5 calls and its mapping methods narrow samples to int8 in
 * parallel, which lets one block be read while the one before it is narrowed. Clipped samples are
 * summed over a read and reported at its end.
 */
#include "storage/nde_file.hpp"

#include <H5Cpp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "model/boundary_checks.hpp"
#include "runtime/host_hooks.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/parallel.hpp"
#include "storage/atomic_file.hpp"
#include "storage/chunked_io.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/hdf5_runtime.hpp"
#include "storage/hdf5_strings.hpp"
#include "storage/hdf5_transfer.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// Bytes of stored samples one block of grid lines may take in memory.
constexpr std::size_t block_bytes_budget = 16u << 20;
// Bytes of an int8 chunk of the written amplitudes, at most.
constexpr std::size_t written_chunk_bytes = 1u << 20;
// Shared by write_nde and read_nde_private: with another value, the records in files already
// written would no longer be found.
constexpr const char* private_group = "orvane";

// Empty parts are dropped, so "/Public/Setup", "Public/Setup" and "Public//Setup/" all give
// {"Public", "Setup"}, while "/" gives no part at all.
std::vector<std::string> path_parts(const std::string& item) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(item);
    while (std::getline(in, part, '/'))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// Being noreturn, it lets open_item dereference its optional right after the call.
[[noreturn]] void missing_item(const std::string& item, const char* kind) {
    throw file_value_error(std::string("no ") + kind + " '" + item + "' in the file");
}

// The group reached from `at` through parts [k, n) by hard links, or nullopt
// when one is missing or no group.
// (k < n on the first call: the group returned is then never `at` itself.)
std::optional<H5::Group> find_group(const H5::Group& at, const std::vector<std::string>& parts, std::size_t k,
                                    std::size_t n) {
    if (k == n) return at;
    // The link is tested first because childObjType throws for a name that does not exist. A
    // dataset in the place of a folder ends the search just like a missing link.
    if (!has_link(at, parts[k]) || at.childObjType(parts[k]) != H5O_TYPE_GROUP) return std::nullopt;
    return find_group(open_hard_linked_group(at, parts[k]), parts, k + 1, n);
}

// Runs f(parent, name) with the group holding the last part of `item` (the
// root itself for a name without folders); false when a folder is missing.
// (A file handle is never copied as a group: closing the copy would close the file.)
template <class F>
bool with_parent(const H5::Group& root, const std::vector<std::string>& parts, F&& f) {
    // An item without parts names no object and is answered like a missing folder.
    if (parts.empty()) return false;
    if (parts.size() == 1) return f(root, parts.back());
    const std::optional<H5::Group> parent = find_group(root, parts, 0, parts.size() - 1);
    return parent && f(*parent, parts.back());
}

// Answers false rather than raising an error for a missing folder, a missing name or a group of
// that name, so it can be used to try alternatives.
bool has_dataset(const H5::Group& root, const std::string& item) {
    return with_parent(root, path_parts(item), [](const H5::Group& parent, const std::string& name) {
        return has_link(parent, name) && parent.childObjType(name) == H5O_TYPE_DATASET;
    });
}

// The result of with_parent is not needed: `dataset` stays empty for a missing folder, a missing
// name and an object of another kind alike, and one message covers the three cases.
H5::DataSet open_item(const H5::Group& root, const std::string& item) {
    std::optional<H5::DataSet> dataset;
    with_parent(root, path_parts(item), [&](const H5::Group& parent, const std::string& name) {
        if (has_link(parent, name) && parent.childObjType(name) == H5O_TYPE_DATASET)
            dataset.emplace(open_stored_dataset(parent, name));
        return true;
    });
    if (!dataset) missing_item(item, "dataset");
    return *dataset;
}

// Callers run ensure_hdf5_runtime first and wrap the call in with_storage_errors. Read-only access
// means that no reader here can alter the file.
H5::H5File open_nde_file(const char* operation, const fs::path& path) {
    check_readable_hdf5(operation, path);
    return H5::H5File(narrow_path(path), H5F_ACC_RDONLY);
}

// Looks at class, size and sign but not at byte order: a big-endian int16 is reported as int16
// too, and HDF5 swaps its bytes when reading into the native memory type. Integers of 8 bytes and
// floats of 2 bytes give nullopt.
std::optional<sample_type> stored_sample_type(const H5::DataSet& dataset) {
    const H5T_class_t kind = dataset.getTypeClass();
    if (kind == H5T_INTEGER) {
        const H5::IntType type = dataset.getIntType();
        const bool is_signed = type.getSign() != H5T_SGN_NONE;
        switch (type.getSize()) {
            case 1: return is_signed ? sample_type::int8 : sample_type::uint8;
            case 2: return is_signed ? sample_type::int16 : sample_type::uint16;
            case 4: return is_signed ? sample_type::int32 : sample_type::uint32;
            default: return std::nullopt;
        }
    }
    if (kind == H5T_FLOAT) {
        const std::size_t size = dataset.getFloatType().getSize();
        if (size == 4) return sample_type::float32;
        if (size == 8) return sample_type::float64;
    }
    return std::nullopt;
}

const H5::PredType& memory_type_of(sample_type type) {
    switch (type) {
        case sample_type::int8: return H5::PredType::NATIVE_INT8;
        case sample_type::uint8: return H5::PredType::NATIVE_UINT8;
        case sample_type::int16: return H5::PredType::NATIVE_INT16;
        case sample_type::uint16: return H5::PredType::NATIVE_UINT16;
        case sample_type::int32: return H5::PredType::NATIVE_INT32;
        case sample_type::uint32: return H5::PredType::NATIVE_UINT32;
        case sample_type::float32: return H5::PredType::NATIVE_FLOAT;
        case sample_type::float64: return H5::PredType::NATIVE_DOUBLE;
    }
    // Reached only by a value outside the enumerators listed above.
    return H5::PredType::NATIVE_INT8;
}

// Describes a type for messages and for nde_dataset_info. Supported sample types are answered
// first, so the integer and float cases below are left with other widths, as in "unsupported
// integer of 8 bytes".
std::string type_text(const H5::DataSet& dataset) {
    if (const std::optional<sample_type> type = stored_sample_type(dataset)) return sample_type_name(*type);
    switch (dataset.getTypeClass()) {
        case H5T_INTEGER: return "unsupported integer of " + std::to_string(dataset.getDataType().getSize()) + " bytes";
        case H5T_FLOAT: return "unsupported float of " + std::to_string(dataset.getDataType().getSize()) + " bytes";
        case H5T_STRING: return "string";
        case H5T_COMPOUND: return "unsupported compound";
        default: return "unsupported type";
    }
}

// Scalar and null dataspaces have no dimensions and give an empty shape.
std::vector<std::size_t> extent_of(const H5::DataSet& dataset) {
    const H5::DataSpace space = dataset.getSpace();
    const int rank = space.getSimpleExtentNdims();
    std::vector<hsize_t> dims(static_cast<std::size_t>(std::max(rank, 0)));
    if (rank > 0) space.getSimpleExtentDims(dims.data());
    return {dims.begin(), dims.end()};
}

// Written like a Python tuple: (3, 4) for two dimensions, (5,) for one and () for a scalar.
std::string shape_text(const std::vector<std::size_t>& shape) {
    std::string text = "(";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

// The amplitudes of one dataset read box by box: a box is a range of whole
// grid lines (or part of one line) with every sample, in the file's axis order.
class nde_amplitude_rows final : public row_source {
public:
    // The initializers depend on the declaration order of the members: open_item needs file_ and
    // layout_ to be ready. If a later step throws, the members already built release their
    // handles.
    nde_amplitude_rows(const fs::path& path, const nde_amplitude_layout& layout, double range_min, double range_max)
        : path_(path),
          layout_(layout),
          file_(opened_file(path)),
          dataset_(with_storage_errors("read_nde", path, [&] { return open_item(file_, layout.item); })) {
        with_storage_errors("read_nde", path_, [&] { inspect(); });
        // Must follow inspect, which sets type_: int8 samples use a scale function of their own.
        // The narrowing comes last because it takes both the type and the scale.
        scale_ = type_ == sample_type::int8 ? make_int8_amplitude_scale(range_min, range_max, layout_.item)
                                            : make_amplitude_scale(range_min, range_max, layout_.item);
        narrowing_.emplace(type_, scale_);
    }

    // One row per grid point with U running fastest, so the point (u, v) is row v * nu + u.
    std::size_t rows() const override { return layout_.nu * layout_.nv; }
    std::size_t cols() const override { return layout_.nt; }
    const fs::path& path() const override { return path_; }

    void read_range(std::size_t first, std::size_t count, std::int8_t* out) const override {
        std::vector<unsigned char> buffer;
        std::size_t clipped = 0;
        const std::size_t nu = layout_.nu;
        while (count > 0) {
            const std::size_t v = first / nu, u = first % nu;
            std::size_t lines = 1, u_end = std::min(nu, u + count);
            if (u == 0 && count >= nu) {
                lines = std::min(count / nu, block_lines_);
                u_end = nu;
            }
            // A single line may be partial, so its width is counted; a box of several lines
            // consists of whole ones.
            const std::size_t n = lines == 1 ? u_end - u : lines * nu;
            clipped += read_box(v, lines, u, u_end, buffer, out);
            out += n * layout_.nt;
            first += n;
            count -= n;
            interruption_point();
        }
        report(clipped);
    }

    // With a target, rows are written straight to their final place, so it must hold rows() *
    // cols() values. Without one, the body is handed a pointer into the block's own buffer.
    void for_each_block(const block_body& body, std::int8_t* target) const override {
        // Block r + 1 is read from the file while block r is narrowed on the pool.
        struct block {
            std::vector<packed_chunk> chunks;  // the block's chunks as stored, when read so
            bool as_chunks = false;
            std::vector<unsigned char> stored;  // otherwise its samples in the file's axis order
            std::vector<std::int8_t> rows;      // without a target
        };
        std::atomic<std::size_t> clipped{0};
        const std::size_t nu = layout_.nu, nt = layout_.nt;
        // Rounds up: 10 lines in blocks of 4 make 3 rounds, the last with 2 lines. inspect leaves
        // block_lines_ at 1 or more, so the division is defined.
        const std::size_t rounds = (layout_.nv + block_lines_ - 1) / block_lines_;
        const auto lines_of = [&](std::size_t r) { return std::min(block_lines_, layout_.nv - r * block_lines_); };
        produce_ahead<block>(
            rounds,
            [&](std::size_t r, block& b) {
                // Decided anew for each block: a chunk that was never written sends its own block
                // through the box path, while the other blocks can still use stored chunks.
                b.as_chunks = fetch_chunks(r * block_lines_, lines_of(r), b.chunks);
                if (!b.as_chunks) fetch_box(r * block_lines_, lines_of(r), 0, nu, b.stored);
            },
            [&](std::size_t r, block& b) {
                const std::size_t v = r * block_lines_, lines = lines_of(r);
                std::int8_t* out = target ? target + v * nu * nt : nullptr;
                if (!out) {
                    b.rows.resize(lines * nu * nt);
                    out = b.rows.data();
                }
                const std::size_t n =
                    b.as_chunks ? map_chunks(lines, b.chunks, out) : map_box(lines, 0, nu, b.stored, out);
                // Relaxed order is enough for a plain sum that is read after all rounds are done
                // and that publishes no other data.
                clipped.fetch_add(n, std::memory_order_relaxed);
                // The body may be empty when the caller just wants the target filled.
                if (body) body(v * nu, lines * nu, out);
            });
        report(clipped.load());
    }

    void close() override {
        const storage_call call;
        // The dataset goes first: by default HDF5 keeps a file open for as long as an object in it
        // is open.
        dataset_.close();
        file_.close();
    }

private:
    // Called from the initializer list, so the runtime must be set up here, before the first HDF5
    // handle of this object exists.
    static H5::H5File opened_file(const fs::path& path) {
        ensure_hdf5_runtime();
        return with_storage_errors("read_nde", path, [&] { return open_nde_file("read_nde", path); });
    }

    // Shape and type against the layout, and the lines of one block.
    void inspect() {
        const std::vector<std::size_t> shape = extent_of(dataset_);
        // Places the layout's extents at their axes in the file. With u_axis = 1, v_axis = 0,
        // t_axis = 2 and nu = 5, nv = 3, nt = 100 the expected shape is (3, 5, 100). The indexing
        // relies on open_nde_amplitudes having checked that the axes are distinct and within 0..2.
        std::vector<std::size_t> expected(3);
        expected[static_cast<std::size_t>(layout_.u_axis)] = layout_.nu;
        expected[static_cast<std::size_t>(layout_.v_axis)] = layout_.nv;
        expected[static_cast<std::size_t>(layout_.t_axis)] = layout_.nt;
        if (shape != expected)
            throw file_value_error("the quantities of '" + layout_.item + "' " + shape_text(expected) +
                                   " disagree with the dataset's shape " + shape_text(shape));
        const std::optional<sample_type> type = stored_sample_type(dataset_);
        if (!type)
            throw file_value_error("the samples of '" + layout_.item + "' are of a type that cannot be read (" +
                                   type_text(dataset_) + ")");
        type_ = *type;
        // Blocks of whole chunks along V, so that no chunk is read twice.
        std::size_t chunk_lines = 1;
        const H5::DSetCreatPropList plist = dataset_.getCreatePlist();
        if (plist.getLayout() == H5D_CHUNKED) {
            // The shape comparison above has already established three dimensions, so three
            // entries are enough.
            hsize_t chunk[3] = {1, 1, 1};
            plist.getChunk(3, chunk);
            chunk_lines = std::max<std::size_t>(1, static_cast<std::size_t>(chunk[layout_.v_axis]));
        }
        // Chunks that span more lines than a few blocks hold are read in parts
        // instead (HDF5 reads the selected part of a stored chunk).
        const std::size_t line_bytes = std::max<std::size_t>(1, layout_.nu * layout_.nt * sample_size(type_));
        // Whole lines that fit the budget, but at least one, so a line larger than the budget is
        // still read in one piece.
        const std::size_t fit = std::max<std::size_t>(1, block_bytes_budget / line_bytes);
        if (chunk_lines > 4 * fit) chunk_lines = 1;
        // Rounds the block down to whole chunks, but to no less than one. With lines of 2 MiB, fit
        // is 8: chunks of 3 lines give blocks of 6, and chunks of 32 lines give blocks of 32.
        // Chunks of 33 lines exceed 4 * 8, so the line above sets chunk_lines to 1 and the blocks
        // have 8 lines.
        block_lines_ = std::max(chunk_lines, fit / chunk_lines * chunk_lines);
        if (plist.getLayout() == H5D_CHUNKED) find_whole_chunks(plist);
    }

    // Whole-dataset reads take the chunks as stored and restore them on the
    // pool when every chunk holds whole A-scans of the memory type, deflated
    // or unfiltered, and a block is made of whole chunks along V.
    void find_whole_chunks(const H5::DSetCreatPropList& plist) {
        hsize_t chunk[3] = {1, 1, 1};
        plist.getChunk(3, chunk);
        bool deflated = false;
        // The remainder test also rejects chunks too tall for a block: with 33 lines per chunk and
        // blocks of 8, 8 % 33 is not 0. The stored type must equal the memory type, byte order
        // included, because chunks taken as stored skip HDF5's conversion.
        if (chunk[layout_.t_axis] != layout_.nt || block_lines_ % chunk[layout_.v_axis] != 0 ||
            !(dataset_.getDataType() == memory_type_of(type_)) || !plain_or_deflated(plist, deflated))
            return;
        // One size serves for chunks at the edge of the dataset too, since HDF5 stores them at
        // their full extent.
        whole_chunks_ = stored_chunks{{chunk[0], chunk[1], chunk[2]}, deflated,
                                      chunk[0] * chunk[1] * chunk[2] * sample_size(type_)};
    }

    // The chunks of lines [v, v + lines) as stored, V outer and U inner (HDF5:
    // calling thread). False, with nothing read, when the dataset is not read
    // so or a chunk was never written (the file's fill value is then read
    // through the box path).
    bool fetch_chunks(std::size_t v, std::size_t lines, std::vector<packed_chunk>& chunks) const {
        if (!whole_chunks_) return false;
        const std::size_t cu = whole_chunks_->dims[layout_.u_axis], cv = whole_chunks_->dims[layout_.v_axis];
        // Both counts round up: nu = 10 with cu = 4 takes 3 chunks across, the last one reaching
        // past the grid.
        const std::size_t across = (layout_.nu + cu - 1) / cu, down = (lines + cv - 1) / cv;
        chunks.resize(across * down);
        return with_storage_errors("read_nde", path_, [&] {
            for (std::size_t j = 0; j < down; ++j)
                for (std::size_t i = 0; i < across; ++i) {
                    hsize_t offset[3] = {0, 0, 0};
                    // HDF5 addresses a chunk by the coordinates of its first element. v is a
                    // multiple of block_lines_ and so of cv, which keeps the offset on a chunk
                    // boundary; along the sample axis it stays 0 because a chunk spans all nt
                    // samples.
                    offset[layout_.u_axis] = i * cu;
                    offset[layout_.v_axis] = v + j * cv;
                    hsize_t size = 0;
                    // A failed query is treated like a size of 0. Returning here abandons the
                    // chunks already fetched for this block, which is then read again as a box.
                    if (H5Dget_chunk_storage_size(dataset_.getId(), offset, &size) < 0 || size == 0) return false;
                    // Deflate never grows a chunk by more than a few bytes per kilobyte:
                    // a larger size is a damaged index, refused before anything is allocated.
                    if (size > whole_chunks_->bytes + whole_chunks_->bytes / 256 + 64)
                        throw file_content_error("a chunk of '" + layout_.item + "' claims " + std::to_string(size) +
                                                 " stored bytes for " + std::to_string(whole_chunks_->bytes) +
                                                 " bytes of samples");
                    packed_chunk& chunk = chunks[j * across + i];
                    chunk.bytes.resize(size);
                    // Delivers the bytes without running the filters. The mask records which
                    // filters were skipped when this chunk was written, so it has to travel with
                    // the bytes until they are restored.
                    check_h5(H5Dread_chunk(dataset_.getId(), H5P_DEFAULT, offset, &chunk.filter_mask,
                                           chunk.bytes.data()),
                             "H5Dread_chunk");
                }
            return true;
        });
    }

    // The rows of the chunks fetched for a block of `lines` lines narrowed into
    // out (the block's rows); chunks are restored in parallel, no HDF5 call.
    std::size_t map_chunks(std::size_t lines, const std::vector<packed_chunk>& chunks,
                           std::int8_t* out) const {
        const stored_chunks& grid = *whole_chunks_;
        const std::size_t nu = layout_.nu, nt = layout_.nt;
        const std::size_t cu = grid.dims[layout_.u_axis], cv = grid.dims[layout_.v_axis];
        const std::size_t across = (nu + cu - 1) / cu;
        // Row-major steps between neighbouring elements of one chunk, counted in elements: dims
        // (1, 64, 500) give 32000, 500 and 1. If the sample axis is not the last one, st can
        // exceed 1 and the samples of a row are gathered from separate places.
        const std::array<std::size_t, 3> strides{grid.dims[1] * grid.dims[2], grid.dims[2], 1};
        const std::size_t su = strides[layout_.u_axis], sv = strides[layout_.v_axis];
        const auto st = static_cast<std::ptrdiff_t>(strides[layout_.t_axis]);
        const std::size_t element = sample_size(type_);
        std::atomic<std::size_t> clipped{0};
        // Chunks cover disjoint rows of `out`, so the iterations can write without a lock; the
        // clipped count is the one value they share.
        parallel_for(chunks.size(), per_iteration(grid.bytes, grid.deflated ? sample_cost::codec : sample_cost::copy),
                     [&](std::size_t k) {
                         const packed_chunk& chunk = chunks[k];
                         std::vector<unsigned char> restored;
                         const unsigned char* samples = chunk.bytes.data();
                         // An unfiltered chunk of the expected size is narrowed straight from the
                         // fetched bytes, which saves a copy. An unfiltered chunk of any other
                         // size is handed to restore_packed_chunk together with the size it should
                         // have.
                         if (grid.deflated || chunk.bytes.size() != grid.bytes) {
                             restored.resize(grid.bytes);
                             try {
                                 restore_packed_chunk(chunk, grid.deflated, restored.data(), grid.bytes);
                             } catch (const H5::Exception& error) {
                                 storage_error_message("read_nde", path_, error);
                             }
                             samples = restored.data();
                         }
                         // Recovers the chunk's place from the order in which fetch_chunks stored
                         // it: with across = 3, k = 7 is column 1 of chunk row 2. Lines are
                         // counted from the start of the block, not of the dataset.
                         const std::size_t u0 = (k % across) * cu, l0 = (k / across) * cv;
                         // Edge chunks hold their full extent, so the part beyond the grid or
                         // beyond the block's last line is left out here. Without these limits,
                         // rows would be written over others or past the end of `out`.
                         const std::size_t u1 = std::min(nu, u0 + cu), l1 = std::min(lines, l0 + cv);
                         std::size_t n = 0;
                         for (std::size_t l = l0; l < l1; ++l)
                             for (std::size_t u = u0; u < u1; ++u)
                                 n += narrowing_->row(samples + ((u - u0) * su + (l - l0) * sv) * element, nt, st,
                                                      out + (l * nu + u) * nt);
                         // Added once per chunk rather than per row, which keeps threads from
                         // contending for the counter.
                         if (n) clipped.fetch_add(n, std::memory_order_relaxed);
                     });
        return clipped.load();
    }

    // Lines [v, v + lines) at columns [u0, u1) (one line when u1 - u0 < nU)
    // into out, rows in the scan's order; returns the clipped count.
    std::size_t read_box(std::size_t v, std::size_t lines, std::size_t u0, std::size_t u1,
                         std::vector<unsigned char>& buffer, std::int8_t* out) const {
        // Does in sequence the two halves that for_each_block runs apart.
        fetch_box(v, lines, u0, u1, buffer);
        return map_box(lines, u0, u1, buffer, out);
    }

    // The box's counts in the file's axis order.
    std::array<hsize_t, 3> box_counts(std::size_t lines, std::size_t u0, std::size_t u1) const {
        std::array<hsize_t, 3> count{};
        count[layout_.u_axis] = u1 - u0;
        count[layout_.v_axis] = lines;
        count[layout_.t_axis] = layout_.nt;
        return count;
    }

    // The stored samples of the box, in the file's axis order (HDF5: calling thread).
    void fetch_box(std::size_t v, std::size_t lines, std::size_t u0, std::size_t u1,
                   std::vector<unsigned char>& buffer) const {
        const std::array<hsize_t, 3> count = box_counts(lines, u0, u1);
        std::array<hsize_t, 3> offset{};
        offset[layout_.u_axis] = u0;
        offset[layout_.v_axis] = v;
        const std::size_t elements = count[0] * count[1] * count[2];
        // Resizing before the empty test leaves the buffer matching the box even when there is
        // nothing to read.
        buffer.resize(elements * sample_size(type_));
        if (elements == 0) return;
        with_storage_errors("read_nde", path_, [&] {
            H5::DataSpace file_space = dataset_.getSpace();
            file_space.selectHyperslab(H5S_SELECT_SET, count.data(), offset.data());
            // The memory space has the box's own shape, so the samples arrive densely packed,
            // which is what the strides in map_box assume.
            const H5::DataSpace memory_space(3, count.data());
            dataset_.read(buffer.data(), memory_type_of(type_), memory_space, file_space);
        });
    }

    // The box's rows narrowed into out (no HDF5 call); returns the clipped count.
    std::size_t map_box(std::size_t lines, std::size_t u0, std::size_t u1, const std::vector<unsigned char>& buffer,
                        std::int8_t* out) const {
        const std::array<hsize_t, 3> count = box_counts(lines, u0, u1);
        if (count[0] * count[1] * count[2] == 0) return 0;
        // Steps in elements within the dense box. They follow the box's own counts rather than the
        // dataset's extents, since a partial line is narrower than nu.
        const std::array<std::ptrdiff_t, 3> strides{static_cast<std::ptrdiff_t>(count[1] * count[2]),
                                                    static_cast<std::ptrdiff_t>(count[2]), 1};
        const std::ptrdiff_t su = strides[layout_.u_axis], sv = strides[layout_.v_axis];
        const std::size_t width = u1 - u0;
        return scale_rows_to_int8(
            *narrowing_, buffer.data(), lines * width, layout_.nt,
            [&](std::size_t r) {
                return static_cast<std::ptrdiff_t>(r % width) * su + static_cast<std::ptrdiff_t>(r / width) * sv;
            },
            strides[layout_.t_axis], out);
    }

    // Called once at the end of a read with the total, so a read gives at most one warning however
    // many blocks it took.
    void report(std::size_t clipped) const {
        if (clipped) warn(clipped_samples_message(clipped, "'" + layout_.item + "'", scale_));
    }

    fs::path path_;
    nde_amplitude_layout layout_;
    // Declared before dataset_, so it is built first and destroyed last: the dataset's handle is
    // released before the file's.
    H5::H5File file_;
    H5::DataSet dataset_;
    // A chunk's extent in the file's axis order, whether chunks are deflated,
    // and the bytes of a whole restored chunk.
    struct stored_chunks {
        std::array<std::size_t, 3> dims;
        bool deflated = false;
        std::size_t bytes = 0;
    };

    sample_type type_ = sample_type::int8;
    amplitude_scale scale_;
    // Optional because it can be built only after inspect has found the sample type.
    std::optional<int8_narrowing> narrowing_;
    // Whole lines moved per block: a multiple of the chunk's lines along V, unless the chunks are
    // too tall to be read whole.
    std::size_t block_lines_ = 1;
    // Stays empty unless the chunks qualify to be taken as stored; fetch_chunks then declines and
    // reads go through boxes.
    std::optional<stored_chunks> whole_chunks_;
};

// A scalar of fixed-length type sized to the text's bytes, with no terminator: "abc" takes 3
// bytes. HDF5 refuses a string type of size 0, so an empty text is stored as a single NUL, which
// the NUL padding makes read back as empty.
void write_text_dataset(H5::Group& location, const std::string& name, const std::string& text) {
    H5::StrType type(H5::PredType::C_S1, std::max<std::size_t>(1, text.size()));
    type.setCset(H5T_CSET_UTF8);
    type.setStrpad(H5T_STR_NULLPAD);
    H5::DataSet dataset = location.createDataSet(name, type, H5::DataSpace(H5S_SCALAR));
    std::string stored = text.empty() ? std::string(1, '\0') : text;
    dataset.write(stored.data(), type);
}

// The group at parts [k, n) below `at` (k < n), created where missing.
H5::Group make_groups(const H5::Group& at, const std::vector<std::string>& parts, std::size_t k, std::size_t n) {
    // Groups that exist are reused, so amplitudes and status can share folders and can lie under
    // the Public group that write_nde has already created.
    H5::Group next = has_link(at, parts[k]) ? at.openGroup(parts[k]) : at.createGroup(parts[k]);
    return k + 1 == n ? next : make_groups(next, parts, k + 1, n);
}

// The parts of an item written below the root, which must name a folder.
std::vector<std::string> written_parts(const std::string& item) {
    std::vector<std::string> parts = path_parts(item);
    // Both writers pass parts.size() - 1 as the number of folders to make_groups, which needs at
    // least one to return a group.
    if (parts.size() < 2) throw std::invalid_argument("'" + item + "' must lie in a group");
    return parts;
}

void write_amplitudes(H5::Group& root, const std::string& item, array2d_view<std::int8_t> data,
                      const sam_header& header) {
    const std::vector<std::string> parts = written_parts(item);
    H5::Group parent = make_groups(root, parts, 0, parts.size() - 1);
    const hsize_t dims[3] = {static_cast<hsize_t>(header.nlines), static_cast<hsize_t>(header.scanspline),
                             static_cast<hsize_t>(header.scanlen)};
    H5::DSetCreatPropList plist;
    // Without samples the property list keeps its default contiguous layout, because a chunk
    // dimension of 0 would be refused, and nothing is written below.
    if (data.size() > 0) {
        // Whole A-scans per chunk of at most 1 MiB, and at least one: with 1000 samples per scan
        // this is 1048, so a line of 400 scans is one chunk and a line of 3000 is split. Chunks
        // hold one line and all its samples, as find_whole_chunks requires for reading them back
        // as stored.
        const hsize_t per_line = std::max<hsize_t>(1, written_chunk_bytes / std::max<hsize_t>(1, dims[2]));
        const hsize_t chunk[3] = {1, std::min(dims[1], per_line), dims[2]};
        plist.setChunk(3, chunk);
        plist.setDeflate(deflate_level);
    }
    H5::DataSet dataset =
        parent.createDataSet(parts.back(), H5::PredType::STD_I8LE, H5::DataSpace(3, dims), plist);
    // One write is enough: the matrix has a row per scan, line by line, which is the row-major
    // order of the 3-D dataset.
    if (data.size() > 0) dataset.write(data.data, H5::PredType::NATIVE_INT8);
}

// Stores 1 for each grid position in a (nlines, scanspline) dataset, the same order as the first
// two axes of the amplitudes.
void write_status(H5::Group& root, const std::string& item, const sam_header& header) {
    const std::vector<std::string> parts = written_parts(item);
    H5::Group parent = make_groups(root, parts, 0, parts.size() - 1);
    const std::size_t rows = static_cast<std::size_t>(header.nlines) * static_cast<std::size_t>(header.scanspline);
    array2d<std::uint8_t> status(static_cast<std::size_t>(header.nlines), static_cast<std::size_t>(header.scanspline));
    std::fill_n(status.data(), rows, std::uint8_t{1});
    write_2d_dataset(parent, parts.back(), status, H5::PredType::NATIVE_UINT8);
}

}  // namespace

// Returns the first of the two items that is a dataset, so the Public one wins when both exist. A
// file with neither is no error and gives an empty string.
std::string nde_setup_path(const fs::path& path) {
    ensure_hdf5_runtime();
    return with_storage_errors("read_nde", path, [&] {
        const H5::H5File file = open_nde_file("read_nde", path);
        for (const char* item : {"/Public/Setup", "/Domain/Setup"})
            if (has_dataset(file, item)) return std::string(item);
        return std::string();
    });
}

std::string read_nde_text(const fs::path& path, const std::string& item) {
    ensure_hdf5_runtime();
    return with_storage_errors("read_nde", path, [&] {
        const H5::H5File file = open_nde_file("read_nde", path);
        const H5::DataSet dataset = open_item(file, item);
        if (dataset.getTypeClass() != H5T_STRING) throw file_value_error("'" + item + "' is not a text");
        const std::vector<std::string> texts = read_string_dataset(dataset);
        // A scalar or a one-element dataset passes; an empty one or a list of several texts is
        // refused, as there would be no single text to return.
        if (texts.size() != 1) throw file_value_error("'" + item + "' holds " + std::to_string(texts.size()) +
                                                      " texts instead of one");
        return texts.front();
    });
}

// Works from the shape, type and creation properties without reading elements. A sample type that
// cannot be read is no error here: type_text describes it. `chunks` stays empty unless the layout
// is chunked.
nde_dataset_info read_nde_dataset_info(const fs::path& path, const std::string& item) {
    ensure_hdf5_runtime();
    return with_storage_errors("read_nde", path, [&] {
        const H5::H5File file = open_nde_file("read_nde", path);
        const H5::DataSet dataset = open_item(file, item);
        nde_dataset_info info;
        info.shape = extent_of(dataset);
        info.type = type_text(dataset);
        const H5::DSetCreatPropList plist = dataset.getCreatePlist();
        const H5D_layout_t layout = plist.getLayout();
        info.layout = layout == H5D_CHUNKED ? "chunked" : layout == H5D_COMPACT ? "compact" : "contiguous";
        if (layout == H5D_CHUNKED) {
            std::vector<hsize_t> chunk(info.shape.size());
            plist.getChunk(static_cast<int>(chunk.size()), chunk.data());
            info.chunks.assign(chunk.begin(), chunk.end());
        }
        return info;
    });
}

nde_integers read_nde_integers(const fs::path& path, const std::string& item) {
    ensure_hdf5_runtime();
    return with_storage_errors("read_nde", path, [&] {
        const H5::H5File file = open_nde_file("read_nde", path);
        const H5::DataSet dataset = open_item(file, item);
        // Floats are refused before reading, since HDF5 would otherwise convert them to int64 and
        // silently drop their fractions.
        if (dataset.getTypeClass() != H5T_INTEGER)
            throw file_value_error("'" + item + "' holds " + type_text(dataset) + " values instead of integers");
        nde_integers result;
        // The values come as one flat row-major list, so the shape has to go with them for a
        // caller to find an element.
        result.shape = extent_of(dataset);
        result.values = read_all_elements<std::int64_t>(dataset, H5::PredType::NATIVE_INT64);
        return result;
    });
}

std::unique_ptr<row_source> open_nde_amplitudes(const fs::path& path, const nde_amplitude_layout& layout,
                                                double range_min, double range_max) {
    // Checked before construction because inspect uses the axes as array indices. Three distinct
    // values within 0..2 use each position once; {0, 1, 1} fails because 1 occurs twice.
    const std::array<int, 3> axes{layout.u_axis, layout.v_axis, layout.t_axis};
    for (int a : axes)
        if (a < 0 || a > 2 || std::count(axes.begin(), axes.end(), a) != 1)
            throw std::invalid_argument("the axes of '" + layout.item + "' must be three different positions 0..2");
    return std::make_unique<nde_amplitude_rows>(path, layout, range_min, range_max);
}

void write_nde(const fs::path& path, const nde_output& output) {
    const std::size_t rows = output.data.rows;
    // The size and header checks all come before the file is created, so a call with mismatched
    // data stops without starting a write.
    if (!output.header.describes(rows, output.data.cols)) throw std::invalid_argument("Data mismatch with header.");
    check_one_per_signal("labels", output.samlabels.size(), rows);
    if (output.starts) check_one_per_signal("starts", output.starts->size(), rows);
    check_header_writable(output.header);
    ensure_hdf5_runtime();
    write_h5_file_atomically("to_nde", path, [&](H5::H5File& file) {
        write_text_dataset(file, "Properties", output.properties_json);
        // Must come before the amplitudes and the status: createGroup refuses a name that exists,
        // whereas make_groups opens this group if their items lie in it.
        H5::Group public_group = file.createGroup("Public");
        write_text_dataset(public_group, "Setup", output.setup_json);
        write_amplitudes(file, output.amplitude_item, output.data, output.header);
        write_status(file, output.status_item, output.header);
        // The handle on "Private" is a temporary that closes at once; the inner group stays open
        // through its own identifier.
        H5::Group own = file.createGroup("Private").createGroup(private_group);
        write_h5sam_header(own, "header", output.header);
        write_1d_dataset(own, "labels", output.samlabels.labels.data(), output.samlabels.labels.size(),
                         H5::PredType::NATIVE_INT8);
        write_string_dataset(own, "label_names", output.samlabels.label_names);
        // Left out when there are no starts, and read_nde_private then leaves that field unset.
        if (output.starts)
            write_1d_dataset(own, "starts", output.starts->data(), output.starts->size(), H5::PredType::NATIVE_INT32);
    });
}

std::optional<nde_private_record> read_nde_private(const fs::path& path, std::size_t rows) {
    ensure_hdf5_runtime();
    // The return type is spelled out because the lambda returns both nullopt and a record, from
    // which no common type could be deduced.
    return with_storage_errors("read_nde", path, [&]() -> std::optional<nde_private_record> {
        const H5::H5File file = open_nde_file("read_nde", path);
        const std::optional<H5::Group> own = find_group(file, {"Private", private_group}, 0, 2);
        // A file without the private group or its header simply has no record. Once the header
        // exists, labels and starts are read against `rows`, and a problem there is an error
        // rather than an absent record.
        if (!own || !has_link(*own, "header")) return std::nullopt;
        nde_private_record record;
        record.header = read_h5sam_header(open_hard_linked_group(*own, "header"));
        record.samlabels = read_h5sam_labels(*own, rows);
        if (has_link(*own, "starts")) {
            // Read exactly, so a start stored in a wider type that does not fit int32 is refused
            // instead of being clamped.
            std::vector<std::int32_t> starts = read_exact_elements<std::int32_t>(
                open_stored_dataset(*own, "starts"), "starts", "int32", H5::PredType::NATIVE_INT32);
            check_one_per_signal("starts", starts.size(), rows);
            record.starts = shared_vector<std::int32_t>(std::move(starts));
        }
        return record;
    });
}

}  // namespace orvane
