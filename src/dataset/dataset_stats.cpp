// Statistics of a dataset's rows and classes, taken over the rows a caller
// names (the training rows), read batch by batch so X is never loaded.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "dataset/batch_loader.hpp"
#include "dataset/sam_dataset.hpp"
#include "runtime/loop_costs.hpp"
#include "runtime/parallel.hpp"

namespace orvane {

namespace {

// Running per-column moments, merged batch by batch (Chan et al.): each batch
// contributes its own mean and sum of squared deviations, so a large mean
// does not cancel the variance as plain sums of squares would.
struct column_moments {
    // Here m2 is the sum of squared deviations from mean, not yet divided by the row count.
    std::vector<double> mean, m2, min, max;
    double n = 0.0;

    // min starts at +infinity and max at -infinity so that the first value compared replaces both.
    explicit column_moments(std::size_t cols)
        : mean(cols, 0.0),
          m2(cols, 0.0),
          min(cols, std::numeric_limits<double>::infinity()),
          max(cols, -std::numeric_limits<double>::infinity()) {}

    // Goes over the batch twice, first for its means and extremes, then for deviations from those
    // means, and merges the result last. The batch must hold at least one row, since the batch
    // sums are divided by its row count.
    void add(array2d_view<float> rows) {
        const std::size_t cols = mean.size();
        const double nb = static_cast<double>(rows.rows);
        std::vector<double> batch_mean(cols, 0.0), batch_m2(cols, 0.0);
        for (std::size_t r = 0; r < rows.rows; ++r) {
            const float* x = rows.row(r);
            for (std::size_t j = 0; j < cols; ++j) {
                batch_mean[j] += x[j];
                // With the running value as first argument, a NaN sample compares false and leaves
                // the extremes as they were, while the mean and deviation of that column do become
                // NaN.
                min[j] = std::min(min[j], static_cast<double>(x[j]));
                max[j] = std::max(max[j], static_cast<double>(x[j]));
            }
        }
        for (double& m : batch_mean) m /= nb;
        for (std::size_t r = 0; r < rows.rows; ++r) {
            const float* x = rows.row(r);
            for (std::size_t j = 0; j < cols; ++j) {
                const double d = x[j] - batch_mean[j];
                batch_m2[j] += d * d;
            }
        }
        const double total = n + nb;
        for (std::size_t j = 0; j < cols; ++j) {
            // Worked example: after rows 1 and 3 (mean 2, m2 2, n 2) a batch holding only 5 gives
            // delta 3, so mean becomes 2 + 3 * 1 / 3 = 3 and m2 becomes 2 + 0 + 9 * 2 * 1 / 3 = 8.
            // For the first batch n is 0, so the cross term vanishes and the batch's own moments
            // are taken over.
            const double delta = batch_mean[j] - mean[j];
            mean[j] += delta * nb / total;
            m2[j] += batch_m2[j] + delta * delta * n * nb / total;
        }
        // Updated only after the column loop, because each column's merge needs the old row count.
        n = total;
    }
};

// Mean, deviation, minimum and maximum of each row of a batch into the
// statistics' entries [first, first + rows).
void add_row_stats(array2d_view<float> rows, row_statistics& out, std::size_t first) {
    // Iteration i writes only the entries at first + i, so iterations share no output; out must
    // already be sized by the caller.
    parallel_for(rows.rows, per_iteration(rows.cols, sample_cost::reduce), [&](std::size_t i) {
        const float* x = rows.row(i);
        double sum = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t j = 0; j < rows.cols; ++j) {
            sum += x[j];
            lo = std::min(lo, static_cast<double>(x[j]));
            hi = std::max(hi, static_cast<double>(x[j]));
        }
        // A batch without columns yields mean and deviation 0 and NaN extremes, instead of a
        // division by zero and leftover infinities.
        const double mean = rows.cols ? sum / static_cast<double>(rows.cols) : 0.0;
        double m2 = 0.0;
        for (std::size_t j = 0; j < rows.cols; ++j) m2 += (x[j] - mean) * (x[j] - mean);
        out.mean[first + i] = mean;
        out.std[first + i] = rows.cols ? std::sqrt(m2 / static_cast<double>(rows.cols)) : 0.0;
        out.min[first + i] = rows.cols ? lo : std::nan("");
        out.max[first + i] = rows.cols ? hi : std::nan("");
    });
}

}  // namespace

std::vector<std::int64_t> sam_dataset::class_counts(const std::optional<std::vector<std::int64_t>>& indices) const {
    const sam_labels& all = require_labels();
    if (indices) check_row_indices(*indices, all.size());
    // One slot per label value the dataset can hold, whichever rows are counted.
    std::size_t slots = all.label_names.size();
    // Values can reach beyond the list of names: with two names and a highest label of 3 there are
    // 4 slots, which keeps the increment below in bounds.
    for (const std::int8_t v : all.labels.vec())
        if (v >= 0) slots = std::max(slots, static_cast<std::size_t>(v) + 1);
    std::vector<std::int64_t> counts(slots, 0);
    const auto count = [&](std::int8_t v) {
        // Negative values have no slot and are left out of the counts.
        if (v >= 0) ++counts[static_cast<std::size_t>(v)];
    };
    if (indices)
        for (const std::int64_t r : *indices) count(all.labels[static_cast<std::size_t>(r)]);
    else
        for (const std::int8_t v : all.labels.vec()) count(v);
    return counts;
}

// Weight of class c is rows / (present * counts[c]), where rows counts only labeled rows and
// present only classes that occur. Counts 6, 2, 0 give 8 / (2 * 6) = 0.67, 8 / (2 * 2) = 2 and 0.
// An absent class keeps weight 0, which also avoids dividing by zero when no row is labeled.
std::vector<double> sam_dataset::class_weights(const std::optional<std::vector<std::int64_t>>& indices,
                                               const std::string& kind) const {
    if (kind != "balanced")
        throw std::invalid_argument("Unknown class weight kind '" + kind + "'; accepted: 'balanced'.");
    const std::vector<std::int64_t> counts = class_counts(indices);
    const double rows = static_cast<double>(std::accumulate(counts.begin(), counts.end(), std::int64_t{0}));
    const double present = static_cast<double>(std::count_if(counts.begin(), counts.end(), [](auto c) { return c > 0; }));
    std::vector<double> weights(counts.size(), 0.0);
    for (std::size_t c = 0; c < counts.size(); ++c)
        if (counts[c] > 0) weights[c] = rows / (present * static_cast<double>(counts[c]));
    return weights;
}

row_statistics sam_dataset::stats(const std::vector<std::int64_t>& indices, const std::string& per,
                                  std::size_t batch_size) const {
    if (per != "feature" && per != "sample")
        throw std::invalid_argument("per must be 'feature' (one value per time sample) or 'sample' (one per row), "
                                    "got '" + per + "'.");
    // Without rows the final division by moments.n would be 0 / 0.
    if (indices.empty()) throw std::invalid_argument("stats needs at least one row.");
    batch_options in_order;
    in_order.batch_size = batch_size;
    // The per-sample results are stored by position, so batches must arrive in the order of
    // indices for entry i to describe indices[i].
    in_order.shuffle = false;
    batch_loader rows(*this, indices, in_order);
    row_statistics out;
    if (per == "sample") {
        const std::size_t n = indices.size();
        out.mean.resize(n);
        out.std.resize(n);
        out.min.resize(n);
        out.max.resize(n);
        // count is the number of values behind each entry: the columns of a row here, the number
        // of rows in the per-feature branch.
        out.count = maxlen();
        std::size_t first = 0;
        while (std::optional<row_batch> batch = rows.next()) {
            add_row_stats(batch->X.view(), out, first);
            first += batch->X.rows();
        }
        return out;
    }
    column_moments moments(maxlen());
    while (std::optional<row_batch> batch = rows.next()) moments.add(batch->X.view());
    out.count = indices.size();
    out.mean = std::move(moments.mean);
    out.min = std::move(moments.min);
    out.max = std::move(moments.max);
    out.std.resize(moments.m2.size());
    // Divides by n, not n - 1, so this is the population deviation, as in add_row_stats; a single
    // row gives 0.
    for (std::size_t j = 0; j < out.std.size(); ++j) out.std[j] = std::sqrt(moments.m2[j] / moments.n);
    return out;
}

}  // namespace orvane
