// Kernel choice by mode, pool model, RF model, real mode and the lane rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "module/dispatch.h"
#include "numeric/lanes.h"

using namespace quorvane;

namespace {

// Owns the arrays an EpgBuffers points into, so it has to outlive every plan made from that
// record. Resizing one of its vectors can move the storage and leave the record's pointer stale.
struct Inputs {
  std::vector<float> diffusion, velocity, diffusion_tangent;
  float table[8] = {};
};

// Builds the plainest record: zeroing it first leaves both table pointers null, which selects the
// hard RF kernels, and the zero-filled diffusion and velocity arrays don't rule out the lane
// kernels. diffusion_tangent is sized here but not attached; a test that wants it stores the
// pointer itself. A second call with the same Inputs refills the vectors, so the earlier record
// must no longer be used.
EpgBuffers record(i64 n_sets, i64 n_sequences, Inputs& in) {
  EpgBuffers b;
  std::memset(&b, 0, sizeof(b));
  b.n_sets = n_sets;
  b.n_sequences = n_sequences;
  b.n_b1_rows = 1;
  in.diffusion.assign(n_sets, 0.0f);
  in.velocity.assign(n_sets, 0.0f);
  in.diffusion_tangent.assign(n_sets, 0.0f);
  b.diffusion = in.diffusion.data();
  b.velocity = in.velocity.data();
  return b;
}

// Wraps a record for a derivative plan, with every field besides base zeroed, so the tangent
// pointers start out null. The base is a copy: later changes to the original record don't reach
// it, which is why tests edit j.base or v.base.
template <class R>
R derived(const EpgBuffers& base) {
  R r;
  std::memset(&r, 0, sizeof(r));
  r.base = base;
  return r;
}

// Passes the model through normalise_pool_model, as the forward-mode and second-order planners
// take a Pools, whereas plan_forward and plan_vjp take the bare number.
Pools pools(int raw) { return Pools{normalise_pool_model(raw), nullptr, nullptr, 0, 0, 0, false}; }

// A kernel table of lane width w for the plans of one test: the one-item
// names below hold for fewer sets than lanes, whatever width the processor
// has. Only the plans' names and counts are read; no kernel runs.
KernelTable of_width(int w) {
  // Only the width of this copy changes; its kernels stay the SSE2 ones, so a plan from it is fit
  // for inspection only.
  KernelTable t = kernel_table_sse2;
  t.lane_width = w;
  return t;
}

}  // namespace

TEST(Selection, GeneralTablesByPoolAndRfModel) {
  Inputs in;
  EpgBuffers b = record(2, 3, in);
  EXPECT_EQ(plan_forward(b, 0, 0, 1, false).name, "forward_single_pool_hard");
  // Model 7 ends up with the same kernel as model 0.
  EXPECT_EQ(plan_forward(b, 7, 0, 1, false).name, "forward_single_pool_hard");
  EXPECT_EQ(plan_forward(b, 5, 0, 1, false).name, "forward_tabulated_hard");
  // Without lanes an item is one set of one sequence: 2 x 3 = 6.
  EXPECT_EQ(plan_forward(b, 2, 0, 1, false).n_items, 6);
  b.pulse_table = in.table;
  EXPECT_EQ(plan_forward(b, 1, 0, 1, false).name, "forward_bound_pool_table");
  b.spinor_table = in.table;  // the spinor table wins
  EXPECT_EQ(plan_forward(b, 3, 0, 1, false).name, "forward_three_pool_spinor");
  EXPECT_EQ(plan_second_order(derived<VjpJvpBuffers>(b), pools(4), 0, 1).name,
            "vjp_jvp_tabulated_spinor_entry");
  EXPECT_EQ(plan_jvp(derived<JvpBuffers>(b), pools(2), 0, 1).name, "jvp_two_pool_spinor");
}

TEST(Selection, ForwardRealAndLanes) {
  const KernelTable t = of_width(16);
  Inputs in;
  // Five sets are fewer than the 16 lanes, so no batch over sets can form and the lane choices
  // below depend on the sequences alone.
  EpgBuffers b = record(5, 16, in);
  auto real = plan_forward(b, 0, 1, 1, true, t);
  EXPECT_EQ(real.name, "forward_real");  // real mode wins over every lane condition
  EXPECT_EQ(real.n_items, 80);
  EXPECT_EQ(plan_forward(b, 7, 1, 1, false, t).name, "forward_real");
  // The real kernel is for the single pool only; with model 1 the real flag is passed over and the
  // ordinary kernel is chosen.
  EXPECT_EQ(plan_forward(b, 1, 1, 1, false, t).name, "forward_bound_pool_hard");

  // Four sequences are the fewest that get forward_lanes here. They form one group per set, hence
  // 5 items, and the kernel is taken only when the lanes argument is true.
  b.n_sequences = 4;
  auto lanes = plan_forward(b, 0, 0, 1, true, t);
  EXPECT_EQ(lanes.name, "forward_lanes");
  EXPECT_EQ(lanes.n_items, 5);
  EXPECT_EQ(plan_forward(b, 0, 0, 1, false, t).name, "forward_single_pool_hard");
  b.n_sequences = 3;
  EXPECT_EQ(plan_forward(b, 0, 0, 1, true, t).name, "forward_single_pool_hard");
  b.n_sequences = 20;
  EXPECT_EQ(plan_forward(b, 0, 0, 1, true, t).n_items, 15);  // ceil(20 / 8) per set
  b.n_b1_rows = 2;
  EXPECT_EQ(plan_forward(b, 0, 0, 1, true, t).name, "forward_single_pool_hard");
  b.n_b1_rows = 1;
  // A single non-zero entry, however small, rules the lane kernel out for the whole record.
  // Negative zero still counts as zero, while NaN counts as non-zero.
  in.velocity[3] = 1e-30f;
  EXPECT_EQ(plan_forward(b, 0, 0, 1, true, t).name, "forward_single_pool_hard");
  in.velocity[3] = -0.0f;
  EXPECT_EQ(plan_forward(b, 0, 0, 1, true, t).name, "forward_lanes");
  in.diffusion[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(plan_forward(b, 0, 0, 1, true, t).name, "forward_single_pool_hard");
  b.diffusion = nullptr;  // a null array scans as zero
  EXPECT_EQ(plan_forward(b, 0, 0, 1, true, t).name, "forward_lanes");
  // The arrays pass the zero scan at this point, so it is the pulse table alone that turns the
  // lanes off.
  b.pulse_table = in.table;
  EXPECT_EQ(plan_forward(b, 0, 0, 1, true, t).name, "forward_single_pool_table");
}

TEST(Selection, ForwardModeReal) {
  const KernelTable t = of_width(16);
  Inputs in;
  EpgBuffers b = record(8, 3, in);
  JvpBuffers j = derived<JvpBuffers>(b);
  // An attached tangent array that is all zero leaves the lane kernels available, just as a null
  // one does further down.
  j.tangents[7] = in.diffusion_tangent.data();
  auto by_set = plan_jvp(j, pools(0), 1, 1, t);
  EXPECT_EQ(by_set.name, "jvp_real_lanes_by_set");
  // Eight sets fill one batch in each of the 3 sequences. Below, with 7 sets and 8 sequences, the
  // batch runs over sequences instead, giving one item for each of the 7 sets.
  EXPECT_EQ(by_set.n_items, 3);
  j.base.n_sets = 7;
  j.base.n_sequences = 8;
  auto by_seq = plan_jvp(j, pools(0), 1, 1, t);
  EXPECT_EQ(by_seq.name, "jvp_real_lanes_by_sequence");
  EXPECT_EQ(by_seq.n_items, 7);
  // With seven of both, neither direction fills a batch of eight.
  j.base.n_sequences = 7;
  EXPECT_EQ(plan_jvp(j, pools(0), 1, 1, t).name, "jvp_real");
  j.base.n_sequences = 8;
  in.diffusion_tangent[2] = 1.0f;
  EXPECT_EQ(plan_jvp(j, pools(0), 1, 1, t).name, "jvp_real");
  j.tangents[7] = nullptr;
  EXPECT_EQ(plan_jvp(j, pools(0), 1, 1, t).name, "jvp_real_lanes_by_sequence");
  EXPECT_EQ(plan_jvp(j, pools(0), 0, 1, t).name, "jvp_single_pool_hard");
}

// Every function takes the lane kernels where a sequence has at least as
// many sets as lanes and the pool model has them; the work items are then
// batches, ceil(n_sets / width) per sequence, and a reverse plan says so.
TEST(Selection, LaneBatchesWhereEverySequenceFillsOne) {
  for (int w : {4, 8, 16}) {
    const KernelTable t = of_width(w);
    Inputs in;
    // One set short of a full batch, so each planner must fall back to its one-set kernel.
    EpgBuffers b = record(w - 1, 3, in);
    EXPECT_EQ(plan_forward(b, 0, 0, 1, false, t).name, "forward_single_pool_hard") << w;
    EXPECT_EQ(plan_jvp(derived<JvpBuffers>(b), pools(2), 0, 1, t).name, "jvp_two_pool_hard") << w;
    EXPECT_EQ(plan_vjp(derived<VjpBuffers>(b), 1, 0, 1, t).name, "vjp_bound_pool_hard") << w;
    EXPECT_EQ(plan_vjp(derived<VjpBuffers>(b), 1, 0, 1, t).sets_per_item, 1) << w;
    EXPECT_EQ(plan_second_order(derived<VjpJvpBuffers>(b), pools(3), 0, 1, t).name,
              "vjp_jvp_three_pool_hard")
        << w;
    // Two full batches and one set over: for w = 4 that is 9 sets split 4 + 4 + 1. Recording again
    // also renews the pointers, since the larger assign may have moved the vectors.
    b = record(2 * w + 1, 3, in);
    const auto p = plan_forward(b, 3, 0, 1, false, t);
    EXPECT_EQ(p.name, "forward_three_pool_hard_lanes") << w;
    EXPECT_EQ(p.n_items, 9) << w;  // three batches per sequence, the last one set
    const auto j = plan_jvp(derived<JvpBuffers>(b), pools(1), 0, 1, t);
    EXPECT_EQ(j.name, "jvp_bound_pool_hard_lanes") << w;
    EXPECT_EQ(j.n_items, 9) << w;
    EXPECT_EQ(plan_forward(b, 5, 0, 1, false, t).name, "forward_tabulated_hard_lanes") << w;
    EXPECT_EQ(plan_jvp(derived<JvpBuffers>(b), pools(4), 0, 1, t).name, "jvp_tabulated_hard_lanes")
        << w;
    EXPECT_EQ(plan_forward(b, 0, 1, 1, false, t).name, "forward_real") << w;  // real mode first
    const auto v = plan_vjp(derived<VjpBuffers>(b), 0, 0, 1, t);
    EXPECT_EQ(v.name, "vjp_single_pool_hard_lanes") << w;
    EXPECT_EQ(v.n_items, 9) << w;
    EXPECT_EQ(v.sets_per_item, w) << w;
    const auto so = plan_second_order(derived<VjpJvpBuffers>(b), pools(2), 0, 1, t);
    EXPECT_EQ(so.name, "vjp_jvp_two_pool_hard_lanes") << w;
    EXPECT_EQ(so.n_items, 9) << w;
    EXPECT_EQ(plan_vjp(derived<VjpBuffers>(b), 5, 0, 1, t).name, "vjp_tabulated_hard_lanes") << w;
    EXPECT_EQ(plan_second_order(derived<VjpJvpBuffers>(b), pools(4), 0, 1, t).name,
              "vjp_jvp_tabulated_hard_lanes")
        << w;
    // Compares the prefix only, because the real reverse kernel has a lane variant whose name
    // begins the same way.
    EXPECT_EQ(plan_vjp(derived<VjpBuffers>(b), 0, 1, 1, t).name.rfind("vjp_real", 0), 0u)
        << w;  // real mode first
    b.pulse_table = in.table;
    EXPECT_EQ(plan_forward(b, 0, 0, 1, false, t).name, "forward_single_pool_table_lanes") << w;
    // The pulse table is still set, so this also checks that the spinor table takes precedence
    // among the lane kernels.
    b.spinor_table = in.table;
    EXPECT_EQ(plan_jvp(derived<JvpBuffers>(b), pools(0), 0, 1, t).name,
              "jvp_single_pool_spinor_lanes")
        << w;
  }
}

TEST(Selection, ReverseUsesTheRawPoolModel) {
  const KernelTable t = of_width(16);  // eight sets: no lane batch
  Inputs in;
  EpgBuffers b = record(8, 3, in);
  VjpBuffers v = derived<VjpBuffers>(b);
  auto lanes = plan_vjp(v, 0, 1, 1, t);
  EXPECT_EQ(lanes.name, "vjp_real_lanes");
  EXPECT_EQ(lanes.n_items, 3);
  // plan_vjp doesn't normalise the model: 7 isn't 0, so the real kernel is refused, though the
  // general choice still falls to the single pool. The second-order plan at the end gets 7 through
  // pools() and keeps the real kernel.
  EXPECT_EQ(plan_vjp(v, 7, 1, 1, t).name, "vjp_single_pool_hard");  // raw 7: no real kernel
  EXPECT_EQ(plan_vjp(v, 5, 0, 1, t).name, "vjp_tabulated_hard");
  v.base.n_sets = 7;
  EXPECT_EQ(plan_vjp(v, 0, 1, 1, t).name, "vjp_real");
  v.base.n_sets = 9;
  in.diffusion.assign(9, 0.0f);
  v.base.diffusion = in.diffusion.data();
  EXPECT_EQ(plan_vjp(v, 0, 1, 1, t).n_items, 6);  // ceil(9 / 8) x 3

  Inputs fresh;
  VjpJvpBuffers s = derived<VjpJvpBuffers>(record(8, 8, fresh));
  auto so = plan_second_order(s, pools(0), 1, 1, t);
  EXPECT_EQ(so.name, "vjp_jvp_real_lanes");
  EXPECT_EQ(so.n_items, 8);
  // Here the lanes depend on the sequences: 7 are too few even though there are still 8 sets,
  // whereas the reverse plan above took lanes with only 3 sequences.
  s.base.n_sequences = 7;
  EXPECT_EQ(plan_second_order(s, pools(0), 1, 1, t).name, "vjp_jvp_real");
  EXPECT_EQ(plan_second_order(s, pools(7), 1, 1, t).name, "vjp_jvp_real");
}

TEST(Selection, RealScalarSettingIsReadOnce) {
  const KernelTable t = of_width(16);
  // Must happen before anything in the process reads the setting, because the first value read
  // stays in force, for later tests in that process too. An 8 by 8 record would otherwise get the
  // lane kernels, so the scalar name shows that "1x" counts as on.
  setenv("QUORVANE_REAL_SCALAR", "1x", 1);
  Inputs in;
  EpgBuffers b = record(8, 8, in);
  VjpBuffers v = derived<VjpBuffers>(b);
  EXPECT_EQ(plan_vjp(v, 0, 1, 1, t).name, "vjp_real");
  unsetenv("QUORVANE_REAL_SCALAR");
  EXPECT_EQ(plan_vjp(v, 0, 1, 1, t).name, "vjp_real");
  // The reading is shared across planners: forward mode also stays scalar after the variable is
  // gone.
  EXPECT_EQ(plan_jvp(derived<JvpBuffers>(b), pools(0), 1, 1, t).name, "jvp_real");
}

TEST(Selection, LanesSettingNeedsALeadingOne) {
  // Unlike the scalar setting, this one is read on each call, so every new value takes effect at
  // once.
  for (const char* v : {"1", "10", "1 anything"}) {
    setenv("QUORVANE_LANES", v, 1);
    EXPECT_TRUE(lanes_requested()) << v;
  }
  for (const char* v : {"0", "", " 1", "yes"}) {
    setenv("QUORVANE_LANES", v, 1);
    EXPECT_FALSE(lanes_requested()) << v;
  }
  unsetenv("QUORVANE_LANES");
  EXPECT_FALSE(lanes_requested());
}

TEST(Selection, MissingKernelNamesFunctionPoolAndRfModel) {
  const KernelTable t = of_width(16);
  Inputs in;
  EpgBuffers b = record(1, 1, in);
  b.spinor_table = in.table;
  auto p = plan_jvp(derived<JvpBuffers>(b), pools(3), 0, 1, t);
  // The message is checked only when the table has no kernel for this combination; if it has one,
  // the test passes without looking at it.
  if (!p.kernel) {
    EXPECT_NE(p.missing.find("simulate_jvp"), std::string::npos);
    EXPECT_NE(p.missing.find("three_pool_exchange"), std::string::npos);
    EXPECT_NE(p.missing.find("spinor_table"), std::string::npos);
  }
}
