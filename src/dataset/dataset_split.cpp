/*
 * Divides row numbers into train and test sides, or into folds, either by whole cubes or row by
 * row. Inputs are checked first, then labels become dense class indices, rows are counted per cube
 * and class, a helper picks the test units, and a final pass over the rows in ascending order
 * fills the sorted lists. One engine seeded from the request feeds the random draws of a call, so
 * adding, dropping or reordering a draw changes the split that a given seed produces. The
 * sam_dataset methods at the end pass in cube ids and labels, and keep the current split apart
 * from the saved one.
 */
#include "dataset/dataset_split.hpp"

#include "dataset/sam_dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "storage/paths.hpp"

namespace orvane {

namespace {

// A uniform draw in [0, bound) that is the same on every standard library
// (std::uniform_int_distribution is not specified bit for bit).
std::uint64_t draw_below(std::mt19937_64& engine, std::uint64_t bound) {
    // The limit is the largest multiple of bound that the maximum allows, so each remainder is
    // equally likely below it. With bound 10 the maximum 18446744073709551615 leaves 5, and values
    // from 18446744073709551610 up are drawn again. A bound of 0 would divide by zero, so callers
    // must pass at least 1.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
    std::uint64_t value = 0;
    do value = engine();
    while (value >= limit);
    return value % bound;
}

// A Fisher-Yates shuffle from the back: slot i - 1 swaps with one of slots 0 to i - 1, itself
// included. It is written out here because std::shuffle does not fix its result across libraries.
// Lists of zero or one item use no draws.
template <class T>
void shuffle_in_place(std::vector<T>& items, std::mt19937_64& engine) {
    for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[draw_below(engine, i)]);
}

// Turns the requested size into a number of test units between 1 and units - 1, so both sides get
// at least one unit. The greedy search and the random picks rely on that range.
std::size_t test_count(const split_size& size, std::size_t units, const char* unit_name) {
    const std::string have = std::to_string(units) + " " + unit_name;
    if (units < 2)
        throw std::invalid_argument("A split needs at least two " + std::string(unit_name) + " (one on each side); " +
                                    "the dataset has only " + std::to_string(units) + ".");
    if (size.count_given) {
        // The sign is tested before the cast to unsigned, and a count equal to units is refused
        // because nothing would be left to train on. An explicit count is never adjusted, unlike a
        // fraction.
        if (size.count < 1 || static_cast<std::uint64_t>(size.count) >= units)
            throw std::invalid_argument("test_size=" + std::to_string(size.count) + " leaves a side without " +
                                        unit_name + ": there are " + have + ".");
        return static_cast<std::size_t>(size.count);
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(size.fraction > 0.0 && size.fraction < 1.0))
        throw std::invalid_argument("test_size must be a fraction in (0, 1) or a count of " +
                                    std::string(unit_name) + ".");
    // Rounds up, then clamps: 0.2 of 7 units is 1.4 and gives 2, while 0.9 of 5 is 4.5, rounds to
    // 5 and is clamped to 4 so that one unit stays for training.
    const auto n = static_cast<std::size_t>(std::ceil(size.fraction * static_cast<double>(units)));
    return std::clamp<std::size_t>(n, 1, units - 1);
}

// Label value -> dense class index, over the classes present.
std::vector<std::size_t> dense_classes(const std::vector<std::int8_t>& labels, std::size_t& classes) {
    // One slot per possible 8-bit label, with -1 for a label not met yet. The cast to unsigned
    // keeps negative labels in range, so -1 uses slot 255. Classes are numbered by first
    // appearance: labels 3, -1, 3 become 0, 1, 0 with classes set to 2.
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
        // The exact quota of a class, of which the whole part is granted at once. For classes of
        // 6, 3 and 1 rows and n_test 3 the quotas are 1.8, 0.9 and 0.3, so one row is granted here
        // and two are left over.
        const double exact = static_cast<double>(n_test) * static_cast<double>(members[c].size()) /
                             static_cast<double>(cls.size());
        take[c] = static_cast<std::size_t>(std::floor(exact));
        given += take[c];
        remainders.emplace_back(exact - std::floor(exact), c);
    }
    // The stable sort gives equal remainders to the lower class index, which keeps the result
    // reproducible. In the example the two spare rows go to the second class and then the first,
    // so take ends as 1, 1, 0 and the smallest class has no test row.
    std::stable_sort(remainders.begin(), remainders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Rounding down loses less than one row per class, so one pass over the remainders is enough;
    // the modulo keeps the index in range.
    for (std::size_t k = 0; given < n_test; ++k, ++given) ++take[remainders[k % classes].second];
    std::vector<bool> test(cls.size(), false);
    for (std::size_t c = 0; c < classes; ++c) {
        shuffle_in_place(members[c], engine);
        for (std::size_t k = 0; k < take[c] && k < members[c].size(); ++k) test[members[c][k]] = true;
    }
    return test;
}

// How far a test side's pooled class shares lie from the whole dataset's (L1).
struct class_shares {
    // Held by reference, so the counts must outlive this object and keep their shape.
    const std::vector<std::vector<std::size_t>>& cube_counts;
    std::vector<double> total;  // the whole dataset's share of each class

    explicit class_shares(const std::vector<std::vector<std::size_t>>& counts) : cube_counts(counts) {
        const std::size_t classes = counts.empty() ? 0 : counts.front().size();
        total.assign(classes, 0.0);
        double rows = 0.0;
        for (const auto& c : counts)
            for (std::size_t k = 0; k < classes; ++k) {
                total[k] += static_cast<double>(c[k]);
                rows += static_cast<double>(c[k]);
            }
        // Turns the counts into shares that add up to 1, or leaves them at zero when there are no
        // rows to divide by.
        for (double& t : total) t = rows > 0 ? t / rows : 0.0;
    }

    // The distance of the chosen rows per class plus cube `extra` (none: npos).
    double distance(const std::vector<double>& chosen, std::size_t extra = std::size_t(-1)) const {
        // The size of the side, extra cube included, has to be known before any share can be
        // taken, hence two passes. chosen is not modified, so a caller can try a cube without
        // adding it.
        double size = 0.0;
        for (std::size_t k = 0; k < total.size(); ++k)
            size += chosen[k] + (extra == std::size_t(-1) ? 0.0 : static_cast<double>(cube_counts[extra][k]));
        double d = 0.0;
        for (std::size_t k = 0; k < total.size(); ++k) {
            const double n = chosen[k] + (extra == std::size_t(-1) ? 0.0 : static_cast<double>(cube_counts[extra][k]));
            // With total shares 0.5 and 0.5, chosen counts of 3 and 1 give 0.75 and 0.25, a
            // distance of 0.5. A side without rows counts as share 0 in each class, which avoids
            // dividing by zero.
            d += std::abs((size > 0 ? n / size : 0.0) - total[k]);
        }
        return d;
    }

    void add(std::vector<double>& chosen, std::size_t cube) const {
        for (std::size_t k = 0; k < total.size(); ++k) chosen[k] += static_cast<double>(cube_counts[cube][k]);
    }
};

// One candidate test side. Keeping the cubes sorted lets two candidates be compared as sets with a
// plain vector comparison, however they were built.
struct cube_choice {
    std::vector<std::size_t> cubes;  // sorted
    double distance = 0.0;
};

// Starting from `first`, n_test cubes added one at a time, each time the one
// that brings the test side nearest the class shares (ties to the earlier
// cube of `order`).
cube_choice greedy_cubes(const class_shares& shares, std::size_t first, std::size_t n_test,
                         const std::vector<std::size_t>& order) {
    std::vector<bool> taken(order.size(), false);
    std::vector<double> chosen(shares.total.size(), 0.0);
    cube_choice out;
    const auto take = [&](std::size_t cube) {
        taken[cube] = true;
        shares.add(chosen, cube);
        out.cubes.push_back(cube);
    };
    take(first);
    // n_test must not exceed the number of cubes, or a round would find no free cube and take
    // would index past the end of taken.
    while (out.cubes.size() < n_test) {
        // order.size() stands for no cube yet, since valid cube ids are smaller. The strict
        // comparison below then leaves a tie with the cube met first in order.
        std::size_t best = order.size();
        double best_distance = 0.0;
        for (const std::size_t cube : order) {
            if (taken[cube]) continue;
            const double d = shares.distance(chosen, cube);
            if (best == order.size() || d < best_distance) {
                best = cube;
                best_distance = d;
            }
        }
        take(best);
    }
    out.distance = shares.distance(chosen);
    std::sort(out.cubes.begin(), out.cubes.end());
    return out;
}

// Pooled class shares of a test side within this L1 distance of the closest
// split found count as meeting the proportions: about 5 percentage points
// moved between classes.
constexpr double share_tolerance = 0.1;

// Work (cube visits) spent on candidate splits, beyond which fewer are built.
constexpr double candidate_budget = 2e8;

// n_test cubes whose pooled class proportions come close to the whole
// dataset's, the seed choosing among the splits that do: candidates are
// grown greedily from different first cubes (and drawn at random), and one of
// those within share_tolerance of the closest is drawn.
std::vector<bool> stratified_cubes(const std::vector<std::vector<std::size_t>>& cube_counts, std::size_t n_test,
                                   std::mt19937_64& engine) {
    const std::size_t cubes = cube_counts.size();
    const class_shares shares(cube_counts);
    std::vector<std::size_t> order(cubes);
    std::iota(order.begin(), order.end(), 0);
    // The shuffled order decides both the first cubes of the greedy runs and how their ties fall,
    // so the seed affects the greedy candidates as well as the random ones.
    shuffle_in_place(order, engine);
    const double greedy_cost =
        static_cast<double>(n_test) * static_cast<double>(cubes) * static_cast<double>(shares.total.size() + 1);
    // For 1000 cubes, 200 test cubes and 3 classes the cost is 800000, the quotient 250, and the
    // clamp gives 32 trials. For 10000 cubes and 2000 test cubes it is 80000000, the quotient 2.5,
    // and 2 trials remain. The lower bound of 1 guarantees a candidate however large the input.
    const auto trials = static_cast<std::size_t>(
        std::clamp(candidate_budget / std::max(greedy_cost, 1.0), 1.0, 32.0));
    std::vector<cube_choice> candidates;
    // Each greedy run starts from a different cube, so there can be no more runs than cubes.
    for (std::size_t t = 0; t < std::min(trials, cubes); ++t) candidates.push_back(greedy_cubes(shares, order[t], n_test, order));
    for (std::size_t t = 0; t < trials; ++t) {
        std::vector<std::size_t> drawn = order;
        shuffle_in_place(drawn, engine);
        cube_choice c;
        // The first n_test entries of a fresh shuffle form a random set. These candidates add
        // variety where greedy runs end in the same few sets.
        c.cubes.assign(drawn.begin(), drawn.begin() + static_cast<std::ptrdiff_t>(n_test));
        std::sort(c.cubes.begin(), c.cubes.end());
        std::vector<double> chosen(shares.total.size(), 0.0);
        for (const std::size_t cube : c.cubes) shares.add(chosen, cube);
        c.distance = shares.distance(chosen);
        candidates.push_back(std::move(c));
    }
    double best = candidates.front().distance;
    for (const cube_choice& c : candidates) best = std::min(best, c.distance);
    // Pointers into candidates, valid because that vector no longer grows from here on.
    std::vector<const cube_choice*> good;
    for (const cube_choice& c : candidates) {
        if (c.distance > best + share_tolerance) continue;
        // A set reached by several routes is listed once, so it gets no extra weight in the draw.
        const bool seen = std::any_of(good.begin(), good.end(), [&](const cube_choice* g) { return g->cubes == c.cubes; });
        if (!seen) good.push_back(&c);
    }
    std::vector<bool> test(cubes, false);
    // good is never empty, because the closest candidate always lies within the tolerance of
    // itself; draw_below needs that non-zero bound.
    for (const std::size_t cube : good[draw_below(engine, good.size())]->cubes) test[cube] = true;
    return test;
}

// The row lists every split takes: labels for stratify, cube ids in range.
void check_split_inputs(const std::vector<std::int32_t>& cube_ids, std::size_t cubes,
                        const std::vector<std::int8_t>& labels, bool stratify) {
    if (stratify && labels.empty())
        throw std::invalid_argument("stratify=True needs labels; this dataset is unsupervised.");
    if (stratify && labels.size() != cube_ids.size())
        throw std::invalid_argument("Data mismatch: the labels do not give one class per row.");
    // The splitting code uses these ids as indices into per-cube tables without checking again, so
    // a bad id has to be stopped here.
    for (const std::int32_t id : cube_ids)
        if (id < 0 || static_cast<std::size_t>(id) >= cubes)
            throw std::invalid_argument("Data mismatch: a row names a cube that does not exist.");
}

// How unevenly the classes spread over the folds: the sum over classes of
// the variance, across folds, of each fold's share of the class.
double class_spread(const std::vector<std::vector<double>>& fold_counts, const std::vector<double>& total) {
    const double folds = static_cast<double>(fold_counts.size());
    double spread = 0.0;
    for (std::size_t c = 0; c < total.size(); ++c) {
        // A class with no rows has no shares to spread, and dividing by its total would give NaN.
        if (total[c] == 0.0) continue;
        double sum = 0.0, squares = 0.0;
        for (const auto& counts : fold_counts) {
            const double share = counts[c] / total[c];
            sum += share;
            squares += share * share;
        }
        // Mean of the squares minus the square of the mean. A class of 4 rows placed 3 and 1 in
        // two folds has shares 0.75 and 0.25, so this adds 0.3125 - 0.25 = 0.0625; an even spread
        // adds 0.
        spread += squares / folds - (sum / folds) * (sum / folds);
    }
    return spread;
}

// The fold each cube goes to (see group_kfold_rows); `counts[cube][class]`.
std::vector<std::size_t> assign_folds(const std::vector<std::vector<double>>& counts, std::size_t n_splits,
                                      bool stratify, std::mt19937_64& engine) {
    const std::size_t cubes = counts.size(), classes = cubes == 0 ? 0 : counts.front().size();
    std::vector<double> size(cubes, 0.0), total(classes, 0.0);
    for (std::size_t cube = 0; cube < cubes; ++cube)
        for (std::size_t c = 0; c < classes; ++c) {
            size[cube] += counts[cube][c];
            total[c] += counts[cube][c];
        }
    // Cubes without rows are left out, so they neither count towards the n_splits limit nor pass
    // for the content of a fold.
    std::vector<std::size_t> order;
    for (std::size_t cube = 0; cube < cubes; ++cube)
        if (size[cube] > 0) order.push_back(cube);
    if (n_splits < 2 || n_splits > order.size())
        throw std::invalid_argument("n_splits=" + std::to_string(n_splits) + " must be between 2 and the " +
                                    std::to_string(order.size()) + " cubes that hold rows.");
    shuffle_in_place(order, engine);
    // Large cubes go first while there is still room to balance them with small ones. The sort
    // must be stable, or the shuffled order among equal sizes would be lost.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return size[a] > size[b]; });
    std::vector<std::size_t> fold_of(cubes, n_splits);  // n_splits: a cube without rows, in no fold
    std::vector<double> fold_rows(n_splits, 0.0);
    std::vector<std::vector<double>> fold_counts(n_splits, std::vector<double>(classes, 0.0));
    std::size_t empty_folds = n_splits;
    for (std::size_t placed = 0; placed < order.size(); ++placed) {
        // When as many cubes remain as there are empty folds, each remaining cube must open a new
        // one. At least one fold is then still empty, so the loop below always finds a fold.
        const std::size_t cube = order[placed];
        // The cubes still to come must be able to fill the folds still empty.
        const bool must_fill = order.size() - placed <= empty_folds;
        std::size_t best = n_splits;
        double best_spread = 0.0;
        for (std::size_t f = 0; f < n_splits; ++f) {
            if (must_fill && fold_rows[f] > 0.0) continue;
            double spread = 0.0;
            if (stratify) {
                // Places the cube in the fold on trial, measures the spread, then takes it out
                // again. The counts are whole numbers held in doubles, so the subtraction restores
                // them exactly.
                for (std::size_t c = 0; c < classes; ++c) fold_counts[f][c] += counts[cube][c];
                spread = class_spread(fold_counts, total);
                for (std::size_t c = 0; c < classes; ++c) fold_counts[f][c] -= counts[cube][c];
            }
            // Spreads within 1e-12 count as equal, so rounding noise does not override the row
            // count. Without stratify all spreads are 0 and rows alone decide: cubes of 5, 4, 3
            // and 2 rows in two folds go to folds 0, 1, 1, 0, giving 7 rows each.
            const bool better = best == n_splits || spread < best_spread - 1e-12 ||
                                (spread <= best_spread + 1e-12 && fold_rows[f] < fold_rows[best]);
            if (better) {
                best = f;
                best_spread = spread;
            }
        }
        // Must run before the rows are added, since a fold with zero rows is how an empty one is
        // recognised.
        if (fold_rows[best] == 0.0) --empty_folds;
        fold_of[cube] = best;
        fold_rows[best] += size[cube];
        for (std::size_t c = 0; c < classes; ++c) fold_counts[best][c] += counts[cube][c];
    }
    return fold_of;
}

}  // namespace

std::vector<split_result> group_kfold_rows(const std::vector<std::int32_t>& cube_ids, std::size_t cubes,
                                           const std::vector<std::int8_t>& labels, std::size_t n_splits,
                                           bool stratify, std::uint64_t seed) {
    check_split_inputs(cube_ids, cubes, labels, stratify);
    // Without stratify all rows share class 0, so the per-class counts are simply the cube sizes
    // and assign_folds needs no separate path.
    std::size_t classes = 1;
    std::vector<std::size_t> cls(cube_ids.size(), 0);
    if (stratify) cls = dense_classes(labels, classes);
    std::vector<std::vector<double>> counts(cubes, std::vector<double>(classes, 0.0));
    for (std::size_t r = 0; r < cube_ids.size(); ++r) counts[static_cast<std::size_t>(cube_ids[r])][cls[r]] += 1.0;
    std::mt19937_64 engine(seed);
    const std::vector<std::size_t> fold_of = assign_folds(counts, n_splits, stratify, engine);
    std::vector<split_result> folds(n_splits);
    for (std::size_t r = 0; r < cube_ids.size(); ++r) {
        const std::size_t fold = fold_of[static_cast<std::size_t>(cube_ids[r])];
        // Each row joins the test side of its own cube's fold and the training side of the others.
        // Going through the rows in order leaves the lists ascending.
        for (std::size_t f = 0; f < n_splits; ++f)
            (f == fold ? folds[f].test : folds[f].train).push_back(static_cast<std::int64_t>(r));
    }
    return folds;
}

split_result split_rows(const std::vector<std::int32_t>& cube_ids, std::size_t cubes,
                        const std::vector<std::int8_t>& labels, const split_options& options) {
    const std::size_t rows = cube_ids.size();
    check_split_inputs(cube_ids, cubes, labels, options.stratify);
    std::mt19937_64 engine(options.seed);
    std::vector<bool> test_row(rows, false);
    if (options.by_cube) {
        // The size applies to cubes, not rows: a fraction of 0.2 over 10 cubes takes 2 of them,
        // however many rows they hold.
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
        // A row follows its cube, which is what keeps a cube from appearing on both sides.
        for (std::size_t r = 0; r < rows; ++r) test_row[r] = test_cube[static_cast<std::size_t>(cube_ids[r])];
    } else {
        const std::size_t n_test = test_count(options.test_size, rows, "rows");
        if (options.stratify) {
            std::size_t classes = 0;
            const std::vector<std::size_t> cls = dense_classes(labels, classes);
            // Here single rows are drawn, so rows of one cube may land on both sides.
            test_row = stratified_rows(cls, classes, n_test, engine);
        } else {
            std::vector<std::size_t> order(rows);
            std::iota(order.begin(), order.end(), 0);
            shuffle_in_place(order, engine);
            for (std::size_t k = 0; k < n_test; ++k) test_row[order[k]] = true;
        }
    }
    split_result result;
    // The picks were only flagged so far; reading the flags in row order gives ascending lists
    // whatever order the draws came in.
    for (std::size_t r = 0; r < rows; ++r) (test_row[r] ? result.test : result.train).push_back(static_cast<std::int64_t>(r));
    return result;
}

split_result sam_dataset::split(const split_options& options) {
    std::vector<std::int8_t> classes;
    // Without labels the list stays empty, and split_rows then refuses a stratified request.
    if (options.stratify && labels) classes.assign(labels->labels.begin(), labels->labels.end());
    split_result result = split_rows(cube_ids(), cube_shapes.size(), classes, options);
    // Reached only if split_rows did not throw, so a refused request leaves the previous split in
    // place.
    train_indices = result.train;
    test_indices = result.test;
    shuffled = true;
    return result;
}

std::optional<stored_split> sam_dataset::split_to_store() const {
    // A current split wins over the one kept in saved_split. The flag covers lists set by split,
    // and a non-empty test list covers those put in place without it, as restore_split does.
    if (shuffled || !test_indices.empty()) return stored_split{train_indices, test_indices};
    return saved_split;
}

void sam_dataset::restore_split() {
    if (!saved_split)
        throw std::invalid_argument("restore_split: " +
                                    (file.empty() ? std::string("the dataset was not loaded from a file")
                                                  : narrow_path(file) + " keeps no split") +
                                    " (a split is stored by save or save_features after split()).");
    // Both lists are checked before either is assigned, so an index out of range leaves the
    // current split whole.
    check_row_indices(saved_split->train, num_samples());
    check_row_indices(saved_split->test, num_samples());
    train_indices = saved_split->train;
    test_indices = saved_split->test;
}

// Returns the folds without recording them: train_indices, test_indices and saved_split stay as
// they were.
std::vector<split_result> sam_dataset::group_kfold(std::size_t n_splits, bool stratify, std::uint64_t seed) const {
    std::vector<std::int8_t> classes;
    if (stratify && labels) classes.assign(labels->labels.begin(), labels->labels.end());
    return group_kfold_rows(cube_ids(), cube_shapes.size(), classes, n_splits, stratify, seed);
}

}  // namespace orvane
