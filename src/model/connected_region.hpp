// The 4-connected region of a grid mask that holds one pixel: what a fill tool labels.
#pragma once

#include <cstdint>
#include <vector>

#include "model/array.hpp"

namespace orvane {

// Flat indices (line * cols + col, ascending) of the pixels of `inside`
// (nonzero: part of the mask) reachable from (line, col) through pixels of
// the mask sharing an edge. Empty when that pixel itself is outside the mask;
// std::out_of_range naming the grid's span when it lies outside the grid.
// Time and memory follow the grid's size (one byte per pixel), whatever the
// region's shape: spans of a row are filled at once, never pixel by pixel on
// a stack.
std::vector<std::int64_t> connected_region(array2d_view<std::uint8_t> inside, std::int64_t line, std::int64_t col);

}  // namespace orvane
