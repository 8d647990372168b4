// The order-loop table's rows of the bound-pool model's
// relaxation-exchange adjoint.
#include <string>
#include <vector>

#include "block_table.h"
#include "epg/rf_models.h"
#include "vjp/bound_pool_adjoint.h"

// Plugs the bound-pool relaxation adjoint into the shared exchange-adjoint loop: the
// specialization turns plain numbers and arrays into one block, and the closing function adds its
// rows to the table.
QUORVANE_BEGIN
namespace {

template <class N>
struct ExchangeAdjointLoop<BoundPool<N>> {
  static constexpr int arrays = 4, sums = 8;
  static std::string name() { return "bound-pool relaxation adjoint"; }
  template <class C, class U>
  static auto block(const RealOf<C>* p, const ExchangePropagator2<C>&, const U& u,
                    const C* const (&x)[arrays], C* const (&l)[arrays]) {
    using Adjoint = PoolAdjoint<BoundPool<FamilyOf<C>>>;
    // Five reals are read: p[0] goes in beside the matrix, and p[1] to p[4] fill it row by row, so
    // P10 is p[3]. The unnamed complex propagator plays no part here.
    LongitudinalPropagator2<RealOf<C>> q{};
    q.P00 = p[1], q.P01 = p[2], q.P10 = p[3], q.P11 = p[4];
    return typename Adjoint::template RelaxBlock<U>{{p[0], q}, u, {x[0], x[1], x[2], x[3]},
                                                    {l[0], l[1], l[2], l[3]}};
  }
};

}  // namespace

void block_loop_rows_bound_pool(std::vector<BlockRow>& out) {
  rows_of<RelaxExchangeLoop<BoundPool>>(out);
}

QUORVANE_END
