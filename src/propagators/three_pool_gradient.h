// Reverse and second-order forms of the three-pool propagator: one chain rule
// written for any scalar, run on double for the reverse form and on DualDouble
// for the second-order form (and where every lane of a batch takes the
// series, on lanes of them). It recomputes its intermediates through the
// value form's own stages, so it differentiates exactly the branch that was
// taken; the series branch's, which do not depend on the cotangents, can be
// kept per step (SeriesStep).
#pragma once

#include <cmath>

#include "numeric/dual.h"
#include "numeric/isa.h"
#include "propagators/three_pool.h"
#include "propagators/three_pool_steps.h"

QUORVANE_BEGIN
namespace three_pool {


// Sum over all entries of X o Y.
template <class T>
T inner(const Mat3<T>& x, const Mat3<T>& y) {
  T s = x[0][0] * y[0][0];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i != 0 || j != 0) s = s + x[i][j] * y[i][j];
    }
  }
  return s;
}

template <class T>
T trace(const Mat3<T>& x) {
  return (x[a][a] + x[b][b]) + x[c][c];
}

template <class T>
void transpose(const Mat3<T>& x, Mat3<T>& out) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = x[j][i];
  }
}

// X Y^T + Y^T X: the cotangent of Y through the products Y Y' or Y' Y
// with X the cotangent of the product.
template <class T>
void sandwich(const Mat3<T>& bar, const Mat3<T>& right, const Mat3<T>& left, Mat3<T>& out) {
  Mat3<T> rt, lt, p1, p2;
  transpose(right, rt);
  transpose(left, lt);
  matmul(bar, rt, p1);
  matmul(lt, bar, p2);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = p1[i][j] + p2[i][j];
  }
}

// acc_x += g dphi/dx, acc_y += g dphi/dy, by the form the value took.
template <class T>
void divided_difference_vjp(T& acc_x, T& acc_y, const T& x, const T& y, const T& g) {
  const T h = 0.5 * (y - x);
  T dx, dy;
  if (std::fabs(value_of(h)) < tie_half_gap) {
    const T G = h * h;
    const T S = ((G * (1.0 / 5040.0) + 1.0 / 120.0) * G + 1.0 / 6.0) * G + 1.0;
    const T dS = (G * (1.0 / 1680.0) + 1.0 / 60.0) * G + 1.0 / 6.0;
    const T em = exp_of((y + x) * 0.5);
    dx = em * (S * 0.5 - h * dS);
    dy = em * (S * 0.5 + h * dS);
  } else {
    const T inv = 1.0 / (y - x);
    const T ex = exp_of(x), ey = exp_of(y);
    const T phi = inv * (ey - ex);
    dx = (phi - ex) * inv;
    dy = (ey - phi) * inv;
  }
  acc_x += g * dx;
  acc_y += g * dy;
}

// Cotangents of B (bbar), of mu (mu_bar) and, in the eigenvalue branch, the
// direct cotangent of M (direct), from the cotangent ebar of exp(M).
template <class T>
struct ExpCotangents {
  Mat3<T> bbar;
  Mat3<T> direct;
  T mu_bar, p_bar, q_bar;
  bool has_direct;
};

// The step's SeriesStep, for a generator of the series branch.
template <class T>
void series_step(const Generator<T>& g, const T& fb, const T& fc, SeriesStep<T>& s) {
  s.g = g;
  Mat3<T> E;
  series_exponential(g, E);
  s.unit = propagator_of(g, E, fb, fc, T{1.0});
  power_basis(g.p, g.q, s.pb);
  series_coefficients(s.pb, s.coef);
  matmul(g.B, g.B, s.B2);
  s.em = exp_of(g.mu);
}

template <class T>
void series_vjp(const SeriesStep<T>& st, const Mat3<T>& ebar, ExpCotangents<T>& out) {
  const Generator<T>& g = st.g;
  const PowerBasis<T>& pb = st.pb;
  const T* coef = st.coef;
  const Mat3<T>& B2 = st.B2;
  const T& em = st.em;
  Mat3<T> X;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double delta = i == j ? 1.0 : 0.0;
      X[i][j] = (coef[2] * B2[i][j] + (coef[1] * g.B[i][j] + coef[0] * delta));
    }
  }
  out.mu_bar = em * inner(ebar, X);
  const T cbar[3] = {em * trace(ebar), em * inner(ebar, g.B), em * inner(ebar, B2)};
  Mat3<T> sw;
  sandwich(ebar, g.B, g.B, sw);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out.bbar[i][j] = em * (coef[1] * ebar[i][j] + coef[2] * sw[i][j]);
  }
  // Back through s(n+1) = (q s2(n), s0(n) - p s2(n), s1(n)); s(0) is constant.
  T sbar[3] = {T{0.0}, T{0.0}, T{0.0}};
  out.p_bar = T{0.0};
  out.q_bar = T{0.0};
  for (int n = 15; n >= 1; --n) {
    for (int i = 0; i < 3; ++i) sbar[i] = sbar[i] + cbar[i] * inv_factorial[n];
    const T s2 = pb.s[n - 1][2];
    out.q_bar = out.q_bar + sbar[0] * s2;
    out.p_bar = out.p_bar - sbar[1] * s2;
    const T down[3] = {sbar[1], sbar[2], g.q * sbar[0] - g.p * sbar[1]};
    for (int i = 0; i < 3; ++i) sbar[i] = down[i];
  }
  out.has_direct = false;
}

template <class T>
void eigen_vjp(const Generator<T>& g, const Mat3<T>& ebar, ExpCotangents<T>& out) {
  Spectrum<T> s;
  spectrum(g, s);
  Newton<T> nw;
  newton_factors(g, s, nw);
  // E = e1 I + phi12 A + phi123 A A'.
  Mat3<T> sw;
  sandwich(ebar, nw.A2, nw.A, sw);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out.direct[i][j] = s.phi12 * ebar[i][j] + s.phi123 * sw[i][j];
  }
  out.has_direct = true;
  const T tr = trace(ebar);
  T phi12_bar = inner(ebar, nw.A);
  const T phi123_bar = inner(ebar, nw.AA);
  T lbar[3];
  lbar[0] = (s.e1 * tr - s.phi12 * tr) - s.phi123 * inner(ebar, nw.A2);
  lbar[1] = -(s.phi123 * phi12_bar);
  // phi123 = (phi23 - phi12) / (l3 - l1).
  const T inv31 = 1.0 / (s.l[2] - s.l[0]);
  const T phi23_bar = phi123_bar * inv31;
  phi12_bar = phi12_bar - phi123_bar * inv31;
  const T spread = (phi123_bar * s.phi123) * inv31;
  lbar[0] = lbar[0] + spread;
  lbar[2] = -spread;
  divided_difference_vjp(lbar[0], lbar[1], s.l[0], s.l[1], phi12_bar);
  divided_difference_vjp(lbar[1], lbar[2], s.l[1], s.l[2], phi23_bar);
  // Back to the angle each eigenvalue came from.
  T lambda_bar[3];
  for (int i = 0; i < 3; ++i) lambda_bar[s.from[i]] = lbar[i];
  T mu_bar = T{0.0}, rho_bar = T{0.0}, theta_bar = T{0.0};
  const T two_rho = s.rho + s.rho;
  for (int k = 0; k < 3; ++k) {
    T sn, cs;
    sincos_of(s.angle[k], &sn, &cs);
    mu_bar = mu_bar + lambda_bar[k];
    rho_bar = rho_bar + lambda_bar[k] * (cs + cs);
    theta_bar = theta_bar - lambda_bar[k] * (two_rho * sn);
  }
  out.mu_bar = mu_bar;
  if (s.clamped) {
    // theta is a constant of the step: nothing flows back through it.
    out.q_bar = T{0.0};
  } else {
    const T x_bar = theta_bar * (-1.0 / (3.0 * sqrt_of(1.0 - s.x * s.x)));
    out.q_bar = (x_bar * 0.5) * (1.0 / ((s.rho * s.rho) * s.rho));
    rho_bar = rho_bar - (x_bar * (3.0 * s.x)) * (1.0 / s.rho);
  }
  out.p_bar = rho_bar * (-1.0 / (6.0 * s.rho));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out.bbar[i][j] = T{0.0};
  }
}

// The gradient from the step's generator and unscaled propagator, exp_vjp(ebar,
// ec) the cotangents of the branch taken.
template <class T, class F>
ThreePoolGradient<T> gradient_from(const Generator<T>& g, const ExchangePropagator3<T>& unit,
                                   F exp_vjp, const T* Pbar, const T* rbar, const T& k,
                                   const T& kc, const T& fb, const T& fc, const T& dt,
                                   const T& w) {
  const T m0[3] = {g.fa, fb, fc};
  Mat3<T> E, ebar;
  T g_w = T{0.0};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      E[i][j] = unit.P[3 * i + j];
      const T q = Pbar[3 * i + j] - rbar[i] * m0[j];
      ebar[i][j] = w * q;
      g_w = g_w + q * E[i][j];
    }
  }
  T m0_bar[3];
  for (int j = 0; j < 3; ++j) {
    const T col = (rbar[a] * E[a][j] + rbar[b] * E[b][j]) + rbar[c] * E[c][j];
    m0_bar[j] = rbar[j] - w * col;
  }

  ExpCotangents<T> ec;
  exp_vjp(ebar, ec);

  // p and q as functions of B (the zero entries M[b][c], M[c][b] get nothing).
  const auto& B = g.B;
  const auto& M = g.M;
  Mat3<T> bbar;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) bbar[i][j] = ec.bbar[i][j];
  }
  const T& pb = ec.p_bar;
  const T& qb = ec.q_bar;
  // As +=: the two terms summed first, then added.
  bbar[a][a] = bbar[a][a] + (pb * (B[b][b] + B[c][c]) + qb * (B[b][b] * B[c][c]));
  bbar[b][b] =
      bbar[b][b] + (pb * (B[a][a] + B[c][c]) + qb * (B[a][a] * B[c][c] - M[a][c] * M[c][a]));
  bbar[c][c] =
      bbar[c][c] + (pb * (B[a][a] + B[b][b]) + qb * (B[a][a] * B[b][b] - M[a][b] * M[b][a]));
  bbar[a][b] = bbar[a][b] + (pb * (-M[b][a]) + qb * (-(M[b][a] * B[c][c])));
  bbar[b][a] = bbar[b][a] + (pb * (-M[a][b]) + qb * (-(M[a][b] * B[c][c])));
  bbar[a][c] = bbar[a][c] + (pb * (-M[c][a]) + qb * (-(M[c][a] * B[b][b])));
  bbar[c][a] = bbar[c][a] + (pb * (-M[a][c]) + qb * (-(M[a][c] * B[b][b])));

  // mu = tr(M) / 3 and B = M - mu I.
  Mat3<T> mbar;
  const T shift = (ec.mu_bar - trace(bbar)) / 3.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) mbar[i][j] = bbar[i][j];
    mbar[i][i] = bbar[i][i] + shift;
  }
  if (ec.has_direct) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) mbar[i][j] = mbar[i][j] + ec.direct[i][j];
    }
  }

  ThreePoolGradient<T> out;
  out.g_R1a = -(dt * mbar[a][a]);
  out.g_R1b = -(dt * mbar[b][b]);
  out.g_R1c = -(dt * mbar[c][c]);
  const T jb = mbar[b][a] - mbar[a][a], vb = mbar[a][b] - mbar[b][b];
  const T jc = mbar[c][a] - mbar[a][a], vc = mbar[a][c] - mbar[c][c];
  out.g_k = dt * (fb * jb + g.fa * vb);
  out.g_kc = dt * (fc * jc + g.fa * vc);
  const T fa_bar = m0_bar[a] + dt * (k * vb + kc * vc);
  out.g_fb = (m0_bar[b] + dt * (k * jb)) - fa_bar;
  out.g_fc = (m0_bar[c] + dt * (kc * jc)) - fa_bar;
  out.g_dt = inner(mbar, g.G);
  out.g_w = g_w;
  return out;
}


// The series branch's gradient from the step's SeriesStep.
template <class T>
ThreePoolGradient<T> series_gradient(const SeriesStep<T>& s, const T* Pbar, const T* rbar,
                                     const T& k, const T& kc, const T& fb, const T& fc,
                                     const T& dt, const T& w) {
  return gradient_from(
      s.g, s.unit, [&s](const Mat3<T>& ebar, ExpCotangents<T>& ec) { series_vjp(s, ebar, ec); },
      Pbar, rbar, k, kc, fb, fc, dt, w);
}

template <class T>
ThreePoolGradient<T> gradient(const T* Pbar, const T* rbar, const T& R1a, const T& R1b,
                              const T& R1c, const T& k, const T& kc, const T& fb, const T& fc,
                              const T& dt, const T& w) {
  const Generator<T> g = generator(R1a, R1b, R1c, k, kc, fb, fc, dt);
  if (use_series(g)) {
    SeriesStep<T> s;
    series_step(g, fb, fc, s);
    return series_gradient(s, Pbar, rbar, k, kc, fb, fc, dt, w);
  }
  // The unscaled exponential, for dL/dw and the recovery's share.
  const ExchangePropagator3<T> unit = propagate(R1a, R1b, R1c, k, kc, fb, fc, dt, T{1.0});
  return gradient_from(
      g, unit, [&g](const Mat3<T>& ebar, ExpCotangents<T>& ec) { eigen_vjp(g, ebar, ec); }, Pbar,
      rbar, k, kc, fb, fc, dt, w);
}

}  // namespace three_pool
QUORVANE_END
