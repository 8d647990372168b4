// What every pool model's relaxation adjoint adds per order for the step's
// phase, diffusion and flow.
#pragma once

#include <type_traits>
#include <utility>

#include "epg/diffusion.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"
#include "numeric/number.h"

QUORVANE_BEGIN

// The terms of order fi from its derivatives in the F+, F- and Z phase
// angles (q; F- carries -phi) and the weights of its F+, F- and Z diffusion
// factors (a): the phase term, and the diffusion and flow terms before their
// sums subtract them.
template <class Y>
struct PhaseTerms {
  Y phi, dif, flo;
};
// The numbers of order fi that its terms take.
template <class F>
struct OrderNumbers {
  F kp, km, square, plus_half, half_minus, n;
};
template <class F>
[[gnu::always_inline]] inline OrderNumbers<F> order_numbers(F fi) {
  return {(fi * fi + fi) + one_third, (fi * fi - fi) + one_third, fi * fi, fi + 0.5f,
          0.5f - fi, fi};
}
template <class F, class Y>
[[gnu::always_inline]] inline PhaseTerms<Y> phase_terms(const OrderNumbers<F>& k, Y q_p, Y q_m,
                                                        Y q_z, Y a_p, Y a_m, Y a_z) {
  return {q_p + q_m, (k.kp * a_p + k.km * a_m) + k.square * a_z,
          (k.plus_half * q_p + k.half_minus * q_m) + k.n * q_z};
}
template <class F, class Y>
[[gnu::always_inline]] inline PhaseTerms<Y> phase_terms(F fi, Y q_p, Y q_m, Y q_z, Y a_p, Y a_m,
                                                        Y a_z) {
  return phase_terms(order_numbers(fi), q_p, q_m, q_z, a_p, a_m, a_z);
}

// The numbers of every order of a call, formed once, in the lanes of the
// family's plain reals (R's value type): a loop over lanes reads them
// instead of forming and spreading them at every order.
template <class R>
class OrderNumberTable {
 public:
  using V = std::remove_cvref_t<decltype(value_of(std::declval<R>()))>;
  explicit OrderNumberTable(i64 n)
      : t_(zeroed_array<V>(6, n, alloc_label::order_numbers)), n_(n) {
    V* t = t_.get();
    for (i64 i = 0; i < n; ++i) {
      const OrderNumbers<float> k = order_numbers(static_cast<float>(i));
      const float each[6] = {k.kp, k.km, k.square, k.plus_half, k.half_minus, k.n};
      for (int c = 0; c < 6; ++c) t[c * n + i] = V(each[c]);
    }
  }
  // Column c (OrderNumbers' members in order).
  const V* column(int c) const { return t_.get() + c * n_; }

 private:
  ZeroedArray<V> t_;
  i64 n_;
};

QUORVANE_END
