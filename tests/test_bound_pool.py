"""Water pool with a saturable bound pool (Z orders only): reductions to the
single-pool and three-pool models, the fixed point, the saturation and the
three RF models."""

import numpy as np
import pytest

from buffers import as_buffer, options, simulate
from sequences import SPOIL, Sequence, tissue
from test_rf_tables import spinor_inputs
from test_three_pool import (ALL_OPTIONS, BOUND, FLOW, G0, G1, LINESHAPE, LS_KW, WATER,
                             saturating_train)
from test_two_pool import RF_MODELS, rf_model

F32 = np.float32
SINGLE_POOL, BOUND_POOL, THREE_POOL = 0, 1, 3
N_SETS, N_SEQ = 3, 2
OPTION_SETS = {"none": (), "off_resonance": ("off_resonance",), "all": ALL_OPTIONS}


def run(arrays, params, n_steps, n, pool_model=BOUND_POOL, n_sets=N_SETS, n_sequences=N_SEQ,
        n_orders=8, **kw):
    return simulate({**arrays, **params, **LINESHAPE}, n_sets, n_sequences, n_steps, n_orders, n,
                    pool_model=pool_model, **LS_KW, **kw)


def params(**overrides):
    return tissue(**{**WATER, **BOUND, **overrides})


def check_signal(got):
    assert np.all(np.isfinite(got)) and np.abs(got).max() > 0.05


def train_for(model):
    arrays, n_steps, n = saturating_train()
    extra, kw = rf_model(model, arrays, n_steps)
    return {**arrays, **extra}, n_steps, n, kw


# (reference pool model, bound-pool overrides, reference inputs, tolerance):
# an empty bound pool is the single pool; the three-pool model with an empty
# second water pool is this model, up to its double-precision propagator.
REDUCTIONS = {
    "empty_bound_pool_is_single_pool": (
        SINGLE_POOL, dict(bound_fraction=[0.0, 0.0, 0.0]), {}, 2e-6),
    "three_pool_without_second_pool": (
        THREE_POOL, {}, dict(second_pool_fraction=[0.0] * 3, second_pool_exchange_rate=[7.0] * 3,
                             second_pool_t1=[400.0] * 3, second_pool_t2=[20.0] * 3,
                             second_pool_offset=[0.0] * 3), 4e-6),
}


@pytest.mark.parametrize("opts", OPTION_SETS)
@pytest.mark.parametrize("model", RF_MODELS)
@pytest.mark.parametrize("case", REDUCTIONS)
def test_reductions(case, model, opts):
    reference, overrides, extra, atol = REDUCTIONS[case]
    arrays, n_steps, n, kw = train_for(model)
    kw.update(options=options(*OPTION_SETS[opts]), **FLOW)
    p = params(**overrides)
    got = run(arrays, p, n_steps, n, **kw)
    check_signal(got)
    ref = run(arrays, {**p, **tissue(**extra)}, n_steps, n, pool_model=reference, **kw)
    np.testing.assert_allclose(got, ref, rtol=0, atol=atol)


@pytest.mark.parametrize("model", RF_MODELS)
def test_without_exchange_the_pools_are_independent(model):
    arrays, n_steps, n, kw = train_for(model)
    kw.update(options=options("off_resonance", "b1"))
    p = params(bound_exchange_rate=[0.0] * 3)
    got = run(arrays, p, n_steps, n, **kw)
    check_signal(got)
    # The water pool alone: the single pool scaled by its fraction.
    water = run(arrays, p, n_steps, n, pool_model=SINGLE_POOL, **kw)
    fa = (1.0 - np.asarray(BOUND["bound_fraction"], F32)).astype(F32)
    np.testing.assert_allclose(got, water * np.tile(fa, N_SEQ)[:, None], rtol=0, atol=2e-6)
    # P01 is exactly 0, so nothing done to the bound pool reaches the signal.
    unsaturated = {**arrays, "saturation_factor": as_buffer("saturation_factor",
                                                            np.zeros(n_steps))}
    np.testing.assert_array_equal(run(unsaturated, p, n_steps, n, **kw), got)


def z_after(seq, p, n_orders=8, **kw):
    """Z[0] of the water pool at the end of `seq`, read by a final 90 degree pulse."""
    seq.pulse(F32(np.pi / 2), saturation_factor=0.0, rf_offset=0.0).readout()
    arrays, n = seq.arrays()
    return 1j * run(arrays, p, len(seq), n, n_sets=1, n_sequences=1, n_orders=n_orders,
                    **kw)[0, -1]


def one_set(**overrides):
    values = {k: v[1] for k, v in {**WATER, **BOUND}.items()}
    values.update(phase_offset=0.0)  # the reading pulse stays along x
    values.update(overrides)
    return tissue(**values)


@pytest.mark.parametrize("opts", [(), ("off_resonance", "diffusion")])
def test_equilibrium_is_a_fixed_point(opts):
    p = one_set()
    seq = Sequence()
    for dt in (1e-4, 0.003, 0.05, 0.4, 2.0) * 4:
        seq.step(dt)
    z = z_after(seq, p, options=options(*opts))
    assert z == pytest.approx(1.0 - BOUND["bound_fraction"][1], abs=2e-7)


def test_full_washout_restores_both_pools():
    p = one_set(velocity=2.0)
    seq = Sequence().pulse(1.2, saturation_factor=-5e4, rf_offset=0.0).step(0.01, flags=SPOIL)
    seq.step(0.02)  # |v| washout_scale dt = 2 * 50 * 0.02 >= 1
    kw = dict(options=options("flow"), flow_phase_scale=1.0, washout_scale=50.0)
    fa = 1.0 - BOUND["bound_fraction"][1]
    assert z_after(seq, p, **kw) == pytest.approx(fa, abs=3e-7)
    # The bound pool is back at f too: partial washouts with exchange after it
    # would otherwise pull the water pool away from f_a.
    seq = Sequence().pulse(1.2, saturation_factor=-5e4, rf_offset=0.0).step(0.01, flags=SPOIL)
    seq.step(0.02)
    for _ in range(20):
        seq.step(0.001)
    assert z_after(seq, p, **kw) == pytest.approx(fa, abs=3e-7)


def propagator(p, dt):
    """w exp(M) of the two-pool longitudinal model and its recovery, float64."""
    r1a, r1b = 1000.0 / p["t1"], 1000.0 / p["bound_t1"]
    f, k = p["bound_fraction"], p["bound_exchange_rate"]
    fa = 1.0 - f
    m = dt * np.array([[-(r1a + k * f), k * fa], [k * f, -(r1b + k * fa)]])
    lam, v = np.linalg.eig(m)
    e = ((v * np.exp(lam)) @ np.linalg.inv(v)).real
    m0 = np.array([fa, f])
    return e, m0 - e @ m0


# Spoiled pulses leave only longitudinal magnetisation, which a float64
# model follows: inversions turn the water pool only, pulses turn it by
# cos(alpha) and saturate the bound pool by exp(G sat alpha^2), G read at the
# pulse's offset from the gated off-resonance.
LONGITUDINAL_CASES = {
    "inversion": dict(inversion=True, sat=0.0),
    "saturation": dict(inversion=False, sat=-4e4),
    "saturation_off_resonance_ignored": dict(inversion=False, sat=-4e4, off=250.0),
    "both_off_resonance": dict(inversion=True, sat=-4e4, off=250.0, opts=("off_resonance",)),
    "efficiency_b1": dict(inversion=True, sat=-2e4, opts=("inversion_efficiency", "b1")),
    "positive_factor_grows": dict(inversion=False, sat=2e4),
    "one_order": dict(inversion=True, sat=-4e4, n_orders=1),
}


@pytest.mark.parametrize("case", LONGITUDINAL_CASES)
def test_longitudinal_states_follow_the_exchange_model(case):
    c = LONGITUDINAL_CASES[case]
    opts = c.get("opts", ())
    p_in = one_set(off_resonance=c.get("off", 0.0), inversion_efficiency=0.8, b1_scale=0.9)
    p = {k: float(v[0]) for k, v in p_in.items()}
    b1 = p["b1_scale"] if "b1" in opts else 1.0
    off = p["off_resonance"] if "off_resonance" in opts else 0.0
    seq = Sequence()
    z = np.array([1.0 - p["bound_fraction"], p["bound_fraction"]])
    for i in range(6):
        if c["inversion"] and i % 3 == 0:
            seq.inversion(0.0)
            z[0] *= -p["inversion_efficiency"] if "inversion_efficiency" in opts else -1.0
        flip, offset = F32(0.3 + 0.2 * i), F32(900.0 + 200.0 * i)
        seq.pulse(flip, 0.5 * i, flags=SPOIL, saturation_factor=c["sat"], rf_offset=offset)
        alpha = float(flip) * b1
        z[0] *= np.cos(alpha)
        z[1] *= np.exp((G0 + G1 * abs(float(offset) - off)) * c["sat"] * alpha * alpha)
        dt = 0.01 * (i + 1)
        seq.step(dt)
        e, r = propagator(p, dt)
        z = e @ z + r
    got = z_after(seq, p_in, n_orders=c.get("n_orders", 8), options=options(*opts))
    # The reading pulse is scaled by B1 as well.
    assert got == pytest.approx(z[0] * np.sin(b1 * np.pi / 2), abs=2e-6)
    assert abs(got.imag) < 1e-6


def with_pulses(arrays, n_steps, **columns):
    return {**arrays, **{k: as_buffer(k, v) for k, v in columns.items()}}


@pytest.mark.parametrize("model", RF_MODELS)
def test_no_saturation_without_factor_or_flip(model):
    arrays, n_steps, n, kw = train_for(model)
    kw.update(options=options("off_resonance", "b1"))
    p = params()
    zero = np.zeros(n_steps)
    unsaturated = run(with_pulses(arrays, n_steps, saturation_factor=zero), p, n_steps, n, **kw)
    check_signal(unsaturated)
    # A zero lineshape saturates nothing either: Q = exp(0) exactly.
    flat = {"lineshape_table": as_buffer("lineshape_table", np.zeros(2 * 20))}
    np.testing.assert_array_equal(
        simulate({**arrays, **p, **flat}, N_SETS, N_SEQ, n_steps, 8, n, pool_model=BOUND_POOL,
                 **LS_KW, **kw), unsaturated)
    if model == "hard":
        # Zero-flip pulses are identity rotations and leave the bound pool
        # alone: the same as steps without an event.
        kinds = arrays["event_kind"].copy()
        pulses = (kinds == 1) & ((arrays["step_flags"] & 4) == 0)
        flat_flip = np.where(np.tile(pulses, N_SEQ), 0.0, arrays["flip_angle"].ravel())
        no_event = np.where(pulses, 0, kinds)
        np.testing.assert_array_equal(
            run(with_pulses(arrays, n_steps, flip_angle=flat_flip), p, n_steps, n, **kw),
            run(with_pulses(arrays, n_steps, flip_angle=flat_flip, event_kind=no_event), p,
                n_steps, n, **kw))


@pytest.mark.parametrize("model", RF_MODELS[1:])
def test_table_models_match_hard_pulses(model):
    arrays, n_steps, n, kw = train_for(model)
    # The spinor rows hold the hard pulses at unit B1 scale.
    kw.update(options=options("off_resonance", *(("b1",) if model == "pulse_table" else ())))
    p = params()
    got = run(arrays, p, n_steps, n, **kw)
    check_signal(got)
    hard, _, _, _ = train_for("hard")
    np.testing.assert_allclose(got, run(hard, p, n_steps, n, **kw), rtol=0, atol=3e-6)


def test_spinor_kernel_reads_flip_and_b1_for_the_saturation_only():
    arrays, n_steps, n = saturating_train()
    arrays = {**arrays, **spinor_inputs(arrays)}
    kw = dict(options=options("off_resonance", "b1"))
    p = params()
    base = run(arrays, p, n_steps, n, **kw)
    check_signal(base)
    halved = {**arrays, "flip_angle": as_buffer("flip_angle", 0.5 * arrays["flip_angle"])}
    other_b1 = params(b1_scale=[0.5, 1.3, 0.7])
    assert np.abs(run(halved, p, n_steps, n, **kw) - base).max() > 1e-4
    assert np.abs(run(arrays, other_b1, n_steps, n, **kw) - base).max() > 1e-4
    zero = np.zeros(n_steps)
    unsat = with_pulses(arrays, n_steps, saturation_factor=zero)
    ref = run(unsat, p, n_steps, n, **kw)
    np.testing.assert_array_equal(
        run(with_pulses(halved, n_steps, saturation_factor=zero), p, n_steps, n, **kw), ref)
    np.testing.assert_array_equal(run(unsat, other_b1, n_steps, n, **kw), ref)


def test_lineshape_offset_is_symmetric():
    arrays, n_steps, n = saturating_train()
    p = params()
    mirrored = with_pulses(arrays, n_steps, rf_offset=-arrays["rf_offset"])
    np.testing.assert_array_equal(run(mirrored, p, n_steps, n), run(arrays, p, n_steps, n))
