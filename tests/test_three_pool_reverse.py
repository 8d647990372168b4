"""Reverse and second-order three-pool runs where the model is special: the
branches of its longitudinal propagator (power series, eigenvalues, the bound
between them, two eigenvalues close to a tie), an empty bound pool against
the two-pool model, and the reverse-mode selection table for every model."""

import copy

import numpy as np
import pytest

from derivatives import (ALL_OPTIONS, FD_ATOL, FD_RTOL, FD_STEP, RF_MODELS, fd_simulate,
                         fd_vjp, make_problem, pairing, random_cotangent, random_tangents,
                         run_jvp, run_simulate, run_vjp, run_vjp_jvp, signal_pairing)
from sequences import INVERT, RF

THREE_POOL, TWO_POOL = 3, 2
F32 = np.float32
# As in the shared suite: rounding of float32 terms after ~30 steps, with a
# wide margin; a wrong term of any input shows far above it.
DOT_RTOL = 1e-4
HESSIAN_RTOL = 3e-4
# The closest eigenvalues of a step count as tied below this half gap (in
# units of the step's generator).
TIE_HALF_GAP = 1e-4
POOL_INPUTS = ("t1", "bound_fraction", "bound_exchange_rate", "bound_t1",
               "second_pool_fraction", "second_pool_exchange_rate", "second_pool_t1",
               "step_duration")


# --- the longitudinal generator of a step, in float64 ------------------------------

def generator(p, k, dt):
    """dt M of set k, from the float32 rates the kernels compute."""
    r1a, r1b, r1c = (float(F32(1000.0) / p.arrays[n][k])
                     for n in ("t1", "second_pool_t1", "bound_t1"))
    kab, kac = (float(p.arrays[n][k]) for n in ("second_pool_exchange_rate",
                                                 "bound_exchange_rate"))
    fb, fc = float(p.arrays["second_pool_fraction"][k]), float(p.arrays["bound_fraction"][k])
    fa = 1.0 - fb - fc
    return dt * np.array([[-(r1a + kab * fb + kac * fc), kab * fa, kac * fa],
                          [kab * fb, -(r1b + kab * fa), 0.0],
                          [kac * fc, 0.0, -(r1c + kac * fa)]])


def spread(m):
    """-2p = tr(B^2), B the traceless part: the series serves while it is below 1."""
    b = m - np.trace(m) / 3.0 * np.eye(3)
    return float(np.trace(b @ b))


def half_gap(m):
    lam = np.sort(np.linalg.eigvals(m).real)
    return 0.5 * np.diff(lam).min()


def steps(p):
    """(set, dt) of every step of every item."""
    durations = p.arrays["step_duration"].astype(np.float64)
    return [(k, dt) for k in range(p.n_sets) for dt in durations]


def with_values(p, **values):
    return p.replace(**{k: np.broadcast_to(v, p.arrays[k].shape) for k, v in values.items()})


def scaled_exchange(p, scale):
    return with_values(p, second_pool_exchange_rate=scale * p.arrays["second_pool_exchange_rate"],
                       bound_exchange_rate=scale * p.arrays["bound_exchange_rate"])


def series_case(p):
    # Slower exchange: every step in the power series.
    return scaled_exchange(p, 0.3)


def eigenvalue_case(p):
    # Both exchange rates x 40: the long steps in the eigenvalue form.
    return scaled_exchange(p, 40.0)


def bound_case(p):
    # Both exchange rates scaled per set so that -2p = 1 at the long step of
    # sequence 0: that step sits at the bound, the others on either side.
    dt = float(p.arrays["step_duration"].reshape(p.n_sequences, -1)[0].max())
    kab, kac = p.arrays["second_pool_exchange_rate"], p.arrays["bound_exchange_rate"]
    scale = []
    for k in range(p.n_sets):
        lo, hi = 0.0, 1e3
        for _ in range(60):
            mid = 0.5 * (lo + hi)
            q = with_values(p, second_pool_exchange_rate=mid * kab, bound_exchange_rate=mid * kac)
            lo, hi = (mid, hi) if spread(generator(q, k, dt)) < 1 else (lo, mid)
        scale.append(lo)
    return with_values(p, second_pool_exchange_rate=np.array(scale) * kab,
                       bound_exchange_rate=np.array(scale) * kac)


def tie_case(p):
    # No a-c exchange, so pool c's eigenvalue is -R1c; R1c is put 5e-3 / s
    # from the upper eigenvalue of the fast a-b block: a half gap of
    # 2.5e-3 dt, tied on the shorter steps of the eigenvalue form and not on
    # the longest.
    q = with_values(p, second_pool_exchange_rate=750.0, bound_exchange_rate=0.0)
    t1c = []
    for k in range(p.n_sets):
        upper = np.sort(np.linalg.eigvals(generator(q, k, 1.0)[:2, :2]).real)[-1]
        t1c.append(1000.0 / (-upper + 5e-3))
    return q.replace(bound_t1=np.array(t1c))


def transverse_k_zero_case(p):
    # Pool a's transverse rate exceeds pool b's by the a-b exchange rate
    # exactly (64 = 8 + 56 in float) and both other fractions are 0: the
    # transverse propagator's K is exactly 0 while its tangents are not. The
    # samples have a kink in f_b there, so only the identities that need no
    # differences are checked.
    return with_values(p, t2=15.625, second_pool_t2=125.0, second_pool_exchange_rate=56.0,
                       second_pool_fraction=0.0, second_pool_offset=0.0, bound_fraction=0.0,
                       second_pool_t1=300.0)


SMOOTH_CASES = {"series": series_case, "eigenvalues": eigenvalue_case, "bound": bound_case,
                "near_tie": tie_case}
BRANCH_CASES = {**SMOOTH_CASES, "transverse_k_zero": transverse_k_zero_case}


def branch_problem(name, rf):
    return BRANCH_CASES[name](make_problem(THREE_POOL, rf, ALL_OPTIONS))


def test_branch_cases_take_their_branches():
    base = make_problem(THREE_POOL, "hard", ALL_OPTIONS)
    forms = {name: np.array([spread(generator(case(base), k, dt)) for k, dt in steps(base)])
             for name, case in BRANCH_CASES.items()}
    assert np.all(forms["series"] < 1)
    for name in ("eigenvalues", "bound", "near_tie", "transverse_k_zero"):
        assert np.any(forms[name] < 1) and np.any(forms[name] >= 1), name
    assert np.abs(forms["bound"] - 1).min() < 1e-6
    tie = tie_case(base)
    gaps = np.array([half_gap(generator(tie, k, dt)) for k, dt in steps(base)])
    eigen = forms["near_tie"] >= 1
    assert np.any(eigen & (gaps < TIE_HALF_GAP)) and np.any(eigen & (gaps > TIE_HALF_GAP))
    zero = transverse_k_zero_case(base)
    for k in range(base.n_sets):
        r2a, r2b = (float(F32(1000.0) / zero.arrays[n][k]) for n in ("t2", "second_pool_t2"))
        assert r2a == r2b + float(zero.arrays["second_pool_exchange_rate"][k])


def directions(p, rng):
    """All read inputs together, then the inputs of the pools alone. An input
    at 0 (the a-c exchange of the tie case) moves by a fixed amount. Inputs
    that reach no sample (pool c's T1 without a-c exchange, the inputs of an
    empty pool) are left out alone: their pairings are rounding."""
    def tangents(names):
        t = random_tangents(p, rng, names, "read" if names is None else [])
        if "bound_exchange_rate" in t and not np.any(p.arrays["bound_exchange_rate"]):
            t["bound_exchange_rate"] = 5.0 * rng.standard_normal(p.n_sets)
        return t
    out = [("all", tangents(p.read_inputs()))]
    scale = np.abs(run_simulate(p)[:, p.acquired]).max()
    for n in POOL_INPUTS:
        t = tangents([n])
        if np.abs(run_jvp(p, t)[:, p.acquired]).max() > 1e-6 * scale:
            out.append((n, t))
    return out


@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name", BRANCH_CASES)
def test_branches_keep_the_dot_product_identity(name, rf):
    p = branch_problem(name, rf)
    rng = np.random.default_rng(3)
    c = random_cotangent(p, rng)
    grads = run_vjp(p, c)
    for label, t in directions(p, rng):
        lhs, ls = signal_pairing(p, c, run_jvp(p, t))
        rhs, rs = pairing(p, grads, t)
        assert abs(lhs - rhs) <= DOT_RTOL * (ls + rs), (label, lhs, rhs)


def assert_gradients_match_differences(p, c, grads, labelled):
    """<c, difference of the samples> against <gradient, tangent>: each sample
    of the difference is good to FD_RTOL of the largest plus FD_ATOL of the
    largest sample (derivatives.py), weighted here by |c|."""
    scale = np.abs(run_simulate(p)[:, p.acquired]).max()
    weight = np.abs(c[:, p.acquired]).sum() * np.sqrt(2)
    for label, t in labelled:
        fd, effective = fd_simulate(p, t)
        lhs, _ = signal_pairing(p, c, fd)
        rhs, _ = pairing(p, grads, effective)
        tol = weight * (FD_RTOL * np.abs(fd[:, p.acquired]).max() + FD_ATOL * scale)
        assert abs(lhs - rhs) <= tol, (label, lhs, rhs, tol)


@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name", SMOOTH_CASES)
def test_branch_gradients_match_central_differences(name, rf):
    p = branch_problem(name, rf)
    rng = np.random.default_rng(4)
    c = random_cotangent(p, rng)
    assert_gradients_match_differences(p, c, run_vjp(p, c), directions(p, rng)[:4])


@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name", BRANCH_CASES)
def test_branches_second_order_identities(name, rf):
    # The dual sweep's gradients are the reverse sweep's bit for bit, and the
    # Hessian is symmetric.
    p = branch_problem(name, rf)
    rng = np.random.default_rng(5)
    c = random_cotangent(p, rng)
    t, u = directions(p, rng)[0][1], directions(p, rng)[0][1]
    ref = run_vjp(p, c)
    grads, ht = run_vjp_jvp(p, t, c)
    for k in ref:
        np.testing.assert_array_equal(grads[k], ref[k], err_msg=k)
    _, hu = run_vjp_jvp(p, u, c)
    a, sa = pairing(p, ht, u)
    b, sb = pairing(p, hu, t)
    assert abs(a - b) <= HESSIAN_RTOL * (sa + sb), (a, b)


@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name", SMOOTH_CASES)
def test_branch_gradient_tangents_match_differences_of_vjp(name, rf):
    # Noise of the differences measured by a second step, as in the shared
    # suite.
    p = branch_problem(name, rf)
    rng = np.random.default_rng(6)
    c = random_cotangent(p, rng)
    for label, t in directions(p, rng)[:3]:
        fd, effective = fd_vjp(p, t, c)
        coarse, _ = fd_vjp(p, t, c, 2 * FD_STEP)
        grads, tans = run_vjp_jvp(p, effective, c)
        for k, want in fd.items():
            noise = 2 * np.abs(want - coarse[k]).max() + FD_ATOL * np.abs(grads[k]).max()
            err, tol = np.abs(tans[k] - want).max(), FD_RTOL * np.abs(want).max() + noise
            assert err <= tol, (label, k, err, tol)


# --- an empty bound pool ---------------------------------------------------------

BOUND_INPUTS = ("bound_fraction", "bound_exchange_rate", "bound_t1")


def empty_bound_pool(rf, opts):
    """The three-pool problem with bound fraction 0, and the same run as a
    two-pool model."""
    p = series_case(make_problem(THREE_POOL, rf, opts)).replace(bound_fraction=np.zeros(4))
    q = copy.copy(p)
    q.pool_model = TWO_POOL
    q.extents = {**p.extents, "pool_model": TWO_POOL}
    return p, q


def two_pool(function, *args):
    try:
        return function(*args)
    except NotImplementedError as e:
        pytest.skip(f"the two-pool kernel is not on this branch: {e}")


@pytest.mark.parametrize("opts", [0, ALL_OPTIONS], ids=["none", "all"])
@pytest.mark.parametrize("rf", RF_MODELS)
def test_empty_bound_pool_gives_the_two_pool_gradients(rf, opts):
    # Zc stays 0, so the a-c exchange and the bound T1 have no effect beyond
    # the rounding of the propagator; the other gradients, with their
    # tangents, are the two-pool model's up to the rounding of the
    # double-precision 3x3 propagator against the 2x2.
    p, q = empty_bound_pool(rf, opts)
    rng = np.random.default_rng(6)
    c = random_cotangent(p, rng)
    t = random_tangents(q, rng)
    grads, tans = run_vjp_jvp(p, t, c)
    # Relative sensitivities: gradient times input.
    water = np.abs(grads["t1"] * p.arrays["t1"]).max()
    for k in ("bound_t1", "bound_exchange_rate"):
        assert np.abs(grads[k] * p.arrays[k]).max() <= 1e-7 * water, k
    ref = two_pool(run_vjp, q, c)
    ref_g, ref_t = two_pool(run_vjp_jvp, q, t, c)
    for k in ref:
        if k in BOUND_INPUTS:
            continue
        for got, want, what in ((grads[k], ref[k], "gradient"), (grads[k], ref_g[k], "gradient"),
                                (tans[k], ref_t[k], "tangent")):
            tol = 1e-4 * max(np.abs(want).max(), 1e-30)
            np.testing.assert_allclose(got, want, rtol=0, atol=tol, err_msg=f"{what} of {k}")


@pytest.mark.parametrize("opts", [0, ALL_OPTIONS], ids=["none", "all"])
@pytest.mark.parametrize("rf", RF_MODELS)
def test_empty_bound_pool_gradients_match_central_differences(rf, opts):
    # The bound fraction moves off 0 on both sides (the series form serves
    # every step, so a negative fraction is as smooth as a positive one), and
    # the gradient is the derivative through f_a, the exchange and the
    # initial state.
    p, _ = empty_bound_pool(rf, opts)
    rng = np.random.default_rng(7)
    c = random_cotangent(p, rng)
    assert all(spread(generator(p, k, dt)) < 1 for k, dt in steps(p))
    every = random_tangents(p, rng)
    every["bound_fraction"] = 0.05 * rng.standard_normal(p.n_sets)
    alone = {"bound_fraction": 0.05 * rng.standard_normal(p.n_sets)}
    assert_gradients_match_differences(p, c, run_vjp(p, c), [("all", every),
                                                            ("bound_fraction", alone)])


# --- the selection table -------------------------------------------------------------

# Reverse kernels of these pool models come from branches of their own; until
# they are merged their calls may still raise NotImplementedError. Empty this
# set once they are in.
PENDING_POOL_MODELS = set()


@pytest.mark.parametrize("function", ["simulate_vjp", "simulate_vjp_jvp"])
@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pool_model", range(6))
def test_every_reverse_kernel_is_built(pool_model, rf, function):
    # real_mode 0: the real-valued and 8-lane kernels are another matter.
    p = make_problem(pool_model, rf, ALL_OPTIONS)
    rng = np.random.default_rng(8)
    c = random_cotangent(p, rng)
    try:
        if function == "simulate_vjp":
            out = [run_vjp(p, c)]
        else:
            out = list(run_vjp_jvp(p, random_tangents(p, rng), c))
    except NotImplementedError as e:
        if pool_model in PENDING_POOL_MODELS:
            pytest.skip(f"not built on this branch: {e}")
        raise
    for result in out:
        for k, v in result.items():
            assert np.all(np.isfinite(v)), k


# --- lookups at NaN positions ------------------------------------------------------

@pytest.mark.parametrize("rf", RF_MODELS)
def test_nan_lookup_positions_read_nothing_outside(rf):
    # A NaN flip angle in sequence 0 (a NaN pulse-table position, a NaN
    # saturation) and a NaN off-resonance in set 0 (a NaN lineshape
    # position at every pulse): NaN gradients where they reach, read from
    # inside the tables (the sanitizer pass watches), finite ones elsewhere.
    p = make_problem(THREE_POOL, rf, ALL_OPTIONS)
    flips = p.arrays["flip_angle"].reshape(p.n_sequences, -1).copy()
    pulses = (p.arrays["event_kind"] == RF) & (p.arrays["step_flags"] & INVERT == 0)
    flips[0, np.flatnonzero(pulses)[0]] = np.nan
    off = p.arrays["off_resonance"].copy()
    off[0] = np.nan
    rng = np.random.default_rng(9)
    c = random_cotangent(p, rng)
    t = random_tangents(p, rng)
    for name, q in (("flip_angle", p.replace(flip_angle=flips)),
                    ("off_resonance", p.replace(off_resonance=off))):
        for g in (run_vjp(q, c), *run_vjp_jvp(q, t, c)):
            if name == "flip_angle":
                rows = g["step_duration"].reshape(p.n_sequences, -1)
                assert np.isnan(rows[0]).any() and np.all(np.isfinite(rows[1:])), rf
            else:
                assert np.isnan(g["t1"][0]) and np.all(np.isfinite(g["t1"][1:])), rf
