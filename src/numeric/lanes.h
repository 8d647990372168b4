// Work items in vector lanes: number families whose numbers hold W work items
// at once, one per lane, beside Primal and Tangent.
//
//   PrimalLanes<W>   LaneReal<W> / LaneComplex<W>              W forward runs
//   TangentLanes<W>  Dual<LaneReal<W>> / Dual<LaneComplex<W>>  W forward-mode runs
//
// A lane complex keeps its real and imaginary parts in two vectors, a lane
// dual its values and tangents in two numbers. Every operation does in each
// lane what the one-item code does with floats, operands and association as
// written there and no FMA, so each lane holds that code's bits. Where the
// one-item code branches on a value the lanes select per lane (washout_clamp,
// abs_of, the exact complex product); exp, sin and cos take all lanes at once
// (correctly rounded, so each lane holds the one-item result); other scalar
// functions are called lane by lane with the same scalar call, once for each
// run of lanes with the same argument.
//
// A lane real moves to and from W floats at any alignment (load, store), is
// built lane by lane in registers (from) and read a lane at a time (lane);
// lane_sum adds its lanes in lane order. LaneDouble<W> is the same number
// over doubles, for the steps the one-item code computes in double.
#pragma once

#include <immintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "numeric/complex.h"
#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/kept_turns.h"
#include "numeric/number.h"

QUORVANE_BEGIN

namespace lanes {

// The alignment is spelled out: GCC gives a vector type declared in a
// template the alignment of 16 bytes, yet moves it with aligned instructions.
template <int W, class T = float>
struct VectorOf {
  typedef T type __attribute__((vector_size(sizeof(T) * W), aligned(sizeof(T) * W)));
};
template <int W, class T = float>
using Vector = typename VectorOf<W, T>::type;
template <int W>
using Mask = decltype(Vector<W>{} != Vector<W>{});

// Whether any lane of a comparison result is set: one test of the unit's
// own vector width, halves where a vector is wider than the unit's.
template <int W>
inline bool any(Mask<W> m) {
  if constexpr (W == 4) {
    return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0;
#if QUORVANE_LANE_WIDTH >= 8
  } else if constexpr (W == 8) {
    return _mm256_movemask_ps(reinterpret_cast<__m256>(m)) != 0;
#endif
#if QUORVANE_LANE_WIDTH >= 16
  } else if constexpr (W == 16) {
    const __m512i v = reinterpret_cast<__m512i>(m);
    return _mm512_test_epi32_mask(v, v) != 0;
#endif
  } else {
    Mask<W / 2> lo, hi;
    std::memcpy(&lo, &m, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&m) + sizeof lo, sizeof hi);
    return any<W / 2>(lo | hi);
  }
}

template <int W>
inline bool all(Mask<W> m) {
  return !any<W>(~m);
}

// The lanes of this unit's vectors: the width its lane kernels run at.
inline constexpr int native_width = QUORVANE_LANE_WIDTH;
static_assert(native_width == 4 || native_width == 8 || native_width == 16);

// W consecutive floats (or doubles) at any alignment, and back. The access
// is typed (a vector of T), not a byte copy, so that the compiler knows it
// leaves everything but T alone.
template <int W, class T>
struct UnalignedOf {
  typedef T type __attribute__((vector_size(sizeof(T) * W), aligned(sizeof(T))));
};
template <int W, class T>
inline Vector<W, T> load(const T* p) {
  return *reinterpret_cast<const typename UnalignedOf<W, T>::type*>(p);
}
template <int W, class T>
inline void store(T* p, Vector<W, T> v) {
  *reinterpret_cast<typename UnalignedOf<W, T>::type*>(p) = v;
}

// The lanes of lo, then those of hi.
template <int W, class T, int... L>
inline Vector<2 * W, T> joined(Vector<W, T> lo, Vector<W, T> hi,
                               std::integer_sequence<int, L...>) {
  return __builtin_shufflevector(lo, hi, L...);
}
template <int W, class T>
inline Vector<2 * W, T> joined(Vector<W, T> lo, Vector<W, T> hi) {
  return joined<W, T>(lo, hi, std::make_integer_sequence<int, 2 * W>{});
}

// Lanes k * l + o (l = 0 .. W - 1) of the 2W floats a, b: the even (o = 0)
// or odd (o = 1) ones with k = 2.
template <int W, int O, int... L>
inline Vector<W> pick_strided(Vector<W> a, Vector<W> b, std::integer_sequence<int, L...>) {
  return __builtin_shuffle(a, b, Mask<W>{(2 * L + O)...});
}
// Lanes l / 2 of a (l even) and of b (l odd), from lane h * W / 2 on: the
// interleaving of the halves h of a and b.
template <int W, int H, int... L>
inline Vector<W> zip_half(Vector<W> a, Vector<W> b, std::integer_sequence<int, L...>) {
  return __builtin_shuffle(a, b, Mask<W>{((L % 2) * W + H * W / 2 + L / 2)...});
}

// The even and odd floats of 2W consecutive ones: the parts of W pairs.
template <int W>
inline void deinterleave(Vector<W> lo, Vector<W> hi, Vector<W>* even, Vector<W>* odd) {
  constexpr auto l = std::make_integer_sequence<int, W>{};
  *even = pick_strided<W, 0>(lo, hi, l);
  *odd = pick_strided<W, 1>(lo, hi, l);
}
// W pairs (even[l], odd[l]) as 2W consecutive floats.
template <int W>
inline void interleave(Vector<W> even, Vector<W> odd, Vector<W>* lo, Vector<W>* hi) {
  constexpr auto l = std::make_integer_sequence<int, W>{};
  *lo = zip_half<W, 0>(even, odd, l);
  *hi = zip_half<W, 1>(even, odd, l);
}

// Lane l = f(l), built in registers: writing the lanes to memory one by one
// and reading them back as a vector would stall on store-to-load forwarding
// (the lane values mostly come straight from memory or a libm call). The
// empty asm keeps each lane in a register, so the compiler does not fold the
// build back into a vector load.
template <int W, class T, class F>
[[gnu::always_inline]] inline Vector<W, T> built(F f) {
  static_assert(W % 4 == 0);
  if constexpr (W == 4) {
    T v0 = f(0), v1 = f(1), v2 = f(2), v3 = f(3);
    asm("" : "+x"(v0), "+x"(v1), "+x"(v2), "+x"(v3));
    return Vector<4, T>{v0, v1, v2, v3};
  } else {
    const Vector<W / 2, T> lo = built<W / 2, T>(f);
    const Vector<W / 2, T> hi = built<W / 2, T>([&](int l) { return f(W / 2 + l); });
    return joined<W / 2, T>(lo, hi);
  }
}

// out[l] = f(a[l]) for every lane, except that a lane whose argument has the
// bits of the lane before it takes that lane's result: f is a library
// function, deterministic, so this only saves calls (the work items of one
// batch often share an input, and absent lanes repeat the last item's).
template <int W, class T, class Out, class F>
inline void each_distinct(const T (&a)[W], Out (&out)[W], F f) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t> bits[W];
  std::memcpy(bits, a, sizeof bits);
  out[0] = f(a[0]);
  for (int l = 1; l < W; ++l) out[l] = bits[l] == bits[l - 1] ? out[l - 1] : f(a[l]);
}

}  // namespace lanes

// W reals of type T (float or double), one per lane.
template <class T, int W>
struct LaneNumber {
  using V = lanes::Vector<W, T>;
  V x;

  LaneNumber() = default;
  // c in every lane; c - 0 is c for every T, -0 included.
  LaneNumber(T c) : x(c - V{}) {}
  static LaneNumber of(V v) {
    LaneNumber r;
    r.x = v;
    return r;
  }
  // W consecutive values, any alignment.
  static LaneNumber load(const T* p) { return of(lanes::load<W>(p)); }
  void store(T* p) const { lanes::store<W>(p, x); }
  // Lane l = f(l), in registers (lanes::built).
  template <class F>
  [[gnu::always_inline]] static LaneNumber from(F f) {
    return of(lanes::built<W, T>(f));
  }

  friend LaneNumber operator+(LaneNumber a, LaneNumber b) { return of(a.x + b.x); }
  friend LaneNumber operator-(LaneNumber a, LaneNumber b) { return of(a.x - b.x); }
  friend LaneNumber operator*(LaneNumber a, LaneNumber b) { return of(a.x * b.x); }
  friend LaneNumber operator/(LaneNumber a, LaneNumber b) { return of(a.x / b.x); }
  friend LaneNumber operator-(LaneNumber a) { return of(-a.x); }
  LaneNumber& operator+=(LaneNumber b) { return *this = *this + b; }
  LaneNumber& operator-=(LaneNumber b) { return *this = *this - b; }
  LaneNumber& operator*=(LaneNumber b) { return *this = *this * b; }
};
template <int W>
using LaneReal = LaneNumber<float, W>;
// The three-pool longitudinal propagator, which one item computes in double,
// runs its arithmetic on W doubles at once.
template <int W>
using LaneDouble = LaneNumber<double, W>;

template <int W>
struct LaneComplex {
  using V = lanes::Vector<W>;
  V re, im;

  LaneComplex() = default;
  LaneComplex(cfloat c) : re(c.real() - V{}), im(c.imag() - V{}) {}
  static LaneComplex of(V r, V i) {
    LaneComplex z;
    z.re = r;
    z.im = i;
    return z;
  }

  friend LaneComplex operator+(LaneComplex a, LaneComplex b) { return of(a.re + b.re, a.im + b.im); }
  friend LaneComplex operator-(LaneComplex a, LaneComplex b) { return of(a.re - b.re, a.im - b.im); }
  friend LaneComplex operator-(LaneComplex a) { return of(-a.re, -a.im); }
  // The exact product of cmul (numeric/complex.h), lane by lane.
  friend LaneComplex operator*(LaneComplex a, LaneComplex b) { return cmul(a, b); }
  LaneComplex& operator+=(LaneComplex b) { return *this = *this + b; }

  // (ac - bd, ad + bc); a lane whose two parts are both NaN takes the
  // scalar product's Annex G recovery.
  friend LaneComplex cmul(LaneComplex x, LaneComplex y) {
    LaneComplex z = of(x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re);
    // A lane needs it only where the real part is NaN (the rest is checked there).
    if (__builtin_expect(lanes::any<W>(z.re != z.re), 0)) recover(x, y, z);
    return z;
  }
  // Out of line, and no lane of a mask read: the common path keeps the
  // comparison above whole.
  [[gnu::noinline, gnu::cold]] static void recover(const LaneComplex& x, const LaneComplex& y,
                                                   LaneComplex& z) {
    for (int l = 0; l < W; ++l) {
      if (!(std::isnan(z.re[l]) && std::isnan(z.im[l]))) continue;
      const cfloat r = detail::recover_product(x.re[l], x.im[l], y.re[l], y.im[l]);
      z.re[l] = r.real();
      z.im[l] = r.imag();
    }
  }
  // The plain formula alone: exact where no lane has both parts NaN.
  friend LaneComplex plain_product(LaneComplex x, LaneComplex y) {
    return of(x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re);
  }
  friend LaneComplex conj(LaneComplex a) { return of(a.re, -a.im); }
};

template <int W>
struct PrimalLanes {
  using Real = LaneReal<W>;
  using Complex = LaneComplex<W>;
  static constexpr int width = W;
};

template <int W>
struct TangentLanes {
  using Real = Dual<LaneReal<W>>;
  using Complex = Dual<LaneComplex<W>>;
  static constexpr int width = W;
};

template <int W>
struct FamilyOfT<LaneReal<W>> : MemberOf<PrimalLanes<W>> {};
template <int W>
struct FamilyOfT<LaneComplex<W>> : MemberOf<PrimalLanes<W>> {};
template <int W>
struct FamilyOfT<Dual<LaneReal<W>>> : MemberOf<TangentLanes<W>> {};
template <int W>
struct FamilyOfT<Dual<LaneComplex<W>>> : MemberOf<TangentLanes<W>> {};

// The lane family of the same kind as a one-item family.
template <class N, int W>
struct LanesOfFamilyT;
template <int W>
struct LanesOfFamilyT<Primal, W> {
  using type = PrimalLanes<W>;
};
template <int W>
struct LanesOfFamilyT<Tangent, W> {
  using type = TangentLanes<W>;
};
template <class N, int W>
using LanesOfFamily = typename LanesOfFamilyT<N, W>::type;

template <class T>
inline constexpr int lane_width_v = 1;
template <class T, int W>
inline constexpr int lane_width_v<LaneNumber<T, W>> = W;
template <int W>
inline constexpr int lane_width_v<LaneComplex<W>> = W;
template <class T>
inline constexpr int lane_width_v<Dual<T>> = lane_width_v<T>;

// --- one lane as a one-item number -----------------------------------------------

template <class T, int W>
inline T lane(LaneNumber<T, W> x, int l) { return x.x[l]; }
template <int W>
inline cfloat lane(LaneComplex<W> z, int l) { return cfloat(z.re[l], z.im[l]); }
template <class T>
inline auto lane(const Dual<T>& x, int l) -> Dual<decltype(lane(x.v, l))> {
  return {lane(x.v, l), lane(x.t, l)};
}

template <class T, int W>
inline void set_lane(LaneNumber<T, W>& x, int l, T v) { x.x[l] = v; }
template <int W>
inline void set_lane(LaneComplex<W>& z, int l, cfloat v) {
  z.re[l] = v.real();
  z.im[l] = v.imag();
}
template <class T, class S>
inline void set_lane(Dual<T>& x, int l, const Dual<S>& v) {
  set_lane(x.v, l, v.v);
  set_lane(x.t, l, v.t);
}

// Records G<T> whose fields are all of the one number type T (the
// propagators and their gradients), set lane by lane field by field.
template <template <class> class G>
inline constexpr bool is_lane_record = false;
template <template <class> class G, class T, class S>
  requires is_lane_record<G>
inline void set_lane(G<T>& g, int l, const G<S>& h) {
  constexpr std::size_t n = sizeof(G<S>) / sizeof(S);
  static_assert(sizeof(G<S>) == n * sizeof(S) && sizeof(G<T>) == n * sizeof(T));
  const auto from = std::bit_cast<std::array<S, n>>(h);
  auto to = std::bit_cast<std::array<T, n>>(g);
  for (std::size_t i = 0; i < n; ++i) set_lane(to[i], l, from[i]);
  g = std::bit_cast<G<T>>(to);
}

template <class T>
inline constexpr bool is_lane_number = false;
template <class T, int W>
inline constexpr bool is_lane_number<LaneNumber<T, W>> = true;

// out = f(lane l of x...) for every lane l: a one-item function on a lane
// batch, each lane's inputs taken out and its results put back. Of a lone
// lane real, f runs once for each run of lanes with the same argument bits
// (lanes::each_distinct): every f is a pure function of its argument's bits
// (a library call, a table lookup), so this only saves calls. A lone lane
// complex goes to memory as complex numbers by two shuffles and comes back
// by two, so that no call waits on a value put together from two stores.
template <class Out, class F, class X0, class... X>
inline Out lane_by_lane(F f, const X0& x0, const X&... x) {
  constexpr int W = lane_width_v<X0>;
  if constexpr (sizeof...(X) == 0 && is_lane_number<X0> && std::is_same_v<Out, X0>) {
    using T = std::remove_cvref_t<decltype(lane(x0, 0))>;
    T in[W], out[W];
    x0.store(in);
    lanes::each_distinct(in, out, f);
    return Out::from([&](int l) { return out[l]; });
  } else if constexpr (sizeof...(X) == 0 && std::is_same_v<X0, LaneComplex<W>> &&
                       std::is_same_v<Out, X0>) {
    using V = lanes::Vector<W>;
    alignas(64) cfloat in[W], out[W];
    V a, b;
    lanes::interleave<W>(x0.re, x0.im, &a, &b);
    std::memcpy(static_cast<void*>(in), &a, sizeof a);
    std::memcpy(static_cast<void*>(in + W / 2), &b, sizeof b);
    for (int l = 0; l < W; ++l) out[l] = f(in[l]);
    std::memcpy(&a, out, sizeof a);
    std::memcpy(&b, out + W / 2, sizeof b);
    V re, im;
    lanes::deinterleave<W>(a, b, &re, &im);
    return LaneComplex<W>::of(re, im);
  } else {
    Out out{};
    for (int l = 0; l < W; ++l) set_lane(out, l, f(lane(x0, l), lane(x, l)...));
    return out;
  }
}

// --- a row wider than the unit's vectors, part by part ---------------------------------

// A row of lane reals wider than the unit's vectors is taken as parts of the
// unit's own width (lanes h P .. h P + P - 1 of part h, P = part_width<W>),
// so that a loop over such rows runs at the unit's width.
namespace lanes {
template <int W>
inline constexpr int part_width = W > native_width ? native_width : W;
template <int W>
inline constexpr int n_parts = W / part_width<W>;
}  // namespace lanes

template <int W>
inline LaneReal<lanes::part_width<W>> part(const LaneReal<W>& x, int h) {
  constexpr int P = lanes::part_width<W>;
  return LaneReal<P>::load(reinterpret_cast<const float*>(&x) + h * P);
}
template <class T>
inline auto part(const Dual<T>& x, int h) -> Dual<decltype(part(x.v, h))> {
  return {part(x.v, h), part(x.t, h)};
}

template <int W>
inline void set_part(LaneReal<W>& x, int h, LaneReal<lanes::part_width<W>> v) {
  v.store(reinterpret_cast<float*>(&x) + h * lanes::part_width<W>);
}
template <class T, class S>
inline void set_part(Dual<T>& x, int h, const Dual<S>& v) {
  set_part(x.v, h, v.v);
  set_part(x.t, h, v.t);
}

// --- products -------------------------------------------------------------------

template <int W>
inline LaneComplex<W> rmul(LaneReal<W> s, LaneComplex<W> z) {
  return LaneComplex<W>::of(s.x * z.re, s.x * z.im);
}
// A float times a lane complex: the float in every lane.
template <int W>
inline LaneComplex<W> rmul(float s, LaneComplex<W> z) {
  return rmul(LaneReal<W>(s), z);
}
template <int W>
inline Dual<LaneComplex<W>> cmul(Dual<LaneComplex<W>> a, Dual<LaneComplex<W>> b) {
  return a * b;
}
template <int W>
inline Dual<LaneComplex<W>> cmul(Dual<LaneComplex<W>> a, LaneComplex<W> b) {
  return a * b;
}
template <int W>
inline Dual<LaneComplex<W>> cmul(LaneComplex<W> a, Dual<LaneComplex<W>> b) {
  return a * b;
}
template <int W>
[[gnu::always_inline]] inline Dual<LaneComplex<W>> plain_product(Dual<LaneComplex<W>> a,
                                                               Dual<LaneComplex<W>> b) {
  return {plain_product(a.v, b.v), plain_product(a.t, b.v) + plain_product(a.v, b.t)};
}

// The parts of a dual product taken one at a time, for loops that keep no
// whole dual of wide lanes: the tangent of plain_product(a, b) from a and the
// value and tangent of b, a.t b.v + a.v b.t ...
template <int W>
inline LaneComplex<W> product_tangent(LaneComplex<W> av, LaneComplex<W> at, LaneComplex<W> bv,
                                      LaneComplex<W> bt) {
  return plain_product(at, bv) + plain_product(av, bt);
}
template <int W>
inline LaneComplex<W> product_tangent(const Dual<LaneComplex<W>>& a, LaneComplex<W> bv,
                                      LaneComplex<W> bt) {
  return product_tangent(a.v, a.t, bv, bt);
}
// ... the tangent of rmul(s, z), s.t z.v + s.v z.t ...
template <int W>
inline LaneComplex<W> scaled_tangent(const Dual<LaneReal<W>>& s, LaneComplex<W> zv,
                                     LaneComplex<W> zt) {
  return rmul(s.t, zv) + rmul(s.v, zt);
}

// ... and the value and tangent stored vector by vector, not as whole parts.
template <int W>
inline void store_parts(Dual<LaneComplex<W>>& x, LaneComplex<W> v, LaneComplex<W> t) {
  x.v.re = v.re;
  x.v.im = v.im;
  x.t.re = t.re;
  x.t.im = t.im;
}
template <int W>
inline void store_parts(Dual<LaneReal<W>>& x, LaneReal<W> v, LaneReal<W> t) {
  x.v.x = v.x;
  x.t.x = t.x;
}

// A real dual times a complex dual, and a primal real times a complex dual:
// each part of the complex operand scaled, as on scalar duals.
template <int W>
inline Dual<LaneComplex<W>> rmul(Dual<LaneReal<W>> s, Dual<LaneComplex<W>> z) {
  return {rmul(s.v, z.v), rmul(s.t, z.v) + rmul(s.v, z.t)};
}
template <int W>
inline Dual<LaneComplex<W>> rmul(LaneReal<W> s, Dual<LaneComplex<W>> z) {
  return {rmul(s, z.v), rmul(s, z.t)};
}
template <int W>
inline Dual<LaneComplex<W>> rmul(float s, Dual<LaneComplex<W>> z) {
  return rmul(LaneReal<W>(s), z);
}
template <int W>
inline Dual<LaneComplex<W>> rmul(Dual<LaneReal<W>> s, LaneComplex<W> z) {
  return {rmul(s.v, z), rmul(s.t, z)};
}
template <int W>
inline Dual<LaneComplex<W>> conj(Dual<LaneComplex<W>> a) {
  return {conj(a.v), conj(a.t)};
}

template <int W>
inline LaneComplex<W> complex_of(LaneReal<W> re, LaneReal<W> im) {
  return LaneComplex<W>::of(re.x, im.x);
}
template <int W>
inline Dual<LaneComplex<W>> complex_of(Dual<LaneReal<W>> re, Dual<LaneReal<W>> im) {
  return {complex_of(re.v, im.v), complex_of(re.t, im.t)};
}
template <int W>
inline LaneReal<W> value_of(LaneReal<W> x) {
  return x;
}
template <int W>
inline LaneComplex<W> value_of(LaneComplex<W> z) { return z; }
// sign_of in every lane: 0 at 0 and at NaN.
template <int W>
inline LaneReal<W> sign_of(LaneReal<W> v) {
  using V = lanes::Vector<W>;
  const V one = 1.0f - V{};
  return LaneReal<W>::of(v.x > 0.0f ? one : (v.x < 0.0f ? -one : V{}));
}
template <int W>
inline LaneReal<W> real_of(LaneComplex<W> z) { return LaneReal<W>::of(z.re); }
template <int W>
inline LaneReal<W> imag_of(LaneComplex<W> z) { return LaneReal<W>::of(z.im); }
template <int W>
inline Dual<LaneReal<W>> real_of(Dual<LaneComplex<W>> z) { return {real_of(z.v), real_of(z.t)}; }
template <int W>
inline Dual<LaneReal<W>> imag_of(Dual<LaneComplex<W>> z) { return {imag_of(z.v), imag_of(z.t)}; }

template <int W>
inline void add_real(LaneComplex<W>& z, LaneReal<W> r) { z.re = r.x + z.re; }
template <int W>
inline void add_real(Dual<LaneComplex<W>>& z, Dual<LaneReal<W>> r) {
  add_real(z.v, r.v);
  add_real(z.t, r.t);
}

// --- functions, lane by lane --------------------------------------------------------

// sincosf of one float, kept by its bits in the running task's table
// (numeric/kept_turns.h): a kept pair is the function's own result, so only
// calls are saved.
inline void kept_sincos(float x, float* s, float* c) {
  KeptTurns* const kept = kept_turns;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  if (!kept || (bits & 0x7f800000u) == 0x7f800000u) return rounded::sincosf(x, s, c);
  const std::uint32_t i = (bits * 0x9e3779b1u) >> (32 - KeptTurns::index_bits);
  if (kept->key[i] != ~bits) {
    rounded::sincosf(x, &kept->s[i], &kept->c[i]);
    kept->key[i] = ~bits;
  }
  *s = kept->s[i];
  *c = kept->c[i];
}

// sincosf, expf, sinf and cosf of all lanes at once: the one-item functions'
// correctly rounded results (numeric/rounded_math.h), the same at every width.
// Lanes that all hold one value (a per-step phase) take one kept call.
template <int W>
inline void sincos_of(LaneReal<W> a, LaneReal<W>* s, LaneReal<W>* c) {
  float x[W], sv[W], cv[W];
  a.store(x);
  std::uint32_t bits[W], differ = 0;
  std::memcpy(bits, x, sizeof bits);
  for (int l = 1; l < W; ++l) differ |= bits[l] ^ bits[0];
  if (differ == 0) {
    kept_sincos(x[0], &sv[0], &cv[0]);
    for (int l = 1; l < W; ++l) {
      sv[l] = sv[0];
      cv[l] = cv[0];
    }
  } else {
    rounded::sincosf<W>(x, sv, cv);
  }
  *s = LaneReal<W>::load(sv);
  *c = LaneReal<W>::load(cv);
}

// y = g(x) of all lanes at once, g one of the W-lane functions above.
template <int W, class G>
inline LaneReal<W> all_lanes_of(LaneReal<W> a, G g) {
  float x[W], y[W];
  a.store(x);
  g(x, y);
  return LaneReal<W>::load(y);
}

template <int W>
inline LaneReal<W> exp_of(LaneReal<W> a) {
  return all_lanes_of(a, [](const float* x, float* y) { rounded::expf<W>(x, y); });
}
template <int W>
inline Dual<LaneReal<W>> exp_of(Dual<LaneReal<W>> a) {
  const LaneReal<W> e = exp_of(a.v);
  return {e, a.t * e};
}

template <int W>
inline LaneReal<W> cos(LaneReal<W> a) {
  return all_lanes_of(a, [](const float* x, float* y) { rounded::cosf<W>(x, y); });
}
template <int W>
inline LaneReal<W> sin(LaneReal<W> a) {
  return all_lanes_of(a, [](const float* x, float* y) { rounded::sinf<W>(x, y); });
}

// The sum of lanes 0 .. n - 1 in lane order, from +0.0.
template <int W>
inline float lane_sum(LaneReal<W> x, int n) {
  float a[W];
  x.store(a);
  float s = 0.0f;
  for (int l = 0; l < n; ++l) s += a[l];
  return s;
}

// --- non-smooth points, per lane -------------------------------------------------------

template <int W>
inline LaneReal<W> select(lanes::Mask<W> m, LaneReal<W> a, LaneReal<W> b) {
  return LaneReal<W>::of(m ? a.x : b.x);
}
template <int W>
inline Dual<LaneReal<W>> select(lanes::Mask<W> m, Dual<LaneReal<W>> a, Dual<LaneReal<W>> b) {
  return {select(m, a.v, b.v), select(m, a.t, b.t)};
}

template <int W>
inline lanes::Mask<W> is_exact_zero(LaneReal<W> a) { return a.x == 0.0f; }
template <int W>
inline lanes::Mask<W> is_exact_zero(Dual<LaneReal<W>> a) {
  return (a.v.x == 0.0f) & (a.t.x == 0.0f);
}

// fabs: the sign bit cleared.
template <int W>
inline LaneReal<W> abs_of(LaneReal<W> x) {
  using M = lanes::Mask<W>;
  return LaneReal<W>::of(reinterpret_cast<lanes::Vector<W>>(reinterpret_cast<M>(x.x) & 0x7fffffff));
}
template <int W>
inline Dual<LaneReal<W>> abs_of(Dual<LaneReal<W>> x) {
  const auto pos = x.v.x > 0.0f, neg = x.v.x < 0.0f;
  const LaneReal<W> t = LaneReal<W>::of(pos ? x.t.x : (neg ? -x.t.x : 0.0f * x.t.x));
  return {abs_of(x.v), t};
}

template <int W>
inline LaneReal<W> washout_clamp(LaneReal<W> x) {
  using V = lanes::Vector<W>;
  const V one = 1.0f - V{};
  return LaneReal<W>::of(1.0f - (one < x.x ? one : x.x));
}
template <int W>
inline Dual<LaneReal<W>> washout_clamp(Dual<LaneReal<W>> x) {
  const lanes::Mask<W> full = x.v.x >= 1.0f;
  const Dual<LaneReal<W>> r = 1.0f - x;
  return {select(full, LaneReal<W>(0.0f), r.v), select(full, LaneReal<W>(0.0f), r.t)};
}
template <int W>
inline lanes::Mask<W> below_one(LaneReal<W> x) {
  return x.x < 1.0f;
}
template <int W>
inline lanes::Mask<W> below_one(Dual<LaneReal<W>> x) {
  return x.v.x < 1.0f;
}

// One-item numbers: a bool is a one-lane mask.
template <class R>
  requires(lane_width_v<R> == 1)
inline R select(bool m, R a, R b) {
  return m ? a : b;
}
inline bool all_lanes(bool m) { return m; }
// The mask type of a real number: bool for one item, a lane mask for lanes.
template <class R>
using MaskOf = decltype(is_exact_zero(std::declval<R>()));
template <class M>
  requires(!std::is_same_v<M, bool>)
inline bool all_lanes(M m) {
  return lanes::all<sizeof(M) / sizeof(int)>(m);
}

// --- lanes in double ------------------------------------------------------------------

// Exact in every lane, as widen(float).
template <int W>
inline LaneDouble<W> widen(LaneReal<W> a) {
  return LaneDouble<W>::of(__builtin_convertvector(a.x, typename LaneDouble<W>::V));
}
template <int W>
inline Dual<LaneDouble<W>> widen(Dual<LaneReal<W>> a) {
  return {widen(a.v), widen(a.t)};
}
// Rounded to nearest in every lane, as narrow(double).
template <int W>
inline LaneReal<W> narrow(LaneDouble<W> a) {
  return LaneReal<W>::of(__builtin_convertvector(a.x, lanes::Vector<W>));
}
template <int W>
inline Dual<LaneReal<W>> narrow(Dual<LaneDouble<W>> a) {
  return {narrow(a.v), narrow(a.t)};
}

// exp of every lane, the one-item call.
template <int W>
inline LaneDouble<W> exp_of(LaneDouble<W> a) {
  return lane_by_lane<LaneDouble<W>>([](double x) { return std::exp(x); }, a);
}
template <int W>
inline Dual<LaneDouble<W>> exp_of(Dual<LaneDouble<W>> a) {
  const LaneDouble<W> e = exp_of(a.v);
  return {e, a.t * e};
}

template <int W>
inline typename LaneDouble<W>::V value_of(LaneDouble<W> x) {
  return x.x;
}
template <int W>
inline typename LaneDouble<W>::V value_of(Dual<LaneDouble<W>> x) {
  return x.v.x;
}

QUORVANE_END
