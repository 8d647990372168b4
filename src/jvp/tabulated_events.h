// What the tabulated forward-mode and second-order kernels share beyond the
// pool itself: their derivative record, the per-item records and the events
// of a step on the pool's state arrays.
#pragma once

#include "epg/batch.h"
#include "epg/machine.h"
#include "epg/ops.h"
#include "epg/orders_in_use.h"
#include "epg/rf_models.h"
#include "epg/state_arrays.h"
#include "epg/tabulated.h"
#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/dual.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// The record of a forward-mode run: its tangents, no cotangents.
TabulatedVjpJvpBuffers tabulated_buffers(const JvpBuffers& record);

// Fills the rows, indices and pool records of work item `item` (pulse
// position 0) and returns out.
TabulatedItemView* tabulated_item_view(TabulatedItemView* out, const EpgBuffers& record,
                                       const TabulatedVjpJvpBuffers& tabulated, i64 record_size,
                                       i64 item, i64 n_steps, i64 n_readouts);

// The gated per-set inputs 2 to 8 of `set` with their tangents
// (parameter_tangents: the seven tangent buffers, each may be null).
void load_parameters_dual(DualParameters* out, const EpgBuffers& record,
                          const float* const* parameter_tangents, i64 set);

// Everything of step j after the recovery, with pulse-table RF: the shifts,
// the event (inversion of the water pools; saturation of the bound
// compartment and rotation of every water pool; the readout sum) and the
// spoil or final shift, on the state arrays in tape order: F+ and F- of each
// of the n_water water pools in turn, then the Z of every compartment, the
// bound compartment's last, each a window of n_orders orders (a shift slides
// the F+ and F- windows through their buffers). True when the step acquired
// a sample; *readout then holds the sum of the water pools' F+[0]. With
// `live`, only orders 0 .. *live - 1 are in use (the rest zero) and the
// shifts bring more into use; else every order is.
bool pool_events_jvp(const EpgBuffers& record, const TabulatedVjpJvpBuffers* derivatives,
                     const TabulatedItemView* view, const DualParameters* parameters, i64 j,
                     StateArrays<DualComplex>& state, i64 n_water, i64 n_compartments,
                     i64 n_orders, DualComplex* readout, i64* live = nullptr);

// --- the events on a work item or on a lane batch ------------------------------

// What the events read of a work item (R a dual real) or of a lane batch
// (R a dual of lanes): its rows, its set and pulse position, and the
// option-gated per-set inputs of its DualParameters.
template <class R>
struct TabulatedEventItem {
  const float* flip_angle_row;
  const float* flip_angle_tangent_row;  // null: tangent 0
  const float* rf_phase_row;
  const float* rf_phase_tangent_row;
  SetsOf<R> set;
  decltype(SetsOf<R>{} % i64{}) pulse_position;
  R b1_scale, phase_offset, off_resonance, inversion_efficiency;
};

// The event item of a lane batch: its rows, sets and pulse positions, and its
// per-set inputs read and gated as DualParameters gates them.
template <class N>
inline TabulatedEventItem<typename N::Real> tabulated_event_item(
    const Inputs<N>& in, const Item<typename N::Real>& it, const TabulatedVjpJvpBuffers& d) {
  using R = typename N::Real;
  const EpgBuffers& b = in.b;
  auto gated = [&](bool on, int e, float neutral) { return on ? in.at(e, it.k) : R{neutral}; };
  auto row = [&](const float* p) { return p ? p + it.row : nullptr; };
  TabulatedEventItem<R> item{};
  item.flip_angle_row = b.flip_angle + it.row;
  item.flip_angle_tangent_row = row(d.flip_angle_tangent);
  item.rf_phase_row = b.rf_phase + it.row;
  item.rf_phase_tangent_row = row(d.rf_phase_tangent);
  item.set = it.k;
  item.pulse_position = it.k % b.n_pulse_positions;
  item.b1_scale = gated(b.use_b1, d_b1_scale, 1.0f);
  item.phase_offset = gated(b.use_off_resonance, d_phase_offset, 0.0f);
  item.off_resonance = gated(b.use_off_resonance, d_off_resonance, 0.0f);
  item.inversion_efficiency = gated(b.use_inversion_efficiency, d_inversion_efficiency, 1.0f);
  return item;
}

// v[i] with its tangent in every lane; a null tangent buffer is a zero tangent.
template <class R>
inline R read_dual_at(const float* v, const float* t, i64 i) {
  return R{v[i], t ? t[i] : 0.0f};
}
// The per-set entries of a lane batch with their tangents.
template <class R, int W>
inline R read_dual_at(const float* v, const float* t, LaneSets<W> s) {
  using L = LaneReal<W>;
  return R{L::of(load_sets(v, s)), t ? L::of(load_sets(t, s)) : L(0.0f)};
}

// The step operations of step_events on a pool's state arrays (in tape
// order): n water pools, nz compartments, windows of n_orders orders.
template <class C>
struct TabulatedEvents {
  using R = RealOf<C>;
  const EpgBuffers& b;
  const TabulatedVjpJvpBuffers& d;
  const TabulatedEventItem<R>& item;
  StateArrays<C>& x;
  i64 n, nz, n_orders;
  i64* live;  // the orders in use

  C* fp(i64 q) const { return x[2 * q]; }
  C* fm(i64 q) const { return x[2 * q + 1]; }
  C* z(i64 c) const { return x[2 * n + c]; }

  void shift() {
    const i64 before = *live;
    *live = live_after_shift(before, n_orders);
    for (i64 q = 0; q < n; ++q) x.shift(2 * q, 2 * q + 1, n_orders, before, *live);
  }

  void spoil() {
    for (i64 q = 0; q < n; ++q) spoil_states(fp(q), fm(q), *live);
  }

  // The water pools only; the bound compartment is never inverted.
  void invert() {
    const R f = -item.inversion_efficiency;
    for (i64 q = 0; q < n; ++q) scale_states(z(q), *live, f);
  }

  void pulse(i64 j) {
    R beta = b.use_b1 ? item.b1_scale : R{1.0f};
    R offset = item.phase_offset;
    if (b.n_b1_rows >= 2) {
      const auto e = static_cast<i64>(b.b1_row[j]) * b.n_sets + item.set;
      beta = b.use_b1 ? read_dual_at<R>(b.b1_scale, d.parameter_tangents[1], e) : R{1.0f};
      offset = read_dual_at<R>(b.phase_offset, d.parameter_tangents[2], e);
    }
    const R alpha = read_dual_at<R>(item.flip_angle_row, item.flip_angle_tangent_row, j) * beta;
    const R psi = offset + read_dual_at<R>(item.rf_phase_row, item.rf_phase_tangent_row, j);
    if (b.has_bound_compartment) {
      scale_states(z(nz - 1), *live, tabulated_saturation(b, j, alpha, item.off_resonance));
    }
    const auto r = static_cast<i64>(b.pulse_index[j]) * b.n_pulse_positions + item.pulse_position;
    const Rotation<C> rot = pulse_table_rotation(b, r, alpha, psi);
    for (i64 q = 0; q < n; ++q) apply_rotation(rot, fp(q), fm(q), z(q), *live);
  }
};

// pool_events_jvp on the state arrays of a work item or of a lane batch: n
// water pools, nz compartments.
template <class C>
inline bool tabulated_step_events(const EpgBuffers& record,
                                  const TabulatedVjpJvpBuffers& derivatives,
                                  const TabulatedEventItem<RealOf<C>>& item, i64 j,
                                  StateArrays<C>& x, i64 n, i64 nz, i64 n_orders, C* readout,
                                  i64* live) {
  TabulatedEvents<C> ops{record, derivatives, item, x, n, nz, n_orders, live};
  bool acquired = false;
  step_events(record, j, ops, [&] {
    C s{};
    for (i64 q = 0; q < n; ++q) s = s + ops.fp(q)[0];
    *readout = s;
    acquired = true;
  });
  return acquired;
}

// What pool_events_jvp reads of a work item (or its lane form of a lane
// batch): the run's derivative pointers, the item's view and per-set inputs,
// and the pool's counts of water pools, compartments and orders.
template <class N>
struct TabulatedEventRecords {
  using R = typename N::Real;
  using C = typename N::Complex;
  static constexpr bool one_item = lane_width_v<R> == 1;

  TabulatedVjpJvpBuffers derivatives{};
  TabulatedItemView view{};        // one item
  DualParameters parameters{};     // one item
  TabulatedEventItem<R> item{};    // a lane batch
  i64 n = 0, nz = 0, n_orders = 0;

  template <class Pool>
  void bind(const Pool& pool, i64 orders) {
    n = pool.n_water();
    nz = pool.n_arrays() - 2 * n;
    n_orders = orders;
  }

  void start_item(const Inputs<N>& in, const Item<R>& it, const PoolBlock& l) {
    const EpgBuffers& b = in.b;
    const float* const* t = in.tangents;
    for (int i = 0; i < 7; ++i) derivatives.parameter_tangents[i] = t[d_receive_scale + i];
    derivatives.step_duration_tangent = t[d_step_duration];
    derivatives.flip_angle_tangent = t[d_flip_angle];
    derivatives.rf_phase_tangent = t[d_rf_phase];
    derivatives.pool_table_tangent = in.pool_table_tangent;
    if constexpr (one_item) {
      auto row = [&](const float* p) { return p ? p + it.row : nullptr; };
      view = {b.step_duration + it.row,
              b.flip_angle + it.row,
              b.rf_phase + it.row,
              it.k,
              it.m,
              it.sample_base,
              it.row,
              b.pulse_table ? it.k % b.n_pulse_positions : 0,
              b.pool_table + it.k * l.R,
              in.pool_table_tangent ? in.pool_table_tangent + it.k * l.R : nullptr,
              b.pool_block + it.row,
              row(derivatives.step_duration_tangent),
              row(derivatives.flip_angle_tangent),
              row(derivatives.rf_phase_tangent)};
      load_parameters_dual(&parameters, b, derivatives.parameter_tangents, it.k);
    } else {
      item = tabulated_event_item(in, it, derivatives);
    }
  }

  // The events of step j on the pool's state arrays x, of which *live
  // orders are in use; true when the step acquired a sample, *sum then the
  // water pools' F+[0] summed.
  bool run(const EpgBuffers& b, StateArrays<C>& x, i64 j, C* sum, i64* live) const {
    if constexpr (one_item) {
      return pool_events_jvp(b, &derivatives, &view, &parameters, j, x, n, nz, n_orders, sum,
                             live);
    } else {
      return tabulated_step_events(b, derivatives, item, j, x, n, nz, n_orders, sum, live);
    }
  }
};

QUORVANE_END
