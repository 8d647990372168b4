// Sources of the real-valued machine for eight work items side by side (one
// lane_group): eight consecutive sets of one sequence (SetLanes), or eight
// consecutive sequences of one set (SequenceLanes). R is LaneRow, or
// Dual<LaneRow> when the run carries tangents.
//
// The eight items share every step's event, flags and readout slot. Lanes
// past the last set or sequence (absent lanes) take every input of lane 0,
// are advanced like the others and are never written out; no input past
// n_sets or n_sequences is read. The lane runs have no diffusion (the
// selection sees to it): diffusion is never read.
#pragma once

#include <algorithm>
#include <type_traits>

#include "module/records.h"
#include "numeric/isa.h"
#include "numeric/number.h"
#include "numeric/lanes.h"
#include "real/real_inputs.h"

QUORVANE_BEGIN

constexpr int lane_width = 8;
// One value of each of the eight items.
using LaneRow = LaneReal<lane_width>;

inline i64 lane_groups(i64 n) { return n / lane_width + (n % lane_width != 0 ? 1 : 0); }

// One per-set input for the eight sets 8g .. 8g + 7 of a group with
// `present` sets: element 8g + l for a present lane, 8g for an absent one;
// `fallback` in every lane when the buffer is null or its option is off.
inline LaneRow load_set_lanes(const float* a, bool enabled, float fallback, i64 g,
                              int present) {
  if (!a || !enabled) return LaneRow(fallback);
  const float* at = a + lane_width * g;
  return LaneRow::from([&](int l) { return at[l < present ? l : 0]; });
}

// The tangent buffer of input d, null in a run without tangents.
inline const float* tangent_buffer(const float* const* tangents, int d) {
  return tangents ? tangents[d] : nullptr;
}

// A per-step input for all lanes, one value per lane from the rows of the
// lanes' sequences; a null buffer reads 0.
inline LaneRow step_lanes(const float* a, const i64* rows, i64 j) {
  if (!a) return LaneRow(0.0f);
  return LaneRow::from([&](int l) { return a[rows[l] + j]; });
}

// The present lanes' written parts of an acquired sample, lane l to item
// item_of(l).
template <class R, class ItemOf>
inline void lane_samples(const EpgBuffers& b, i64 j, i64 n_readouts, int present, R f,
                         ItemOf item_of) {
  float part[lane_width];
  written_part(f).store(part);
  const i64 slot = b.readout_slot[j];
  for (int l = 0; l < present; ++l) {
    const i64 at = item_of(l) * n_readouts + slot;
    b.signal_re[at] = 0.0f;
    b.signal_im[at] = part[l];
  }
}

// The imaginary signal cotangents of the present lanes' samples, 0 in the
// absent lanes.
template <class ItemOf>
inline LaneRow lane_cotangents(const EpgBuffers& b, const float* cotangent_im, i64 j,
                             i64 n_readouts, int present, ItemOf item_of) {
  const i64 slot = b.readout_slot[j];
  return LaneRow::from([&](int l) {
    return l < present ? cotangent_im[item_of(l) * n_readouts + slot] : 0.0f;
  });
}

// Adds lane l of x into out[index(l)] for the present lanes.
template <class R, class Index>
inline void add_each_lane(R* out, const LaneRow& v, const LaneRow& t, int present,
                          Index index) {
  float vs[lane_width], ts[lane_width];
  v.store(vs);
  t.store(ts);
  for (int l = 0; l < present; ++l) {
    if constexpr (is_dual_v<R>) {
      out[index(l)] += R{vs[l], ts[l]};
    } else {
      out[index(l)] += vs[l];
    }
  }
}

inline LaneRow values_of(LaneRow x) { return x; }
inline LaneRow values_of(Dual<LaneRow> x) { return x.v; }
inline LaneRow tangents_of(LaneRow) { return LaneRow(0.0f); }
inline LaneRow tangents_of(Dual<LaneRow> x) { return x.t; }

// Eight sets of one sequence: work item w is sequence w div G, group
// w mod G, G = ceil(n_sets / 8). Set inputs per lane, step inputs shared.
template <class R>
struct SetLanes {
  const EpgBuffers* b;
  const float* const* tangents;  // null: no tangents
  i64 n_steps, n_readouts, groups;
  RealReverseOutputs<float> out{};
  i64 m = 0, g = 0, row = 0;
  int present = 0;
  R r1{}, r2{}, q1{}, q2{}, b1{}, scale{}, w{}, D{0.0f};

  SetLanes(const EpgBuffers& buffers, const float* const* t, i64 steps, i64 readouts)
      : b(&buffers), tangents(t), n_steps(steps), n_readouts(readouts),
        groups(lane_groups(buffers.n_sets)) {}

  R set_input(const float* a, int d, bool enabled, float fallback) const {
    return with_tangent<R>(
        load_set_lanes(a, enabled, fallback, g, present),
        load_set_lanes(tangent_buffer(tangents, d), enabled, 0.0f, g, present));
  }

  void start(i64 item) {
    m = item / groups;
    g = item % groups;
    row = m * n_steps;
    present = static_cast<int>(std::min<i64>(lane_width, b->n_sets - lane_width * g));
    const R t1 = set_input(b->t1, d_t1, true, 1.0f);
    const R t2 = set_input(b->t2, d_t2, true, 1.0f);
    r1 = 1000.0f / t1;
    r2 = 1000.0f / t2;
    q1 = 1000.0f / (t1 * t1);
    q2 = 1000.0f / (t2 * t2);
    b1 = set_input(b->b1_scale, d_b1_scale, b->use_b1, 1.0f);
    scale = set_input(b->receive_scale, d_receive_scale, b->use_receive_scale, 1.0f);
    w = -set_input(b->inversion_efficiency, d_inversion_efficiency,
                   b->use_inversion_efficiency, 1.0f);
  }
  R shared(const float* a, int d, i64 j) const {
    const float* t = tangent_buffer(tangents, d);
    return with_tangent<R>(LaneRow(a[row + j]), LaneRow(t ? t[row + j] : 0.0f));
  }
  R dt(i64 j) const { return shared(b->step_duration, d_step_duration, j); }
  R flip(i64 j) const { return shared(b->flip_angle, d_flip_angle, j); }
  R inversion() const { return w; }

  i64 item_of(int l) const { return m * b->n_sets + lane_width * g + l; }

  // Lanes l and l + 1 are n_readouts apart.
  void sample(i64 j, R f) const {
    lane_samples(*b, j, n_readouts, present, f, [this](int l) { return item_of(l); });
  }

  // --- reverse sweep (plain lanes): one sequence, so the eight lanes' step
  // gradients add up, in lane order, into one entry.
  LaneRow cotangent(i64 j) const {
    return lane_cotangents(*b, out.cotangent_im, j, n_readouts, present,
                           [this](int l) { return item_of(l); });
  }
  void add_flip(i64 j, R x) const { out.flip[row + j] += lane_sum(x, present); }
  void add_step(i64 j, R x) const { out.step[row + j] += lane_sum(x, present); }
  void flush(const RealGradients<R>& s) const {
    float t1[lane_width], t2[lane_width], sc[lane_width], b1s[lane_width], ef[lane_width],
        di[lane_width];
    s.t1.store(t1);
    s.t2.store(t2);
    s.scale.store(sc);
    s.b1.store(b1s);
    s.efficiency.store(ef);
    s.diffusion.store(di);
    for (int l = 0; l < present; ++l) {
      out.add_sums(b->n_sets, lane_width * g + l,
                   RealGradients<float>{t1[l], t2[l], sc[l], b1s[l], ef[l], di[l]});
    }
  }
};

// Eight sequences of one set: work item w is set w mod n_sets, group
// w div n_sets. Set inputs shared, step inputs per lane. The per-set sums of
// the eight lanes add up, in lane order, into the set's entries; each lane's
// step gradients go to its own sequence.
template <class R>
struct SequenceLanes {
  using Scalar = std::conditional_t<is_dual_v<R>, DualFloat, float>;

  const EpgBuffers* b;
  const float* const* tangents;
  i64 n_steps, n_readouts;
  RealReverseOutputs<Scalar> out{};
  i64 k = 0, group = 0;
  int present = 0;
  i64 rows[lane_width] = {};
  R r1{}, r2{}, q1{}, q2{}, b1{}, scale{}, w{}, D{0.0f};

  SequenceLanes(const EpgBuffers& buffers, const float* const* t, i64 steps, i64 readouts)
      : b(&buffers), tangents(t), n_steps(steps), n_readouts(readouts) {}

  // Set input d of set k, read as the scalar kernels read it.
  Scalar set_input(const float* a, int d) const {
    const float* t = tangent_buffer(tangents, d);
    if constexpr (is_dual_v<R>) {
      return DualFloat{a[k], t ? t[k] : 0.0f};
    } else {
      return a[k];
    }
  }
  static R broadcast(Scalar x) {
    return with_tangent<R>(LaneRow(value_of(x)), LaneRow(tangent_of(x)));
  }

  void start(i64 item) {
    k = item % b->n_sets;
    group = item / b->n_sets;
    present = static_cast<int>(std::min<i64>(lane_width, b->n_sequences - lane_width * group));
    for (int l = 0; l < lane_width; ++l) {
      rows[l] = (lane_width * group + (l < present ? l : 0)) * n_steps;
    }
    const Scalar t1 = set_input(b->t1, d_t1), t2 = set_input(b->t2, d_t2);
    r1 = broadcast(1000.0f / t1);
    r2 = broadcast(1000.0f / t2);
    q1 = broadcast(1000.0f / (t1 * t1));
    q2 = broadcast(1000.0f / (t2 * t2));
    b1 = broadcast(b->use_b1 ? set_input(b->b1_scale, d_b1_scale) : Scalar{1.0f});
    scale = broadcast(b->use_receive_scale ? set_input(b->receive_scale, d_receive_scale)
                                           : Scalar{1.0f});
    w = broadcast(b->use_inversion_efficiency
                      ? -set_input(b->inversion_efficiency, d_inversion_efficiency)
                      : Scalar{-1.0f});
  }
  R step_input(const float* a, int d, i64 j) const {
    return with_tangent<R>(step_lanes(a, rows, j),
                          step_lanes(tangent_buffer(tangents, d), rows, j));
  }
  R dt(i64 j) const { return step_input(b->step_duration, d_step_duration, j); }
  R flip(i64 j) const { return step_input(b->flip_angle, d_flip_angle, j); }
  R inversion() const { return w; }

  i64 item_of(int l) const { return (lane_width * group + l) * b->n_sets + k; }

  // Lanes l and l + 1 are n_sets x n_readouts apart.
  void sample(i64 j, R f) const {
    lane_samples(*b, j, n_readouts, present, f, [this](int l) { return item_of(l); });
  }

  // --- reverse sweep
  LaneRow cotangent(i64 j) const {
    return lane_cotangents(*b, out.cotangent_im, j, n_readouts, present,
                           [this](int l) { return item_of(l); });
  }
  void add_flip(i64 j, R x) const {
    add_each_lane(out.flip, values_of(x), tangents_of(x), present,
                  [&](int l) { return (lane_width * group + l) * n_steps + j; });
  }
  void add_step(i64 j, R x) const {
    add_each_lane(out.step, values_of(x), tangents_of(x), present,
                  [&](int l) { return (lane_width * group + l) * n_steps + j; });
  }
  Scalar sum_of(R x) const {
    if constexpr (is_dual_v<R>) {
      return DualFloat{lane_sum(x.v, present), lane_sum(x.t, present)};
    } else {
      return lane_sum(x, present);
    }
  }
  void flush(const RealGradients<R>& s) const {
    out.add_sums(b->n_sets, k,
                 RealGradients<Scalar>{sum_of(s.t1), sum_of(s.t2), sum_of(s.scale),
                                       sum_of(s.b1), sum_of(s.efficiency),
                                       sum_of(s.diffusion)});
  }
};

QUORVANE_END
