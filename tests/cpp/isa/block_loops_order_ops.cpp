// The order-loop table's rows of the order operations: the rotation, the
// scaling, the multiplies by each kind of factors and by three arrays at once.
#include <string>
#include <vector>

#include "block_table.h"

QUORVANE_BEGIN
namespace {

constexpr const char* factor_names[] = {"array", "constant", "weighted", "phased"};

struct RotationLoop {
  static std::string name() { return "rotation"; }
  template <class C>
  struct Data {
    Rotation<C> r;
    std::vector<C> fp, fm, z;
    template <class F, class A, class B>
    static void zip(F&& f, A& a, const B& b) {
      f(a.r, b.r), f(a.fp, b.fp), f(a.fm, b.fm), f(a.z, b.z);
    }
    auto outputs() const { return std::tie(fp, fm, z); }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int trial) {
    using R = RealOf<C>;
    Data<C> x;
    if (trial % 3 == 0) {
      const R a = number<R>(d);
      x.r = hard_rotation(a, number<R>(d));
    } else {
      for (auto& row : x.r.t) {
        for (auto& c : row) c = number<C>(d);
      }
    }
    x.fp = numbers<C>(d, n), x.fm = numbers<C>(d, n), x.z = numbers<C>(d, n);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& x, i64, const Drive& drive) {
    C *fp = x.fp.data(), *fm = x.fm.data(), *z = x.z.data();
    drive(rotation_block(x.r, fp, fm, z, fp, fm, z), rotation_block(x.r, fp, fm, z, fp, fm, z));
  }
};

// Source arrays and the arrays a loop writes from them, and whether the
// inputs watched are finite: `finite` is +0, else NaN, lane by lane.
template <class C>
struct IntoArrays {
  std::vector<C> sp, sm, sz, fp, fm, z;
  RealOf<C> finite{0.0f};
  template <class F, class A, class B>
  static void zip_arrays(F&& f, A& a, const B& b) {
    f(a.sp, b.sp), f(a.sm, b.sm), f(a.sz, b.sz);
    f(a.fp, b.fp), f(a.fm, b.fm), f(a.z, b.z), f(a.finite, b.finite);
  }
  auto outputs() const { return std::tie(fp, fm, z, finite); }
  void watch(const C& v) {
    finite = (finite + (real_of(v) - real_of(v))) + (imag_of(v) - imag_of(v));
  }
  // Every source state watched.
  void draw_arrays(Draw& d, i64 n) {
    sp = numbers<C>(d, n), sm = numbers<C>(d, n), sz = numbers<C>(d, n);
    fp = sp, fm = sm, z = sz;
    for (const auto* s : {&sp, &sm, &sz}) {
      for (const C& v : *s) watch(v);
    }
  }
};

// A hard pulse's rotation from source arrays into others, its diagonal taken
// as real by the reverse runs' untested products: where every source state is
// finite, the exact rotation's values.
struct HardRotationIntoLoop {
  static std::string name() { return "hard rotation into other arrays"; }
  template <class C>
  struct Data : IntoArrays<C> {
    Rotation<C> r;
    template <class F, class A, class B>
    static void zip(F&& f, A& a, const B& b) {
      f(a.r, b.r);
      IntoArrays<C>::zip_arrays(f, a, b);
    }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int) {
    using R = RealOf<C>;
    Data<C> x;
    const R a = number<R>(d);
    x.r = hard_rotation(a, number<R>(d));
    x.draw_arrays(d, n);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& x, i64, const Drive& drive) {
    const C *sp = x.sp.data(), *sm = x.sm.data(), *sz = x.sz.data();
    C *fp = x.fp.data(), *fm = x.fm.data(), *z = x.z.data();
    drive(rotation_block<true>(x.r, sp, sm, sz, fp, fm, z),
          rotation_block(x.r, sp, sm, sz, fp, fm, z));
  }
};

// The free precession without flow and diffusion from source arrays into
// others, its Z factor (e1, +0) taken as real by the reverse runs' untested
// products: where every source state and the F+ and F- factors are finite,
// the exact products' values, whatever e1 is.
struct RealFactorLoop {
  static std::string name() { return "multiply (three arrays, real Z factor)"; }
  template <class C>
  struct Data : IntoArrays<C> {
    C cp, cm;
    RealOf<C> e1;
    template <class F, class A, class B>
    static void zip(F&& f, A& a, const B& b) {
      f(a.cp, b.cp), f(a.cm, b.cm), f(a.e1, b.e1);
      IntoArrays<C>::zip_arrays(f, a, b);
    }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int) {
    Data<C> x;
    x.cp = number<C>(d), x.cm = number<C>(d), x.e1 = number<RealOf<C>>(d);
    x.draw_arrays(d, n);
    x.watch(x.cp), x.watch(x.cm);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& x, i64, const Drive& drive) {
    const Multiplied<C, ConstantFactors<C>> mp{x.sp.data(), x.fp.data(), {x.cp}};
    const Multiplied<C, ConstantFactors<C>> mm{x.sm.data(), x.fm.data(), {x.cm}};
    const Multiplied<C, RealFactor<C>> mz{x.sz.data(), x.z.data(), RealFactor<C>(x.e1)};
    drive(multiplying_block(mp, mm, mz), multiplying_block(mp, mm, mz));
  }
};

struct ScalingLoop {
  static std::string name() { return "scaling"; }
  template <class C>
  struct Data {
    RealOf<C> f;
    std::vector<C> z;
    template <class F, class A, class B>
    static void zip(F&& g, A& a, const B& b) {
      g(a.f, b.f), g(a.z, b.z);
    }
    auto outputs() const { return std::tie(z); }
  };
  // One product per part, but a NaN factor times a NaN part keeps the NaN
  // the compiler's operand order picks.
  template <class C>
  static bool nan_bits(const Data<C>& d) {
    return !is_dual_v<C> && !std::isnan(value_of(d.f));
  }
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int) {
    Data<C> x;
    x.f = number<RealOf<C>>(d);
    x.z = numbers<C>(d, n);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& x, i64, const Drive& drive) {
    drive(scaling_block<C>(x.f, x.z.data()), scaling_block<C>(x.f, x.z.data()));
  }
};

// x[i] times the factor of order i, one kind of factors.
template <int Kind>
struct MultiplyLoop {
  static std::string name() { return std::string("multiply (") + factor_names[Kind] + ")"; }
  template <class C>
  struct Data {
    FactorData<C> f;
    std::vector<C> x;
    template <class F, class A, class B>
    static void zip(F&& g, A& a, const B& b) {
      FactorData<C>::zip(g, a.f, b.f);
      g(a.x, b.x);
    }
    auto outputs() const { return std::tie(x); }
  };
  // A plain array of factors: one product per element, whose NaN a plain
  // and an exact product pick alike.
  template <class C>
  static bool nan_bits(const Data<C>&) {
    return Kind == 0 && !is_dual_v<C>;
  }
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int trial) {
    Data<C> x;
    x.f = FactorData<C>::draw(d, n, trial);
    x.x = numbers<C>(d, n);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& x, i64, const Drive& drive) {
    using F = decltype(x.f.template factors<Kind>());
    const Multiplied<C, F> m{x.x.data(), x.x.data(), x.f.template factors<Kind>()};
    drive(multiplying_block(m), multiplying_block(m));
  }
};

// Three arrays in one pass, one test for the three: a block redone for one
// array's sake leaves the others as their own products.
struct ThreeArrayLoop {
  static std::string name() { return "multiply (three arrays)"; }
  template <class C>
  struct Data {
    FactorData<C> f0, f1, f2;
    std::vector<C> x0, x1, x2;
    int kinds;
    template <class F, class A, class B>
    static void zip(F&& g, A& a, const B& b) {
      FactorData<C>::zip(g, a.f0, b.f0);
      FactorData<C>::zip(g, a.f1, b.f1);
      FactorData<C>::zip(g, a.f2, b.f2);
      g(a.x0, b.x0), g(a.x1, b.x1), g(a.x2, b.x2), g(a.kinds, b.kinds);
    }
    auto outputs() const { return std::tie(x0, x1, x2); }
  };
  template <class C>
  static bool nan_bits(const Data<C>& d) {
    return d.kinds == 0 && !is_dual_v<C>;
  }
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int trial) {
    Data<C> x;
    x.f0 = FactorData<C>::draw(d, n, trial);
    x.f1 = FactorData<C>::draw(d, n, trial);
    x.f2 = FactorData<C>::draw(d, n, trial);
    x.x0 = numbers<C>(d, n), x.x1 = numbers<C>(d, n), x.x2 = numbers<C>(d, n);
    x.kinds = trial % 2;
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& x, i64, const Drive& drive) {
    auto go = [&](const auto& u0, const auto& u1, const auto& u2) {
      const Multiplied<C, std::remove_cvref_t<decltype(u0)>> m0{x.x0.data(), x.x0.data(), u0};
      const Multiplied<C, std::remove_cvref_t<decltype(u1)>> m1{x.x1.data(), x.x1.data(), u1};
      const Multiplied<C, std::remove_cvref_t<decltype(u2)>> m2{x.x2.data(), x.x2.data(), u2};
      drive(multiplying_block(m0, m1, m2), multiplying_block(m0, m1, m2));
    };
    // Arrays only (the free precession with flow), or the kinds of the
    // precession with diffusion and off-resonance.
    if (x.kinds) {
      go(x.f0.template factors<1>(), x.f1.template factors<3>(), x.f2.template factors<2>());
    } else {
      go(x.f0.template factors<0>(), x.f1.template factors<0>(), x.f2.template factors<0>());
    }
  }
};

}  // namespace

void block_loop_rows_order_ops(std::vector<BlockRow>& out) {
  rows_of<RotationLoop>(out);
  plain_rows_of<RotationLoop>(out);
  rows_of<HardRotationIntoLoop>(out);
  reverse_plain_rows_of<HardRotationIntoLoop, 1>(out);
  rows_of<RealFactorLoop>(out);
  reverse_plain_rows_of<RealFactorLoop, 1>(out);
  rows_of<ScalingLoop>(out);
  plain_rows_of<ScalingLoop>(out);
  rows_of<MultiplyLoop<0>>(out);
  plain_rows_of<MultiplyLoop<0>>(out);
  rows_of<MultiplyLoop<1>>(out);
  plain_rows_of<MultiplyLoop<1>>(out);
  rows_of<MultiplyLoop<2>>(out);
  plain_rows_of<MultiplyLoop<2>>(out);
  rows_of<MultiplyLoop<3>>(out);
  plain_rows_of<MultiplyLoop<3>>(out);
  rows_of<ThreeArrayLoop>(out);
  plain_rows_of<ThreeArrayLoop>(out);
}

QUORVANE_END
