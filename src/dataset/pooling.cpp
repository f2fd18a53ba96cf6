/*
 * Applies the rules by which several cubes become one matrix: comparable time axes, one row width,
 * one choice of supervision and one set of labels. time_axes_of extracts the axes that
 * check_time_axes groups by rate and by origin before it stays silent, warns or throws. The
 * functions keep no state between calls. Cube numbers in their messages are positions in the
 * vectors passed in, so those vectors must be in cube order.
 */
#include "dataset/pooling.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/boundary_checks.hpp"
#include "runtime/host_hooks.hpp"
#include "runtime/simd.hpp"

namespace orvane {

// out needs room for signals.rows * out_cols floats. With 3 samples per signal and out_cols 5, row
// 1 starts at out[5], its samples fill 5 to 7 and the padding 8 and 9.
void widen_padded_rows(array2d_view<std::int8_t> signals, float pad_value, float* out, std::size_t out_cols) {
    const std::size_t len = signals.cols;
    for (std::size_t r = 0; r < signals.rows; ++r) {
        const std::int8_t* source = signals.row(r);
        float* row = out + r * out_cols;
        widen_row(source, len, row);
        std::fill(row + len, row + out_cols, pad_value);
    }
}

std::string unlabeled_cube_message(std::size_t cube, const std::string& source) {
    std::string text = "Cube " + std::to_string(cube) +
                       " is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes "
                       "have labels.";
    if (!source.empty()) text += " Unlabeled input: " + source;
    return text;
}

bool decide_unsupervised(const std::vector<bool>& cube_labeled, std::optional<bool> requested,
                         const std::vector<std::string>& sources) {
    const bool all_labeled = std::all_of(cube_labeled.begin(), cube_labeled.end(), [](bool b) { return b; });
    // An explicit request wins over the labels found; an empty list of cubes counts as all labeled
    // and so gives a supervised result.
    const bool result = requested ? *requested : !all_labeled;
    if (result) return result;
    for (std::size_t i = 0; i < cube_labeled.size(); ++i)
        if (!cube_labeled[i])
            throw std::invalid_argument(unlabeled_cube_message(i, i < sources.size() ? sources[i] : std::string()));
    return result;
}

namespace {

// "<value> (cube 3, a.h5sam, and 2 more)" for each distinct value of `key`
// among the known axes, in order of first appearance; empty when all agree.
template <class Key, class Text>
std::string distinct_values(const std::vector<std::optional<cube_time_axis>>& cubes, Key key, Text text) {
    struct group {
        decltype(key(cube_time_axis{})) value;
        std::size_t first = 0, count = 0;
    };
    // Rates 100, 100 and 50 give the groups {100, first 0, count 2} and {50, first 2, count 1}, so
    // the text names cube 0 "and 1 more", then cube 2. Values are compared exactly, with no
    // tolerance.
    std::vector<group> groups;
    for (std::size_t i = 0; i < cubes.size(); ++i) {
        if (!cubes[i]) continue;
        const auto value = key(*cubes[i]);
        auto at = std::find_if(groups.begin(), groups.end(), [&](const group& g) { return g.value == value; });
        if (at == groups.end()) groups.push_back({value, i, 1});
        else ++at->count;
    }
    if (groups.size() < 2) return "";
    std::string out;
    for (const group& g : groups) {
        if (!out.empty()) out += ", ";
        out += text(g.value) + " (cube " + std::to_string(g.first);
        if (!cubes[g.first]->source.empty()) out += ", " + cubes[g.first]->source;
        if (g.count > 1) out += ", and " + std::to_string(g.count - 1) + " more";
        out += ")";
    }
    return out;
}

}  // namespace

std::vector<std::optional<cube_time_axis>> time_axes_of(const cube_provenances& cubes) {
    std::vector<std::optional<cube_time_axis>> out;
    for (const auto& cube : cubes)
        out.push_back(cube ? std::optional<cube_time_axis>(
                                 cube_time_axis{cube->header.samplerate, cube->header.tzero, cube->source})
                           : std::nullopt);
    return out;
}

void check_time_axes(const std::vector<std::optional<cube_time_axis>>& cubes, time_axes rule) {
    if (rule == time_axes::unchecked) return;
    // An unusable axis becomes an empty entry instead of being dropped, so positions still match
    // the cube numbers in the message. This also keeps NaN, which never equals itself, out of the
    // grouping by rate.
    std::vector<std::optional<cube_time_axis>> known;
    for (const auto& axis : cubes)
        known.push_back(axis && std::isfinite(axis->samplerate) && axis->samplerate > 0.0 ? axis : std::nullopt);
    const std::string rates = distinct_values(
        known, [](const cube_time_axis& a) { return a.samplerate; },
        [](double rate) { return number_text(rate) + " MHz"; });
    const std::string origins = distinct_values(
        known, [](const cube_time_axis& a) { return a.tzero; },
        [](std::int64_t tzero) { return "tzero " + std::to_string(tzero) + " ns"; });
    // Origins alone differ between most acquisitions (the gate follows the part) and
    // each cube's tzero is kept; a sample period that differs is what misleads.
    if (rates.empty()) return;
    std::string text = "The cubes are sampled at different rates, so a column of X is not one time for every row: " +
                       rates + (origins.empty() ? "" : "; time origins " + origins) +
                       ". Each cube's rate and tzero stay in cube_headers.";
    // Both rules share one text; only the warning adds the hint about strict, which would be
    // pointless once the pool is refused.
    if (rule == time_axes::refuse) throw std::invalid_argument(text);
    warn(text + " Pass strict=True to refuse such a pool.");
}

sam_labels combine_cube_labels(std::vector<sam_labels>&& cube_labels) {
    // A single cube's labels are moved out unchanged, without passing through the merge by name.
    if (cube_labels.size() == 1) return std::move(cube_labels.front());
    return sam_labels::merge_labels(cube_labels);
}

}  // namespace orvane
