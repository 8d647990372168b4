// Ordinary values with, now and then, an infinity, a NaN of either sign, a
// signed zero or a huge value, so that some blocks take the scalar redo.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "numeric/dual.h"

QUORVANE_BEGIN

// The same floats, bit for bit, except that any NaN equals any NaN: two
// builds of a loop (another unit, another inlining) may take a sum's operands
// in the other order, which only changes which NaN's sign and payload a
// result carries.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  static_assert(sizeof(T) % sizeof(float) == 0);
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size() * sizeof(T) / sizeof(float);
  const float* x = reinterpret_cast<const float*>(a.data());
  const float* y = reinterpret_cast<const float*>(b.data());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i]) && std::isnan(y[i])) continue;
    if (std::memcmp(x + i, y + i, sizeof(float)) != 0) return false;
  }
  return true;
}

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
