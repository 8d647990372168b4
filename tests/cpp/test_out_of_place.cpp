// The relaxation loops read one set of arrays and write another (the reverse
// sweep relaxes a tape slot into the next one): out of place they must give
// the bits they give in place, blocks redone by the exact rule included, and
// leave their source as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "epg/order_factors.h"
#include "epg/tabulated.h"
#include "special_values.h"

namespace quorvane {
namespace {

float nan_with(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Often special values, so that some blocks hold a product with both parts
// NaN and are redone.
float draw(std::mt19937& g) {
  static const float special[] = {0.0f, -0.0f, 1.0f, std::numeric_limits<float>::infinity(),
                                  nan_with(0x7fc12345u), 3.0e38f, 1.0e-40f, -1.0f};
  const int k = std::uniform_int_distribution<int>(0, 23)(g);
  if (k < 8) return special[k];
  return std::normal_distribution<float>(0.0f, 2.0f)(g);
}

template <class C>
C number(std::mt19937& g) {
  if constexpr (std::is_same_v<C, cfloat>) {
    return cfloat(draw(g), draw(g));
  } else {
    return make_complex(DualFloat{draw(g), draw(g)}, DualFloat{draw(g), draw(g)});
  }
}

template <class C>
std::vector<C> numbers(std::mt19937& g, i64 n) {
  std::vector<C> v(static_cast<std::size_t>(n));
  for (auto& x : v) x = number<C>(g);
  return v;
}

// K source arrays of n orders, their copy to be worked in place and K
// destinations filled with other values.
template <class C>
struct Arrays {
  std::vector<std::vector<C>> from, in_place, to;
  Arrays(std::mt19937& g, int k, i64 n) {
    for (int a = 0; a < k; ++a) {
      from.push_back(numbers<C>(g, n));
      to.push_back(numbers<C>(g, n));
    }
    in_place = from;
  }
  const C* x(int a) const { return from[a].data(); }
  C* y(int a) { return to[a].data(); }
  C* z(int a) { return in_place[a].data(); }
  void expect_same(const std::vector<std::vector<C>>& source) const {
    for (std::size_t a = 0; a < from.size(); ++a) {
      EXPECT_TRUE(same_bits(to[a], in_place[a])) << "array " << a;
      EXPECT_TRUE(same_bits(from[a], source[a])) << "source " << a << " changed";
    }
  }
};

template <class C>
class OutOfPlace : public ::testing::Test {};
using Families = ::testing::Types<cfloat, DualComplex>;
TYPED_TEST_SUITE(OutOfPlace, Families);

// f(g, n, trial) for every length of the cases: within a block of four
// orders, one whole block, and blocks with a tail.
template <class F>
void each_case(unsigned seed, int trials, F f) {
  std::mt19937 g(seed);
  for (const i64 n : {1, 3, 4, 5, 8, 13}) {
    for (int trial = 0; trial < trials; ++trial) f(g, n, trial);
  }
}

TYPED_TEST(OutOfPlace, PrecessionOfThreeArrays) {
  using C = TypeParam;
  using R = RealOf<C>;
  each_case(7, 20, [](std::mt19937& g, i64 n, int) {
    Arrays<C> s(g, 3, n);
    const auto source = s.from;
    std::vector<R> w(static_cast<std::size_t>(n));
    for (auto& x : w) x = real_of(number<C>(g));
    const std::vector<C> f = numbers<C>(g, n);
    const R a = real_of(number<C>(g)), c = real_of(number<C>(g)), sn = imag_of(number<C>(g));
    const ConstantFactors<C> u{number<C>(g)};
    const PhasedFactors<R> phased{a, w.data(), c, sn, true};
    const FactorArray<C> fa{f.data()};
    multiply_orders(s.z(0), u, s.z(1), phased, s.z(2), fa, n);
    multiply_orders(s.x(0), s.y(0), u, s.x(1), s.y(1), phased, s.x(2), s.y(2), fa, n);
    s.expect_same(source);
  });
}

TYPED_TEST(OutOfPlace, TransverseAndLongitudinalExchange) {
  using C = TypeParam;
  using R = RealOf<C>;
  each_case(11, 20, [](std::mt19937& g, i64 n, int trial) {
    // F+a, F-a, F+b, F-b, then three Z arrays.
    Arrays<C> s(g, 7, n);
    const auto source = s.from;
    const ExchangePropagator2<C> T{number<C>(g), number<C>(g), number<C>(g), number<C>(g)};
    const ExchangePropagator2<C> cT = conjugate(T);
    R l[9];
    for (auto& x : l) x = real_of(number<C>(g));
    const std::vector<C> f = numbers<C>(g, n);
    const ConstantFactors<C> up{number<C>(g)}, um{number<C>(g)};
    const FactorArray<C> uz{f.data()};
    const TransverseSources<C> same{s.z(0), s.z(1), s.z(2), s.z(3)};
    exchange_transverse(T, cT, up, um, same, s.z(0), s.z(1), s.z(2), s.z(3), n);
    const TransverseSources<C> other{s.x(0), s.x(1), s.x(2), s.x(3)};
    exchange_transverse(T, cT, up, um, other, s.y(0), s.y(1), s.y(2), s.y(3), n);
    C* const z[3] = {s.z(4), s.z(5), s.z(6)};
    const C* const x[3] = {s.x(4), s.x(5), s.x(6)};
    C* const y[3] = {s.y(4), s.y(5), s.y(6)};
    if (trial % 2) {
      exchange_longitudinal<3>(l, z, z, uz, n);
      exchange_longitudinal<3>(l, x, y, uz, n);
    } else {
      std::copy(s.from[6].begin(), s.from[6].end(), s.to[6].begin());  // not in the pair
      exchange_longitudinal<2>(l, z, z, uz, n);
      exchange_longitudinal<2>(l, x, y, uz, n);
    }
    s.expect_same(source);
  });
}

TYPED_TEST(OutOfPlace, TabulatedMix) {
  using C = TypeParam;
  using R = RealOf<C>;
  each_case(13, 12, [](std::mt19937& g, i64 n, int trial) {
    const i64 water = trial % 7 == 6 ? 4 : 1 + trial % 3, nz = water + (trial / 3) % 2;
    const int k = static_cast<int>(2 * water + nz);
    Arrays<C> s(g, k, n);
    const auto source = s.from;
    const std::vector<C> t = numbers<C>(g, water * water);
    std::vector<R> lon(static_cast<std::size_t>(nz * nz));
    for (auto& x : lon) x = real_of(number<C>(g));
    const std::vector<C> gp = numbers<C>(g, n), gm = numbers<C>(g, n), gz = numbers<C>(g, n);
    std::vector<MixSlot> scratch(mix_scratch_slots<C>(water, nz));
    std::vector<const C*> x;
    std::vector<C*> y, z;
    for (int a = 0; a < k; ++a) {
      x.push_back(s.x(a));
      y.push_back(s.y(a));
      z.push_back(s.z(a));
    }
    auto mix = [&](const C* const* from, C* const* to) {
      const TabulatedMix<C> m{water,     nz,        t.data(),  lon.data(),    from,
                              to,        gp.data(), gm.data(), gz.data(), scratch.data()};
      tabulated_mix(m, n);
    };
    mix(z.data(), z.data());
    mix(x.data(), y.data());
    s.expect_same(source);
  });
}

}  // namespace
}  // namespace quorvane
