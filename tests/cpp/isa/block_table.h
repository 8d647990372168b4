// The order-loop table of one instruction set: every loop written once over
// the block accesses, run through each access its set has (one item's
// orders at each width, one order of a lane batch, plain and dual states)
// and each products rule, bit for bit against the loop's exact form element
// by element. Lane batches are compared lane by lane with the exact form of
// the one item each lane holds. The drawn values are often special: NaNs of
// either sign and other payloads, NaN and infinite pairs, infinities, signed
// zeros, subnormals and values whose products overflow.
//
// Here is what the loops share: the drawn values, the ways to run a loop's
// blocks and the rows. The loops are in the block_loops_*.cpp units, a group
// each so that the groups compile side by side; block_loop_rows.cpp puts
// their rows together for test_block_loops.cpp. Each unit is compiled once
// per set (as order_loop_cases.cpp).
#pragma once

#include <algorithm>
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
#include "numeric/blocks.h"
#include "numeric/counted_sums.h"
#include "numeric/lanes.h"
#include "numeric/ordered_sums.h"
#include "propagators/transverse.h"

QUORVANE_BEGIN
namespace {

// The harness (drawing, copying, comparing) is test code alone and takes
// -O1 in the regions between push_options and pop_options; the loops under
// test, their exact forms and the drives that run them keep the module's
// flags.
#pragma GCC push_options
#pragma GCC optimize("O1", "fp-contract=off")

// --- drawn values ------------------------------------------------------------------

inline float nan_with(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

struct Draw {
  std::mt19937 g;
  float density;  // the chance of a special value

  [[gnu::noinline]] float one() {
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
  [[gnu::noinline]] cfloat complex() {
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
[[gnu::noinline]] T number(Draw& d) {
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
[[gnu::noinline]] std::vector<T> numbers(Draw& d, i64 n) {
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

#pragma GCC pop_options

// --- the ways to run a loop's blocks --------------------------------------------------

// Element by element with the exact products: the reference. It runs the
// exact form out of line as a redone block does, so that the reference, the
// redo and the last orders of every drive share one copy of it.
template <class C>
struct ExactDrive {
  i64 n;
  template <class Hot, class Exact>
  void operator()(const Hot&, const Exact& exact) const {
    blocks::redo_block<C>(exact, 0, n);
  }
  template <class Hot, class Exact, class R, int K>
  void operator()(const Hot&, const Exact& exact, R (&s)[K]) const {
    blocks::redo_summed<C>(exact, 0, n, s);
  }
  template <class Hot, class Exact, class R>
  void operator()(const Hot&, const Exact& exact, R* s, i64 k, i64 minus, void* scratch) const {
    blocks::exact_counted<C>(exact, 0, n, s, k, minus, scratch);
  }
};

// One item's orders W at a time, the rest exact.
template <class C, int W>
struct OrdersDrive {
  i64 n;
  template <class Hot, class Exact>
  void operator()(const Hot& hot, const Exact& exact) const {
    const i64 i = blocks::run_orders<C, W>(hot, exact, 0, n);
    blocks::redo_block<C>(exact, i, n);
  }
  template <class Hot, class Exact, class R, int K>
  void operator()(const Hot& hot, const Exact& exact, R (&s)[K]) const {
    const i64 i = blocks::run_summed<W, C>(hot, exact, 0, n, s);
    blocks::redo_summed<C>(exact, i, n, s);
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

// for_each_block with no block tested (ProductRule::plain): one item's
// orders at the unit's width or a lane batch an order at a time.
template <class C>
struct PlainDrive {
  i64 n;
  template <class Hot, class Exact>
  void operator()(const Hot& hot, const Exact& exact) const {
    blocks::for_each_block<C, ProductRule::plain>(n, hot, exact);
  }
  template <class Hot, class Exact, class R, int K>
  void operator()(const Hot& hot, const Exact& exact, R (&s)[K]) const {
    blocks::for_each_summed_block<lanes::native_width, C, ProductRule::plain>(n, s, hot, exact);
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

// The relaxation-exchange adjoints of the exchange models over K arrays of
// states (the pool's tape order) and their adjoints. The factors are
// arrays: the forms of the other factor kinds are the multiplies' rows.
// Each model's unit gives its arrays, sums, name() and block().
template <class Pool>
struct ExchangeAdjointLoop;
template <template <class> class Pool>
struct RelaxExchangeLoop {
  using Model = ExchangeAdjointLoop<Pool<Primal>>;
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

#pragma GCC push_options
#pragma GCC optimize("O1", "fp-contract=off")
template <class D>
[[gnu::noinline]] std::vector<float> results(const D& data) {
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

#pragma GCC pop_options

template <class Loop, class C>
[[gnu::noinline]] std::vector<float> exact_results(typename Loop::template Data<C> x, i64 n) {
  Loop::run(x, n, ExactDrive<C>{n});
  return results(x);
}

// A loop's blocks through one drive, out of line: each drive is compiled
// once, and the rows that differ in it alone share one harness.
template <class Loop, class C, class Drive>
[[gnu::noinline]] void drive_run(typename Loop::template Data<C>& x, i64 n) {
  Loop::run(x, n, Drive{n});
}
template <class Loop, class C>
using DriveRun = void (*)(typename Loop::template Data<C>&, i64);

#pragma GCC push_options
#pragma GCC optimize("O1", "fp-contract=off")

// The same floats; unless nan_bits, any NaN taken for any NaN: which NaN a
// sum or product of two NaNs keeps is the compiler's choice of operand
// order. Loops whose every result is one product keep the NaN's bits too.
inline bool same_floats(const std::vector<float>& a, const std::vector<float>& b,
                        bool nan_bits, std::size_t* at) {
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

// What a loop on the plain products keeps of the exact one: the same bits
// where a float is finite, and a float that is not finite at the same
// places (which infinity or NaN may differ). A run whose written outputs are
// all finite then has the exact run's bits.
inline bool same_finite_floats(const std::vector<float>& a, const std::vector<float>& b,
                               std::size_t* at) {
  if (a.size() != b.size()) {
    *at = std::min(a.size(), b.size());
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool finite = std::isfinite(a[i]);
    if (finite != std::isfinite(b[i]) ||
        (finite && std::memcmp(&a[i], &b[i], sizeof(float)) != 0)) {
      *at = i;
      return false;
    }
  }
  return true;
}

// What a loop of the reverse runs on the plain products keeps of the exact
// one, where its untested products take a coefficient with zero parts as a
// real: where its last `sums` floats (its sums) are all finite, the same
// values (zeros of either sign alike, NaN where the exact one has NaN);
// where a sum is not finite its item runs again exactly.
inline bool same_where_sums_finite(const std::vector<float>& a, const std::vector<float>& b,
                                   std::size_t sums, std::size_t* at) {
  if (a.size() != b.size() || a.size() < sums) {
    *at = std::min(a.size(), b.size());
    return false;
  }
  for (std::size_t i = a.size() - sums; i < a.size(); ++i) {
    if (!std::isfinite(a[i])) return true;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) ? !std::isnan(b[i]) : !(a[i] == b[i])) {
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

[[gnu::noinline]] inline void record(BlockRow& row, int trial, i64 n,
                                     const std::vector<float>& got,
                                     const std::vector<float>& want, bool nan_bits,
                                     int lane = -1, bool plain = false, int sums = -1) {
  ++row.cases;
  std::size_t at = 0;
  if (sums >= 0 ? same_where_sums_finite(got, want, static_cast<std::size_t>(sums), &at)
      : plain   ? same_finite_floats(got, want, &at)
                : same_floats(got, want, nan_bits, &at)) {
    return;
  }
  if (row.mismatches++ == 0) {
    std::ostringstream s;
    s << "trial " << trial << ", " << n << " orders";
    if (lane >= 0) s << ", lane " << lane;
    s << ", float " << at << ": " << std::hexfloat << (at < got.size() ? got[at] : 0.0f)
      << " vs " << (at < want.size() ? want[at] : 0.0f);
    row.first = s.str();
  }
}

// One item's orders at width w (run by `run`), states C (cfloat or
// DualComplex).
template <class Loop, class C>
[[gnu::noinline]] BlockRow orders_row(int w, DriveRun<Loop, C> run, bool plain = false,
                                      int sums = -1) {
  BlockRow row;
  row.loop = Loop::name();
  row.access = std::string(is_dual_v<C> ? "dual" : "plain") + " orders of an item, " +
               std::to_string(w) + " at a time" + (plain ? ", no block tested" : "");
  for (int t = 0; t < trials; ++t) {
    const i64 n = orders_of(t);
    Draw d{std::mt19937(1000u + static_cast<unsigned>(t)), density_of(t)};
    auto x = Loop::template draw<C>(d, n, t);
    const std::vector<float> want = exact_results<Loop, C>(x, n);
    const bool nan_bits = nan_bits_of<Loop>(x);
    run(x, n);
    record(row, t, n, results(x), want, nan_bits, -1, plain, sums);
  }
  return row;
}
template <class Loop, class C, int W>
BlockRow orders_row() {
  return orders_row<Loop, C>(W, drive_run<Loop, C, OrdersDrive<C, W>>);
}

// A lane batch of states L, an order at a time: plain products with the
// exact redo, or the exact products of its lanes throughout.
template <class Loop, class L>
[[gnu::noinline]] BlockRow lanes_row(bool exact, DriveRun<Loop, L> run, bool plain = false,
                                     int sums = -1) {
  constexpr int W = lane_width_v<L>;
  using C = std::conditional_t<is_dual_v<L>, DualComplex, cfloat>;
  BlockRow row;
  row.loop = Loop::name();
  row.access = std::string(is_dual_v<L> ? "dual" : "plain") + " lane batch of " +
               std::to_string(W) + (exact ? ", exact products" : "") +
               (plain ? ", no block tested" : "");
  for (int t = 0; t < trials / 4; ++t) {
    const i64 n = orders_of(t);
    Draw d{std::mt19937(2000u + static_cast<unsigned>(t)), density_of(t)};
    auto x = Loop::template draw<L>(d, n, t);
    const auto before = x;
    run(x, n);
    for (int l = 0; l < W; ++l) {
      const auto one = item<Loop, C>(before, l);
      record(row, t, n, results(item<Loop, C>(x, l)), exact_results<Loop, C>(one, n),
             nan_bits_of<Loop>(one), l, plain, sums);
    }
  }
  return row;
}
template <class Loop, class L, bool Exact>
BlockRow lanes_row() {
  using Drive = std::conditional_t<Exact, ExactDrive<L>, LaneDrive<L>>;
  return lanes_row<Loop, L>(Exact, drive_run<Loop, L, Drive>);
}

#pragma GCC pop_options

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

// The rows of a loop that forward runs take with no block tested, at the
// unit's width: one item and a lane batch, plain and dual states.
template <class Loop>
void plain_rows_of(std::vector<BlockRow>& out) {
  constexpr int W = lanes::native_width;
  using L = LaneComplex<W>;
  out.push_back(orders_row<Loop, cfloat>(W, drive_run<Loop, cfloat, PlainDrive<cfloat>>, true));
  out.push_back(orders_row<Loop, DualComplex>(
      W, drive_run<Loop, DualComplex, PlainDrive<DualComplex>>, true));
  out.push_back(lanes_row<Loop, L>(false, drive_run<Loop, L, PlainDrive<L>>, true));
  out.push_back(
      lanes_row<Loop, Dual<L>>(false, drive_run<Loop, Dual<L>, PlainDrive<Dual<L>>>, true));
}

// The rows of an adjoint loop that reverse runs take with no block tested,
// K sums last among its results (see same_where_sums_finite).
template <class Loop, int K>
void reverse_plain_rows_of(std::vector<BlockRow>& out) {
  constexpr int W = lanes::native_width;
  using L = LaneComplex<W>;
  out.push_back(
      orders_row<Loop, cfloat>(W, drive_run<Loop, cfloat, PlainDrive<cfloat>>, true, K));
  out.push_back(orders_row<Loop, DualComplex>(
      W, drive_run<Loop, DualComplex, PlainDrive<DualComplex>>, true, 2 * K));
  out.push_back(lanes_row<Loop, L>(false, drive_run<Loop, L, PlainDrive<L>>, true, K));
  out.push_back(lanes_row<Loop, Dual<L>>(false, drive_run<Loop, Dual<L>, PlainDrive<Dual<L>>>,
                                         true, 2 * K));
}

}  // namespace
QUORVANE_END
