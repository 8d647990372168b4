"""Forward-mode tangents of the exchange models (two and three pools): against
central differences of simulate, through reductions to simpler models, and
across thread counts."""

import numpy as np
import pytest

from buffers import DIFF, as_buffer, call, options, simulate
from pool_tables import identity_table
from sequences import SHIFT_AFTER, SHIFT_BEFORE, SHIFT_FINAL, SPOIL, Sequence
from test_three_pool import ALL_OPTIONS, BOUND, FLOW, LINESHAPE, LS_KW, SECOND, WATER
from test_two_pool import rf_model

F32 = np.float32
SINGLE_POOL, TWO_POOL, THREE_POOL = 0, 2, 3
N_SETS, N_SEQ, N_ORDERS = 3, 2, 8
RF_MODELS = ("hard", "pulse_table", "spinor_table")
POOLS = {"two_pool": TWO_POOL, "three_pool": THREE_POOL}

# A unit tangent of each input is a change of about this size, so that one
# step h of the differences moves every input by a similar relative amount.
SCALE = dict(receive_scale=0.2, b1_scale=0.1, phase_offset=0.5, off_resonance=10.0,
             inversion_efficiency=0.1, diffusion=3.0, velocity=0.3, bound_fraction=0.05,
             bound_exchange_rate=10.0, second_pool_fraction=0.05,
             second_pool_exchange_rate=40.0, second_pool_offset=10.0, flip_angle=0.1,
             rf_phase=0.3)
# Relaxation times and step durations: relative to their values.
RELATIVE = dict(t1=0.4, t2=0.2, second_pool_t1=0.4, second_pool_t2=0.2, bound_t1=0.8,
                step_duration=0.2)
SPINOR = "spinor_table"
BOUND_INPUTS = ("bound_fraction", "bound_exchange_rate", "bound_t1")
GATED = dict(receive_scale="receive_scale", b1_scale="b1", phase_offset="off_resonance",
             off_resonance="off_resonance", inversion_efficiency="inversion_efficiency",
             diffusion="diffusion", velocity="flow")


def pulse_train():
    """Pulses of varied flip, phase and saturation with readouts, shifts, a
    spoil, an inversion and an event-free step, long enough for T1 to count;
    every sequence its own flips and phases."""
    seq = Sequence()
    for p in range(8):
        seq.pulse(0.2 + 0.15 * p, 0.4 * p * p % 6.0, dt=0.002,
                  flags=SHIFT_BEFORE if p % 3 == 1 else 0, b1_row=p % 2,
                  saturation_factor=-3e4, rf_offset=1500.0 + 100.0 * p)
        seq.readout(0.01, phase=0.4 * p * p % 6.0, flags=SHIFT_AFTER)
        seq.step(0.02, flags=SPOIL if p == 5 else SHIFT_FINAL)
    seq.inversion(0.005)
    seq.step(0.03)
    seq.pulse(1.0, 0.3, saturation_factor=-3e4, rf_offset=800.0)
    seq.readout(0.004, phase=0.3)
    arrays, n = seq.arrays(N_SEQ)
    m = np.arange(N_SEQ)[:, None]
    for key, f in (("flip_angle", lambda x: x * (1 - 0.3 * m)),
                   ("rf_phase", lambda x: x + 0.9 * m)):
        arrays[key] = as_buffer(key, f(arrays[key].reshape(N_SEQ, -1)))
    return arrays, len(seq), n


def case(pool, rf, n_b1_rows=1, **overrides):
    """(arrays, extents) of the pulse train under `rf` for `pool`, with the
    model's inputs; overrides replace per-set inputs."""
    arrays, n_steps, n = pulse_train()
    extra, kw = rf_model(rf, arrays, n_steps)
    values = {**WATER, **SECOND, **BOUND, **overrides}
    if n_b1_rows > 1:
        values.update(phase_offset=[0.3, -1.0, 2.0, 0.0, 0.5, -0.4],
                      b1_scale=[0.9, 1.1, 1.0, 1.2, 0.7, 1.05])
    arrays = {**arrays, **extra, **LINESHAPE,
              **{k: as_buffer(k, np.atleast_1d(v)) for k, v in values.items()}}
    kw = dict(kw, n_b1_rows=n_b1_rows, pool_model=pool, **LS_KW, **FLOW)
    return arrays, dict(kw, n_steps=n_steps, n_readouts=n)


def sizes(kw):
    kw = dict(kw)
    return kw.pop("n_steps"), kw.pop("n_readouts"), kw


def forward(arrays, kw, n_orders=N_ORDERS):
    n_steps, n, kw = sizes(kw)
    return simulate(arrays, N_SETS, N_SEQ, n_steps, n_orders, n, **kw)


def tangents_of(arrays, tangents, kw, n_orders=N_ORDERS, **extra):
    """Sample tangents of simulate_jvp, complex (items, readouts)."""
    n_steps, n, kw = sizes(kw)
    kw.update(extra)
    size = N_SETS * N_SEQ * n
    re, im = np.full(size, np.nan, F32), np.full(size, np.nan, F32)
    buffers = {**arrays, **{k + "_tangent": as_buffer(k, v) for k, v in tangents.items()},
               "signal_re": re, "signal_im": im}
    call("simulate_jvp", buffers, N_SETS, N_SEQ, n_steps, n_orders, n, **kw)
    return (re + 1j * im.astype(np.complex64)).reshape(N_SETS * N_SEQ, n)


def differences(arrays, tangents, kw, h=1e-2, n_orders=N_ORDERS, one_sided=False):
    """Central differences of simulate along the tangents, step h; or the
    one-sided second-order difference from the side the tangents point to."""
    def moved(sign):
        out = dict(arrays)
        for k, t in tangents.items():
            out[k] = as_buffer(k, arrays[k].astype(np.float64) + sign * h * t)
        return forward(out, kw, n_orders)
    if one_sided:
        return (4 * moved(1.0) - moved(2.0) - 3 * moved(0.0)) / (2 * h)
    return (moved(1.0) - moved(-1.0)) / (2 * h)


def direction(arrays, names, seed=0):
    """A random tangent of every named input, at its scale."""
    rng = np.random.default_rng(seed)
    out = {}
    for name in names:
        shape = arrays[name].shape
        if name in RELATIVE:
            out[name] = RELATIVE[name] * arrays[name] * rng.uniform(-1, 1, shape)
        elif name == SPINOR:
            out[name] = 0.1 * rng.uniform(-1, 1, shape)
        else:
            out[name] = SCALE[name] * rng.uniform(-1, 1, shape)
    return {k: v.astype(F32) for k, v in out.items()}


def assert_matches_differences(arrays, tangents, kw, one_sided=False, **extra):
    """The float32 differences carry the rounding of two runs over 2 h = 0.02
    (about 1e-6 / 0.02 = 5e-5) plus an O(h^2) truncation of about 1e-4 of the
    tangent; the tolerance covers both with a margin and still fails any
    missing or misplaced term, which moves the tangent by its whole size."""
    got = tangents_of(arrays, tangents, kw, **extra)
    ref = differences(arrays, tangents, kw, one_sided=one_sided)
    assert np.all(np.isfinite(got))
    scale = max(np.abs(ref).max(), 1e-2)
    np.testing.assert_allclose(got, ref, rtol=0, atol=5e-5 + 2e-3 * scale)
    return got, ref


def inputs_of(rf):
    return DIFF + [SPINOR] if rf == "spinor_table" else DIFF


def reads(pool, rf, name, opts):
    """Whether the model's samples move with input `name`."""
    if name in BOUND_INPUTS:
        return pool == THREE_POOL
    if name in ("flip_angle", "b1_scale") and rf == "spinor_table" and pool == TWO_POOL:
        return False  # only the bound pool's saturation reads them
    return name not in GATED or GATED[name] in opts


@pytest.mark.parametrize("opts", ["none", "all"])
@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pool", POOLS)
def test_each_input_matches_central_differences(pool, rf, opts):
    arrays, kw = case(POOLS[pool], rf)
    bits = ALL_OPTIONS if opts == "all" else ()
    kw["options"] = options(*bits)
    for i, name in enumerate(inputs_of(rf)):
        got, ref = assert_matches_differences(arrays, direction(arrays, [name], seed=i), kw)
        assert (np.abs(ref).max() > 5e-4) == reads(POOLS[pool], rf, name, bits), name
        if not reads(POOLS[pool], rf, name, bits):
            # An input the model does not read moves nothing, not even by rounding.
            assert not np.any(got), name


@pytest.mark.parametrize("bit", ALL_OPTIONS)
@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pool", POOLS)
def test_each_option_bit_alone(pool, rf, bit):
    # Every input moves at once; inputs whose bit is clear must add nothing.
    arrays, kw = case(POOLS[pool], rf)
    kw["options"] = options(bit)
    assert_matches_differences(arrays, direction(arrays, inputs_of(rf)), kw)


@pytest.mark.parametrize("opts", ["none", "all"])
@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pool", POOLS)
def test_b1_rows(pool, rf, opts):
    arrays, kw = case(POOLS[pool], rf, n_b1_rows=2)
    kw["options"] = options(*ALL_OPTIONS) if opts == "all" else 0
    assert_matches_differences(arrays, direction(arrays, inputs_of(rf)), kw)


# --- branches of the propagators -------------------------------------------------

def step_durations():
    arrays, _, _ = pulse_train()
    return np.unique(arrays["step_duration"])


def three_pool_p(values, dt):
    """The invariant p of the three-pool generator over dt, float64 (the
    series runs while -2 p < 1)."""
    v = {k: float(x) for k, x in values.items()}
    r1 = [1000.0 / v[k] for k in ("t1", "second_pool_t1", "bound_t1")]
    fb, fc = v["second_pool_fraction"], v["bound_fraction"]
    k, kc = v["second_pool_exchange_rate"], v["bound_exchange_rate"]
    fa = 1.0 - fb - fc
    m = dt * np.array([[-(r1[0] + k * fb + kc * fc), k * fa, kc * fa],
                       [k * fb, -(r1[1] + k * fa), 0.0],
                       [kc * fc, 0.0, -(r1[2] + kc * fa)]])
    b = m - np.trace(m) / 3 * np.eye(3)
    return (b[0, 0] * b[1, 1] - m[1, 0] * m[0, 1] + b[2, 2] * b[0, 0] - m[0, 2] * m[2, 0]
            + b[2, 2] * b[1, 1])


def set_values(s, **overrides):
    """Set s's inputs of the three-pool model, with overrides."""
    return {n: np.atleast_1d(v)[s] for n, v in {**WATER, **SECOND, **BOUND, **overrides}.items()}


def scaled_rates(scale):
    return dict(second_pool_exchange_rate=scale * np.array(SECOND["second_pool_exchange_rate"]),
                bound_exchange_rate=scale * np.array(BOUND["bound_exchange_rate"]))


def threshold_scale(dt):
    """The factor on both exchange rates that puts -2 p = 1 at dt, per set."""
    out = []
    for k in range(N_SETS):
        lo, hi = 0.0, 1e4
        for _ in range(80):
            mid = 0.5 * (lo + hi)
            p = three_pool_p(set_values(k, **scaled_rates(mid)), dt)
            lo, hi = (mid, hi) if -2 * p < 1 else (lo, mid)
        out.append(lo)
    return np.array(out)


def longitudinal_k(r1a, r1b, dt):
    return (0.5 * dt * (r1b - r1a)) ** 2  # with no exchange


# K = h^2 of the 2x2 propagators (no exchange) straddles its series bound:
# 1e-12 (longitudinal) at dt = 0.01 for a rate gap of 2e-4 / s, and 1e-24 for
# |K|^2 (transverse) for an offset of 1e-6 / (pi 0.01) Hz.
GAP = 2e-4
NEAR_T1 = 1000.0 / (1000.0 / np.array(WATER["t1"]) + GAP)
NEAR_OFFSET = 1e-6 / (np.pi * 0.01)
# Pool a's rates exceed pool b's by the exchange rate exactly (64 = 56 + 8 in
# float), so with f_b = 0 each K is exactly 0 while its tangent along f_b is
# not. The samples then have a kink in f_b: below 0 the longitudinal series
# takes K < 0 as it stands and the three-pool eigenvalues turn complex. The
# tangent is the derivative from f_b >= 0, the K term of C included, and is
# checked against one-sided differences from there.
K_ZERO = dict(t1=15.625, t2=15.625, second_pool_t1=125.0, second_pool_t2=125.0,
              second_pool_exchange_rate=56.0, second_pool_fraction=0.0, second_pool_offset=0.0)
SAME_WATER = dict(second_pool_t1=WATER["t1"], second_pool_t2=WATER["t2"],
                  second_pool_offset=[0.0, 0.0, 0.0])
NO_EXCHANGE = dict(second_pool_exchange_rate=[0.0, 0.0, 0.0])
EIGEN = 40.0  # both exchange rates x 40: the three-pool eigenvalue branch at the long steps

# (pool model, overrides, one-sided in f_b)
BRANCHES = {
    # Both 2x2 propagators in their series at every step.
    "two_pool_series": (TWO_POOL, {**SAME_WATER, **NO_EXCHANGE}, False),
    "longitudinal_series_only": (TWO_POOL, dict(second_pool_t1=WATER["t1"], **NO_EXCHANGE),
                                 False),
    "longitudinal_near_bound": (TWO_POOL, dict(second_pool_t1=NEAR_T1, **NO_EXCHANGE), False),
    "transverse_series_only": (TWO_POOL, dict(second_pool_t2=WATER["t2"],
                                              second_pool_offset=[0.0, 0.0, 0.0],
                                              **NO_EXCHANGE), False),
    "transverse_near_bound": (TWO_POOL, dict(second_pool_t2=WATER["t2"],
                                             second_pool_offset=[NEAR_OFFSET] * 3,
                                             **NO_EXCHANGE), False),
    "k_exactly_zero": (TWO_POOL, K_ZERO, True),
    "three_pool_eigenvalues": (THREE_POOL, scaled_rates(EIGEN), False),
    "three_pool_near_bound": (THREE_POOL, scaled_rates(threshold_scale(0.01)), False),
    # The transverse K only: a double eigenvalue of the three-pool generator
    # is another matter (its eigenvalue form clamps there).
    "three_pool_k_exactly_zero": (THREE_POOL, {**K_ZERO, "second_pool_t1": 300.0,
                                               "bound_fraction": 0.0}, True),
}


def test_branch_cases_straddle_their_bounds():
    # The cases above exercise what their names say.
    dts = step_durations()
    r1 = 1000.0 / np.array(WATER["t1"], np.float32)
    k = longitudinal_k(r1, r1 + GAP, dts[:, None])
    assert np.any(k > 1e-12) and np.any((k < 1e-12) & (k > 0))
    h = np.pi * NEAR_OFFSET * dts
    assert np.any(h ** 4 > 1e-24) and np.any((h ** 4 < 1e-24) & (h > 0))
    for scale, mixed in ((EIGEN, True), (threshold_scale(0.01), True), (1.0, False)):
        scale = np.broadcast_to(scale, N_SETS)
        p = np.array([[three_pool_p(set_values(s, **scaled_rates(scale[s])), dt)
                       for s in range(N_SETS)] for dt in dts])
        assert np.any(-2 * p > 1) == mixed and np.any(-2 * p < 1)
    near = threshold_scale(0.01)
    p = [three_pool_p(set_values(s, **scaled_rates(near[s])), 0.01) for s in range(N_SETS)]
    np.testing.assert_allclose(-2 * np.array(p), 1.0, rtol=1e-9)


@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name", BRANCHES)
def test_propagator_branches_match_central_differences(name, rf):
    pool, overrides, one_sided = BRANCHES[name]
    arrays, kw = case(pool, rf, **{k: np.broadcast_to(v, N_SETS) for k, v in overrides.items()})
    kw["options"] = options(*ALL_OPTIONS)
    # |v| has its own kink at v = 0 (set 0), which central differences see
    # as the tangent's sign rule does, one-sided ones not.
    every = [n for n in inputs_of(rf) if not (one_sided and n == "velocity")]
    for seed, names in enumerate((every, ["second_pool_fraction"])):
        t = direction(arrays, names, seed=seed)
        if one_sided:
            t["second_pool_fraction"] = np.abs(t["second_pool_fraction"])
        assert_matches_differences(arrays, t, kw, one_sided=one_sided)


# --- reductions to simpler models ---------------------------------------------

def tie(t, **pairs):
    """t with the tangent of each key replaced by that of its value (None: 0)."""
    t = dict(t)
    for name, source in pairs.items():
        t[name] = np.zeros_like(t[name]) if source is None else t[source].copy()
    return t


# (model, overrides, tangent ties, reference model): the model's sample
# tangents equal the reference's for the same inputs and tangents.
REDUCTIONS = {
    "empty_second_pool": (TWO_POOL, dict(second_pool_fraction=0.0),
                          dict(second_pool_fraction=None), SINGLE_POOL),
    "identical_pools": (TWO_POOL, SAME_WATER,
                        dict(second_pool_t1="t1", second_pool_t2="t2", second_pool_offset=None),
                        SINGLE_POOL),
    "identical_pools_no_exchange": (TWO_POOL, {**SAME_WATER, **NO_EXCHANGE},
                                    dict(second_pool_t1="t1", second_pool_t2="t2",
                                         second_pool_offset=None,
                                         second_pool_exchange_rate=None), SINGLE_POOL),
    "empty_bound_pool": (THREE_POOL, dict(bound_fraction=0.0), dict(bound_fraction=None),
                         TWO_POOL),
    "empty_extra_pools": (THREE_POOL, dict(bound_fraction=0.0, second_pool_fraction=0.0),
                          dict(bound_fraction=None, second_pool_fraction=None), SINGLE_POOL),
}
REDUCTION_OPTIONS = {"off_resonance": ("off_resonance",), "all": ALL_OPTIONS}


def assert_close_tangents(got, ref):
    # Both runs round differently (complex exponentials and double-precision
    # propagators against expf), by a few float steps of each state per step.
    assert np.all(np.isfinite(got)) and np.abs(ref).max() > 1e-2
    np.testing.assert_allclose(got, ref, rtol=0, atol=2e-5 + 1e-4 * np.abs(ref).max())


@pytest.mark.parametrize("opts", REDUCTION_OPTIONS)
@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name", REDUCTIONS)
def test_reductions(name, rf, opts):
    pool, overrides, ties, reference = REDUCTIONS[name]
    arrays, kw = case(pool, rf, **{k: np.broadcast_to(v, N_SETS) for k, v in overrides.items()})
    kw["options"] = options(*REDUCTION_OPTIONS[opts])
    t = tie(direction(arrays, inputs_of(rf)), **ties)
    got = tangents_of(arrays, t, kw)
    assert_close_tangents(got, tangents_of(arrays, t, dict(kw, pool_model=reference)))


@pytest.mark.parametrize("opts", REDUCTION_OPTIONS)
@pytest.mark.parametrize("rf", RF_MODELS)
def test_no_exchange_is_the_weighted_sum_of_single_pools(rf, opts):
    # s = (1 - f_b) s_a + f_b s_b, so its tangent is
    # (1 - f_b) s_a' + f_b s_b' + f_b' (s_b - s_a).
    arrays, kw = case(TWO_POOL, rf, **{k: np.broadcast_to(v, N_SETS)
                                       for k, v in NO_EXCHANGE.items()})
    kw["options"] = options(*REDUCTION_OPTIONS[opts])
    t = tie(direction(arrays, inputs_of(rf)), second_pool_exchange_rate=None)
    got = tangents_of(arrays, t, kw)
    single = dict(kw, pool_model=SINGLE_POOL)
    a, ta = forward(arrays, single), tangents_of(arrays, t, single)
    # Pool b alone: its relaxation times, precessing at the frame's
    # off-resonance plus its own offset.
    b_arrays = {**arrays, "t1": arrays["second_pool_t1"], "t2": arrays["second_pool_t2"],
                "off_resonance": as_buffer("off_resonance", arrays["off_resonance"]
                                           + arrays["second_pool_offset"])}
    b_t = {**t, "t1": t["second_pool_t1"], "t2": t["second_pool_t2"],
           "off_resonance": t["off_resonance"] + t["second_pool_offset"]}
    b, tb = forward(b_arrays, single), tangents_of(b_arrays, b_t, single)
    per_item = lambda v: np.tile(v, N_SEQ)[:, None]
    fb, dfb = per_item(arrays["second_pool_fraction"]), per_item(t["second_pool_fraction"])
    assert_close_tangents(got, (1 - fb) * ta + fb * tb + dfb * (b - a))


# --- threads, washout, underflow ---------------------------------------------------

@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pool", POOLS)
def test_any_thread_count_gives_the_same_bits(pool, rf):
    arrays, kw = case(POOLS[pool], rf)
    kw["options"] = options(*ALL_OPTIONS)
    t = direction(arrays, inputs_of(rf))
    one = tangents_of(arrays, t, kw)
    for n_threads in (2, 3, 6):
        np.testing.assert_array_equal(tangents_of(arrays, t, kw, n_threads=n_threads), one)


# (overrides, extents): every step with a duration washes out completely, or
# the transverse exponentials of both water pools underflow to zero.
EXTREMES = {
    "full_washout": (dict(velocity=[0.6, -0.7, 1.0]), dict(washout_scale=2000.0)),
    "transverse_underflow": (dict(t2=[0.01, 0.02, 0.005], second_pool_t2=[0.01, 0.003, 0.02]),
                             {}),
}


def extreme_case(pool, rf, extreme):
    """The case with the last readout moved onto its pulse (no duration), so
    that the last sample sees the pulse on what the earlier steps left."""
    overrides, extents = EXTREMES[extreme]
    arrays, kw = case(pool, rf, **overrides)
    dt = arrays["step_duration"].reshape(N_SEQ, -1).copy()
    dt[:, -1] = 0.0
    arrays["step_duration"] = as_buffer("step_duration", dt)
    kw.update(extents)
    return arrays, kw


@pytest.mark.parametrize("extreme", EXTREMES)
@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pool", POOLS)
def test_extremes_stay_finite(pool, rf, extreme):
    arrays, kw = extreme_case(POOLS[pool], rf, extreme)
    kw["options"] = options(*ALL_OPTIONS)
    got, _ = assert_matches_differences(arrays, direction(arrays, inputs_of(rf)), kw)
    assert np.abs(got[:, -1]).max() > 1e-2


@pytest.mark.parametrize("pool", POOLS)
def test_full_washout_leaves_the_equilibrium_and_its_tangent(pool):
    # After a washed-out step F is zero and Z holds f_a, f_b (f_c) at order 0
    # with their tangents; the last pulse (flip a, phase p) and the readout
    # (phase q = p) then read -i sin(a) (f_a + f_b) e^{i (p - q)}, with
    # f_a + f_b = 1 - f_c.
    arrays, kw = extreme_case(POOLS[pool], "hard", "full_washout")
    kw["options"] = options("flow")
    t = direction(arrays, inputs_of("hard"))
    got = tangents_of(arrays, t, kw)[:, -1].reshape(N_SEQ, N_SETS)
    last = lambda name, v: v[name].reshape(N_SEQ, -1)[:, -2:].astype(np.float64)
    a, da = last("flip_angle", arrays)[:, :1], last("flip_angle", t)[:, :1]
    dp, dq = last("rf_phase", t)[:, :1], last("rf_phase", t)[:, 1:]
    fc, dfc = ((arrays["bound_fraction"], t["bound_fraction"]) if POOLS[pool] == THREE_POOL
               else (0.0, 0.0))
    expected = -1j * (np.cos(a) * da * (1 - fc) - np.sin(a) * dfc
                      + np.sin(a) * (1 - fc) * 1j * (dp - dq))
    np.testing.assert_allclose(got, np.broadcast_to(expected, got.shape), rtol=0, atol=1e-6)


@pytest.mark.parametrize("rf", RF_MODELS)
def test_two_pools_read_nothing_of_the_bound_pool(rf):
    arrays, kw = case(TWO_POOL, rf)
    kw["options"] = options(*ALL_OPTIONS)
    t = direction(arrays, inputs_of(rf))
    ref = tangents_of(arrays, t, kw)
    nan = lambda name: as_buffer(name, np.full_like(arrays[name], np.nan))
    junk = {**arrays, **{n: nan(n) for n in BOUND_INPUTS + ("saturation_factor", "rf_offset")},
            "lineshape_table": None}
    junk_t = {**t, **{n: np.full_like(t[n], np.nan) for n in BOUND_INPUTS}}
    if rf == "spinor_table":  # its pulses take neither flip angle nor B1 scale
        junk.update(flip_angle=nan("flip_angle"), b1_scale=nan("b1_scale"))
        junk_t.update(flip_angle=np.full_like(t["flip_angle"], np.nan),
                      b1_scale=np.full_like(t["b1_scale"], np.nan))
    np.testing.assert_array_equal(tangents_of(junk, junk_t, kw), ref)


# (model, RF model, input made NaN for set 0): a NaN position in the pulse
# table or the lineshape table reads nothing outside the table (the
# sanitizer run would see it) and makes that set's tangents NaN.
NAN_POSITIONS = [(TWO_POOL, "pulse_table", "b1_scale"), (THREE_POOL, "pulse_table", "b1_scale"),
                 (THREE_POOL, "hard", "off_resonance"), (THREE_POOL, "spinor_table", "b1_scale")]


@pytest.mark.parametrize("pool,rf,name", NAN_POSITIONS)
def test_nan_table_positions(pool, rf, name):
    arrays, kw = case(pool, rf)
    kw["options"] = options(*ALL_OPTIONS)
    values = arrays[name].copy()
    values[0] = np.nan
    got = tangents_of({**arrays, name: values}, direction(arrays, inputs_of(rf)), kw)
    by_set = got.reshape(N_SEQ, N_SETS, -1)
    # From the first readout after the first pulse on.
    assert np.isnan(by_set[:, 0, 1:]).all()
    assert np.isfinite(by_set[:, 1:]).all()


@pytest.mark.parametrize("n_orders", [2**62, 2**61 + 1, 2**40])
@pytest.mark.parametrize("pool", POOLS)
def test_unallocatable_orders_raise_memory_error(pool, n_orders):
    # The pools hold six or seven arrays of n_orders states in one block: the
    # count itself must not overflow.
    arrays, kw = case(POOLS[pool], "hard")
    t = direction(arrays, ["t1"])
    for n_threads in (1, 4):
        with pytest.raises(MemoryError):
            tangents_of(arrays, t, kw, n_orders=n_orders, n_threads=n_threads)
        with pytest.raises(MemoryError):
            forward(arrays, dict(kw, n_threads=n_threads), n_orders=n_orders)
    assert np.all(np.isfinite(tangents_of(arrays, t, kw, n_threads=4)))


# --- the selection table -----------------------------------------------------------

# Forward-mode kernels of these pool models come from a branch of their own;
# until it is merged their calls may still raise NotImplementedError. Empty
# this set once they are in.
PENDING_POOL_MODELS = set()


@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pool_model", range(6))
def test_every_forward_mode_kernel_is_built(pool_model, rf):
    # real_mode 0: the real-valued and 8-lane kernels are another matter.
    arrays, kw = case(THREE_POOL, rf)
    kw.update(pool_model=pool_model, options=options(*ALL_OPTIONS))
    if pool_model in (4, 5):
        m0 = [0.7, 0.2, 0.1] if pool_model == 5 else [0.8, 0.2]
        table = identity_table(N_SETS, m0, bound=pool_model == 5)
        arrays.update(table.arrays(np.zeros(N_SEQ * kw["n_steps"])))
        kw.update(table.extents())
    try:
        got = tangents_of(arrays, direction(arrays, inputs_of(rf)), kw)
    except NotImplementedError as e:
        if pool_model in PENDING_POOL_MODELS:
            pytest.skip(f"not built on this branch: {e}")
        raise
    assert np.all(np.isfinite(got)) and np.abs(got).max() > 1e-3
