// exp, sin and cos of floats, correctly rounded (numeric/rounded_math.h).
//
// Each value is first evaluated in double, with a relative error below
// 2^-49, and rounded once to float. That rounding is the correct one unless
// the exact value may lie on the other side of a midpoint between two floats
// than the double does: the float roundings of the double moved down and up
// by 2^-44 of itself then differ. Those arguments (about one in half a
// million), the arguments of subnormal or zero results and non-finite
// arguments take a scalar path in double-double arithmetic (about 100 bits),
// whose result is rounded to float with integers. sin and cos reduce |x| <
// 2^20 in double, larger arguments exactly in integers. tools/check_rounded_math.cpp compares every float argument
// with a reference.
//
// Only IEEE double operations as written (no FMA, no contraction), so every
// width and every processor give the same bits.
#include "numeric/rounded_math.h"

#include <bit>
#include <cstdint>


QUORVANE_BEGIN

namespace rounded {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// --- double-double arithmetic ---------------------------------------------------

// h + l, with h the double nearest the pair's value.
struct Pair {
  double h, l;
};

inline Pair two_sum(double a, double b) {
  const double s = a + b, bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}
// |a| >= |b| or a = 0.
inline Pair fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}
// a b exactly, by Dekker's splitting into halves of 26 bits.
inline Pair two_product(double a, double b) {
  const double p = a * b;
  const double ca = 134217729.0 * a, cb = 134217729.0 * b;
  const double ah = ca - (ca - a), al = a - ah, bh = cb - (cb - b), bl = b - bh;
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}
inline Pair add(Pair a, Pair b) {
  const Pair s = two_sum(a.h, b.h), t = two_sum(a.l, b.l);
  const Pair u = fast_two_sum(s.h, s.l + t.h);
  return fast_two_sum(u.h, u.l + t.l);
}
inline Pair mul(Pair a, Pair b) {
  const Pair p = two_product(a.h, b.h);
  return fast_two_sum(p.h, p.l + (a.h * b.l + a.l * b.h));
}
inline Pair neg(Pair a) { return {-a.h, -a.l}; }

template <int N>
inline Pair horner(const Pair (&c)[N], Pair z) {
  Pair p = c[N - 1];
  for (int i = N - 2; i >= 0; --i) p = add(c[i], mul(p, z));
  return p;
}

// 2^k for -1022 <= k <= 1023.
inline double power_of_two(int k) { return std::bit_cast<double>(u64(k + 1023) << 52); }

// The float nearest h + l (ties to even), subnormals and overflow included,
// by integer arithmetic: no rounding mode or flush flag takes part. h is
// finite, non-zero and normal, the double nearest h + l. The float midpoints
// are doubles, so h + l and h lie on the same side of each, unless h is one:
// then l decides.
float nearest_float(Pair v) {
  const u64 b = std::bit_cast<u64>(v.h);
  const std::uint32_t sign = std::uint32_t(b >> 32) & 0x80000000u;
  const int e = int((b >> 52) & 0x7ff) - 1023;
  if (e >= 128) return std::bit_cast<float>(sign | 0x7f800000u);
  if (e < -150) return std::bit_cast<float>(sign);
  const u64 m = (b & ((u64(1) << 52) - 1)) | (u64(1) << 52);
  const int shift = e >= -126 ? 29 : 29 + (-126 - e);
  u64 q = m >> shift;
  const u64 rem = m & ((u64(1) << shift) - 1), half = u64(1) << (shift - 1);
  const bool l_outward = v.l != 0.0 && ((v.l > 0.0) == (v.h > 0.0));
  if (rem > half || (rem == half && (v.l != 0.0 ? l_outward : (q & 1) != 0))) ++q;
  // A carry into the exponent field gives the next binade, or infinity.
  const std::uint32_t mag = e >= -126 ? std::uint32_t((u64(e + 127) << 23) + (q - (u64(1) << 23)))
                                      : std::uint32_t(q);
  return std::bit_cast<float>(sign | mag);
}

// --- the accurate scalar paths ------------------------------------------------------

// 1/n!, n = 0 .. 25.
constexpr Pair inverse_factorials[] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.0000000000000p-1, 0x0.0p+0},
    {0x1.5555555555555p-3, 0x1.5555555555555p-57},
    {0x1.5555555555555p-5, 0x1.5555555555555p-59},
    {0x1.1111111111111p-7, 0x1.1111111111111p-63},
    {0x1.6c16c16c16c17p-10, -0x1.f49f49f49f49fp-65},
    {0x1.a01a01a01a01ap-13, 0x1.a01a01a01a01ap-73},
    {0x1.a01a01a01a01ap-16, 0x1.a01a01a01a01ap-76},
    {0x1.71de3a556c734p-19, -0x1.c154f8ddc6c00p-73},
    {0x1.27e4fb7789f5cp-22, 0x1.cbbc05b4fa99ap-76},
    {0x1.ae64567f544e4p-26, -0x1.c062e06d1f209p-80},
    {0x1.1eed8eff8d898p-29, -0x1.2aec959e14c06p-83},
    {0x1.6124613a86d09p-33, 0x1.f28e0cc748ebep-87},
    {0x1.93974a8c07c9dp-37, 0x1.05d6f8a2efd1fp-92},
    {0x1.ae7f3e733b81fp-41, 0x1.1d8656b0ee8cbp-97},
    {0x1.ae7f3e733b81fp-45, 0x1.1d8656b0ee8cbp-101},
    {0x1.952c77030ad4ap-49, 0x1.ac981465ddc6cp-103},
    {0x1.6827863b97d97p-53, 0x1.eec01221a8b0bp-107},
    {0x1.2f49b46814157p-57, 0x1.2650f61dbdcb4p-112},
    {0x1.e542ba4020225p-62, 0x1.ea72b4afe3c2fp-120},
    {0x1.71b8ef6dcf572p-66, -0x1.d043ae40c4647p-120},
    {0x1.0ce396db7f853p-70, -0x1.aebcdbd20331cp-124},
    {0x1.761b41316381ap-75, -0x1.3423c7d91404fp-130},
    {0x1.f2cf01972f578p-80, -0x1.9ada5fcc1ab14p-135},
    {0x1.3f3ccdd165fa9p-84, -0x1.58ddadf344487p-139}};

// (-1)^n / (2n + 1)! and (-1)^n / (2n)!, n = 0 .. 15.
constexpr Pair sine_terms[] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {-0x1.5555555555555p-3, -0x1.5555555555555p-57},
    {0x1.1111111111111p-7, 0x1.1111111111111p-63},
    {-0x1.a01a01a01a01ap-13, -0x1.a01a01a01a01ap-73},
    {0x1.71de3a556c734p-19, -0x1.c154f8ddc6c00p-73},
    {-0x1.ae64567f544e4p-26, 0x1.c062e06d1f209p-80},
    {0x1.6124613a86d09p-33, 0x1.f28e0cc748ebep-87},
    {-0x1.ae7f3e733b81fp-41, -0x1.1d8656b0ee8cbp-97},
    {0x1.952c77030ad4ap-49, 0x1.ac981465ddc6cp-103},
    {-0x1.2f49b46814157p-57, -0x1.2650f61dbdcb4p-112},
    {0x1.71b8ef6dcf572p-66, -0x1.d043ae40c4647p-120},
    {-0x1.761b41316381ap-75, 0x1.3423c7d91404fp-130},
    {0x1.3f3ccdd165fa9p-84, -0x1.58ddadf344487p-139},
    {-0x1.d1ab1c2dccea3p-94, -0x1.054d0c78aea14p-149},
    {0x1.259f98b4358adp-103, 0x1.eaf8c39dd9bc5p-157},
    {-0x1.434d2e783f5bcp-113, -0x1.0b87b91be9affp-167}};
constexpr Pair cosine_terms[] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {-0x1.0000000000000p-1, 0x0.0p+0},
    {0x1.5555555555555p-5, 0x1.5555555555555p-59},
    {-0x1.6c16c16c16c17p-10, 0x1.f49f49f49f49fp-65},
    {0x1.a01a01a01a01ap-16, 0x1.a01a01a01a01ap-76},
    {-0x1.27e4fb7789f5cp-22, -0x1.cbbc05b4fa99ap-76},
    {0x1.1eed8eff8d898p-29, -0x1.2aec959e14c06p-83},
    {-0x1.93974a8c07c9dp-37, -0x1.05d6f8a2efd1fp-92},
    {0x1.ae7f3e733b81fp-45, 0x1.1d8656b0ee8cbp-101},
    {-0x1.6827863b97d97p-53, -0x1.eec01221a8b0bp-107},
    {0x1.e542ba4020225p-62, 0x1.ea72b4afe3c2fp-120},
    {-0x1.0ce396db7f853p-70, 0x1.aebcdbd20331cp-124},
    {0x1.f2cf01972f578p-80, -0x1.9ada5fcc1ab14p-135},
    {-0x1.88e85fc6a4e5ap-89, 0x1.71c37ebd16540p-143},
    {0x1.0a18a2635085dp-98, 0x1.b9e2e28e1aa54p-153},
    {-0x1.3932c5047d60ep-108, -0x1.832b7b530a627p-162}};

// The fraction bits of 2/pi, most significant first, after a word of zeros:
// bit j of the sequence has the weight 2^(63 - j).
constexpr u64 two_over_pi_bits[] = {0x0000000000000000, 0xa2f9836e4e441529, 0xfc2757d1f534ddc0,
                                    0xdb6295993c439041, 0xfe5163abdebbc561, 0xb7246e3a424dd2e0,
                                    0x06492eea09d1921c, 0xfe1deb1cb129a73e};

constexpr double shifter = 0x1.8p52;  // x + shifter - shifter: x rounded to an integer
constexpr double inverse_ln2 = 0x1.71547652b82fep+0;
constexpr double two_over_pi = 0x1.45f306dc9c883p-1;

float exp_accurate(float xf) {
  const double x = xf;
  if (x != x) return xf + xf;
  if (x > 89.0) return std::bit_cast<float>(0x7f800000u);
  if (x < -104.0) return 0.0f;
  // x - k ln2 with ln2 in three parts: k times the first (40 bits) is exact,
  // and so is its difference from x.
  const double k = (x * inverse_ln2 + shifter) - shifter;
  const Pair kl2 = two_product(k, -0x1.8432a1b0e2634p-43);
  Pair r = add(Pair{x - k * 0x1.62e42fefa4000p-1, 0.0}, neg(kl2));
  r = add(r, Pair{-(k * 0x1.f97b57a079a19p-103), 0.0});
  const Pair e = horner(inverse_factorials, r);
  const double scale = power_of_two(int(k));
  return nearest_float({e.h * scale, e.l * scale});
}

// x reduced by the nearest multiple of pi/2: x = (4n + q) pi/2 + r, |r| <=
// pi/4 (slightly more), for |x| >= 2^-2, from the bits of 2/pi (Payne and
// Hanek): with x = m 2^e, only the bits of 2/pi from the weight 2^(1 - e) on
// reach x 2/pi modulo 4; 192 of them leave 128 fraction bits exact.
Pair reduce(std::uint32_t magnitude_bits, int* q) {
  const u64 m = (magnitude_bits & 0x7fffffu) | 0x800000u;
  const int e = int(magnitude_bits >> 23) - 127 - 23;
  const int j = e + 62, word = j >> 6, at = j & 63;
  u64 w[3];
  for (int i = 0; i < 3; ++i)
    w[i] = at == 0 ? two_over_pi_bits[word + i]
                   : (two_over_pi_bits[word + i] << at) | (two_over_pi_bits[word + i + 1] >> (64 - at));
  // m (w0 w1 w2) 2^-190; the words above 2^192 are whole multiples of 4.
  const u128 p2 = u128(m) * w[2], p1 = u128(m) * w[1], p0 = u128(m) * w[0];
  const u64 r0 = u64(p2);
  const u128 c1 = (p2 >> 64) + u64(p1);
  const u64 r1 = u64(c1);
  const u64 r2 = u64((c1 >> 64) + (p1 >> 64) + u64(p0));
  const u64 f_hi = (r2 << 2) | (r1 >> 62), f_lo = (r1 << 2) | (r0 >> 62);
  // Read as signed, a fraction of 1/2 or more is the fraction less 1, and the
  // quadrant is one further on.
  *q = int(((r2 >> 62) + (f_hi >> 63)) & 3);
  // The signed fraction to 117 bits, in three exact parts.
  const std::int64_t top = std::int64_t(f_hi);
  const Pair t = add(two_sum(double(top >> 32) * 0x1p-32, double(top & 0xffffffff) * 0x1p-64),
                     Pair{double(std::int64_t(f_lo >> 11)) * 0x1p-117, 0.0});
  return mul(t, Pair{0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54});
}

void sincos_accurate(float xf, float* s, float* c) {
  const std::uint32_t a = std::bit_cast<std::uint32_t>(xf) & 0x7fffffffu;
  if (a >= 0x7f800000u) {
    *s = *c = xf - xf;
    return;
  }
  // |x| < 2^-12: x^2/6 is below half an ulp of x, x^2/2 below half an ulp
  // under 1. A subnormal x is its own sine whether or not inputs are flushed.
  if (a < 0x39800000u) {
    *s = xf;
    *c = 1.0f;
    return;
  }
  int q = 0;
  Pair r{std::bit_cast<float>(a), 0.0};
  if (a >= 0x3e800000u) r = reduce(a, &q);
  const Pair z = mul(r, r);
  const Pair sr = mul(r, horner(sine_terms, z)), cr = horner(cosine_terms, z);
  Pair sv = q & 1 ? cr : sr, cv = q & 1 ? sr : cr;
  if (q & 2) sv = neg(sv);
  if ((q + 1) & 2) cv = neg(cv);
  if (xf < 0.0f) sv = neg(sv);
  *s = nearest_float(sv);
  *c = nearest_float(cv);
}

// --- the quick paths, on a vector of doubles or on one float ----------------------

// The unit's doubles per vector: operations on wider vectors of doubles are
// split by the compiler, and selections on them taken lane by lane.
constexpr int native_doubles = QUORVANE_LANE_WIDTH / 2;

template <int N>
struct DoublesOf {
  typedef double type __attribute__((vector_size(8 * N), aligned(8 * N)));
};
template <int N>
struct WordsOf {
  typedef long long type __attribute__((vector_size(8 * N), aligned(8 * N)));
};
template <int N>
struct FloatsOf {
  typedef float type __attribute__((vector_size(4 * N), aligned(4 * N)));
};
template <int N>
struct IntsOf {
  typedef int type __attribute__((vector_size(4 * N), aligned(4 * N)));
};
template <int N>
struct UnalignedFloatsOf {
  typedef float type __attribute__((vector_size(4 * N), aligned(4)));
};

// N lanes in vectors, selections by bit masks.
template <int N>
struct Pack {
  using F = typename FloatsOf<N>::type;
  using I = typename IntsOf<N>::type;
  using D = typename DoublesOf<N>::type;
  using L = typename WordsOf<N>::type;
  static F load(const float* p) { return *reinterpret_cast<const typename UnalignedFloatsOf<N>::type*>(p); }
  static void store(float* p, F v) { *reinterpret_cast<typename UnalignedFloatsOf<N>::type*>(p) = v; }
  static D widen(F x) { return __builtin_convertvector(x, D); }
  static F narrow(D x) { return __builtin_convertvector(x, F); }
  static D splat(double c) { return c - D{}; }
  static L bits(D x) { return reinterpret_cast<L>(x); }
  static D of_bits(L x) { return reinterpret_cast<D>(x); }
  static L wrapping_difference(L a, L b) {
    typedef unsigned long long U __attribute__((vector_size(8 * N), aligned(8 * N)));
    return reinterpret_cast<L>(reinterpret_cast<U>(a) - reinterpret_cast<U>(b));
  }
  static I float_bits(F x) { return reinterpret_cast<I>(x); }
  static D select(L m, D a, D b) { return of_bits((m & bits(a)) | (~m & bits(b))); }
  static L select(L m, L a, L b) { return (m & a) | (~m & b); }
  static F select(I m, F a, F b) {
    return reinterpret_cast<F>((m & float_bits(a)) | (~m & float_bits(b)));
  }
  static L none(L m) { return ~m; }
  static bool any(L m) {
    long long r = m[0];
    for (int l = 1; l < N; ++l) r |= m[l];
    return r != 0;
  }
  static bool at(L m, int l) { return m[l] != 0; }
  template <class V, class T>
  static void set(V& v, int l, T x) {
    v[l] = x;
  }
};
template <>
struct Pack<1> {
  using F = float;
  using I = bool;
  using D = double;
  using L = bool;
  static F load(const float* p) { return *p; }
  static void store(float* p, F v) { *p = v; }
  static D widen(F x) { return x; }
  static F narrow(D x) { return static_cast<float>(x); }
  static D splat(double c) { return c; }
  static std::int64_t bits(D x) { return std::bit_cast<std::int64_t>(x); }
  static D of_bits(std::int64_t x) { return std::bit_cast<D>(x); }
  static std::int64_t wrapping_difference(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
  }
  static std::int32_t float_bits(F x) { return std::bit_cast<std::int32_t>(x); }
  // By bit masks too: the quadrant's choices are not predictable branches.
  static D select(bool m, D a, D b) {
    const std::int64_t k = -std::int64_t(m);
    return of_bits((k & bits(a)) | (~k & bits(b)));
  }
  static F select(bool m, F a, F b) {
    const std::int32_t k = -std::int32_t(m);
    return std::bit_cast<F>((k & float_bits(a)) | (~k & float_bits(b)));
  }
  static L none(L m) { return !m; }
  static bool any(L m) { return m; }
  static bool at(L m, int) { return m; }
  template <class V, class T>
  static void set(V& v, int, T x) {
    v = x;
  }
};

// Whether rounding y to float may differ from rounding the exact value.
template <int N>
inline typename Pack<N>::L near_midpoint(typename Pack<N>::D y) {
  using P = Pack<N>;
  return typename Pack<N>::L(P::widen(P::narrow(y * (1.0 - 0x1p-44))) !=
                             P::widen(P::narrow(y * (1.0 + 0x1p-44))));
}

template <int N>
void exp_lanes(const float* xp, float* yp) {
  using P = Pack<N>;
  using D = typename P::D;
  using L = typename P::L;
  D x = P::widen(P::load(xp));
  // Beyond these every result is infinity or takes the accurate path; a NaN
  // stays NaN and takes it too.
  x = P::select(L(x > 100.0), P::splat(100.0), x);
  x = P::select(L(x < -110.0), P::splat(-110.0), x);
  // x = k ln2 + r, |r| <= ln2/2: k times ln2's first 42 bits is exact.
  const D t = x * inverse_ln2 + shifter;
  const D k = t - shifter;
  const D r = (x - k * 0x1.62e42fefa3800p-1) - k * 0x1.ef35793c76730p-45;
  // Taylor terms to r^12 (the first left out is below 2^-52), in Estrin's
  // scheme: pairs, then pairs of pairs, a short chain of dependent steps.
  const D r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const D q0 = 1.0 + r, q1 = 0.5 + r * 0x1.5555555555555p-3;
  const D q2 = 0x1.5555555555555p-5 + r * 0x1.1111111111111p-7;
  const D q3 = 0x1.6c16c16c16c17p-10 + r * 0x1.a01a01a01a01ap-13;
  const D q4 = 0x1.a01a01a01a01ap-16 + r * 0x1.71de3a556c734p-19;
  const D q5 = 0x1.27e4fb7789f5cp-22 + r * 0x1.ae64567f544e4p-26;
  const D u0 = (q0 + q1 * r2) + (q2 + q3 * r2) * r4;
  const D u1 = (q4 + q5 * r2) + r4 * 0x1.1eed8eff8d898p-29;
  const D p = u0 + u1 * r8;
  const D y = p * P::of_bits((P::bits(t) - P::bits(P::splat(shifter)) + 1023) << 52);
  // Below -87 the result is subnormal or zero: rounded with integers.
  const L hard = near_midpoint<N>(y) | L(x < -87.0);
  P::store(yp, P::narrow(y));
  if (__builtin_expect(P::any(hard), 0))
    for (int l = 0; l < N; ++l)
      if (P::at(hard, l)) yp[l] = exp_accurate(xp[l]);
}

template <int N>
void sincos_lanes(const float* xp, float* sp, float* cp) {
  using P = Pack<N>;
  using D = typename P::D;
  using L = typename P::L;
  const typename P::F xf = P::load(xp);
  const D x = P::widen(xf);
  // x = k pi/2 + r, with pi/2 in three parts of which k times the first two
  // (33 bits each) is exact for |k| < 2^20: enough for |x| < 2^20.
  const D t = x * two_over_pi + shifter;
  const D k = t - shifter;
  // Only the quadrant's two low bits count; where the exact reduction takes
  // over (or x is not finite) the difference means nothing, so it wraps.
  auto q = P::wrapping_difference(P::bits(t), P::bits(P::splat(shifter))) & 3;
  D r = ((x - k * 0x1.921fb54400000p+0) - k * 0x1.0b4611a600000p-34) - k * 0x1.3198a2e037073p-69;
  const auto magnitude = P::bits(x) & 0x7fffffffffffffff;
  const L quick = L(P::of_bits(magnitude) < 0x1p20);
  const L finite = L(magnitude < 0x7ff0000000000000);
  // Larger arguments: the exact reduction, lane by lane.
  if (__builtin_expect(P::any(P::none(quick) & finite), 0)) {
    for (int l = 0; l < N; ++l) {
      if (P::at(quick, l) || !P::at(finite, l)) continue;
      int ql;
      const Pair rl = reduce(std::bit_cast<std::uint32_t>(xp[l]) & 0x7fffffffu, &ql);
      const bool negative = xp[l] < 0.0f;
      P::set(r, l, negative ? -rl.h : rl.h);
      P::set(q, l, negative ? -ql : ql);
    }
  }
  const D z = r * r;
  // Taylor terms to r^15 and r^16 (the first left out is below 2^-54), in
  // Estrin's scheme.
  const D z2 = z * z, z4 = z2 * z2;
  const D ps = ((-0x1.5555555555555p-3 + z * 0x1.1111111111111p-7) +
                (-0x1.a01a01a01a01ap-13 + z * 0x1.71de3a556c734p-19) * z2) +
               ((-0x1.ae64567f544e4p-26 + z * 0x1.6124613a86d09p-33) + z2 * -0x1.ae7f3e733b81fp-41) * z4;
  const D sr = r + r * (z * ps);
  const D pc = ((-0.5 + z * 0x1.5555555555555p-5) + (-0x1.6c16c16c16c17p-10 + z * 0x1.a01a01a01a01ap-16) * z2) +
               ((-0x1.27e4fb7789f5cp-22 + z * 0x1.1eed8eff8d898p-29) +
                (-0x1.93974a8c07c9dp-37 + z * 0x1.ae7f3e733b81fp-45) * z2) * z4;
  const D cr = 1.0 + z * pc;
  // Quadrant q: sin x = (sin r, cos r, -sin r, -cos r), cos x one quadrant on.
  const L odd = L((q & 1) != 0);
  D sv = P::select(odd, cr, sr), cv = P::select(odd, sr, cr);
  sv = P::select(L((q & 2) != 0), -sv, sv);
  cv = P::select(L(((q + 1) & 2) != 0), -cv, cv);
  const L hard = P::none(finite) | near_midpoint<N>(sv) | near_midpoint<N>(cv);
  // |x| < 2^-12: sin x rounds to x, which a flushed subnormal x would lose.
  const auto tiny = typename P::I((P::float_bits(xf) & 0x7fffffff) < 0x39800000);
  P::store(sp, P::select(tiny, xf, P::narrow(sv)));
  P::store(cp, P::narrow(cv));
  if (__builtin_expect(P::any(hard), 0))
    for (int l = 0; l < N; ++l)
      if (P::at(hard, l)) sincos_accurate(xp[l], &sp[l], &cp[l]);
}

// W lanes in vectors of the unit's doubles.
template <int W>
constexpr int chunk = W < native_doubles ? W : native_doubles;

}  // namespace

float expf(float x) {
  float y;
  exp_lanes<1>(&x, &y);
  return y;
}
void sincosf(float x, float* s, float* c) { sincos_lanes<1>(&x, s, c); }
float sinf(float x) {
  float s, c;
  sincos_lanes<1>(&x, &s, &c);
  return s;
}
float cosf(float x) {
  float s, c;
  sincos_lanes<1>(&x, &s, &c);
  return c;
}

template <int W>
void expf(const float* x, float* y) {
  for (int i = 0; i < W; i += chunk<W>) exp_lanes<chunk<W>>(x + i, y + i);
}
template <int W>
void sincosf(const float* x, float* s, float* c) {
  for (int i = 0; i < W; i += chunk<W>) sincos_lanes<chunk<W>>(x + i, s + i, c + i);
}
template <int W>
void sinf(const float* x, float* y) {
  float c[W];
  sincosf<W>(x, y, c);
}
template <int W>
void cosf(const float* x, float* y) {
  float s[W];
  sincosf<W>(x, s, y);
}

QUORVANE_ROUNDED_WIDTHS()

}  // namespace rounded

QUORVANE_END
