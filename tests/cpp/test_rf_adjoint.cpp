/*
 * Checks the backward operators of RF pulses, for a hard pulse given by angle and phase and for a
 * spinor pair (A, B), in float and with tangents. A test draws random states x and adjoints l,
 * applies the forward rotation or the adjoint through small wrappers, and compares with the dot
 * product identity, central differences or closed forms. The operators overwrite l in place and
 * add to gradient accumulators, so the wrappers take l by value and return it with the gradients.
 * The second-order tests build on the first: values must equal the float operator's bits, and
 * tangents must match its differences.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "epg/ops.h"
#include "vjp/rf_adjoint.h"

using namespace quorvane;

namespace {

using cdouble = std::complex<double>;

// Compares representations, so -0 and +0 count as different, unlike with ==.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
bool same_bits(cfloat x, cfloat y) {
  return bits(x.real()) == bits(y.real()) && bits(x.imag()) == bits(y.imag());
}

// One pool's three arrays of n orders.
template <class C>
struct PoolOf {
  // The three arrays must have equal length: n() and the loops of the helpers take the size from
  // fp alone.
  std::vector<C> fp, fm, z;
  i64 n() const { return static_cast<i64>(fp.size()); }
  // Lets the helpers loop over the arrays as 0, 1, 2; any index other than 0 or 1 gives z.
  std::vector<C>& at(int a) { return a == 0 ? fp : a == 1 ? fm : z; }
  const std::vector<C>& at(int a) const { return a == 0 ? fp : a == 1 ? fm : z; }
};
using Pool = PoolOf<cfloat>;
using DualPool = PoolOf<DualComplex>;

// Draws continue the stream of g, so pools drawn one after the other from the same generator
// differ, while a fixed seed repeats the run.
Pool random_pool(i64 n, std::mt19937& g, float scale = 1.0f) {
  std::uniform_real_distribution<float> u(-scale, scale);
  Pool p;
  for (auto* v : {&p.fp, &p.fm, &p.z}) {
    for (i64 k = 0; k < n; ++k) v->push_back(cfloat(u(g), u(g)));
  }
  return p;
}

// v + s t, element by element.
Pool along(const Pool& v, float s, const Pool& t) {
  // Also serves as a subtraction: along(u, -1, d) is u - d, and along(x, -1, x) is a pool of
  // zeros.
  Pool r = v;
  for (int a = 0; a < 3; ++a) {
    for (std::size_t k = 0; k < v.fp.size(); ++k) r.at(a)[k] += s * t.at(a)[k];
  }
  return r;
}

Pool scaled(const Pool& v, float s) {
  Pool r = v;
  for (int a = 0; a < 3; ++a) {
    for (cfloat& x : r.at(a)) x *= s;
  }
  return r;
}

// Pairs each value with the tangent at the same place; value_part and tangent_part undo this.
DualPool dual_pool(const Pool& v, const Pool& t) {
  DualPool r;
  for (int a = 0; a < 3; ++a) {
    for (std::size_t k = 0; k < v.fp.size(); ++k) {
      r.at(a).push_back({v.at(a)[k], t.at(a)[k]});
    }
  }
  return r;
}

Pool value_part(const DualPool& d) {
  Pool r;
  for (int a = 0; a < 3; ++a) {
    for (const DualComplex& x : d.at(a)) r.at(a).push_back(x.v);
  }
  return r;
}

Pool tangent_part(const DualPool& d) {
  Pool r;
  for (int a = 0; a < 3; ++a) {
    for (const DualComplex& x : d.at(a)) r.at(a).push_back(x.t);
  }
  return r;
}

// Re sum conj(l) x over every order of the three arrays, in double.
double re_dot(const Pool& l, const Pool& x) {
  // The terms partly cancel, so they are widened to double before multiplying; otherwise the
  // rounding of the check itself would blur the tolerances of 1e-6.
  double s = 0;
  for (int a = 0; a < 3; ++a) {
    for (std::size_t k = 0; k < x.fp.size(); ++k) {
      const cdouble u(l.at(a)[k]), v(x.at(a)[k]);
      s += (std::conj(u) * v).real();
    }
  }
  return s;
}

// sum |l| |x|: the size of every term of re_dot, and of its derivatives in
// angles or in O(1) pair parts.
double scale(const Pool& l, const Pool& x) {
  double s = 0;
  for (int a = 0; a < 3; ++a) {
    for (std::size_t k = 0; k < x.fp.size(); ++k) {
      s += std::abs(cdouble(l.at(a)[k])) *
           std::abs(cdouble(x.at(a)[k]));
    }
  }
  // The factor leaves room for the three products that make up each output.
  return 3 * s;
}

double max_diff(const Pool& a, const Pool& b) {
  double m = 0;
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < a.fp.size(); ++k) {
      m = std::max(m, std::abs(cdouble(a.at(i)[k]) -
                               cdouble(b.at(i)[k])));
    }
  }
  return m;
}

bool same_bits(const Pool& a, const Pool& b) {
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < a.fp.size(); ++k) {
      if (!same_bits(a.at(i)[k], b.at(i)[k])) {
        return false;
      }
    }
  }
  return true;
}

// The forward rotations of the step machine.
Pool rotate_hard(Pool x, float a, float p) {
  // The first two pointers are the begin and end of fp and set the number of orders for the other
  // two arrays as well. x is a copy, so the rotation in place does not reach the caller.
  apply_pulse(x.fp.data(), x.fp.data() + x.n(), x.fm.data(), x.z.data(), a, p);
  return x;
}
Pool rotate_spinor(Pool x, cfloat a, cfloat b) {
  apply_spinor_pulse(x.fp.data(), x.fp.data() + x.n(), x.fm.data(), x.z.data(), a, b);
  return x;
}

// Adjoint after the pulse, with the accumulators for the derivatives in the angle (ga) and the
// phase (gp).
template <class R, class C>
struct PulseResult {
  PoolOf<C> l;
  R ga, gp;
};

// The adjoint of a hard pulse on (x, l), accumulators starting at (ga, gp).
template <class R, class C>
PulseResult<R, C> pulse_adjoint(const PoolOf<C>& x, PoolOf<C> l, R a, R p, R ga = R{},
                                R gp = R{}) {
  PulseResult<R, C> r{std::move(l), ga, gp};
  // Taken after the move, so that it points into the returned pool, which the operator writes.
  C* lp = r.l.fp.data();
  // Chosen at compile time, because the float and the dual operator are separate functions that
  // accept only their own element type. The defaults R{} start the accumulators at zero, tangents
  // included.
  if constexpr (std::is_same_v<C, cfloat>) {
    apply_pulse_vjp(x.fp.data(), x.fm.data(), x.z.data(), lp, lp + x.n(), r.l.fm.data(), a, p,
                    r.l.z.data(), &r.ga, &r.gp);
  } else {
    apply_pulse_vjp_jvp(x.fp.data(), x.fm.data(), x.z.data(), lp, lp + x.n(), r.l.fm.data(), a,
                        p, r.l.z.data(), &r.ga, &r.gp);
  }
  return r;
}

template <class C>
struct SpinorResult {
  PoolOf<C> l;
  // The float operator writes only the first two entries of each; the initializers {} keep the
  // others at zero.
  float ga[4], gb[4];  // (re, im) of the cotangent, then of its tangent
};

SpinorResult<cfloat> spinor_adjoint(const Pool& x, Pool l, cfloat a, cfloat b) {
  SpinorResult<cfloat> r{std::move(l), {}, {}};
  apply_spinor_pulse_vjp(x.fp.data(), x.fm.data(), x.z.data(), r.l.fp.data(),
                         r.l.fp.data() + x.n(), r.l.fm.data(), a, b, r.l.z.data(), r.ga, r.gb);
  return r;
}

// The pair's tangents da and db come as separate complex arguments, and the gradients are plain
// floats with the tangents in entries 2 and 3, unlike the dual numbers of the hard pulse.
SpinorResult<DualComplex> spinor_adjoint(const DualPool& x, DualPool l, cfloat a, cfloat da,
                                         cfloat b, cfloat db) {
  SpinorResult<DualComplex> r{std::move(l), {}, {}};
  apply_spinor_pulse_vjp_jvp(x.fp.data(), x.fm.data(), x.z.data(), r.l.fp.data(),
                             r.l.fp.data() + x.n(), r.l.fm.data(), a, da, b, db, r.l.z.data(),
                             r.ga, r.gb);
  return r;
}

struct Angles {
  float a, p;
};
// Covers no rotation, quarter and half turns, a negative angle, phases beyond pi and close to
// zero, and a small angle.
const Angles kAngles[] = {{0.0f, 0.0f},      {1.5707964f, 0.0f}, {1.5707964f, 1.5707964f},
                          {3.1415927f, 0.0f}, {1.234f, -2.5f},    {-0.4f, 4.0f},
                          {3.0f, 1e-3f},      {0.05f, 2.2f}};

// Pairs as applied: the identity, hard-pulse pairs and pairs off the unit
// sphere, as a pulse table interpolates them.
cfloat hard_pair_a(float a) { return cfloat(std::cos(a / 2), 0.0f); }
// With hard_pair_a this satisfies |A|^2 + |B|^2 = 1. For a = pi and p = 0 the pair is about (0,
// -i).
cfloat hard_pair_b(float a, float p) {
  return cfloat(0.0f, -1.0f) * std::exp(cfloat(0.0f, -p)) * std::sin(a / 2);
}
struct Pair {
  cfloat a, b;
};
// The last two have |A|^2 + |B|^2 = 0.9725 and 1.7225, so the adjoint may not assume a unit pair.
// Later tests pick entry 3 by its index, so its place matters.
const Pair kPairs[] = {{cfloat(1, 0), cfloat(0, 0)},
                       {hard_pair_a(1.1f), hard_pair_b(1.1f, 0.3f)},
                       {hard_pair_a(2.9f), hard_pair_b(2.9f, -1.7f)},
                       {cfloat(0.3f, -0.8f), cfloat(0.45f, 0.2f)},
                       {cfloat(-0.9f, 0.25f), cfloat(0.6f, -0.7f)}};

}  // namespace

// --- first order -------------------------------------------------------------

TEST(RfAdjoint, DotProductIdentityAndIndependentOrders) {
  // Re <l, T x> = Re <T^H l, x>. Every output is a sum of three products of
  // O(1) numbers, a few ulps each: 1e-6 of the terms' total size. Orders
  // never mix: one call on n orders moves each adjoint exactly as n calls on
  // one order each.
  std::mt19937 g(1);
  // tx is the forward result and adjoint the backward one for the same pulse; adjoint_one repeats
  // the backward call on a single order. The dot product ties the two operators together without
  // knowing either matrix.
  auto check = [&](const Pool& x, const Pool& l, const Pool& tx, const Pool& adjoint,
                   auto adjoint_one) {
    EXPECT_NEAR(re_dot(l, tx), re_dot(adjoint, x), 1e-6 * scale(l, x));
    for (std::size_t k = 0; k < x.fp.size(); ++k) {
      // Cuts order k out of a pool as a pool of length one.
      auto one = [k](const Pool& q) {
        return Pool{{q.fp[k]}, {q.fm[k]}, {q.z[k]}};
      };
      const Pool lk = adjoint_one(one(x), one(l));
      // Bits rather than a tolerance: an order's result may not depend on its neighbours or on its
      // position in the range.
      EXPECT_TRUE(same_bits(lk, one(adjoint))) << k;
    }
  };
  for (const Angles& c : kAngles) {
    SCOPED_TRACE(testing::Message() << "a " << c.a << " p " << c.p);
    const Pool x = random_pool(7, g), l = random_pool(7, g);
    check(x, l, rotate_hard(x, c.a, c.p), pulse_adjoint(x, l, c.a, c.p).l,
          [&](const Pool& xk, const Pool& lk) { return pulse_adjoint(xk, lk, c.a, c.p).l; });
  }
  for (const Pair& c : kPairs) {
    SCOPED_TRACE(testing::Message() << "A " << c.a << " B " << c.b);
    const Pool x = random_pool(7, g), l = random_pool(7, g);
    check(x, l, rotate_spinor(x, c.a, c.b), spinor_adjoint(x, l, c.a, c.b).l,
          [&](const Pool& xk, const Pool& lk) { return spinor_adjoint(xk, lk, c.a, c.b).l; });
  }
}

TEST(PulseAdjoint, GradientsMatchCentralDifferences) {
  // f = Re sum conj(l) T(a, p) x, from the forward rotation in float. With
  // h = 3e-3 rad its rounding (~1e-7 of scale) over 2h is ~2e-5 of scale and
  // the h^2 / 6 truncation ~2e-6 of it; 1e-3 of scale leaves the margin.
  std::mt19937 g(2);
  // A smaller step would raise the rounding error, which grows as 1 / h, and a larger one the
  // truncation, which grows as h^2.
  const float h = 3e-3f;
  for (const Angles& c : kAngles) {
    const Pool x = random_pool(5, g), l = random_pool(5, g);
    const auto r = pulse_adjoint(x, l, c.a, c.p);
    // Uses the forward rotation alone, so the expected derivative is independent of the adjoint
    // code under test.
    const double fa = (re_dot(l, rotate_hard(x, c.a + h, c.p)) -
                       re_dot(l, rotate_hard(x, c.a - h, c.p))) / (2.0 * h);
    const double fp = (re_dot(l, rotate_hard(x, c.a, c.p + h)) -
                       re_dot(l, rotate_hard(x, c.a, c.p - h))) / (2.0 * h);
    EXPECT_NEAR(r.ga, fa, 1e-3 * scale(l, x)) << c.a << " " << c.p;
    EXPECT_NEAR(r.gp, fp, 1e-3 * scale(l, x)) << c.a << " " << c.p;
    // The accumulators are added to, once per call; the state is only read.
    const Pool x_before = x;
    const auto acc = pulse_adjoint(x, l, c.a, c.p, 0.5f, -0.25f);
    // Exact equality requires that the orders are summed apart and the total is added once. Adding
    // order by order to 0.5 would round differently.
    EXPECT_EQ(acc.ga, 0.5f + r.ga);
    EXPECT_EQ(acc.gp, -0.25f + r.gp);
    EXPECT_TRUE(same_bits(x, x_before));
  }
}

// At a = 0 the rotation is the identity whatever the phase, so the adjoint must come back
// unchanged and the phase derivative must be exactly zero. The angle derivative does not vanish
// and is compared with its closed form.
TEST(PulseAdjoint, ZeroAngle) {
  std::mt19937 g(3);
  const Pool x = random_pool(4, g), l = random_pool(4, g);
  const float p = 0.8f;
  const auto r = pulse_adjoint(x, l, 0.0f, p);
  EXPECT_EQ(max_diff(r.l, l), 0.0);
  EXPECT_EQ(r.gp, 0.0f);
  const cdouble e = std::exp(cdouble(0, static_cast<float>(p))), i(0, 1);
  double want = 0;
  for (std::size_t k = 0; k < x.fp.size(); ++k) {
    const cdouble lp = l.fp[k], lm = l.fm[k], lz = l.z[k];
    const cdouble xp = x.fp[k], xm = x.fm[k], xz = x.z[k];
    // Derivative of the rotation in a at zero: fp gains -i e^(ip) z, fm gains i e^(-ip) z, and z
    // gains -i/2 e^(-ip) fp + i/2 e^(ip) fm. Each is multiplied by the conjugate adjoint of the
    // array it enters.
    want += (std::conj(lp) * (-i * e) * xz + std::conj(lm) * (i * std::conj(e)) * xz +
             std::conj(lz) * (-0.5 * i * std::conj(e) * xp + 0.5 * i * e * xm))
                .real();
  }
  EXPECT_NEAR(r.ga, want, 1e-6 * scale(l, x));
}

TEST(PulseAdjoint, EmptyRangeTouchesNothing) {
  std::mt19937 g(4);
  const Pool x = random_pool(3, g), l = random_pool(3, g);
  Pool lo = l;
  float ga = 1.25f, gp = -0.0f;
  // Passing the same pointer as begin and end makes the range empty.
  apply_pulse_vjp(x.fp.data(), x.fm.data(), x.z.data(), lo.fp.data(), lo.fp.data(),
                  lo.fm.data(), 0.7f, 0.2f, lo.z.data(), &ga, &gp);
  EXPECT_TRUE(same_bits(lo, l));
  EXPECT_EQ(ga, 1.25f);
  // Holds for either sign of zero; the dual edge cases below check the bits.
  EXPECT_EQ(gp, 0.0f);
}

TEST(SpinorAdjoint, PairGradientsMatchCentralDifferences) {
  // f is quadratic in the pair's parts, so a central difference has no
  // truncation error: only rounding (~1e-7 of scale) over 2h = 2e-2.
  std::mt19937 g(6);
  // Rounding of 1e-7 over 2e-2 is 5e-6 of the scale, twenty times below the tolerance of 1e-4.
  const float h = 1e-2f;
  const cfloat unit[4] = {cfloat(1, 0), cfloat(0, 1), cfloat(1, 0), cfloat(0, 1)};
  for (const Pair& c : kPairs) {
    const Pool x = random_pool(5, g), l = random_pool(5, g);
    const auto r = spinor_adjoint(x, l, c.a, c.b);
    // A gradient is stored as (dL/dRe, dL/dIm), so the four floats can be compared one by one with
    // steps along Re A, Im A, Re B and Im B.
    const float got[4] = {r.ga[0], r.ga[1], r.gb[0], r.gb[1]};
    for (int q = 0; q < 4; ++q) {
      const cfloat da = q < 2 ? h * unit[q] : cfloat(0, 0), db = q < 2 ? cfloat(0, 0) : h * unit[q];
      const double fd = (re_dot(l, rotate_spinor(x, c.a + da, c.b + db)) -
                         re_dot(l, rotate_spinor(x, c.a - da, c.b - db))) / (2.0 * h);
      EXPECT_NEAR(got[q], fd, 1e-4 * scale(l, x)) << q << " " << c.a << " " << c.b;
    }
  }
}

// The same rotation reached through two parametrizations. The adjoints must agree, though only to
// rounding, since the matrix entries are computed differently; the gradients are linked by the
// chain rule.
TEST(SpinorAdjoint, HardPulsePairIsTheHardPulseAdjoint) {
  std::mt19937 g(7);
  for (const Angles& c : kAngles) {
    const Pool x = random_pool(6, g), l = random_pool(6, g);
    const cfloat pa = hard_pair_a(c.a), pb = hard_pair_b(c.a, c.p);
    const auto s = spinor_adjoint(x, l, pa, pb);
    const auto h = pulse_adjoint(x, l, c.a, c.p);
    EXPECT_LT(max_diff(s.l, h.l), 1e-6) << c.a << " " << c.p;
    // dL/da and dL/dp through A = cos(a/2), B = -i e^(-ip) sin(a/2).
    const cdouble ga(s.ga[0], s.ga[1]), gb(s.gb[0], s.gb[1]), i(0, 1);
    // Since a gradient is dL/dRe + i dL/dIm, the change along dA is Re(conj(ga) dA), which is the
    // sum of the products of the real and of the imaginary parts.
    const cdouble e = std::exp(cdouble(0, -static_cast<double>(c.p)));
    const double half = 0.5 * static_cast<double>(c.a);
    const cdouble da_a = -0.5 * std::sin(half), db_a = -i * e * (0.5 * std::cos(half));
    const cdouble db_p = -e * std::sin(half);
    const double dl_da = (std::conj(ga) * da_a + std::conj(gb) * db_a).real();
    // A does not depend on the phase, so only B contributes.
    const double dl_dp = (std::conj(gb) * db_p).real();
    EXPECT_NEAR(h.ga, dl_da, 1e-5 * scale(l, x)) << c.a << " " << c.p;
    EXPECT_NEAR(h.gp, dl_dp, 1e-5 * scale(l, x)) << c.a << " " << c.p;
  }
}

// At A = 1, B = 0 the adjoint is unchanged, and the derivatives of the rotation reduce to
// constants, which gives a closed form for each part.
TEST(SpinorAdjoint, IdentityPair) {
  std::mt19937 g(8);
  const Pool x = random_pool(4, g), l = random_pool(4, g);
  const auto r = spinor_adjoint(x, l, cfloat(1, 0), cfloat(0, 0));
  EXPECT_EQ(max_diff(r.l, l), 0.0);
  cdouble ra = 0, ia = 0, rb = 0, ib = 0;
  const cdouble i(0, 1);
  for (std::size_t k = 0; k < x.fp.size(); ++k) {
    const cdouble lp = std::conj(cdouble(l.fp[k])), lm = std::conj(cdouble(l.fm[k]));
    const cdouble lz = std::conj(cdouble(l.z[k]));
    const cdouble xp = x.fp[k], xm = x.fm[k], xz = x.z[k];
    ra += 2.0 * (lp * xp + lm * xm + lz * xz);
    // No z term appears: z is scaled by |A|^2 - |B|^2, whose derivative in Im A is 2 Im A = 0
    // here. The factors of fp and fm are conj(A)^2 and A^2, hence -2i and 2i.
    ia += -2.0 * i * lp * xp + 2.0 * i * lm * xm;
    // B enters fp and fm through z with the factors -2 conj(A) conj(B) and -2 A B, and enters z
    // through A B fp + conj(A) conj(B) fm. A step in Im B therefore flips the sign between the two
    // conjugate partners.
    rb += -2.0 * lp * xz - 2.0 * lm * xz + lz * xp + lz * xm;
    ib += 2.0 * i * lp * xz - 2.0 * i * lm * xz + i * lz * xp - i * lz * xm;
  }
  const double tol = 1e-6 * scale(l, x);
  EXPECT_NEAR(r.ga[0], ra.real(), tol);
  EXPECT_NEAR(r.ga[1], ia.real(), tol);
  EXPECT_NEAR(r.gb[0], rb.real(), tol);
  EXPECT_NEAR(r.gb[1], ib.real(), tol);
}

TEST(SpinorAdjoint, EmptyRangeAndAccumulation) {
  std::mt19937 g(9);
  const Pool x = random_pool(3, g), l = random_pool(3, g);
  const Pair c = kPairs[3];
  Pool lo = l;
  float ga[2] = {0.5f, -1.5f}, gb[2] = {2.0f, 0.25f};
  apply_spinor_pulse_vjp(x.fp.data(), x.fm.data(), x.z.data(), lo.fp.data(), lo.fp.data(),
                         lo.fm.data(), c.a, c.b, lo.z.data(), ga, gb);
  EXPECT_TRUE(same_bits(lo, l));
  EXPECT_EQ(ga[0], 0.5f);
  EXPECT_EQ(ga[1], -1.5f);
  EXPECT_EQ(gb[0], 2.0f);
  EXPECT_EQ(gb[1], 0.25f);
  // Two calls on the same adjoint double cleared accumulators exactly.
  float a2[2] = {}, b2[2] = {};
  for (int k = 0; k < 2; ++k) {
    // The call overwrites the adjoint, so it is restored; without this the second call would see a
    // different l and add another gradient.
    lo = l;
    apply_spinor_pulse_vjp(x.fp.data(), x.fm.data(), x.z.data(), lo.fp.data(),
                           lo.fp.data() + 3, lo.fm.data(), c.a, c.b, lo.z.data(), a2, b2);
  }
  const auto once = spinor_adjoint(x, l, c.a, c.b);
  // Starting from zero, the second addition is g + g, which is exact in binary floating point.
  EXPECT_EQ(a2[0], 2 * once.ga[0]);
  EXPECT_EQ(a2[1], 2 * once.ga[1]);
  EXPECT_EQ(b2[0], 2 * once.gb[0]);
  EXPECT_EQ(b2[1], 2 * once.gb[1]);
}

// --- second order ------------------------------------------------------------

namespace {

// One random dual problem: states, adjoints and parameters with tangents.
struct DualProblem {
  // State x and adjoint l with independent random tangents tx and tl. dx() and dl() build new dual
  // pools, so a call that overwrites its adjoint leaves the problem intact.
  Pool x, tx, l, tl;
  DualPool dx() const { return dual_pool(x, tx); }
  DualPool dl() const { return dual_pool(l, tl); }
};

DualProblem random_problem(i64 n, std::mt19937& g) {
  DualProblem d;
  d.x = random_pool(n, g);
  d.tx = random_pool(n, g);
  d.l = random_pool(n, g);
  d.tl = random_pool(n, g);
  return d;
}

}  // namespace

// The tangents are nonzero on purpose: they may not leak into the values, and the value arithmetic
// must follow the same order of operations as the float operator.
TEST(PulseVjpJvp, ValuesAreTheFloatOperatorBitForBit) {
  std::mt19937 g(10);
  for (const Angles& c : kAngles) {
    const DualProblem d = random_problem(6, g);
    const auto r = pulse_adjoint(d.dx(), d.dl(), DualFloat{c.a, 0.6f}, DualFloat{c.p, -1.3f});
    const auto f = pulse_adjoint(d.x, d.l, c.a, c.p);
    EXPECT_TRUE(same_bits(value_part(r.l), f.l)) << c.a << " " << c.p;
    EXPECT_EQ(bits(r.ga.v), bits(f.ga));
    EXPECT_EQ(bits(r.gp.v), bits(f.gp));
  }
}

TEST(PulseVjpJvp, TangentsMatchDifferencesOfTheFloatOperator) {
  // Every output along s -> (x + s tx, l + s tl, a + s ta, p + s tp), from
  // the float operator. h = 3e-3: rounding ~1e-7 of scale over 2h and the
  // h^2 truncation are both well inside 1e-3 of scale.
  std::mt19937 g(11);
  const float h = 3e-3f;
  for (const Angles& c : kAngles) {
    const DualProblem d = random_problem(5, g);
    const float ta = 0.6f, tp = -1.3f;
    const auto r = pulse_adjoint(d.dx(), d.dl(), DualFloat{c.a, ta}, DualFloat{c.p, tp});
    // One step moves the state, the adjoint and both angles together, the angle by 3e-3 * 0.6 =
    // 0.0018. The difference therefore contains all cross terms of the product rule.
    const auto up = pulse_adjoint(along(d.x, h, d.tx), along(d.l, h, d.tl), c.a + h * ta,
                                  c.p + h * tp);
    const auto dn = pulse_adjoint(along(d.x, -h, d.tx), along(d.l, -h, d.tl), c.a - h * ta,
                                  c.p - h * tp);
    // The gradients are bilinear in l and x, so their tangents have terms with (l, x), (tl, x) and
    // (l, tx); the tolerance sums the three sizes.
    const double tol = 1e-3 * (scale(d.l, d.x) + scale(d.tl, d.x) + scale(d.l, d.tx));
    // Computes (up - dn) / 2h for each element.
    const Pool fd = scaled(along(up.l, -1.0f, dn.l), 1.0f / (2 * h));
    EXPECT_LT(max_diff(tangent_part(r.l), fd), 1e-3) << c.a << " " << c.p;
    EXPECT_NEAR(r.ga.t, (up.ga - dn.ga) / (2.0 * h), tol) << c.a << " " << c.p;
    EXPECT_NEAR(r.gp.t, (up.gp - dn.gp) / (2.0 * h), tol) << c.a << " " << c.p;
  }
}

TEST(PulseVjpJvp, WorkedSingleOrder) {
  // x = (0, 0, 1), L = (1, 0, 0), no array tangents.
  const float a = 1.1f, p = 0.4f, ta = 0.7f, tp = -0.3f;
  DualPool x{{DualComplex{}}, {DualComplex{}}, {DualComplex{cfloat(1, 0)}}};
  DualPool l{{DualComplex{cfloat(1, 0)}}, {DualComplex{}}, {DualComplex{}}};
  const auto r = pulse_adjoint(x, l, DualFloat{a, ta}, DualFloat{p, tp});
  const double S = std::sin(double(a)), C = std::cos(double(a));
  const double c2 = (1 + C) / 2, s2 = (1 - C) / 2;
  const cdouble i(0, 1), ce = std::exp(-i * double(p)), ce2 = ce * ce;
  // First row of the rotation, conjugated: the adjoint 1 on fp spreads to cos^2(a/2) on fp,
  // sin^2(a/2) e^(-2ip) on fm and i sin(a) e^(-ip) on z. For a = 1.1 the first entry is about
  // 0.727.
  const cdouble want[3] = {c2, s2 * ce2, i * S * ce};
  // Derivatives of the three entries along (ta, tp). In the last one i times the -i from the
  // phasor gives the plain + S tp term.
  const cdouble want_t[3] = {-(S / 2) * ta, (S / 2) * ta * ce2 - 2.0 * i * s2 * double(tp) * ce2,
                             i * C * double(ta) * ce + S * double(tp) * ce};
  const DualComplex got[3] = {r.l.fp[0], r.l.fm[0], r.l.z[0]};
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT(std::abs(cdouble(got[k].v) - want[k]), 1e-6) << k;
    EXPECT_LT(std::abs(cdouble(got[k].t) - want_t[k]), 1e-6) << k;
  }
  // The forward fp is -i e^(ip) sin(a), so the real part of its angle derivative is cos(a) sin(p),
  // about 0.177, and that of its phase derivative is sin(a) cos(p), about 0.821.
  EXPECT_NEAR(r.ga.v, C * std::sin(double(p)), 1e-6);
  EXPECT_NEAR(r.ga.t, -S * std::sin(double(p)) * ta + C * std::cos(double(p)) * tp, 1e-6);
  EXPECT_NEAR(r.gp.v, S * std::cos(double(p)), 1e-6);
  EXPECT_NEAR(r.gp.t, C * std::cos(double(p)) * ta - S * std::sin(double(p)) * tp, 1e-6);
}

TEST(PulseVjpJvp, EdgeCases) {
  std::mt19937 g(12);
  const DualProblem d = random_problem(4, g);
  {
    // Empty range: a negative zero accumulator becomes +0, nothing is read.
    DualPool l = d.dl();
    DualFloat ga{-0.0f, -0.0f}, gp{-0.0f, -0.0f};
    // The state pointers may be null because begin equals end, so no order is visited.
    apply_pulse_vjp_jvp(nullptr, nullptr, nullptr, l.fp.data(), l.fp.data(), l.fm.data(),
                        DualFloat{0.3f, 1}, DualFloat{0.2f, 1}, l.z.data(), &ga, &gp);
    EXPECT_TRUE(same_bits(value_part(l), d.l) && same_bits(tangent_part(l), d.tl));
    // Adding an empty sum of +0 to -0 yields +0. Only the bits show this, as == treats both zeros
    // alike.
    for (float v : {ga.v, ga.t, gp.v, gp.t}) EXPECT_EQ(bits(v), bits(0.0f));
  }
  {
    // No tangent anywhere: none comes out.
    const Pool zero = along(d.x, -1.0f, d.x);
    const auto r = pulse_adjoint(dual_pool(d.x, zero), dual_pool(d.l, zero), DualFloat{0.9f, 0},
                                 DualFloat{-2.0f, 0});
    EXPECT_EQ(max_diff(tangent_part(r.l), zero), 0.0);
    EXPECT_EQ(bits(r.ga.t), bits(0.0f));
    // An exact +0, not merely a small number: a zero tangent must not pick up rounding.
    EXPECT_EQ(bits(r.gp.t), bits(0.0f));
  }
  {
    // a = 0 without tangent: the adjoint keeps values and tangents, g_p gets 0.
    const auto r = pulse_adjoint(d.dx(), d.dl(), DualFloat{0.0f, 0.0f}, DualFloat{1.3f, 0.8f});
    EXPECT_EQ(max_diff(value_part(r.l), d.l), 0.0);
    EXPECT_EQ(max_diff(tangent_part(r.l), d.tl), 0.0);
    EXPECT_EQ(r.gp.v, 0.0f);
    // This depends on the angle having no tangent. In the worked order above, gp.t contains C
    // cos(p) ta, which does not vanish at a = 0.
    EXPECT_EQ(r.gp.t, 0.0f);
  }
}

// The tangent of e^(ix) is i e^(ix) dx. At x = 0 with tangent 2.5 this is exactly 2.5i, and a zero
// tangent must give exact zeros. At x = -0.7 with tangent 3 the expected tangent is about 1.93 +
// 2.29i.
TEST(PulseVjpJvp, PhasorOfADualAngle) {
  const DualComplex e0 = cis_dual({0.0f, 2.5f});
  EXPECT_EQ(e0.v, cfloat(1, 0));
  EXPECT_EQ(e0.t, cfloat(0, 2.5f));
  const DualComplex e1 = cis_dual({1.2f, 0.0f});
  EXPECT_EQ(e1.v, cfloat(std::cos(1.2f), std::sin(1.2f)));
  EXPECT_EQ(e1.t, cfloat(0, 0));
  const DualComplex e2 = cis_dual({-0.7f, 3.0f});
  EXPECT_NEAR(e2.t.real(), -3.0f * std::sin(-0.7f), 1e-6f);
  EXPECT_NEAR(e2.t.imag(), 3.0f * std::cos(-0.7f), 1e-6f);
}

TEST(SpinorVjpJvp, ValuesAreTheFloatOperatorBitForBit) {
  std::mt19937 g(13);
  for (const Pair& c : kPairs) {
    const DualProblem d = random_problem(6, g);
    const auto r = spinor_adjoint(d.dx(), d.dl(), c.a, cfloat(0.3f, -0.2f), c.b,
                                  cfloat(-0.5f, 0.4f));
    const auto f = spinor_adjoint(d.x, d.l, c.a, c.b);
    EXPECT_TRUE(same_bits(value_part(r.l), f.l));
    for (int q = 0; q < 2; ++q) {
      // Entries 0 and 1 hold the cotangent itself, the part that the float operator also produces.
      EXPECT_EQ(bits(r.ga[q]), bits(f.ga[q])) << q;
      EXPECT_EQ(bits(r.gb[q]), bits(f.gb[q])) << q;
    }
  }
}

TEST(SpinorVjpJvp, TangentsMatchDifferencesOfTheFloatOperator) {
  // The outputs are polynomials of degree three in s along the direction;
  // h = 3e-3 keeps both rounding over 2h and the h^2 truncation within 1e-3
  // of the terms' size.
  std::mt19937 g(14);
  const float h = 3e-3f;
  const cfloat ta(0.3f, -0.2f), tb(-0.5f, 0.4f);
  for (const Pair& c : kPairs) {
    const DualProblem d = random_problem(5, g);
    const auto r = spinor_adjoint(d.dx(), d.dl(), c.a, ta, c.b, tb);
    // The pair moves along ta and tb together with the arrays, so the tangents of A and B are
    // tested in the same difference.
    const auto up = spinor_adjoint(along(d.x, h, d.tx), along(d.l, h, d.tl), c.a + h * ta,
                                   c.b + h * tb);
    const auto dn = spinor_adjoint(along(d.x, -h, d.tx), along(d.l, -h, d.tl), c.a - h * ta,
                                   c.b - h * tb);
    const double tol = 1e-3 * (scale(d.l, d.x) + scale(d.tl, d.x) + scale(d.l, d.tx));
    const Pool fd = scaled(along(up.l, -1.0f, dn.l), 1.0f / (2 * h));
    EXPECT_LT(max_diff(tangent_part(r.l), fd), 1e-3);
    for (int q = 0; q < 2; ++q) {
      // Entries 2 and 3 hold the tangents of entries 0 and 1.
      EXPECT_NEAR(r.ga[2 + q], (up.ga[q] - dn.ga[q]) / (2.0 * h), tol) << q;
      EXPECT_NEAR(r.gb[2 + q], (up.gb[q] - dn.gb[q]) / (2.0 * h), tol) << q;
    }
  }
}

TEST(SpinorVjpJvp, EdgeCases) {
  std::mt19937 g(15);
  const DualProblem d = random_problem(4, g);
  const Pool zero = along(d.x, -1.0f, d.x);
  {
    // No tangents: none out.
    const auto r = spinor_adjoint(dual_pool(d.x, zero), dual_pool(d.l, zero), kPairs[3].a,
                                  cfloat(0, 0), kPairs[3].b, cfloat(0, 0));
    EXPECT_EQ(max_diff(tangent_part(r.l), zero), 0.0);
    for (int q = 2; q < 4; ++q) {
      EXPECT_EQ(r.ga[q], 0.0f);
      EXPECT_EQ(r.gb[q], 0.0f);
    }
  }
  {
    // The identity pair keeps the adjoint's values and tangents.
    const auto r = spinor_adjoint(d.dx(), d.dl(), cfloat(1, 0), cfloat(0, 0), cfloat(0, 0),
                                  cfloat(0, 0));
    EXPECT_EQ(max_diff(value_part(r.l), d.l), 0.0);
    EXPECT_EQ(max_diff(tangent_part(r.l), d.tl), 0.0);
  }
  {
    // A hard-pulse pair moves the adjoint values as the hard pulse does.
    const float a = 1.7f, p = -0.6f;
    const auto s = spinor_adjoint(d.dx(), d.dl(), hard_pair_a(a), cfloat(0, 0),
                                  hard_pair_b(a, p), cfloat(0, 0));
    // The pair's tangents are zero, so the angle tangents are too; otherwise the two calls would
    // describe different directions. The tangents that remain come from x and l and pass through
    // the same rotation.
    const auto h = pulse_adjoint(d.dx(), d.dl(), DualFloat{a, 0}, DualFloat{p, 0});
    EXPECT_LT(max_diff(value_part(s.l), value_part(h.l)), 1e-6);
    EXPECT_LT(max_diff(tangent_part(s.l), tangent_part(h.l)), 1e-6);
  }
  {
    // Empty range: no array is read, accumulators keep their contents.
    DualPool l = d.dl();
    float ga[4] = {1, 2, 3, 4}, gb[4] = {-1, -2, -3, -4};
    // The eight pair numbers are arbitrary but nonzero, so a contribution made in spite of the
    // empty range would change the accumulators.
    apply_spinor_pulse_vjp_jvp(nullptr, nullptr, nullptr, l.fp.data(), l.fp.data(), l.fm.data(),
                               cfloat(1, 2), cfloat(3, 4), cfloat(5, 6), cfloat(7, 8), l.z.data(),
                               ga, gb);
    EXPECT_TRUE(same_bits(value_part(l), d.l) && same_bits(tangent_part(l), d.tl));
    for (int q = 0; q < 4; ++q) {
      EXPECT_EQ(ga[q], static_cast<float>(q + 1));
      EXPECT_EQ(gb[q], -static_cast<float>(q + 1));
    }
  }
}

TEST(SpinorVjpJvp, LoadSpinorPair) {
  // Twelve entries of four floats: the real and imaginary parts of A, then of B. Each float is
  // derived from its index, so a wrong offset changes the result; table[28] is 14 and tangent[28]
  // is -8.
  std::vector<float> table(4 * 12), tangent(4 * 12);
  for (std::size_t k = 0; k < table.size(); ++k) {
    table[k] = 0.5f * static_cast<float>(k);
    tangent[k] = -0.25f * static_cast<float>(k) - 1;
  }
  DualComplex a, b;
  // With three entries per row, row 2 and column 1 give 2 * 3 + 1 = 7.
  load_spinor_pair(3, table.data(), tangent.data(), 2, 1, &a, &b);  // entry 7: floats 28 to 31
  EXPECT_EQ(a.v, cfloat(table[28], table[29]));
  EXPECT_EQ(b.v, cfloat(table[30], table[31]));
  EXPECT_EQ(a.t, cfloat(tangent[28], tangent[29]));
  EXPECT_EQ(b.t, cfloat(tangent[30], tangent[31]));
  // A null tangent table means zero tangents. a and b still hold those of the previous call, so
  // the loader must write the zeros instead of leaving the fields alone.
  load_spinor_pair(3, table.data(), nullptr, 2, 1, &a, &b);
  EXPECT_EQ(a.v, cfloat(table[28], table[29]));
  for (float v : {a.t.real(), a.t.imag(), b.t.real(), b.t.imag()}) EXPECT_EQ(bits(v), 0u);
}
