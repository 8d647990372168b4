"""Two exchanging water pools, checked by reduction to single-pool runs."""

import numpy as np
import pytest

from buffers import as_buffer, options, simulate
from sequences import tissue
from test_rf_tables import hard_pulse_table, spinor_inputs, train
from test_three_pool import ALL_OPTIONS, FLOW, SECOND, WATER

F32 = np.float32
TWO_POOL, SINGLE_POOL = 2, 0
N_SETS, N_SEQ = 3, 2
SPACING, NODES = F32(np.pi / 16), 33

OPTION_SETS = {"none": (), "off_resonance": ("off_resonance",), "all": ALL_OPTIONS}
RF_MODELS = ("hard", "pulse_table", "spinor_table")


def rf_model(model, arrays, n_steps):
    """The arrays and extents that select `model`; the tables hold the hard
    pulses of the train."""
    if model == "pulse_table":
        return ({"pulse_table": hard_pulse_table(NODES, SPACING),
                 "pulse_index": as_buffer("pulse_index", np.zeros(n_steps))},
                dict(n_pulse_nodes=NODES, pulse_spacing=SPACING))
    if model == "spinor_table":
        return spinor_inputs(arrays), {}
    return {}, {}


def runner(model, opts, n_b1_rows=1):
    """run(params, pool_model) for the train under `model` and `opts`."""
    arrays, n_steps, n = train(b1_rows=n_b1_rows > 1)
    extra, kw = rf_model(model, arrays, n_steps)
    kw.update(options=options(*opts), n_b1_rows=n_b1_rows, **FLOW)

    def run(params, pool_model):
        return simulate({**arrays, **extra, **params}, N_SETS, N_SEQ, n_steps, 8, n,
                        pool_model=pool_model, **kw)
    return run


def params(**overrides):
    return tissue(**{**WATER, **SECOND, **overrides})


def single(**overrides):
    """A single-pool parameter set: the water inputs only."""
    return tissue(**{**WATER, **overrides})


def check_signal(got):
    assert np.all(np.isfinite(got)) and np.abs(got).max() > 0.05


# (name, two-pool overrides): each leaves the single pool with t1, t2.
SAME_AS_SINGLE = {
    "empty_second_pool": dict(second_pool_fraction=[0.0, 0.0, 0.0]),
    "identical_pools": dict(second_pool_t1=WATER["t1"], second_pool_t2=WATER["t2"],
                            second_pool_offset=[0.0, 0.0, 0.0]),
    # Both propagators take their series: K = 0 in each.
    "identical_pools_no_exchange": dict(second_pool_t1=WATER["t1"], second_pool_t2=WATER["t2"],
                                        second_pool_offset=[0.0, 0.0, 0.0],
                                        second_pool_exchange_rate=[0.0, 0.0, 0.0]),
    # Fractions outside [0, 1] are not clamped; identical pools still reduce.
    "identical_pools_fraction_above_one": dict(
        second_pool_t1=WATER["t1"], second_pool_t2=WATER["t2"],
        second_pool_offset=[0.0, 0.0, 0.0], second_pool_fraction=[1.3, -0.2, 1.0]),
}


@pytest.mark.parametrize("opts", OPTION_SETS)
@pytest.mark.parametrize("model", RF_MODELS)
@pytest.mark.parametrize("case", SAME_AS_SINGLE)
def test_reduces_to_single_pool(case, model, opts):
    run = runner(model, OPTION_SETS[opts])
    two = run(params(**SAME_AS_SINGLE[case]), TWO_POOL)
    check_signal(two)
    # The propagators' complex exponentials against the single pool's expf.
    np.testing.assert_allclose(two, run(single(), SINGLE_POOL), rtol=0, atol=3e-6)


@pytest.mark.parametrize("opts", ["off_resonance", "all"])
@pytest.mark.parametrize("model", RF_MODELS)
def test_no_exchange_is_the_weighted_sum_of_two_single_pools(model, opts):
    run = runner(model, OPTION_SETS[opts])
    two = run(params(second_pool_exchange_rate=[0.0, 0.0, 0.0]), TWO_POOL)
    check_signal(two)
    fb = np.repeat(np.array(SECOND["second_pool_fraction"], F32)[None, :], N_SEQ, 0).reshape(-1, 1)
    a = run(single(), SINGLE_POOL)
    # Pool b precesses at the frame's off-resonance plus its own offset.
    b = run(single(t1=SECOND["second_pool_t1"], t2=SECOND["second_pool_t2"],
                   off_resonance=np.add(WATER["off_resonance"], SECOND["second_pool_offset"])),
            SINGLE_POOL)
    np.testing.assert_allclose(two, (1 - fb) * a + fb * b, rtol=0, atol=3e-6)


@pytest.mark.parametrize("opts", ["none", "all"])
@pytest.mark.parametrize("model", RF_MODELS)
def test_b1_rows_turn_both_pools(model, opts):
    # Two rows per set: each pulse takes its row's phase offset, with or
    # without the off-resonance bit, and its row's B1 scale under the B1 bit.
    rows = dict(phase_offset=[0.3, -1.0, 2.0, 0.0, 0.5, -0.4],
                b1_scale=[0.9, 1.1, 1.0, 1.2, 0.7, 1.05])
    run = runner(model, OPTION_SETS[opts], n_b1_rows=2)
    same = dict(second_pool_t1=WATER["t1"], second_pool_t2=WATER["t2"],
                second_pool_offset=[0.0, 0.0, 0.0])
    two = run(params(**same, **rows), TWO_POOL)
    check_signal(two)
    np.testing.assert_allclose(two, run(single(**rows), SINGLE_POOL), rtol=0, atol=3e-6)
    unturned = run(params(**same, **{**rows, "phase_offset": [0.0] * 6}), TWO_POOL)
    assert np.abs(two - unturned).max() > 1e-3


def test_second_pool_offset_acts_without_the_off_resonance_bit():
    run = runner("hard", ())
    two = run(params(second_pool_exchange_rate=[0.0, 0.0, 0.0]), TWO_POOL)
    fb = np.repeat(np.array(SECOND["second_pool_fraction"], F32)[None, :], N_SEQ, 0).reshape(-1, 1)
    # Pool a stays in the frame; pool b turns at its offset alone. The
    # reference turns pool b by setting the bit with zero phase offsets.
    a = run(single(), SINGLE_POOL)
    run_b = runner("hard", ("off_resonance",))
    b = run_b(single(t1=SECOND["second_pool_t1"], t2=SECOND["second_pool_t2"],
                     off_resonance=SECOND["second_pool_offset"], phase_offset=[0.0, 0.0, 0.0]),
              SINGLE_POOL)
    np.testing.assert_allclose(two, (1 - fb) * a + fb * b, rtol=0, atol=3e-6)
    offset_free = run(params(second_pool_exchange_rate=[0.0, 0.0, 0.0],
                             second_pool_offset=[0.0, 0.0, 0.0]), TWO_POOL)
    assert np.abs(two - offset_free)[1:].max() > 1e-3


@pytest.mark.parametrize("opts", ["off_resonance", "all"])
def test_rf_models_agree_on_hard_pulses(opts):
    p = params()
    hard = runner("hard", OPTION_SETS[opts])(p, TWO_POOL)
    check_signal(hard)
    table = runner("pulse_table", OPTION_SETS[opts])(p, TWO_POOL)
    np.testing.assert_allclose(table, hard, rtol=0, atol=3e-6)
    # The spinor rows hold the pulses at unit B1 scale.
    no_b1 = tuple(o for o in OPTION_SETS[opts] if o != "b1")
    spinor = runner("spinor_table", no_b1)(p, TWO_POOL)
    np.testing.assert_allclose(spinor, runner("hard", no_b1)(p, TWO_POOL), rtol=0, atol=3e-6)
