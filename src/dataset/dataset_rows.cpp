// A dataset whose X may still be on disk: loading, row reads, feature files.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "dataset/sam_dataset.hpp"
#include "model/boundary_checks.hpp"
#include "model/messages.hpp"
#include "runtime/parallel.hpp"
#include "storage/hdf5_transfer.hpp"

namespace orvane {

// The sign test comes first, so a negative index is refused instead of wrapping to a huge unsigned
// value or counting from the end. An empty list passes.
void check_row_indices(const std::vector<std::int64_t>& indices, std::size_t rows) {
    for (const std::int64_t i : indices)
        if (i < 0 || static_cast<std::uint64_t>(i) >= rows) throw std::out_of_range(messages::row_index(i, rows));
}

sam_dataset sam_dataset::copy() const {
    // X is read in before the copy, so this dataset and the returned one both come out without an
    // X_source.
    load_X();
    return *this;
}

void sam_dataset::load_X() const {
    if (!X_source) return;
    // The load happens behind a const interface, so the members are changed through a cast.
    // X_source is dropped only once X is in place, and a later call returns at once.
    auto& self = const_cast<sam_dataset&>(*this);
    self.X = read_h5samd_X(*X_source);  // throws before anything changes
    self.X_source.reset();
}

array2d<float> sam_dataset::read_rows(const std::vector<std::int64_t>& indices) const {
    check_row_indices(indices, num_samples());
    array2d<float> out(indices.size(), maxlen(), uninitialized);
    if (out.empty()) return out;
    if (X_source) {
        X_source->gather(indices.data(), indices.size(), reinterpret_cast<unsigned char*>(out.data()));
        return out;
    }
    // Row k of the result is row indices[k], so the order and any duplicates are kept, and each
    // iteration writes only its own output row.
    parallel_for(indices.size(), per_iteration(X.cols(), sample_cost::copy), [&](std::size_t k) {
        std::copy_n(X.row(static_cast<std::size_t>(indices[k])), X.cols(), out.row(k));
    });
    return out;
}

void sam_dataset::read_row(std::size_t index, float* out) const {
    // The bound is checked once for both branches; out must have room for a full row.
    if (index >= num_samples())
        throw std::out_of_range("index " + std::to_string(index) + " is out of range for " +
                                std::to_string(num_samples()) + " rows");
    if (X_source)
        recent_rows.read_row(X_source, index, reinterpret_cast<unsigned char*>(out));
    else
        std::copy_n(X.row(index), X.cols(), out);
}

void sam_dataset::save_features(const std::filesystem::path& path) const {
    if (Z) check_rows_per_sample("Z", Z->rows(), num_samples());
    if (V) check_rows_per_sample("V", V->rows(), num_samples());
    write_h5samd_features(path, num_samples(), Z, V, Z_names, split_to_store());
}

std::size_t sam_dataset::chunk_rows() const {
    if (X_source) return std::max<std::size_t>(X_source->block_rows(), 1);
    return static_cast<std::size_t>(chunk_rows_for(num_samples(), maxlen(), sizeof(float)));
}

}  // namespace orvane
