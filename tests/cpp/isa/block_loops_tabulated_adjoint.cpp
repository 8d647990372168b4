// The order-loop table's rows of the tabulated pools' relaxation adjoint.
#include <string>
#include <vector>

#include "block_table.h"
#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "vjp/tabulated_adjoint.h"

// Runs the tabulated relaxation adjoint over varying pool counts and factor kinds. The trial
// number picks the sizes and the kind, draw fills arrays to match, and run turns them into pointer
// tables, scratch and one block for the drive. The results compared are l and sums, both updated
// in place.
QUORVANE_BEGIN
namespace {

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
      // The sizes and the kind are copied too, since run on a single lane's item derives its
      // offsets and factor types from them.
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
    // Either n or n + 1: trial 4 gives n = 2, nz = 3 and kind 0, hence 4 + 3 = 7 arrays and 8 + 9
    // + 4 = 21 sums.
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
    // Both counts must agree with the sizes draw allocates, or the pointers and sums run past
    // their vectors.
    const i64 arrays = 2 * x.n + x.nz, k = 2 * x.n * x.n + x.nz * x.nz + 4;
    std::vector<C*> l(static_cast<std::size_t>(arrays));
    std::vector<const C*> before(static_cast<std::size_t>(arrays));
    for (i64 a = 0; a < arrays; ++a) {
      l[a] = x.l.data() + a * n_orders;
      before[a] = x.before.data() + a * n_orders;
    }
    std::vector<MixSlot> next(adjoint_scratch_slots<C>(x.n, x.nz));
    // Rounds up to whole slots of native_width floats: at width 8, 21 floats would take 28 / 8 = 3
    // slots.
    std::vector<MixSlot> scratch(
        (blocks::counted_scratch_floats<R>(k) + lanes::native_width - 1) / lanes::native_width);
    auto go = [&](const auto& up, const auto& um, const auto& uz) {
      using Block = RelaxAdjointBlock<C, std::remove_cvref_t<decltype(up)>,
                                      std::remove_cvref_t<decltype(um)>,
                                      std::remove_cvref_t<decltype(uz)>>;
      const Block block{x.n,  x.nz,     n_orders, x.t.data(), x.lon.data(), before.data(),
                        l.data(), x.w, up,       um,         uz,           next.data()};
      // The number of sums is known only at run time, so they go as a pointer and a length; k - 2
      // is where the subtracted sums start, index 19 of 21.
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
      // Kind 3: the conjugate flags are fixed at false and true here, so the drawn one is not
      // used.
      default:
        return go(PhasedFactors<R>{a.s, a.w.data(), a.cs, a.sn, false},
                  PhasedFactors<R>{b.s, b.w.data(), b.cs, b.sn, true},
                  WeightedFactors<R>{c.s, c.w.data(), c.im});
    }
  }
};

}  // namespace

void block_loop_rows_tabulated_adjoint(std::vector<BlockRow>& out) {
  // PlainDrive has no overload for a run-time count of sums, so this loop cannot take plain rows.
  rows_of<TabulatedAdjointLoop>(out);
}

QUORVANE_END
