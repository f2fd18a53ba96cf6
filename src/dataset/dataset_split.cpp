#include "dataset/dataset_split.hpp"

#include "dataset/sam_dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// A uniform draw in [0, bound) that is the same on every standard library
// (std::uniform_int_distribution is not specified bit for bit).
std::uint64_t draw_below(std::mt19937_64& engine, std::uint64_t bound) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
    std::uint64_t value = 0;
    do value = engine();
    while (value >= limit);
    return value % bound;
}

template <class T>
void shuffle_in_place(std::vector<T>& items, std::mt19937_64& engine) {
    for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[draw_below(engine, i)]);
}

std::size_t test_count(const split_size& size, std::size_t units, const char* unit_name) {
    const std::string have = std::to_string(units) + " " + unit_name;
    if (units < 2)
        throw std::invalid_argument("A split needs at least two " + std::string(unit_name) + " (one on each side); " +
                                    "the dataset has only " + std::to_string(units) + ".");
    if (size.count_given) {
        if (size.count < 1 || static_cast<std::uint64_t>(size.count) >= units)
            throw std::invalid_argument("test_size=" + std::to_string(size.count) + " leaves a side without " +
                                        unit_name + ": there are " + have + ".");
        return static_cast<std::size_t>(size.count);
    }
    if (!(size.fraction > 0.0 && size.fraction < 1.0))
        throw std::invalid_argument("test_size must be a fraction in (0, 1) or a count of " +
                                    std::string(unit_name) + ".");
    const auto n = static_cast<std::size_t>(std::ceil(size.fraction * static_cast<double>(units)));
    return std::clamp<std::size_t>(n, 1, units - 1);
}

// Label value -> dense class index, over the classes present.
std::vector<std::size_t> dense_classes(const std::vector<std::int8_t>& labels, std::size_t& classes) {
    std::vector<std::int32_t> index(256, -1);
    std::vector<std::size_t> out(labels.size());
    classes = 0;
    for (std::size_t r = 0; r < labels.size(); ++r) {
        std::int32_t& slot = index[static_cast<std::uint8_t>(labels[r])];
        if (slot < 0) slot = static_cast<std::int32_t>(classes++);
        out[r] = static_cast<std::size_t>(slot);
    }
    return out;
}

// Test rows with every class contributing its share of n_test (largest
// remainders first), rows of a class picked at random.
std::vector<bool> stratified_rows(const std::vector<std::size_t>& cls, std::size_t classes, std::size_t n_test,
                                  std::mt19937_64& engine) {
    std::vector<std::vector<std::size_t>> members(classes);
    for (std::size_t r = 0; r < cls.size(); ++r) members[cls[r]].push_back(r);
    std::vector<std::size_t> take(classes);
    std::vector<std::pair<double, std::size_t>> remainders;
    std::size_t given = 0;
    for (std::size_t c = 0; c < classes; ++c) {
        const double exact = static_cast<double>(n_test) * static_cast<double>(members[c].size()) /
                             static_cast<double>(cls.size());
        take[c] = static_cast<std::size_t>(std::floor(exact));
        given += take[c];
        remainders.emplace_back(exact - std::floor(exact), c);
    }
    std::stable_sort(remainders.begin(), remainders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t k = 0; given < n_test; ++k, ++given) ++take[remainders[k % classes].second];
    std::vector<bool> test(cls.size(), false);
    for (std::size_t c = 0; c < classes; ++c) {
        shuffle_in_place(members[c], engine);
        for (std::size_t k = 0; k < take[c] && k < members[c].size(); ++k) test[members[c][k]] = true;
    }
    return test;
}

// n_test cubes whose pooled class proportions come closest to the whole
// dataset's: cubes are added one at a time, each time the one that brings the
// test side nearest (L1), ties going to the earlier cube of a random order.
std::vector<bool> stratified_cubes(const std::vector<std::vector<std::size_t>>& cube_counts, std::size_t n_test,
                                   std::mt19937_64& engine) {
    const std::size_t classes = cube_counts.empty() ? 0 : cube_counts.front().size();
    std::vector<double> total(classes, 0.0);
    double rows = 0.0;
    for (const auto& counts : cube_counts)
        for (std::size_t c = 0; c < classes; ++c) {
            total[c] += static_cast<double>(counts[c]);
            rows += static_cast<double>(counts[c]);
        }
    std::vector<std::size_t> order(cube_counts.size());
    std::iota(order.begin(), order.end(), 0);
    shuffle_in_place(order, engine);
    std::vector<bool> test(cube_counts.size(), false);
    std::vector<double> chosen(classes, 0.0);
    double chosen_rows = 0.0;
    for (std::size_t step = 0; step < n_test; ++step) {
        std::size_t best = order.size();
        double best_distance = 0.0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::size_t cube = order[k];
            if (test[cube]) continue;
            double size = chosen_rows;
            for (std::size_t c = 0; c < classes; ++c) size += static_cast<double>(cube_counts[cube][c]);
            double distance = 0.0;
            for (std::size_t c = 0; c < classes; ++c) {
                const double share = size > 0 ? (chosen[c] + static_cast<double>(cube_counts[cube][c])) / size : 0.0;
                distance += std::abs(share - total[c] / rows);
            }
            if (best == order.size() || distance < best_distance) {
                best = k;
                best_distance = distance;
            }
        }
        const std::size_t cube = order[best];
        test[cube] = true;
        for (std::size_t c = 0; c < classes; ++c) {
            chosen[c] += static_cast<double>(cube_counts[cube][c]);
            chosen_rows += static_cast<double>(cube_counts[cube][c]);
        }
    }
    return test;
}

}  // namespace

split_result split_rows(const std::vector<std::int32_t>& cube_ids, std::size_t cubes,
                        const std::vector<std::int8_t>& labels, const split_options& options) {
    const std::size_t rows = cube_ids.size();
    if (options.stratify && labels.empty())
        throw std::invalid_argument("stratify=True needs labels; this dataset is unsupervised.");
    if (options.stratify && labels.size() != rows)
        throw std::invalid_argument("Data mismatch: the labels do not give one class per row.");
    for (const std::int32_t id : cube_ids)
        if (id < 0 || static_cast<std::size_t>(id) >= cubes)
            throw std::invalid_argument("Data mismatch: a row names a cube that does not exist.");
    std::mt19937_64 engine(options.seed);
    std::vector<bool> test_row(rows, false);
    if (options.by_cube) {
        const std::size_t n_test = test_count(options.test_size, cubes, "cubes");
        std::vector<bool> test_cube;
        if (options.stratify) {
            std::size_t classes = 0;
            const std::vector<std::size_t> cls = dense_classes(labels, classes);
            std::vector<std::vector<std::size_t>> counts(cubes, std::vector<std::size_t>(classes, 0));
            for (std::size_t r = 0; r < rows; ++r) ++counts[static_cast<std::size_t>(cube_ids[r])][cls[r]];
            test_cube = stratified_cubes(counts, n_test, engine);
        } else {
            std::vector<std::size_t> order(cubes);
            std::iota(order.begin(), order.end(), 0);
            shuffle_in_place(order, engine);
            test_cube.assign(cubes, false);
            for (std::size_t k = 0; k < n_test; ++k) test_cube[order[k]] = true;
        }
        for (std::size_t r = 0; r < rows; ++r) test_row[r] = test_cube[static_cast<std::size_t>(cube_ids[r])];
    } else {
        const std::size_t n_test = test_count(options.test_size, rows, "rows");
        if (options.stratify) {
            std::size_t classes = 0;
            const std::vector<std::size_t> cls = dense_classes(labels, classes);
            test_row = stratified_rows(cls, classes, n_test, engine);
        } else {
            std::vector<std::size_t> order(rows);
            std::iota(order.begin(), order.end(), 0);
            shuffle_in_place(order, engine);
            for (std::size_t k = 0; k < n_test; ++k) test_row[order[k]] = true;
        }
    }
    split_result result;
    for (std::size_t r = 0; r < rows; ++r) (test_row[r] ? result.test : result.train).push_back(static_cast<std::int64_t>(r));
    return result;
}

split_result sam_dataset::split(const split_options& options) {
    std::vector<std::int8_t> classes;
    if (options.stratify && labels) classes.assign(labels->labels.begin(), labels->labels.end());
    split_result result = split_rows(cube_ids(), cube_shapes.size(), classes, options);
    train_indices = result.train;
    test_indices = result.test;
    shuffled = true;
    return result;
}

}  // namespace orvane
