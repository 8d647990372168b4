"""The real-valued derivative kernels (real_mode 1, single pool) against
their complex single-pool counterparts, their 8-lane batches against the
scalar real kernels (QUORVANE_REAL_SCALAR=1 in a subprocess: the setting is
read once per process), and the rules that choose between them. The shared
suite (test_derivatives.py -k real) checks them against differences, by the
dot-product identity and by the symmetry of the Hessian."""

import copy
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

from derivatives import (_input_arrays, REAL_OPTIONS, REAL_READ, make_problem, option_bits, random_cotangent,
                         random_tangents, run_jvp, run_vjp, run_vjp_jvp)

HERE = os.path.dirname(os.path.abspath(__file__))
ALL_BUT_DIFFUSION = option_bits(*REAL_OPTIONS[1:])
# Float32 runs of ~30 steps: the complex kernels group a few products and
# sums differently from the real-valued ones, a few ulp per step on values
# of order one; gradients sum many such terms. 2e-5 of the largest entry
# leaves a decade over the measured differences (below 2e-6).
RTOL = 2e-5


def problem(n_sets, n_sequences, options, diffusion=None, seed=0):
    p = make_problem(0, "hard", options, n_sets=n_sets, n_sequences=n_sequences, seed=seed,
                     real_mode=True)
    if diffusion is not None:
        p = p.replace(diffusion=diffusion)
    return p


def complex_twin(p):
    """The same call on the complex single-pool kernels."""
    q = copy.copy(p)
    q.extents = {**p.extents, "real_mode": 0}
    return q


def close(got, want, what):
    tol = RTOL * max(np.nanmax(np.abs(want)), 1e-30)
    np.testing.assert_allclose(got, want, rtol=0, atol=tol, err_msg=what)


def results(p, seed=1):
    """Sample tangents, gradients, and gradients with their tangents, of one
    random direction and cotangent."""
    rng = np.random.default_rng(seed)
    t, c = random_tangents(p, rng), random_cotangent(p, rng)
    g2, t2 = run_vjp_jvp(p, t, c)
    return {"jvp": run_jvp(p, t), "vjp": run_vjp(p, c), "vjp_jvp": g2, "vjp_jvp_tangent": t2}


# Sizes and options: the scalar kernels (4 x 3, and with diffusion every
# size), by set (9 and 11 sets), by sequence (9 and 10 sequences), with
# absent lanes wherever a count is not a multiple of 8.
CASES = [(4, 3, "all"), (4, 3, "all_but_diffusion"), (9, 3, "all"), (9, 3, "all_but_diffusion"),
         (3, 9, "all_but_diffusion"), (11, 10, "all_but_diffusion"), (2, 17, "none"),
         (16, 2, "all_but_diffusion")]
OPTIONS = {"none": 0, "all": option_bits(*REAL_OPTIONS), "all_but_diffusion": ALL_BUT_DIFFUSION}


def case_problem(case):
    n_sets, n_sequences, opts = case
    return problem(n_sets, n_sequences, OPTIONS[opts])


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{c[0]}x{c[1]}-{c[2]}")
def test_real_kernels_equal_the_complex_kernels(case):
    p = case_problem(case)
    got, want = results(p), results(complex_twin(p))
    acq = p.acquired
    # Every sample tangent is (+0.0, the tangent of the imaginary part).
    s = got["jvp"][:, acq]
    assert np.all(s.real == 0)
    close(s.imag, want["jvp"][:, acq].imag, "sample tangents")
    for part in ("vjp", "vjp_jvp", "vjp_jvp_tangent"):
        for name in REAL_READ:
            close(got[part][name], want[part][name], f"{part}: {name}")
        for name in set(got[part]) - set(REAL_READ):
            assert np.all(got[part][name] == 0), f"{part}: {name}"


def test_the_real_part_of_the_cotangent_plays_no_part():
    p = problem(9, 9, ALL_BUT_DIFFUSION)
    rng = np.random.default_rng(3)
    c = random_cotangent(p, rng)
    t = random_tangents(p, rng)
    other = c.imag * 1j + 5.0 * rng.standard_normal(c.shape)
    for q in (p, p.replace(diffusion=np.full(9, 1.5))):
        ref = run_vjp(q, c)
        for name, g in run_vjp(q, other).items():
            np.testing.assert_array_equal(g, ref[name], err_msg=name)
        ref2 = run_vjp_jvp(q, t, c)
        for i, part in enumerate(run_vjp_jvp(q, t, other)):
            for name, g in part.items():
                np.testing.assert_array_equal(g, ref2[i][name], err_msg=name)


# ------------------------------------------------------------ lanes and scalar

def _dump_results(runs):
    """Entry of the subprocess: the results of every run, pickled to stdout."""
    out = [results(_run_problem(s)) for s in runs]
    sys.stdout.buffer.write(pickle.dumps(out))


def in_subprocess(runs, value):
    """results(...) of every run, computed in a fresh interpreter with
    QUORVANE_REAL_SCALAR set to `value`."""
    env = {**os.environ, "QUORVANE_REAL_SCALAR": value}
    code = ("import sys; sys.path.insert(0, %r); import test_real_derivatives as t; "
            "t._dump_results(%r)" % (HERE, runs))
    done = subprocess.run([sys.executable, "-c", code], env=env, cwd=HERE, capture_output=True,
                          check=True)
    return pickle.loads(done.stdout)


# A run: (n_sets, n_sequences, options name, change of the diffusion inputs).
def _run_problem(run):
    n_sets, n_sequences, opts, change = run
    p = problem(n_sets, n_sequences, OPTIONS[opts])
    d = p.arrays["diffusion"].copy()
    if change == "negative_zero":
        d[:] = -0.0
    elif change == "nan":
        d[n_sets - 1] = np.nan
    elif change == "tiny":
        d[0] = 1e-30
    if change != "none":
        p = p.replace(diffusion=d)
    return p



def assert_same(a, b, exact, what):
    for part in a:
        x, y = a[part], b[part]
        names = x.keys() if isinstance(x, dict) else [None]
        for name in names:
            u, v = (x, y) if name is None else (x[name], y[name])
            if exact:
                np.testing.assert_array_equal(u, v, err_msg=f"{what}: {part} {name}")
            else:
                close(u, v, f"{what}: {part} {name}")


LANE_RUNS = [(9, 3, "all_but_diffusion", "none"), (3, 9, "all_but_diffusion", "none"),
              (11, 10, "all_but_diffusion", "none"), (2, 17, "none", "none"),
              (16, 2, "none", "none"), (11, 10, "none", "negative_zero")]


@pytest.fixture(scope="module")
def scalar_runs():
    return in_subprocess(LANE_RUNS, "1")


@pytest.mark.parametrize("i", range(len(LANE_RUNS)),
                         ids=["%dx%d-%s-%s" % s for s in LANE_RUNS])
def test_lane_kernels_equal_the_scalar_kernels(i, scalar_runs):
    # The lanes run the scalar arithmetic lane by lane; only the order of
    # the sums across lanes (one sequence's step gradients over eight sets,
    # one set's gradients over eight sequences) may differ.
    got = results(_run_problem(LANE_RUNS[i]))
    assert_same(got, scalar_runs[i], False, "lanes against scalar")
    np.testing.assert_array_equal(got["jvp"], scalar_runs[i]["jvp"])


# Which runs take the lane kernels: (run, vjp takes vjp_real_lanes,
# vjp_jvp takes vjp_jvp_real_lanes). With ten or more sets (sequences) the
# lanes add a group's sum where the scalar kernel adds term by term, so the
# last bits show which kernel ran.
SELECTION = [
    ((11, 10, "none", "none"), True, True),
    ((11, 10, "none", "negative_zero"), True, True),
    ((11, 10, "none", "tiny"), False, False),
    ((11, 10, "none", "nan"), False, False),
    ((11, 10, "none", "tangent"), True, False),   # vjp reads no tangent
    ((11, 10, "none", "nan_tangent"), True, False),
    ((7, 10, "none", "none"), False, True),
    ((11, 7, "none", "none"), True, False),
]


def _selection_results(run):
    p = _run_problem(run)
    rng = np.random.default_rng(1)
    t, c = random_tangents(p, rng), random_cotangent(p, rng)
    if run[3] == "tangent":
        t["diffusion"] = np.zeros(p.n_sets)
        t["diffusion"][2] = 1e-3
    elif run[3] == "nan_tangent":
        t["diffusion"] = np.zeros(p.n_sets)
        t["diffusion"][0] = np.nan
    return run_vjp(p, c), run_vjp_jvp(p, t, c)


def _dump_selection(runs):
    sys.stdout.buffer.write(pickle.dumps([_selection_results(s) for s in runs]))


def selection_in_subprocess(value):
    env = {**os.environ, "QUORVANE_REAL_SCALAR": value}
    code = ("import sys; sys.path.insert(0, %r); import test_real_derivatives as t; "
            "t._dump_selection(%r)" % (HERE, [s for s, _, _ in SELECTION]))
    done = subprocess.run([sys.executable, "-c", code], env=env, cwd=HERE, capture_output=True,
                          check=True)
    return pickle.loads(done.stdout)


@pytest.fixture(scope="module")
def forced_scalar():
    return selection_in_subprocess("1")


def _differs(a, b):
    return any(not np.array_equal(a[n], b[n], equal_nan=True) for n in a)


@pytest.mark.parametrize("i", range(len(SELECTION)),
                         ids=["%dx%d-%s-%s" % s[0] for s in SELECTION])
def test_lane_selection(i, forced_scalar):
    if os.environ.get("QUORVANE_REAL_SCALAR", "").startswith("1"):
        pytest.skip("this process runs the scalar kernels throughout")
    run, vjp_lanes, vjp_jvp_lanes = SELECTION[i]
    vjp, (g2, t2) = _selection_results(run)
    s_vjp, (s_g2, s_t2) = forced_scalar[i]
    assert _differs(vjp, s_vjp) == vjp_lanes
    assert (_differs(g2, s_g2) or _differs(t2, s_t2)) == vjp_jvp_lanes


def test_only_a_leading_one_forces_the_scalar_kernels(forced_scalar):
    # '0' and ' 1' leave the lanes allowed: the same bits as this process.
    if os.environ.get("QUORVANE_REAL_SCALAR", "").startswith("1"):
        pytest.skip("this process runs the scalar kernels throughout")
    for value in ("0", " 1"):
        other = selection_in_subprocess(value)
        here = _selection_results(SELECTION[0][0])
        assert not _differs(other[0][0], here[0])
        assert not _differs(other[0][1][0], here[1][0])
    assert _differs(forced_scalar[0][0], _selection_results(SELECTION[0][0])[0])


def test_absent_lanes_write_nothing():
    # Sample tangents of 9 sets or 9 sequences: the arrays' tails stay.
    for n_sets, n_seq in ((9, 3), (3, 9)):
        p = problem(n_sets, n_seq, ALL_BUT_DIFFUSION)
        n = p.n_items * p.n_readouts
        raw = tuple(np.full(n + 64, 7.0, np.float32) for _ in range(2))
        t = random_tangents(p, np.random.default_rng(4))
        p.call("simulate_jvp", {**_input_arrays(t, "_tangent"), "signal_re": raw[0],
                                "signal_im": raw[1]})
        assert np.all(raw[0][n:] == 7.0) and np.all(raw[1][n:] == 7.0)
        ref = run_jvp(p, t)
        np.testing.assert_array_equal(raw[1][:n].reshape(ref.shape)[:, p.acquired],
                                      ref.imag[:, p.acquired])


def test_two_b1_rows_keep_the_sums_in_the_general_layout():
    # Outside the valid calls (one B1 row) the six sums go to the rows of
    # their inputs, B1 row 0; the second row's B1 gradient stays 0.
    p = problem(9, 9, ALL_BUT_DIFFUSION)
    q = p.replace(b1_scale=np.tile(p.arrays["b1_scale"], 2),
                  phase_offset=np.tile(p.arrays["phase_offset"], 2),
                  b1_row=np.zeros(p.n_steps))
    q.extents = {**p.extents, "n_b1_rows": 2}
    for diffusion in (0.0, 1.5):
        pd = p.replace(diffusion=np.full(9, diffusion))
        qd = q.replace(diffusion=np.full(9, diffusion))
        rng = np.random.default_rng(6)
        c, t = random_cotangent(p, rng), random_tangents(p, rng)
        one, two = run_vjp(pd, c), run_vjp(qd, c)
        (g1, t1), (g2, t2) = run_vjp_jvp(pd, t, c), run_vjp_jvp(qd, t, c)
        for a, b in ((one, two), (g1, g2), (t1, t2)):
            for name in REAL_READ:
                want = a[name]
                if name == "b1_scale":
                    want = np.concatenate([want, np.zeros(9, np.float32)])
                np.testing.assert_array_equal(b[name], want, err_msg=name)


@pytest.mark.parametrize("function", ["jvp", "vjp", "vjp_jvp"])
@pytest.mark.parametrize("n_sets,n_sequences", [(3, 3), (9, 3), (3, 9)])
def test_impossible_state_sizes_raise_memory_error(function, n_sets, n_sequences):
    # Scalar and lane kernels alike: the state arrays' sizes are checked
    # before anything is allocated.
    p = copy.copy(problem(n_sets, n_sequences, 0))
    p.n_orders = 2**62
    rng = np.random.default_rng(8)
    t, c = random_tangents(p, rng), random_cotangent(p, rng)
    run = {"jvp": lambda: run_jvp(p, t), "vjp": lambda: run_vjp(p, c),
           "vjp_jvp": lambda: run_vjp_jvp(p, t, c)}[function]
    with pytest.raises(MemoryError):
        run()


@pytest.mark.parametrize("function", ["simulate_vjp", "simulate_vjp_jvp"])
@pytest.mark.parametrize("n_sets, n_sequences", [(4, 3), (9, 9)])
def test_a_spinor_table_beside_the_real_kernels_is_left_alone(function, n_sets, n_sequences):
    # The real-valued kernels read neither the table nor spinor_row, and the
    # call does not check rows they never read: rows far below zero (and a
    # cotangent to add into) must not be followed anywhere.
    from buffers import as_buffer, spinor_table
    p = make_problem(0, "hard", ALL_BUT_DIFFUSION, n_sets=n_sets, n_sequences=n_sequences,
                     real_mode=True)
    rows = np.full(p.n_sequences * p.n_steps, -2_000_000_000, np.int32)
    rows[1] = 1
    table = spinor_table(np.ones((2, n_sets)), np.zeros((2, n_sets)))
    q = p.replace(spinor_table=table, spinor_row=as_buffer("spinor_row", rows))
    rng = np.random.default_rng(12)
    c = random_cotangent(p, rng)
    prior = np.random.default_rng(13).standard_normal(table.size).astype(np.float32)

    def with_table():
        out = {d: np.zeros(p.arrays[d].size, np.float32) for d in p.arrays if d in REAL_READ}
        return {**out, "spinor_table": prior.copy()}

    if function == "simulate_vjp":
        runs = [run_vjp(r, c, n_threads=3, outputs=with_table()) for r in (p, q)]
    else:
        t = random_tangents(p, rng)
        runs = [run_vjp_jvp(r, t, c, n_threads=3, outputs=with_table(),
                            output_tangents=with_table())[0] for r in (p, q)]
    plain, beside = runs
    for name in REAL_READ:
        np.testing.assert_array_equal(beside[name], plain[name])
    np.testing.assert_array_equal(beside["spinor_table"], prior)
