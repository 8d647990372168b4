// The three-pool step forms of the reverse sweeps, built once per
// instruction set rather than in each reverse source (three_pool_step.h).
#include "vjp/three_pool_step.h"

QUORVANE_BEGIN

QUORVANE_THREE_POOL_STEPS()

QUORVANE_END
