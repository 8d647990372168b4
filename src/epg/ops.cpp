// The rotations of the kernels' states, compiled once per instruction set for
// every pool model's units.
#include "epg/ops.h"

QUORVANE_BEGIN

QUORVANE_ROTATION_STATES()

QUORVANE_END
