// The order-loop table's rows of the exchange loops: transverse, longitudinal
// of two and three compartments, and the tabulated pools' mix.
#include <string>
#include <vector>

#include "block_table.h"
#include "epg/tabulated.h"

QUORVANE_BEGIN
namespace {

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
    bool unit;
    std::vector<C> t, fp, fm, z, gp, gm, gz;
    std::vector<RealOf<C>> lon;
    template <class F, class A, class B>
    static void zip(F&& g, A& a, const B& b) {
      g(a.n, b.n), g(a.nz, b.nz), g(a.unit, b.unit), g(a.t, b.t);
      g(a.fp, b.fp), g(a.fm, b.fm), g(a.z, b.z);
      g(a.gp, b.gp), g(a.gm, b.gm), g(a.gz, b.gz), g(a.lon, b.lon);
    }
    auto outputs() const { return std::tie(fp, fm, z); }
  };
  template <class C>
  static Data<C> draw(Draw& d, i64 n_live, int trial) {
    Data<C> x;
    // Now and then more pools than the groups hold in registers.
    x.n = trial % 11 == 10 ? 4 : 1 + trial % 3;
    x.nz = x.n + (trial / 3) % 2;  // with a bound compartment now and then
    const i64 stride = n_live + extra;
    x.t = numbers<C>(d, x.n * x.n);
    x.lon = numbers<RealOf<C>>(d, x.nz * x.nz);
    x.fp = numbers<C>(d, x.n * stride), x.fm = numbers<C>(d, x.n * stride);
    x.z = numbers<C>(d, x.nz * stride);
    x.gp = numbers<C>(d, stride), x.gm = numbers<C>(d, stride), x.gz = numbers<C>(d, stride);
    // Now and then the factors of a step without phases or diffusion, which
    // the hot blocks take as constants and the exact ones read.
    x.unit = trial % 5 == 4;
    if (x.unit) {
      auto unit = [](bool minus) {
        const cfloat v = unit_factor(minus, false), t = unit_factor(minus, true);
        if constexpr (is_dual_v<C>) {
          return C{v, t};
        } else {
          return C(v);
        }
      };
      std::fill(x.gp.begin(), x.gp.end(), unit(false));
      std::fill(x.gm.begin(), x.gm.end(), unit(true));
      std::fill(x.gz.begin(), x.gz.end(), unit(false));
    }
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
                            x.gz.data(),  scratch.data(), x.unit};
    each_mix_group(m, drive);
  }
};

}  // namespace

void block_loop_rows_exchange(std::vector<BlockRow>& out) {
  rows_of<TransverseExchangeLoop>(out);
  rows_of<LongitudinalExchangeLoop<2>>(out);
  rows_of<LongitudinalExchangeLoop<3>>(out);
  rows_of<TabulatedMixLoop>(out);
}

QUORVANE_END
