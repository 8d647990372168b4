// What the real-valued machine and its reverse sweep read and write, for one
// work item at a time (item = m x n_sets + k), on float or DualFloat: the
// values, or the values with their tangents (a null tangent buffer reads 0).
//
// Only the inputs of the real-valued scheme are read: no phase, offset,
// off-resonance, flow or table ever enters, and the flip angle takes the
// first B1 row whatever n_b1_rows says.
#pragma once

#include "epg/inputs.h"
#include "module/records.h"
#include "numeric/isa.h"
#include "numeric/number.h"
#include "numeric/lanes.h"

QUORVANE_BEGIN

// The six per-set gradient sums of one work item (or one per lane).
template <class R>
struct RealGradients {
  R t1{0.0f}, t2{0.0f}, scale{0.0f}, b1{0.0f}, efficiency{0.0f}, diffusion{0.0f};
};

// Where the reverse kernels put their results: the imaginary signal
// cotangent they read (the real part of every sample is 0, so its cotangent
// plays no part), the sequence blocks and gradient slots they add into.
template <class R>
struct RealReverseOutputs {
  const float* cotangent_im = nullptr;
  R* flip = nullptr;
  R* step = nullptr;
  R* slots = nullptr;
  i64 first[18] = {};  // GradientSlots row of each input

  RealReverseOutputs() = default;
  RealReverseOutputs(const EpgBuffers& b, const float* cotangent, R* flip_gradients,
                     R* step_gradients, R* gradient_slots)
      : cotangent_im(cotangent), flip(flip_gradients), step(step_gradients),
        slots(gradient_slots) {
    slot_rows(b.n_b1_rows, first);
  }

  // Row d's entry of set k. The sums go through the general layout with B1
  // row 0, so a call with several B1 rows writes inside the task's block.
  R& slot(int d, i64 n_sets, i64 k) const { return slots[first[d] * n_sets + k]; }

  template <class G>
  void add_sums(i64 n_sets, i64 k, const RealGradients<G>& g) const {
    slot(d_t1, n_sets, k) += g.t1;
    slot(d_t2, n_sets, k) += g.t2;
    slot(d_receive_scale, n_sets, k) += g.scale;
    slot(d_b1_scale, n_sets, k) += g.b1;
    slot(d_inversion_efficiency, n_sets, k) += g.efficiency;
    slot(d_diffusion, n_sets, k) += g.diffusion;
  }
};

template <class R>
struct RealInputs {
  using N = FamilyOf<R>;

  Inputs<N> in;
  i64 n_steps, n_readouts;
  RealReverseOutputs<R> out{};
  i64 k = 0, row = 0, sample_base = 0;
  // rates 1/s, 1000 / T^2 (the rate's derivative in T, up to its sign),
  // B1 scale, receive scale, diffusion
  R r1{0.0f}, r2{0.0f}, q1{0.0f}, q2{0.0f}, b1{1.0f}, scale{1.0f}, D{0.0f};

  template <class Record>
  RealInputs(const Record& record, i64 steps, i64 readouts)
      : in(record), n_steps(steps), n_readouts(readouts) {}

  const EpgBuffers& b() const { return in.b; }

  void start(i64 item) {
    const EpgBuffers& e = in.b;
    k = item % e.n_sets;
    row = (item / e.n_sets) * n_steps;
    sample_base = item * n_readouts;
    const R t1 = in.at(d_t1, k), t2 = in.at(d_t2, k);
    r1 = 1000.0f / t1;
    r2 = 1000.0f / t2;
    q1 = 1000.0f / (t1 * t1);
    q2 = 1000.0f / (t2 * t2);
    b1 = e.use_b1 ? in.at(d_b1_scale, k) : R{1.0f};
    scale = e.use_receive_scale ? in.at(d_receive_scale, k) : R{1.0f};
    D = e.use_diffusion ? in.at(d_diffusion, k) : R{0.0f};
  }
  R dt(i64 j) const { return in.at(d_step_duration, row + j); }
  R flip(i64 j) const { return in.at(d_flip_angle, row + j); }
  // Read at the inversion itself: -1 exactly without the option.
  R inversion() const {
    return in.b.use_inversion_efficiency ? -in.at(d_inversion_efficiency, k) : R{-1.0f};
  }
  // F+[0] = i f_plus[0]: the sample is (0, scale f_plus[0]).
  void sample(i64 j, R f) const {
    const i64 at = sample_base + static_cast<i64>(in.b.readout_slot[j]);
    in.b.signal_re[at] = 0.0f;
    in.b.signal_im[at] = written_part(f);
  }

  // --- reverse sweep
  float cotangent(i64 j) const {
    return out.cotangent_im[sample_base + static_cast<i64>(in.b.readout_slot[j])];
  }
  void add_flip(i64 j, R g) const { out.flip[row + j] += g; }
  void add_step(i64 j, R g) const { out.step[row + j] += g; }
  void flush(const RealGradients<R>& g) const { out.add_sums(in.b.n_sets, k, g); }
};

QUORVANE_END
