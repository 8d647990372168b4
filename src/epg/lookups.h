// Interpolation in the equally spaced tables: the pulse table (a Cayley-Klein
// pair against the effective flip angle) and the lineshape (G against the
// frequency offset). Both are cubic Hermite interpolants of node values and
// slopes. Every lookup, in every mode, finds its segment with table_segment,
// which is also where a NaN position is caught.
#pragma once

#include <array>
#include <cmath>
#include <limits>

#include "epg/batch.h"
#include "epg/tables.h"
#include "module/records.h"
#include "numeric/complex.h"
#include "numeric/isa.h"
#include "numeric/number.h"

QUORVANE_BEGIN

// Where a position u (in node intervals) falls in a table of n_nodes nodes:
// node i and the fraction t in [0, 1] towards node i + 1.
struct TableSegment {
  i64 i;
  float t;
  bool clamped;  // u lay below 0 or beyond the last node: the position does not move
};

// u is clamped to [0, L - 1]; the last segment serves u in [L - 2, L - 1].
// A NaN u has no segment: it gets segment 0 with t = NaN, so whatever is
// interpolated from the (existing) nodes 0 and 1 comes out NaN, values and
// slopes alike, and nothing outside the row is read.
inline TableSegment table_segment(float u0, i64 n_nodes) {
  const float last = static_cast<float>(n_nodes - 1);
  const float v = u0 < 0.0f ? 0.0f : u0;
  const float u = last < v ? last : v;
  if (std::isnan(u)) return {0, std::numeric_limits<float>::quiet_NaN(), false};
  float fl = u;
  if (std::fabs(u) < 8388608.0f) {  // below 2^23 a float may have a fraction
    fl = static_cast<float>(static_cast<i64>(u));
    if (fl > u) fl -= 1.0f;
  }
  const float last_segment = last - 1.0f;
  const float i_f = last_segment < fl ? last_segment : fl;
  return {static_cast<i64>(i_f), u - i_f, u0 < 0.0f || last < u0};
}

// Cubic Hermite basis at t; the two slope weights carry the node spacing d,
// which turns per-unit slopes into per-interval ones.
struct HermiteWeights {
  float h00, h10, h01, h11;
};

inline HermiteWeights hermite_weights(float t, float d) {
  const float t2 = t * t;
  const float t3 = t * t2;
  const float two_t2 = t2 + t2;
  const float two_t3 = t3 + t3;
  const float three_t2 = 3.0f * t2;
  return {(two_t3 - three_t2) + 1.0f, ((t3 - two_t2) + t) * d, three_t2 - two_t3,
          (t3 - t2) * d};
}

// One interpolated quantity from its value and slope at both ends.
inline float hermite(const HermiteWeights& h, float p, float dp, float q, float dq) {
  return ((p * h.h00 + dp * h.h10) + q * h.h01) + dq * h.h11;
}

// How far an evaluation goes: the value, its slope in x, and the slope's own
// slope (second-order runs).
enum class HermiteOrder { value, slope, curvature };

// Where a slope divides by the spacing: the pulse table divides its value
// weights, the lineshape each value term. Each table keeps its own rounding,
// the same in every mode.
enum class SlopeForm { scaled_weights, scaled_terms };

// Every weight of one position, formed once for all the components read
// there; those beyond the order asked for stay 0.
struct HermiteBasis {
  HermiteWeights w;
  float d;
  float s00, s10, s01, s11;  // slope: (6t^2 - 6t), (3t^2 - 4t + 1), (6t - 6t^2), (3t^2 - 2t)
  float c00, c10, c01, c11;  // curvature, per unit of x
};

template <HermiteOrder O>
inline HermiteBasis hermite_basis(float t, float d) {
  HermiteBasis h{};
  h.w = hermite_weights(t, d);
  h.d = d;
  if constexpr (O != HermiteOrder::value) {
    const float t2 = t * t;
    h.s00 = 6.0f * t2 - 6.0f * t;
    h.s10 = (3.0f * t2 - 4.0f * t) + 1.0f;
    h.s01 = 6.0f * t - 6.0f * t2;
    h.s11 = 3.0f * t2 - 2.0f * t;
  }
  if constexpr (O == HermiteOrder::curvature) {
    const float d2 = d * d;
    h.c00 = (12.0f * t - 6.0f) / d2;
    h.c10 = (6.0f * t - 4.0f) / d;
    h.c01 = (6.0f - 12.0f * t) / d2;
    h.c11 = (6.0f * t - 2.0f) / d;
  }
  return h;
}

// One component at one position; slope and curvature stay 0 unless asked for.
struct HermitePoint {
  float value, slope, curvature;
};

template <HermiteOrder O, SlopeForm F>
inline HermitePoint hermite_point(const HermiteBasis& h, float p, float dp, float q, float dq) {
  HermitePoint r{hermite(h.w, p, dp, q, dq), 0.0f, 0.0f};
  if constexpr (O != HermiteOrder::value) {
    if constexpr (F == SlopeForm::scaled_weights) {
      r.slope = ((h.s10 * dp + (h.s00 / h.d) * p) + (h.s01 / h.d) * q) + h.s11 * dq;
    } else {
      r.slope = ((h.s10 * dp + (h.s00 * p) / h.d) + (h.s01 * q) / h.d) + h.s11 * dq;
    }
  }
  if constexpr (O == HermiteOrder::curvature) {
    r.curvature = ((h.c00 * p + h.c10 * dp) + h.c01 * q) + h.c11 * dq;
  }
  return r;
}

// A Cayley-Klein pair: A and b (B before the phase turn).
struct SpinorPair {
  cfloat a, b;
};

// The four components A.re, A.im, B.re, B.im of row r at effective flip
// angle x (radians). Beyond either end the end node's values; the slopes
// there are the end segment's at its end, not 0.
template <HermiteOrder O>
[[gnu::always_inline]] inline std::array<HermitePoint, 4> pulse_table_points(const EpgBuffers& b,
                                                                        i64 r, float x) {
  const float d = b.pulse_spacing;
  const TableSegment s = table_segment(x / d, b.n_pulse_nodes);
  const i64 node = r * b.n_pulse_nodes + s.i;
  const PulseNode p = load_pulse_node(b.pulse_table, node);
  const PulseNode q = load_pulse_node(b.pulse_table, node + 1);
  const HermiteBasis h = hermite_basis<O>(s.t, d);
  constexpr SlopeForm F = SlopeForm::scaled_weights;
  return {hermite_point<O, F>(h, p.a_re, p.da_re, q.a_re, q.da_re),
          hermite_point<O, F>(h, p.a_im, p.da_im, q.a_im, q.da_im),
          hermite_point<O, F>(h, p.b_re, p.db_re, q.b_re, q.db_re),
          hermite_point<O, F>(h, p.b_im, p.db_im, q.b_im, q.db_im)};
}

// The pair of row r at effective flip angle x (radians). Beyond either end
// the end node's pair is returned exactly; the result is not renormalised.
inline SpinorPair pulse_table_at(const EpgBuffers& b, i64 r, float x) {
  const auto c = pulse_table_points<HermiteOrder::value>(b, r, x);
  return {cfloat(c[0].value, c[1].value), cfloat(c[2].value, c[3].value)};
}

// The lineshape at |x| with its derivatives in x: the slope takes the sign
// of x (0 and -0 count as positive), the curvature none (G is even). Beyond
// the last node the value is held and both derivatives are 0; exactly at the
// last node they are still the last segment's.
template <HermiteOrder O>
inline HermitePoint lineshape_point(const EpgBuffers& b, float x) {
  const float d = b.lineshape_spacing;
  const float u = std::fabs(x) / d;
  const TableSegment s = table_segment(u, b.n_lineshape_nodes);
  const LineshapeNode p = load_lineshape_node(b.lineshape_table, s.i);
  const LineshapeNode q = load_lineshape_node(b.lineshape_table, s.i + 1);
  HermitePoint g = hermite_point<O, SlopeForm::scaled_terms>(hermite_basis<O>(s.t, d), p.value,
                                                             p.slope, q.value, q.slope);
  if constexpr (O != HermiteOrder::value) {
    if (static_cast<float>(b.n_lineshape_nodes - 1) < u) {  // false for NaN
      g.slope = 0.0f;
      g.curvature = 0.0f;
    } else if (x < 0.0f) {
      g.slope = -g.slope;
    }
  }
  return g;
}

// The bound pool's absorption lineshape at offset x (Hz); even in x, and
// constant beyond the last node.
inline float lineshape_at(const EpgBuffers& b, float x) {
  return lineshape_point<HermiteOrder::value>(b, x).value;
}

// --- lookups with derivatives ------------------------------------------------
//
// On a primal x: the values and their slopes in x. On a dual x the same
// numbers as values, and as tangents x.t times the slopes (of the values)
// and x.t times the curvatures (of the slopes).

template <class R>
inline constexpr HermiteOrder slope_order_v =
    is_dual_v<R> ? HermiteOrder::curvature : HermiteOrder::slope;

template <class R, class C>
inline void pulse_table_and_slope_of(const EpgBuffers& b, i64 row, C* a, C* bb, C* da, C* db,
                                     R x) {
  const auto c = pulse_table_points<slope_order_v<R>>(b, row, value_of(x));
  const float xt = tangent_of(x);
  auto pair = [xt](const HermitePoint& re, const HermitePoint& im, bool slope) {
    return slope ? with_tangent<C>(cfloat(re.slope, im.slope),
                                   cfloat(xt * re.curvature, xt * im.curvature))
                 : with_tangent<C>(cfloat(re.value, im.value),
                                   cfloat(xt * re.slope, xt * im.slope));
  };
  *a = pair(c[0], c[1], false);
  *bb = pair(c[2], c[3], false);
  *da = pair(c[0], c[1], true);
  *db = pair(c[2], c[3], true);
}

template <class R>
inline void lineshape_and_slope_of(const EpgBuffers& b, R* g, R* s, R x) {
  const HermitePoint p = lineshape_point<slope_order_v<R>>(b, value_of(x));
  const float xt = tangent_of(x);
  *g = with_tangent<R>(p.value, xt * p.slope);
  *s = with_tangent<R>(p.slope, xt * p.curvature);
}

// pulse_table_and_slope_of of a batch: each lane's row at its
// own flip angle, the one-item lookup.
template <int W, class R, class C>
  requires(lane_width_v<R> == W)
inline void pulse_table_and_slope_of(const EpgBuffers& b, const LaneIndex<W>& row, C* a,
                                     C* bb, C* da, C* db, R x) {
  for (int l = 0; l < W; ++l) {
    using S = decltype(lane(*a, l));
    S a1, b1, da1, db1;
    pulse_table_and_slope_of(b, row.i[l], &a1, &b1, &da1, &db1, lane(x, l));
    set_lane(*a, l, a1);
    set_lane(*bb, l, b1);
    set_lane(*da, l, da1);
    set_lane(*db, l, db1);
  }
}

// lineshape_and_slope_of of a batch: each lane's offset alone.
template <int W, class R>
  requires(lane_width_v<R> == W)
inline void lineshape_and_slope_lanes(const EpgBuffers& b, R* g, R* s, R x) {
  for (int l = 0; l < W; ++l) {
    decltype(lane(x, l)) g1, s1;
    lineshape_and_slope_of(b, &g1, &s1, lane(x, l));
    set_lane(*g, l, g1);
    set_lane(*s, l, s1);
  }
}
template <class R>
inline void lineshape_and_slope_any(const EpgBuffers& b, R* g, R* s, R x) {
  if constexpr (lane_width_v<R> == 1) {
    lineshape_and_slope_of(b, g, s, x);
  } else {
    lineshape_and_slope_lanes<lane_width_v<R>>(b, g, s, x);
  }
}

// The pair of row `row` at x with dA/dx and dB/dx.
inline void pulse_table_and_slope(const EpgBuffers& b, i64 row, cfloat* a, cfloat* bb, cfloat* da,
                                  cfloat* db, float x) {
  pulse_table_and_slope_of(b, row, a, bb, da, db, x);
}

// G at offset x (Hz) with dG/dx.
inline void lineshape_and_slope(const EpgBuffers& b, float* g, float* s, float x) {
  lineshape_and_slope_of(b, g, s, x);
}

// Second-order runs: each output with its tangent along x's.
inline void pulse_table_and_slope_dual(const EpgBuffers& b, i64 row, DualComplex* a,
                                       DualComplex* bb, DualComplex* da, DualComplex* db,
                                       DualFloat x) {
  pulse_table_and_slope_of(b, row, a, bb, da, db, x);
}

inline void lineshape_and_slope_dual(const EpgBuffers& b, DualFloat* g, DualFloat* s,
                                     DualFloat x) {
  lineshape_and_slope_of(b, g, s, x);
}

// The pair of a pulse-table lookup in a number family.
template <class C>
struct SpinorPairOf {
  C a, b;
};

inline SpinorPairOf<cfloat> pulse_table_pair(const EpgBuffers& b, i64 r, float x) {
  const SpinorPair p = pulse_table_at(b, r, x);
  return {p.a, p.b};
}

// The table has no tangent: a looked-up pair moves with x alone.
inline SpinorPairOf<DualComplex> pulse_table_pair(const EpgBuffers& b, i64 r, DualFloat x) {
  cfloat a, bb, da, db;
  pulse_table_and_slope(b, r, &a, &bb, &da, &db, x.v);
  return {{a, rmul(x.t, da)}, {bb, rmul(x.t, db)}};
}

// A lane batch's pairs: each lane's row and flip angle looked up as above.
template <int W, class R>
  requires(lane_width_v<R> == W)
inline SpinorPairOf<ComplexOf<R>> pulse_table_pair(const EpgBuffers& b, const LaneIndex<W>& r,
                                                   R x) {
  SpinorPairOf<ComplexOf<R>> p;
  for (int l = 0; l < W; ++l) {
    const auto one = pulse_table_pair(b, r.i[l], lane(x, l));
    set_lane(p.a, l, one.a);
    set_lane(p.b, l, one.b);
  }
  return p;
}

// The lineshape in a number family: on a dual offset, with its tangent.
inline float lineshape_value(const EpgBuffers& b, float x) { return lineshape_at(b, x); }
inline DualFloat lineshape_value(const EpgBuffers& b, DualFloat x) {
  float g, s;
  lineshape_and_slope(b, &g, &s, x.v);
  return {g, x.t * s};
}

QUORVANE_END
