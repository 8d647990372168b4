// The buffer and index checks of the entry functions, without the interpreter.
#include <gtest/gtest.h>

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
    EXPECT_EQ(check_call(mode, c.e.data(), c.x, "general"), "");
  }
}

TEST(Checks, NullReadBufferIsNamedWithItsPosition) {
  Call c(Mode::vjp);
  c.give(Mode::vjp, "signal_cotangent_im", nullptr);
  EXPECT_EQ(check_call(Mode::vjp, c.e.data(), c.x, "vjp_single_pool_hard"),
            "signal_cotangent_im (buffer 27) is null, and this call reads it");
  // The real-valued kernels read the imaginary half only.
  Call r(Mode::vjp);
  r.give(Mode::vjp, "signal_cotangent_re", nullptr);
  r.give(Mode::vjp, "rf_phase", nullptr);
  EXPECT_EQ(check_call(Mode::vjp, r.e.data(), r.x, "vjp_real"), "");
  EXPECT_NE(check_call(Mode::vjp, r.e.data(), r.x, "vjp_single_pool_hard"), "");
}

TEST(Checks, ReadoutSlotOutsideItsRange) {
  Call c(Mode::forward);
  c.slot[1] = 1;
  EXPECT_EQ(check_call(Mode::forward, c.e.data(), c.x, "general"),
            "readout_slot[1] = 1 is outside [0, 1)");
  c.slot[1] = 0;
  c.slot[0] = -5;  // a pulse step: its slot is never read
  EXPECT_EQ(check_call(Mode::forward, c.e.data(), c.x, "general"), "");
}

TEST(Checks, PoolBlockOfEverySequenceStep) {
  Call c(Mode::forward);
  std::vector<float> table(64, 0.0f);
  c.give(Mode::forward, "pool_table", table.data());
  c.give(Mode::forward, "pool_block", c.block.data());
  c.x.pool_model = 4;
  c.x.n_pool_blocks = 2;
  EXPECT_EQ(check_call(Mode::forward, c.e.data(), c.x, "general"), "");
  c.block[2] = 2;
  EXPECT_EQ(check_call(Mode::forward, c.e.data(), c.x, "general"),
            "pool_block[0, 2] = 2 is outside [0, 2)");
}

TEST(Checks, NothingIsReadWithoutWorkItems) {
  Call c(Mode::forward);
  c.e.assign(c.e.size(), nullptr);
  c.x.n_sets = 0;
  EXPECT_EQ(check_call(Mode::forward, c.e.data(), c.x, "general"), "");
}
