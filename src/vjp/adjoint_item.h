// What the reverse machines' policies read and write besides the work item:
// the adjoint policies they specialise, the spinor-table cotangent and the
// reverse outputs, apart from the machines that run them.
#pragma once

#include "epg/item.h"
#include "module/records.h"
#include "numeric/complex.h"
#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"
#include "vjp/lane_adjoint.h"

QUORVANE_BEGIN

template <class Pool>
struct PoolAdjoint;

template <class Rf>
struct RfAdjoint;

// The spinor-table cotangent of a run: entries of four floats (A.re, A.im,
// B.re, B.im); with dual gradients also their tangents. A null buffer skips
// the accumulation. A lane batch adds each active lane into its own entry.
// Row r of the table is row rows[r] of the buffer (null: row r), so that a
// block of the run adds into the rows its sequences read only.
template <class N>
struct TableCotangent;

struct CotangentRows {
  const i32* rows = nullptr;
  // The entry of (table row, set or lane sets k).
  template <class K>
  K entry(i64 row, K k, i64 n_sets) const {
    return (rows ? static_cast<i64>(rows[row]) : row) * n_sets + k;
  }
};

template <class Table, int W, class C>
inline void add_lanes(const Table& t, LaneSets<W> e, const C& ga, const C& gb) {
  for (int l = 0; l < e.active; ++l) t.add(e.base + l, lane(ga, l), lane(gb, l));
}

template <>
struct TableCotangent<Primal> : CotangentRows {
  float* values = nullptr;
  template <int W>
  void add(LaneSets<W> e, LaneComplex<W> ga, LaneComplex<W> gb) const {
    if (values) add_lanes(*this, e, ga, gb);
  }
  void add(i64 e, cfloat ga, cfloat gb) const {
    if (!values) return;
    float* p = values + 4 * e;
    p[0] += ga.real();
    p[1] += ga.imag();
    p[2] += gb.real();
    p[3] += gb.imag();
  }
};

template <>
struct TableCotangent<Tangent> : CotangentRows {
  float* values = nullptr;
  float* tangents = nullptr;
  template <int W>
  void add(LaneSets<W> e, Dual<LaneComplex<W>> ga, Dual<LaneComplex<W>> gb) const {
    if (values || tangents) add_lanes(*this, e, ga, gb);
  }
  void add(i64 e, DualComplex ga, DualComplex gb) const {
    if (values) {
      float* p = values + 4 * e;
      p[0] += ga.v.real();
      p[1] += ga.v.imag();
      p[2] += gb.v.real();
      p[3] += gb.v.imag();
    }
    if (tangents) {
      float* p = tangents + 4 * e;
      p[0] += ga.t.real();
      p[1] += ga.t.imag();
      p[2] += gb.t.real();
      p[3] += gb.t.imag();
    }
  }
};

// Where a reverse kernel puts its results: the task's sequence gradients and
// gradient slots, and the run's table cotangent; one-item numbers on lane
// families too.
template <class N>
struct ReverseOutputs {
  using R = ScalarOf<typename N::Real>;
  const float* cotangent_re;
  const float* cotangent_im;
  R* flip;
  R* phase;
  R* step;
  R* slots;
  TableCotangent<ScalarFamily<N>> spinor;
  // One pool-table record per work item (tabulated models); with dual
  // gradients also their tangents.
  float* pool_table = nullptr;
  float* pool_table_tangent = nullptr;
};

template <class N>
inline ReverseOutputs<N> reverse_outputs(const VjpBuffers& b, float* flip, float* phase,
                                         float* step, float* slots) {
  return {b.signal_cotangent[0], b.signal_cotangent[1], flip, phase, step, slots,
          {{b.spinor_cotangent_rows}, b.spinor_table_cotangent}, b.pool_table_cotangent};
}

template <class N>
inline ReverseOutputs<N> reverse_outputs(const VjpJvpBuffers& b, DualFloat* flip,
                                         DualFloat* phase, DualFloat* step, DualFloat* slots) {
  return {b.signal_cotangent[0],
          b.signal_cotangent[1],
          flip,
          phase,
          step,
          slots,
          {{b.spinor_cotangent_rows}, b.spinor_table_cotangent, b.spinor_table_cotangent_tangent},
          b.pool_table_cotangent,
          b.pool_table_cotangent_tangent};
}

QUORVANE_END
