"""Three-pool exchange model: two water pools and a saturable bound pool."""

import numpy as np
import pytest

from buffers import as_buffer, lineshape_table, options, simulate
from sequences import SPOIL, Sequence, tissue
from test_rf_tables import hard_pulse_table, spinor_inputs, train

F32 = np.float32
THREE_POOL, TWO_POOL, SINGLE_POOL = 3, 2, 0
N_SETS, N_SEQ = 3, 2

# A lineshape linear in |x|: its cubic Hermite interpolant is exact, so
# G(x) = G0 + G1 |x| up to the last node (20 nodes of 250 Hz).
G0, G1, LS_SPACING, LS_NODES = 2e-5, -8e-10, 250.0, 20
LINESHAPE = dict(
    lineshape_table=lineshape_table(
        (G0 + G1 * LS_SPACING * np.arange(LS_NODES)).astype(F32), np.full(LS_NODES, G1, F32)))
LS_KW = dict(n_lineshape_nodes=LS_NODES, lineshape_spacing=LS_SPACING)

WATER = dict(t1=[800.0, 500.0, 1200.0], t2=[60.0, 40.0, 90.0],
             off_resonance=[0.0, 3.0, -5.0], phase_offset=[0.0, 0.7, -2.1],
             b1_scale=[1.0, 0.8, 1.15], receive_scale=[1.0, 0.6, 1.3],
             inversion_efficiency=[1.0, 0.9, 0.75], diffusion=[0.0, 3.0, 8.0],
             velocity=[0.0, 0.4, -0.7])
SECOND = dict(second_pool_fraction=[0.15, 0.3, 0.1], second_pool_exchange_rate=[10.0, 25.0, 4.0],
              second_pool_t1=[400.0, 300.0, 700.0], second_pool_t2=[15.0, 10.0, 30.0],
              second_pool_offset=[0.0, 40.0, -25.0])
BOUND = dict(bound_fraction=[0.1, 0.2, 0.05], bound_exchange_rate=[20.0, 40.0, 8.0],
             bound_t1=[1000.0, 900.0, 1500.0])
FLOW = dict(flow_phase_scale=100.0, washout_scale=10.0)
ALL_OPTIONS = ("off_resonance", "flow", "diffusion", "b1", "receive_scale", "inversion_efficiency")


def saturating_train():
    arrays, n_steps, n = train()
    arrays["saturation_factor"] = as_buffer("saturation_factor", np.full(n_steps, -3e4))
    arrays["rf_offset"] = as_buffer("rf_offset", 1500.0 + 100.0 * np.arange(n_steps))
    return arrays, n_steps, n


def run(arrays, params, n_steps, n, pool_model=THREE_POOL, n_sets=N_SETS, n_sequences=N_SEQ,
        **kw):
    return simulate({**arrays, **params, **LINESHAPE}, n_sets, n_sequences, n_steps, 8, n,
                    pool_model=pool_model, **LS_KW, **kw)


def with_fractions(second, bound):
    second, bound = (np.broadcast_to(v, N_SETS) for v in (second, bound))
    return tissue(**WATER, **{**SECOND, "second_pool_fraction": second},
                  **{**BOUND, "bound_fraction": bound})


# (name, fraction of pool b, reference pool model): with no bound pool the
# model is the two-pool model, with neither extra pool the single pool.
REDUCTIONS = [("two_pool", SECOND["second_pool_fraction"], TWO_POOL),
              ("single_pool", 0.0, SINGLE_POOL)]
OPTION_SETS = {"off_resonance": ("off_resonance",), "all": ALL_OPTIONS}


@pytest.mark.parametrize("opts", OPTION_SETS)
@pytest.mark.parametrize("name,second,reference", REDUCTIONS, ids=[r[0] for r in REDUCTIONS])
def test_empty_pools_reduce_to_the_simpler_models(name, second, reference, opts):
    arrays, n_steps, n = saturating_train()
    kw = dict(options=options(*OPTION_SETS[opts]), **FLOW)
    params = with_fractions(second, 0.0)
    three = run(arrays, params, n_steps, n, **kw)
    try:
        ref = run(arrays, params, n_steps, n, pool_model=reference, **kw)
    except NotImplementedError:
        pytest.skip(f"{name} kernel not built")
    assert np.all(np.isfinite(three)) and np.abs(three).max() > 0.05
    # Each step rounds the double-precision longitudinal propagator to float.
    np.testing.assert_allclose(three, ref, rtol=0, atol=4e-6)


def z_after(seq, params, **kw):
    """Z_a + Z_b of order 0 at the end of `seq`, read by a final 90 degree pulse."""
    seq.pulse(F32(np.pi / 2), saturation_factor=0.0, rf_offset=0.0).readout()
    arrays, n = seq.arrays()
    return 1j * run(arrays, params, len(seq), n, n_sets=1, n_sequences=1, **kw)[0, -1]


def one_set(**overrides):
    values = {k: v[0] for k, v in {**WATER, **SECOND, **BOUND}.items()}
    values.update(second_pool_fraction=0.2, second_pool_offset=30.0, **overrides)
    return tissue(**values)


def test_equilibrium_is_a_fixed_point():
    params = one_set()
    f_water = 1.0 - BOUND["bound_fraction"][0]
    for opts in ((), ("off_resonance", "diffusion")):
        seq = Sequence()
        for dt in (1e-4, 0.003, 0.05, 0.4, 2.0) * 4:
            seq.step(dt)
        z = z_after(seq, params, options=options(*opts))
        assert z == pytest.approx(f_water, abs=2e-7)


def test_full_washout_restores_every_pool():
    # Saturate and dephase first, then wash everything out in one step.
    params = one_set(velocity=2.0)
    seq = Sequence().pulse(1.2, saturation_factor=-5e4, rf_offset=0.0).step(0.01, flags=SPOIL)
    seq.step(0.02)  # |v| washout_scale dt = 2 * 50 * 0.02 >= 1
    z = z_after(seq, params, options=options("flow"), flow_phase_scale=1.0, washout_scale=50.0)
    assert z == pytest.approx(1.0 - BOUND["bound_fraction"][0], abs=3e-7)


def propagator(p, dt):
    """w exp(M) of the three-pool longitudinal model and its recovery, float64."""
    r1 = [1000.0 / p[k] for k in ("t1", "second_pool_t1", "bound_t1")]
    fb, fc, k, kc = p["second_pool_fraction"], p["bound_fraction"], \
        p["second_pool_exchange_rate"], p["bound_exchange_rate"]
    fa = 1.0 - fb - fc
    m = dt * np.array([[-(r1[0] + k * fb + kc * fc), k * fa, kc * fa],
                       [k * fb, -(r1[1] + k * fa), 0.0],
                       [kc * fc, 0.0, -(r1[2] + kc * fa)]])
    lam, v = np.linalg.eig(m)
    e = (v * np.exp(lam)) @ np.linalg.inv(v)
    m0 = np.array([fa, fb, fc])
    return e.real, m0 - e.real @ m0


# Spoiled pulses leave only longitudinal magnetisation, which a float64
# model follows: inversions turn the water pools only, pulses turn them by
# cos(alpha) and saturate pool c by exp(G sat alpha^2).
LONGITUDINAL_CASES = {
    "inversion": dict(inversion=True, sat=0.0),
    "saturation": dict(inversion=False, sat=-4e4),
    "both_off_resonance": dict(inversion=True, sat=-4e4, opts=("off_resonance",)),
    "efficiency_b1": dict(inversion=True, sat=-2e4, opts=("inversion_efficiency", "b1")),
}


@pytest.mark.parametrize("case", LONGITUDINAL_CASES)
def test_longitudinal_states_follow_the_exchange_model(case):
    c = LONGITUDINAL_CASES[case]
    opts = c.get("opts", ())
    values = dict(off_resonance=120.0, inversion_efficiency=0.8, b1_scale=0.9)
    params = one_set(**values)
    p = {k: float(v[0]) for k, v in params.items()}
    seq = Sequence()
    z = np.array([1.0 - p["second_pool_fraction"] - p["bound_fraction"],
                  p["second_pool_fraction"], p["bound_fraction"]])
    b1 = p["b1_scale"] if "b1" in opts else 1.0
    off = p["off_resonance"] if "off_resonance" in opts else 0.0
    for i in range(6):
        if c["inversion"] and i % 3 == 0:
            seq.inversion(0.0)
            z[:2] *= -p["inversion_efficiency"] if "inversion_efficiency" in opts else -1.0
        flip, offset = F32(0.3 + 0.2 * i), F32(900.0 + 200.0 * i)
        seq.pulse(flip, 0.5 * i, flags=SPOIL, saturation_factor=c["sat"], rf_offset=offset)
        alpha = float(flip) * b1
        z[:2] *= np.cos(alpha)
        z[2] *= np.exp((G0 + G1 * abs(float(offset) - off)) * c["sat"] * alpha * alpha)
        dt = 0.01 * (i + 1)
        seq.step(dt)
        e, r = propagator(p, dt)
        z = e @ z + r
    got = z_after(seq, params, options=options(*opts))
    # The reading pulse is scaled by B1 as well.
    assert got == pytest.approx((z[0] + z[1]) * np.sin(b1 * np.pi / 2), abs=2e-6)
    assert abs(got.imag) < 1e-6


def test_rf_models_agree_and_saturation_reads_the_flip_angle():
    arrays, n_steps, n = saturating_train()
    params = tissue(**WATER, **SECOND, **BOUND)
    kw = dict(options=options("b1", "off_resonance"))
    spacing = F32(np.pi / 16)
    table = {"pulse_table": hard_pulse_table(33, spacing),
             "pulse_index": as_buffer("pulse_index", np.zeros(n_steps))}
    spinor = spinor_inputs(arrays)
    hard = run(arrays, params, n_steps, n, **kw)
    assert np.all(np.isfinite(hard)) and np.abs(hard).max() > 0.05
    tab = run({**arrays, **table}, params, n_steps, n, n_pulse_nodes=33, pulse_spacing=spacing,
              **kw)
    np.testing.assert_allclose(tab, hard, rtol=0, atol=3e-6)
    # The spinor rows hold the hard pulses at unit B1 scale.
    kw["options"] = options("off_resonance")
    spin = run({**arrays, **spinor}, params, n_steps, n, **kw)
    np.testing.assert_allclose(spin, run(arrays, params, n_steps, n, **kw), rtol=0, atol=3e-6)
    # Same rotations, other flip angles: only the bound pool's saturation moves.
    halved = {**arrays, **spinor,
              "flip_angle": as_buffer("flip_angle", 0.5 * arrays["flip_angle"])}
    assert np.abs(run(halved, params, n_steps, n, **kw) - spin).max() > 1e-4
    unsaturated = {**halved, "saturation_factor": as_buffer("saturation_factor",
                                                            np.zeros(n_steps))}
    np.testing.assert_array_equal(
        run(unsaturated, params, n_steps, n, **kw),
        run({**arrays, **spinor, "saturation_factor": unsaturated["saturation_factor"]}, params,
            n_steps, n, **kw))
