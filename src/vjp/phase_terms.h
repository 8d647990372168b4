// What every pool model's relaxation adjoint adds per order for the step's
// phase, diffusion and flow.
#pragma once

#include "epg/diffusion.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// The terms of order fi from its derivatives in the F+, F- and Z phase
// angles (q; F- carries -phi) and the weights of its F+, F- and Z diffusion
// factors (a): the phase term, and the diffusion and flow terms before their
// sums subtract them.
template <class Y>
struct PhaseTerms {
  Y phi, dif, flo;
};
template <class F, class Y>
[[gnu::always_inline]] inline PhaseTerms<Y> phase_terms(F fi, Y q_p, Y q_m, Y q_z, Y a_p, Y a_m,
                                                        Y a_z) {
  const F kp = (fi * fi + fi) + one_third, km = (fi * fi - fi) + one_third;
  return {q_p + q_m, (kp * a_p + km * a_m) + (fi * fi) * a_z,
          ((fi + 0.5f) * q_p + (0.5f - fi) * q_m) + fi * q_z};
}

QUORVANE_END
