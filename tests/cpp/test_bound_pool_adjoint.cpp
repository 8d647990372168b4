// The bound pool's saturation adjoint on its own: its dual form against
// central differences of its plain form. In whole runs the off-resonance's
// path through the lineshape is some 1e-4 of its path through the
// precession phases; here nothing else is there.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

// reverse_machine.h names the RF models without including them.
#include "epg/rf_models.h"
#include "vjp/bound_pool_adjoint.h"

using namespace quorvane;

namespace {

constexpr i64 n_orders = 5;

// One set, one RF step: a Lorentzian lineshape of 60 nodes every 200 Hz
// with its slopes, the set's relaxation times for start_item.
struct Saturation {
  std::vector<float> nodes;
  float t1 = 900.0f, t2 = 70.0f, bound_t1 = 800.0f;
  float rf_offset = 1290.0f, factor = -3e4f;
  EpgBuffers b{};
  Saturation() {
    for (int i = 0; i < 60; ++i) {
      const float x = 200.0f * static_cast<float>(i), q = x / 2000.0f;
      nodes.push_back(3e-5f / (1.0f + q * q));
      nodes.push_back(-3e-5f * 2.0f * q / 2000.0f / ((1.0f + q * q) * (1.0f + q * q)));
    }
    b.lineshape_table = nodes.data();
    b.n_lineshape_nodes = 60;
    b.lineshape_spacing = 200.0f;
    b.rf_offset = &rf_offset;
    b.saturation_factor = &factor;
    b.t1 = &t1;
    b.t2 = &t2;
    b.bound_t1 = &bound_t1;
    b.n_sets = 1;
  }
};

// What the hook gives for one point: the flip-angle gradient, the
// off-resonance sum (through the flush) and the bound Z's adjoint.
template <class N>
struct HookResult {
  typename N::Real g_alpha, off_resonance;
  std::vector<typename N::Complex> lzb;
};

template <class N>
HookResult<N> saturate(const Saturation& s, typename N::Real alpha, typename N::Real f,
                       const std::vector<typename N::Complex>& zb,
                       std::vector<typename N::Complex> lzb, typename N::Real g_rotation) {
  using R = typename N::Real;
  using C = typename N::Complex;
  const Inputs<N> in(s.b);
  BoundPool<N> pool(in, n_orders);
  for (i64 i = 0; i < n_orders; ++i) pool.array(3)[i] = zb[i];
  const ReverseOutputs<N> out{};
  PoolAdjoint<BoundPool<N>> adj(in, out, pool, n_orders);
  Item<R> it{};
  it.live = n_orders;
  it.off_resonance = f;
  adj.start_item(in, it);
  std::vector<C> none(n_orders);
  C* L[4] = {none.data(), none.data(), none.data(), lzb.data()};
  R g = g_rotation;
  adj.saturate(in, pool, it, 0, alpha, L, &g);
  i64 first[18];
  slot_rows(1, first);
  std::vector<R> slots(17, R{0.0f});
  adj.flush(slots.data(), first, 1, it);
  return {g, slots[first[d_off_resonance]], lzb};
}

// A direction of the hook's inputs: flip angle, off-resonance, and the
// bound Z and its adjoint (scaled by `states`).
struct Direction {
  float alpha_t, f_t, states;
};

void expect_derivatives(const Direction& v) {
  const Saturation s;
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<cfloat> zb(n_orders), zb_t(n_orders), l(n_orders), l_t(n_orders);
  for (i64 i = 0; i < n_orders; ++i) {
    zb[i] = cfloat(u(gen), u(gen));
    zb_t[i] = v.states * cfloat(u(gen), u(gen));
    l[i] = cfloat(u(gen), u(gen));
    l_t[i] = v.states * cfloat(u(gen), u(gen));
  }
  const float alpha = 1.1f, f = 12.0f, g_rot = 0.3f;
  std::vector<DualComplex> dzb(n_orders), dl(n_orders);
  for (i64 i = 0; i < n_orders; ++i) {
    dzb[i] = {zb[i], zb_t[i]};
    dl[i] = {l[i], l_t[i]};
  }
  const HookResult<Tangent> d =
      saturate<Tangent>(s, {alpha, v.alpha_t}, {f, v.f_t}, dzb, dl, {g_rot, 0.0f});
  auto at = [&](float h) {
    std::vector<cfloat> z(n_orders), m(n_orders);
    for (i64 i = 0; i < n_orders; ++i) {
      z[i] = zb[i] + h * zb_t[i];
      m[i] = l[i] + h * l_t[i];
    }
    return saturate<Primal>(s, alpha + h * v.alpha_t, f + h * v.f_t, z, m, g_rot);
  };
  // Primal values are the dual values bit for bit.
  const HookResult<Primal> p0 = at(0.0f);
  EXPECT_EQ(p0.g_alpha, d.g_alpha.v);
  EXPECT_EQ(p0.off_resonance, d.off_resonance.v);
  // Central differences with unit steps, the lineshape position staying in
  // its 200 Hz segment (the curvature jumps at nodes): truncation ~(f_t /
  // 2 kHz)^2, float rounding ~1e-7 of the values over changes of >= 1e-3 of
  // them, together well under 1e-3 of each derivative.
  const HookResult<Primal> hi = at(1.0f), lo = at(-1.0f);
  auto near = [](double got, double want, double scale, const char* what) {
    EXPECT_NEAR(got, want, 1e-3 * scale) << what;
  };
  const double dg = (double(hi.g_alpha) - lo.g_alpha) / 2.0;
  const double doff = (double(hi.off_resonance) - lo.off_resonance) / 2.0;
  near(d.g_alpha.t, dg, std::fabs(dg), "flip-angle gradient");
  near(d.off_resonance.t, doff, std::fabs(doff), "off-resonance sum");
  EXPECT_GT(std::fabs(doff), 1e-3 * std::fabs(p0.off_resonance));
  for (i64 i = 0; i < n_orders; ++i) {
    const cfloat want = (hi.lzb[i] - lo.lzb[i]) / 2.0f;
    const double scale = std::abs(want) + 1e-3 * std::abs(l[i]);
    near(d.lzb[i].t.real(), want.real(), scale, "bound Z adjoint");
    near(d.lzb[i].t.imag(), want.imag(), scale, "bound Z adjoint");
  }
}

TEST(BoundPoolSaturationAdjoint, DualFormIsTheDerivativeOfThePlainForm) {
  expect_derivatives({4e-3f, 4.0f, 1.0f});
}

// The off-resonance alone: the lineshape's slope and second derivative are
// all the off-resonance sum's tangent is made of.
TEST(BoundPoolSaturationAdjoint, OffResonanceAloneMovesThroughTheLineshapeCurvature) {
  expect_derivatives({0.0f, 20.0f, 0.0f});
}

TEST(BoundPoolSaturationAdjoint, NanPositionGivesNanFromInsideTheTable) {
  // A NaN off-resonance leaves the lookup at a NaN position: NaN gradients,
  // read from nodes 0 and 1 (the sanitizer run watches).
  const Saturation s;
  std::vector<cfloat> zb(n_orders, cfloat(0.5f, 0.1f)), l(n_orders, cfloat(1.0f, 0.0f));
  const HookResult<Primal> r = saturate<Primal>(s, 1.0f, std::nanf(""), zb, l, 0.0f);
  EXPECT_TRUE(std::isnan(r.g_alpha));
  EXPECT_TRUE(std::isnan(r.off_resonance));
}

}  // namespace
