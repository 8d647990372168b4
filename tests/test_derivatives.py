"""The derivative functions of every pool model, RF model and option set:
forward mode against central differences of the forward run, reverse mode
against forward mode (dot-product identity), second order against
differences of the reverse run and by the symmetry of the Hessian, the
write rules of each function and their independence of the thread count.
A kernel that is not built yet skips its cases with the module's message."""

import functools

import numpy as np
import pytest

from buffers import DIFF, OPTION_BITS, as_buffer
from derivatives import (ALL_OPTIONS, FD_ATOL, FD_RTOL, FD_STEP, POOL_MODELS, POOL_NAMES,
                         REAL_OPTIONS, RF_MODELS, SEQUENCE_INPUTS, TABLES, expanded_direction,
                         expanded_pool_table, fd_simulate, fd_vjp, fold_pool_cotangent,
                         make_problem, option_bits, output_arrays, pairing, random_cotangent,
                         random_tangents, run_jvp, run_simulate, run_vjp, run_vjp_jvp,
                         signal_pairing)

OPTION_SETS = {"none": 0, **OPTION_BITS, "all": ALL_OPTIONS}
# B1 rows matter to the pulses: the row's B1 scale (with its bit) and phase
# offset (read with or without its bit).
B1_ROW_OPTION_SETS = ("none", "all")
REAL_OPTION_SETS = {"none": 0, **{n: OPTION_BITS[n] for n in REAL_OPTIONS},
                    "all": option_bits(*REAL_OPTIONS),
                    "all_but_diffusion": option_bits(*REAL_OPTIONS[1:])}


def case(pm, rf, opts, rows=1, layers=None, real=False, n_sets=4, n_sequences=3, tag="",
         repeats=1, n_orders=8):
    """A parameter: the arguments of _problem and a readable id."""
    c = (pm, rf, opts, rows, layers, real, n_sets, n_sequences, repeats, n_orders)
    name = "real" if real else POOL_NAMES[pm]
    return pytest.param(c, id=f"{name}-{rf}-{opts}-{rows}row{tag}")


def _cases():
    cases = []
    for pm in POOL_MODELS:
        for rf in RF_MODELS:
            for name in OPTION_SETS:
                for rows in (1, 3) if name in B1_ROW_OPTION_SETS else (1,):
                    cases.append(case(pm, rf, name, rows))
            if pm >= 4:  # blocks that do not depend on the step duration
                cases.append(case(pm, rf, "all", layers=1, tag="-1layer"))
            # 17 sets: a full lane batch and a short one at every lane width
            # (4, 8, 16), so that kernels on lane batches run where there are.
            for name in ("none", "all"):
                cases.append(case(pm, rf, name, rows=2 if name == "all" else 1, n_sets=17,
                                  tag="-17sets"))
        if pm >= 4:
            # Some 60 shifts over 3 orders: the windows of the states, of the
            # tape's slots and of the adjoints slide to their buffers' ends
            # and move back several times, in the pulse-table events too.
            cases.append(case(pm, "pulse_table", "all", repeats=4, n_orders=3, tag="-long"))
    # Real-valued kernels; 9 sets or 9 sequences with a zero diffusion array
    # reach their 8-lane variants.
    for name in ("none", *REAL_OPTIONS, "all"):
        cases.append(case(0, "hard", name, real=True))
    for n_sets, n_sequences in ((9, 3), (3, 9)):
        for name in ("none", "all_but_diffusion"):
            cases.append(case(0, "hard", name, real=True, n_sets=n_sets, n_sequences=n_sequences,
                              tag=f"-{n_sets}x{n_sequences}"))
    return cases


CASES = _cases()
# The runs without options and with all of them read every input a run can
# read and leave out every optional one: they suffice to check the reference.
BASE_CASES = [c for c in CASES if c.values[0][2] in ("none", "all", "all_but_diffusion")]

# The dot-product identity compares two float32 computations of one number,
# forward and reverse; they differ by rounding alone, measured below 1e-7 of
# the sum of |terms| (both sides' terms, elementwise) for the single pool.
# 1e-5 leaves two orders of magnitude for the longer arithmetic of the
# exchange and tabulated models, while a wrong or missing contribution to any
# one input's gradient shows, each input being also checked alone.
DOT_RTOL = 1e-5
# Second order: the two contractions come from two forward-over-reverse runs
# (measured below 1e-7 as well).
HESSIAN_RTOL = 2e-5
# simulate_vjp_jvp's gradients against simulate_vjp's, relative to each
# gradient's largest entry: the same sums, formed in the same precision.
GRADIENT_RTOL = 1e-5
SENTINEL = np.float32(-1234.5)


@functools.lru_cache(maxsize=None)
def _problem(pm, rf, opts, rows, layers, real, n_sets, n_sequences, repeats=1, n_orders=8):
    bits = (REAL_OPTION_SETS if real else OPTION_SETS)[opts]
    return make_problem(pm, rf, bits, n_b1_rows=rows, n_pool_layers=layers, real_mode=real,
                        n_sets=n_sets, n_sequences=n_sequences, repeats=repeats,
                        n_orders=n_orders)


def problem(case):
    return _problem(*case)


def attempt(function, *args, **kw):
    """Calls a runner; a kernel that is not built skips the test."""
    try:
        return function(*args, **kw)
    except NotImplementedError as e:
        pytest.skip(str(e))


def require(p, *functions):
    """Skips at once when a derivative kernel of `p` is not built."""
    probes = {"simulate_jvp": lambda: run_jvp(p, {}),
              "simulate_vjp": lambda: run_vjp(p, np.zeros((p.n_items, p.n_readouts))),
              "simulate_vjp_jvp": lambda: run_vjp_jvp(p, {}, np.zeros((p.n_items, p.n_readouts)))}
    for f in functions:
        attempt(probes[f])


OPTION_INPUTS = {"off_resonance": ("off_resonance", "phase_offset"), "flow": ("velocity",),
                 "diffusion": ("diffusion",), "b1": ("b1_scale",),
                 "receive_scale": ("receive_scale",),
                 "inversion_efficiency": ("inversion_efficiency",)}


def directions(p, rng):
    """(label, tangents): every read input and table together, then each alone,
    and for the tabulated models the step duration with the pool table. A
    run with a single option bit takes alone only that option's inputs, the
    others being covered by the runs without options and with all of them."""
    alone = p.read_inputs()
    single = [o for o, bit in OPTION_BITS.items() if p.options == bit]
    if single:
        alone = [n for n in alone if n in OPTION_INPUTS[single[0]]]
    out = [("all", random_tangents(p, rng))]
    out += [(n, random_tangents(p, rng, [n], [])) for n in alone]
    out += [(t, random_tangents(p, rng, [], [t])) for t in p.read_tables()]
    if p.pool_model >= 4:
        out.append(("step_duration+pool_table",
                    random_tangents(p, rng, ["step_duration"], ["pool_table"])))
    return out


def signal_scale(p):
    return np.abs(run_simulate(p)[:, p.acquired]).max()


def fd_mismatch(got, want, floor):
    """'' when max|got - want| <= FD_RTOL max|want| + floor, else a message."""
    err = np.abs(got - want).max()
    tol = FD_RTOL * np.abs(want).max() + floor
    return "" if err <= tol else f"error {err:.3g} > {tol:.3g} (largest {np.abs(want).max():.3g})"


# ------------------------------------------------------------ the problems

@pytest.mark.parametrize("case", CASES)
def test_problem_is_valid(case):
    p = problem(case)
    s = run_simulate(p)
    assert np.all(np.isfinite(s[:, p.acquired])) and np.all(np.isnan(s[:, ~p.acquired]))
    assert np.abs(s[:, p.acquired]).min(0).min() > 1e-4 and signal_scale(p) > 0.3


@pytest.mark.parametrize("case", BASE_CASES)
def test_central_differences_are_consistent(case):
    # The reference every derivative is held against: two steps agree for
    # every input the run reads, every table and all together, each of them
    # moves the samples, and the inputs the run does not read move nothing.
    p = problem(case)
    rng = np.random.default_rng(5)
    scale, failures = signal_scale(p), []
    for label, t in directions(p, rng):
        f1, _ = fd_simulate(p, t, FD_STEP)
        f2, _ = fd_simulate(p, t, 2 * FD_STEP)
        f1, f2 = f1[:, p.acquired], f2[:, p.acquired]
        if np.abs(f1).max() < 2e-3 * scale:
            failures.append(f"{label}: moves nothing ({np.abs(f1).max():.3g})")
        msg = fd_mismatch(f1, f2, FD_ATOL * scale)
        if msg:
            failures.append(f"{label}: steps disagree: {msg}")
    read = p.read_inputs()
    for name in DIFF:
        # A real-valued run keeps every phase 0; the general forward reads it.
        if name not in read and not (p.real_mode and name == "rf_phase"):
            f, _ = fd_simulate(p, random_tangents(p, rng, [name], []))
            if np.any(f[:, p.acquired] != 0):
                failures.append(f"{name} is not read but moves the samples")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("pm", [4, 5])
def test_expanded_pool_table_is_the_same_run(pm):
    # One block per step, copied: the same samples bit for bit, and folding a
    # cotangent back is the adjoint of spreading a block tangent out.
    p = make_problem(pm, "hard", ALL_OPTIONS)
    q, used = expanded_pool_table(p)
    np.testing.assert_array_equal(run_simulate(q), run_simulate(p))
    rng = np.random.default_rng(2)
    v = rng.standard_normal(p.arrays["pool_table"].size)
    c = rng.standard_normal(p.n_items * q.pool.R)
    spread = expanded_direction(p, q, used, {"pool_table": v})
    lhs = pairing(q, {"pool_table": c}, {"pool_table": spread})[0]
    rhs = pairing(p, {"pool_table": fold_pool_cotangent(p, q, used, c)}, {"pool_table": v})[0]
    assert abs(lhs - rhs) <= 1e-12 * np.abs(c).sum() * np.abs(v).max()


# ------------------------------------------------------------ forward mode

@pytest.mark.parametrize("case", CASES)
def test_jvp_matches_central_differences(case):
    p = problem(case)
    require(p, 'simulate_jvp')
    rng = np.random.default_rng(11)
    scale, failures = signal_scale(p), []
    for label, t in directions(p, rng):
        fd, effective = fd_simulate(p, t)
        got = attempt(run_jvp, p, effective)
        msg = fd_mismatch(got[:, p.acquired], fd[:, p.acquired], FD_ATOL * scale)
        if msg:
            failures.append(f"{label}: {msg}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("case", CASES)
def test_jvp_reads_only_the_tangents_of_what_it_reads(case):
    # Tangents of inputs the run does not read (option bit clear, or not in
    # the model) change nothing; null tangents are zero tangents.
    p = problem(case)
    rng = np.random.default_rng(12)
    everything = random_tangents(p, rng, "all")
    if p.real_mode and "diffusion" not in p.read_inputs():
        del everything["diffusion"]  # it would keep the run off the 8-lane kernels
    read = {k: v for k, v in everything.items() if k in p.read_inputs() or k in TABLES}
    got = attempt(run_jvp, p, everything)
    np.testing.assert_array_equal(got, run_jvp(p, read))
    none = run_jvp(p, {})
    assert np.all(none[:, p.acquired] == 0)
    zeros = run_jvp(p, {k: np.zeros_like(v) for k, v in everything.items()})
    assert np.all(zeros[:, p.acquired] == 0)


@pytest.mark.parametrize("case", CASES)
def test_jvp_writes_only_acquired_samples(case):
    p = problem(case)
    rng = np.random.default_rng(13)
    tangents = {k: as_buffer(k, v) for k, v in random_tangents(p, rng, "all").items()}
    inputs = {k: v.copy() for k, v in p.arrays.items()}
    before = {k: v.copy() for k, v in tangents.items()}
    raw = tuple(np.full(p.n_items * p.n_readouts, SENTINEL, np.float32) for _ in range(2))
    got = attempt(run_jvp, p, tangents, raw=raw)
    assert np.all(np.isfinite(got[:, p.acquired]))
    assert np.all(got[:, ~p.acquired] == SENTINEL + 1j * SENTINEL)
    for k, v in inputs.items():
        np.testing.assert_array_equal(p.arrays[k], v, err_msg=k)
    for k, v in before.items():
        np.testing.assert_array_equal(tangents[k], v, err_msg=k)


# ------------------------------------------------------------ reverse mode

@pytest.mark.parametrize("case", CASES)
def test_dot_product_identity(case):
    # sum Re(conj(c) s_dot) = sum <gradient, tangent> + <table cotangents,
    # table tangents>, for all read inputs together and each alone.
    p = problem(case)
    require(p, 'simulate_jvp', 'simulate_vjp')
    rng = np.random.default_rng(21)
    c = random_cotangent(p, rng)
    grads = attempt(run_vjp, p, c)
    failures = []
    for label, t in directions(p, rng):
        sdot = attempt(run_jvp, p, t)
        lhs, lscale = signal_pairing(p, c, sdot)
        rhs, rscale = pairing(p, grads, t)
        tol = DOT_RTOL * (lscale + rscale)
        if not abs(lhs - rhs) <= tol:
            failures.append(f"{label}: <c, jvp> = {lhs:.7g}, <grad, t> = {rhs:.7g}, "
                            f"difference {abs(lhs - rhs):.3g} > {tol:.3g}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("case", CASES)
def test_vjp_gradients_of_unread_inputs(case):
    # Inputs the model never reads get zero gradients. An input whose option
    # bit is clear gets the gradient at its neutral value: the same as with
    # the bit set and the input at that value.
    p = problem(case)
    rng = np.random.default_rng(22)
    c = random_cotangent(p, rng)
    grads = attempt(run_vjp, p, c)
    for name in p.unread_inputs():
        assert np.all(grads[name] == 0), name
    neutral = {"receive_scale": ("receive_scale", 1.0), "b1": ("b1_scale", 1.0),
               "inversion_efficiency": ("inversion_efficiency", 1.0),
               "diffusion": ("diffusion", 0.0), "flow": ("velocity", 0.0)}
    for option, bit in OPTION_BITS.items():
        if p.options & bit or (p.real_mode and option not in REAL_OPTIONS):
            continue
        if option == "off_resonance":
            # The row phase offset is read whatever the bit says.
            values = {"off_resonance": 0.0, **({} if p.n_b1_rows >= 2 else {"phase_offset": 0.0})}
        else:
            values = {neutral[option][0]: neutral[option][1]}
        q = p.replace(**{k: np.full(p.arrays[k].size, v) for k, v in values.items()})
        q = q.with_options(p.options | bit)
        on = run_vjp(q, c)
        for name in values:
            tol = 1e-5 * max(np.abs(on[name]).max(), 1e-30)
            np.testing.assert_allclose(grads[name], on[name], rtol=0, atol=tol,
                                       err_msg=f"{name} with {option} clear")


def check_overwritten_and_added(got, ref, content):
    """Gradients equal the reference bit for bit whatever the arrays held;
    a table cotangent holds the caller's `content` plus the reference."""
    for name in got:
        if name in content:
            start = content[name]
            tol = 1e-5 * max(np.abs(start).max(), np.abs(ref[name]).max())
            np.testing.assert_allclose(got[name], start + ref[name], rtol=0, atol=tol,
                                       err_msg=name)
        else:
            np.testing.assert_array_equal(got[name], ref[name], err_msg=name)


def cotangent_halves(c):
    return tuple(as_buffer("signal_re", part.ravel()) for part in (c.real, c.imag))


def check_unchanged(p, cotangent, before, tangents=None):
    """No input, cotangent or tangent array was written."""
    now = {**p.arrays, "cotangent_re": cotangent[0], "cotangent_im": cotangent[1],
           **{k + "_tangent": v for k, v in (tangents or {}).items()}}
    for k, v in before.items():
        np.testing.assert_array_equal(now[k], v, err_msg=k)


def omitted(names, ref):
    """Null pointers for every other gradient and for the spinor-table
    cotangent (the pool table's is required)."""
    return tuple(names) + (("spinor_table",) if "spinor_table" in ref else ())


@pytest.mark.parametrize("case", CASES)
def test_vjp_write_rules(case):
    # Gradients are overwritten (garbage before the call changes nothing),
    # null gradient pointers are skipped, table cotangents are added to the
    # caller's content, and no input is written.
    p = problem(case)
    rng = np.random.default_rng(23)
    c = cotangent_halves(random_cotangent(p, rng))
    inputs = {k: v.copy() for k, v in p.arrays.items()}
    inputs.update(cotangent_re=c[0].copy(), cotangent_im=c[1].copy())
    ref = attempt(run_vjp, p, c)
    content = {k: rng.standard_normal(v.size) for k, v in ref.items() if k in TABLES}
    check_overwritten_and_added(run_vjp(p, c, outputs=output_arrays(p, np.nan, content)),
                                ref, content)
    omit = omitted(DIFF[::2], ref)
    part = run_vjp(p, c, omit=omit)
    assert not set(part) & set(omit)
    check_overwritten_and_added(part, ref, {})
    check_unchanged(p, c, inputs)


# ------------------------------------------------------------ second order

@pytest.mark.parametrize("case", CASES)
def test_vjp_jvp_gradients_match_vjp(case):
    p = problem(case)
    require(p, 'simulate_vjp', 'simulate_vjp_jvp')
    rng = np.random.default_rng(31)
    c, t = random_cotangent(p, rng), random_tangents(p, rng)
    grads, tans = run_vjp_jvp(p, t, c)
    ref = run_vjp(p, c)
    for name, want in ref.items():
        tol = GRADIENT_RTOL * max(np.abs(want).max(), 1e-30)
        np.testing.assert_allclose(grads[name], want, rtol=0, atol=tol, err_msg=name)
    for name in p.unread_inputs():
        assert np.all(tans[name] == 0), name


@pytest.mark.parametrize("case", CASES)
def test_vjp_jvp_matches_differences_of_vjp(case):
    # Gradient tangents (and table-cotangent tangents) against central
    # differences of simulate_vjp along the same tangent, for all read
    # inputs together and for the tables and sequence inputs alone. A
    # gradient sums many terms, so its rounding noise is not a fixed share of
    # its size: the difference at twice the step measures it (with the
    # truncation error), and twice that disagreement is allowed on top.
    p = problem(case)
    require(p, "simulate_vjp", "simulate_vjp_jvp")
    rng = np.random.default_rng(32)
    c = random_cotangent(p, rng)
    labels = {"all", *SEQUENCE_INPUTS, *TABLES, "step_duration+pool_table"}
    failures = []
    for label, t in directions(p, rng):
        if label not in labels:
            continue
        fd, effective = fd_vjp(p, t, c)
        coarse, _ = fd_vjp(p, t, c, 2 * FD_STEP)
        grads, tans = run_vjp_jvp(p, effective, c)
        for name, want in fd.items():
            noise = 2 * np.abs(want - coarse[name]).max() + FD_ATOL * np.abs(grads[name]).max()
            msg = fd_mismatch(tans[name], want, noise)
            if msg:
                failures.append(f"{label}, tangent of the {name} gradient: {msg}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("case", CASES)
def test_hessian_is_symmetric(case):
    # <u, H t> = <t, H u> from two forward-over-reverse runs.
    p = problem(case)
    rng = np.random.default_rng(33)
    c = random_cotangent(p, rng)
    t, u = random_tangents(p, rng), random_tangents(p, rng)
    _, ht = attempt(run_vjp_jvp, p, t, c)
    _, hu = attempt(run_vjp_jvp, p, u, c)
    a, sa = pairing(p, ht, u)
    b, sb = pairing(p, hu, t)
    assert abs(a - b) <= HESSIAN_RTOL * (sa + sb), (a, b)


@pytest.mark.parametrize("case", CASES)
def test_vjp_jvp_write_rules(case):
    # As for simulate_vjp, for the gradients and their tangents and for the
    # table cotangents and theirs.
    p = problem(case)
    rng = np.random.default_rng(34)
    c = cotangent_halves(random_cotangent(p, rng))
    t = {k: as_buffer(k, v) for k, v in random_tangents(p, rng, "all").items()}
    inputs = {k: v.copy() for k, v in p.arrays.items()}
    inputs.update(cotangent_re=c[0].copy(), cotangent_im=c[1].copy())
    inputs.update({k + "_tangent": v.copy() for k, v in t.items()})
    ref = attempt(run_vjp_jvp, p, t, c)
    content = [{k: rng.standard_normal(v.size) for k, v in ref[0].items() if k in TABLES}
               for _ in range(2)]
    got = run_vjp_jvp(p, t, c, outputs=output_arrays(p, np.nan, content[0]),
                      output_tangents=output_arrays(p, np.nan, content[1]))
    omit = omitted(DIFF[1::2], ref[0])
    part = run_vjp_jvp(p, t, c, omit=omit)
    for i in range(2):
        check_overwritten_and_added(got[i], ref[i], content[i])
        assert not set(part[i]) & set(omit)
        check_overwritten_and_added(part[i], ref[i], {})
    check_unchanged(p, c, inputs, t)


@pytest.mark.parametrize("function", ["simulate_jvp", "simulate_vjp", "simulate_vjp_jvp"])
@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pm", POOL_MODELS, ids=POOL_NAMES)
def test_empty_runs(pm, rf, function):
    # No parameter set: nothing to run, yet the reverse functions still
    # overwrite the sequence gradients (and their tangents) with zeros.
    p = make_problem(pm, rf, ALL_OPTIONS, n_sets=0)
    rng = np.random.default_rng(51)
    t, c = random_tangents(p, rng), random_cotangent(p, rng)
    if function == "simulate_jvp":
        assert attempt(run_jvp, p, t).size == 0
        return
    if function == "simulate_vjp":
        parts = [attempt(run_vjp, p, c, outputs=output_arrays(p, np.nan))]
    else:
        parts = attempt(run_vjp_jvp, p, t, c, outputs=output_arrays(p, np.nan),
                        output_tangents=output_arrays(p, np.nan))
    for part in parts:
        for name in SEQUENCE_INPUTS:
            assert part[name].size and np.all(part[name] == 0), name


# ------------------------------------------------------------ threads

def _same(got, ref, what):
    for name in ref:
        np.testing.assert_array_equal(got[name], ref[name], err_msg=f"{what}: {name}")


@pytest.mark.parametrize("function", ["simulate_jvp", "simulate_vjp", "simulate_vjp_jvp"])
@pytest.mark.parametrize("case", CASES)
def test_thread_counts(case, function):
    # Work items are independent, and the reverse functions sum their
    # scratch in blocks fixed by the run's extents: every result is the same
    # bit for bit on any number of tasks (test_thread_counts.py has uneven
    # sizes and the table cotangents).
    p = problem(case)
    rng = np.random.default_rng(41)
    t, c = random_tangents(p, rng), random_cotangent(p, rng)
    if function == "simulate_jvp":
        ref = attempt(run_jvp, p, t, n_threads=1)
        for n in (3, 0):
            np.testing.assert_array_equal(run_jvp(p, t, n_threads=n), ref,
                                          err_msg=f"{n} threads")
    elif function == "simulate_vjp":
        ref = attempt(run_vjp, p, c, n_threads=1)
        for n in (3, 0):
            _same(run_vjp(p, c, n_threads=n), ref, f"{n} threads")
    else:
        ref = attempt(run_vjp_jvp, p, t, c, n_threads=1)
        for n in (3, 0):
            got = run_vjp_jvp(p, t, c, n_threads=n)
            for i, what in enumerate(("gradients", "gradient tangents")):
                _same(got[i], ref[i], f"{what}, {n} threads")
