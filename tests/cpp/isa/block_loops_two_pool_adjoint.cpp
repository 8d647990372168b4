// The order-loop table's rows of the two-pool model's
// relaxation-exchange adjoint.
#include <string>
#include <vector>

#include "block_table.h"
#include "epg/rf_models.h"
#include "vjp/two_pool_adjoint.h"

// Supplies the two-pool sizes, name and block through which RelaxExchangeLoop draws, runs and
// compares this adjoint.
QUORVANE_BEGIN
namespace {

template <class N>
struct ExchangeAdjointLoop<TwoPool<N>> {
  // These size the drawn x, l and sums; a changed array count needs the pointer lists in block
  // changed with it.
  static constexpr int arrays = 6, sums = 15;
  static std::string name() { return "two-pool relaxation adjoint"; }
  template <class C, class U>
  static auto block(const RealOf<C>* p, const ExchangePropagator2<C>& t, const U& u,
                    const C* const (&x)[arrays], C* const (&l)[arrays]) {
    using Adjoint = PoolAdjoint<TwoPool<FamilyOf<C>>>;
    LongitudinalPropagator2<RealOf<C>> q{};
    // Row by row from the first four of the nine drawn reals; p[4] to p[8] go unread here.
    q.P00 = p[0], q.P01 = p[1], q.P10 = p[2], q.P11 = p[3];
    return typename Adjoint::template RelaxBlock<U>{
        {t, conjugate(t), q}, u, {x[0], x[1], x[2], x[3], x[4], x[5]},
        {l[0], l[1], l[2], l[3], l[4], l[5]}};
  }
};

}  // namespace

void block_loop_rows_two_pool(std::vector<BlockRow>& out) {
  rows_of<RelaxExchangeLoop<TwoPool>>(out);
}

QUORVANE_END
