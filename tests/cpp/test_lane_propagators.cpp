// The exchange propagators on lane batches: every lane must hold the
// bits of the one-item function on that lane's inputs (NaN signs and payloads
// aside), values and tangents, at 4, 8 and 16 lanes, whether all lanes take
// the closed form, all the series, or the lanes differ (the three-pool
// longitudinal step: the series or the eigenvalues); the reverse forms from
// a duration's exponentials likewise; with awkward inputs:
// k = 0, equal rates, NaN and infinite rates, huge and tiny steps, K at the
// series bound.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "epg/lane_calls.h"
#include "epg/rf_models.h"
#include "epg/three_pool.h"
#include "vjp/exchange_adjoint.h"
#include "vjp/three_pool_step.h"

namespace quorvane {
namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

bool same_bits(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Inputs of one item: R_a, R_b, k, f_b, offset (Hz), dt, w.
struct Inputs {
  float ra, rb, k, fb, dfb, dt, w;
};

// Rows that take the series (k = 0 with equal rates, no offset), rows near
// the bound either side, and rows that reach NaN or infinity inside.
const std::vector<Inputs> awkward = {
    {1.0f, 1.0f, 0.0f, 0.1f, 0.0f, 0.01f, 1.0f},      // K = 0: series
    {5.0f, 5.0f, 0.0f, 0.3f, 0.0f, 1e-3f, 0.5f},      // K = 0: series
    {1.0f, 1.0f, 1e-6f, 0.1f, 0.0f, 1e-3f, 1.0f},     // K tiny: series
    {1.0f, 2.0f, 0.0f, 0.1f, 0.0f, 1e-6f, 1.0f},      // unequal rates, tiny dt
    {1.0f, 0.0f, 1.0f, 1e-12f, 0.0f, 1.0f, 1.0f},     // near the bound
    {1.0f, 3.0f, 20.0f, 0.15f, 30.0f, 0.012f, 0.9f},  // ordinary
    {0.7f, 11.0f, 4.0f, 0.4f, -200.0f, 0.1f, 1.0f},   // ordinary, offset
    {1.0f, 3.0f, 20.0f, 0.15f, 30.0f, 1e4f, 1.0f},    // huge dt: exp underflows
    {-1.0f, -3.0f, 20.0f, 0.15f, 0.0f, 1e3f, 1.0f},   // growth: exp overflows
    {nan_f, 3.0f, 20.0f, 0.15f, 30.0f, 0.01f, 1.0f},  // NaN rate
    {1.0f, 3.0f, nan_f, 0.15f, 30.0f, 0.01f, 1.0f},   // NaN exchange
    {1.0f, inf_f, 20.0f, 0.15f, 30.0f, 0.01f, 1.0f},  // infinite rate
    {1.0f, 3.0f, 20.0f, 0.15f, 0.0f, 0.0f, 1.0f},     // dt = 0
    {1.0f, 3.0f, 20.0f, 1.2f, 0.0f, 0.01f, nan_f},    // fraction above 1, NaN w
    {2.0f, 2.0f, 1.0f, 0.5f, 0.0f, 1e-7f, -0.0f},     // tiny dt, w = -0
    {1.0f, 3.0f, 1e30f, 0.15f, 1e6f, 0.01f, 1.0f},    // huge rate and offset
};

// A tangent for input i of lane l: each lane its own direction.
float tangent_of_row(int l, int i) { return 0.25f * static_cast<float>((l + 3 * i) % 7) - 0.5f; }

template <int W, bool Dual_>
void check(const std::vector<Inputs>& rows, const std::string& what) {
  using Lr = std::conditional_t<Dual_, Dual<LaneReal<W>>, LaneReal<W>>;
  using One = std::conditional_t<Dual_, DualFloat, float>;
  Lr in[8];
  One one[W][8];
  for (int l = 0; l < W; ++l) {
    const Inputs& r = rows[l % rows.size()];
    const float v[8] = {r.ra, r.rb, r.k, r.fb, 1.0f - r.fb, r.dfb, r.dt, r.w};
    for (int i = 0; i < 8; ++i) {
      if constexpr (Dual_) {
        one[l][i] = DualFloat{v[i], tangent_of_row(l, i)};
      } else {
        one[l][i] = v[i];
      }
      set_lane(in[i], l, one[l][i]);
    }
  }
  const auto L = longitudinal_exchange(in[0], in[1], in[2], in[3], in[6], in[7]);
  const auto T = transverse_exchange(in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7]);
  auto floats = [](const auto& x) {
    std::vector<float> f;
    auto put = [&f](auto y) {
      if constexpr (std::is_same_v<decltype(y), float>) {
        f.push_back(y);
      } else if constexpr (std::is_same_v<decltype(y), cfloat>) {
        f.push_back(y.real());
        f.push_back(y.imag());
      } else {
        f.push_back(y.v.real());
        f.push_back(y.v.imag());
        f.push_back(y.t.real());
        f.push_back(y.t.imag());
      }
    };
    if constexpr (requires { x.r_a; }) {
      if constexpr (std::is_same_v<std::decay_t<decltype(x.P00)>, DualFloat>) {
        for (auto y : {x.P00, x.P01, x.P10, x.P11, x.r_a, x.r_b}) {
          f.push_back(y.v);
          f.push_back(y.t);
        }
      } else {
        for (auto y : {x.P00, x.P01, x.P10, x.P11, x.r_a, x.r_b}) put(y);
      }
    } else {
      for (auto y : {x.P00, x.P01, x.P10, x.P11}) put(y);
    }
    return f;
  };
  for (int l = 0; l < W; ++l) {
    const One* a = one[l];
    const auto l_one = longitudinal_exchange(a[0], a[1], a[2], a[3], a[6], a[7]);
    const auto t_one = transverse_exchange(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    LongitudinalPropagator2<One> l_lane;
    ExchangePropagator2<ComplexOf<One>> t_lane;
    l_lane = {lane(L.P00, l), lane(L.P01, l), lane(L.P10, l),
              lane(L.P11, l), lane(L.r_a, l), lane(L.r_b, l)};
    t_lane = {lane(T.P00, l), lane(T.P01, l), lane(T.P10, l), lane(T.P11, l)};
    const std::vector<float> fl = floats(l_lane), fo = floats(l_one);
    const std::vector<float> tl = floats(t_lane), to = floats(t_one);
    for (std::size_t i = 0; i < fo.size(); ++i) {
      EXPECT_TRUE(same_bits(fl[i], fo[i]))
          << what << " W " << W << " lane " << l << " longitudinal part " << i << ": " << fl[i]
          << " vs " << fo[i];
    }
    for (std::size_t i = 0; i < to.size(); ++i) {
      EXPECT_TRUE(same_bits(tl[i], to[i]))
          << what << " W " << W << " lane " << l << " transverse part " << i << ": " << tl[i]
          << " vs " << to[i];
    }
  }
}

// The floats of a gradient record: every field, a dual's value then tangent.
template <class G>
std::vector<float> gradient_floats(const G& g) {
  using T = std::decay_t<decltype(g.g_dt)>;
  constexpr std::size_t n = sizeof(G) / sizeof(T);
  T x[n];
  std::memcpy(static_cast<void*>(x), &g, sizeof g);
  std::vector<float> f;
  for (const T& y : x) {
    if constexpr (std::is_same_v<T, float>) {
      f.push_back(y);
    } else {
      f.push_back(y.v);
      f.push_back(y.t);
    }
  }
  return f;
}

// The reverse forms of a batch from its duration's exponentials against the
// one-item forms of each lane, with cotangents of every sign and size (and
// their own tangents on duals).
template <int W, bool Dual_>
void check_reverse(const std::vector<Inputs>& rows, const std::string& what) {
  using Lr = std::conditional_t<Dual_, Dual<LaneReal<W>>, LaneReal<W>>;
  using Lc = ComplexOf<Lr>;
  using One = std::conditional_t<Dual_, DualFloat, float>;
  using OneC = ComplexOf<One>;
  auto one_of = [](float v, int l, int i) {
    if constexpr (Dual_) {
      return DualFloat{v, tangent_of_row(l, i + 8)};
    } else {
      return v;
    }
  };
  Lr in[8], bar[6];
  Lc cbar[4];
  One one[W][8], one_bar[W][6];
  OneC one_cbar[W][4];
  for (int l = 0; l < W; ++l) {
    const Inputs& r = rows[l % rows.size()];
    const float v[8] = {r.ra, r.rb, r.k, r.fb, 1.0f - r.fb, r.dfb, r.dt, r.w};
    for (int i = 0; i < 8; ++i) {
      one[l][i] = one_of(v[i], l, i);
      set_lane(in[i], l, one[l][i]);
    }
    for (int i = 0; i < 6; ++i) {
      one_bar[l][i] = one_of(tangent_of_row(l, 2 * i + 1) * (i % 2 ? 3.0f : -0.7f), l, i + 1);
      set_lane(bar[i], l, one_bar[l][i]);
    }
    for (int i = 0; i < 4; ++i) {
      one_cbar[l][i] = complex_of(one_bar[l][i], one_bar[l][(i + 3) % 6]);
      set_lane(cbar[i], l, one_cbar[l][i]);
    }
  }
  const LongitudinalStep<Lr> ls = longitudinal_step(in[0], in[1], in[2], in[3], in[6]);
  const auto gl = longitudinal_exchange_vjp(ls, in[0], in[1], in[2], in[3], in[6], in[7], bar[0],
                                            bar[1], bar[2], bar[3], bar[4], bar[5]);
  const TransverseStep<Lr> ts = transverse_step(in[0], in[1], in[2], in[3], in[4], in[5], in[6]);
  const auto gt = transverse_exchange_vjp(ts, in[0], in[1], in[2], in[3], in[4], in[5], in[6],
                                          in[7], cbar[0], cbar[1], cbar[2], cbar[3]);
  for (int l = 0; l < W; ++l) {
    const One *a = one[l], *b = one_bar[l];
    const OneC* c = one_cbar[l];
    LongitudinalExchangeGradient<One> l_lane;
    TransverseExchangeGradient<One> t_lane;
    const auto lo = longitudinal_exchange_vjp(a[0], a[1], a[2], a[3], a[6], a[7], b[0], b[1],
                                              b[2], b[3], b[4], b[5]);
    const auto to = transverse_exchange_vjp(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], c[0],
                                            c[1], c[2], c[3]);
    l_lane = {lane(gl.g_R1a, l), lane(gl.g_R1b, l), lane(gl.g_k, l),
              lane(gl.g_fb, l),  lane(gl.g_dt, l),  lane(gl.g_w, l)};
    t_lane = {lane(gt.g_R2a, l), lane(gt.g_R2b, l), lane(gt.g_k, l),  lane(gt.g_fb, l),
              lane(gt.g_fa, l),  lane(gt.g_dfb, l), lane(gt.g_dt, l), lane(gt.g_w, l)};
    const std::vector<float> fl = gradient_floats(l_lane), fo = gradient_floats(lo);
    const std::vector<float> tl = gradient_floats(t_lane), tn = gradient_floats(to);
    for (std::size_t i = 0; i < fo.size(); ++i) {
      EXPECT_TRUE(same_bits(fl[i], fo[i]))
          << what << " W " << W << " lane " << l << " longitudinal gradient part " << i << ": "
          << fl[i] << " vs " << fo[i];
    }
    for (std::size_t i = 0; i < tn.size(); ++i) {
      EXPECT_TRUE(same_bits(tl[i], tn[i]))
          << what << " W " << W << " lane " << l << " transverse gradient part " << i << ": "
          << tl[i] << " vs " << tn[i];
    }
  }
}

template <bool Dual_>
void check_widths(const std::vector<Inputs>& rows, const std::string& what) {
  check<4, Dual_>(rows, what);
  check<8, Dual_>(rows, what);
  check<16, Dual_>(rows, what);
  check_reverse<4, Dual_>(rows, what);
  check_reverse<8, Dual_>(rows, what);
  check_reverse<16, Dual_>(rows, what);
}

// Every batch of the awkward rows taken W at a time from each offset, so that
// batches mix branches and some lanes hold NaN beside finite lanes.
TEST(LanePropagators, AwkwardRowsMixedInBatches) {
  for (std::size_t start = 0; start < awkward.size(); ++start) {
    std::vector<Inputs> rows(awkward.begin() + start, awkward.end());
    rows.insert(rows.end(), awkward.begin(), awkward.begin() + start);
    check_widths<false>(rows, "values from row " + std::to_string(start));
    check_widths<true>(rows, "tangents from row " + std::to_string(start));
  }
}

// Each awkward row alone in every lane: batches whose lanes take one branch.
TEST(LanePropagators, EachRowInEveryLane) {
  for (std::size_t i = 0; i < awkward.size(); ++i) {
    check_widths<false>({awkward[i]}, "values of row " + std::to_string(i));
    check_widths<true>({awkward[i]}, "tangents of row " + std::to_string(i));
  }
}

// Random ordinary rows (closed form in every lane) and random series rows.
TEST(LanePropagators, RandomRowsOfEachBranch) {
  std::mt19937 g(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<Inputs> closed, series;
  for (int i = 0; i < 16; ++i) {
    closed.push_back({0.3f + 2.0f * u(g), 1.0f + 20.0f * u(g), 50.0f * u(g), 0.3f * u(g),
                      100.0f * (u(g) - 0.5f), 0.02f * u(g), u(g)});
    const float r = 0.5f + u(g);
    series.push_back({r, r, 0.0f, 0.3f * u(g), 0.0f, 0.02f * u(g), u(g)});
  }
  check_widths<false>(closed, "closed values");
  check_widths<true>(closed, "closed tangents");
  check_widths<false>(series, "series values");
  check_widths<true>(series, "series tangents");
}

// Three-pool inputs: R_a, R_b, R_c, k, k_c, f_b, f_c, dt, w.
using ThreeRow = std::array<float, 9>;
const std::vector<ThreeRow> three_awkward = {
    {{1.1f, 2.2f, 1.0f, 12.0f, 25.0f, 0.15f, 0.12f, 0.009f, 1.0f}},  // series
    {{1.1f, 2.2f, 1.0f, 12.0f, 25.0f, 0.15f, 0.12f, 0.003f, 0.7f}},  // series
    {{1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.1f, 0.1f, 0.01f, 1.0f}},       // no exchange
    {{1.0f, 2.0f, 1.0f, 12.0f, 25.0f, 0.15f, 0.12f, 0.0f, 1.0f}},    // dt = 0
    {{1.0f, 2.0f, 1.0f, 12.0f, 25.0f, 0.15f, 0.12f, 1e-7f, -0.0f}},  // tiny dt
    {{1.1f, 2.2f, 1.0f, 12.0f, 25.0f, 0.15f, 0.12f, 0.5f, 1.0f}},    // eigenvalues
    {{1.1f, 2.2f, 1.0f, 12.0f, 25.0f, 0.15f, 0.12f, 1e4f, 1.0f}},    // huge dt
    {{nan_f, 2.2f, 1.0f, 12.0f, 25.0f, 0.15f, 0.12f, 0.01f, 1.0f}},  // NaN rate
    {{1.1f, 2.2f, 1.0f, nan_f, 25.0f, 0.15f, 0.12f, 0.01f, 1.0f}},   // NaN exchange
    {{1.1f, inf_f, 1.0f, 12.0f, 25.0f, 0.15f, 0.12f, 0.01f, 1.0f}},  // infinite rate
    {{1.1f, 2.2f, 1.0f, 12.0f, 25.0f, 0.15f, 0.12f, 0.01f, nan_f}},  // NaN w
    {{1.1f, 2.2f, 1.0f, 12.0f, 25.0f, 0.6f, 0.5f, 0.01f, 1.0f}},     // f_a < 0
};

template <int W, bool Dual_>
void check_three(const std::vector<ThreeRow>& rows, const std::string& what) {
  using Lr = std::conditional_t<Dual_, Dual<LaneReal<W>>, LaneReal<W>>;
  using One = std::conditional_t<Dual_, DualFloat, float>;
  Lr in[9];
  One one[W][9];
  for (int l = 0; l < W; ++l) {
    const ThreeRow& r = rows[l % rows.size()];
    for (int i = 0; i < 9; ++i) {
      if constexpr (Dual_) {
        one[l][i] = DualFloat{r[i], tangent_of_row(l, i)};
      } else {
        one[l][i] = r[i];
      }
      set_lane(in[i], l, one[l][i]);
    }
  }
  const auto P = three_pool_longitudinal(in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7],
                                         in[8]);
  auto parts = [](One x) {
    if constexpr (Dual_) {
      return std::array<float, 2>{x.v, x.t};
    } else {
      return std::array<float, 2>{x, x};
    }
  };
  for (int l = 0; l < W; ++l) {
    const One* a = one[l];
    const auto q = three_pool_longitudinal(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    for (int i = 0; i < 12; ++i) {
      const auto x = parts(lane(i < 9 ? P.P[i] : P.r[i - 9], l));
      const auto y = parts(i < 9 ? q.P[i] : q.r[i - 9]);
      for (int j = 0; j < 2; ++j) {
        EXPECT_TRUE(same_bits(x[j], y[j]))
            << what << " W " << W << " lane " << l << " entry " << i << ": " << x[j] << " vs "
            << y[j];
      }
    }
  }
}

// The three-pool reverse form of a batch from its duration's step (whole
// vectors where every lane takes the series) against each lane's one-item
// form, in double as the adjoint runs it.
template <int W, bool Dual_>
void check_three_reverse(const std::vector<ThreeRow>& rows, const std::string& what) {
  using Ld = std::conditional_t<Dual_, Dual<LaneDouble<W>>, LaneDouble<W>>;
  using One = std::conditional_t<Dual_, DualDouble, double>;
  auto one_of = [](double v, int l, int i) {
    if constexpr (Dual_) {
      return DualDouble{v, tangent_of_row(l, i)};
    } else {
      return v;
    }
  };
  Ld in[9], bar[12];
  One one[W][9], one_bar[W][12];
  for (int l = 0; l < W; ++l) {
    const ThreeRow& r = rows[l % rows.size()];
    for (int i = 0; i < 9; ++i) {
      one[l][i] = one_of(r[i], l, i);
      set_lane(in[i], l, one[l][i]);
    }
    for (int i = 0; i < 12; ++i) {
      one_bar[l][i] = one_of(tangent_of_row(l, i + 2) * (i % 3 ? 2.5 : -0.4), l, i + 9);
      set_lane(bar[i], l, one_bar[l][i]);
    }
  }
  const ThreePoolStep<Ld> st =
      three_pool_step(in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7]);
  const auto g = three_pool_propagator_vjp(st, bar, bar + 9, in[0], in[1], in[2], in[3], in[4],
                                           in[5], in[6], in[7], in[8]);
  for (int l = 0; l < W; ++l) {
    const One *a = one[l], *b = one_bar[l];
    const auto q = three_pool_propagator_vjp(b, b + 9, a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                                             a[7], a[8]);
    const One x[9] = {lane(g.g_R1a, l), lane(g.g_R1b, l), lane(g.g_R1c, l),
                      lane(g.g_k, l),   lane(g.g_kc, l),  lane(g.g_fb, l),
                      lane(g.g_fc, l),  lane(g.g_dt, l),  lane(g.g_w, l)};
    const One y[9] = {q.g_R1a, q.g_R1b, q.g_R1c, q.g_k, q.g_kc, q.g_fb, q.g_fc, q.g_dt, q.g_w};
    for (int i = 0; i < 9; ++i) {
      double u[2], v[2];
      if constexpr (Dual_) {
        u[0] = x[i].v, u[1] = x[i].t, v[0] = y[i].v, v[1] = y[i].t;
      } else {
        u[0] = u[1] = x[i], v[0] = v[1] = y[i];
      }
      for (int j = 0; j < 2; ++j) {
        EXPECT_TRUE((std::isnan(u[j]) && std::isnan(v[j])) ||
                    std::memcmp(&u[j], &v[j], sizeof(double)) == 0)
            << what << " W " << W << " lane " << l << " gradient " << i << ": " << u[j]
            << " vs " << v[j];
      }
    }
  }
}

template <bool Dual_>
void check_three_widths(const std::vector<ThreeRow>& rows, const std::string& what) {
  check_three<4, Dual_>(rows, what);
  check_three<8, Dual_>(rows, what);
  check_three<16, Dual_>(rows, what);
  check_three_reverse<4, Dual_>(rows, what);
  check_three_reverse<8, Dual_>(rows, what);
  check_three_reverse<16, Dual_>(rows, what);
}

TEST(LanePropagators, ThreePoolRowsAloneAndMixed) {
  for (std::size_t i = 0; i < three_awkward.size(); ++i) {
    check_three_widths<false>({three_awkward[i]}, "values of row " + std::to_string(i));
    check_three_widths<true>({three_awkward[i]}, "tangents of row " + std::to_string(i));
    std::vector<ThreeRow> rows(three_awkward.begin() + i, three_awkward.end());
    rows.insert(rows.end(), three_awkward.begin(), three_awkward.begin() + i);
    check_three_widths<false>(rows, "values from row " + std::to_string(i));
    check_three_widths<true>(rows, "tangents from row " + std::to_string(i));
  }
  // Series rows of random rates and fractions in every lane.
  std::mt19937 g(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<ThreeRow> series;
  for (int i = 0; i < 16; ++i) {
    series.push_back({{0.3f + u(g), 1.0f + 20.0f * u(g), 0.5f + u(g), 30.0f * u(g),
                       40.0f * u(g), 0.3f * u(g), 0.2f * u(g), 0.012f * u(g), u(g)}});
  }
  check_three_widths<false>(series, "series values");
  check_three_widths<true>(series, "series tangents");
}

}  // namespace
}  // namespace quorvane
