"""The bound-pool and tabulated kernels advance four orders at a time with the
rest one by one, and redo a block order by order where a product needs the
exact rule: with infinite inputs as well, how the orders fall into blocks must
not change a single bit of the samples."""

import numpy as np
import pytest

from buffers import call, options
from pool_tables import PoolTable
from sequences import Sequence, flash, tissue
from test_three_pool import BOUND, FLOW, LINESHAPE, LS_KW, WATER

F32 = np.float32
INF = np.inf
ALL = options("off_resonance", "flow", "diffusion", "b1", "receive_scale")
N_PULSES = 9  # nine shifts: orders 10 and up never reach F+[0]
N_SETS = 3


def table(rng, n_sets, n_pools, bound):
    """Pools that mix; two blocks."""
    t = PoolTable(n_sets, n_pools, 2, bound=bound)
    for k in range(n_sets):
        t.set_m0(k, rng.uniform(0.1, 0.7, t.nZ))
        for b in range(2):
            lon = np.eye(t.nZ) * 0.9 + 0.1 * rng.uniform(-1, 1, (t.nZ, t.nZ))
            tr = np.eye(t.n) * 0.8 + 0.2 * (rng.uniform(-1, 1, (t.n, t.n))
                                            + 1j * rng.uniform(-1, 1, (t.n, t.n)))
            t.set_block(k, b, lon, rng.uniform(0.0, 0.1, t.nZ), tr)
    return t


def spoilt(rng, a, p):
    """A copy of a with a share p of its entries infinite, NaN or huge."""
    a = np.array(a, copy=True)
    hit = rng.random(a.shape) < p
    a[hit] = rng.choice(np.array([INF, -INF, np.nan, 1e38, -1e38], a.dtype), hit.sum())
    return a


# (pool model, tissue overrides)
CASES = {"bound": (1, {}), "bound_slow_exchange": (1, dict(bound_exchange_rate=[0.5, 1.0, 2.0])),
         "tabulated": (4, {}), "tab_bound": (5, {})}


def run(case, n_orders, opts):
    model, overrides = CASES[case]
    seq = flash(N_PULSES, 0.5, phase_cycle=True)
    arrays, n = seq.arrays()
    arrays.update(tissue(**{**WATER, **BOUND, **overrides}))
    n_steps = len(seq)
    arrays.update(LINESHAPE, saturation_factor=np.full(n_steps, -3e4, F32),
                  rf_offset=np.full(n_steps, 1500.0, F32))
    kw = dict(pool_model=model, options=opts, **FLOW, **LS_KW)
    if model != 1:
        t = table(np.random.default_rng(7), N_SETS, 2, model == 5)
        arrays.update(t.arrays(np.arange(n_steps, dtype=np.int32) % 2))
        kw.update(t.extents())
    return signal(arrays, N_SETS, n_steps, n_orders, n, kw)


def signal(arrays, n_sets, n_steps, n_orders, n, kw):
    """Both parts of every sample, as written."""
    re = np.full(n_sets * n, np.nan, F32)
    im = np.full(n_sets * n, np.nan, F32)
    call("simulate", {**arrays, "signal_re": re, "signal_im": im}, n_sets, 1, n_steps, n_orders,
         n, **kw)
    return np.concatenate([re, im])


@pytest.mark.parametrize("opts", [0, options("off_resonance"), ALL],
                         ids=["plain", "off_resonance", "all"])
@pytest.mark.parametrize("case", CASES)
def test_order_count_beyond_reach_changes_nothing(case, opts):
    # 11 orders: two blocks and three single orders; 12: three blocks; 17: four and one.
    ref = run(case, 11, opts)
    assert np.isfinite(ref).all()
    for n_orders in (12, 13, 17):
        np.testing.assert_array_equal(run(case, n_orders, opts).view(np.uint32),
                                      ref.view(np.uint32))


def spoilt_run(seed, model, n_orders):
    """Pulses and readouts without a shift, so only order 0 is ever reached,
    with infinite, NaN and huge inputs here and there."""
    rng = np.random.default_rng(seed)
    n_sets, n_steps = 2, 12
    seq = Sequence()
    for _ in range(n_steps // 3):
        seq.pulse(rng.uniform(-3, 3), rng.choice([0.0, rng.uniform(-3, 3)]),
                  dt=rng.choice([0.0, 0.005])).readout(0.004).step(rng.uniform(0, 0.02))
    arrays, n = seq.arrays()
    for key in ("step_duration", "flip_angle", "rf_phase"):
        arrays[key] = spoilt(rng, arrays[key], 0.05)
    params = tissue(**{k: np.asarray(v[:n_sets], F32) for k, v in {**WATER, **BOUND}.items()})
    arrays.update({k: spoilt(rng, v, 0.05) for k, v in params.items()})
    arrays.update(LINESHAPE, saturation_factor=np.full(n_steps, -3e4, F32),
                  rf_offset=np.full(n_steps, 1500.0, F32))
    kw = dict(pool_model=model, options=int(rng.integers(0, 64)), **FLOW, **LS_KW)
    if model != 1:
        t = table(rng, n_sets, int(rng.integers(2, 5)), model == 5)
        t.data = spoilt(rng, t.data, 0.02)
        arrays.update(t.arrays(rng.integers(0, 2, n_steps).astype(np.int32)))
        kw.update(t.extents())
    return signal(arrays, n_sets, n_steps, n_orders, n, kw)


@pytest.mark.parametrize("model", [1, 4, 5], ids=["bound", "tabulated", "tab_bound"])
def test_order_zero_alone_or_in_a_block_with_nonfinite_inputs(model):
    # One order runs alone; from four on, order 0 lies in the first block,
    # which the exact rule must leave as the single order would be.
    finite = 0
    for seed in range(600):
        alone = spoilt_run(seed, model, 1)
        finite += np.isfinite(alone).sum()
        for n_orders in (4, 6):
            np.testing.assert_array_equal(spoilt_run(seed, model, n_orders).view(np.uint32),
                                          alone.view(np.uint32), err_msg=f"seed {seed}")
    assert finite > 0
