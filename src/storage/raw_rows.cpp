/*
 * Presents a memory-mapped binary array as rows of int8 samples. The constructor works out the
 * scale, checks the file size against the layout, maps the file and settles the block size and
 * byte order. Both public read paths then walk the rows block by block through one private
 * routine, which either scales straight from the mapping or first gathers the samples into a
 * scratch buffer. Clipped samples are counted across the blocks and reported in one warning at the
 * end of a call. Reads of a non-empty array need the mapping, so they must come before the source
 * is closed.
 */
#include "storage/raw_rows.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/host_hooks.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/loop_costs.hpp"
#include "runtime/parallel.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// Stored bytes handled between two interruption points: 16 MiB. With 2000-byte rows a block is
// 16777216 / 2000 = 8388 rows.
constexpr std::size_t block_bytes_budget = 16u << 20;

// The lowest-addressed byte of the value 1 is 1 on a little-endian machine and 0 on a big-endian
// one.
bool native_big_endian() {
    const std::uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

std::size_t checked_product(std::size_t a, std::size_t b, const fs::path& path) {
    // Dividing the limit tests for overflow without performing it; a zero factor skips the
    // division, and its product is simply 0.
    if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b)
        throw std::invalid_argument(storage_error_text("read_raw", path, "the shape is too large"));
    return a * b;
}

// map_ is null for an array without samples and after close(). Reads change no members, since
// their buffers are local to each call.
class raw_rows final : public row_source {
public:
    raw_rows(const fs::path& path, const raw_layout& layout) : path_(path), layout_(layout) {
        scale_ = layout.type == sample_type::int8
                     ? make_int8_amplitude_scale(layout.range_min, layout.range_max, "the raw samples")
                     : make_amplitude_scale(layout.range_min, layout.range_max, "the raw samples");
        narrowing_.emplace(layout.type, scale_);
        const std::size_t size = sample_size(layout.type);
        // Computed before the file is opened, so a throw here leaves no descriptor behind.
        const std::size_t needed = checked_product(
            checked_product(checked_product(layout.nlines, layout.scanspline, path), layout.scanlen, path), size, path);
        const int fd = ::open(narrow_path(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw_storage_error("read_raw", path, errno_text(errno));
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            const int error = errno;
            ::close(fd);
            throw_storage_error("read_raw", path, S_ISREG(info.st_mode) ? errno_text(error) : "not a regular file");
        }
        const auto file_size = static_cast<std::uint64_t>(info.st_size);
        // The first test keeps the subtraction from wrapping below zero when the offset lies past
        // the end. The match must be exact: trailing bytes are refused as well as missing ones.
        if (layout.offset > file_size || file_size - layout.offset != needed) {
            ::close(fd);
            const std::uint64_t after = layout.offset > file_size ? 0 : file_size - layout.offset;
            throw std::invalid_argument(storage_error_text(
                "read_raw", path,
                "the shape and dtype need " + std::to_string(needed) + " bytes after the offset of " +
                    std::to_string(layout.offset) + ", the file holds " + std::to_string(after)));
        }
        mapped_bytes_ = static_cast<std::size_t>(file_size);
        // mmap rejects a length of zero, so an empty array stays unmapped; read_block returns
        // before it would need the mapping.
        if (needed > 0) {
            // Mapped from byte 0 because mmap accepts only page-multiple file offsets; read_block
            // adds the layout's offset itself. The mapping outlives the descriptor closed below.
            void* base = ::mmap(nullptr, mapped_bytes_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (base == MAP_FAILED) {
                const int error = errno;
                ::close(fd);
                throw_storage_error("read_raw", path, errno_text(error));
            }
            map_ = base;
        }
        ::close(fd);
        swap_ = size > 1 && layout.big_endian != native_big_endian();
        const std::size_t row_bytes = std::max<std::size_t>(1, layout.scanlen * size);
        // At least one row, even when a row exceeds the budget: a step of 0 would keep the read
        // loops from advancing.
        block_rows_ = std::max<std::size_t>(1, block_bytes_budget / row_bytes);
    }

    ~raw_rows() override { unmap(); }

    std::size_t rows() const override { return layout_.nlines * layout_.scanspline; }
    std::size_t cols() const override { return layout_.scanlen; }
    const fs::path& path() const override { return path_; }

    void read_range(std::size_t first, std::size_t count, std::int8_t* out) const override {
        std::size_t clipped = 0;
        std::vector<unsigned char> scratch;
        while (count > 0) {
            const std::size_t n = std::min(count, block_rows_);
            clipped += read_block(first, n, out, scratch);
            first += n;
            count -= n;
            out += n * layout_.scanlen;
            interruption_point();
        }
        report(clipped);
    }

    void for_each_block(const block_body& body, std::int8_t* target) const override {
        std::size_t clipped = 0;
        std::vector<unsigned char> scratch;
        std::vector<std::int8_t> rows_out;
        // Without a target, every block reuses rows_out, so the pointer given to body holds that
        // block's rows only until the next one is read.
        for (std::size_t first = 0; first < rows(); first += block_rows_) {
            const std::size_t n = std::min(block_rows_, rows() - first);
            std::int8_t* out = nullptr;
            if (target)
                out = target + first * layout_.scanlen;
            else {
                rows_out.resize(n * layout_.scanlen);
                out = rows_out.data();
            }
            clipped += read_block(first, n, out, scratch);
            if (body) body(first, n, out);
            interruption_point();
        }
        report(clipped);
    }

    void close() override { unmap(); }

private:
    void unmap() {
        // Clearing the pointer afterwards lets close() and then the destructor both call this
        // without unmapping twice.
        if (map_) ::munmap(map_, mapped_bytes_);
        map_ = nullptr;
    }

    // Element offset of row r's first sample and the distance between samples.
    std::ptrdiff_t row_offset(std::size_t r) const {
        if (!layout_.fortran_order) return static_cast<std::ptrdiff_t>(r * layout_.scanlen);
        const std::size_t line = r / layout_.scanspline, col = r % layout_.scanspline;
        return static_cast<std::ptrdiff_t>(line + layout_.nlines * col);
    }
    std::ptrdiff_t sample_stride() const {
        return layout_.fortran_order ? static_cast<std::ptrdiff_t>(layout_.nlines * layout_.scanspline) : 1;
    }

    std::size_t read_block(std::size_t first, std::size_t n, std::int8_t* out,
                           std::vector<unsigned char>& scratch) const {
        if (n == 0 || layout_.scanlen == 0) return 0;
        if (!map_) throw std::runtime_error(storage_error_text("read_raw", path_, "the file was closed"));
        const auto* base = static_cast<const unsigned char*>(map_) + layout_.offset;
        const std::size_t size = sample_size(layout_.type), cols = layout_.scanlen;
        // The mapping starts on a page boundary and samples are whole sizes apart, so the offset
        // alone decides: with 4-byte samples, 8 is aligned and 6 is not.
        const bool aligned = layout_.offset % size == 0;
        if (!swap_ && aligned)
            return scale_rows_to_int8(
                *narrowing_, base, n, cols, [&](std::size_t r) { return row_offset(first + r); }, sample_stride(),
                out);
        // The other byte order, or samples not aligned in memory: the block's
        // samples gathered row-major first (their bytes reversed for the other order).
        scratch.resize(n * cols * size);
        const std::ptrdiff_t stride = sample_stride();
        // The scratch buffer has its full size before the loop starts, and each iteration writes
        // only its own row's slice, so iterations need no locking.
        parallel_for(n, per_iteration(cols, sample_cost::copy), [&](std::size_t r) {
            const unsigned char* in = base + static_cast<std::size_t>(row_offset(first + r)) * size;
            unsigned char* to = scratch.data() + r * cols * size;
            for (std::size_t k = 0; k < cols; ++k) {
                const unsigned char* sample = in + static_cast<std::ptrdiff_t>(k) * stride * static_cast<std::ptrdiff_t>(size);
                if (swap_)
                    std::reverse_copy(sample, sample + size, to + k * size);
                else
                    std::memcpy(to + k * size, sample, size);
            }
        });
        // Scratch rows count from the block's start, not from first, and are contiguous whatever
        // the file's order, hence the stride of 1.
        return scale_rows_to_int8(
            *narrowing_, scratch.data(), n, cols,
            [cols](std::size_t r) { return static_cast<std::ptrdiff_t>(r * cols); }, 1, out);
    }

    void report(std::size_t clipped) const {
        if (clipped) warn(clipped_samples_message(clipped, narrow_path(path_), scale_));
    }

    fs::path path_;
    raw_layout layout_;
    amplitude_scale scale_;
    // Optional because it is built from scale_, which the constructor's body computes first.
    std::optional<int8_narrowing> narrowing_;  // prepared once for every read
    void* map_ = nullptr;
    std::size_t mapped_bytes_ = 0;
    bool swap_ = false;
    std::size_t block_rows_ = 1;
};

}  // namespace

// Size and mapping errors surface here rather than at the first read.
std::unique_ptr<row_source> open_raw_rows(const fs::path& path, const raw_layout& layout) {
    return std::make_unique<raw_rows>(path, layout);
}

}  // namespace orvane
