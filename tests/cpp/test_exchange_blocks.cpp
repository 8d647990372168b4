// The exchange models' four-order precession against its one-order scalar
// code on states, propagators and factors full of infinities, NaNs and
// overflowing products: bit for bit but for the NaN that two NaNs leave. A
// block with a product that needs the exact rule is redone, the others keep
// the plain products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "epg/order_factors.h"

namespace quorvane {
namespace {

using Values = std::vector<cfloat>;

// Half of the parts from a table of hard cases, half ordinary numbers.
class Draws {
 public:
  explicit Draws(unsigned seed) : g_(seed) {}

  float part() {
    static const float hard[] = {std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN(),
                                 0.0f, -0.0f, 1.0f, 2.5e38f, -1.5e-41f, 4.0e19f};
    const unsigned k = g_() % 20u;
    if (k < 10u) return hard[k];
    return std::uniform_real_distribution<float>(-3.0f, 3.0f)(g_);
  }
  cfloat value() {
    const float re = part();
    return {re, part()};
  }
  Values values(std::size_t n) {
    Values v(n);
    for (auto& x : v) x = value();
    return v;
  }
  ExchangePropagator2<cfloat> propagator() { return {value(), value(), value(), value()}; }

 private:
  std::mt19937 g_;
};

// Equal bits, or NaN in both: which NaN a product of two NaNs keeps is the
// compiler's choice of operand order, in the scalar code too.
::testing::AssertionResult same_values(const Values& a, const Values& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    cfloat x = a[i], y = b[i];
    if (std::isnan(x.real()) && std::isnan(y.real())) {
      x.real(0.0f);
      y.real(0.0f);
    }
    if (std::isnan(x.imag()) && std::isnan(y.imag())) {
      x.imag(0.0f);
      y.imag(0.0f);
    }
    if (std::memcmp(&x, &y, sizeof(cfloat)) != 0) {
      return ::testing::AssertionFailure() << "order " << i << ": (" << a[i].real() << ", "
                                           << a[i].imag() << ") vs (" << b[i].real() << ", "
                                           << b[i].imag() << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

constexpr int trials = 3000;

TEST(ExchangeBlocks, TransverseMatchesScalar) {
  Draws d(21);
  for (int t = 0; t < trials; ++t) {
    const std::size_t n = 1 + t % 53;  // every tail length and several blocks of each width
    const auto ni = static_cast<i64>(n);
    const ExchangePropagator2<cfloat> T = d.propagator(), cT = d.propagator();
    const Values up = d.values(n), um = d.values(n);
    std::vector<Values> x = {d.values(n), d.values(n), d.values(n), d.values(n)};
    std::vector<Values> r = x;
    exchange_transverse(T, cT, FactorArray{up.data()}, FactorArray{um.data()}, x[0].data(),
                        x[1].data(), x[2].data(), x[3].data(), ni);
    const FactorArray<cfloat> fu{up.data()}, fm{um.data()};
    exact_orders<cfloat>(transverse_exchange_block(T, cT, fu, fm, r[0].data(), r[1].data(),
                                                   r[2].data(), r[3].data()),
                         0, ni);
    for (int a = 0; a < 4; ++a) {
      ASSERT_TRUE(same_values(x[a], r[a])) << "trial " << t << " array " << a;
    }
  }
}

template <int K>
void check_longitudinal(unsigned seed) {
  Draws d(seed);
  for (int t = 0; t < trials; ++t) {
    const std::size_t n = 1 + t % 53;
    const auto ni = static_cast<i64>(n);
    float L[K * K];
    for (float& l : L) l = d.part();
    const Values uz = d.values(n);
    std::vector<Values> x, r;
    for (int p = 0; p < K; ++p) x.push_back(d.values(n));
    r = x;
    cfloat *xs[K], *rs[K];
    for (int p = 0; p < K; ++p) {
      xs[p] = x[p].data();
      rs[p] = r[p].data();
    }
    exchange_longitudinal<K>(L, xs, FactorArray{uz.data()}, ni);
    const FactorArray<cfloat> fz{uz.data()};
    exact_orders<cfloat>(longitudinal_exchange_block<K>(L, rs, fz), 0, ni);
    for (int p = 0; p < K; ++p) {
      ASSERT_TRUE(same_values(x[p], r[p])) << "trial " << t << " pool " << p;
    }
  }
}

TEST(ExchangeBlocks, LongitudinalMatchesScalar) {
  check_longitudinal<2>(22);
  check_longitudinal<3>(23);
}

}  // namespace
}  // namespace quorvane
