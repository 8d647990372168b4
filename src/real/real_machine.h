// The real-valued single-pool step machine. With no RF phase, phase offset,
// off-resonance or flow, the single pool's transverse states stay purely
// imaginary and Z stays real, so the machine stores
//   F+[q] = i f_plus[q],   F-[q] = i f_minus[q],   Z[q] = z[q]
// and never forms a complex number. A pulse of flip a at phase 0 is then the
// real matrix on (f+, f-, z), with c2 = (1 + cos a) / 2, s2 = (1 - cos a) / 2,
// h = sin(a) / 2:
//   [[c2, s2, -sin a], [s2, c2, sin a], [h, -h, cos a]]
// and the shift's F+[0] = conj(F-[0]) becomes f_plus[0] = -f_minus[0].
//
// RealMachine<R, Source, Diffusion> is written once over the number R of one
// order: float for one work item, DualFloat for one item with its tangent,
// LaneReal<W> or Dual<LaneReal<W>> for W items side by side. The Source supplies
// every input and takes every sample:
//   void start(i64 item)              per-item values below
//   R r1, r2, b1, scale, D            rates 1/s, B1 scale, receive scale, diffusion
//   R dt(i64 j), R flip(i64 j)        per step
//   R inversion()                     the factor of Z at an inversion
//   void sample(i64 j, R f_plus0)     the acquired scale x f_plus[0]
// Diffusion is DiffusionFactors (float) or NoDiffusion, for the runs that
// have none.
#pragma once

#include <type_traits>

#include "epg/diffusion.h"
#include "epg/orders_in_use.h"
#include "epg/state_arrays.h"
#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/blocks.h"
#include "numeric/whole_blocks.h"
#include "numeric/isa.h"
#include "numeric/number.h"
#include "real/orders.h"
#include "real/steps.h"

QUORVANE_BEGIN

// For machines whose runs have no diffusion: every factor is 1.
struct NoDiffusion {
  explicit NoDiffusion(i64) {}
  template <class R>
  void update(R, R, i64) {}
  static constexpr bool in_use = false;
};

template <class D>
inline constexpr bool has_diffusion_v = !std::is_same_v<D, NoDiffusion>;

// real_rotation of one order (or block of orders): from the pre-pulse
// (u, v, l) = (f+, f-, z).
template <class E>
[[gnu::always_inline]] inline void rotate_order(E& fp, E& fm, E& z, E c2, E s2, E s, E h,
                                                E c) {
  const E u = fp, v = fm, l = z;
  fp = (s2 * v + c2 * u) - s * l;
  fm = (c2 * v + s2 * u) + s * l;
  z = (h * u - h * v) + c * l;
}

// The hard pulse at phase 0 on every order, from s = sin a and c = cos a.
template <class R>
[[gnu::always_inline]] inline void real_rotation(R* fp, R* fm, R* z, i64 n, R s, R c) {
  const R c2 = (1.0f + c) * 0.5f;
  const R s2 = (1.0f - c) * 0.5f;
  const R h = 0.5f * s;
  const auto body = [&]<class A>(i64 q) __attribute__((always_inline)) -> bool {
    using blocks::number_at, blocks::number_of, blocks::store_whole;
    auto u = number_at<A>(fp, q), v = number_at<A>(fm, q), l = number_at<A>(z, q);
    rotate_order(u, v, l, number_of<A>(c2), number_of<A>(s2), number_of<A>(s), number_of<A>(h),
                 number_of<A>(c));
    store_whole<A>(fp, q, u);
    store_whole<A>(fm, q, v);
    store_whole<A>(z, q, l);
    return true;
  };
  blocks::for_each_block<R>(n, body, body);
}

template <class R, class Source, class Diffusion = NoDiffusion>
class RealMachine {
 public:
  RealMachine(const Source& source, i64 n_orders)
      : src_(source), n_(n_orders), z_(zeroed_array<R>(n_orders, alloc_label::state_array)),
        x_(3), diff_(n_orders) {
    x_.own(2, z_.get(), n_orders);
    x_.make_room(1, [](i64) { return WaterArrays{0, 1, 2}; }, n_orders);
  }

  // Every order is cleared: a reverse sweep leaves stale values above the
  // orders in use.
  void start(i64 item) {
    src_.start(item);
    live_ = first_orders_in_use(n_);
    clear_orders(x_[0], n_);
    clear_orders(x_[1], n_);
    clear_orders(x_[2], n_);
    x_[2][0] = R{1.0f};
  }

  void precess(i64 j) { precess_from(j, x_[0], x_[1], x_[2]); }

  // Relaxation of (xp, xm, xz) into the state by E2 (F+, F-) and E1 (Z),
  // each order also by its diffusion factor while diffusion is in use (F- by
  // its own, decision of the complex kernel too), then recovery of Z[0].
  void precess_from(i64 j, const R* xp, const R* xm, const R* xz) {
    const R dt = src_.dt(j);
    diff_.update(src_.D, dt, live_);
    const R e1 = exp_of(-src_.r1 * dt);
    const R e2 = exp_of(-src_.r2 * dt);
    dt_ = dt;
    e1_ = e1;
    e2_ = e2;
    R *fp = x_[0], *fm = x_[1], *z = x_[2];
    bool plain = true;
    if constexpr (has_diffusion_v<Diffusion>) {
      if (diff_.in_use) {
        plain = false;
        const auto *dl = diff_.longitudinal.get(), *dp = diff_.transverse.get(),
                   *dm = diff_.transverse_minus.get();
        const auto body = [&]<class A>(i64 q) __attribute__((always_inline)) -> bool {
          using blocks::number_at, blocks::store_whole;
          const auto a2 = blocks::number_of<A>(e2), a1 = blocks::number_of<A>(e1);
          store_whole<A>(fp, q, number_at<A>(xp, q) * (number_at<A>(dp, q) * a2));
          store_whole<A>(fm, q, number_at<A>(xm, q) * (number_at<A>(dm, q) * a2));
          store_whole<A>(z, q, (number_at<A>(dl, q) * a1) * number_at<A>(xz, q));
          return true;
        };
        blocks::for_each_block<R>(live_, body, body);
      }
    }
    // Factors of exactly 1 leave x * 1 = x: one factor serves every order.
    if (plain) {
      const auto body = [&]<class A>(i64 q) __attribute__((always_inline)) -> bool {
        using blocks::number_at, blocks::store_whole;
        const auto a2 = blocks::number_of<A>(e2), a1 = blocks::number_of<A>(e1);
        store_whole<A>(fp, q, number_at<A>(xp, q) * a2);
        store_whole<A>(fm, q, number_at<A>(xm, q) * a2);
        store_whole<A>(z, q, a1 * number_at<A>(xz, q));
        return true;
      };
      blocks::for_each_block<R>(live_, body, body);
    }
    z[0] = (1.0f - e1) + z[0];
  }

  void shift() {
    const i64 before = live_;
    live_ = live_after_shift(before, n_);
    x_.shift(0, 1, n_, before, live_, Negated{});
  }

  void invert() { scale_orders(x_[2], live_, src_.inversion()); }

  void pulse(i64 j) {
    R s, c;
    sincos_of(src_.b1 * src_.flip(j), &s, &c);
    real_rotation(x_[0], x_[1], x_[2], live_, s, c);
  }

  void readout(i64 j) { src_.sample(j, src_.scale * x_[0][0]); }

  void spoil() {
    clear_orders(x_[0], live_);
    clear_orders(x_[1], live_);
  }

  Source& source() { return src_; }
  const R* f_plus() const { return x_[0]; }
  const R* f_minus() const { return x_[1]; }
  const R* z() const { return x_[2]; }
  // The state arrays f_plus, f_minus, z (a = 0, 1, 2), and where they are:
  // the machine's own, or a tape slot's.
  R* state(int a) { return x_[a]; }
  auto& arrays() { return x_; }
  i64 n_orders() const { return n_; }
  // Orders 0 .. live() - 1 are in use; every order above is an exact zero
  // (the state starts at order 0 and every operator maps order k to k or
  // k +- 1). The reverse sweep sets the count of the step it recomputes.
  i64 live() const { return live_; }
  void set_live(i64 live) { live_ = live; }
  // The duration, relaxation factors and diffusion factors of the last precess.
  R dt() const { return dt_; }
  R e1() const { return e1_; }
  R e2() const { return e2_; }
  const Diffusion& diffusion() const { return diff_; }

 private:
  Source src_;
  i64 n_;
  i64 live_ = 1;
  ZeroedArray<R> z_;  // Z's own storage; F+ and F- slide in buffers of x_
  StateArrays<R, 3> x_;
  Diffusion diff_;
  R dt_{}, e1_{}, e2_{};
};

QUORVANE_END
