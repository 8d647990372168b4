// The pool table of the tabulated models, read in place, and the working
// copy of one block; its layout is the caller's (module/layouts.h).
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "epg/batch.h"
#include "module/layouts.h"
#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/complex.h"
#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"

QUORVANE_BEGIN

// One set's record, read in place.
struct PoolRecord {
  const float* base;

  PoolRecord(const float* table, const PoolBlock& l, i64 k) : base(table + l.record(k)) {}
  const float* m0() const { return base; }
  const float* block(const PoolBlock& l, i64 b, i64 layer = 0) const {
    return base + l.block(0, b, layer);
  }
};

// The tangent of a block entry: the table tangent's entry (t, 0 when null)
// plus the derivative layer's (per_dt, none when null) times dt_tangent.
inline float entry_tangent(const float* t, const float* per_dt, i64 e, float dt_tangent) {
  float d = t ? t[e] : 0.0f;
  if (per_dt) d = d + per_dt[e] * dt_tangent;
  return d;
}

// Working copy of the block of the current step in a family's real type R:
// the values (float), the values with the tangent of every entry (DualFloat),
// or a lane batch's, lane l the block of its own set's record. A dual entry's
// tangent is the entry of the table's tangent (none when that table is null)
// plus, when the table carries a second layer, the entry's derivative in the
// step duration times the duration's tangent; the derivative layer is part of
// the table itself. Members are released in reverse order: transverse,
// recovery, longitudinal.
template <class R>
struct PoolWorkspace {
  PoolWorkspace(i64 n_z, i64 n_f)
      : nZ(n_z), nF(n_f),
        longitudinal(zeroed_array<R>(n_z, n_z, alloc_label::tabulated_workspace)),
        recovery(zeroed_array<R>(n_z, alloc_label::tabulated_workspace)),
        transverse(zeroed_array<ComplexOf<R>>(n_f, n_f, alloc_label::tabulated_workspace)) {}

  // Copies layer-0 block b of set k; the transverse pairs become complex entries.
  void load(const float* table, const PoolBlock& l, i64 k, i64 b)
    requires std::is_same_v<R, float>
  {
    const float* src = table + l.block(k, b);
    std::memcpy(longitudinal.get(), src, sizeof(float) * static_cast<std::size_t>(nZ * nZ));
    std::memcpy(recovery.get(), src + l.recovery(), sizeof(float) * static_cast<std::size_t>(nZ));
    const float* t = src + l.transverse();
    for (i64 e = 0; e < nF * nF; ++e) transverse[e] = cfloat(t[2 * e], t[2 * e + 1]);
  }

  // Layer-0 block b of set k with its tangents; dt_tangent scales layer 1.
  void load(const float* table, const float* tangent, const PoolBlock& l, i64 n_layers, i64 k,
            i64 b, float dt_tangent)
    requires std::is_same_v<R, DualFloat>
  {
    const i64 at = l.block(k, b);
    const float* v = table + at;
    const float* t = tangent ? tangent + at : nullptr;
    const float* per_dt = n_layers >= 2 ? table + l.block(k, b, 1) : nullptr;
    auto entry = [&](i64 e) { return DualFloat{v[e], entry_tangent(t, per_dt, e, dt_tangent)}; };
    for (i64 e = 0; e < nZ * nZ; ++e) longitudinal[e] = entry(e);
    for (i64 e = 0; e < nZ; ++e) recovery[e] = entry(l.recovery() + e);
    for (i64 e = 0; e < nF * nF; ++e) {
      const DualFloat re = entry(l.transverse() + 2 * e), im = entry(l.transverse() + 2 * e + 1);
      transverse[e] = make_complex(re, im);
    }
  }

  i64 nZ, nF;
  ZeroedArray<R> longitudinal;
  ZeroedArray<R> recovery;
  ZeroedArray<ComplexOf<R>> transverse;
};

// The one-item real type of a family's real type: float or DualFloat.
template <class R>
using OneItemReal = std::conditional_t<is_dual_v<R>, DualFloat, float>;

// f(set) for the set of every lane of a batch: lane by lane, the one-item value.
template <class T, int W, class F>
inline T per_set(LaneSets<W> k, F f) {
  T r{};
  for (int l = 0; l < W; ++l) set_lane(r, l, f(k.base + std::min(l, k.active - 1)));
  return r;
}
template <class T, class F>
inline T per_set(i64 k, F f) {
  return f(k);
}

// The loading of a step's block into the workspace of a number family's
// real type: plain runs copy the values, dual runs add the tangents.
inline void load_block(PoolWorkspace<float>& ws, const EpgBuffers& b, const float*,
                       const PoolBlock& l, i64 k, i64 block, float) {
  ws.load(b.pool_table, l, k, block);
}
inline void load_block(PoolWorkspace<DualFloat>& ws, const EpgBuffers& b, const float* tangent,
                       const PoolBlock& l, i64 k, i64 block, DualFloat dt) {
  ws.load(b.pool_table, tangent, l, b.n_pool_layers, k, block, dt.t);
}

// A lane batch: each lane's entries gathered from its set's record as the
// one-item loads above form them (the step duration is the same in every lane).
template <class R, int W>
inline void load_block(PoolWorkspace<R>& ws, const EpgBuffers& b, const float* tangent,
                       const PoolBlock& l, LaneSets<W> k, i64 block, R dt) {
  using C = ComplexOf<R>;
  constexpr bool dual = is_dual_v<R>;
  const float* per_dt_layer = dual && b.n_pool_layers >= 2 ? b.pool_table : nullptr;
  const float dt_tangent = tangent_of(lane(dt, 0));
  const i64 layer_offset = l.block(0, block, 1) - l.block(0, block);
  // Entry e of the block of `set`, as a one-item number.
  auto entry = [&](i64 set, i64 e) {
    const i64 at = l.block(set, block);
    const float v = b.pool_table[at + e];
    if constexpr (dual) {
      const float* t = tangent ? tangent + at : nullptr;
      const float* per_dt = per_dt_layer ? per_dt_layer + at + layer_offset : nullptr;
      return DualFloat{v, entry_tangent(t, per_dt, e, dt_tangent)};
    } else {
      return v;
    }
  };
  for (i64 e = 0; e < ws.nZ * ws.nZ; ++e) {
    ws.longitudinal[e] = per_set<R>(k, [&](i64 s) { return entry(s, e); });
  }
  for (i64 e = 0; e < ws.nZ; ++e) {
    ws.recovery[e] = per_set<R>(k, [&](i64 s) { return entry(s, l.recovery() + e); });
  }
  for (i64 e = 0; e < ws.nF * ws.nF; ++e) {
    ws.transverse[e] = per_set<C>(k, [&](i64 s) {
      const auto re = entry(s, l.transverse() + 2 * e), im = entry(s, l.transverse() + 2 * e + 1);
      if constexpr (dual) {
        return make_complex(re, im);
      } else {
        return cfloat(re, im);
      }
    });
  }
}

QUORVANE_END
