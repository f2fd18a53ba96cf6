// Run-time choice of instruction set for the hot kernels.
//
// ORVANE_MULTIVERSION before a function compiles it twice, for AVX2 and for
// baseline x86-64, and the loader picks the AVX2 version on machines that
// have it (GCC / Clang function multiversioning). Neither version uses fused
// multiply-add, so both give the same results. Functions inlined into a
// multiversioned function are compiled with it; non-template functions only.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__has_attribute) && !defined(ORVANE_NO_MULTIVERSION)
#if __has_attribute(target_clones)
#define ORVANE_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#define ORVANE_HAS_MULTIVERSION 1
#endif
#endif
#ifndef ORVANE_MULTIVERSION
#define ORVANE_MULTIVERSION
#endif

namespace orvane {

// The instruction set the multiversioned kernels run with: "avx2" or "baseline".
const char* simd_target();

// y[j] = float(x[j]) * scale for the n samples of one int8 row (scale 1
// widens the values unchanged).
void widen_row(const std::int8_t* x, std::size_t n, float* y, float scale = 1.0f);

}  // namespace orvane
