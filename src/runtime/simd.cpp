/*
 * Widens int8 rows to scaled floats in one multiversioned loop, and names the instruction set such
 * kernels get on this machine.
 */
#include "runtime/simd.hpp"

namespace orvane {

const char* simd_target() {
#ifdef ORVANE_HAS_MULTIVERSION
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return "avx2";
#endif
    return "baseline";
}

ORVANE_MULTIVERSION
void widen_row(const std::int8_t* x, std::size_t n, float* y, float scale) {
    for (std::size_t j = 0; j < n; ++j) y[j] = static_cast<float>(x[j]) * scale;
}

}  // namespace orvane
