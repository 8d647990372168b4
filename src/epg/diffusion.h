// Per-order diffusion factors of one kernel call, refreshed at every step
// while the item's diffusion rate (or, in a dual run, its tangent) is
// non-zero.
#pragma once

#include "epg/step_cache.h"
#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"

QUORVANE_BEGIN

// The float nearest one third.
constexpr float one_third = 0.333333343f;

template <class R>
struct DiffusionFactors {
  explicit DiffusionFactors(i64 n)
      : longitudinal(zeroed_array<R>(n, alloc_label::diffusion_factors)),
        transverse(zeroed_array<R>(n, alloc_label::diffusion_factors)),
        transverse_minus(zeroed_array<R>(n, alloc_label::diffusion_factors)), n_orders(n) {
    fill_ones();
  }

  // Z order i: exp(-i^2 x).
  ZeroedArray<R> longitudinal;
  // F+ order i: travels from order i to i + 1 during the step,
  // exp(-((i + i^2) + 1/3) x).
  ZeroedArray<R> transverse;
  // F- order i: holds the conjugate of order -i, which travels from -i to
  // -i + 1, so its path differs from that of F+ order i:
  // exp(-((i^2 - i) + 1/3) x).
  ZeroedArray<R> transverse_minus;
  i64 n_orders;
  bool in_use = false;
  // While in use, the lanes of a batch whose rate is exactly 0: their factors
  // are 1, and where the one-item code skips the factors they keep theirs.
  MaskOf<R> off{};

  // The factors of orders 0 .. live - 1 (the orders in use) for the step;
  // those of the last rate and duration are kept and only the orders not
  // computed yet are added.
  void update(R D, R dt, i64 live) {
    const MaskOf<R> zero = is_exact_zero(D);
    if (!all_lanes(zero)) {
      const R x = D * dt;
      const R one{1.0f};
      for (i64 i = computed_.needs({D, dt}, live); i < live; ++i) {
        const float fi = static_cast<float>(i);
        const R l = exp_of(-(fi * fi) * x);
        const R t = exp_of(-((fi + fi * fi) + one_third) * x);
        const R tm = exp_of(-((fi * fi - fi) + one_third) * x);
        if constexpr (lane_width_v<R> > 1) {
          longitudinal[i] = select(zero, one, l);
          transverse[i] = select(zero, one, t);
          transverse_minus[i] = select(zero, one, tm);
        } else {
          longitudinal[i] = l;
          transverse[i] = t;
          transverse_minus[i] = tm;
        }
      }
      in_use = true;
      off = zero;
    } else if (in_use) {
      fill_ones();
      computed_.clear();
      in_use = false;
    }
  }

 private:
  struct Key {
    R rate, duration;
  };
  static_assert(sizeof(Key) == 2 * sizeof(R), "the key's bits are compared whole");
  ComputedOrders<Key> computed_;

  void fill_ones() {
    for (i64 i = 0; i < n_orders; ++i) {
      longitudinal[i] = R{1.0f};
      transverse[i] = R{1.0f};
      transverse_minus[i] = R{1.0f};
    }
  }
};

// The dual factors of the forward-mode and second-order kernels.
using DualDiffusionFactors = DiffusionFactors<DualFloat>;

QUORVANE_END
