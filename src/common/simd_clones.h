#pragma once
// HRSTRAIN_SIMD_CLONES: a function built three times, for AVX-512 (x86-64-v4), AVX2 with fused
// multiply-add (x86-64-v3) and the x86-64 baseline, the best one chosen when the program loads.
// For the per-pixel loops that the baseline's two-double registers would hold back. GCC on
// x86-64 only; elsewhere, and with Clang (whose clones are resolved differently), an ordinary
// function.
//
// A clone may contract a * b + c into one fused multiply-add, which rounds once instead of
// twice: only code whose results may move by rounding uses it (never the paths whose output must
// stay byte for byte as it was).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define HRSTRAIN_SIMD_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define HRSTRAIN_SIMD_CLONES
#endif
