// The real-valued kernels' table: they are built for the baseline set only.
#include "module/kernels.h"

QUORVANE_BEGIN

const RealKernels real_kernels = {
    forward_real,
    forward_lanes,
    jvp_real,
    jvp_real_lanes_by_set,
    jvp_real_lanes_by_sequence,
    vjp_real,
    vjp_real_lanes,
    vjp_jvp_real,
    vjp_jvp_real_lanes,
};

QUORVANE_END
