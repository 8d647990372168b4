// Per-order diffusion factors of one kernel call, refreshed at every step
// while the item's diffusion rate is non-zero.
#pragma once

#include <cmath>

#include "module/records.h"
#include "numeric/alloc.h"

namespace quorvane {

// The float nearest one third.
constexpr float one_third = 0.333333343f;

struct DiffusionFactors {
  explicit DiffusionFactors(i64 n)
      : longitudinal(zeroed_array<float>(n)), transverse(zeroed_array<float>(n)),
        transverse_minus(zeroed_array<float>(n)), n_orders(n) {
    fill_ones();
  }

  // Z order i.
  ZeroedArray<float> longitudinal;
  // F+ order i: travels from order i to i + 1 during the step.
  ZeroedArray<float> transverse;
  // F- order i: holds the conjugate of order -i, which travels from -i to
  // -i + 1, so its path differs from that of F+ order i.
  ZeroedArray<float> transverse_minus;
  i64 n_orders;
  bool in_use = false;

  void update(float D, float dt) {
    if (!(D == 0.0f)) {  // NaN counts as non-zero
      const float x = D * dt;
      for (i64 i = 0; i < n_orders; ++i) {
        const float fi = static_cast<float>(i);
        longitudinal[i] = std::exp(-(fi * fi) * x);
        transverse[i] = std::exp(-((fi + fi * fi) + one_third) * x);
        transverse_minus[i] = std::exp(-((fi * fi - fi) + one_third) * x);
      }
      in_use = true;
    } else if (in_use) {
      fill_ones();
      in_use = false;
    }
  }

 private:
  void fill_ones() {
    for (i64 i = 0; i < n_orders; ++i) {
      longitudinal[i] = 1.0f;
      transverse[i] = 1.0f;
      transverse_minus[i] = 1.0f;
    }
  }
};

}  // namespace quorvane
