"""Reverse-mode and second-order gradients of the bound-pool model at the
points its exchange step and saturation single out (the exchange
discriminant K = 0, an empty bound pool, no exchange, no saturation, the
lineshape's slope sign and its end, full washout), the reduction of an empty
bound pool to the single pool, the rows the model never writes, NaN lookup
positions and allocation failures."""

import numpy as np
import pytest

from buffers import DIFF
from derivatives import (ALL_OPTIONS, FD_ATOL, FD_STEP, RF_MODELS, fd_vjp, make_problem,
                         pairing, random_cotangent, random_tangents, run_jvp, run_simulate, run_vjp,
                         run_vjp_jvp, signal_pairing)
from test_derivatives import DOT_RTOL, HESSIAN_RTOL, directions, fd_mismatch

BOUND_INPUTS = ("bound_fraction", "bound_exchange_rate", "bound_t1")
SECOND_POOL = tuple(DIFF[12:17])
SINGLE_POOL = 0

# Per-set and per-step inputs replaced in the shared bound-pool problem.
CASES = {
    "plain": {},
    # f_b = 0 and R1a = R1b + k (4/s = 2/s + 2/s): K = 0 exactly, the series
    # branch, where a bound-fraction tangent moves K.
    "discriminant_zero": dict(bound_fraction=0.0, t1=250.0, bound_t1=500.0,
                              bound_exchange_rate=2.0),
    "empty_bound_pool": dict(bound_fraction=0.0),
    "no_exchange": dict(bound_exchange_rate=0.0),
    "unsaturated": dict(saturation_factor=0.0),
    # x < 0: the lineshape's slope changes sign.
    "negative_offsets": dict(rf_offset=-1.0),
    # Beyond the last lineshape node: G held, slope 0.
    "beyond_lineshape": dict(rf_offset=1e5),
    # The 20 ms and 60 ms steps wash out completely (|v| washout_scale dt >= 1).
    "full_washout": dict(washout_scale=2000.0),
}


def problem(name, rf, n_b1_rows=1, options=ALL_OPTIONS):
    p = make_problem(1, rf, options, n_b1_rows=n_b1_rows)
    arrays, extents = {}, {}
    for k, v in CASES[name].items():
        if k == "washout_scale":
            extents[k] = v
        elif k == "rf_offset":
            arrays[k] = v * p.arrays[k].astype(np.float64)
        else:
            arrays[k] = np.full(p.arrays[k].size, v)
    p = p.replace(**arrays)
    p.extents = {**p.extents, **extents}
    return p


# Tangent sizes of the bound-pool inputs where a case sets them to 0 (the
# shared directions are relative to the value).
ABSOLUTE = dict(bound_fraction=0.05, bound_exchange_rate=5.0)


def with_absolute(p, t, rng):
    """t with a random tangent of absolute size for each zero-valued input
    of ABSOLUTE it moves."""
    out = dict(t)
    for k, size in ABSOLUTE.items():
        if k in out and not np.any(p.arrays[k]):
            out[k] = size * rng.standard_normal(p.arrays[k].size)
    return out


def moves(p, name):
    """Whether an input alone moves the samples: at f_b = 0 the water pool
    never sees the bound pool's rate or T1, without exchange not its T1."""
    if name == "bound_fraction":
        return True
    return np.all(p.arrays["bound_fraction"] > 0) and (
        name == "bound_exchange_rate" or np.all(p.arrays["bound_exchange_rate"] > 0))


# --- reverse against forward mode ---------------------------------------------------

@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name", CASES)
def test_dot_product_identity(name, rf):
    # <c, J t> from simulate_jvp equals <J^T c, t> from simulate_vjp, for all
    # read inputs together and each alone (the bound-pool inputs among them).
    p = problem(name, rf)
    rng = np.random.default_rng(3)
    c = random_cotangent(p, rng)
    g = run_vjp(p, c)
    failures, floor = [], 0.0
    for label, t in directions(p, rng):
        t = with_absolute(p, t, rng)
        lhs, ls = signal_pairing(p, c, run_jvp(p, t))
        rhs, rs = pairing(p, g, t)
        # An input that moves nothing (the rate and bound T1 at f_b = 0, the
        # bound T1 without exchange) leaves both sides at the rounding of
        # terms that cancel, some 1e-9 of the terms of all inputs together.
        floor = floor or 1e-7 * (ls + rs)
        if not abs(lhs - rhs) <= DOT_RTOL * (ls + rs) + floor:
            failures.append(f"{label}: {lhs:.7g} against {rhs:.7g}")
        if label in BOUND_INPUTS and moves(p, label) and not ls > 1e-3:
            failures.append(f"{label} moves nothing")
    assert not failures, "\n".join(failures)


# --- second order ---------------------------------------------------------------------

@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name", CASES)
def test_second_order(name, rf):
    p = problem(name, rf)
    rng = np.random.default_rng(4)
    c = random_cotangent(p, rng)
    t, u = (with_absolute(p, random_tangents(p, rng), rng) for _ in range(2))
    g, ht = run_vjp_jvp(p, t, c)
    _, hu = run_vjp_jvp(p, u, c)
    # One sweep on dual numbers: the gradients are the reverse run's, bit for bit.
    ref = run_vjp(p, c)
    for k in ref:
        np.testing.assert_array_equal(g[k], ref[k], err_msg=k)
    # <u, H t> = <t, H u>
    a, sa = pairing(p, ht, u)
    b, sb = pairing(p, hu, t)
    assert abs(a - b) <= HESSIAN_RTOL * (sa + sb), (a, b)
    if name == "full_washout":
        return  # a difference step may cross the washout's kink
    # Gradient tangents against differences of the reverse run; twice what
    # the steps h and 2h disagree by is the rounding and truncation allowed.
    fd, effective = fd_vjp(p, t, c)
    coarse, _ = fd_vjp(p, t, c, 2 * FD_STEP)
    _, tans = run_vjp_jvp(p, effective, c)
    failures = []
    for k, want in fd.items():
        noise = 2 * np.abs(want - coarse[k]).max() + FD_ATOL * np.abs(tans[k]).max()
        msg = fd_mismatch(tans[k], want, noise)
        if msg:
            failures.append(f"tangent of the {k} gradient: {msg}")
    assert not failures, "\n".join(failures)


# --- reduction to the single pool --------------------------------------------------

@pytest.mark.parametrize("opts", ["none", "all"])
@pytest.mark.parametrize("rf", RF_MODELS)
def test_empty_bound_pool_gives_single_pool_gradients(rf, opts):
    # With f_b = 0 the bound Z stays 0 and the water pool is the single pool
    # (up to the exchange step's rounding): the same gradients and gradient
    # tangents of everything both read. The bound-fraction row still gets
    # its derivative at 0; rate and bound T1 move nothing (their rows are
    # rounding noise of terms that cancel).
    p = problem("empty_bound_pool", rf, options=ALL_OPTIONS if opts == "all" else 0)
    single = make_problem(SINGLE_POOL, rf, p.options)
    single = single.replace(**{k: v for k, v in p.arrays.items() if k in single.arrays})
    rng = np.random.default_rng(6)
    c = random_cotangent(p, rng)
    t = random_tangents(single, rng)
    got = run_vjp_jvp(p, t, c)
    want = run_vjp_jvp(single, t, c)
    for what, a, b in zip(("gradient", "gradient tangent"), got, want):
        scale = max(np.abs(v).max() for v in b.values())
        assert scale > 1e-2
        for k in b:
            if k in BOUND_INPUTS:
                continue
            tol = 2e-5 + 2e-4 * np.abs(b[k]).max()
            np.testing.assert_allclose(a[k], b[k], rtol=0, atol=tol, err_msg=f"{what}: {k}")
        for k in BOUND_INPUTS[1:]:
            assert np.abs(a[k]).max() <= 1e-5 * scale, (what, k)
    assert np.abs(got[0]["bound_fraction"]).min() > 1e-3


# --- what the model never writes ----------------------------------------------------

@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize("rf", RF_MODELS)
def test_rows_the_model_does_not_write_stay_zero(rf, rows):
    # The second water pool's rows are zero whatever the arrays held and
    # whatever tangents those inputs have; every other output is finite.
    p = problem("plain", rf, n_b1_rows=rows)
    rng = np.random.default_rng(7)
    c = random_cotangent(p, rng)
    t = random_tangents(p, rng, "all")
    nan = {k: np.full(v.size, np.nan, np.float32) for k, v in run_vjp(p, c).items()}
    for k in nan:
        if k == "spinor_table":
            nan[k][:] = 0.0
    outs = [run_vjp(p, c, outputs={k: v.copy() for k, v in nan.items()}),
            *run_vjp_jvp(p, t, c, outputs={k: v.copy() for k, v in nan.items()},
                         output_tangents={k: v.copy() for k, v in nan.items()})]
    for out in outs:
        for k, v in out.items():
            if k in SECOND_POOL:
                assert np.all(v == 0), k
            else:
                assert np.all(np.isfinite(v)), k


# --- lookups at NaN positions, allocation failures -----------------------------------

@pytest.mark.parametrize("rf", RF_MODELS)
def test_nan_lineshape_positions_read_nothing_outside_the_table(rf):
    # A NaN off-resonance of set 0 puts the lineshape lookups of its items
    # at a NaN position: they read inside the table (the sanitizer pass
    # watches) and give NaN to set 0 alone.
    p = problem("plain", rf)
    off = p.arrays["off_resonance"].astype(np.float64)
    off[0] = np.nan
    p = p.replace(off_resonance=off)
    rng = np.random.default_rng(8)
    c = random_cotangent(p, rng)
    for g in (run_vjp(p, c), *run_vjp_jvp(p, random_tangents(p, rng), c)):
        assert np.isnan(g["bound_fraction"][0]) and np.all(np.isfinite(g["bound_fraction"][1:]))


@pytest.mark.parametrize("n_orders", [2**62, 2**40])
@pytest.mark.parametrize("function", ["simulate_vjp", "simulate_vjp_jvp"])
def test_unallocatable_tapes_raise_memory_error(function, n_orders):
    p = problem("plain", "hard")
    p.n_orders = n_orders
    c = random_cotangent(p, np.random.default_rng(9))
    with pytest.raises(MemoryError):
        if function == "simulate_vjp":
            run_vjp(p, c)
        else:
            run_vjp_jvp(p, {}, c)


# --- the off-resonance through the saturation -----------------------------------------

def on_lineshape_nodes(rf, slopes=True):
    """The shared problem with every saturation offset on a lineshape node
    (off-resonance 0, offsets multiples of the spacing): the lineshape's
    values there do not depend on the stored slopes, so a table without
    slopes gives the same run, and the off-resonance loses only its path
    through the saturation."""
    p = problem("plain", rf)
    offsets = 200.0 * (6 + np.arange(p.n_steps))
    table = p.arrays["lineshape_table"].reshape(-1, 2).astype(np.float64)
    if not slopes:
        table[:, 1] = 0.0
    return p.replace(off_resonance=np.zeros(p.n_sets), rf_offset=offsets,
                     lineshape_table=table.ravel())


@pytest.mark.parametrize("rf", RF_MODELS)
def test_off_resonance_reaches_the_saturation_through_the_lineshape_slope(rf):
    # Next to the precession phases the saturation's share of the
    # off-resonance derivative is some 1e-4 of it, below what the
    # dot-product identity resolves. Without slopes that share alone
    # vanishes: the differences of both runs' gradients and sample tangents
    # isolate it, and they must agree. The phase parts cancel to their
    # rounding, ~1e-7 of the phase parts' terms, some 1e-3 of the
    # saturation's share; 1e-2 of it is allowed.
    p, q = on_lineshape_nodes(rf), on_lineshape_nodes(rf, slopes=False)
    np.testing.assert_array_equal(run_simulate(p), run_simulate(q))
    rng = np.random.default_rng(10)
    c = random_cotangent(p, rng)
    t = random_tangents(p, rng, ["off_resonance"], [])
    lhs, _ = signal_pairing(p, c, run_jvp(p, t) - run_jvp(q, t))
    dg = run_vjp(p, c)["off_resonance"].astype(np.float64) - run_vjp(q, c)["off_resonance"]
    rhs, _ = pairing(p, {"off_resonance": dg}, t)
    assert abs(lhs) > 1e-5 and abs(lhs - rhs) <= 1e-2 * abs(lhs), (lhs, rhs)
