"""Reverse and second-order runs of the tabulated pool models beyond the
shared derivative suite: the pool-table cotangent lands in the block of its
own work item, tables made of the single-pool and bound-pool propagators
give those models' gradients, the cotangent buffers take additions only
inside their blocks, and every derivative layer count of both models."""

import copy

import numpy as np
import pytest

import test_derivatives as suite
from buffers import DIFF, as_buffer
from derivatives import (ALL_OPTIONS, RF_MODELS, SEQUENCE_INPUTS, make_problem, output_arrays,
                         pairing, random_cotangent, random_tangents, run_jvp, run_simulate,
                         run_vjp, run_vjp_jvp, signal_pairing)
from pool_tables import PoolTable, expm

DOT_RTOL = suite.DOT_RTOL


# ------------------------------------------------------------ block addressing

@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pm", [4, 5])
def test_each_item_adds_only_into_its_own_block(pm, rf):
    # Three sets, four sequences: items t and t + 3 share a set but not a
    # block. A cotangent on one item alone reaches only that item's block of
    # the pool-table cotangent (and of its tangent), and that block alone
    # gives the item's part of the dot-product identity.
    p = make_problem(pm, rf, ALL_OPTIONS, n_sets=3, n_sequences=4)
    rng = np.random.default_rng(61)
    full = random_cotangent(p, rng)
    tangent = random_tangents(p, rng, [], ["pool_table"])
    sdot = run_jvp(p, tangent)
    R = p.pool.R
    for t in (1, 4, 7, 11):
        c = np.zeros_like(full)
        c[t] = full[t]
        grads = run_vjp(p, c)
        blocks = grads["pool_table"].reshape(p.n_items, R)
        assert np.all(np.delete(blocks, t, axis=0) == 0), t
        assert np.any(blocks[t] != 0), t
        lhs, lscale = signal_pairing(p, c, sdot)
        rhs, rscale = pairing(p, grads, tangent)
        assert abs(lhs - rhs) <= DOT_RTOL * (lscale + rscale), (t, lhs, rhs)
        _, tans = run_vjp_jvp(p, random_tangents(p, rng), c)
        tblocks = tans["pool_table"].reshape(p.n_items, R)
        assert np.all(np.delete(tblocks, t, axis=0) == 0), t
        assert np.any(tblocks[t] != 0), t


# ------------------------------------------------------------ write rules

@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pm", [4, 5])
def test_table_cotangents_add_to_the_callers_content_and_nothing_beyond(pm, rf):
    # Each cotangent buffer is given with the caller's content and a guard
    # tail past its end: the run adds its cotangent to the content and leaves
    # the tail alone.
    p = make_problem(pm, rf, ALL_OPTIONS)
    rng = np.random.default_rng(62)
    c, t = random_cotangent(p, rng), random_tangents(p, rng)
    guard = np.float32(-777.25)

    def guarded(ref):
        content = {k: rng.standard_normal(v.size).astype(np.float32)
                   for k, v in ref.items() if k in ("pool_table", "spinor_table")}
        tables = {k: as_buffer(k, np.concatenate([v, np.full(16, guard, np.float32)]))
                  for k, v in content.items()}
        return content, tables

    def check(got, ref, content, tables):
        for k, start in content.items():
            n = start.size
            np.testing.assert_array_equal(tables[k][n:], guard, err_msg=k)
            tol = 1e-5 * max(np.abs(start).max(), np.abs(ref[k]).max())
            np.testing.assert_allclose(tables[k][:n], start + ref[k], rtol=0, atol=tol,
                                       err_msg=k)

    ref = run_vjp(p, c)
    content, tables = guarded(ref)
    out = output_arrays(p)
    out.update(tables)
    check(run_vjp(p, c, outputs=out), ref, content, tables)

    ref2 = run_vjp_jvp(p, t, c)
    outs = []
    for i in range(2):
        content_i, tables_i = guarded(ref2[i])
        o = output_arrays(p)
        o.update(tables_i)
        outs.append((o, content_i, tables_i))
    run_vjp_jvp(p, t, c, outputs=outs[0][0], output_tangents=outs[1][0])
    for i in range(2):
        check(outs[i][0], ref2[i], outs[i][1], outs[i][2])


# ------------------------------------------------------------ derivative layers

LAYER_CASES = [(pm, rf, layers) for pm in (4, 5) for rf in RF_MODELS for layers in (1, 2, 3)]


@pytest.mark.parametrize("pm, rf, layers", LAYER_CASES)
def test_every_layer_count(pm, rf, layers):
    # The shared suite's tight checks with one, two and three layers: one
    # layer has no duration chain, two give the first-order chain, three
    # also move the chain's own term with the step duration.
    c = (pm, rf, "all", 1, layers, False, 4, 3)
    suite.test_dot_product_identity(c)
    suite.test_vjp_jvp_matches_differences_of_vjp(c)
    suite.test_hessian_is_symmetric(c)


# ------------------------------------------------------------ reductions

def _generators(pm, a, k):
    """(m0, longitudinal generator, transverse generator) of set k of a
    single-pool (pm 0) or bound-pool (pm 1) input set `a` as a tabulated
    model: water pool 0 is the model's water pool, water pool 1 is empty (m0
    0, coupled to nothing), the bound pool is the last compartment."""
    rate = lambda name: 1000.0 / float(a[name][k])
    r1, r2 = rate("t1"), rate("t2")
    if pm == 0:
        return np.array([1.0, 0.0]), np.diag([-r1, -1.0]), np.diag([-r2, -1.0]).astype(complex)
    f, kx, r1b = float(a["bound_fraction"][k]), float(a["bound_exchange_rate"][k]), rate("bound_t1")
    lon = np.array([[-(r1 + kx * f), 0.0, kx * (1 - f)],
                    [0.0, -1.0, 0.0],
                    [kx * f, 0.0, -(r1b + kx * (1 - f))]])
    return np.array([1 - f, 0.0, f]), lon, np.diag([-r2, -1.0]).astype(complex)


CHAINED = {0: ("t1", "t2"), 1: ("t1", "t2", "bound_fraction", "bound_exchange_rate", "bound_t1")}


def _table(p, params=None):
    """One block per (sequence, step) from the step's duration, layer 1 its
    derivative in the duration; `params` (float64) replace inputs of p. The
    records are kept in double precision (the caller rounds them)."""
    a = {**p.arrays, **(params or {})}
    durations = p.arrays["step_duration"].astype(np.float64)
    table = PoolTable(p.n_sets, 2, durations.size, n_layers=2, bound=p.pool_model == 1)
    data = np.zeros(table.data.size)
    nZ, n = table.nZ, table.n

    def put(at, lo, rec, tr):
        data[at:at + nZ * nZ] = lo.ravel()
        data[at + nZ * nZ:at + nZ * (nZ + 1)] = rec
        data[at + nZ * (nZ + 1):at + table.S:2] = tr.real.ravel()
        data[at + nZ * (nZ + 1) + 1:at + table.S:2] = tr.imag.ravel()

    for k in range(p.n_sets):
        m0, lon, tra = _generators(p.pool_model, a, k)
        data[k * table.R:k * table.R + nZ] = m0
        for b, dt in enumerate(durations):
            lo, tr = expm(lon * dt).real, expm(tra * dt)
            put(table.block_start(k, b), lo, lo @ m0, tr)
            put(table.block_start(k, b, 1), lon @ lo, lon @ lo @ m0, tra @ tr)
    table.data = data
    return table


def _tabulated(p):
    q = copy.copy(p)
    table = _table(p)
    q.pool_model = 5 if p.pool_model == 1 else 4
    q.pool = table
    q.extents = {**p.extents, **table.extents()}
    return q.replace(pool_table=table.data, pool_block=np.arange(table.n_blocks))


def _table_chain(p, name, direction, h=1e-4):
    """The pool-table direction (m0 and layer 0; layer 1 has no first-order
    cotangent) that moving `name` along `direction` makes, by central
    differences of the double-precision table."""
    x = p.arrays[name].astype(np.float64)
    d = np.asarray(direction, np.float64)
    up = _table(p, {name: x + h * d}).data
    down = _table(p, {name: x - h * d}).data
    return (up - down) / (2 * h)


@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pm", [0, 1])
def test_a_table_of_a_models_propagators_gives_its_gradients(pm, rf):
    # The tabulated run of a single-pool or bound-pool table is that model's
    # run, so its gradients are the model's: the shared inputs directly, the
    # relaxation and exchange inputs through the table's cotangent, the step
    # duration through the table's derivative layer. Each input's gradient is
    # held against the model's forward mode along two random directions, and
    # against the model's own gradients where its reverse kernel is built;
    # the table is the model's propagators rounded to float32, so both runs
    # agree to rounding and the dot-product tolerance holds.
    p = make_problem(pm, rf, ALL_OPTIONS, n_sets=2, n_sequences=2)
    q = _tabulated(p)
    s_p, s_q = run_simulate(p), run_simulate(q)
    scale = np.abs(s_p[:, p.acquired]).max()
    np.testing.assert_allclose(s_q[:, p.acquired], s_p[:, p.acquired], rtol=0,
                               atol=2e-5 * scale)
    rng = np.random.default_rng(63)
    c = random_cotangent(p, rng)
    grads = run_vjp(q, c)
    try:
        reference = run_vjp(p, c)
    except NotImplementedError:
        reference = None  # the model's reverse kernel is not built
    failures = []
    for name in (*p.read_inputs(), *p.read_tables()):
        for _ in range(2):
            t = random_tangents(p, rng, [name] if name in DIFF else [],
                                [name] if name not in DIFF else [])
            lhs, lscale = signal_pairing(p, c, run_jvp(p, t))
            if name in CHAINED[pm]:
                rhs, rscale = pairing(q, grads, {"pool_table": _table_chain(p, name, t[name])})
            else:
                rhs, rscale = pairing(q, grads, t)
            if not abs(lhs - rhs) <= DOT_RTOL * (lscale + rscale):
                failures.append(f"{name}: model {lhs:.7g}, table {rhs:.7g}")
        if reference is not None and name not in CHAINED[pm]:
            want = reference[name]
            tol = 2e-4 * np.abs(want).max()
            if not np.abs(grads[name] - want).max() <= tol:
                failures.append(f"{name}: gradients differ by {np.abs(grads[name] - want).max():.3g}")
    assert not failures, "\n".join(failures)


# ------------------------------------------------------------ resources

@pytest.mark.parametrize("function", ["simulate_vjp", "simulate_vjp_jvp"])
@pytest.mark.parametrize("change,error,message", [
    (dict(n_orders=1 << 60), MemoryError, None),
    (dict(n_pool_blocks=2**40, n_pool_layers=2**40), ValueError, "^invalid EPG buffer dimensions$"),
], ids=["orders", "extents"])
@pytest.mark.parametrize("pm", [4, 5])
def test_impossible_sizes_are_refused(pm, change, error, message, function):
    # The tape and state sizes are formed with overflow checks: an impossible
    # size is a MemoryError, never a wrapped one. A pool table of impossible
    # extents is refused before anything runs.
    p = copy.copy(make_problem(pm, "pulse_table", ALL_OPTIONS))
    if "n_orders" in change:
        p.n_orders = change["n_orders"]
    else:
        p.extents = {**p.extents, **change}
    c = random_cotangent(p, np.random.default_rng(64))
    with pytest.raises(error, match=message):
        if function == "simulate_vjp":
            run_vjp(p, c)
        else:
            run_vjp_jvp(p, random_tangents(p, np.random.default_rng(65)), c)
