// Every instruction set's kernels give the baseline's bits: the order loops
// run eight orders at a time in the AVX2 and AVX-512 units and four in the
// baseline one, and the lane kernels batch 16, 8 or 4 sets. Compared here on
// special values (isa/order_loop_cases.cpp, built once per set) and on whole
// single-pool kernels of every table this processor runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "module/dispatch.h"
#include "module/kernels.h"
#include "special_values.h"

namespace quorvane {
namespace sse2 {
// The same signature is declared in a namespace per instruction set, so the separately built
// versions link into one binary without clashing.
std::vector<std::vector<float>> order_loop_cases();
}
#ifdef QUORVANE_CASES_AVX2
namespace avx2 {
std::vector<std::vector<float>> order_loop_cases();
}
#endif
#ifdef QUORVANE_CASES_AVX512
namespace avx512 {
std::vector<std::vector<float>> order_loop_cases();
}
#endif

namespace {

// The cases of every instruction set this processor runs but the baseline.
std::vector<std::pair<std::string, std::vector<std::vector<float>> (*)()>> wider_cases() {
  // Holds function pointers, not results: a set's code runs only when the test calls its entry,
  // and entries come only from tables this processor can run.
  std::vector<std::pair<std::string, std::vector<std::vector<float>> (*)()>> out;
  for (const KernelTable* t : runnable_kernel_tables()) {
    const std::string isa = t->isa;
#ifdef QUORVANE_CASES_AVX2
    // An entry is pushed just before the check below, so that check needs to look only at the last
    // element to see whether this table found its cases.
    if (isa == "avx2") out.emplace_back(isa, avx2::order_loop_cases);
#endif
#ifdef QUORVANE_CASES_AVX512
    if (isa == "avx512") out.emplace_back(isa, avx512::order_loop_cases);
#endif
    // A set this processor runs whose cases were not built.
    if (isa != "sse2" && (out.empty() || out.back().first != isa)) ADD_FAILURE() << isa;
  }
  return out;
}

TEST(LaneWidths, OrderLoopsOnSpecialValues) {
  const std::vector<std::vector<float>> want = sse2::order_loop_cases();
  for (const auto& [isa, cases] : wider_cases()) {
    const std::vector<std::vector<float>> got = cases();
    // An assertion, not an expectation: the loop below indexes got by want's size, so unequal
    // counts must end the test first.
    ASSERT_EQ(got.size(), want.size()) << isa;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(same_bits(got[i], want[i])) << isa << ", case " << i;
    }
  }
}

// A small single-pool run: 3 sets x 2 sequences, pulse and readout steps in
// turn, 13 orders (blocks and a tail), one NaN flip angle in sequence 1.
struct SmallRun {
  // 13 orders leave a tail at either block width: 8 + 5, or 3 x 4 + 1. Ten alternating steps give
  // five readouts, hence n_ro.
  static constexpr i64 n_sets = 3, n_seq = 2, n_steps = 10, n_orders = 13, n_ro = 5;
  std::vector<float> per_set[17], dt, flip, phase, table;
  std::vector<i32> kind, slot, row;
  std::vector<u8> flags;
  // Directions 0 to 16 hold one value per set; 17 to 19 hold one per step of each sequence.
  std::vector<float> tangents[20];
  std::vector<float> cot_re, cot_im;
  // Points into the vectors above, so they must not grow after the constructor, and a copied
  // SmallRun would still point at the original's data.
  EpgBuffers b{};

  explicit SmallRun(int options) {
    Values v;
    const float base[17] = {800, 60, 1.1f, 0.9f, 0.2f, 7, 0.8f, 1.3f, 0.4f, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int d = 0; d < 17; ++d) {
      // Sets differ by 10% steps, such as 800, 880, 960; entries with a zero base stay zero in
      // every set.
      for (i64 k = 0; k < n_sets; ++k) per_set[d].push_back(base[d] * (1.0f + 0.1f * k));
    }
    for (i64 m = 0; m < n_seq; ++m) {
      for (i64 j = 0; j < n_steps; ++j) {
        const bool pulse = j % 2 == 0;
        dt.push_back(pulse ? 0.009f : 0.003f);
        flip.push_back(pulse ? 0.3f + 0.1f * j : 0.0f);
        phase.push_back(0.2f * j * m);
        kind.push_back(pulse ? EventKind::rf : EventKind::readout);
        flags.push_back(pulse ? StepFlags::shift_before : StepFlags::acquire);
        // A pulse and the readout after it share a number: steps 0 and 1 give 0, steps 8 and 9
        // give 4.
        slot.push_back(static_cast<i32>(j / 2));
        row.push_back(static_cast<i32>(m * n_steps + j));
      }
    }
    // Index 14 is step 4 of sequence 1, an even and so a pulse step; sequence 0 keeps finite
    // angles.
    flip[n_steps + 4] = std::numeric_limits<float>::quiet_NaN();
    // Four floats per row and set: 20 rows x 3 sets x 4 = 240. The angle repeats every 7 entries,
    // so the three sets of a row differ.
    for (i64 e = 0; e < n_seq * n_steps * n_sets; ++e) {
      const float a = 0.3f * static_cast<float>(e % 7);
      table.insert(table.end(), {std::cos(a), 0.05f, 0.1f, -std::sin(a)});
    }
    for (int d = 0; d < 20; ++d) {
      const i64 size = d < 17 ? n_sets : n_seq * n_steps;
      for (i64 i = 0; i < size; ++i) tangents[d].push_back(v.one() * 0.1f);
    }
    for (i64 i = 0; i < n_sets * n_seq * n_ro; ++i) {
      cot_re.push_back(v.one());
      cot_im.push_back(v.one());
    }
    // Fills 17 pointers in a row starting at t1, which relies on the members of EpgBuffers being
    // consecutive and in the order of base.
    const float** inputs = &b.t1;
    for (int d = 0; d < 17; ++d) inputs[d] = per_set[d].data();
    b.step_duration = dt.data();
    b.event_kind = kind.data();
    b.flip_angle = flip.data();
    b.rf_phase = phase.data();
    b.step_flags = flags.data();
    b.readout_slot = slot.data();
    b.n_sets = n_sets;
    b.n_sequences = n_seq;
    b.n_b1_rows = 1;
    b.n_pulse_positions = 1;
    b.flow_phase_scale = 0.5f;
    b.washout_scale = 0.3f;
    b.use_off_resonance = options & 1;
    b.use_flow = options & 2;
    b.use_diffusion = options & 4;
    b.use_b1 = options & 8;
  }

  // Works on the caller's copy of the buffers, so b keeps its empty table pointers for the runs
  // without a table.
  void spinor(EpgBuffers& e) {
    e.spinor_table = table.data();
    e.spinor_row = row.data();
  }

  // Everything each kernel writes, as floats.
  std::vector<float> jvp(JvpKernel* kernel) {
    JvpBuffers j{};
    j.base = b;
    std::vector<float> re(n_sets * n_seq * n_ro), im(re.size());
    j.base.signal_re = re.data();
    j.base.signal_im = im.data();
    for (int d = 0; d < 20; ++d) j.tangents[d] = tangents[d].data();
    kernel(j, 0, n_sets * n_seq, n_steps, n_orders, n_ro);
    re.insert(re.end(), im.begin(), im.end());
    return re;
  }

  // G is the gradient element, float or DualFloat. The caller has already pointed r at cotangent's
  // storage, so that vector is read only after the kernel has run.
  template <class G, class Record, class Kernel>
  std::vector<float> reverse(Record& r, Kernel* kernel, std::vector<float>* cotangent) {
    r.signal_cotangent[0] = cot_re.data();
    r.signal_cotangent[1] = cot_im.data();
    i64 first[18];
    slot_rows(1, first);
    // One zeroed block serves three per-step gradients of 20 entries each, passed below as offsets
    // 0, 20 and 40. The per-set gradients take first[17] rows of n_sets.
    std::vector<G> seq(3 * n_seq * n_steps), slots(first[17] * n_sets);
    kernel(r, 0, n_sets * n_seq, n_steps, n_orders, n_ro, seq.data(),
           seq.data() + n_seq * n_steps, seq.data() + 2 * n_seq * n_steps, slots.data());
    // Viewed as plain floats, a DualFloat gives its value and its tangent, so both enter the
    // comparison.
    std::vector<float> out(reinterpret_cast<float*>(seq.data()),
                           reinterpret_cast<float*>(seq.data() + seq.size()));
    out.insert(out.end(), reinterpret_cast<float*>(slots.data()),
               reinterpret_cast<float*>(slots.data() + slots.size()));
    out.insert(out.end(), cotangent->begin(), cotangent->end());
    return out;
  }

  std::vector<float> vjp(VjpKernel* kernel, bool with_table) {
    VjpBuffers r{};
    r.base = b;
    std::vector<float> cotangent(with_table ? table.size() : 0);
    if (with_table) {
      spinor(r.base);
      r.spinor_table_cotangent = cotangent.data();
    }
    return reverse<float>(r, kernel, &cotangent);
  }

  std::vector<float> vjp_jvp(VjpJvpKernel* kernel, bool with_table) {
    VjpJvpBuffers r{};
    r.base = b;
    for (int d = 0; d < 20; ++d) r.tangents[d] = tangents[d].data();
    // The first half takes the table's cotangent and the second half that cotangent's tangent, 240
    // floats each.
    std::vector<float> cotangent(with_table ? 2 * table.size() : 0);
    if (with_table) {
      spinor(r.base);
      r.spinor_table_cotangent = cotangent.data();
      r.spinor_table_cotangent_tangent = cotangent.data() + table.size();
    }
    return reverse<DualFloat>(r, kernel, &cotangent);
  }
};

TEST(LaneWidths, SinglePoolKernels) {
  const KernelTable& one = kernel_table_sse2;
  // Bits as read in the constructor: all off; off-resonance, diffusion and B1; off-resonance and
  // flow.
  for (int options : {0, 1 | 4 | 8, 1 | 2}) {
    SmallRun run(options);
    for (const KernelTable* t : runnable_kernel_tables()) {
      // The second index goes with the flag: entry 2 is called with the spinor table, entry 0
      // without. Both lists must keep the same order, since j pairs them.
      const std::vector<float> got[5] = {
          run.jvp(t->jvp[0][0]), run.vjp(t->vjp[0][0], false), run.vjp(t->vjp[0][2], true),
          run.vjp_jvp(t->vjp_jvp[0][0], false), run.vjp_jvp(t->vjp_jvp[0][2], true)};
      const std::vector<float> want[5] = {
          run.jvp(one.jvp[0][0]), run.vjp(one.vjp[0][0], false), run.vjp(one.vjp[0][2], true),
          run.vjp_jvp(one.vjp_jvp[0][0], false), run.vjp_jvp(one.vjp_jvp[0][2], true)};
      for (int j = 0; j < 5; ++j) {
        EXPECT_TRUE(same_bits(got[j], want[j]))
            << t->isa << ", options " << options << ", kernel " << j;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane
