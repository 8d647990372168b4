// The order loops of one instruction set on special values: compiled once
// per set into the tests, so that test_lane_widths.cpp compares every set's
// results with the baseline's. The values now and then take an infinity, a
// NaN of either sign, a signed zero or a huge value, so that some blocks take
// the scalar redo.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "epg/ops.h"
#include "numeric/lanes.h"
#include "real/real_machine.h"
#include "special_values.h"
#include "vjp/rf_adjoint.h"

QUORVANE_BEGIN
namespace {

constexpr i64 sizes[] = {1, 4, 7, 8, 13, 32, 45};

template <class T>
void append(std::vector<float>& out, const std::vector<T>& v) {
  const float* p = reinterpret_cast<const float*>(v.data());
  out.insert(out.end(), p, p + v.size() * sizeof(T) / sizeof(float));
}

// Rotation, precession and the order multiplies on dual states.
void rotation_and_precession(std::vector<std::vector<float>>& out) {
  for (i64 n : sizes) {
    for (int seed = 0; seed < 20; ++seed) {
      Values v;
      v.g.seed(seed);
      const Rotation<DualComplex> r = hard_rotation(DualFloat{1.1f, 0.3f}, DualFloat{0.4f, -1.0f});
      const auto fp = v.array<DualComplex>(n), fm = v.array<DualComplex>(n),
                 z = v.array<DualComplex>(n), f = v.array<DualComplex>(n);
      std::vector<DualFloat> w(n);
      const DualComplex c0 = v.dual();
      for (auto& x : w) x = {v.one(), v.one()};
      auto a = fp, b = fm, c = z;
      apply_rotation(r, a.data(), b.data(), c.data(), n);
      multiply_orders(a.data(), ConstantFactors<DualComplex>{c0}, b.data(),
                      PhasedFactors<DualFloat>{{0.9f, 0.1f}, w.data(), {0.6f, 0.2f}, {0.8f, -0.3f}, true},
                      c.data(), WeightedFactors<DualFloat>{{0.7f, 0.5f}, w.data(), -0.0f}, n);
      auto d = fp;
      multiply_orders(d.data(), f.data(), n);
      for (const auto* x : {&a, &b, &c, &d}) {
        out.emplace_back();
        append(out.back(), *x);
      }
    }
  }
}

// The RF adjoints, hard pulse and spinor pair, on plain and dual states.
template <class N>
void rf_adjoints(std::vector<std::vector<float>>& out) {
  using C = typename N::Complex;
  using R = typename N::Real;
  for (i64 n : sizes) {
    for (int seed = 0; seed < 20; ++seed) {
      Values v;
      v.g.seed(100 + seed);
      const auto fp = v.array<C>(n), fm = v.array<C>(n), z = v.array<C>(n);
      const auto lp = v.array<C>(n), lm = v.array<C>(n), lz = v.array<C>(n);
      R angle{}, phase{};
      C a{}, b{};
      if constexpr (std::is_same_v<N, Primal>) {
        angle = 0.9f, phase = -0.7f, a = cfloat(0.8f, 0.1f), b = cfloat(-0.2f, 0.5f);
      } else {
        angle = {0.9f, 0.4f}, phase = {-0.7f, 1.2f};
        a = {cfloat(0.8f, 0.1f), cfloat(0.3f, -0.2f)}, b = {cfloat(-0.2f, 0.5f), cfloat(0.1f, 0.1f)};
      }
      auto p = lp, m = lm, l = lz;
      R ga{}, gp{};
      rf_adjoint::pulse_vjp<N>(fp.data(), fm.data(), z.data(), p.data(), p.data() + n, m.data(),
                               hard_trig(angle, phase), l.data(), &ga, &gp);
      auto q = lp, s = lm, t = lz;
      std::vector<float> acc(8, 0.0f);
      rf_adjoint::spinor_pulse_vjp<N>(fp.data(), fm.data(), z.data(), q.data(), q.data() + n,
                                      s.data(), a, b, t.data(), acc.data(), acc.data() + 4);
      for (const auto* x : {&p, &m, &l, &q, &s, &t}) {
        out.emplace_back();
        append(out.back(), *x);
      }
      out.emplace_back();
      append(out.back(), std::vector<R>{ga, gp});
      out.push_back(acc);
    }
  }
}

// The real-valued machines' pulse and scaling on floats, dual floats and
// rows of eight lanes and their duals: whole blocks, tails and row parts.
template <class R>
void real_loops(std::vector<std::vector<float>>& out) {
  for (i64 n : sizes) {
    for (int seed = 0; seed < 10; ++seed) {
      Values v;
      v.g.seed(200 + seed);
      auto number = [&] {
        float f[sizeof(R) / sizeof(float)];
        for (float& x : f) x = v.one();
        R x;
        std::memcpy(static_cast<void*>(&x), f, sizeof x);
        return x;
      };
      std::vector<R> fp(n), fm(n), z(n);
      for (auto* a : {&fp, &fm, &z}) {
        for (R& x : *a) x = number();
      }
      const R s = number(), c = number(), w = number();
      real_rotation(fp.data(), fm.data(), z.data(), n, s, c);
      scale_orders(fm.data(), n, w);
      for (const auto* x : {&fp, &fm, &z}) {
        out.emplace_back();
        append(out.back(), *x);
      }
    }
  }
}

}  // namespace

// Every result of the cases above, in order.
std::vector<std::vector<float>> order_loop_cases() {
  std::vector<std::vector<float>> out;
  rotation_and_precession(out);
  rf_adjoints<Primal>(out);
  rf_adjoints<Tangent>(out);
  real_loops<float>(out);
  real_loops<DualFloat>(out);
  real_loops<LaneReal<8>>(out);
  real_loops<Dual<LaneReal<8>>>(out);
  return out;
}

QUORVANE_END
