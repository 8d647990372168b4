"""The exchange models advance four orders at a time with the rest one by
one, and redo a block by the scalar code where a product needs the exact
rule: neither how the orders fall into blocks nor which items run together
may change a sample."""

import numpy as np
import pytest

from buffers import as_buffer, options, simulate
from sequences import flash, tissue
from test_order_blocks import ALL, N_PULSES, SETS
from test_three_pool import LINESHAPE, LS_KW

TWO_POOL, THREE_POOL = 2, 3
EXCHANGE = dict(second_pool_fraction=[0.15, 0.3, 0.1, 0.2],
                second_pool_exchange_rate=[10.0, 25.0, 4.0, 0.0],
                second_pool_t1=[400.0, 300.0, 700.0, 500.0],
                second_pool_t2=[15.0, 10.0, 30.0, 20.0],
                second_pool_offset=[0.0, 40.0, -25.0, 10.0],
                bound_fraction=[0.1, 0.2, 0.05, 0.0], bound_exchange_rate=[20.0, 40.0, 8.0, 5.0],
                bound_t1=[1000.0, 900.0, 1500.0, 800.0])


def run(pool_model, n_orders, opts, sets=slice(None), **overrides):
    seq = flash(N_PULSES, 0.5, phase_cycle=True)
    arrays, n = seq.arrays()
    values = {**SETS, **EXCHANGE, **overrides}
    params = tissue(**{k: np.asarray(v)[sets] for k, v in values.items()})
    kw = {}
    if pool_model == THREE_POOL:  # pool c is saturated by every pulse
        kw = LS_KW
        arrays.update(LINESHAPE, saturation_factor=as_buffer("saturation_factor",
                                                             np.full(len(seq), -3e4)),
                      rf_offset=as_buffer("rf_offset", 300.0 * np.arange(len(seq))))
    return simulate({**arrays, **params}, len(params["t1"]), 1, len(seq), n_orders, n,
                    pool_model=pool_model, options=opts, flow_phase_scale=200.0,
                    washout_scale=5.0, **kw)


POOLS = pytest.mark.parametrize("pool_model", [TWO_POOL, THREE_POOL], ids=["two", "three"])


@POOLS
@pytest.mark.parametrize("opts", [0, options("off_resonance"), options("diffusion"),
                                  options("flow"), ALL],
                         ids=["plain", "off_resonance", "diffusion", "flow", "all"])
def test_order_count_beyond_reach_changes_nothing(pool_model, opts):
    # 11 orders: two blocks and three single orders; 12: three blocks; 17: four and one.
    ref = run(pool_model, 11, opts)
    assert np.all(np.isfinite(ref)) and np.abs(ref).max() > 0.05
    for n_orders in (12, 13, 17):
        np.testing.assert_array_equal(run(pool_model, n_orders, opts).view(np.uint32),
                                      ref.view(np.uint32))


# Item 1 goes non-finite: its blocks take the scalar redo, the others must not.
SPECIAL = {"finite": {}, "infinite_velocity": dict(velocity=[0.0, np.inf, -0.02, 0.005]),
           "nan_offset": dict(second_pool_offset=[0.0, np.nan, -25.0, 10.0])}


@POOLS
@pytest.mark.parametrize("special", SPECIAL)
@pytest.mark.parametrize("n_orders", [3, 8, 13])
def test_items_run_together_equal_items_run_alone(pool_model, special, n_orders):
    overrides = SPECIAL[special]
    together = run(pool_model, n_orders, ALL, **overrides)
    if overrides:
        assert not np.all(np.isfinite(together[1]))
    for k in range(len(SETS["t1"])):
        alone = run(pool_model, n_orders, ALL, slice(k, k + 1), **overrides)
        np.testing.assert_array_equal(alone[0].view(np.uint32), together[k].view(np.uint32))
