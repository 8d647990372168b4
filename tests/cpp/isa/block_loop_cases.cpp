// The order loops of one instruction set as a table: every loop written
// once over the block accesses, run through each access this unit has (one
// item's orders at each width, one order of a lane batch, plain and dual
// states) and each products rule, bit for bit against the loop's exact
// form element by element. Lane batches are compared lane by lane with the
// exact form of the one item each lane holds. The drawn values are often
// special: NaNs of either sign and other payloads, NaN and infinite pairs,
// infinities, signed zeros, subnormals and values whose products overflow.
// Compiled once per set (as order_loop_cases.cpp), read by
// test_block_loops.cpp.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "block_rows.h"
#include "epg/ops.h"
#include "epg/order_factors.h"
#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "numeric/blocks.h"
#include "numeric/counted_sums.h"
#include "numeric/lanes.h"
#include "numeric/ordered_sums.h"
#include "vjp/bound_pool_adjoint.h"
#include "vjp/rf_adjoint.h"
#include "vjp/single_pool_adjoint.h"
#include "vjp/tabulated_adjoint.h"
#include "vjp/three_pool_adjoint.h"
#include "vjp/two_pool_adjoint.h"

QUORVANE_BEGIN
namespace {

// --- drawn values ------------------------------------------------------------------

float nan_with(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

struct Draw {
  std::mt19937 g;
  float density;  // the chance of a special value

  float one() {
    static const float special[] = {
        0.0f,     -0.0f,     1.0f,      -1.0f,    0.5f,     3.0e38f, -3.0e38f,
        2.5e38f,  1.0e-40f,  -1.0e-40f, -1.5e-41f, 1.0e20f,  4.0e19f, -1.0e-20f,
        std::numeric_limits<float>::infinity(),   -std::numeric_limits<float>::infinity(),
        nan_with(0x7fc00000u), nan_with(0xffc00000u), nan_with(0x7fc12345u)};
    constexpr int n_special = sizeof special / sizeof special[0];
    if (std::uniform_real_distribution<float>(0.0f, 1.0f)(g) < density) {
      return special[std::uniform_int_distribution<int>(0, n_special - 1)(g)];
    }
    return std::normal_distribution<float>(0.0f, 2.0f)(g);
  }
  // Now and then a pair whose plain product needs the exact rule.
  cfloat complex() {
    static const cfloat pairs[] = {
        {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()},
        {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()},
        {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()},
        {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}};
    if (std::uniform_real_distribution<float>(0.0f, 1.0f)(g) < density / 8) {
      return pairs[std::uniform_int_distribution<int>(0, 3)(g)];
    }
    const float re = one();
    return {re, one()};
  }
};

// A number of any family: lanes drawn lane by lane, duals part by part.
template <class T>
T number(Draw& d) {
  if constexpr (std::is_same_v<T, float>) {
    return d.one();
  } else if constexpr (std::is_same_v<T, cfloat>) {
    return d.complex();
  } else if constexpr (is_dual_v<T>) {
    using V = decltype(T{}.v);
    const V v = number<V>(d);
    return T{v, number<V>(d)};
  } else {
    T x;
    for (int l = 0; l < lane_width_v<T>; ++l) {
      set_lane(x, l, number<decltype(lane(x, 0))>(d));
    }
    return x;
  }
}

template <class T>
std::vector<T> numbers(Draw& d, i64 n) {
  std::vector<T> v(static_cast<std::size_t>(n));
  for (auto& x : v) x = number<T>(d);
  return v;
}

// --- lane l of a lane batch's inputs and results, as one item's ---------------------

inline float item_of(float x, int) { return x; }
inline cfloat item_of(cfloat x, int) { return x; }
inline bool item_of(bool x, int) { return x; }
inline int item_of(int x, int) { return x; }
template <int W>
float item_of(LaneReal<W> x, int l) {
  return lane(x, l);
}
template <int W>
cfloat item_of(LaneComplex<W> z, int l) {
  return lane(z, l);
}
template <class T>
auto item_of(const Dual<T>& x, int l) {
  using V = decltype(item_of(x.v, l));
  return Dual<V>{item_of(x.v, l), item_of(x.t, l)};
}

template <class X, class Y>
void set_item(X& a, const Y& b, int l) {
  a = item_of(b, l);
}
template <class X, class Y>
void set_item(std::vector<X>& a, const std::vector<Y>& b, int l) {
  a.resize(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) set_item(a[i], b[i], l);
}
template <class X, class Y, std::size_t K>
void set_item(X (&a)[K], const Y (&b)[K], int l) {
  for (std::size_t k = 0; k < K; ++k) set_item(a[k], b[k], l);
}
template <class X, class Y>
void set_item(RotationOf<X>& a, const RotationOf<Y>& b, int l) {
  set_item(a.t, b.t, l);
}
template <class X, class Y>
void set_item(ExchangePropagator2<X>& a, const ExchangePropagator2<Y>& b, int l) {
  set_item(a.P00, b.P00, l);
  set_item(a.P01, b.P01, l);
  set_item(a.P10, b.P10, l);
  set_item(a.P11, b.P11, l);
}

// The floats of one item's results.
inline void append(std::vector<float>& out, float x) { out.push_back(x); }
inline void append(std::vector<float>& out, cfloat x) {
  out.push_back(x.real());
  out.push_back(x.imag());
}
template <class T>
void append(std::vector<float>& out, const Dual<T>& x) {
  append(out, x.v);
  append(out, x.t);
}
template <class T>
void append(std::vector<float>& out, const std::vector<T>& v) {
  for (const T& x : v) append(out, x);
}
template <class T, std::size_t K>
void append(std::vector<float>& out, const T (&v)[K]) {
  for (const T& x : v) append(out, x);
}

// --- the ways to run a loop's blocks --------------------------------------------------

// Element by element with the exact products: the reference.
template <class C>
struct ExactDrive {
  i64 n;
  template <class Hot, class Exact>
  void operator()(const Hot&, const Exact& exact) const {
    exact_orders<C>(exact, 0, n);
  }
  template <class Hot, class Exact, class R, int K>
  void operator()(const Hot&, const Exact& exact, R (&s)[K]) const {
    blocks::exact_summed<C>(exact, 0, n, s);
  }
  template <class Hot, class Exact, class R>
  void operator()(const Hot&, const Exact& exact, R* s, i64 k, i64 minus, void* scratch) const {
    blocks::exact_counted<C>(exact, 0, n, s, k, minus, scratch);
  }
};

// One item's orders W at a time (then narrower), the rest exact.
template <class C, int W>
struct OrdersDrive {
  i64 n;
  template <class Hot, class Exact>
  void operator()(const Hot& hot, const Exact& exact) const {
    const i64 i = blocks::run_orders<C, W>(hot, exact, 0, n);
    exact_orders<C>(exact, i, n);
  }
  template <class Hot, class Exact, class R, int K>
  void operator()(const Hot& hot, const Exact& exact, R (&s)[K]) const {
    const i64 i = blocks::run_summed<W, C>(hot, exact, 0, n, s);
    blocks::exact_summed<C>(exact, i, n, s);
  }
  // The terms first in the scratch, then the sums' vectors (as
  // for_each_counted_block lays them out).
  template <class Hot, class Exact, class R>
  void operator()(const Hot& hot, const Exact& exact, R* s, i64 k, i64 minus,
                  void* scratch) const {
    float* terms = static_cast<float*>(scratch);
    float* sums = terms + k * lanes::native_width * static_cast<i64>(sizeof(R) / sizeof(float));
    const i64 i = blocks::run_counted<W, C>(hot, exact, 0, n, s, k, minus, terms, sums);
    blocks::exact_counted<C>(exact, i, n, s, k, minus, scratch);
  }
};

// A lane batch one order at a time, plain products.
template <class C>
struct LaneDrive {
  i64 n;
  template <class Hot, class Exact>
  void operator()(const Hot& hot, const Exact& exact) const {
    blocks::for_each_block<C>(n, hot, exact);
  }
  template <class Hot, class Exact, class R, int K>
  void operator()(const Hot& hot, const Exact& exact, R (&s)[K]) const {
    blocks::for_each_summed_block<4, C>(n, s, hot, exact);
  }
  template <class Hot, class Exact, class R>
  void operator()(const Hot& hot, const Exact& exact, R* s, i64 k, i64 minus,
                  void* scratch) const {
    blocks::for_each_counted_block<C>(n, s, k, minus, hot, exact, scratch);
  }
};

// --- the loops ------------------------------------------------------------------------
//
// Each loop: Data<C> (its inputs and states in the family of C, with zip()
// over the fields of two Data and outputs() naming its results), draw<C>(d,
// n, trial) and run(data, n, drive), which runs its blocks with drive(hot,
// exact) or drive(hot, exact, sums).

// The factor kinds of multiply_orders, built from drawn fields.
template <class C>
struct FactorData {
  using R = RealOf<C>;
  std::vector<C> f;
  C c;
  R s, cs, sn;
  std::vector<R> w;
  float im;
  bool conjugate;

  template <class F, class A, class B>
  static void zip(F&& z, A& a, const B& b) {
    z(a.f, b.f), z(a.c, b.c), z(a.s, b.s), z(a.cs, b.cs), z(a.sn, b.sn), z(a.w, b.w);
    z(a.im, b.im), z(a.conjugate, b.conjugate);
  }
  static FactorData draw(Draw& d, i64 n, int trial) {
    FactorData x;
    x.f = numbers<C>(d, n);
    x.c = number<C>(d);
    x.s = number<R>(d), x.cs = number<R>(d), x.sn = number<R>(d);
    x.w = numbers<R>(d, n);
    // Weights of diffusion now and then: exp(-0.01 i).
    if (trial % 5 == 1) {
      for (std::size_t i = 0; i < x.w.size(); ++i) x.w[i] = R{std::exp(-0.01f * i)};
    }
    x.im = (trial & 1) ? -0.0f : 0.0f;
    x.conjugate = (trial & 2) != 0;
    return x;
  }
  // The factors of kind K: array, constant, weighted, phased.
  template <int K>
  auto factors() const {
    if constexpr (K == 0) {
      return FactorArray<C>{f.data()};
    } else if constexpr (K == 1) {
      return ConstantFactors<C>{c};
    } else if constexpr (K == 2) {
      return WeightedFactors<R>{s, w.data(), im};
    } else {
      return PhasedFactors<R>{s, w.data(), cs, sn, conjugate};
    }
  }
};

// use(std::integral_constant<int, K>{}) for kind k of the factors, k <
// Kinds: only the kinds a loop's cases draw are built, each a block of its
// own for every access.
template <int Kinds, class Use>
void with_kind(int k, Use use) {
  [&]<int... K>(std::integer_sequence<int, K...>) {
    ((k == K ? use(std::integral_constant<int, K>{}) : void()), ...);
  }(std::make_integer_sequence<int, Kinds>{});
}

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
    drive(rotation_block(x.r, x.fp.data(), x.fm.data(), x.z.data()),
          rotation_block(x.r, x.fp.data(), x.fm.data(), x.z.data()));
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

struct TransverseExchangeLoop {
  static std::string name() { return "transverse exchange"; }
  template <class C>
  struct Data {
    ExchangePropagator2<C> t, ct;
    FactorData<C> up, um;
    std::vector<C> fpa, fma, fpb, fmb;
    int kind;
    template <class F, class A, class B>
    static void zip(F&& g, A& a, const B& b) {
      g(a.t, b.t), g(a.ct, b.ct);
      FactorData<C>::zip(g, a.up, b.up);
      FactorData<C>::zip(g, a.um, b.um);
      g(a.fpa, b.fpa), g(a.fma, b.fma), g(a.fpb, b.fpb), g(a.fmb, b.fmb), g(a.kind, b.kind);
    }
    auto outputs() const { return std::tie(fpa, fma, fpb, fmb); }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int trial) {
    Data<C> x;
    x.t = {number<C>(d), number<C>(d), number<C>(d), number<C>(d)};
    x.ct = {number<C>(d), number<C>(d), number<C>(d), number<C>(d)};
    x.up = FactorData<C>::draw(d, n, trial);
    x.um = FactorData<C>::draw(d, n, trial);
    x.fpa = numbers<C>(d, n), x.fma = numbers<C>(d, n);
    x.fpb = numbers<C>(d, n), x.fmb = numbers<C>(d, n);
    x.kind = trial % 4;
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& x, i64, const Drive& drive) {
    // F+ and F- factors of one kind.
    with_kind<4>(x.kind, [&](auto k) {
      const auto up = x.up.template factors<k>();
      const auto um = x.um.template factors<k>();
      auto block = [&] {
        const TransverseSources<C> in_place{x.fpa.data(), x.fma.data(), x.fpb.data(),
                                            x.fmb.data()};
        return transverse_exchange_block(x.t, x.ct, up, um, in_place, x.fpa.data(),
                                         x.fma.data(), x.fpb.data(), x.fmb.data());
      };
      drive(block(), block());
    });
  }
};

template <int K>
struct LongitudinalExchangeLoop {
  static std::string name() { return "longitudinal exchange of " + std::to_string(K); }
  template <class C>
  struct Data {
    RealOf<C> l[K * K];
    FactorData<C> uz;
    std::vector<C> z[K];
    int kind;
    template <class F, class A, class B>
    static void zip(F&& g, A& a, const B& b) {
      g(a.l, b.l);
      FactorData<C>::zip(g, a.uz, b.uz);
      g(a.z, b.z), g(a.kind, b.kind);
    }
    auto outputs() const { return std::tie(z); }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int trial) {
    Data<C> x;
    for (auto& l : x.l) l = number<RealOf<C>>(d);
    x.uz = FactorData<C>::draw(d, n, trial);
    for (auto& z : x.z) z = numbers<C>(d, n);
    x.kind = trial % 3;  // array, constant, weighted
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& x, i64, const Drive& drive) {
    C* zs[K];
    for (int p = 0; p < K; ++p) zs[p] = x.z[p].data();
    with_kind<3>(x.kind, [&](auto k) {
      const auto uz = x.uz.template factors<k>();
      drive(longitudinal_exchange_block<K>(x.l, zs, zs, uz),
            longitudinal_exchange_block<K>(x.l, zs, zs, uz));
    });
  }
};

// The tabulated pools' mix: n water pools (F+, F-, Z) and nz Z
// compartments, each array `stride` orders long, of which the first n_live
// are mixed; the orders past them must stay as they are.
struct TabulatedMixLoop {
  static std::string name() { return "tabulated mix"; }
  static constexpr i64 extra = 3;
  template <class C>
  struct Data {
    int n, nz;
    std::vector<C> t, fp, fm, z, gp, gm, gz;
    std::vector<RealOf<C>> lon;
    template <class F, class A, class B>
    static void zip(F&& g, A& a, const B& b) {
      g(a.n, b.n), g(a.nz, b.nz), g(a.t, b.t), g(a.fp, b.fp), g(a.fm, b.fm), g(a.z, b.z);
      g(a.gp, b.gp), g(a.gm, b.gm), g(a.gz, b.gz), g(a.lon, b.lon);
    }
    auto outputs() const { return std::tie(fp, fm, z); }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n_live, int trial) {
    Data<C> x;
    x.n = 1 + trial % 3;
    x.nz = x.n + (trial / 3) % 2;  // with a bound compartment now and then
    const i64 stride = n_live + extra;
    x.t = numbers<C>(d, x.n * x.n);
    x.lon = numbers<RealOf<C>>(d, x.nz * x.nz);
    x.fp = numbers<C>(d, x.n * stride), x.fm = numbers<C>(d, x.n * stride);
    x.z = numbers<C>(d, x.nz * stride);
    x.gp = numbers<C>(d, stride), x.gm = numbers<C>(d, stride), x.gz = numbers<C>(d, stride);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& x, i64 n_live, const Drive& drive) {
    std::vector<MixSlot> scratch(mix_scratch_slots<C>(x.n, x.nz));
    // The arrays in tape order: F+ and F- of each water pool, then every Z.
    const i64 stride = n_live + extra;
    std::vector<C*> arrays;
    for (int p = 0; p < x.n; ++p) {
      arrays.push_back(x.fp.data() + p * stride);
      arrays.push_back(x.fm.data() + p * stride);
    }
    for (int p = 0; p < x.nz; ++p) arrays.push_back(x.z.data() + p * stride);
    const TabulatedMix<C> m{x.n,         x.nz,          x.t.data(),  x.lon.data(),
                            arrays.data(), arrays.data(), x.gp.data(), x.gm.data(),
                            x.gz.data(),  scratch.data()};
    drive(tabulated_mix_block(m), tabulated_mix_block(m));
  }
};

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
      const HardTrig<RealOf<C>> g = hard_trig(u.a, u.b);
      rf_adjoint::PulseRotations<C> r;
      r.t = hard_rotation_of<Num>(g);
      r.da = hard_rotation_da<Num>(g);
      r.th = rf_adjoint::conjugate_transpose(r.t);
      const rf_adjoint::PulseBlock<C> block{r, c};
      drive(block, block, u.x.sums);
    }
  }
};

// The single pool's relaxation adjoint, without flow (one phase for every
// order) and with it (every order's own).
struct RelaxationAdjointLoop {
  static std::string name() { return "single-pool relaxation adjoint"; }
  template <class C>
  struct Data {
    bool flow;
    RealOf<C> phase, flow_angle, sin_phase, cos_phase, e1w, e2w;
    std::vector<RealOf<C>> dl, dtp, dtm;
    AdjointArrays<C, 5> x;
    template <class F, class A, class B>
    static void zip(F&& g, A& u, const B& v) {
      g(u.flow, v.flow), g(u.phase, v.phase), g(u.flow_angle, v.flow_angle);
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
    x.x.draw(d, n);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& u, i64, const Drive& drive) {
    using R = RealOf<C>;
    using Block = typename PoolAdjoint<SinglePool<FamilyOf<C>>>::RelaxBlock;
    const Block block{u.flow,
                      {complex_of(u.cos_phase, u.sin_phase), complex_of(R{1.0f}, R{0.0f}), u.e2w,
                       u.e1w, u.phase, u.flow_angle},
                      u.dl.data(),
                      u.dtp.data(),
                      u.dtm.data(),
                      u.x.columns()};
    drive(block, block, u.x.sums);
  }
};

// The tabulated pools' relaxation adjoint: n water pools and nz Z
// compartments, every factor kind, and its 2 n^2 + nz^2 + 4 sums (started
// from drawn values), the last two of which take their terms away.
struct TabulatedAdjointLoop {
  static std::string name() { return "tabulated relaxation adjoint"; }
  template <class C>
  struct Data {
    using R = RealOf<C>;
    int n, nz, kind;
    R w;
    std::vector<C> t;
    std::vector<R> lon;
    FactorData<C> up, um, uz;
    std::vector<C> before, l;  // array a's orders at a * n_orders
    std::vector<R> sums;
    template <class F, class A, class B>
    static void zip(F&& g, A& a, const B& b) {
      g(a.n, b.n), g(a.nz, b.nz), g(a.kind, b.kind), g(a.w, b.w), g(a.t, b.t), g(a.lon, b.lon);
      FactorData<C>::zip(g, a.up, b.up);
      FactorData<C>::zip(g, a.um, b.um);
      FactorData<C>::zip(g, a.uz, b.uz);
      g(a.before, b.before), g(a.l, b.l), g(a.sums, b.sums);
    }
    auto outputs() const { return std::tie(l, sums); }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n_orders, int trial) {
    using R = RealOf<C>;
    Data<C> x;
    x.n = 1 + trial % 3;
    x.nz = x.n + (trial / 3) % 2;
    x.kind = trial % 4;
    x.w = number<R>(d);
    x.t = numbers<C>(d, x.n * x.n);
    x.lon = numbers<R>(d, x.nz * x.nz);
    x.up = FactorData<C>::draw(d, n_orders, trial);
    x.um = FactorData<C>::draw(d, n_orders, trial);
    x.uz = FactorData<C>::draw(d, n_orders, trial);
    const i64 arrays = 2 * x.n + x.nz;
    x.before = numbers<C>(d, arrays * n_orders);
    x.l = numbers<C>(d, arrays * n_orders);
    x.sums = numbers<R>(d, 2 * x.n * x.n + x.nz * x.nz + 4);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& x, i64 n_orders, const Drive& drive) {
    using R = RealOf<C>;
    const i64 arrays = 2 * x.n + x.nz, k = 2 * x.n * x.n + x.nz * x.nz + 4;
    std::vector<C*> l(static_cast<std::size_t>(arrays));
    for (i64 a = 0; a < arrays; ++a) l[a] = x.l.data() + a * n_orders;
    std::vector<MixSlot> next(adjoint_scratch_slots<C>(x.n, x.nz));
    std::vector<MixSlot> scratch(
        (blocks::counted_scratch_floats<R>(k) + lanes::native_width - 1) / lanes::native_width);
    auto go = [&](const auto& up, const auto& um, const auto& uz) {
      using Block = RelaxAdjointBlock<C, std::remove_cvref_t<decltype(up)>,
                                      std::remove_cvref_t<decltype(um)>,
                                      std::remove_cvref_t<decltype(uz)>>;
      const Block block{x.n,  x.nz,     n_orders, x.t.data(), x.lon.data(), x.before.data(),
                        l.data(), x.w, up,       um,         uz,           next.data()};
      drive(block, block, x.sums.data(), k, k - 2, scratch.data());
    };
    // The kinds a step hands the loop together (the Z factors are never
    // phased); each kind's own forms are the multiplies' rows.
    const FactorData<C>&a = x.up, &b = x.um, &c = x.uz;
    switch (x.kind) {
      case 0:
        return go(FactorArray<C>{a.f.data()}, FactorArray<C>{b.f.data()},
                  FactorArray<C>{c.f.data()});
      case 1:
        return go(ConstantFactors<C>{a.c}, ConstantFactors<C>{b.c}, ConstantFactors<C>{c.c});
      case 2:
        return go(WeightedFactors<R>{a.s, a.w.data(), a.im},
                  WeightedFactors<R>{b.s, b.w.data(), b.im},
                  WeightedFactors<R>{c.s, c.w.data(), c.im});
      default:
        return go(PhasedFactors<R>{a.s, a.w.data(), a.cs, a.sn, false},
                  PhasedFactors<R>{b.s, b.w.data(), b.cs, b.sn, true},
                  WeightedFactors<R>{c.s, c.w.data(), c.im});
    }
  }
};

// The relaxation-exchange adjoints of the exchange models over K arrays of
// states (the pool's tape order) and their adjoints. The factors are
// arrays: the forms of the other factor kinds are the multiplies' rows.
template <class Pool>
struct ExchangeAdjointLoop;
template <class N>
struct ExchangeAdjointLoop<BoundPool<N>> {
  static constexpr int arrays = 4, sums = 8;
  static std::string name() { return "bound-pool relaxation adjoint"; }
  template <class C, class U>
  static auto block(const RealOf<C>* p, const ExchangePropagator2<C>&, const U& u,
                    const C* const (&x)[arrays], C* const (&l)[arrays]) {
    using Adjoint = PoolAdjoint<BoundPool<FamilyOf<C>>>;
    LongitudinalPropagator2<RealOf<C>> q{};
    q.P00 = p[1], q.P01 = p[2], q.P10 = p[3], q.P11 = p[4];
    return typename Adjoint::template RelaxBlock<U>{{p[0], q}, u, {x[0], x[1], x[2], x[3]},
                                                    {l[0], l[1], l[2], l[3]}};
  }
};
template <class N>
struct ExchangeAdjointLoop<TwoPool<N>> {
  static constexpr int arrays = 6, sums = 15;
  static std::string name() { return "two-pool relaxation adjoint"; }
  template <class C, class U>
  static auto block(const RealOf<C>* p, const ExchangePropagator2<C>& t, const U& u,
                    const C* const (&x)[arrays], C* const (&l)[arrays]) {
    using Adjoint = PoolAdjoint<TwoPool<FamilyOf<C>>>;
    LongitudinalPropagator2<RealOf<C>> q{};
    q.P00 = p[0], q.P01 = p[1], q.P10 = p[2], q.P11 = p[3];
    return typename Adjoint::template RelaxBlock<U>{
        {t, conjugate(t), q}, u, {x[0], x[1], x[2], x[3], x[4], x[5]},
        {l[0], l[1], l[2], l[3], l[4], l[5]}};
  }
};
template <class N>
struct ExchangeAdjointLoop<ThreePool<N>> {
  static constexpr int arrays = 7, sums = 11;
  static std::string name() { return "three-pool relaxation adjoint"; }
  template <class C, class U>
  static auto block(const RealOf<C>* p, const ExchangePropagator2<C>& t, const U& u,
                    const C* const (&x)[arrays], C* const (&l)[arrays]) {
    using Adjoint = PoolAdjoint<ThreePool<FamilyOf<C>>>;
    typename Adjoint::template Propagators<C, RealOf<C>> k{t, conjugate(t), {}};
    for (int e = 0; e < 9; ++e) k.l[e] = p[e];
    return typename Adjoint::template RelaxBlock<U>{
        k, u, {x[0], x[1], x[2], x[3], x[4], x[5], x[6]}, {l[0], l[1], l[2], l[3], l[4], l[5], l[6]}};
  }
};

template <template <class> class Pool>
struct RelaxExchangeLoop {
  using Model = ExchangeAdjointLoop<Pool<Plain>>;
  static constexpr int K = Model::arrays, S = Model::sums;
  static std::string name() { return Model::name(); }
  template <class C>
  struct Data {
    RealOf<C> p[9];
    C t[4];
    std::vector<C> u[3], x[K], l[K];
    RealOf<C> sums[S];
    template <class F, class A, class B>
    static void zip(F&& g, A& a, const B& b) {
      g(a.p, b.p), g(a.t, b.t), g(a.u, b.u), g(a.x, b.x), g(a.l, b.l), g(a.sums, b.sums);
    }
    auto outputs() const { return std::tie(l, sums); }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n, int) {
    Data<C> x;
    for (auto& v : x.p) v = number<RealOf<C>>(d);
    for (auto& v : x.t) v = number<C>(d);
    for (auto& v : x.u) v = numbers<C>(d, n);
    for (auto& v : x.x) v = numbers<C>(d, n);
    for (auto& v : x.l) v = numbers<C>(d, n);
    for (auto& v : x.sums) v = number<RealOf<C>>(d);
    return x;
  }
  template <class C, class Drive>
  static void run(Data<C>& d, i64, const Drive& drive) {
    const C* x[K];
    C* l[K];
    for (int a = 0; a < K; ++a) x[a] = d.x[a].data(), l[a] = d.l[a].data();
    const ExchangePropagator2<C> t{d.t[0], d.t[1], d.t[2], d.t[3]};
    using F = FactorArray<C>;
    const OrderFactors<F, F, F> u{{d.u[0].data()}, {d.u[1].data()}, {d.u[2].data()}};
    const auto block = Model::template block<C>(d.p, t, u, x, l);
    drive(block, block, d.sums);
  }
};

// --- rows -------------------------------------------------------------------------------

template <class D>
std::vector<float> results(const D& data) {
  std::vector<float> out;
  std::apply([&](const auto&... x) { (append(out, x), ...); }, data.outputs());
  return out;
}

// Lane l of lane-batch data as one item's.
template <class Loop, class C, class D>
typename Loop::template Data<C> item(const D& lanes, int l) {
  typename Loop::template Data<C> x;
  Loop::template Data<C>::zip([l](auto& a, const auto& b) { set_item(a, b, l); }, x, lanes);
  return x;
}

template <class Loop, class C>
std::vector<float> exact_results(typename Loop::template Data<C> x, i64 n) {
  Loop::run(x, n, ExactDrive<C>{n});
  return results(x);
}

// The same floats; unless nan_bits, any NaN taken for any NaN: which NaN a
// sum or product of two NaNs keeps is the compiler's choice of operand
// order. Loops whose every result is one product keep the NaN's bits too.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b, bool nan_bits,
                 std::size_t* at) {
  if (a.size() != b.size()) {
    *at = std::min(a.size(), b.size());
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!nan_bits && std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      *at = i;
      return false;
    }
  }
  return true;
}

// Whether a loop's results on these inputs keep the bits of their NaNs.
template <class Loop, class D>
bool nan_bits_of(const D& data) {
  if constexpr (requires { Loop::nan_bits(data); }) {
    return Loop::nan_bits(data);
  } else {
    return false;
  }
}

// Orders 1 .. 53: every tail and several blocks of each width; special
// values often, now and then, seldom or never.
constexpr int trials = 1200;
inline i64 orders_of(int trial) { return 1 + trial % 53; }
inline float density_of(int trial) {
  constexpr float d[] = {0.5f, 0.1f, 0.02f, 0.0f};
  return d[trial / 53 % 4];
}

void record(BlockRow& row, int trial, i64 n, const std::vector<float>& got,
            const std::vector<float>& want, bool nan_bits, int lane = -1) {
  ++row.cases;
  std::size_t at = 0;
  if (same_floats(got, want, nan_bits, &at)) return;
  if (row.mismatches++ == 0) {
    std::ostringstream s;
    s << "trial " << trial << ", " << n << " orders";
    if (lane >= 0) s << ", lane " << lane;
    s << ", float " << at << ": " << std::hexfloat << (at < got.size() ? got[at] : 0.0f)
      << " vs " << (at < want.size() ? want[at] : 0.0f);
    row.first = s.str();
  }
}

// One item's orders at width W, states C (cfloat or DualComplex).
template <class Loop, class C, int W>
BlockRow orders_row() {
  BlockRow row;
  row.loop = Loop::name();
  row.access = std::string(is_dual_v<C> ? "dual" : "plain") + " orders of an item, " +
               std::to_string(W) + " at a time";
  for (int t = 0; t < trials; ++t) {
    const i64 n = orders_of(t);
    Draw d{std::mt19937(1000u + static_cast<unsigned>(t)), density_of(t)};
    auto x = Loop::template draw<C>(d, n, t);
    const std::vector<float> want = exact_results<Loop, C>(x, n);
    const bool nan_bits = nan_bits_of<Loop>(x);
    Loop::run(x, n, OrdersDrive<C, W>{n});
    record(row, t, n, results(x), want, nan_bits);
  }
  return row;
}

// A lane batch of states L, an order at a time: plain products with the
// exact redo, or the exact products of its lanes throughout.
template <class Loop, class L, bool Exact>
BlockRow lanes_row() {
  constexpr int W = lane_width_v<L>;
  using C = std::conditional_t<is_dual_v<L>, DualComplex, cfloat>;
  BlockRow row;
  row.loop = Loop::name();
  row.access = std::string(is_dual_v<L> ? "dual" : "plain") + " lane batch of " +
               std::to_string(W) + (Exact ? ", exact products" : "");
  for (int t = 0; t < trials / 4; ++t) {
    const i64 n = orders_of(t);
    Draw d{std::mt19937(2000u + static_cast<unsigned>(t)), density_of(t)};
    auto x = Loop::template draw<L>(d, n, t);
    const auto before = x;
    if constexpr (Exact) {
      Loop::run(x, n, ExactDrive<L>{n});
    } else {
      Loop::run(x, n, LaneDrive<L>{n});
    }
    for (int l = 0; l < W; ++l) {
      const auto one = item<Loop, C>(before, l);
      record(row, t, n, results(item<Loop, C>(x, l)), exact_results<Loop, C>(one, n),
             nan_bits_of<Loop>(one), l);
    }
  }
  return row;
}

template <class Loop>
void rows_of(std::vector<BlockRow>& out) {
  constexpr int W = lanes::native_width;
  out.push_back(orders_row<Loop, cfloat, 4>());
  out.push_back(orders_row<Loop, DualComplex, 4>());
  if constexpr (W >= 8) {
    out.push_back(orders_row<Loop, cfloat, 8>());
    out.push_back(orders_row<Loop, DualComplex, 8>());
  }
  if constexpr (W >= 16) {
    out.push_back(orders_row<Loop, cfloat, 16>());
    out.push_back(orders_row<Loop, DualComplex, 16>());
  }
  out.push_back(lanes_row<Loop, LaneComplex<W>, false>());
  out.push_back(lanes_row<Loop, LaneComplex<W>, true>());
  out.push_back(lanes_row<Loop, Dual<LaneComplex<W>>, false>());
  out.push_back(lanes_row<Loop, Dual<LaneComplex<W>>, true>());
}

}  // namespace

// Every row of the table: loop x access x products rule.
std::vector<BlockRow> block_loop_rows() {
  std::vector<BlockRow> out;
  rows_of<RotationLoop>(out);
  rows_of<ScalingLoop>(out);
  rows_of<MultiplyLoop<0>>(out);
  rows_of<MultiplyLoop<1>>(out);
  rows_of<MultiplyLoop<2>>(out);
  rows_of<MultiplyLoop<3>>(out);
  rows_of<ThreeArrayLoop>(out);
  rows_of<TransverseExchangeLoop>(out);
  rows_of<LongitudinalExchangeLoop<2>>(out);
  rows_of<LongitudinalExchangeLoop<3>>(out);
  rows_of<TabulatedMixLoop>(out);
  rows_of<RfAdjointLoop<false>>(out);
  rows_of<RfAdjointLoop<true>>(out);
  rows_of<RelaxationAdjointLoop>(out);
  rows_of<TabulatedAdjointLoop>(out);
  rows_of<RelaxExchangeLoop<BoundPool>>(out);
  rows_of<RelaxExchangeLoop<TwoPool>>(out);
  rows_of<RelaxExchangeLoop<ThreePool>>(out);
  return out;
}

QUORVANE_END
