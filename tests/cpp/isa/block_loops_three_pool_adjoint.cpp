// The order-loop table's rows of the three-pool model's
// relaxation-exchange adjoint.
#include <string>
#include <vector>

#include "block_table.h"
#include "epg/rf_models.h"
#include "vjp/three_pool_adjoint.h"

// Supplies the three-pool sizes, name and block that RelaxExchangeLoop needs to draw, run and
// compare this adjoint.
QUORVANE_BEGIN
namespace {

template <class N>
struct ExchangeAdjointLoop<ThreePool<N>> {
  // These size the drawn x, l and sums, so the block's pointer lists below must name exactly seven
  // arrays each.
  static constexpr int arrays = 7, sums = 11;
  static std::string name() { return "three-pool relaxation adjoint"; }
  template <class C, class U>
  static auto block(const RealOf<C>* p, const ExchangePropagator2<C>& t, const U& u,
                    const C* const (&x)[arrays], C* const (&l)[arrays]) {
    using Adjoint = PoolAdjoint<ThreePool<FamilyOf<C>>>;
    // The conjugate is formed once here, and all nine drawn reals then fill k.l in order.
    typename Adjoint::template BlockPropagators<C, RealOf<C>> k{t, conjugate(t), {}};
    for (int e = 0; e < 9; ++e) k.l[e] = p[e];
    return typename Adjoint::template RelaxBlock<U>{
        k, u, {x[0], x[1], x[2], x[3], x[4], x[5], x[6]}, {l[0], l[1], l[2], l[3], l[4], l[5], l[6]}};
  }
};

}  // namespace

void block_loop_rows_three_pool(std::vector<BlockRow>& out) {
  rows_of<RelaxExchangeLoop<ThreePool>>(out);
}

QUORVANE_END
