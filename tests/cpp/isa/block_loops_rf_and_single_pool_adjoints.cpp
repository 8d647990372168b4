// The order-loop table's rows of the adjoints over one pool's states: the
// RF adjoints (hard pulse and spinor pair) and the single pool's relaxation
// adjoint.
#include <string>
#include <vector>

#include "block_table.h"
#include "epg/rf_models.h"
#include "epg/rotation_coefficients.h"
#include "vjp/rf_adjoint.h"
#include "vjp/single_pool_adjoint.h"

QUORVANE_BEGIN
namespace {

// The pre-pulse states and the adjoints of an RF adjoint, and its sums
// (started from drawn values: the loops add to what they hold).
template <class C, int K>
struct AdjointArrays {
  std::vector<C> fp, fm, z, lp, lm, lz;
  RealOf<C> sums[K];
  template <class F, class A, class B>
  static void zip(F&& g, A& a, const B& b) {
    g(a.fp, b.fp), g(a.fm, b.fm), g(a.z, b.z), g(a.lp, b.lp), g(a.lm, b.lm), g(a.lz, b.lz);
    g(a.sums, b.sums);
  }
  void draw(Draw& d, i64 n) {
    fp = numbers<C>(d, n), fm = numbers<C>(d, n), z = numbers<C>(d, n);
    lp = numbers<C>(d, n), lm = numbers<C>(d, n), lz = numbers<C>(d, n);
    for (auto& s : sums) s = number<RealOf<C>>(d);
  }
  rf_adjoint::PoolColumns<C> columns() {
    return {fp.data(), fm.data(), z.data(), lp.data(), lm.data(), lz.data()};
  }
};

// The RF adjoints: the hard pulse (angle a, phase b; two sums) or the
// Cayley-Klein pair (a, b; nine complex sums).
template <bool Spinor>
struct RfAdjointLoop {
  static std::string name() { return Spinor ? "spinor pulse adjoint" : "hard pulse adjoint"; }
  template <class C>
  using Parameter = std::conditional_t<Spinor, C, RealOf<C>>;
  static constexpr int K = Spinor ? 18 : 2;
  template <class C>
  struct Data {
    Parameter<C> a, b;
    AdjointArrays<C, K> x;
    template <class F, class A, class B>
    static void zip(F&& g, A& u, const B& v) {
      g(u.a, v.a), g(u.b, v.b);
      AdjointArrays<C, K>::zip(g, u.x, v.x);
    }
    auto outputs() const { return std::tie(x.lp, x.lm, x.lz, x.sums); }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int) {
    Data<C> x;
    x.a = number<Parameter<C>>(d), x.b = number<Parameter<C>>(d);
    x.x.draw(d, n);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& u, i64, const Drive& drive) {
    using Num = FamilyOf<C>;
    const rf_adjoint::PoolColumns<C> c = u.x.columns();
    if constexpr (Spinor) {
      const RotationOf<C> th = rf_adjoint::conjugate_transpose(spinor_coefficients<Num>(u.a, u.b));
      const rf_adjoint::SpinorBlock<C> block{th, c};
      drive(block, block, u.x.sums);
    } else {
      const rf_adjoint::HardEntries<C> h = rf_adjoint::hard_pulse_entries<Num>(u.a, u.b);
      const rf_adjoint::PulseBlock<C> block{h, c};
      drive(block, block, u.x.sums);
    }
  }
};

// The single pool's relaxation adjoint, without flow (one phase for every
// order) and with it (every order's own); without flow now and then with
// the same diffusion factors for every order, run by the block that forms
// them once, against the element form of the one that reads every order's.
struct RelaxationAdjointLoop {
  static std::string name() { return "single-pool relaxation adjoint"; }
  template <class C>
  struct Data {
    bool flow, unit;
    RealOf<C> phase, flow_angle, sin_phase, cos_phase, e1w, e2w;
    std::vector<RealOf<C>> dl, dtp, dtm;
    AdjointArrays<C, 5> x;
    template <class F, class A, class B>
    static void zip(F&& g, A& u, const B& v) {
      g(u.flow, v.flow), g(u.unit, v.unit), g(u.phase, v.phase), g(u.flow_angle, v.flow_angle);
      g(u.sin_phase, v.sin_phase), g(u.cos_phase, v.cos_phase), g(u.e1w, v.e1w);
      g(u.e2w, v.e2w), g(u.dl, v.dl), g(u.dtp, v.dtp), g(u.dtm, v.dtm);
      AdjointArrays<C, 5>::zip(g, u.x, v.x);
    }
    auto outputs() const { return std::tie(x.lp, x.lm, x.lz, x.sums); }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int trial) {
    using R = RealOf<C>;
    Data<C> x;
    x.flow = trial % 2 == 1;
    x.phase = number<R>(d), x.flow_angle = number<R>(d);
    x.sin_phase = number<R>(d), x.cos_phase = number<R>(d);
    x.e1w = number<R>(d), x.e2w = number<R>(d);
    x.dl = numbers<R>(d, n), x.dtp = numbers<R>(d, n), x.dtm = numbers<R>(d, n);
    x.unit = trial % 4 == 2;
    if (x.unit) {
      for (auto* f : {&x.dl, &x.dtp, &x.dtm}) f->assign(f->size(), R{1.0f});
    }
    x.x.draw(d, n);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& u, i64 n, const Drive& drive) {
    using R = RealOf<C>;
    using Block = typename PoolAdjoint<SinglePool<FamilyOf<C>>>::RelaxBlock;
    const OrderNumberTable<R> numbers(n);
    const Block block{u.flow,
                      {complex_of(u.cos_phase, u.sin_phase), complex_of(R{1.0f}, R{0.0f}), u.e2w,
                       u.e1w, u.phase, u.flow_angle},
                      u.dl.data(),
                      u.dtp.data(),
                      u.dtm.data(),
                      u.x.columns(),
                      {numbers.column(0), numbers.column(1), numbers.column(2), numbers.column(3),
                       numbers.column(4), numbers.column(5)}};
    if (u.unit) {
      drive(block.template as<true>(), block, u.x.sums);
    } else {
      drive(block, block, u.x.sums);
    }
  }
};

}  // namespace

void block_loop_rows_rf_and_single_pool_adjoints(std::vector<BlockRow>& out) {
  rows_of<RfAdjointLoop<false>>(out);
  rows_of<RfAdjointLoop<true>>(out);
  rows_of<RelaxationAdjointLoop>(out);
  reverse_plain_rows_of<RfAdjointLoop<false>, 2>(out);
  reverse_plain_rows_of<RelaxationAdjointLoop, 5>(out);
}

QUORVANE_END
