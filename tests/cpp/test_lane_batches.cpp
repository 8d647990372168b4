// Work items in vector lanes: the lane kernels run batches of W sets of one
// sequence, and at every width the processor runs (4, 8, 16) each lane must
// give the one-item kernel's bits (NaN signs and payloads aside), with
// batches that are full, short (inactive lanes) or single, every option,
// two B1 rows, NaN and infinite inputs, all three RF models and every pool
// model (the tabulated ones with a pool-table tangent and a derivative layer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "epg/batch.h"
#include "epg/pool_table.h"
#include "module/dispatch.h"
#include "module/kernels.h"
#include "module/records.h"
#include "numeric/lanes.h"

namespace quorvane {
namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

enum class Rf { hard, table, spinor };

// A single-pool run of n_sets sets under three sequences: pulses with shifts,
// readouts, an inversion, a spoil; per-set inputs spread over the sets, some
// of them NaN, infinite or exactly zero.
struct LaneRun {
  static constexpr i64 n_seq = 3, n_steps = 14, n_orders = 11, n_ro = 6;
  static constexpr i64 n_nodes = 9;
  i64 n_sets;
  std::vector<float> per_set[17], dt, flip, phase, spinor, pulse, saturation, offset, lineshape;
  std::vector<i32> kind, slot, b1_row, spinor_row, pulse_index;
  std::vector<u8> flags;
  std::vector<float> tangents[20], spinor_tangent, pool_table, pool_tangent;
  std::vector<i32> pool_block;
  EpgBuffers b{};

  // Pool models 4 and 5 read a pool table: three water pools, or two and a
  // bound compartment.
  LaneRun(i64 sets, int options, i64 n_b1_rows, Rf rf, bool odd, int pool = 0) : n_sets(sets) {
    std::mt19937 g(static_cast<unsigned>(sets * 131 + options));
    std::uniform_real_distribution<float> u(0.8f, 1.25f);
    const float base[17] = {900,  70,   1.1f, 0.95f, 0.2f, 9,    0.85f, 2.0f, 0.04f,
                            0.1f, 20,   1000, 0.15f, 12,   450,  18,    30};
    for (int d = 0; d < 17; ++d) {
      const i64 rows = (d == 3 || d == 4) ? n_b1_rows : 1;
      for (i64 k = 0; k < rows * n_sets; ++k) per_set[d].push_back(base[d] * u(g));
    }
    if (odd) {
      // NaN relaxation, a NaN washout, zero and non-zero diffusion side by
      // side, a NaN B1 scale (a NaN table position) and an infinite gain.
      for (i64 k = 0; k < n_sets; k += 3) {
        per_set[7][k] = 0.0f;
        if (k % 4 == 0) per_set[1][k] = nan_f;
        if (k % 5 == 1) per_set[8][k] = nan_f;
        if (k % 7 == 2) per_set[3][k] = nan_f;
        if (k % 6 == 3) per_set[2][k] = inf_f;
      }
    }
    for (i64 m = 0; m < n_seq; ++m) {
      for (i64 j = 0; j < n_steps; ++j) {
        const int r = j % 3;
        dt.push_back(0.002f + 0.001f * static_cast<float>(r + m));
        flip.push_back(r == 0 ? 0.3f + 0.07f * static_cast<float>(j + m) : 0.0f);
        phase.push_back(0.3f * static_cast<float>(j * (m + 1)));
        spinor_row.push_back(static_cast<i32>(m * n_steps + j));
      }
    }
    for (i64 j = 0; j < n_steps; ++j) {
      const int r = j % 3;
      kind.push_back(r == 0 ? EventKind::rf : r == 1 ? EventKind::readout : 0);
      u8 f = r == 0 ? StepFlags::shift_before : r == 1 ? StepFlags::acquire : StepFlags::shift_final;
      if (j == 6) f |= StepFlags::invert;
      if (j == 11) f = StepFlags::spoil;
      flags.push_back(f);
      slot.push_back(static_cast<i32>((j / 3) % n_ro));
      b1_row.push_back(static_cast<i32>((j / 3) % n_b1_rows));
      pulse_index.push_back(static_cast<i32>(j % 2));
      saturation.push_back(-2.0e4f);
      offset.push_back(1200.0f + 150.0f * static_cast<float>(j));
    }
    // A Lorentzian lineshape, 40 nodes of 200 Hz.
    for (int i = 0; i < 40; ++i) {
      const float x = 200.0f * static_cast<float>(i) / 2000.0f;
      lineshape.insert(lineshape.end(), {3e-5f / (1 + x * x), -3e-5f * x / 1000.0f / ((1 + x * x) * (1 + x * x))});
    }
    for (i64 e = 0; e < n_seq * n_steps * n_sets; ++e) {
      const float a = 0.2f * static_cast<float>(e % 11);
      spinor.insert(spinor.end(), {std::cos(a), 0.05f, 0.1f, -std::sin(a)});
      spinor_tangent.insert(spinor_tangent.end(), {0.1f, -0.2f, 0.3f, 0.05f});
    }
    // Two pulses x two positions, nodes every 0.25 rad.
    for (int row = 0; row < 4; ++row) {
      for (i64 i = 0; i < n_nodes; ++i) {
        const float x = 0.25f * static_cast<float>(i) * (1.0f + 0.05f * static_cast<float>(row));
        pulse.insert(pulse.end(), {std::cos(x / 2), 0.01f * static_cast<float>(row), 0.0f,
                                   -std::sin(x / 2), -0.5f * std::sin(x / 2), 0.0f, 0.0f,
                                   -0.5f * std::cos(x / 2)});
      }
    }
    if (pool >= 4) tabulated(pool == 5, odd, g);
    std::normal_distribution<float> t(0.0f, 0.1f);
    for (int d = 0; d < 20; ++d) {
      const i64 size = d < 17 ? per_set[d].size() : n_seq * n_steps;
      for (i64 i = 0; i < size; ++i) tangents[d].push_back(t(g));
    }
    const float** inputs = &b.t1;
    for (int d = 0; d < 17; ++d) inputs[d] = per_set[d].data();
    b.step_duration = dt.data();
    b.event_kind = kind.data();
    b.flip_angle = flip.data();
    b.rf_phase = phase.data();
    b.step_flags = flags.data();
    b.readout_slot = slot.data();
    b.saturation_factor = saturation.data();
    b.rf_offset = offset.data();
    b.lineshape_table = lineshape.data();
    b.n_lineshape_nodes = 40;
    b.lineshape_spacing = 200.0f;
    b.b1_row = n_b1_rows >= 2 ? b1_row.data() : nullptr;
    b.n_sets = n_sets;
    b.n_sequences = n_seq;
    b.n_b1_rows = n_b1_rows;
    b.n_pulse_positions = 1;
    b.flow_phase_scale = 300.0f;
    b.washout_scale = 15.0f;
    b.use_off_resonance = options & 1;
    b.use_flow = options & 2;
    b.use_diffusion = options & 4;
    b.use_b1 = options & 8;
    b.use_receive_scale = options & 16;
    b.use_inversion_efficiency = options & 32;
    if (rf == Rf::spinor) {
      b.spinor_table = spinor.data();
      b.spinor_row = spinor_row.data();
    } else if (rf == Rf::table) {
      b.pulse_table = pulse.data();
      b.pulse_index = pulse_index.data();
      b.n_pulse_nodes = n_nodes;
      b.pulse_spacing = 0.25f;
      b.n_pulse_positions = 2;
    }
  }

  // Per set: m0 of each compartment, then three blocks and their derivative
  // layer: decaying longitudinal and transverse matrices with small
  // couplings, a recovery vector. With odd, some sets hold an infinite
  // transverse entry (products that need the exact rule) or a NaN m0.
  void tabulated(bool bound, bool odd, std::mt19937& g) {
    const PoolBlock l = PoolBlock::of(bound ? 1 : 2, bound, 3, 2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    pool_table.resize(static_cast<std::size_t>(n_sets * l.R));
    pool_tangent.resize(pool_table.size());
    for (i64 k = 0; k < n_sets; ++k) {
      float* r = pool_table.data() + l.record(k);
      for (i64 p = 0; p < l.nZ; ++p) r[p] = 0.3f + 0.1f * u(g);
      for (i64 blk = 0; blk < 3; ++blk) {
        for (i64 layer = 0; layer < 2; ++layer) {
          float* x = pool_table.data() + l.block(k, blk, layer);
          const float scale = layer == 0 ? 1.0f : 5.0f;
          for (i64 e = 0; e < l.S; ++e) x[e] = scale * 0.03f * u(g);
          for (i64 p = 0; p < l.nZ; ++p) x[p * l.nZ + p] += scale * (0.9f + 0.05f * u(g));
          for (i64 p = 0; p < l.n; ++p) x[l.transverse() + 2 * (p * l.n + p)] += scale * 0.8f;
        }
      }
      if (odd && k % 4 == 1) pool_table[l.block(k, 1) + l.transverse() + 2] = inf_f;
      if (odd && k % 5 == 3) r[0] = nan_f;
    }
    for (float& x : pool_tangent) x = 0.1f * u(g);
    for (i64 m = 0; m < n_seq; ++m) {
      // Steps in pairs on one block: a batch keeps its gathered copy.
      for (i64 j = 0; j < n_steps; ++j) pool_block.push_back(static_cast<i32>((j / 2 + m) % 3));
    }
    b.pool_table = pool_table.data();
    b.pool_block = pool_block.data();
    b.n_extra_pools = l.n - 1;
    b.n_pool_blocks = 3;
    b.n_pool_layers = 2;
    b.has_bound_compartment = bound;
  }

  // Both parts of every sample a kernel writes over items 0 .. end - 1;
  // samples it does not write stay -7.
  std::vector<float> forward(ForwardKernel* kernel, i64 end) {
    EpgBuffers r = b;
    std::vector<float> re(n_sets * n_seq * n_ro, -7.0f), im(re.size(), -7.0f);
    r.signal_re = re.data();
    r.signal_im = im.data();
    kernel(r, 0, end, n_steps, n_orders, n_ro);
    re.insert(re.end(), im.begin(), im.end());
    return re;
  }

  std::vector<float> jvp(JvpKernel* kernel, i64 end) {
    JvpBuffers j{};
    j.base = b;
    for (int d = 0; d < 20; ++d) j.tangents[d] = tangents[d].data();
    j.spinor_table_tangent = spinor_tangent.data();
    j.pool_table_tangent = pool_tangent.empty() ? nullptr : pool_tangent.data();
    std::vector<float> re(n_sets * n_seq * n_ro, -7.0f), im(re.size(), -7.0f);
    j.base.signal_re = re.data();
    j.base.signal_im = im.data();
    kernel(j, 0, end, n_steps, n_orders, n_ro);
    re.insert(re.end(), im.begin(), im.end());
    return re;
  }

  // A sample cotangent of every slot, some of it zero.
  std::vector<float> cotangent(int part) const {
    std::vector<float> c(n_sets * n_seq * n_ro);
    for (std::size_t i = 0; i < c.size(); ++i) {
      c[i] = i % 5 == 3 ? 0.0f : 0.3f * std::sin(static_cast<float>(i) * (1.7f + part));
    }
    return c;
  }

  // Every sum a reverse kernel adds into over items 0 .. end - 1, from zero:
  // the step gradients (flip angle, RF phase, step duration), the per-set
  // slots and the spinor-table cotangent.
  std::vector<float> vjp(VjpKernel* kernel, i64 end) {
    VjpBuffers v{};
    v.base = b;
    const std::vector<float> re = cotangent(0), im = cotangent(1);
    v.signal_cotangent[0] = re.data();
    v.signal_cotangent[1] = im.data();
    const i64 f = n_seq * n_steps, rows = 2 * b.n_b1_rows + 15;
    std::vector<float> out(3 * f + rows * n_sets + spinor.size(), 0.0f);
    if (b.spinor_table) v.spinor_table_cotangent = out.data() + 3 * f + rows * n_sets;
    std::vector<float> records = pool_records(1);
    if (!records.empty()) v.pool_table_cotangent = records.data();
    kernel(v, 0, end, n_steps, n_orders, n_ro, out.data(), out.data() + f, out.data() + 2 * f,
           out.data() + 3 * f);
    out.insert(out.end(), records.begin(), records.end());
    return out;
  }

  // The tabulated pools' cotangent records, one per work item (count copies:
  // values, then tangents); none for the other pools.
  std::vector<float> pool_records(std::size_t count) const {
    return std::vector<float>(count * n_seq * pool_table.size(), 0.0f);
  }

  // The same with tangents: values, then tangents.
  std::vector<float> vjp_jvp(VjpJvpKernel* kernel, i64 end) {
    VjpJvpBuffers v{};
    v.base = b;
    for (int d = 0; d < 20; ++d) v.tangents[d] = tangents[d].data();
    v.spinor_table_tangent = spinor_tangent.data();
    const std::vector<float> re = cotangent(0), im = cotangent(1);
    v.signal_cotangent[0] = re.data();
    v.signal_cotangent[1] = im.data();
    const i64 f = n_seq * n_steps, rows = 2 * b.n_b1_rows + 15;
    std::vector<DualFloat> g(3 * f + rows * n_sets);
    std::vector<float> table(2 * spinor.size(), 0.0f);
    if (b.spinor_table) {
      v.spinor_table_cotangent = table.data();
      v.spinor_table_cotangent_tangent = table.data() + spinor.size();
    }
    std::vector<float> records = pool_records(2);
    if (!records.empty()) {
      v.pool_table_tangent = pool_tangent.data();
      v.pool_table_cotangent = records.data();
      v.pool_table_cotangent_tangent = records.data() + records.size() / 2;
    }
    kernel(v, 0, end, n_steps, n_orders, n_ro, g.data(), g.data() + f, g.data() + 2 * f,
           g.data() + 3 * f);
    std::vector<float> out;
    for (const DualFloat& x : g) out.push_back(x.v);
    for (const DualFloat& x : g) out.push_back(x.t);
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), records.begin(), records.end());
    return out;
  }
};

// Every kernel table this processor runs, widest first.
std::vector<const KernelTable*> tables() { return runnable_kernel_tables(); }

// The reverse kernels on lane batches add the one-item kernels' terms in
// their order: every gradient sum, table cotangent included, bit for bit.
void check_reverse(LaneRun& run, int pool, Rf rf) {
  const int r = static_cast<int>(rf);
  const KernelTable& one = kernel_table_sse2;
  const i64 items = run.n_sets * LaneRun::n_seq;
  const std::vector<float> want = run.vjp(one.vjp[pool][r], items);
  const std::vector<float> want_t = run.vjp_jvp(one.vjp_jvp[pool][r], items);
  for (const KernelTable* t : tables()) {
    const int w = t->lane_width;
    EXPECT_TRUE(same_bits(run.vjp(t->vjp[pool][r], items), want))
        << "one-item gradients, pool " << pool << ", " << t->isa << ", rf " << r;
    EXPECT_TRUE(same_bits(run.vjp_jvp(t->vjp_jvp[pool][r], items), want_t))
        << "one-item second order, pool " << pool << ", " << t->isa << ", rf " << r;
    const i64 batches = LaneRun::n_seq * batches_per_sequence(run.n_sets, w);
    EXPECT_TRUE(same_bits(run.vjp(t->vjp_lanes[pool][r], batches), want))
        << "gradients, pool " << pool << ", width " << w << ", sets " << run.n_sets
        << ", options " << run.b.use_flow << run.b.use_diffusion << ", rows "
        << run.b.n_b1_rows << ", rf " << r;
    EXPECT_TRUE(same_bits(run.vjp_jvp(t->vjp_jvp_lanes[pool][r], batches), want_t))
        << "second order, pool " << pool << ", width " << w << ", sets " << run.n_sets
        << ", rows " << run.b.n_b1_rows << ", rf " << r;
  }
}

// Pool models 0-5: single, bound, two-pool, three-pool, tabulated without
// and with a bound compartment (one row of the kernel tables).
void check(int pool, i64 n_sets, int options, i64 n_b1_rows, Rf rf, bool odd) {
  LaneRun run(n_sets, options, n_b1_rows, rf, odd, pool);
  const int r = static_cast<int>(rf);
  pool = std::min(pool, 4);
  const i64 items = n_sets * LaneRun::n_seq;
  const KernelTable& one = kernel_table_sse2;
  const std::vector<float> want = run.forward(one.forward[pool][r], items);
  const std::vector<float> want_t = run.jvp(one.jvp[pool][r], items);
  for (const KernelTable* t : tables()) {
    const int w = t->lane_width;
    EXPECT_TRUE(same_bits(run.forward(t->forward[pool][r], items), want))
        << "one-item, pool " << pool << ", " << t->isa << ", rf " << r;
    EXPECT_TRUE(same_bits(run.jvp(t->jvp[pool][r], items), want_t))
        << "one-item tangents, pool " << pool << ", " << t->isa << ", rf " << r;
    const i64 batches = LaneRun::n_seq * batches_per_sequence(n_sets, w);
    EXPECT_TRUE(same_bits(run.forward(t->forward_lanes[pool][r], batches), want))
        << "pool " << pool << ", width " << w << ", sets " << n_sets << ", options "
        << options << ", rows " << n_b1_rows << ", rf " << r;
    EXPECT_TRUE(same_bits(run.jvp(t->jvp_lanes[pool][r], batches), want_t))
        << "tangents, pool " << pool << ", width " << w << ", sets " << n_sets
        << ", options " << options;
  }
  check_reverse(run, pool, rf);
}

TEST(LaneBatches, SetCountsAroundEveryWidth) {
  for (int pool = 0; pool < 6; ++pool) {
    for (i64 n_sets : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33}) {
      for (Rf rf : {Rf::hard, Rf::table, Rf::spinor}) check(pool, n_sets, 63, 1, rf, false);
    }
  }
}

TEST(LaneBatches, EveryOptionAndTwoB1Rows) {
  for (int options : {0, 1, 2, 4, 8, 16, 32, 63}) {
    for (i64 rows : {1, 2}) {
      for (Rf rf : {Rf::hard, Rf::table, Rf::spinor}) {
        for (int pool = 0; pool < 6; ++pool) check(pool, 19, options, rows, rf, false);
      }
    }
  }
}

TEST(LaneBatches, NanInfiniteAndZeroInputs) {
  for (int options : {63, 1 | 4, 2 | 8}) {
    for (Rf rf : {Rf::hard, Rf::table, Rf::spinor}) {
      for (int pool = 0; pool < 6; ++pool) {
        check(pool, 17, options, 1, rf, true);
        check(pool, 33, options, 2, rf, true);
      }
    }
  }
}

// Inactive lanes write nothing: a batch of fewer sets than lanes leaves the
// samples of other sets and sequences as they were.
TEST(LaneBatches, ShortBatchesWriteOnlyTheirSets) {
  for (const KernelTable* t : tables()) {
    const int w = t->lane_width;
    LaneRun run(w + 1, 63, 1, Rf::hard, false);
    // Only the first sequence's two batches.
    const std::vector<float> got = run.forward(t->forward_lanes[0][0], 2);
    const i64 first = (w + 1) * LaneRun::n_ro, half = got.size() / 2;
    for (i64 i = first; i < half; ++i) {
      ASSERT_EQ(got[i], -7.0f) << w << " " << i;
      ASSERT_EQ(got[half + i], -7.0f) << w << " " << i;
    }
  }
}

// Inactive lanes add nothing: the last batch of a sequence of w + 1 sets
// holds one active lane, and the reverse run of that batch alone adds into
// the entries of its one set and its sequence only.
TEST(LaneBatches, ShortBatchesAddOnlyForTheirSet) {
  for (Rf rf : {Rf::hard, Rf::spinor}) {
    for (const KernelTable* t : tables()) {
      const int w = t->lane_width;
      LaneRun run(w + 1, 63, 2, rf, false);
      const int r = static_cast<int>(rf);
      VjpBuffers v{};
      v.base = run.b;
      const std::vector<float> re = run.cotangent(0), im = run.cotangent(1);
      v.signal_cotangent[0] = re.data();
      v.signal_cotangent[1] = im.data();
      const i64 f = LaneRun::n_seq * LaneRun::n_steps, rows = 2 * 2 + 15;
      std::vector<float> seq(3 * f, 0.0f), slots(rows * run.n_sets, 0.0f);
      std::vector<float> table(run.spinor.size(), 0.0f);
      if (run.b.spinor_table) v.spinor_table_cotangent = table.data();
      t->vjp_lanes[0][r](v, 1, 2, LaneRun::n_steps, LaneRun::n_orders, LaneRun::n_ro,
                         seq.data(), seq.data() + f, seq.data() + 2 * f, slots.data());
      for (i64 i = 0; i < 3 * f; ++i) {
        if (i % f >= LaneRun::n_steps) {
          ASSERT_EQ(seq[i], 0.0f) << w << " step entry " << i;
        }
      }
      bool some = false;
      for (i64 i = 0; i < rows * run.n_sets; ++i) {
        if (i % run.n_sets != w) {
          ASSERT_EQ(slots[i], 0.0f) << w << " slot " << i;
        }
        some = some || slots[i] != 0.0f;
      }
      EXPECT_TRUE(some);
      for (std::size_t e = 0; e < table.size(); ++e) {
        if ((e / 4) % run.n_sets != static_cast<std::size_t>(w)) {
          ASSERT_EQ(table[e], 0.0f) << w << " table entry " << e;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvane
