/*
 * Wraps the inline row helpers in ordinary functions, so each ORVANE_MULTIVERSION body inlines its
 * helper and is compiled per instruction set.
 */
#include "scan/row_reductions.hpp"

namespace orvane {

ORVANE_MULTIVERSION
std::int8_t row_max(const std::int8_t* x, std::size_t n) { return extremes(x, n).first; }

ORVANE_MULTIVERSION
int row_magnitude(const std::int8_t* x, std::size_t n) { return largest_magnitude(x, n); }

ORVANE_MULTIVERSION
std::int64_t row_energy(const std::int8_t* x, std::size_t n) { return sum_of_squares(x, n); }

}  // namespace orvane
