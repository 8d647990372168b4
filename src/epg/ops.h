// Operations on one pool's F+, F- and Z arrays: the spoil and the RF
// rotations (hard pulse and Cayley-Klein pair), which all pool models apply
// pool by pool; the gradient shift slides the state arrays' windows
// (epg/state_arrays.h).
#pragma once

#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "epg/rotation_coefficients.h"
#include "module/records.h"
#include "numeric/blocks.h"
#include "numeric/complex.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"
#include "numeric/whole_blocks.h"

QUORVANE_BEGIN

template <class C>
inline void spoil_states(C* fp, C* fm, i64 n) {
  std::memset(static_cast<void*>(fp), 0, sizeof(C) * static_cast<std::size_t>(n));
  std::memset(static_cast<void*>(fm), 0, sizeof(C) * static_cast<std::size_t>(n));
}

// The exact form of a loop body: orders begin .. end - 1 element by element
// with the exact products, the reference every block equals.
template <class C, class Block>
inline void exact_orders(const Block& block, i64 begin, i64 end) {
  for (i64 i = begin; i < end; ++i) block.template operator()<blocks::OneElement<C>>(i);
}

// The rotation of one block of orders of (sp, sm, sz) into (fp, fm, z), the
// same arrays or others: each new value is the sum of three complex
// products in the order F+ term, F- term, Z term. RealDiagonal: the
// diagonal's imaginary parts are zeros (a hard pulse's), and the untested
// products of the reverse runs take those entries as reals (see
// rf_adjoint::ProductsOf::of_real).
template <bool RealDiagonal = false, class C>
inline auto rotation_block(const Rotation<C>& q, const C* sp, const C* sm, const C* sz, C* fp,
                           C* fm, C* z) {
  return [&q, sp, sm, sz, fp, fm, z]<class A>(i64 i) __attribute__((always_inline)) -> bool {
    using X = blocks::Whole<A, C>;
    const auto& t = q.t;
    const X p = blocks::load_whole<A>(sp, i), m = blocks::load_whole<A>(sm, i),
            l = blocks::load_whole<A>(sz, i);
    auto term = [&](int r, int c, const X& x) __attribute__((always_inline)) {
      if constexpr (RealDiagonal && requires { requires A::untested; }) {
        if (r == c) return rmul(blocks::coefficient<A>(real_of(t[r][c])), x);
      }
      return A::product(blocks::coefficient<A>(t[r][c]), x);
    };
    auto row = [&](int r) __attribute__((always_inline)) {
      return (term(r, 0, p) + term(r, 1, m)) + term(r, 2, l);
    };
    const X o0 = row(0), o1 = row(1), o2 = row(2);
    if (blocks::redo_whole<A>(o0, o1, o2)) return false;
    blocks::store_whole<A>(fp, i, o0);
    blocks::store_whole<A>(fm, i, o1);
    blocks::store_whole<A>(z, i, o2);
    return true;
  };
}

// Applies a rotation to orders 0 .. n - 1. The hot blocks of one item read
// a copy of this frame's own (see blocks::Hot), and so do the plain
// products' lane batches: reading the caller's, their loop reloads every
// coefficient after the stores and spills it (8-14% more instructions); the
// exact redo reads the caller's.
template <ProductRule Rule = ProductRule::checked, class C>
void apply_rotation(const Rotation<C>& r, C* fp, C* fm, C* z, i64 n) {
  using Q = std::conditional_t<Rule == ProductRule::plain, const Rotation<C>,
                               blocks::Hot<C, Rotation<C>>>;
  Q q = r;
  blocks::for_each_block<C, Rule>(n, rotation_block(q, fp, fm, z, fp, fm, z),
                                  rotation_block(r, fp, fm, z, fp, fm, z));
}
// The rotation of (sp, sm, sz) into other arrays (fp, fm, z), with apply_rotation's
// bits (RealDiagonal: see rotation_block).
template <ProductRule Rule, bool RealDiagonal, class C>
void rotate_into(const Rotation<C>& r, const C* sp, const C* sm, const C* sz, C* fp, C* fm,
                 C* z, i64 n) {
  using Q = std::conditional_t<Rule == ProductRule::plain, const Rotation<C>,
                               blocks::Hot<C, Rotation<C>>>;
  Q q = r;
  blocks::for_each_block<C, Rule>(n, rotation_block<RealDiagonal>(q, sp, sm, sz, fp, fm, z),
                                  rotation_block(r, sp, sm, sz, fp, fm, z));
}

// The rotations of the kernels' states: every pool's units call the one copy
// of their set that epg/ops.cpp compiles (`prefix` extern here, empty
// there). The plain lane batches' forward run keeps its own, inlined into
// its one flattened body.
#define QUORVANE_ROTATION(prefix, rule, C) \
  prefix template void apply_rotation<ProductRule::rule, C>(const Rotation<C>&, C*, C*, C*, i64);
#define QUORVANE_ROTATION_STATES(prefix)                                  \
  QUORVANE_ROTATION(prefix, checked, cfloat)                              \
  QUORVANE_ROTATION(prefix, plain, cfloat)                                \
  QUORVANE_ROTATION(prefix, checked, DualComplex)                         \
  QUORVANE_ROTATION(prefix, plain, DualComplex)                           \
  QUORVANE_ROTATION(prefix, checked, LaneComplex<lanes::native_width>)    \
  QUORVANE_ROTATION(prefix, checked, Dual<LaneComplex<lanes::native_width>>) \
  QUORVANE_ROTATION(prefix, plain, Dual<LaneComplex<lanes::native_width>>)
QUORVANE_ROTATION_STATES(extern)

// One hard pulse of angle a and phase p on one pool's states, F+ given as the
// range [fp, fp_end).
template <class C>
inline void apply_pulse(C* fp, C* fp_end, C* fm, C* z, RealOf<C> a, RealOf<C> p) {
  apply_rotation(hard_rotation(a, p), fp, fm, z, fp_end - fp);
}

// One Cayley-Klein pulse (A, B), B already turned by the RF phase.
template <class C>
inline void apply_spinor_pulse(C* fp, C* fp_end, C* fm, C* z, C a, C b) {
  apply_rotation(spinor_rotation(a, b), fp, fm, z, fp_end - fp);
}

// Multiplies both parts of every order by the real f: rmul(f, z[i]).
template <class C>
inline auto scaling_block(const RealOf<C>& f, C* z) {
  return [&f, z]<class A>(i64 i) __attribute__((always_inline)) -> bool {
    blocks::store_whole<A>(z, i, rmul(blocks::coefficient<A>(f), blocks::load_whole<A>(z, i)));
    return true;
  };
}

template <ProductRule Rule = ProductRule::checked, class C>
inline void scale_states(C* z, i64 n, RealOf<C> f) {
  const RealOf<C> g = f;
  blocks::for_each_block<C, Rule>(n, scaling_block<C>(g, z), scaling_block<C>(f, z));
}

// Per-order factors for multiply_orders: one(i) is the factor of order i,
// block<W>(i) those of one item's orders i .. i + W - 1 as lanes (complex
// lanes for primal factors, their duals for dual ones), lane for lane the
// same floats.

// A complex array of factors.
template <class C>
struct FactorArray {
  const C* f;
  C one(i64 i) const { return f[i]; }
};

// The same factor for every order.
template <class C>
struct ConstantFactors {
  C c;
  C one(i64) const { return c; }
};

// The same factor (s, +0) for every order, whose untested products (the
// reverse runs', which watch the states this meets) take it as the real s:
// they differ from the product only in the sign of a zero where the state
// is finite.
template <class C>
struct RealFactor : ConstantFactors<C> {
  RealOf<C> s;
  explicit RealFactor(RealOf<C> x) : ConstantFactors<C>{complex_of(x, RealOf<C>{0.0f})}, s(x) {}
};

// (s * w[i], im): a weight times a per-order weight, with a fixed imaginary
// part (0 or -0). Lanes in `keep` take s itself: those whose one-item run
// skips the per-order weights.
template <class R>
struct WeightedFactors {
  R s;
  const R* w;
  float im;
  MaskOf<R> keep{};
  ComplexOf<R> one(i64 i) const {
    if constexpr (lane_width_v<R> > 1) {
      return complex_of(select(keep, s, s * w[i]), R{im});
    } else {
      return complex_of(s * w[i], R{im});
    }
  }
  template <int W>
  auto block(i64 i) const {
    return complex_of(blocks::splat<W>(s) * blocks::load_orders<W>(w + i),
                      blocks::splat<W>(R{im}));
  }
};

// One phase for every order: with q = s * w[i], (q * c, sn * q), or
// (q * c, -(sn * q)) for the conjugate.
template <class R>
struct PhasedFactors {
  R s;
  const R* w;
  R c, sn;
  bool conjugate;
  MaskOf<R> keep{};  // as WeightedFactors
  ComplexOf<R> one(i64 i) const {
    R q;
    if constexpr (lane_width_v<R> > 1) {
      q = select(keep, s, s * w[i]);
    } else {
      q = s * w[i];
    }
    return complex_of(q * c, conjugate ? -(sn * q) : sn * q);
  }
  template <int W>
  auto block(i64 i) const {
    const auto q = blocks::splat<W>(s) * blocks::load_orders<W>(w + i);
    const auto im = blocks::splat<W>(sn) * q;
    return complex_of(q * blocks::splat<W>(c), conjugate ? -im : im);
  }
};

template <class F>
inline constexpr bool is_factor_array = false;
template <class C>
inline constexpr bool is_factor_array<FactorArray<C>> = true;
template <class F>
inline constexpr bool is_constant_factors = false;
template <class C>
inline constexpr bool is_constant_factors<ConstantFactors<C>> = true;
template <class C>
inline constexpr bool is_constant_factors<RealFactor<C>> = true;
template <class F>
inline constexpr bool is_real_factor = false;
template <class C>
inline constexpr bool is_real_factor<RealFactor<C>> = true;

// The value and tangent parts of the factor of order i in the form of access
// A. Arrays and constants are read in place where they are stored, one part
// at a time: no whole dual lane factor is copied out of them.
template <class A, bool Tangent, class Factors>
[[gnu::always_inline]] inline typename A::Part factor_part(const Factors& f, i64 i) {
  auto part = [](const auto& x) __attribute__((always_inline)) {
    if constexpr (Tangent) {
      return typename A::Part(blocks::by_vectors(blocks::tangent_part(x)));
    } else {
      return typename A::Part(blocks::by_vectors(blocks::value_part(x)));
    }
  };
  if constexpr (is_factor_array<Factors>) {
    if constexpr (Tangent) {
      return A::tangent(f.f, i);
    } else {
      return A::value(f.f, i);
    }
  } else if constexpr (is_constant_factors<Factors>) {
    if constexpr (Tangent) {
      return typename A::Part(blocks::by_vectors(A::tangent_of(f.c)));
    } else {
      return typename A::Part(blocks::by_vectors(A::value_of(f.c)));
    }
  } else if constexpr (A::orders) {
    return part(f.template block<A::width>(i));
  } else {
    return part(f.one(i));
  }
}
template <class A, class Factors>
[[gnu::always_inline]] inline typename A::Part factor_value(const Factors& f, i64 i) {
  return factor_part<A, false>(f, i);
}
template <class A, class Factors>
[[gnu::always_inline]] inline typename A::Part factor_tangent(const Factors& f, i64 i) {
  return factor_part<A, true>(f, i);
}

// The factor of order i as a whole number of access A (whole_blocks.h):
// value and tangent parts put together.
template <class A, class C, class Factors>
[[gnu::always_inline]] inline blocks::Whole<A, C> factor_whole(const Factors& f, i64 i) {
  if constexpr (A::dual) {
    return {factor_value<A>(f, i), factor_tangent<A>(f, i)};
  } else {
    return factor_value<A>(f, i);
  }
}

// The F+, F- and Z factors of a step's orders (with_order_factors), by value.
template <class Up, class Um, class Uz>
struct OrderFactors {
  Up up;
  Um um;
  Uz uz;
  // Order i of an adjoint loop over access A: the three factors, K arrays
  // of states and their K adjoints.
  template <class A, class C, int K>
  struct Columns {
    blocks::Whole<A, C> up, um, uz, x[K], l[K];
  };
  template <class A, class C, int K>
  [[gnu::always_inline]] Columns<A, C, K> columns(i64 i, const C* const (&x)[K],
                                                  C* const (&l)[K]) const {
    Columns<A, C, K> c;
    c.up = factor_whole<A, C>(up, i);
    c.um = factor_whole<A, C>(um, i);
    c.uz = factor_whole<A, C>(uz, i);
    blocks::load_each<A>(x, i, c.x);
    blocks::load_each<A>(l, i, c.l);
    return c;
  }
};

// An array of states and its factors, for multiply_orders: the products of
// `from` go to x (the same array in place).
template <class C, class F>
struct Multiplied {
  const C* from;
  C* x;
  F f;
};

// Order i of `from` times its factor, over access A.
template <class A, class C, class F>
[[gnu::always_inline]] inline blocks::Whole<A, C> multiplied(const Multiplied<C, F>& m, i64 i) {
  const blocks::Whole<A, C> x = blocks::load_whole<A>(m.from, i);
  if constexpr (is_real_factor<F> && requires { requires A::untested; }) {
    return rmul(blocks::coefficient<A>(m.f.s), x);
  } else {
    return A::product(x, factor_whole<A, C>(m.f, i));
  }
}

// x[i] = cmul(from[i], factor of i) for every array of one block; one test
// for all of them, so a block is redone for every array.
template <class C, class... F>
inline auto multiplying_block(const Multiplied<C, F>&... m) {
  return [&m...]<class A>(i64 i) __attribute__((always_inline)) -> bool {
    const blocks::Whole<A, C> o[] = {multiplied<A>(m, i)...};
    if (blocks::redo_whole<A>(o)) return false;
    int k = 0;
    ((blocks::store_whole<A>(m.x, i, o[k]), ++k), ...);
    return true;
  };
}

// Multiplies every order of each array by its own factor, x[i] = cmul(x[i],
// factor of i): the free precession of a pool's states. The factors come by
// value: a copy of this frame's own cannot alias x, so the stores to x leave
// it unchanged and it need not be read again; the exact redo reads the
// caller's.
template <ProductRule Rule = ProductRule::checked, class C, class... F>
[[gnu::always_inline]] inline void multiply_each(i64 n, const Multiplied<C, F>&... m) {
  blocks::for_each_block<C, Rule>(n, multiplying_block(Multiplied<C, F>(m)...),
                                  multiplying_block(m...));
}

// to[i] = cmul(from[i], factor of i); `from` may be `to` itself.
template <ProductRule Rule = ProductRule::checked, class C, class Factors>
  requires(!std::is_pointer_v<Factors>)
[[gnu::always_inline]] inline void multiply_orders(const C* from, C* to, const Factors f, i64 n) {
  multiply_each<Rule>(n, Multiplied<C, Factors>{from, to, f});
}

// The three arrays of a pool's free precession in one pass, each from its
// own source.
template <ProductRule Rule = ProductRule::checked, class C, class F0, class F1, class F2>
[[gnu::always_inline]] inline void multiply_orders(const C* from0, C* x0, const F0 f0,
                                                   const C* from1, C* x1, const F1 f1,
                                                   const C* from2, C* x2, const F2 f2, i64 n) {
  multiply_each<Rule>(n, Multiplied<C, F0>{from0, x0, f0}, Multiplied<C, F1>{from1, x1, f1},
                      Multiplied<C, F2>{from2, x2, f2});
}

template <ProductRule Rule = ProductRule::checked, class C>
inline void multiply_orders(const C* from, C* to, const C* f, i64 n) {
  multiply_orders<Rule>(from, to, FactorArray<C>{f}, n);
}

// In place: x[i] = cmul(x[i], factor of i).
template <class C, class Factors>
  requires(!std::is_pointer_v<Factors>)
[[gnu::always_inline]] inline void multiply_orders(C* x, const Factors f, i64 n) {
  multiply_orders(x, x, f, n);
}
template <class C, class F0, class F1, class F2>
[[gnu::always_inline]] inline void multiply_orders(C* x0, const F0 f0, C* x1, const F1 f1,
                                                   C* x2, const F2 f2, i64 n) {
  multiply_orders(x0, x0, f0, x1, x1, f1, x2, x2, f2, n);
}
template <class C>
inline void multiply_orders(C* x, const C* f, i64 n) {
  multiply_orders(x, x, FactorArray<C>{f}, n);
}

QUORVANE_END
