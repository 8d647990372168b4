// The buffer and index checks of the entry functions, without the interpreter.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "module/checks.h"

using namespace quorvane;

namespace {

// One sequence of a pulse, a readout that acquires, and an inversion, on the
// single pool with hard pulses: every entry the kernels read is given.
struct Call {
  std::vector<float> set{1000.0f}, per_step{0.01f, 0.01f, 0.01f};
  std::vector<i32> kind{1, 2, 1}, slot{0, 0, 0}, block{0, 0, 0};
  std::vector<u8> flags{0, 0x20, 0x04};
  std::vector<const void*> e;
  CallExtents x;

  explicit Call(Mode mode) : e(entry_count(mode), nullptr) {
    x.n_sets = 1;
    x.n_sequences = 1;
    x.n_steps = 3;
    x.n_readouts = 1;
    give(mode, "t1", set.data());
    give(mode, "t2", set.data());
    // Per-step rows and the one sample of every output or cotangent.
    for (const char* n : {"step_duration", "flip_angle", "rf_phase", "signal_re", "signal_im",
                          "signal_cotangent_re", "signal_cotangent_im"}) {
      give(mode, n, per_step.data());
    }
    give(mode, "event_kind", kind.data());
    give(mode, "step_flags", flags.data());
    give(mode, "readout_slot", slot.data());
  }
  void give(Mode mode, const char* name, const void* p) {
    for (int i = 0; i < entry_count(mode); ++i) {
      if (std::string(entry_name(mode, i)) == name) e[i] = p;
    }
  }
};

}  // namespace

TEST(Checks, ListsHaveTheirLengthsAndNames) {
  EXPECT_EQ(entry_count(Mode::forward), 41);
  EXPECT_EQ(entry_count(Mode::jvp), 61);
  EXPECT_EQ(entry_count(Mode::vjp), 61);
  EXPECT_EQ(entry_count(Mode::vjp_jvp), 101);
  EXPECT_STREQ(entry_name(Mode::jvp, 46), "signal_re");
  EXPECT_STREQ(entry_name(Mode::vjp, 45), "flip_angle_gradient");
  EXPECT_STREQ(entry_name(Mode::vjp_jvp, 100), "lineshape_table");
  EXPECT_EQ(entry_name(Mode::forward, 41), nullptr);
}

TEST(Checks, CompleteCallPasses) {
  for (Mode mode : {Mode::forward, Mode::jvp, Mode::vjp, Mode::vjp_jvp}) {
    Call c(mode);
    EXPECT_EQ(check_call(mode, c.e.data(), c.x, KernelKind::one_item), "");
  }
}

TEST(Checks, NullReadBufferIsNamedWithItsPosition) {
  Call c(Mode::vjp);
  c.give(Mode::vjp, "signal_cotangent_im", nullptr);
  EXPECT_EQ(check_call(Mode::vjp, c.e.data(), c.x, KernelKind::one_item),
            "signal_cotangent_im (buffer 27) is null, and this call reads it");
  // The real-valued kernels read the imaginary half only.
  Call r(Mode::vjp);
  r.give(Mode::vjp, "signal_cotangent_re", nullptr);
  r.give(Mode::vjp, "rf_phase", nullptr);
  EXPECT_EQ(check_call(Mode::vjp, r.e.data(), r.x, KernelKind::real), "");
  EXPECT_NE(check_call(Mode::vjp, r.e.data(), r.x, KernelKind::one_item), "");
}

TEST(Checks, ReadoutSlotOutsideItsRange) {
  Call c(Mode::forward);
  c.slot[1] = 1;
  EXPECT_EQ(check_call(Mode::forward, c.e.data(), c.x, KernelKind::one_item),
            "readout_slot[1] = 1 is outside [0, 1)");
  c.slot[1] = 0;
  c.slot[0] = -5;  // a pulse step: its slot is never read
  EXPECT_EQ(check_call(Mode::forward, c.e.data(), c.x, KernelKind::one_item), "");
}

TEST(Checks, PoolBlockOfEverySequenceStep) {
  Call c(Mode::forward);
  std::vector<float> table(64, 0.0f);
  c.give(Mode::forward, "pool_table", table.data());
  c.give(Mode::forward, "pool_block", c.block.data());
  c.x.pool_model = 4;
  c.x.n_pool_blocks = 2;
  EXPECT_EQ(check_call(Mode::forward, c.e.data(), c.x, KernelKind::one_item), "");
  c.block[2] = 2;
  EXPECT_EQ(check_call(Mode::forward, c.e.data(), c.x, KernelKind::one_item),
            "pool_block[0, 2] = 2 is outside [0, 2)");
}

TEST(Checks, NothingIsReadWithoutWorkItems) {
  Call c(Mode::forward);
  c.e.assign(c.e.size(), nullptr);
  c.x.n_sets = 0;
  EXPECT_EQ(check_call(Mode::forward, c.e.data(), c.x, KernelKind::one_item), "");
}

// Sizes in bytes up to the largest a buffer can have pass; one element more
// is refused. check_call sizes the table rows that index contents reach;
// extents_fit the rest, before anything is read.
constexpr i64 top = std::numeric_limits<i64>::max();

TEST(Checks, TablesReachedByIndicesUpToTheLargestBuffer) {
  // Spinor rows 0 .. 2^31 - 2 of n_sets entries of 16 bytes.
  Call s(Mode::forward);
  std::vector<i32> rows{2147483646, 0, 0};
  s.give(Mode::forward, "spinor_table", s.set.data());
  s.give(Mode::forward, "spinor_row", rows.data());
  s.x.n_sets = top / ((i64{1} << 31) - 1) / 16;
  EXPECT_EQ(check_call(Mode::forward, s.e.data(), s.x, KernelKind::one_item), "");
  ++s.x.n_sets;
  EXPECT_EQ(check_call(Mode::forward, s.e.data(), s.x, KernelKind::one_item), invalid_dimensions);

  // Pulse 3 of 5 positions: rows 0 .. 15 of n_pulse_nodes nodes of 32 bytes.
  Call p(Mode::jvp);
  std::vector<i32> pulse{3, 0, 0};
  p.give(Mode::jvp, "pulse_table", p.set.data());
  p.give(Mode::jvp, "pulse_index", pulse.data());
  p.x.n_pulse_positions = 5;
  p.x.n_pulse_nodes = top / 16 / 32;
  EXPECT_EQ(check_call(Mode::jvp, p.e.data(), p.x, KernelKind::one_item), "");
  ++p.x.n_pulse_nodes;
  EXPECT_EQ(check_call(Mode::jvp, p.e.data(), p.x, KernelKind::one_item), invalid_dimensions);
  // A row number that overflows itself.
  p.x.n_pulse_nodes = 2;
  p.x.n_pulse_positions = i64{1} << 62;
  EXPECT_EQ(check_call(Mode::jvp, p.e.data(), p.x, KernelKind::one_item), invalid_dimensions);
  // Inversions and readouts follow no pulse index.
  pulse = {0, 2147483647, 2147483647};
  EXPECT_EQ(check_call(Mode::jvp, p.e.data(), p.x, KernelKind::one_item), "");
}

TEST(Checks, RowsAndTablesUpToTheLargestBuffer) {
  // Sized by their extents whether the steps read them or not.
  Call c(Mode::vjp);
  c.kind = {0, 2, 0};  // no pulse
  c.x.n_b1_rows = top / 4;
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));
  ++c.x.n_b1_rows;
  EXPECT_FALSE(extents_fit(Mode::vjp, c.e.data(), c.x));
  c.x.n_b1_rows = 1;

  // Lineshape nodes of 8 bytes, where the table is given.
  c.x.n_lineshape_nodes = top / 8 + 1;
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));
  c.give(Mode::vjp, "lineshape_table", c.per_step.data());
  EXPECT_FALSE(extents_fit(Mode::vjp, c.e.data(), c.x));
  --c.x.n_lineshape_nodes;
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));

  // One pulse: n_pulse_positions rows of n_pulse_nodes nodes of 32 bytes.
  c.give(Mode::vjp, "pulse_table", c.set.data());
  c.x.n_pulse_positions = 5;
  c.x.n_pulse_nodes = top / 5 / 32;
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));
  ++c.x.n_pulse_nodes;
  EXPECT_FALSE(extents_fit(Mode::vjp, c.e.data(), c.x));

  // One spinor row of 16 bytes a set; the spinor table takes the place of
  // the pulse table.
  c.give(Mode::vjp, "spinor_table", c.set.data());
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));
  c.x.n_readouts = 0;
  c.x.n_sets = top / 16;
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));
  ++c.x.n_sets;
  EXPECT_FALSE(extents_fit(Mode::vjp, c.e.data(), c.x));
}

TEST(Checks, ExtentsUpToTheLargestBuffer) {
  Call c(Mode::vjp);
  // Samples: 2 sets x 3 sequences x n_readouts floats.
  c.x.n_sets = 2;
  c.x.n_sequences = 3;
  c.x.n_readouts = top / 4 / 6;
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));
  ++c.x.n_readouts;
  EXPECT_FALSE(extents_fit(Mode::vjp, c.e.data(), c.x));
  // Without readouts no sample is sized, whatever the item count.
  c.x.n_readouts = 0;
  c.x.n_sequences = i64{1} << 40;
  c.x.n_steps = 0;
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));
  // Sequence rows: read by every work item, written as gradients by an
  // empty reverse run too.
  c.x.n_steps = 1 << 30;
  c.x.n_sequences = top / 4 / c.x.n_steps;
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));
  ++c.x.n_sequences;
  EXPECT_FALSE(extents_fit(Mode::vjp, c.e.data(), c.x));
  c.x.n_sets = 0;
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));
  std::vector<float> g(1);
  c.give(Mode::vjp, "rf_phase_gradient", g.data());
  EXPECT_FALSE(extents_fit(Mode::vjp, c.e.data(), c.x));
  EXPECT_TRUE(extents_fit(Mode::forward, Call(Mode::forward).e.data(), c.x));
}

TEST(Checks, PoolTableAndItsCotangentUpToTheLargestBuffer) {
  // Two water pools: S = 14, R = 2 + 14 x blocks x layers floats per record.
  Call c(Mode::vjp);
  c.x.pool_model = 4;
  c.x.n_extra_pools = 1;
  c.x.n_pool_blocks = 1;
  c.x.n_sets = 2;
  c.x.n_sequences = 3;
  const i64 per_item_record = top / 4 / 6;  // the cotangent's records, one per item
  c.x.n_pool_layers = (per_item_record - 2) / 14;
  EXPECT_TRUE(extents_fit(Mode::vjp, c.e.data(), c.x));
  EXPECT_TRUE(extents_fit(Mode::forward, c.e.data(), c.x));
  ++c.x.n_pool_layers;
  EXPECT_FALSE(extents_fit(Mode::vjp, c.e.data(), c.x));
  EXPECT_TRUE(extents_fit(Mode::forward, c.e.data(), c.x));  // n_sets records only
  // A record whose own size overflows.
  c.x.n_pool_blocks = i64{1} << 40;
  c.x.n_pool_layers = i64{1} << 40;
  EXPECT_FALSE(extents_fit(Mode::forward, c.e.data(), c.x));
  c.x.n_sets = 0;  // no work item reads a record
  EXPECT_TRUE(extents_fit(Mode::forward, c.e.data(), c.x));
}
