// Several orders at a time: lane types of every number type, so that code
// written once over the number family runs four orders (SSE2 registers) or
// eight (AVX registers) at a time. Real lanes, complex lanes split into real
// and imaginary vectors, and dual lanes with values and tangents in separate
// vectors: RealLanes<V>, ComplexLanes<V> and DualOf<...> over a vector type V
// of four floats (Narrow) or eight (Wide).
//
// Each operation is its scalar counterpart lane for lane, operands and
// association as written there, no FMA; so a lane equals the scalar result
// wherever that is not NaN. The scalar complex product's exact rule acts only
// where both plain parts are NaN, and a NaN reaches every later sum and
// product, so code on lanes redoes a block with a NaN result lane by the
// scalar code.
#pragma once

#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "numeric/complex.h"
#include "numeric/dual.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

namespace simd {

// GCC vector types: their arithmetic is IEEE lane for lane. In code built for
// AVX a Wide value is one register, elsewhere two.
using Narrow = float __attribute__((vector_size(16)));
using Wide = float __attribute__((vector_size(32)));

template <class V>
inline constexpr int width = sizeof(V) / sizeof(float);

template <class V>
struct RealLanes {
  V x;
};
template <class V>
struct ComplexLanes {
  V re, im;
};
template <class L>
struct DualOf {
  L v, t;
};

using Lanes = RealLanes<Narrow>;
using Quad = ComplexLanes<Narrow>;
using DualLanes = DualOf<Lanes>;
using DualQuad = DualOf<Quad>;

// --- arithmetic -----------------------------------------------------------------

template <class V>
inline RealLanes<V> operator+(RealLanes<V> a, RealLanes<V> b) { return {a.x + b.x}; }
template <class V>
inline RealLanes<V> operator-(RealLanes<V> a, RealLanes<V> b) { return {a.x - b.x}; }
template <class V>
inline RealLanes<V> operator*(RealLanes<V> a, RealLanes<V> b) { return {a.x * b.x}; }
template <class V>
inline RealLanes<V> operator-(RealLanes<V> a) { return {-a.x}; }
// A plain constant with lanes.
template <class V>
inline RealLanes<V> operator+(RealLanes<V> a, float c) { return {a.x + c}; }
template <class V>
inline RealLanes<V> operator-(float c, RealLanes<V> a) { return {c - a.x}; }

template <class V>
inline ComplexLanes<V> operator-(ComplexLanes<V> a) { return {-a.re, -a.im}; }
template <class V>
inline ComplexLanes<V> conj(ComplexLanes<V> a) { return {a.re, -a.im}; }
template <class V>
inline ComplexLanes<V> operator+(ComplexLanes<V> a, ComplexLanes<V> b) { return {a.re + b.re, a.im + b.im}; }
template <class V>
inline ComplexLanes<V> operator-(ComplexLanes<V> a, ComplexLanes<V> b) { return {a.re - b.re, a.im - b.im}; }
// The plain product of cmul: (ac - bd, ad + bc).
template <class V>
inline ComplexLanes<V> cmul(ComplexLanes<V> a, ComplexLanes<V> b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <class V>
inline ComplexLanes<V> rmul(RealLanes<V> s, ComplexLanes<V> z) { return {s.x * z.re, s.x * z.im}; }
template <class V>
inline RealLanes<V> real_of(ComplexLanes<V> z) { return {z.re}; }
template <class V>
inline RealLanes<V> imag_of(ComplexLanes<V> z) { return {z.im}; }
template <class V>
inline ComplexLanes<V> complex_of(RealLanes<V> re, RealLanes<V> im) { return {re.x, im.x}; }

// Dual lanes: the chain rule of the scalar duals, in their order.
template <class L>
inline DualOf<L> operator+(DualOf<L> a, DualOf<L> b) { return {a.v + b.v, a.t + b.t}; }
template <class L>
inline DualOf<L> operator-(DualOf<L> a, DualOf<L> b) { return {a.v - b.v, a.t - b.t}; }
template <class L>
inline DualOf<L> operator-(DualOf<L> a) { return {-a.v, -a.t}; }
template <class V>
inline DualOf<RealLanes<V>> operator*(DualOf<RealLanes<V>> a, DualOf<RealLanes<V>> b) {
  return {a.v * b.v, a.t * b.v + a.v * b.t};
}
// A plain factor of a dual: each part scaled.
template <class V>
inline DualOf<RealLanes<V>> operator*(RealLanes<V> c, DualOf<RealLanes<V>> a) {
  return {c * a.v, c * a.t};
}
template <class V>
inline DualOf<ComplexLanes<V>> conj(DualOf<ComplexLanes<V>> a) { return {conj(a.v), conj(a.t)}; }
template <class V>
inline DualOf<ComplexLanes<V>> cmul(DualOf<ComplexLanes<V>> a, DualOf<ComplexLanes<V>> b) {
  return {cmul(a.v, b.v), cmul(a.t, b.v) + cmul(a.v, b.t)};
}
template <class V>
inline DualOf<ComplexLanes<V>> rmul(DualOf<RealLanes<V>> s, DualOf<ComplexLanes<V>> z) {
  return {rmul(s.v, z.v), rmul(s.t, z.v) + rmul(s.v, z.t)};
}
template <class V>
inline DualOf<ComplexLanes<V>> rmul(RealLanes<V> s, DualOf<ComplexLanes<V>> z) {
  return {rmul(s, z.v), rmul(s, z.t)};
}
template <class V>
inline DualOf<RealLanes<V>> real_of(DualOf<ComplexLanes<V>> z) {
  return {real_of(z.v), real_of(z.t)};
}
template <class V>
inline DualOf<RealLanes<V>> imag_of(DualOf<ComplexLanes<V>> z) {
  return {imag_of(z.v), imag_of(z.t)};
}
template <class V>
inline DualOf<ComplexLanes<V>> complex_of(DualOf<RealLanes<V>> re, DualOf<RealLanes<V>> im) {
  return {complex_of(re.v, im.v), complex_of(re.t, im.t)};
}

// --- one value in every lane ----------------------------------------------------

template <class V>
using IndexOf = decltype(V{} != V{});

// c in every lane. In units built for AVX2 the wide form is the register
// broadcast, which GCC does not find by itself.
template <class V>
inline V broadcast_vector(float c) {
  static_assert(width<V> == 4);
  return V{c, c, c, c};
}
#if QUORVANE_LANE_WIDTH >= 8
template <>
inline Wide broadcast_vector<Wide>(float c) {
  return reinterpret_cast<Wide>(_mm256_set1_ps(c));
}
#endif

template <class V = Narrow>
inline RealLanes<V> splat(float c) { return {broadcast_vector<V>(c)}; }
template <class V = Narrow>
inline ComplexLanes<V> splat(cfloat c) {
  return {broadcast_vector<V>(c.real()), broadcast_vector<V>(c.imag())};
}
template <class V = Narrow>
inline DualOf<RealLanes<V>> splat(DualFloat c) { return {splat<V>(c.v), splat<V>(c.t)}; }
template <class V = Narrow>
inline DualOf<ComplexLanes<V>> splat(DualComplex c) { return {splat<V>(c.v), splat<V>(c.t)}; }

// The lane type of a scalar number type T on vectors V: RealLanes, ComplexLanes
// or their duals.
template <class T, class V = Narrow>
using LanesOf = decltype(splat<V>(std::declval<T>()));

// The vector type under a lane number.
template <class V>
V plain_vector(RealLanes<V>);
template <class V>
V plain_vector(ComplexLanes<V>);
template <class L>
auto plain_vector(DualOf<L> x) -> decltype(plain_vector(x.v));

// --- memory ---------------------------------------------------------------------

template <class V>
inline V load_vector(const float* p) {
  V x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
template <class V>
inline void store_vector(float* p, V x) {
  std::memcpy(p, &x, sizeof x);
}

// Lanes i of the two vectors a, b taken as one sequence of 2W floats.
template <class V, class... I>
inline V pick(V a, V b, I... i) {
  return __builtin_shuffle(a, b, IndexOf<V>{i...});
}

// The even and odd floats of 2W consecutive ones: the parts of W pairs.
template <class V>
inline void load_pairs(const float* p, V* even, V* odd) {
  const V lo = load_vector<V>(p), hi = load_vector<V>(p + width<V>);
  if constexpr (width<V> == 4) {
    *even = pick(lo, hi, 0, 2, 4, 6);
    *odd = pick(lo, hi, 1, 3, 5, 7);
  } else {
    *even = pick(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14);
    *odd = pick(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15);
  }
}
template <class V>
inline void store_pairs(float* p, V even, V odd) {
  if constexpr (width<V> == 4) {
    store_vector(p, pick(even, odd, 0, 4, 1, 5));
    store_vector(p + 4, pick(even, odd, 2, 6, 3, 7));
  } else {
    store_vector(p, pick(even, odd, 0, 8, 1, 9, 2, 10, 3, 11));
    store_vector(p + 8, pick(even, odd, 4, 12, 5, 13, 6, 14, 7, 15));
  }
}

// W consecutive values; dual and complex arrays interleave their parts.
template <class V = Narrow>
inline RealLanes<V> load(const float* p) { return {load_vector<V>(p)}; }
template <class V = Narrow>
inline ComplexLanes<V> load(const cfloat* p) {
  ComplexLanes<V> q;
  load_pairs(reinterpret_cast<const float*>(p), &q.re, &q.im);
  return q;
}
template <class V = Narrow>
inline DualOf<RealLanes<V>> load(const DualFloat* p) {
  DualOf<RealLanes<V>> q;
  load_pairs(reinterpret_cast<const float*>(p), &q.v.x, &q.t.x);
  return q;
}
template <class V = Narrow>
inline DualOf<ComplexLanes<V>> load(const DualComplex* p) {
  const float* f = reinterpret_cast<const float*>(p);
  const V a = load_vector<V>(f), b = load_vector<V>(f + width<V>);
  const V c = load_vector<V>(f + 2 * width<V>), d = load_vector<V>(f + 3 * width<V>);
  if constexpr (width<V> == 4) {
    // A 4x4 transpose: row k of the result is part k of the four entries.
    const V ab0 = pick(a, b, 0, 4, 1, 5), ab1 = pick(a, b, 2, 6, 3, 7);
    const V cd0 = pick(c, d, 0, 4, 1, 5), cd1 = pick(c, d, 2, 6, 3, 7);
    return {{pick(ab0, cd0, 0, 1, 4, 5), pick(ab0, cd0, 2, 3, 6, 7)},
            {pick(ab1, cd1, 0, 1, 4, 5), pick(ab1, cd1, 2, 3, 6, 7)}};
  } else {
    // Parts of entries 0..3 (from a, b) and 4..7 (from c, d), then joined.
    const V ab0 = pick(a, b, 0, 4, 8, 12, 1, 5, 9, 13), ab1 = pick(a, b, 2, 6, 10, 14, 3, 7, 11, 15);
    const V cd0 = pick(c, d, 0, 4, 8, 12, 1, 5, 9, 13), cd1 = pick(c, d, 2, 6, 10, 14, 3, 7, 11, 15);
    return {{pick(ab0, cd0, 0, 1, 2, 3, 8, 9, 10, 11), pick(ab0, cd0, 4, 5, 6, 7, 12, 13, 14, 15)},
            {pick(ab1, cd1, 0, 1, 2, 3, 8, 9, 10, 11), pick(ab1, cd1, 4, 5, 6, 7, 12, 13, 14, 15)}};
  }
}

template <class V>
inline void store(cfloat* p, ComplexLanes<V> q) {
  store_pairs(reinterpret_cast<float*>(p), q.re, q.im);
}
template <class V>
inline void store(DualComplex* p, DualOf<ComplexLanes<V>> q) {
  float* f = reinterpret_cast<float*>(p);
  constexpr int w = width<V>;
  if constexpr (w == 4) {
    const V ab0 = pick(q.v.re, q.v.im, 0, 4, 1, 5), ab1 = pick(q.v.re, q.v.im, 2, 6, 3, 7);
    const V cd0 = pick(q.t.re, q.t.im, 0, 4, 1, 5), cd1 = pick(q.t.re, q.t.im, 2, 6, 3, 7);
    store_vector(f, pick(ab0, cd0, 0, 1, 4, 5));
    store_vector(f + 4, pick(ab0, cd0, 2, 3, 6, 7));
    store_vector(f + 8, pick(ab1, cd1, 0, 1, 4, 5));
    store_vector(f + 12, pick(ab1, cd1, 2, 3, 6, 7));
  } else {
    const V v0 = pick(q.v.re, q.v.im, 0, 1, 2, 3, 8, 9, 10, 11);
    const V v1 = pick(q.v.re, q.v.im, 4, 5, 6, 7, 12, 13, 14, 15);
    const V t0 = pick(q.t.re, q.t.im, 0, 1, 2, 3, 8, 9, 10, 11);
    const V t1 = pick(q.t.re, q.t.im, 4, 5, 6, 7, 12, 13, 14, 15);
    store_vector(f, pick(v0, t0, 0, 4, 8, 12, 1, 5, 9, 13));
    store_vector(f + w, pick(v0, t0, 2, 6, 10, 14, 3, 7, 11, 15));
    store_vector(f + 2 * w, pick(v1, t1, 0, 4, 8, 12, 1, 5, 9, 13));
    store_vector(f + 3 * w, pick(v1, t1, 2, 6, 10, 14, 3, 7, 11, 15));
  }
}

// --- sums in order ---------------------------------------------------------------

// Column k of the rows x[0 .. w-1]: out[k] holds lane k of every row.
template <class V>
inline void transpose(const V (&x)[width<V>], V (&out)[width<V>]) {
  if constexpr (width<V> == 4) {
    const V t0 = pick(x[0], x[1], 0, 4, 1, 5), t1 = pick(x[0], x[1], 2, 6, 3, 7);
    const V t2 = pick(x[2], x[3], 0, 4, 1, 5), t3 = pick(x[2], x[3], 2, 6, 3, 7);
    out[0] = pick(t0, t2, 0, 1, 4, 5);
    out[1] = pick(t0, t2, 2, 3, 6, 7);
    out[2] = pick(t1, t3, 0, 1, 4, 5);
    out[3] = pick(t1, t3, 2, 3, 6, 7);
  } else {
    V t[8], u[8];
#pragma GCC unroll 16
    for (int r = 0; r < 8; r += 2) {
      t[r] = pick(x[r], x[r + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[r + 1] = pick(x[r], x[r + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
#pragma GCC unroll 16
    for (int r = 0; r < 8; r += 4) {
#pragma GCC unroll 16
      for (int h = 0; h < 2; ++h) {
        u[r + 2 * h] = pick(t[r + h], t[r + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[r + 2 * h + 1] = pick(t[r + h], t[r + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      }
    }
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) {
      out[c] = pick(u[c], u[c + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      out[c + 4] = pick(u[c], u[c + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
}

// K running sums of floats, one in each lane of a few vectors. add(x) adds
// the lanes of x[j] to sum j, lane 0 first: the additions of a scalar loop
// over the orders, in its order, for all K sums at once.
template <class V, int K>
struct SerialSums {
  static constexpr int w = width<V>, groups = (K + w - 1) / w;
  V acc[groups];

  explicit SerialSums(const float (&s)[K]) { set(s); }

  // Lane by lane in registers: a vector load of floats just stored one by one
  // would wait for the stores.
  void set(const float (&s)[K]) {
#pragma GCC unroll 16
    for (int g = 0; g < groups; ++g) acc[g] = V{};
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) acc[j / w][j % w] = s[j];
  }

  void get(float (&s)[K]) const {
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) s[j] = acc[j / w][j % w];
  }

  void add(const V (&x)[K]) {
#pragma GCC unroll 16
    for (int g = 0; g < groups; ++g) {
      V rows[w], columns[w];
#pragma GCC unroll 16
      for (int r = 0; r < w; ++r) rows[r] = g * w + r < K ? x[g * w + r] : V{};
      transpose(rows, columns);
#pragma GCC unroll 16
      for (int c = 0; c < w; ++c) acc[g] = acc[g] + columns[c];
    }
  }
};

// The plain floats of a number (value, then tangent) and of its lanes.
inline void plain_parts(float x, float* out) { out[0] = x; }
inline void plain_parts(DualFloat x, float* out) { out[0] = x.v, out[1] = x.t; }
template <class V>
inline void plain_parts(RealLanes<V> x, V* out) { out[0] = x.x; }
template <class V>
inline void plain_parts(DualOf<RealLanes<V>> x, V* out) { out[0] = x.v.x, out[1] = x.t.x; }
inline void from_plain_parts(const float* in, float* x) { *x = in[0]; }
inline void from_plain_parts(const float* in, DualFloat* x) { *x = {in[0], in[1]}; }

// M running sums of numbers R (float or DualFloat) as SerialSums of their
// parts: add(x) adds the lanes of x[j] to sum j in lane order.
template <class V, class R, int M>
struct NumberSums {
  static constexpr int P = sizeof(R) / sizeof(float), K = M * P;
  SerialSums<V, K> parts;

  explicit NumberSums(const R (&s)[M]) : parts(flat(s).f) {}
  void set(const R (&s)[M]) { parts.set(flat(s).f); }
  void get(R (&s)[M]) const {
    float f[K];
    parts.get(f);
#pragma GCC unroll 16
    for (int j = 0; j < M; ++j) from_plain_parts(f + j * P, &s[j]);
  }
  template <class X>
  void add(const X (&x)[M]) {
    V v[K];
#pragma GCC unroll 16
    for (int j = 0; j < M; ++j) plain_parts(x[j], v + j * P);
    parts.add(v);
  }

 private:
  struct Flat {
    float f[K];
  };
  static Flat flat(const R (&s)[M]) {
    Flat out;
#pragma GCC unroll 16
    for (int j = 0; j < M; ++j) plain_parts(s[j], out.f + j * P);
    return out;
  }
};

// --- NaN lanes ------------------------------------------------------------------

// All ones in the lanes with a NaN in any part.
template <class V>
inline IndexOf<V> nan_mask(RealLanes<V> a) { return a.x != a.x; }
template <class V>
inline IndexOf<V> nan_mask(ComplexLanes<V> a) { return (a.re != a.re) | (a.im != a.im); }
template <class L>
inline auto nan_mask(DualOf<L> a) { return nan_mask(a.v) | nan_mask(a.t); }

// Lanes a block must redo by the scalar code: on plain states a product that
// needs the exact rule (both parts NaN); on dual numbers any NaN, so that
// even the sign and payload of a NaN stay those of the scalar code.
template <class V>
inline IndexOf<V> redo_mask(ComplexLanes<V> a) { return (a.re != a.re) & (a.im != a.im); }
template <class V>
inline IndexOf<V> redo_mask(DualOf<ComplexLanes<V>> a) { return nan_mask(a); }

template <class M>
inline bool any_lane(M m) {
  if constexpr (sizeof(M) == 16) {
    return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0;
  } else {
    using Half = int __attribute__((vector_size(16)));
    Half lo, hi;
    std::memcpy(&lo, &m, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&m) + sizeof lo, sizeof hi);
    return _mm_movemask_ps(reinterpret_cast<__m128>(lo | hi)) != 0;
  }
}

// Adds every part of x to acc.
template <class V>
inline void add_parts(V& acc, RealLanes<V> x) { acc = acc + x.x; }
template <class V>
inline void add_parts(V& acc, ComplexLanes<V> x) { acc = (acc + x.re) + x.im; }
template <class V, class L>
inline void add_parts(V& acc, DualOf<L> x) {
  add_parts(acc, x.v);
  add_parts(acc, x.t);
}

// Whether some part of some argument may be NaN in some lane: a NaN reaches
// their sum, so one comparison finds it. Infinities of both signs also give
// a NaN sum; a block redone by the scalar code for them comes out the same.
template <class X0, class... X>
inline bool maybe_nan(X0 x0, X... x) {
  auto acc = decltype(plain_vector(x0)){};
  add_parts(acc, x0);
  (add_parts(acc, x), ...);
  return any_lane(acc != acc);
}

// The forward kernels' four-order vocabulary.
inline Quad broadcast(cfloat c) { return splat(c); }
inline Quad mul(Quad x, Quad y) { return cmul(x, y); }
inline Quad add(Quad x, Quad y) { return x + y; }
inline __m128 both_nan(Quad q) { return reinterpret_cast<__m128>(redo_mask(q)); }
inline bool any(__m128 mask) { return _mm_movemask_ps(mask) != 0; }

// Whether a block with these results must be redone by the scalar code:
// on plain states where redo_mask says so, on dual states where a NaN may be.
template <class X0, class... X>
inline bool needs_redo(X0 x0, X... x) {
  if constexpr (requires { x0.t; }) {
    return maybe_nan(x0, x...);
  } else {
    return any_lane((redo_mask(x0) | ... | redo_mask(x)));
  }
}

// --- running on the widest lanes ------------------------------------------------

// Calls f.operator()<V>() with V the unit's order vectors: eight floats in
// units built for AVX2 or AVX-512, four elsewhere; the same floats either way.
template <class F>
inline void on_widest_lanes(F f) {
  if constexpr (QUORVANE_LANE_WIDTH >= 8) {
    f.template operator()<Wide>();
  } else {
    f.template operator()<Narrow>();
  }
}

}  // namespace simd

QUORVANE_END
