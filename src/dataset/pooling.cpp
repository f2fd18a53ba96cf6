#include "dataset/pooling.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/simd.hpp"

namespace orvane {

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

}  // namespace orvane
