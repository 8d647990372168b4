// The kernels are compiled once per instruction set (baseline x86-64 with SSE2, AVX2,
// AVX-512F), each unit with its own flags. Everything such a unit defines
// lives in an inline namespace named after its set, so that the linker never
// takes one set's copy of an inline function or template for another's: a
// baseline processor never meets an AVX-512 instruction. The records that
// cross from the module to the kernels stay outside it.
#pragma once

#ifndef QUORVANE_ISA
#define QUORVANE_ISA sse2
#endif

// Floats per vector in this unit: 16 (AVX-512F), 8 (AVX2) or 4 (SSE2).
#ifndef QUORVANE_LANE_WIDTH
#define QUORVANE_LANE_WIDTH 4
#endif

// The baseline unit, which holds the one copy of what gives the same bits in
// every set.
#define QUORVANE_BASELINE_UNIT (QUORVANE_LANE_WIDTH == 4)

// A lane batch's summed blocks redone with the exact products: run only where a
// block's plain products met a NaN, and a fifth of a reverse lane unit's
// code. Any optimisation level gives the same bits (no contraction, no fast
// math), so they take the cheapest that keeps their loops whole.
#define QUORVANE_REDO_PATH gnu::noinline, gnu::cold, gnu::optimize("O1", "fp-contract=off")

#define QUORVANE_BEGIN \
  namespace quorvane { \
  inline namespace QUORVANE_ISA {
#define QUORVANE_END \
  }                  \
  }
