// Train/test splits of a dataset's rows, by whole cubes (no acquisition on
// both sides) or by single rows, optionally keeping the class proportions.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane {

// How many rows or cubes go to the test side: a fraction in (0, 1) of them,
// or a count (count_given).
struct split_size {
    bool count_given = false;
    double fraction = 0.2;
    std::int64_t count = 0;
};

struct split_options {
    split_size test_size;
    bool by_cube = true;
    bool stratify = false;
    std::uint64_t seed = 0;
};

struct split_result {
    std::vector<std::int64_t> train;  // ascending
    std::vector<std::int64_t> test;   // ascending
};

// Splits rows 0 .. cube_ids.size() - 1. `cube_ids` gives each row's cube (the
// cubes numbered 0 .. cubes - 1), `labels` each row's class (empty: none;
// required with stratify). With by_cube every cube lies wholly on one side and
// the test size counts cubes; otherwise it counts rows. The same options give
// the same split on every platform. std::invalid_argument naming the reason
// when the request cannot be met (fewer than two cubes or rows, a size that
// leaves one side empty, stratify without labels).
split_result split_rows(const std::vector<std::int32_t>& cube_ids, std::size_t cubes,
                        const std::vector<std::int8_t>& labels, const split_options& options);

// n_splits folds of whole cubes: fold k's test side is the rows of its cubes,
// its training side every other row. Cubes go, largest first (equal sizes in
// a seeded random order), to the fold with the fewest rows, or with
// stratify to the fold that keeps each class spread most evenly over the
// folds (fewest rows on a tie). Every fold holds at least one cube. Errors
// as split_rows, and std::invalid_argument when n_splits is below 2 or above
// the number of cubes that hold rows.
std::vector<split_result> group_kfold_rows(const std::vector<std::int32_t>& cube_ids, std::size_t cubes,
                                           const std::vector<std::int8_t>& labels, std::size_t n_splits,
                                           bool stratify, std::uint64_t seed);

}  // namespace orvane
