// Ordinary values with, now and then, an infinity, a NaN of either sign, a
// signed zero or a huge value, so that some blocks take the scalar redo.
#pragma once

#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "numeric/dual.h"

QUORVANE_BEGIN

struct Values {
  std::mt19937 g{17};
  float one() {
    static const float odd[] = {std::numeric_limits<float>::infinity(), -0.0f, 0.0f,
                                std::numeric_limits<float>::quiet_NaN(),
                                -std::numeric_limits<float>::quiet_NaN(), 3.0e38f};
    if (std::uniform_int_distribution<int>(0, 40)(g) == 0) {
      return odd[std::uniform_int_distribution<int>(0, 5)(g)];
    }
    return std::normal_distribution<float>(0.0f, 1.0f)(g);
  }
  cfloat complex() {
    const float re = one();
    return {re, one()};
  }
  DualComplex dual() {
    const cfloat v = complex();
    return {v, complex()};
  }
  template <class C>
  std::vector<C> array(i64 n) {
    std::vector<C> v(n);
    for (auto& x : v) {
      if constexpr (std::is_same_v<C, cfloat>) {
        x = complex();
      } else {
        x = dual();
      }
    }
    return v;
  }
};

QUORVANE_END
