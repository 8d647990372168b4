"""What the single-pool derivative kernels promise beyond the shared
derivative suite: a textbook tangent, the rows of disabled inputs, empty runs,
linearity in the tangents, and the spinor-table cotangent of several tasks."""

import numpy as np
import pytest

from buffers import DIFF, as_buffer, call, options
from derivatives import (make_problem, output_arrays, pairing, random_cotangent, random_tangents,
                         run_jvp, run_vjp, run_vjp_jvp, signal_pairing)
from sequences import cpmg, tissue

F32 = np.float32




@pytest.mark.parametrize("x", [0.01, 0.1, 0.5])
def test_cpmg_diffusion_tangent_follows_the_diffusion_law(x):
    # Echo n is exp(-(2/3) x n) with x = D tau, so along dD = 1 its tangent is
    # -(2/3) n tau times the echo.
    tau, n = 0.01, 6
    seq = cpmg(n, tau)
    arrays, n_ro = seq.arrays()
    arrays.update(tissue(t1=1e30, t2=1e30, diffusion=x / tau),
                  diffusion_tangent=as_buffer("diffusion", [1.0]))
    re, im = np.zeros(n_ro, F32), np.zeros(n_ro, F32)
    call("simulate_jvp", {**arrays, "signal_re": re, "signal_im": im}, 1, 1, len(seq), 4, n_ro,
         options=options("diffusion"))
    echoes = np.arange(1, n + 1)
    want = -(2 / 3) * echoes * tau * np.exp(-(2 / 3) * x * echoes)
    np.testing.assert_allclose(np.abs(re + 1j * im), np.abs(want), rtol=2e-5)


def test_jvp_is_linear_and_null_tangents_are_zero():
    p = make_problem(0, "hard", options("off_resonance", "flow", "diffusion", "b1"))
    rng = np.random.default_rng(3)
    t, u = random_tangents(p, rng), random_tangents(p, rng)
    a = p.acquired
    both = run_jvp(p, {k: 2 * t[k] - u[k] for k in t})[:, a]
    np.testing.assert_allclose(both, 2 * run_jvp(p, t)[:, a] - run_jvp(p, u)[:, a],
                               atol=1e-5 * np.abs(both).max())
    zero = run_jvp(p, {})[:, p.acquired]
    assert (zero == 0).all()


# (option, input, neutral value): with the option off a reverse kernel still
# writes the input's row, the derivative at the neutral value.
NEUTRAL = [("receive_scale", "receive_scale", 1.0), ("b1", "b1_scale", 1.0),
           ("off_resonance", "phase_offset", 0.0), ("off_resonance", "off_resonance", 0.0),
           ("inversion_efficiency", "inversion_efficiency", 1.0), ("diffusion", "diffusion", 0.0),
           ("flow", "velocity", 0.0)]


@pytest.mark.parametrize("rf", ["hard", "pulse_table"])
@pytest.mark.parametrize("option,name,neutral", NEUTRAL, ids=[n for _, n, _ in NEUTRAL])
def test_disabled_input_rows_hold_the_derivative_at_the_neutral_value(rf, option, name, neutral):
    p = make_problem(0, rf, 0)
    c = random_cotangent(p, np.random.default_rng(4))
    off = run_vjp(p, c)[name]
    # Every input of the option at its neutral value.
    q = p.replace(**{n: np.full(p.arrays[n].size, v) for o, n, v in NEUTRAL if o == option})
    q.extents = {**q.extents, "options": options(option)}
    on = run_vjp(q, c)[name]
    np.testing.assert_allclose(off, on, rtol=1e-5, atol=1e-6 * np.abs(on).max())


@pytest.mark.parametrize("function", ["simulate_vjp", "simulate_vjp_jvp"])
def test_empty_runs_write_zero_gradients(function):
    p = make_problem(0, "hard", 63)
    rng = np.random.default_rng(5)
    c = random_cotangent(p, rng)
    garbage = output_arrays(p, fill=np.nan)
    garbage_t = output_arrays(p, fill=np.nan)
    no_sets = p.replace()
    no_sets.n_sets = 0
    if function == "simulate_vjp":
        g = run_vjp(no_sets, c[:0], outputs=garbage)
        tangents = {}
    else:
        g, tangents = run_vjp_jvp(no_sets, random_tangents(p, rng), c[:0], outputs=garbage,
                                  output_tangents=garbage_t)
    for name in ("step_duration", "flip_angle", "rf_phase"):
        assert (g[name] == 0).all(), name
        if tangents:
            assert (tangents[name] == 0).all(), name
    # Without steps every per-set row the kernel writes is 0.
    no_steps = p.replace()
    no_steps.n_steps = 0
    g = run_vjp(no_steps, c, outputs=output_arrays(p, fill=np.nan))
    for name in DIFF[:9]:
        assert (g[name] == 0).all(), name


def shared_spinor_problem():
    # Six sequences whose RF steps share the two rows of the spinor table.
    p = make_problem(0, "spinor_table", 63, n_sets=2, n_sequences=6, seed=9)
    rows = p.arrays["spinor_row"].reshape(p.n_sequences, p.n_steps)
    return p.replace(spinor_row=rows % 2)


def test_spinor_table_cotangent_of_several_tasks():
    p = shared_spinor_problem()
    c = random_cotangent(p, np.random.default_rng(6))
    prior = np.random.default_rng(7).standard_normal(p.arrays["spinor_table"].size)

    def table(n_threads):
        out = output_arrays(p, tables={"spinor_table": prior})
        return run_vjp(p, c, n_threads=n_threads, outputs=out)["spinor_table"]

    one = table(1)
    assert not np.allclose(one, prior)
    for n_threads in (2, 3, 6):
        np.testing.assert_array_equal(table(n_threads).view(np.uint32), one.view(np.uint32))


def test_null_spinor_table_cotangent_skips_only_the_table():
    p = shared_spinor_problem()
    c = random_cotangent(p, np.random.default_rng(8))
    full = run_vjp(p, c, n_threads=3)
    skipped = run_vjp(p, c, n_threads=3, omit=("spinor_table",))
    for name, g in skipped.items():
        np.testing.assert_array_equal(g, full[name])
    t = random_tangents(p, np.random.default_rng(9))
    g, gt = run_vjp_jvp(p, t, c, n_threads=3, omit=("spinor_table",))
    g2, gt2 = run_vjp_jvp(p, t, c, n_threads=3)
    for name in g:
        np.testing.assert_array_equal(g[name], g2[name])
        np.testing.assert_array_equal(gt[name], gt2[name])


@pytest.mark.parametrize("rf", ["hard", "pulse_table", "spinor_table"])
@pytest.mark.parametrize("n_orders", [1, 2])
def test_few_orders_keep_the_dot_product_identity(rf, n_orders):
    # With one order every shift clears the transverse states (and their
    # adjoints); with two the shift's conjugate feed F+[0] <- conj(F-[1]).
    p = make_problem(0, rf, 63, n_orders=n_orders, n_b1_rows=3)
    rng = np.random.default_rng(10)
    c = random_cotangent(p, rng)
    t = random_tangents(p, rng)
    lhs, lscale = signal_pairing(p, c, run_jvp(p, t))
    rhs, rscale = pairing(p, run_vjp(p, c), t)
    assert abs(lhs - rhs) <= 1e-5 * (lscale + rscale)
