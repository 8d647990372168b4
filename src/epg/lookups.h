// Interpolation in the equally spaced tables: the pulse table (a Cayley-Klein
// pair against the effective flip angle) and the lineshape (G against the
// frequency offset). Both are cubic Hermite interpolants of node values and
// slopes. Every lookup, in every mode, finds its segment with table_segment,
// which is also where a NaN position is caught.
#pragma once

#include <cmath>
#include <limits>

#include "epg/tables.h"
#include "module/records.h"
#include "numeric/complex.h"

namespace quorvane {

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

// A Cayley-Klein pair: A and b (B before the phase turn).
struct SpinorPair {
  cfloat a, b;
};

// The pair of row r at effective flip angle x (radians). Beyond either end
// the end node's pair is returned exactly; the result is not renormalised.
inline SpinorPair pulse_table_at(const EpgBuffers& b, i64 r, float x) {
  const float d = b.pulse_spacing;
  const TableSegment s = table_segment(x / d, b.n_pulse_nodes);
  const i64 node = r * b.n_pulse_nodes + s.i;
  const PulseNode p = load_pulse_node(b.pulse_table, node);
  const PulseNode q = load_pulse_node(b.pulse_table, node + 1);
  const HermiteWeights h = hermite_weights(s.t, d);
  return {cfloat(hermite(h, p.a_re, p.da_re, q.a_re, q.da_re),
                 hermite(h, p.a_im, p.da_im, q.a_im, q.da_im)),
          cfloat(hermite(h, p.b_re, p.db_re, q.b_re, q.db_re),
                 hermite(h, p.b_im, p.db_im, q.b_im, q.db_im))};
}

// The bound pool's absorption lineshape at offset x (Hz); even in x, and
// constant beyond the last node.
inline float lineshape_at(const EpgBuffers& b, float x) {
  const float d = b.lineshape_spacing;
  const TableSegment s = table_segment(std::fabs(x) / d, b.n_lineshape_nodes);
  const LineshapeNode p = load_lineshape_node(b.lineshape_table, s.i);
  const LineshapeNode q = load_lineshape_node(b.lineshape_table, s.i + 1);
  return hermite(hermite_weights(s.t, d), p.value, p.slope, q.value, q.slope);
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

}  // namespace quorvane
