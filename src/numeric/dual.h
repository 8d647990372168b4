// Dual numbers: a value with its tangent along the run's one tangent direction.
#pragma once

#include "numeric/complex.h"

namespace quorvane {

struct DualFloat {
  float v;
  float t;
};

}  // namespace quorvane
