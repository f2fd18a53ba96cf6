// The pooling rules of datasets: how the scans of a dataset become the rows,
// labels and supervision of one matrix. Shared by building a dataset in memory
// and by the conversion of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/array.hpp"
#include "model/sam_labels.hpp"

namespace orvane {

// Widens int8 signals to float32 rows of out_cols values (out_cols >= the
// signals' width): each row holds its samples unscaled, then pad_value up to
// out_cols. The row layout of a dataset's X, shared by the build and the
// conversion.
void widen_padded_rows(array2d_view<std::int8_t> signals, float pad_value, float* out, std::size_t out_cols);

// The supervision rule of datasets, given whether each cube is labeled:
// `requested` when given, otherwise unsupervised as soon as one cube is
// unlabeled. A supervised result with an unlabeled cube throws
// std::invalid_argument "Cube <i> is unlabeled but dataset is supervised. ..."
// for the first such cube.
bool decide_unsupervised(const std::vector<bool>& cube_labeled, std::optional<bool> requested);

// Labels of the whole dataset from the per-cube labels in cube order (already
// copies): the only cube's own for one cube, merged by name for several.
sam_labels combine_cube_labels(std::vector<sam_labels>&& cube_labels);

}  // namespace orvane
