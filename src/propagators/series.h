// Coefficients of the series that the 2x2 exchange propagators take where
// their two eigenvalues nearly coincide: cosh(s) = 1 + K/2 + K^2/24 and
// sinh(s)/s = 1 + K/6 + K^2/120, with s^2 = K.
#pragma once

#include "numeric/isa.h"

QUORVANE_BEGIN
namespace series {

constexpr float half = 0.5f;
constexpr float sixth = 1.0f / 6.0f;
constexpr float twelfth = 1.0f / 12.0f;
constexpr float sixtieth = 1.0f / 60.0f;
constexpr float one_120th = 1.0f / 120.0f;

}  // namespace series
QUORVANE_END
