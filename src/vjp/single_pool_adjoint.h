// The single pool's relaxation adjoint. Forward, per order n:
//   F+ *= E2 y+,  y+ = t+[n] e^{i(phi - (n + 1/2) N)}
//   F- *= E2 conj(y-),  y- = t-[n] e^{i(phi - (1/2 - n) N)}  (order -n's path)
//   Z  *= E1 z,   z = l[n] e^{-i n N};   Re Z[0] += 1 - E1
// with E1 = w e1, E2 = w e2, e = exp(-R dt), w the washout factor.
#pragma once

#include "epg/single_pool.h"
#include "numeric/blocks.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/ordered_sums.h"
#include "vjp/adjoint_item.h"
#include "vjp/phase_terms.h"
#include "vjp/rf_adjoint.h"

QUORVANE_BEGIN

// The per-item sums of a water pool's own inputs, kept by every pool
// adjoint, and their rows. The velocity row takes the washout sum (dt x
// dL/dx per step) by sign(v) and the washout scale, the flow-phase sum (dt x
// dL/dN) by the flow scale.
template <class R>
struct WaterSums {
  R t1{}, t2{}, off_resonance{}, diffusion{}, flow{}, washout{};

  template <class S>
  void flush(S* slots, const i64* first, i64 n_sets, SetsOf<R> k, R v, float washout_scale,
             float flow_scale) const {
    add_to_sets(slots + first[d_t1] * n_sets, k, t1);
    add_to_sets(slots + first[d_t2] * n_sets, k, t2);
    add_to_sets(slots + first[d_off_resonance] * n_sets, k, off_resonance);
    add_to_sets(slots + first[d_diffusion] * n_sets, k, diffusion);
    add_to_sets(slots + first[d_velocity] * n_sets, k,
                (sign_of(value_of(v)) * washout_scale) * washout + flow_scale * flow);
  }
};

template <class N>
struct PoolAdjoint<SinglePool<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  using Pool = SinglePool<N>;

  // relax() reads the tape slot and the step's factors; the pool relaxes
  // every order apart.
  static constexpr bool event_orders_only = true;

  PoolAdjoint(const Inputs<N>& in, const ReverseOutputs<N>&, const Pool&, i64 n)
      : n_(n), washout_scale_(in.b.washout_scale), flow_scale_(in.b.flow_phase_scale),
        numbers_(n) {}

  void start_item(const Inputs<N>& in, const Item<R>& it) {
    const EpgBuffers& b = in.b;
    t1_ = in.at(d_t1, it.k);
    t2_ = in.at(d_t2, it.k);
    v_ = b.use_flow ? in.at(d_velocity, it.k) : R{0.0f};
    water_ = {};
  }

  // The width of one item's orders in the loop: the unit's own (as the RF
  // adjoints', rf_adjoint.h).
  static constexpr int relax_width = lanes::native_width;

  // One order's terms of the sums over orders: the e2, e1, phase,
  // diffusion and flow derivatives (the last two to be subtracted).
  template <class Y>
  struct OrderTerms {
    Y e2, e1, phi, d, n;
  };

  // Order fi, on scalars or on lanes (F the order's type, Y and X the real
  // and complex types): its terms, and its new adjoints into op, om, oz.
  // yp, ym, yz are the orders' factors of F+, F- and Z (diffusion times
  // phase), ap, am, az the adjoints' factors e2 conj(yp), e2 ym, e1 conj(yz).
  // P: the products (rf_adjoint.h). UnitZ: yz is 1 and az e1w (their other
  // parts +0 or -0), which the untested products take as 1 and as a real,
  // differing from the products only in the sign of a zero where uz and vz
  // are finite (where they are not, the e1 sum is not: the item runs again
  // exactly).
  template <class P, bool UnitZ = false, class F, class Y, class X>
  [[gnu::always_inline]] static OrderTerms<Y> order_terms(const F& fi, Y e2w, Y e1w, X yp, X ym, X yz,
                                                     X ap, X am, X az, X xp, X xm, X xz, X vp,
                                                     X vm, X vz, X* op, X* om, X* oz) {
    constexpr bool unit_z = UnitZ && P::untested;
    const X up = P::of(conj(vp), xp);  // conj(L) x
    const X um = P::of(conj(vm), xm);
    const X uz = P::of(conj(vz), xz);
    const X wp = P::of(up, yp), wm = P::of(um, conj(ym));
    X wz;
    if constexpr (unit_z) {
      wz = uz;
    } else {
      wz = P::of(uz, yz);
    }
    const Y a_p = real_of(wp), a_m = real_of(wm), h = real_of(wz);
    // derivatives in the F+, F- and Z phase angles
    const Y q_p = -(e2w * imag_of(wp)), q_m = e2w * imag_of(wm);
    const Y q_z = -(e1w * imag_of(wz));
    *op = P::of(ap, vp);
    *om = P::of(am, vm);
    if constexpr (unit_z) {
      *oz = rmul(e1w, vz);
    } else {
      *oz = P::of(az, vz);
    }
    const PhaseTerms<Y> t = phase_terms(fi, q_p, q_m, q_z, e2w * a_p, e2w * a_m, e1w * h);
    return {a_p + a_m, h, t.phi, t.dif, t.flo};
  }

  // The factors of order_terms from the phase factors e+, e- and ez of F+,
  // F- and Z and the diffusion factors tp, tm, tl.
  template <class X>
  struct TermFactors {
    X yp, ym, yz, ap, am, az;
  };
  template <class Y, class X>
  [[gnu::always_inline]] static TermFactors<X> term_factors(Y e2w, Y e1w, X ep, X em, X ez,
                                                              Y tp, Y tm, Y tl) {
    const X yp = rmul(tp, ep), ym = rmul(tm, em), yz = rmul(tl, ez);
    return {yp, ym, yz, rmul(e2w, conj(yp)), rmul(e2w, ym), rmul(e1w, conj(yz))};
  }

  // What a block of the relaxation adjoint reads the same for every order.
  template <class X, class Y>
  struct Coefficients {
    X e, one;
    Y e2w, e1w, phase, flow_angle;
  };
  // With unit factors also the factors of order_terms.
  template <class X, class Y>
  struct UnitCoefficients : Coefficients<X, Y> {
    TermFactors<X> f;
  };

  // One block of the relaxation adjoint over access A (a summed block of
  // numeric/ordered_sums.h): its new adjoints and the terms of the five sums
  // (e2, e1, phase, then diffusion and flow negated: those two sums subtract
  // their terms). e is the phase factor of the transverse states without
  // flow; with flow every order has its own. Unit: no flow and every
  // diffusion factor 1 (diffusion off), so every order's factors are those
  // of order 0, formed once, and Z's are 1 (order_terms' UnitZ).
  template <bool Unit>
  struct RelaxBlockOf {
    bool flow;
    Coefficients<C, R> k;
    const R *dl, *dtp, *dtm;
    rf_adjoint::PoolColumns<C> c;
    const typename OrderNumberTable<R>::V* numbers[6];

    template <bool U>
    RelaxBlockOf<U> as() const {
      return {flow, k, dl, dtp, dtm, c,
              {numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]}};
    }

    template <class A>
    [[gnu::always_inline]] auto coefficients() const {
      using X = blocks::Whole<A, C>;
      using Y = blocks::Whole<A, R>;
      const Coefficients<X, Y> q{
          blocks::coefficient<A>(k.e),     blocks::coefficient<A>(k.one),
          blocks::coefficient<A>(k.e2w),   blocks::coefficient<A>(k.e1w),
          blocks::coefficient<A>(k.phase), blocks::coefficient<A>(k.flow_angle)};
      if constexpr (Unit) {
        const TermFactors<C> f =
            term_factors(k.e2w, k.e1w, k.e, k.e, k.one, dtp[0], dtm[0], dl[0]);
        return UnitCoefficients<X, Y>{
            q,
            {blocks::coefficient<A>(f.yp), blocks::coefficient<A>(f.ym),
             blocks::coefficient<A>(f.yz), blocks::coefficient<A>(f.ap),
             blocks::coefficient<A>(f.am), blocks::coefficient<A>(f.az)}};
      } else {
        return q;
      }
    }
    template <class A, class K>
    [[gnu::always_inline]] bool operator()(const K& q, i64 i, blocks::Terms<A, R, 5>& g) const {
      using X = blocks::Whole<A, C>;
      using Y = blocks::Whole<A, R>;
      const auto fi = blocks::order_number<A>(i);
      const auto number = [&](int n) __attribute__((always_inline)) {
        return blocks::load_whole<A>(numbers[n], i);
      };
      const OrderNumbers<decltype(number(0))> nums{number(0), number(1), number(2),
                                                   number(3), number(4), number(5)};
      X x[3], l[3];
      c.template load<A>(i, x, l);
      // The order's terms and adjoints from its factors f.
      auto order = [&](const TermFactors<X>& f) __attribute__((always_inline)) {
        X op, om, oz;
        const OrderTerms<Y> t = order_terms<rf_adjoint::ProductsOf<A>, Unit>(
            nums, q.e2w, q.e1w, f.yp, f.ym, f.yz, f.ap, f.am, f.az, x[0], x[1], x[2], l[0], l[1],
            l[2], &op, &om, &oz);
        if (blocks::redo_whole<A>(op, om, oz, t.e2, t.e1, t.phi, t.d, t.n)) return false;
        c.template store<A>(i, op, om, oz);
        g[0] = t.e2;
        g[1] = t.e1;
        g[2] = t.phi;
        g[3] = -t.d;
        g[4] = -t.n;
        return true;
      };
      if constexpr (Unit) {
        return order(q.f);
      } else {
        X ep = q.e, em = q.e, ez = q.one;
        if (flow) {
          const FlowPhases<Y> f = flow_phases(q.phase, q.flow_angle, fi);
          ep = complex_of(f.cos_p, f.sin_p);
          em = complex_of(f.cos_m, f.sin_m);
          ez = complex_of(f.cos_z, f.sin_z);
        }
        return order(term_factors(q.e2w, q.e1w, ep, em, ez, blocks::load_whole<A>(dtp, i),
                                   blocks::load_whole<A>(dtm, i), blocks::load_whole<A>(dl, i)));
      }
    }
  };
  using RelaxBlock = RelaxBlockOf<false>;

  void relax(const Inputs<N>& in, const Pool& pool, const Item<R>& it, const Step<R>& st,
             const DiffusionFactors<R>& d, const C* const* before, C* const* L, R* step_gradient) {
    const EpgBuffers& b = in.b;
    const RelaxationFactors<R> f = pool.last_relaxation();
    const C *fp = before[0], *fm = before[1], *z = before[2];
    C *lp = L[0], *lm = L[1], *lz = L[2];
    const R* dl = d.longitudinal.get();
    const R* dtp = d.transverse.get();
    const R* dtm = d.transverse_minus.get();
    // The sums of the e2, e1, phase, diffusion and flow terms.
    R g[5] = {R{0.0f}, -real_of(lz[0]), R{0.0f}, R{0.0f}, R{0.0f}};
    // Each block its own copy of the factors, which the adjoints cannot alias.
    const RelaxBlock block{b.use_flow,
                           {complex_of(st.cos_phase, st.sin_phase), complex_of(R{1.0f}, R{0.0f}),
                            f.e2w, f.e1w, st.phase, st.flow_angle},
                           dl,
                           dtp,
                           dtm,
                           {fp, fm, z, lp, lm, lz},
                           {numbers_.column(0), numbers_.column(1), numbers_.column(2),
                            numbers_.column(3), numbers_.column(4), numbers_.column(5)}};
    const RelaxBlock exact = block;
    if (!b.use_flow && !d.in_use) {
      blocks::for_each_summed_block<relax_width, C, rule_of<N>>(
          it.live, g, block.template as<true>(), exact);
    } else {
      blocks::for_each_summed_block<relax_width, C, rule_of<N>>(it.live, g, block, exact);
    }
    const R g_e2 = g[0], g_e1 = g[1], g_phi = g[2], g_d = g[3], g_n = g[4];
    const R dt = st.dt;
    // Washout w = 1 - min(1, x): no derivative from x = 1 on (nor for NaN x).
    R g_x{0.0f};
    if (b.use_flow) {
      const R x = it.washout * dt;
      g_x = select(below_one(x), -(f.e1 * g_e1 + f.e2 * g_e2), g_x);
    }
    water_.t1 = water_.t1 + ((f.e1w * g_e1) * (1000.0f * dt)) / (t1_ * t1_);
    water_.t2 = water_.t2 + ((f.e2w * g_e2) * (1000.0f * dt)) / (t2_ * t2_);
    water_.off_resonance = water_.off_resonance + (minus_two_pi * dt) * g_phi;
    water_.diffusion = water_.diffusion + dt * g_d;
    water_.flow = water_.flow + dt * g_n;
    water_.washout = water_.washout + dt * g_x;
    const R r1 = pool.r1(), r2 = pool.r2();
    const R duration = (((((-r1 * f.e1w) * g_e1 + (-r2 * f.e2w) * g_e2) +
                          (it.off_resonance * minus_two_pi) * g_phi) +
                         it.diffusion * g_d) +
                        it.flow * g_n) +
                       it.washout * g_x;
    *step_gradient = *step_gradient + duration;
  }

  void saturate(const Inputs<N>&, const Pool&, const Item<R>&, i64, R, C* const*, R*) {}

  template <class S>
  void flush(S* slots, const i64* first, i64 n_sets, const Item<R>& it) {
    water_.flush(slots, first, n_sets, it.k, v_, washout_scale_, flow_scale_);
  }

 private:
  i64 n_;
  float washout_scale_ = 0.0f, flow_scale_ = 0.0f;
  R t1_{}, t2_{}, v_{};
  WaterSums<R> water_;
  OrderNumberTable<R> numbers_;
};

QUORVANE_END
