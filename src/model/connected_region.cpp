#include "model/connected_region.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

void check_inside(std::int64_t value, std::size_t size, const char* what) {
    if (value < 0 || static_cast<std::uint64_t>(value) >= size)
        throw std::out_of_range(std::string(what) + " " + std::to_string(value) + " lies outside the grid (0 to " +
                                std::to_string(static_cast<std::int64_t>(size) - 1) + ")");
}

}  // namespace

std::vector<std::int64_t> connected_region(array2d_view<std::uint8_t> inside, std::int64_t line, std::int64_t col) {
    check_inside(line, inside.rows, "line");
    check_inside(col, inside.cols, "col");
    const std::size_t rows = inside.rows, cols = inside.cols;
    const auto l0 = static_cast<std::size_t>(line), c0 = static_cast<std::size_t>(col);
    std::vector<std::int64_t> found;
    if (!inside(l0, c0)) return found;
    std::vector<std::uint8_t> taken(rows * cols, 0);
    // Seeds: (row, col) of a pixel of the mask not yet taken; each is widened to its whole span on its row.
    std::vector<std::pair<std::size_t, std::size_t>> seeds{{l0, c0}};
    const auto open = [&](std::size_t r, std::size_t c) { return inside(r, c) && !taken[r * cols + c]; };
    while (!seeds.empty()) {
        const auto [r, c] = seeds.back();
        seeds.pop_back();
        if (!open(r, c)) continue;
        std::size_t left = c, right = c;
        while (left > 0 && open(r, left - 1)) --left;
        while (right + 1 < cols && open(r, right + 1)) ++right;
        for (std::size_t k = left; k <= right; ++k) taken[r * cols + k] = 1;
        // One seed per run of open pixels just above and below the span.
        for (const std::size_t next : {r - 1, r + 1}) {
            if (next >= rows) continue;  // above the first row, r - 1 wraps to the largest size_t
            bool in_run = false;
            for (std::size_t k = left; k <= right; ++k) {
                const bool free = open(next, k);
                if (free && !in_run) seeds.emplace_back(next, k);
                in_run = free;
            }
        }
    }
    for (std::size_t i = 0; i < taken.size(); ++i)
        if (taken[i]) found.push_back(static_cast<std::int64_t>(i));
    return found;
}

}  // namespace orvane
