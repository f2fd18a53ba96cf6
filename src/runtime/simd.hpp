// Run-time choice of instruction set for the hot kernels.
//
// ORVANE_MULTIVERSION before a function compiles it twice, for AVX2 and for
// baseline x86-64, and the loader picks the AVX2 version on machines that
// have it (GCC / Clang function multiversioning). Neither version uses fused
// multiply-add, so both give the same results. Helpers are compiled for AVX2
// only when inlined into such a function (ORVANE_KERNEL_INLINE); the
// attribute itself applies to non-template functions.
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

// For helpers of multiversioned functions: inlined into each version, so that
// they are compiled for its instruction set (a call would reach the baseline).
#if defined(__GNUC__)
#define ORVANE_KERNEL_INLINE inline __attribute__((always_inline))
#else
#define ORVANE_KERNEL_INLINE inline
#endif

namespace orvane {

// The instruction set the multiversioned kernels run with: "avx2" or "baseline".
const char* simd_target();

// y[j] = float(x[j]) * scale for the n samples of one int8 row (scale 1
// widens the values unchanged).
void widen_row(const std::int8_t* x, std::size_t n, float* y, float scale = 1.0f);

}  // namespace orvane
