/*
 * Checks the forward-mode tabulated kernel in four stages: loading a pool block into dual
 * workspaces, resolving an item's rows, gating its parameters, and running one step's events on
 * the states. A dual pairs a value v with a tangent t, and the expected tangents are written out
 * by hand from the product rule. Inputs encode their own position or are pairwise distinct, so a
 * wrong offset or a swapped array shows up as a wrong number. The event tests share two fixtures,
 * one holding states and one a single-step record, which feed pool_events_jvp and are then
 * compared with copies taken before the call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <span>
#include <vector>

#include "epg/pool_table.h"
#include "jvp/tabulated_events.h"

using namespace quorvane;

namespace {

// Every float of the table holds its own position.
std::vector<float> positions(i64 n, float scale = 1.0f) {
  std::vector<float> t(static_cast<std::size_t>(n));
  // Floats hold integers of this size exactly, as well as their halves and quarters, so the tests
  // on these tables can compare with EXPECT_EQ instead of a tolerance.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = scale * static_cast<float>(i);
  return t;
}

}  // namespace

TEST(DualPoolWorkspace, LoadsValuesWithTheTableTangentAndTheDurationLayer) {
  // The checks below fix the sizes: three Z states and two transverse ones. A block is then 9 + 3
  // + 2 * 4 = 20 floats, here at positions 206 to 225: the longitudinal matrix, the recovery
  // vector, then the transverse matrix as (re, im) pairs.
  const PoolBlock l = PoolBlock::of(1, true, 4, 2);
  PoolWorkspace<DualFloat> ws(l.nZ, l.n);
  for (i64 e = 0; e < l.nZ * l.nZ; ++e) EXPECT_EQ(ws.longitudinal[e].v, 0.0f);
  const std::vector<float> table = positions(2 * l.R), tangent = positions(2 * l.R, 0.5f);
  PoolWorkspace<float> plain(l.nZ, l.n);
  plain.load(table.data(), l, 1, 2);
  const float ddt = 0.25f;
  const i64 per_dt = l.block(1, 2, 1) - l.block(1, 2);  // layer 1 lies this far on
  ws.load(table.data(), tangent.data(), l, 2, 1, 2, ddt);
  for (i64 e = 0; e < 9; ++e) {
    const float at = 206.0f + e;
    EXPECT_EQ(ws.longitudinal[e].v, plain.longitudinal[e]);
    // Two terms add up: the table's own tangent, half the position, and the entry of layer 1 times
    // the duration tangent ddt. Since an entry equals its position, the layer 1 entry is at +
    // per_dt.
    EXPECT_EQ(ws.longitudinal[e].t, 0.5f * at + (at + per_dt) * ddt);
  }
  for (i64 e = 0; e < 3; ++e) {
    const float at = 215.0f + e;
    EXPECT_EQ(ws.recovery[e].v, plain.recovery[e]);
    EXPECT_EQ(ws.recovery[e].t, 0.5f * at + (at + per_dt) * ddt);
  }
  for (i64 e = 0; e < 4; ++e) {
    const float re = 218.0f + 2 * e, im = re + 1.0f;
    EXPECT_EQ(ws.transverse[e].v, plain.transverse[e]);
    EXPECT_EQ(ws.transverse[e].t,
              cfloat(0.5f * re + (re + per_dt) * ddt, 0.5f * im + (im + per_dt) * ddt));
  }
  // Without a table tangent only the layer term; with one layer none at all.
  ws.load(table.data(), nullptr, l, 2, 1, 2, ddt);
  EXPECT_EQ(ws.recovery[1].t, (216.0f + per_dt) * ddt);
  // A layer count of 1 drops the duration term although ddt is still 0.25, leaving 0.5 * 216 =
  // 108.
  ws.load(table.data(), tangent.data(), l, 1, 1, 2, ddt);
  EXPECT_EQ(ws.recovery[1].t, 0.5f * 216.0f);
  ws.load(table.data(), nullptr, l, 1, 1, 2, ddt);
  EXPECT_EQ(ws.transverse[3].t, cfloat(0.0f, 0.0f));
}

TEST(DualPoolWorkspace, ImpossibleSizesThrowBadAlloc) {
  // Squaring 2^40 gives 2^80, which does not fit in 64 bits, so the size has to be rejected before
  // a wrapped product could pass for a small allocation.
  EXPECT_THROW(PoolWorkspace<DualFloat>(i64{1} << 40, 2), std::bad_alloc);
  EXPECT_THROW(PoolWorkspace<DualFloat>(2, i64{1} << 40), std::bad_alloc);
}

TEST(TabulatedRecords, ItemViewOfItemSevenOfThreeSets) {
  std::vector<float> dt(12), flip(12), phase(12), table(40), dt_t(12), table_t(40);
  std::vector<i32> blocks(12);
  EpgBuffers b{};
  b.n_sets = 3;
  b.step_duration = dt.data();
  b.flip_angle = flip.data();
  b.rf_phase = phase.data();
  b.pool_table = table.data();
  b.pool_block = blocks.data();
  TabulatedVjpJvpBuffers d{};
  d.step_duration_tangent = dt_t.data();
  d.pool_table_tangent = table_t.data();
  TabulatedItemView v;
  // Sets vary fastest: item 7 of 3 sets is set 7 % 3 = 1 of sequence 7 / 3 = 2. With 4 steps per
  // sequence its rows start at 2 * 4 = 8, with 5 samples per item its output starts at 7 * 5 = 35,
  // and with 10 floats per set its pool record starts at 1 * 10.
  EXPECT_EQ(tabulated_item_view(&v, b, d, 10, 7, 4, 5), &v);
  EXPECT_EQ(v.set, 1);
  EXPECT_EQ(v.sequence, 2);
  EXPECT_EQ(v.sample_base, 35);
  EXPECT_EQ(v.step_base, 8);
  EXPECT_EQ(v.pulse_position, 0);
  EXPECT_EQ(v.step_duration_row, dt.data() + 8);
  EXPECT_EQ(v.flip_angle_row, flip.data() + 8);
  EXPECT_EQ(v.rf_phase_row, phase.data() + 8);
  EXPECT_EQ(v.pool_record, table.data() + 10);
  EXPECT_EQ(v.pool_record_tangent, table_t.data() + 10);
  EXPECT_EQ(v.pool_block_row, blocks.data() + 8);
  EXPECT_EQ(v.step_duration_tangent_row, dt_t.data() + 8);
  EXPECT_EQ(v.flip_angle_tangent_row, nullptr);
  EXPECT_EQ(v.rf_phase_tangent_row, nullptr);
  d.pool_table_tangent = nullptr;
  // The view is reused, so the call must overwrite the tangent pointer left by item 7 with null.
  tabulated_item_view(&v, b, d, 10, 0, 4, 5);
  EXPECT_EQ(v.pool_record_tangent, nullptr);
  EXPECT_EQ(v.sample_base, 0);
}

TEST(TabulatedRecords, ParametersAreGatedWithNeutralValues) {
  // NaN compares unequal to everything, itself included, so a gated parameter that is read anyway
  // fails the checks below.
  const float nan = std::nanf("");
  std::vector<float> x = {nan, nan}, t = {nan, nan};
  EpgBuffers b{};
  b.receive_scale = b.b1_scale = b.phase_offset = b.off_resonance = b.inversion_efficiency =
      b.diffusion = b.velocity = x.data();
  b.flow_phase_scale = 3.0f;
  b.washout_scale = 5.0f;
  const float* tangents[7] = {t.data(), t.data(), t.data(), t.data(), t.data(), t.data(), t.data()};
  DualParameters p;
  load_parameters_dual(&p, b, tangents, 1);  // every bit cleared: nothing is read
  const DualFloat want[9] = {{1, 0}, {1, 0}, {0, 0}, {0, 0}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  // The nine fields are walked from the first one, so want has to follow their declaration order;
  // the scales and the inversion efficiency are neutral at 1, the rest at 0.
  const DualFloat* got = &p.receive_scale;
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(got[i].v, want[i].v) << i;
    EXPECT_EQ(got[i].t, want[i].t) << i;
  }
  // Flow at v = 0 with a tangent: the phase rate moves, the washout rate not.
  std::vector<float> v = {0.0f, -2.0f}, vt = {0.5f, 0.25f};
  // The phase rate is linear in v, so its tangent at set 0 is 3 * 0.5 = 1.5. The washout rate goes
  // with |v|, whose slope at 0 is taken as 0. At set 1 it is 5 * |-2| = 10, with tangent 5 * (-1)
  // * 0.25 = -1.25.
  b.velocity = v.data();
  b.use_flow = true;
  const float* flow_tangents[7] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, vt.data()};
  load_parameters_dual(&p, b, flow_tangents, 0);
  EXPECT_EQ(p.flow_phase_rate.t, 1.5f);
  EXPECT_EQ(p.washout_rate.v, 0.0f);
  EXPECT_EQ(p.washout_rate.t, 0.0f);
  load_parameters_dual(&p, b, flow_tangents, 1);
  EXPECT_EQ(p.washout_rate.v, 10.0f);
  EXPECT_EQ(p.washout_rate.t, -1.25f);
  EXPECT_EQ(p.receive_scale.v, 1.0f);  // still gated off
}

namespace {

// States of two water pools (F+, F-, then Z) and a bound compartment's Z,
// three orders each, every element distinct: stored F+ of both pools, their
// F-, then the Z arrays, and the state arrays on them in tape order.
struct States {
  // The spans and x point into this vector, so it must not be resized, and the spans of a copied
  // States would still refer to the original's elements.
  std::vector<DualComplex> data = std::vector<DualComplex>(7 * 3);
  std::span<DualComplex> fp[2], fm[2], z[3];
  StateArrays<DualComplex> x{7};
  States() {
    for (std::size_t i = 0; i < data.size(); ++i) {
      const float f = static_cast<float>(i);
      data[i] = {cfloat(f + 1.0f, -f), cfloat(0.5f * f, 1.0f)};
    }
    DualComplex* p = data.data();
    for (auto* a : {&fp[0], &fp[1], &fm[0], &fm[1], &z[0], &z[1], &z[2]}) {
      *a = std::span<DualComplex>(p, 3);
      p += 3;
    }
    // Tape order interleaves F+ and F- pool by pool while the storage groups them: x[1] is pool
    // 0's F- at elements 6 to 8, not elements 3 to 5, which are pool 1's F+.
    const std::span<DualComplex>* tape_order[7] = {&fp[0], &fm[0], &fp[1], &fm[1],
                                                   &z[0],  &z[1],  &z[2]};
    for (i64 a = 0; a < 7; ++a) x.own(a, tape_order[a]->data(), 3);
  }
};

// A step record with one step of the given kind and flags.
struct OneStep {
  i32 kind;
  u8 flags;
  i32 slot = 0, row = 0;
  EpgBuffers b{};
  OneStep(i32 k, u8 f) : kind(k), flags(f) {
    // The record points at this object's own members, so a OneStep has to stay in place while b is
    // in use.
    b.event_kind = &kind;
    b.step_flags = &flags;
    b.readout_slot = &slot;
    b.b1_row = &row;
    b.n_sets = 1;
    b.n_b1_rows = 1;
    b.has_bound_compartment = true;
  }
};

}  // namespace

TEST(PoolEventsJvp, AStepWithoutEventChangesNothing) {
  OneStep s(0, 0);
  States st;
  const std::vector<DualComplex> before = st.data;
  TabulatedVjpJvpBuffers d{};
  TabulatedItemView v{};
  DualParameters p{};
  // A nonzero start makes a write to the readout visible, even a write of zero.
  DualComplex readout{cfloat(7.0f, 7.0f), cfloat(7.0f, 7.0f)};
  EXPECT_FALSE(pool_events_jvp(s.b, &d, &v, &p, 0, st.x, 2, 3, 3, &readout));
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(st.data[i].v, before[i].v);
    EXPECT_EQ(st.data[i].t, before[i].t);
  }
  EXPECT_EQ(readout.v, cfloat(7.0f, 7.0f));
}

TEST(PoolEventsJvp, ReadoutSumsTheWaterPoolsBeforeTheSpoil) {
  OneStep s(EventKind::readout, StepFlags::acquire | StepFlags::spoil);
  States st;
  // Copied before the call, because the spoil clears the states in place. The sum is (1, 0) + (4,
  // -3) = (5, -3), and it would be zero if the spoil ran first.
  const DualComplex a = st.fp[0][0], b = st.fp[1][0];
  TabulatedVjpJvpBuffers d{};
  TabulatedItemView v{};
  DualParameters p{};
  DualComplex readout{};
  EXPECT_TRUE(pool_events_jvp(s.b, &d, &v, &p, 0, st.x, 2, 3, 3, &readout));
  EXPECT_EQ(readout.v, a.v + b.v);
  EXPECT_EQ(readout.t, a.t + b.t);
  for (int q = 0; q < 2; ++q) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(st.fp[q][i].v, cfloat(0.0f, 0.0f));
      EXPECT_EQ(st.fm[q][i].t, cfloat(0.0f, 0.0f));
    }
  }
}

TEST(PoolEventsJvp, InversionTurnsTheWaterPoolsOnly) {
  OneStep s(EventKind::rf, StepFlags::invert);
  States st;
  const std::vector<DualComplex> before = st.data;
  TabulatedVjpJvpBuffers d{};
  TabulatedItemView v{};
  DualParameters p{};
  p.inversion_efficiency = {0.5f, 2.0f};
  DualComplex readout{};
  EXPECT_FALSE(pool_events_jvp(s.b, &d, &v, &p, 0, st.x, 2, 3, 3, &readout));
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 3; ++i) {
      // Four F arrays of three orders come first, so Z starts at element 12. Its value (13, -12)
      // becomes (-6.5, 6), and its tangent (6, 1) becomes -2 * (13, -12) - 0.5 * (6, 1) = (-29,
      // 23.5).
      const DualComplex old = before[static_cast<std::size_t>(12 + 3 * c + i)];
      const DualComplex now = st.z[c][i];
      // Array 2 is the bound compartment, past the two water pools, and must keep both value and
      // tangent.
      if (c == 2) {
        EXPECT_EQ(now.v, old.v);
        EXPECT_EQ(now.t, old.t);
      } else {
        EXPECT_EQ(now.v, -0.5f * old.v);
        EXPECT_EQ(now.t, -2.0f * old.v + -0.5f * old.t);
      }
    }
  }
}
