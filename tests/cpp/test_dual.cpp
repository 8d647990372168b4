// Dual arithmetic: values are the plain float/complex results bit for bit,
// tangents follow the chain rule (checked against derivatives in double).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "numeric/dual.h"

namespace quorvane {
namespace {

using cdouble = std::complex<double>;
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();

// Compares representations, not numbers: 0.0f and -0.0f differ here, and a NaN matches a NaN with
// the same sign and payload, where == would say the opposite in both cases.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }
bool same_bits(cfloat a, cfloat b) { return same_bits(a.real(), b.real()) && same_bits(a.imag(), b.imag()); }

// Relative closeness of a float tangent to a reference computed in double.
::testing::AssertionResult near_rel(double got, double want, double tol) {
  const double err = std::abs(got - want);
  // The bound is relative above magnitude 1 and absolute below it: with tol 2e-6, a want of 100
  // allows 2e-4, while a want of 0.01 still allows 2e-6. A NaN on either side makes err NaN, the
  // comparison false and the check fail.
  if (err <= tol * std::max(1.0, std::abs(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", want " << want << ", err " << err;
}
::testing::AssertionResult near_rel(cfloat got, cdouble want, double tol) {
  // The error is the modulus of the difference, so a part much smaller than the other is judged
  // against the size of the whole number, not its own.
  const double err = std::abs(cdouble(got) - want);
  if (err <= tol * std::max(1.0, std::abs(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << ", want " << want << ", err " << err;
}

// The C library's cexpf and csqrtf, called directly.
_Complex float to_c(cfloat z) {
  // The parts are set one at a time, without arithmetic such as re + im * I, which could turn an
  // infinite or signed-zero part into something else.
  _Complex float c;
  __real__ c = z.real();
  __imag__ c = z.imag();
  return c;
}
cfloat from_c(_Complex float c) { return {__real__ c, __imag__ c}; }
cfloat libm_cexpf(cfloat z) { return from_c(__builtin_cexpf(to_c(z))); }
cfloat libm_csqrtf(cfloat z) { return from_c(__builtin_csqrtf(to_c(z))); }

// One table row: dual is the operation under test, plain the float expression its value must equal
// bit for bit, and derivative f'(x) in double, which multiplies the input tangent to give the
// reference.
struct RealUnary {
  const char* name;
  std::function<DualFloat(DualFloat)> dual;
  std::function<float(float)> plain;
  std::function<double(double)> derivative;
  // Rows with a pole or a root at zero start above it: the reciprocal at 0.1, where the derivative
  // is already -100, and sqrt at 0.01, where it is 5.
  float lo, hi;  // sampled domain
};

const std::vector<RealUnary>& real_unaries() {
  // The plain lambdas must round in the same order as the dual expressions. 0.75f + a - 2.5f
  // groups as (0.75f + x) - 2.5f; any other grouping may differ in the last bit and fail the
  // comparison.
  static const std::vector<RealUnary> cases = {
      {"negation", [](DualFloat a) { return -a; }, [](float x) { return -x; },
       [](double) { return -1.0; }, -4.f, 4.f},
      {"reciprocal", [](DualFloat a) { return recip(a); }, [](float x) { return 1.0f / x; },
       [](double x) { return -1.0 / (x * x); }, 0.1f, 4.f},
      {"exp", [](DualFloat a) { return exp(a); }, [](float x) { return rounded::expf(x); },
       [](double x) { return std::exp(x); }, -6.f, 6.f},
      {"sqrt", [](DualFloat a) { return sqrt(a); }, [](float x) { return ::sqrtf(x); },
       [](double x) { return 0.5 / std::sqrt(x); }, 0.01f, 9.f},
      {"sin", [](DualFloat a) { return sin(a); }, [](float x) { return rounded::sinf(x); },
       [](double x) { return std::cos(x); }, -7.f, 7.f},
      {"cos", [](DualFloat a) { return cos(a); }, [](float x) { return rounded::cosf(x); },
       [](double x) { return -std::sin(x); }, -7.f, 7.f},
      {"plus plain", [](DualFloat a) { return 0.75f + a - 2.5f; },
       [](float x) { return (0.75f + x) - 2.5f; }, [](double) { return 1.0; }, -4.f, 4.f},
      {"plain minus", [](DualFloat a) { return 0.75f - a; }, [](float x) { return 0.75f - x; },
       [](double) { return -1.0; }, -4.f, 4.f},
      {"times plain", [](DualFloat a) { return 3.25f * a * 0.5f; },
       [](float x) { return (3.25f * x) * 0.5f; }, [](double) { return 1.625; }, -4.f, 4.f},
      {"over plain", [](DualFloat a) { return a / 3.f; }, [](float x) { return x / 3.f; },
       [](double) { return 1.0 / 3.0; }, -4.f, 4.f},
      {"plain over", [](DualFloat a) { return 3.f / a; }, [](float x) { return 3.f / x; },
       [](double x) { return -3.0 / (x * x); }, 0.1f, 4.f},
  };
  return cases;
}

TEST(DualFloat, UnaryValuesAreBitExactAndTangentsFollowTheRule) {
  std::mt19937 rng(7);
  for (const auto& c : real_unaries()) {
    std::uniform_real_distribution<float> x(c.lo, c.hi), t(-2.f, 2.f);
    for (int n = 0; n < 200; ++n) {
      // Braced initialisers are evaluated left to right, so the value is drawn before the tangent
      // and the fixed seed gives the same pairs on each run with a given library.
      const DualFloat a{x(rng), t(rng)};
      const DualFloat r = c.dual(a);
      ASSERT_TRUE(same_bits(r.v, c.plain(a.v))) << c.name << " at " << a.v;
      // The chain rule with the derivative taken at the float input, widened exactly. The
      // reciprocal at 0.5 with tangent 1 must give -1 / 0.25 = -4.
      EXPECT_TRUE(near_rel(r.t, c.derivative(a.v) * a.t, 2e-6)) << c.name << " at " << a.v;
    }
  }
}

TEST(DualFloat, BinaryValuesAreBitExactAndTangentsFollowTheRule) {
  std::mt19937 rng(11);
  // Both operands stay at or above 0.2, which keeps the quotient and its tangent, divided by the
  // square of b, away from a zero divisor.
  std::uniform_real_distribution<float> x(0.2f, 5.f), t(-2.f, 2.f);
  for (int n = 0; n < 500; ++n) {
    const DualFloat a{x(rng), t(rng)}, b{x(rng), t(rng)};
    const double av = a.v, bv = b.v, at = a.t, bt = b.t;
    const DualFloat s = a + b, d = a - b, p = a * b, q = a / b;
    ASSERT_TRUE(same_bits(s.v, a.v + b.v) && same_bits(d.v, a.v - b.v));
    ASSERT_TRUE(same_bits(p.v, a.v * b.v) && same_bits(q.v, a.v / b.v));
    // The tangent of a sum or difference is a single float operation, so it can be compared by
    // bits. Those of the product and quotient round several times and get a tolerance instead.
    EXPECT_TRUE(same_bits(s.t, a.t + b.t) && same_bits(d.t, a.t - b.t));
    EXPECT_TRUE(near_rel(p.t, at * bv + av * bt, 2e-6));
    EXPECT_TRUE(near_rel(q.t, (at * bv - av * bt) / (bv * bv), 2e-6));
    // The compound operators have to round like the binary ones in value and tangent. With values
    // a = 1 and b = 2, acc runs through 3, 6 and 5, as does (a + b) * b - a.
    DualFloat acc = a;
    acc += b;
    acc *= b;
    acc -= a;
    const DualFloat ref = (a + b) * b - a;
    EXPECT_TRUE(same_bits(acc.v, ref.v) && same_bits(acc.t, ref.t));
  }
}

// DualDouble: the same rules in double, checked against central differences.
TEST(DualDouble, TangentsMatchCentralDifferences) {
  struct Case {
    const char* name;
    std::function<DualDouble(DualDouble)> dual;
  };
  // A zero tangent makes b a constant, so in the chain case the whole derivative comes from a.
  const DualDouble b{1.7, 0.0};
  const std::vector<Case> cases = {
      {"exp", [](DualDouble a) { return exp(a); }},
      {"sqrt", [](DualDouble a) { return sqrt(a); }},
      {"sin", [](DualDouble a) { return sin(a); }},
      {"cos", [](DualDouble a) { return cos(a); }},
      {"reciprocal", [](DualDouble a) { return recip(a); }},
      {"chain", [b](DualDouble a) { return (a * a - b) / (a + b) * exp(-a) + 2.0 * sqrt(a); }},
  };
  for (const auto& c : cases) {
    for (double x : {0.3, 1.1, 2.9}) {
      // A smaller step would lose digits in the subtraction, a larger one would add truncation
      // error. At 1e-6 the rounding part is near 1e-10 and the truncation part, of order h
      // squared, is small too, both under the 1e-8 tolerance.
      const double h = 1e-6;
      // Only values enter the difference, so the reference does not depend on the tangent rules
      // being tested.
      const double fd = (c.dual({x + h, 0}).v - c.dual({x - h, 0}).v) / (2 * h);
      // With an input tangent of 1, the result's tangent is the derivative itself.
      const DualDouble r = c.dual({x, 1.0});
      EXPECT_NEAR(r.t, fd, 1e-8 * std::max(1.0, std::abs(fd))) << c.name << " at " << x;
    }
  }
  // Widening is exact, so the result is the double equal to 0.1f and not the double 0.1. Narrowing
  // rounds, which brings the double 0.1 back to 0.1f.
  const DualDouble w = widen(DualFloat{0.1f, 0.2f});
  EXPECT_EQ(w.v, double(0.1f));
  EXPECT_EQ(w.t, double(0.2f));
  const DualFloat n = narrow(DualDouble{0.1, 0.2});
  EXPECT_EQ(n.v, 0.1f);
  EXPECT_EQ(n.t, 0.2f);
}

cfloat random_complex(std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> u(lo, hi);
  return {u(rng), u(rng)};
}

TEST(DualComplex, LayoutIsValueThenTangentFourFloats) {
  const DualComplex z{{1.f, 2.f}, {3.f, 4.f}};
  float f[4];
  // Equal sizes rule out padding, so the copy below fills all four floats and their order shows
  // the order of the members.
  static_assert(sizeof f == sizeof z);
  std::memcpy(f, &z, sizeof z);
  EXPECT_EQ(f[0], 1.f);
  EXPECT_EQ(f[1], 2.f);
  EXPECT_EQ(f[2], 3.f);
  EXPECT_EQ(f[3], 4.f);
}

// Holomorphic functions: the tangent is f'(z) times the input tangent.
TEST(DualComplex, FunctionValuesAreBitExactAndTangentsFollowTheRule) {
  struct Case {
    const char* name;
    std::function<DualComplex(DualComplex)> dual;
    std::function<cfloat(cfloat)> plain;
    std::function<cdouble(cdouble)> derivative;
  };
  const std::vector<Case> cases = {
      {"exp", [](DualComplex a) { return exp(a); }, libm_cexpf,
       [](cdouble z) { return std::exp(z); }},
      {"sqrt", [](DualComplex a) { return sqrt(a); }, libm_csqrtf,
       [](cdouble z) { return 0.5 / std::sqrt(z); }},
      {"reciprocal", [](DualComplex a) { return recip(a); }, [](cfloat z) { return cfloat(1) / z; },
       [](cdouble z) { return -1.0 / (z * z); }},
      {"negation", [](DualComplex a) { return -a; }, [](cfloat z) { return -z; },
       [](cdouble) { return cdouble(-1); }},
      {"times plain", [](DualComplex a) { return a * cfloat(0.5f, -1.5f); },
       [](cfloat z) { return cmul(z, cfloat(0.5f, -1.5f)); },
       [](cdouble) { return cdouble(0.5, -1.5); }},
      {"plain over", [](DualComplex a) { return cfloat(2.f, 1.f) / a; },
       [](cfloat z) { return cfloat(2.f, 1.f) / z; },
       [](cdouble z) { return -cdouble(2, 1) / (z * z); }},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    for (int n = 0; n < 200; ++n) {
      // The square lies on both sides of the negative real axis, where the principal root jumps in
      // sign. The float and double roots take the same branch, so 0.5 / sqrt(z) has the sign that
      // matches the value.
      const DualComplex a{random_complex(rng, -3.f, 3.f), random_complex(rng, -2.f, 2.f)};
      const DualComplex r = c.dual(a);
      ASSERT_TRUE(same_bits(r.v, c.plain(a.v))) << c.name << " at " << a.v;
      EXPECT_TRUE(near_rel(r.t, c.derivative(cdouble(a.v)) * cdouble(a.t), 1e-5))
          << c.name << " at " << a.v;
    }
  }
}

TEST(DualComplex, ProductsAndQuotientsAreBitExactAndFollowTheRule) {
  std::mt19937 rng(5);
  for (int n = 0; n < 500; ++n) {
    const DualComplex a{random_complex(rng, -3.f, 3.f), random_complex(rng, -2.f, 2.f)};
    // Both parts of the divisor are at least 0.5, so its modulus is at least about 0.7 and the
    // quotient stays well scaled.
    const DualComplex b{random_complex(rng, 0.5f, 3.f), random_complex(rng, -2.f, 2.f)};
    const DualComplex p = a * b, q = a / b;
    ASSERT_TRUE(same_bits(p.v, cmul(a.v, b.v)));
    ASSERT_TRUE(same_bits(q.v, a.v / b.v));
    // The tangent's products are cmul too, so the product rule holds exactly.
    EXPECT_TRUE(same_bits(p.t, cmul(a.t, b.v) + cmul(a.v, b.t)));
    const cdouble av(a.v), bv(b.v), at(a.t), bt(b.t);
    EXPECT_TRUE(near_rel(q.t, (at * bv - av * bt) / (bv * bv), 1e-5));
    const DualComplex s = a + b, d = a - b;
    EXPECT_TRUE(same_bits(s.v, a.v + b.v) && same_bits(s.t, a.t + b.t));
    EXPECT_TRUE(same_bits(d.v, a.v - b.v) && same_bits(d.t, a.t - b.t));
  }
}

TEST(DualComplex, RealScalingConjugateAndParts) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-2.f, 2.f);
  for (int n = 0; n < 200; ++n) {
    const DualFloat r{u(rng), u(rng)};
    const DualComplex z{random_complex(rng, -3.f, 3.f), random_complex(rng, -2.f, 2.f)};
    const DualComplex p = r * z, p2 = z * r;
    ASSERT_TRUE(same_bits(p.v, rmul(r.v, z.v)));
    // The product rule with one real factor: r = 2 with tangent 1 and z = 1 + i with tangent i
    // give (1 + i) + 2i = 1 + 3i.
    EXPECT_TRUE(same_bits(p.t, rmul(r.t, z.v) + rmul(r.v, z.t)));
    EXPECT_TRUE(same_bits(p2.v, p.v) && same_bits(p2.t, p.t));
    const DualComplex c = 1.5f * z;
    // A plain factor adds no term of its own. Adding a zero product could turn a -0 part of the
    // tangent into +0, which the bit comparison would catch.
    EXPECT_TRUE(same_bits(c.v, rmul(1.5f, z.v)) && same_bits(c.t, rmul(1.5f, z.t)));
    const DualComplex rc = r * cfloat(0.25f, -2.f);
    EXPECT_TRUE(same_bits(rc.v, rmul(r.v, cfloat(0.25f, -2.f))));
    EXPECT_TRUE(same_bits(rc.t, rmul(r.t, cfloat(0.25f, -2.f))));

    const DualComplex cz = conj(z);
    // Conjugation has no complex derivative, but it is linear over the reals, so the tangent is
    // simply conjugated as well: 1 + 2i becomes 1 - 2i.
    EXPECT_TRUE(same_bits(cz.v, std::conj(z.v)) && same_bits(cz.t, std::conj(z.t)));
    const DualFloat re = real(z), im = imag(z);
    EXPECT_TRUE(same_bits(re.v, z.v.real()) && same_bits(re.t, z.t.real()));
    EXPECT_TRUE(same_bits(im.v, z.v.imag()) && same_bits(im.t, z.t.imag()));
    const DualComplex back = make_complex(re, im);
    EXPECT_TRUE(same_bits(back.v, z.v) && same_bits(back.t, z.t));
  }
}

TEST(DualComplex, PhasorIsCosPlusISinWithTangentIPTimesIt) {
  for (float p : {-5.f, -0.3f, 0.f, 1.f, 2.5f, 40.f}) {
    const DualFloat d{p, 0.7f};
    const DualComplex e = phasor(d);
    ASSERT_TRUE(same_bits(e.v, cfloat(::cosf(p), ::sinf(p))));
    // The derivative of exp(ip) is i times the tangent of p times the value. At p = 0 the value is
    // 1 and the tangent must be 0.7i.
    EXPECT_TRUE(same_bits(e.t, cmul(cfloat(0.f, 0.7f), e.v)));
    EXPECT_TRUE(near_rel(e.t, cdouble(0, 0.7) * std::exp(cdouble(0, p)), 1e-6));
  }
}

// Only a product with both parts NaN takes the Annex G recovery, in the
// value and in each product of the tangent.
TEST(DualComplex, ProductKeepsPlainNonFiniteResults) {
  const DualComplex a{{inf, 0.f}, {inf, 0.f}};
  const DualComplex b{{0.f, 1.f}, {0.f, 0.f}};
  const DualComplex p = a * b;
  // The value is (inf + 0i)(0 + i): the real part inf * 0 - 0 * 1 is NaN, the imaginary part inf *
  // 1 + 0 * 0 is inf. With just one NaN part, no recovery takes place.
  EXPECT_TRUE(std::isnan(p.v.real()));
  EXPECT_EQ(p.v.imag(), inf);
  // a.t b.v keeps its single NaN part; a.v b.t = (inf)(0) stays NaN after recovery.
  EXPECT_TRUE(std::isnan(p.t.real()));

  const DualComplex c{{inf, inf}, {inf, inf}};
  const DualComplex one{{1.f, 0.f}, {1.f, 0.f}};
  const DualComplex q = c * one;
  // Both parts first come out NaN, since inf * 1 is combined with inf * 0. That triggers the
  // recovery, which restores inf in each part.
  EXPECT_EQ(q.v, cfloat(inf, inf));
  // Each tangent product recovers to inf + i inf; their sum stays there.
  EXPECT_EQ(q.t, cfloat(inf, inf));

  // (inf + i inf)(2 - i): inf + i NaN by the plain formula, kept as it is.
  const DualComplex m{{2.f, -1.f}, {0.5f, 0.25f}};
  const DualComplex r = c * m;
  EXPECT_EQ(r.v.real(), inf);
  EXPECT_TRUE(std::isnan(r.v.imag()));
}

TEST(DualSqrt, ZeroRootHasZeroTangent) {
  for (float t : {1.f, -3.f, inf, qnan}) {
    const DualFloat r = sqrt(DualFloat{0.f, t});
    EXPECT_EQ(r.v, 0.f);
    // The general rule t / (2 s) would divide by zero here and give an infinity or NaN. The bit
    // comparison also demands +0, so the tangent -3 may not leave a -0.
    EXPECT_TRUE(same_bits(r.t, 0.f)) << t;
    const DualComplex z = sqrt(DualComplex{{0.f, 0.f}, {t, 2.f}});
    EXPECT_EQ(z.v, cfloat(0.f, 0.f));
    EXPECT_TRUE(same_bits(z.t, cfloat(0.f, 0.f))) << t;
  }
  // A NaN root counts as non-zero: its tangent is t / (2 s), NaN.
  const DualFloat n = sqrt(DualFloat{qnan, 1.f});
  EXPECT_TRUE(std::isnan(n.t));
  // A root with one zero part is not zero.
  const DualComplex z = sqrt(DualComplex{{-4.f, 0.f}, {1.f, 0.f}});
  // The +0 imaginary part of the input puts the root at +2i; a -0 there would select -2i. The
  // tangent below is then 1 / (2 * 2i) = -0.25i.
  EXPECT_EQ(z.v, cfloat(0.f, 2.f));
  EXPECT_TRUE(near_rel(z.t, cdouble(1, 0) / cdouble(0, 4), 1e-7));
}

TEST(DualNan, NanTangentNeverReachesAValue) {
  const DualFloat a{1.25f, qnan}, b{0.5f, 1.f};
  const std::vector<DualFloat> reals = {a + b, a - b, -a, a * b, a / b, b / a, recip(a),
                                        exp(a), sqrt(a), sin(a), cos(a), 2.f * a};
  // Matched to reals by index, so an operation added to one list needs its value at the same
  // position in the other.
  const std::vector<float> plain = {1.75f, 0.75f, -1.25f, 0.625f, 2.5f, 0.4f, 0.8f,
                                    rounded::expf(1.25f), ::sqrtf(1.25f), rounded::sinf(1.25f), rounded::cosf(1.25f),
                                    2.5f};
  for (std::size_t i = 0; i < reals.size(); ++i) {
    EXPECT_TRUE(same_bits(reals[i].v, plain[i])) << i;
    // The NaN must also survive in the tangent: an operation that dropped or zeroed it would pass
    // the value check above.
    EXPECT_TRUE(std::isnan(reals[i].t)) << i;
  }
  const DualComplex z{{0.5f, -1.f}, {qnan, 0.f}}, w{{2.f, 1.f}, {0.f, 0.f}};
  for (const DualComplex& r : {z * w, z / w, w / z, exp(z), sqrt(z), a * w, phasor(a)}) {
    EXPECT_FALSE(std::isnan(r.v.real()) || std::isnan(r.v.imag()));
    // Either part may carry the NaN, because the input tangent of z has it in the real part only
    // and where it ends up depends on the operation.
    EXPECT_TRUE(std::isnan(r.t.real()) || std::isnan(r.t.imag()));
  }
}

}  // namespace
}  // namespace quorvane
