"""The kernels advance four orders at a time with the rest one by one: how
the orders fall into blocks and how items follow each other must not change
a single bit of the samples."""

import numpy as np
import pytest

from buffers import options, simulate
from sequences import flash, tissue

ALL = options("off_resonance", "flow", "diffusion", "b1", "receive_scale")
N_PULSES = 9  # nine shifts: orders 10 and up never reach F+[0]

SETS = dict(t1=[900.0, 400.0, 1500.0, 700.0], t2=[80.0, 30.0, 150.0, 60.0],
            diffusion=[2.0e-3, 0.0, 1.0e-3, 0.0],  # the factors go on and off between items
            off_resonance=[0.0, 7.0, -12.0, 3.0], velocity=[0.0, 0.01, -0.02, 0.005],
            b1_scale=[1.0, 0.9, 1.1, 0.8], receive_scale=[1.0, 2.0, 0.5, 1.5],
            phase_offset=[0.0, 0.3, -0.2, 1.0])


def run(n_orders, opts, sets=slice(None)):
    seq = flash(N_PULSES, 0.5, phase_cycle=True)
    arrays, n = seq.arrays()
    params = tissue(**{k: np.asarray(v)[sets] for k, v in SETS.items()})
    n_sets = len(params["t1"])
    return simulate({**arrays, **params}, n_sets, 1, len(seq), n_orders, n, options=opts,
                    flow_phase_scale=200.0, washout_scale=5.0)


@pytest.mark.parametrize("opts", [0, options("off_resonance"), options("diffusion"), ALL],
                         ids=["plain", "off_resonance", "diffusion", "all"])
def test_order_count_beyond_reach_changes_nothing(opts):
    # 11 orders: two blocks and three single orders; 12: three blocks; 17: four and one.
    ref = run(11, opts)
    for n_orders in (12, 13, 17):
        np.testing.assert_array_equal(run(n_orders, opts).view(np.uint32), ref.view(np.uint32))


@pytest.mark.parametrize("n_orders", [3, 8, 13])
def test_items_run_together_equal_items_run_alone(n_orders):
    together = run(n_orders, ALL)
    for k in range(len(SETS["t1"])):
        alone = run(n_orders, ALL, slice(k, k + 1))
        np.testing.assert_array_equal(alone[0].view(np.uint32), together[k].view(np.uint32))
