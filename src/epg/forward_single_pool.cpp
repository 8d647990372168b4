#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/single_pool.h"
#include "module/kernels.h"

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_single_pool, ,
                    forward_run<SinglePool<Plain>, AnyRf<Plain>>)
QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_single_pool, _lanes,
                    lane_run<SinglePool, AnyRf, Plain>)

QUORVANE_END
