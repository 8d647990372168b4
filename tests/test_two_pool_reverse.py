"""Reverse-mode and second-order gradients of the two-pool exchange model:
against forward mode and differences in both branches of each propagator
and at K = 0, through reductions to single-pool runs, the bound-pool rows,
and across thread counts."""

import numpy as np
import pytest

from buffers import DIFF, as_buffer, call, options
from test_jvp_exchange import (BRANCHES, EXTREMES, N_ORDERS, N_SEQ, N_SETS, REDUCTIONS, RF_MODELS,
                               SINGLE_POOL, SPINOR, TWO_POOL, case, differences, direction,
                               extreme_case, inputs_of, reads, sizes, tangents_of, tie)
from test_three_pool import ALL_OPTIONS

F32 = np.float32
BOUND_INPUTS = ("bound_fraction", "bound_exchange_rate", "bound_t1")
SECOND_POOL = ("second_pool_fraction", "second_pool_exchange_rate", "second_pool_t1",
               "second_pool_t2", "second_pool_offset")
# The two-pool cases of the forward-mode branch table, and the washout and
# underflow extremes: (overrides or extreme, one-sided in f_b).
TWO_POOL_BRANCHES = {name: (overrides, one_sided)
                     for name, (pool, overrides, one_sided) in BRANCHES.items() if pool == TWO_POOL}
CASES = {**{name: ("branch", name) for name in TWO_POOL_BRANCHES},
         **{name: ("extreme", name) for name in EXTREMES}, "plain": ("branch", None)}


def problem(name, rf, n_b1_rows=1):
    """(arrays, extents, one-sided) of a named case with every option on."""
    kind, key = CASES[name]
    one_sided = False
    if kind == "extreme":
        assert n_b1_rows == 1
        arrays, kw = extreme_case(TWO_POOL, rf, key)
    else:
        overrides, one_sided = TWO_POOL_BRANCHES[key] if key else ({}, False)
        arrays, kw = case(TWO_POOL, rf, n_b1_rows,
                          **{k: np.broadcast_to(v, N_SETS) for k, v in overrides.items()})
    kw["options"] = options(*ALL_OPTIONS)
    return arrays, kw, one_sided


def cotangent_of(kw, seed=5):
    n = N_SETS * N_SEQ * kw["n_readouts"]
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).reshape(N_SETS * N_SEQ, -1)


def _outputs(arrays, fill):
    out = {d: np.full(arrays[d].size, fill, F32) for d in DIFF}
    if SPINOR in arrays:
        out[SPINOR] = np.zeros(arrays[SPINOR].size, F32)
    return out


def _names(out, gradient, table):
    return {k + (table if k == SPINOR else gradient): v for k, v in out.items()}


def _cotangent_buffers(c):
    c = c.ravel()
    return {"signal_cotangent_re": as_buffer("signal_re", c.real),
            "signal_cotangent_im": as_buffer("signal_im", c.imag)}


def gradients_of(arrays, c, kw, n_threads=1, fill=np.nan):
    """{input or 'spinor_table': gradient} of Re sum conj(c) s."""
    n_steps, n, kw = sizes(kw)
    g = _outputs(arrays, fill)
    call("simulate_vjp", {**arrays, **_cotangent_buffers(c),
                          **_names(g, "_gradient", "_cotangent")},
         N_SETS, N_SEQ, n_steps, N_ORDERS, n, n_threads=n_threads, **kw)
    return g


def second_order(arrays, t, c, kw, n_threads=1, fill=np.nan):
    """(gradients, gradient tangents) along the tangents t."""
    n_steps, n, kw = sizes(kw)
    g, h = _outputs(arrays, fill), _outputs(arrays, fill)
    call("simulate_vjp_jvp", {**arrays, **_cotangent_buffers(c),
                              **{k + "_tangent": as_buffer(k, v) for k, v in t.items()},
                              **_names(g, "_gradient", "_cotangent"),
                              **_names(h, "_gradient_tangent", "_cotangent_tangent")},
         N_SETS, N_SEQ, n_steps, N_ORDERS, n, n_threads=n_threads, **kw)
    return g, h


def pairing(g, t):
    """<g, t> and the sum of |terms| (its rounding scale)."""
    terms = [np.ravel(g[k]).astype(np.float64) * np.ravel(v).astype(np.float64)
             for k, v in t.items()]
    return sum(x.sum() for x in terms), sum(np.abs(x).sum() for x in terms)


def signal_pairing(c, s):
    terms = (np.conj(c) * s).real
    return terms.sum(), np.abs(terms).sum()


# --- reverse against forward mode ---------------------------------------------------

@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name, rows", [*((n, 1) for n in CASES), ("plain", 2)])
def test_dot_product_identity(name, rows, rf):
    # <c, J t> from simulate_jvp equals <J^T c, t> from simulate_vjp for all
    # inputs together and for each alone; both sides are float32 sums of the
    # same terms, so 1e-4 of the sum of |terms| is rounding with a margin.
    arrays, kw, _ = problem(name, rf, rows)
    c = cotangent_of(kw)
    g = gradients_of(arrays, c, kw)
    every = inputs_of(rf)
    failures = []
    for i, names in enumerate([every, *([n] for n in every)]):
        t = direction(arrays, names, seed=i)
        lhs, ls = signal_pairing(c, tangents_of(arrays, t, kw))
        rhs, rs = pairing(g, t)
        if not abs(lhs - rhs) <= 1e-4 * (ls + rs) + 1e-7:
            failures.append(f"{names if i else 'all'}: {lhs:.7g} against {rhs:.7g}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("opts", ["none", "all"])
@pytest.mark.parametrize("rf", RF_MODELS)
def test_gradients_match_central_differences(rf, opts):
    # Each input's gradient along its direction against the difference of
    # the loss over two forward runs; the sample differences of h = 1e-2 are
    # good to about 2e-3 of their size (test_jvp_exchange), so the loss to
    # that share of its sum of |terms|.
    arrays, kw = case(TWO_POOL, rf)
    bits = ALL_OPTIONS if opts == "all" else ()
    kw["options"] = options(*bits)
    c = cotangent_of(kw)
    g = gradients_of(arrays, c, kw)
    # An input whose bit is clear is not read: its gradient is the one at
    # the neutral value, which the dot-product identity checks.
    for i, name in enumerate(n for n in inputs_of(rf) if reads(TWO_POOL, rf, n, bits)):
        t = direction(arrays, [name], seed=i)
        ref, scale = signal_pairing(c, differences(arrays, t, kw))
        got, _ = pairing(g, t)
        assert abs(got - ref) <= 2e-3 * scale + 1e-4, (name, got, ref)
        assert abs(ref) > 1e-4, name
    for name in BOUND_INPUTS:
        assert np.all(g[name] == 0), name


# --- second order ---------------------------------------------------------------------

def vjp_differences(arrays, t, c, kw, h, one_sided):
    def moved(sign):
        out = dict(arrays)
        for k, v in t.items():
            out[k] = as_buffer(k, arrays[k].astype(np.float64) + sign * h * v)
        return {k: v.astype(np.float64) for k, v in gradients_of(out, c, kw).items()}
    if one_sided:
        a, b, z = moved(1.0), moved(2.0), moved(0.0)
        return {k: (4 * a[k] - b[k] - 3 * z[k]) / (2 * h) for k in a}
    a, b = moved(1.0), moved(-1.0)
    return {k: (a[k] - b[k]) / (2 * h) for k in a}


@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name", CASES)
def test_second_order(name, rf):
    arrays, kw, one_sided = problem(name, rf)
    c = cotangent_of(kw)
    t = direction(arrays, inputs_of(rf), seed=1)
    u = direction(arrays, inputs_of(rf), seed=2)
    if one_sided:
        # The derivative from f_b >= 0; |v| has its own kink at v = 0.
        for d in (t, u):
            d["second_pool_fraction"] = np.abs(d["second_pool_fraction"])
            d["velocity"] = np.zeros_like(d["velocity"])
    g, ht = second_order(arrays, t, c, kw)
    _, hu = second_order(arrays, u, c, kw)
    # The gradients are the reverse sweep's own, value for value.
    ref = gradients_of(arrays, c, kw)
    for k in ref:
        np.testing.assert_array_equal(g[k], ref[k], err_msg=k)
    # Gradient tangents against differences of the reverse run: a gradient
    # sums many float32 terms, so twice what the steps h and 2h disagree by
    # (rounding and truncation both) is allowed on top of 2e-3 of its size.
    # Just above a series bound the closed forms divide float32 differences
    # of nearly equal exponentials by powers of s ~ 1e-6: their second
    # derivatives lose their digits there (as 1 / gap^2), so those cases keep
    # only the exact checks.
    if not name.endswith("near_bound"):
        fine = vjp_differences(arrays, t, c, kw, 1e-2, one_sided)
        coarse = vjp_differences(arrays, t, c, kw, 2e-2, one_sided)
        for k, want in fine.items():
            noise = 2 * np.abs(want - coarse[k]).max() + 2e-3 * np.abs(want).max() + 1e-5
            np.testing.assert_allclose(ht[k], want, rtol=0, atol=noise, err_msg=k)
        # <u, H t> = <t, H u>
        a, sa = pairing(ht, u)
        b, sb = pairing(hu, t)
        assert abs(a - b) <= 3e-4 * (sa + sb), (a, b)
    for k in BOUND_INPUTS:
        assert np.all(g[k] == 0) and np.all(ht[k] == 0), k


# --- reductions to the single pool ----------------------------------------------

def single_pool_view(grads, name):
    """The two-pool gradients as those of the single pool they reduce to:
    with identical pools t1 and t2 act on both pools."""
    shared = [d for d in DIFF if d not in SECOND_POOL and d not in BOUND_INPUTS]
    out = {d: np.asarray(grads[d], np.float64) for d in shared}
    if name.startswith("identical_pools"):
        out["t1"] = out["t1"] + grads["second_pool_t1"]
        out["t2"] = out["t2"] + grads["second_pool_t2"]
    if SPINOR in grads:
        out[SPINOR] = np.asarray(grads[SPINOR], np.float64)
    return out


def assert_close(got, ref, what):
    # Two runs that round differently (complex exponentials against expf),
    # by a few float steps per step of each state.
    for k, want in ref.items():
        tol = 2e-5 + 2e-4 * np.abs(want).max()
        np.testing.assert_allclose(got[k], want, rtol=0, atol=tol, err_msg=f"{what}: {k}")


TWO_POOL_REDUCTIONS = {n: r for n, r in REDUCTIONS.items() if r[0] == TWO_POOL}


@pytest.mark.parametrize("opts", ["off_resonance", "all"])
@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("name", TWO_POOL_REDUCTIONS)
def test_reductions(name, rf, opts):
    # The Hessian of the reduced model is J^T H J, J the embedding of its
    # inputs: with the tangents tied the same way, gradient tangents reduce
    # as the gradients do.
    _, overrides, ties, reference = TWO_POOL_REDUCTIONS[name]
    arrays, kw = case(TWO_POOL, rf, **{k: np.broadcast_to(v, N_SETS) for k, v in overrides.items()})
    kw["options"] = options(*(ALL_OPTIONS if opts == "all" else (opts,)))
    single = dict(kw, pool_model=reference)
    c = cotangent_of(kw)
    t = tie(direction(arrays, inputs_of(rf)), **ties)
    g, h = second_order(arrays, t, c, kw)
    g1, h1 = second_order(arrays, t, c, single)
    assert_close(single_pool_view(g, name), single_pool_view(g1, ""), "gradients")
    assert_close(single_pool_view(h, name), single_pool_view(h1, ""), "gradient tangents")
    assert max(np.abs(v).max() for v in g1.values()) > 1e-2


@pytest.mark.parametrize("rows", [1, 3])
@pytest.mark.parametrize("rf", RF_MODELS)
def test_bound_pool_rows_stay_zero(rf, rows):
    # The bound-pool slot rows are never written: their gradients come out 0
    # whatever the arrays held, and every other gradient is finite.
    arrays, kw = case(TWO_POOL, rf, n_b1_rows=min(rows, 2))
    if rows == 3:
        kw["n_b1_rows"] = 3
        for k in ("b1_scale", "phase_offset"):
            arrays[k] = as_buffer(k, np.resize(arrays[k], 3 * N_SETS))
    kw["options"] = options(*ALL_OPTIONS)
    c = cotangent_of(kw)
    g = gradients_of(arrays, c, kw, fill=np.nan)
    g2, h2 = second_order(arrays, direction(arrays, inputs_of(rf) + list(BOUND_INPUTS)), c, kw)
    for out in (g, g2, h2):
        for k in BOUND_INPUTS:
            assert np.all(out[k] == 0), k
        assert all(np.all(np.isfinite(v)) for v in out.values())


# --- threads --------------------------------------------------------------------------

@pytest.mark.parametrize("rf", RF_MODELS)
def test_thread_counts(rf):
    # The reverse functions sum their scratch in blocks fixed by the run's
    # extents: every thread count gives the one-thread bits, the spinor-table
    # cotangent included where both sequences read the same entries.
    arrays, kw = case(TWO_POOL, rf)
    kw["options"] = options(*ALL_OPTIONS)
    if rf == "spinor_table":
        rows = arrays["spinor_row"].reshape(N_SEQ, -1)
        arrays["spinor_row"] = as_buffer("spinor_row", np.tile(rows[:1], (N_SEQ, 1)))
    c = cotangent_of(kw)
    one = gradients_of(arrays, c, kw)
    for n in (2, 3, 6):
        many = gradients_of(arrays, c, kw, n_threads=n)
        for k in one:
            np.testing.assert_array_equal(many[k], one[k], err_msg=f"{k}, {n} threads")
    t = direction(arrays, inputs_of(rf))
    ref = second_order(arrays, t, c, kw)
    for n in (2, 3, 6):
        got = second_order(arrays, t, c, kw, n)
        for i in range(2):
            for k in ref[i]:
                np.testing.assert_array_equal(got[i][k], ref[i][k], err_msg=f"{k}, {n} threads")


def test_nan_pulse_table_position_reads_nothing_outside():
    # A NaN flip angle gives a NaN lookup position: NaN gradients from that
    # sequence, read from inside the table (the sanitizer pass watches), and
    # the other sequence's step gradients untouched by it.
    arrays, kw = case(TWO_POOL, "pulse_table")
    kw["options"] = options(*ALL_OPTIONS)
    flips = arrays["flip_angle"].reshape(N_SEQ, -1).copy()
    first = np.flatnonzero(flips[0])[0]
    flips[0, first] = np.nan
    arrays["flip_angle"] = as_buffer("flip_angle", flips)
    c = cotangent_of(kw)
    t = direction(arrays, inputs_of("pulse_table"))
    t["flip_angle"] = np.nan_to_num(t["flip_angle"])
    for g in (gradients_of(arrays, c, kw), *second_order(arrays, t, c, kw)):
        rows = g["step_duration"].reshape(N_SEQ, -1)
        assert np.isnan(rows[0, :first + 1]).any() and np.all(np.isfinite(rows[1]))


@pytest.mark.parametrize("n_threads", [1, 4])
@pytest.mark.parametrize("n_orders", [2**62, 2**40])
@pytest.mark.parametrize("function", ["simulate_vjp", "simulate_vjp_jvp"])
def test_unallocatable_state_raises_memory_error(function, n_orders, n_threads):
    # Tape and state sizes overflow or cannot be had: MemoryError, and the
    # next call runs.
    arrays, kw = case(TWO_POOL, "hard")
    n_steps, n, kw = sizes(kw)
    c = cotangent_of(dict(n_readouts=n))
    out = {k + "_gradient": v for k, v in _outputs(arrays, 0.0).items()}
    with pytest.raises(MemoryError):
        call(function, {**arrays, **_cotangent_buffers(c), **out}, N_SETS, N_SEQ, n_steps,
             n_orders, n, n_threads=n_threads, **kw)
    arrays, kw = case(TWO_POOL, "hard")
    assert all(np.all(np.isfinite(v)) for v in gradients_of(arrays, c, kw, n_threads).values())
