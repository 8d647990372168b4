// Lanes<W>: W floats side by side, held as W / 4 SSE registers and combined
// lane by lane. The lane kernels keep one row of a state array (one order, W
// work items) in one Lanes value, so every operation on a row is a handful of
// packed instructions and never moves a float between lanes.
//
// The arithmetic is the scalar float arithmetic of each lane (no contraction,
// no reordering), so a lane equals the scalar code on that lane's inputs.
// The number vocabulary (exp_of, sincos_of, value_of) runs the libm function
// of each lane in turn.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/dual.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

template <int W>
struct Lanes {
  static_assert(W > 0 && W % 4 == 0, "whole SSE registers");
  using Part = float __attribute__((vector_size(16)));
  static constexpr int width = W;
  static constexpr int n_parts = W / 4;

  Part p[n_parts];

  Lanes() = default;  // value-initialisation, Lanes{}, is all +0.0
  Lanes(float x) {    // every lane x: lets generic code write 0.5f * a
    for (int i = 0; i < n_parts; ++i) p[i] = Part{x, x, x, x};
  }

  // W consecutive floats, any alignment.
  static Lanes load(const float* f) {
    Lanes r;
    std::memcpy(r.p, f, sizeof(r.p));
    return r;
  }
  void store(float* f) const { std::memcpy(f, p, sizeof(p)); }

  // Lane i = f(i), built in registers: writing the lanes to memory one by
  // one and reading them back as a vector would stall on store-to-load
  // forwarding (the lane values mostly come straight from memory or a libm
  // call). The empty asm keeps each lane in a register, so the compiler does
  // not fold the build back into a vector load.
  template <class F>
  [[gnu::always_inline]] static Lanes from(F f) {
    Lanes r;
    for (int i = 0; i < n_parts; ++i) {
      float v0 = f(4 * i), v1 = f(4 * i + 1), v2 = f(4 * i + 2), v3 = f(4 * i + 3);
      asm("" : "+x"(v0), "+x"(v1), "+x"(v2), "+x"(v3));
      r.p[i] = Part{v0, v1, v2, v3};
    }
    return r;
  }

  float operator[](int i) const {
    float f[W];
    store(f);
    return f[i];
  }

#define QUORVANE_LANEWISE(op)                                                      \
  [[gnu::always_inline]] friend Lanes operator op(Lanes a, Lanes b) {               \
    Lanes r;                                                                        \
    for (int i = 0; i < n_parts; ++i) r.p[i] = a.p[i] op b.p[i];                    \
    return r;                                                                       \
  }                                                                                 \
  [[gnu::always_inline]] friend Lanes& operator op##=(Lanes & a, Lanes b) {         \
    return a = a op b;                                                              \
  }
  QUORVANE_LANEWISE(+)
  QUORVANE_LANEWISE(-)
  QUORVANE_LANEWISE(*)
  QUORVANE_LANEWISE(/)
#undef QUORVANE_LANEWISE

  [[gnu::always_inline]] friend Lanes operator-(Lanes a) {
    Lanes r;
    for (int i = 0; i < n_parts; ++i) r.p[i] = -a.p[i];
    return r;
  }
};

using Lane8 = Lanes<8>;

// Whether lane i holds the same bits as lane i - 1 (so the same result).
template <int W>
inline void repeats(const float (&a)[W], bool (&same)[W]) {
  std::uint32_t bits[W];
  std::memcpy(bits, a, sizeof(bits));
  same[0] = false;
  for (int i = 1; i < W; ++i) same[i] = bits[i] == bits[i - 1];
}

// Applies a float function to every lane in turn. A lane whose argument has
// the bits of the lane before it takes that lane's result: the functions are
// deterministic, so this only saves calls (sequences of one run often share
// their timing, and absent lanes repeat the last sequence).
template <int W, class F>
inline Lanes<W> each_lane(Lanes<W> x, F f) {
  float a[W];
  bool same[W];
  x.store(a);
  repeats(a, same);
  for (int i = 0; i < W; ++i) a[i] = same[i] ? a[i - 1] : f(a[i]);
  return Lanes<W>::from([&](int i) { return a[i]; });
}

template <int W>
inline Lanes<W> value_of(Lanes<W> x) {
  return x;
}

template <int W>
inline Lanes<W> exp_of(Lanes<W> x) {
  return each_lane(x, [](float v) { return std::exp(v); });
}

// One sincosf per lane, or the result of the lane before for the same bits.
template <int W>
inline void sincos_of(Lanes<W> x, Lanes<W>* s, Lanes<W>* c) {
  float a[W], sa[W], ca[W];
  bool same[W];
  x.store(a);
  repeats(a, same);
  for (int i = 0; i < W; ++i) {
    if (same[i]) {
      sa[i] = sa[i - 1];
      ca[i] = ca[i - 1];
    } else {
      sincosf(a[i], &sa[i], &ca[i]);
    }
  }
  *s = Lanes<W>::from([&](int i) { return sa[i]; });
  *c = Lanes<W>::from([&](int i) { return ca[i]; });
}

// Lanes of dual numbers: the chain rule of the DualFloat functions, lane by
// lane.
template <int W>
inline Dual<Lanes<W>> exp_of(Dual<Lanes<W>> a) {
  const Lanes<W> e = exp_of(a.v);
  return {e, a.t * e};
}

template <int W>
inline void sincos_of(Dual<Lanes<W>> a, Dual<Lanes<W>>* s, Dual<Lanes<W>>* c) {
  Lanes<W> sv, cv;
  sincos_of(a.v, &sv, &cv);
  *s = {sv, cv * a.t};
  *c = {cv, -sv * a.t};
}

// The sum of lanes 0 .. n - 1 in lane order, from +0.0.
template <int W>
inline float lane_sum(Lanes<W> x, int n) {
  float a[W];
  x.store(a);
  float s = 0.0f;
  for (int i = 0; i < n; ++i) s += a[i];
  return s;
}

QUORVANE_END
