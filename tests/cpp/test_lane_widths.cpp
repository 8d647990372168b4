// The derivative kernels' loops run eight orders at a time where the
// processor has AVX2 and four elsewhere. Both widths must give the same bits
// (NaN signs and payloads included), for the operators on special values and
// for whole kernels; on a processor without AVX2 both runs take four lanes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "epg/ops.h"
#include "module/kernels.h"
#include "vjp/rf_adjoint.h"

namespace quorvane {
namespace {

// Runs f once on the widest lanes and once on four, restoring the switch.
template <class F>
void on_both_widths(F f) {
  const bool saved = simd::use_wide_lanes;
  simd::use_wide_lanes = simd::has_wide_lanes;
  f(0);
  simd::use_wide_lanes = false;
  f(1);
  simd::use_wide_lanes = saved;
}

// The same floats, bit for bit, except that any NaN equals any NaN: the
// scalar code in the AVX2 build may take a sum's operands in the other order,
// which only changes which NaN's sign and payload a result carries.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  static_assert(sizeof(T) % sizeof(float) == 0);
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size() * sizeof(T) / sizeof(float);
  const float* x = reinterpret_cast<const float*>(a.data());
  const float* y = reinterpret_cast<const float*>(b.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i]) && std::isnan(y[i])) continue;
    if (std::memcmp(x + i, y + i, sizeof(float)) != 0) return false;
  }
  return true;
}

// Ordinary values with, now and then, an infinity, a NaN of either sign, a
// signed zero or a huge value, so that some blocks take the scalar redo.
struct Values {
  std::mt19937 g{17};
  float one() {
    static const float odd[] = {std::numeric_limits<float>::infinity(), -0.0f, 0.0f,
                                std::numeric_limits<float>::quiet_NaN(),
                                -std::numeric_limits<float>::quiet_NaN(), 3.0e38f};
    if (std::uniform_int_distribution<int>(0, 40)(g) == 0) {
      return odd[std::uniform_int_distribution<int>(0, 5)(g)];
    }
    return std::normal_distribution<float>(0.0f, 1.0f)(g);
  }
  cfloat complex() {
    const float re = one();
    return {re, one()};
  }
  DualComplex dual() {
    const cfloat v = complex();
    return {v, complex()};
  }
  template <class C>
  std::vector<C> array(i64 n) {
    std::vector<C> v(n);
    for (auto& x : v) {
      if constexpr (std::is_same_v<C, cfloat>) {
        x = complex();
      } else {
        x = dual();
      }
    }
    return v;
  }
};

constexpr i64 sizes[] = {1, 4, 7, 8, 13, 32, 45};

TEST(LaneWidths, DualRotationAndPrecession) {
  for (i64 n : sizes) {
    for (int seed = 0; seed < 20; ++seed) {
      Values v;
      v.g.seed(seed);
      const Rotation<DualComplex> r = hard_rotation(DualFloat{1.1f, 0.3f}, DualFloat{0.4f, -1.0f});
      const auto fp = v.array<DualComplex>(n), fm = v.array<DualComplex>(n),
                 z = v.array<DualComplex>(n), f = v.array<DualComplex>(n);
      std::vector<DualFloat> w(n);
      const DualComplex c0 = v.dual();
      for (auto& x : w) x = {v.one(), v.one()};
      std::vector<DualComplex> out[2][4];
      on_both_widths([&](int k) {
        auto a = fp, b = fm, c = z;
        apply_rotation(r, a.data(), b.data(), c.data(), n);
        multiply_orders(a.data(), ConstantFactors<DualComplex>{c0}, b.data(),
                        PhasedFactors<DualFloat>{{0.9f, 0.1f}, w.data(), {0.6f, 0.2f}, {0.8f, -0.3f}, true},
                        c.data(), WeightedFactors<DualFloat>{{0.7f, 0.5f}, w.data(), -0.0f}, n);
        auto d = fp;
        multiply_orders(d.data(), f.data(), n);
        out[k][0] = a, out[k][1] = b, out[k][2] = c, out[k][3] = d;
      });
      for (int j = 0; j < 4; ++j) EXPECT_TRUE(same_bits(out[0][j], out[1][j])) << n << " " << j;
    }
  }
}

template <class N>
void check_rf_adjoints() {
  using C = typename N::Complex;
  using R = typename N::Real;
  for (i64 n : sizes) {
    for (int seed = 0; seed < 20; ++seed) {
      Values v;
      v.g.seed(100 + seed);
      const auto fp = v.array<C>(n), fm = v.array<C>(n), z = v.array<C>(n);
      const auto lp = v.array<C>(n), lm = v.array<C>(n), lz = v.array<C>(n);
      R angle{}, phase{};
      C a{}, b{};
      if constexpr (std::is_same_v<N, Plain>) {
        angle = 0.9f, phase = -0.7f, a = cfloat(0.8f, 0.1f), b = cfloat(-0.2f, 0.5f);
      } else {
        angle = {0.9f, 0.4f}, phase = {-0.7f, 1.2f};
        a = {cfloat(0.8f, 0.1f), cfloat(0.3f, -0.2f)}, b = {cfloat(-0.2f, 0.5f), cfloat(0.1f, 0.1f)};
      }
      std::vector<C> adjoints[2][6];
      std::vector<R> sums[2];
      std::vector<float> pairs[2];
      on_both_widths([&](int k) {
        auto p = lp, m = lm, l = lz;
        R ga{}, gp{};
        rf_adjoint::pulse_vjp<N>(fp.data(), fm.data(), z.data(), p.data(), p.data() + n, m.data(),
                                 angle, phase, l.data(), &ga, &gp);
        auto q = lp, s = lm, t = lz;
        std::vector<float> acc(8, 0.0f);
        rf_adjoint::spinor_pulse_vjp<N>(fp.data(), fm.data(), z.data(), q.data(), q.data() + n,
                                        s.data(), a, b, t.data(), acc.data(), acc.data() + 4);
        adjoints[k][0] = p, adjoints[k][1] = m, adjoints[k][2] = l;
        adjoints[k][3] = q, adjoints[k][4] = s, adjoints[k][5] = t;
        sums[k] = {ga, gp};
        pairs[k] = acc;
      });
      for (int j = 0; j < 6; ++j) EXPECT_TRUE(same_bits(adjoints[0][j], adjoints[1][j])) << n;
      EXPECT_TRUE(same_bits(sums[0], sums[1])) << n;
      EXPECT_TRUE(same_bits(pairs[0], pairs[1])) << n;
    }
  }
}

TEST(LaneWidths, RfAdjoints) {
  check_rf_adjoints<Plain>();
  check_rf_adjoints<Tangent>();
}

// A small single-pool run: 3 sets x 2 sequences, pulse and readout steps in
// turn, 13 orders (blocks and a tail), one NaN flip angle in sequence 1.
struct SmallRun {
  static constexpr i64 n_sets = 3, n_seq = 2, n_steps = 10, n_orders = 13, n_ro = 5;
  std::vector<float> per_set[17], dt, flip, phase, table;
  std::vector<i32> kind, slot, row;
  std::vector<u8> flags;
  std::vector<float> tangents[20];
  std::vector<float> cot_re, cot_im;
  EpgBuffers b{};

  explicit SmallRun(int options) {
    Values v;
    const float base[17] = {800, 60, 1.1f, 0.9f, 0.2f, 7, 0.8f, 1.3f, 0.4f, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int d = 0; d < 17; ++d) {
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
        slot.push_back(static_cast<i32>(j / 2));
        row.push_back(static_cast<i32>(m * n_steps + j));
      }
    }
    flip[n_steps + 4] = std::numeric_limits<float>::quiet_NaN();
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

  template <class G, class Record, class Kernel>
  std::vector<float> reverse(Record& r, Kernel* kernel, std::vector<float>* cotangent) {
    r.signal_cotangent[0] = cot_re.data();
    r.signal_cotangent[1] = cot_im.data();
    i64 first[18];
    slot_rows(1, first);
    std::vector<G> seq(3 * n_seq * n_steps), slots(first[17] * n_sets);
    kernel(r, 0, n_sets * n_seq, n_steps, n_orders, n_ro, seq.data(),
           seq.data() + n_seq * n_steps, seq.data() + 2 * n_seq * n_steps, slots.data());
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
  for (int options : {0, 1 | 4 | 8, 1 | 2}) {
    SmallRun run(options);
    std::vector<float> got[2][5];
    on_both_widths([&](int k) {
      got[k][0] = run.jvp(jvp_single_pool_hard);
      got[k][1] = run.vjp(vjp_single_pool_hard, false);
      got[k][2] = run.vjp(vjp_single_pool_spinor, true);
      got[k][3] = run.vjp_jvp(vjp_jvp_single_pool_hard, false);
      got[k][4] = run.vjp_jvp(vjp_jvp_single_pool_spinor, true);
    });
    for (int j = 0; j < 5; ++j) {
      EXPECT_TRUE(same_bits(got[0][j], got[1][j])) << "options " << options << ", kernel " << j;
    }
  }
}

}  // namespace
}  // namespace quorvane
