// The reverse and second-order forms of the three-pool propagator on one
// item (three_pool_gradient.h).
#include "propagators/three_pool_gradient.h"

#include "propagators/three_pool.h"

QUORVANE_BEGIN

ThreePoolGradient<double> three_pool_propagator_vjp(const double* Pbar, const double* rbar,
                                                    double R1a, double R1b, double R1c,
                                                    double k, double k_c, double f_b,
                                                    double f_c, double dt, double w) {
  // Reads nine entries of Pbar and three of rbar. The exponential is taken at w = 1 and scaled
  // later, so g_w needs no division by w and stays defined at w = 0.
  return three_pool::gradient(Pbar, rbar, R1a, R1b, R1c, k, k_c, f_b, f_c, dt, w);
}

ThreePoolGradient<DualDouble> three_pool_propagator_vjp_jvp(
    const DualDouble* Pbar, const DualDouble* rbar, DualDouble R1a, DualDouble R1b,
    DualDouble R1c, DualDouble k, DualDouble k_c, DualDouble f_b, DualDouble f_c, DualDouble dt,
    DualDouble w) {
  return three_pool::gradient(Pbar, rbar, R1a, R1b, R1c, k, k_c, f_b, f_c, dt, w);
}

void exp_divided_difference_vjp_jvp(DualDouble& acc_x, DualDouble& acc_y, double x, double dx,
                                    double y, double dy, double g, double dg) {
  // Adds to what the accumulators already hold, so they must be initialised first. One pair can
  // then collect several terms. With x = y = 0 and g = 1, each gains 0.5.
  three_pool::divided_difference_vjp(acc_x, acc_y, DualDouble{x, dx}, DualDouble{y, dy},
                                     DualDouble{g, dg});
}

QUORVANE_END
