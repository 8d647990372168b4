"""States that grow past the float range keep the infinities of the
standard complex product. A negative T2 makes the relaxation a gain; after
a pulse at phase -pi/4 both parts of F+ and F- of order 0 overflow to
infinities of one sign, and the next pulse (phase 0, so coefficients with an
exactly zero imaginary part) multiplies them: the plain product of (inf,
inf) and (c, 0) has two NaN parts, the standard one recovers the
infinities. Twelve shifts first put thirteen orders in use, so that order 0
lies in a whole block of one item's orders, not in its exact tail; 17 sets
fill lane batches of every width.

The run's samples (and, with a huge flip-angle tangent, the sample
tangents) must show the recovered infinity, as the standard product on
every element gives it, on the one-item path and in lanes alike.

The reverse functions meet the same products on the adjoints: a cotangent of
(1e30, 1e30) grows past the float range through one gain step back to a
pulse at phase 0, whose entries have an exactly zero real or imaginary part.
The flip-angle and phase gradients of that pulse must show the infinities of
the standard products there, not the plain products' NaN.

An item whose outputs turn NaN runs again on the standard products, from
its outputs as they were before it: a NaN cotangent on the first readout
makes every item run again, and what the steps after that readout add
(which that cotangent does not reach) must have the bits of the run whose
cotangent there is zero, not twice them."""

import numpy as np
import pytest

from buffers import DIFF, call
from derivatives import (ALL_OPTIONS, POOL_MODELS, RF_MODELS, make_problem, random_cotangent,
                         random_tangents, run_vjp, run_vjp_jvp)
from sequences import ACQUIRE, READOUT, SHIFT_AFTER, Sequence, tissue

F32 = np.float32


def overflowing_run(n_growth):
    seq = Sequence()
    for _ in range(12):
        seq.step(0.0, flags=SHIFT_AFTER)
    seq.pulse(1.0, -np.pi / 4)
    for _ in range(n_growth):
        seq.step(0.01)  # a gain of exp(20) a step at T2 = -0.5 ms
    seq.pulse(0.5, 0.0)
    seq.readout(0.0)
    return seq


# simulate: the states overflow (six gains); simulate_jvp: only the tangents
# do (two gains), from a flip-angle tangent of 1e38 on the first pulse.
@pytest.mark.parametrize("function,n_growth", [("simulate", 6), ("simulate_jvp", 2)])
@pytest.mark.parametrize("n_sets", [1, 17])
def test_overflowed_states_keep_the_standard_products_infinities(function, n_growth, n_sets):
    seq = overflowing_run(n_growth)
    arrays, n_readouts = seq.arrays()
    arrays.update(tissue(t1=[900.0] * n_sets, t2=[-0.5] * n_sets))
    if function == "simulate_jvp":
        tangent = np.zeros(len(seq), F32)
        tangent[12] = 1e38
        arrays["flip_angle_tangent"] = tangent
    re = np.full(n_sets * n_readouts, 7.0, F32)
    im = re.copy()
    call(function, {**arrays, "signal_re": re, "signal_im": im}, n_sets, 1, len(seq), 40,
         n_readouts, options=0)
    # (-inf, NaN): the sum of the recovered (-inf, -inf) and (-inf, inf);
    # plain products would leave NaN in both parts.
    assert np.all(re == -np.inf), re
    assert np.all(np.isnan(im)), im


def overflowing_adjoint_run():
    seq = Sequence()
    for _ in range(12):
        seq.step(0.0, flags=SHIFT_AFTER)
    seq.pulse(0.5, 0.0)
    seq.step(0.01)  # exp(20) back to the pulse
    seq.readout(0.0)
    return seq


@pytest.mark.parametrize("function", ["simulate_vjp", "simulate_vjp_jvp"])
@pytest.mark.parametrize("n_sets", [1, 17])
def test_overflowed_adjoints_keep_the_standard_products_infinities(function, n_sets):
    seq = overflowing_adjoint_run()
    arrays, n_readouts = seq.arrays()
    arrays.update(tissue(t1=[900.0] * n_sets, t2=[-0.5] * n_sets))
    second = function == "simulate_vjp_jvp"
    if second:  # a flip-angle tangent: the phase gradient's tangent overflows too
        tangent = np.zeros(len(seq), F32)
        tangent[12] = 1.0
        arrays["flip_angle_tangent"] = tangent
    out = {}
    for name in DIFF:
        if name in arrays:
            for kind in ("_gradient", "_gradient_tangent") if second else ("_gradient",):
                out[name + kind] = np.full(arrays[name].size, np.nan, F32)
    c = np.full(n_sets * n_readouts, 1e30, F32)
    call(function, {**arrays, **out, "signal_cotangent_re": c, "signal_cotangent_im": c.copy()},
         n_sets, 1, len(seq), 40, n_readouts, options=0)
    pulse = 12
    assert out["flip_angle_gradient"][pulse] == -np.inf, out["flip_angle_gradient"]
    if second:
        assert out["rf_phase_gradient_tangent"][pulse] == np.inf, out["rf_phase_gradient_tangent"]
    else:
        assert out["rf_phase_gradient"][pulse] == np.inf, out["rf_phase_gradient"]


def reverse_outputs(function, p, cotangent, tangents):
    if function == "simulate_vjp":
        return [run_vjp(p, cotangent)]
    return list(run_vjp_jvp(p, tangents, cotangent))


@pytest.mark.parametrize("function", ["simulate_vjp", "simulate_vjp_jvp"])
@pytest.mark.parametrize("pool", POOL_MODELS)
@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("n_sets", [1, 9])
def test_an_item_run_again_adds_once(function, pool, rf, n_sets):
    p = make_problem(pool, rf, ALL_OPTIONS, n_sets=n_sets)
    rng = np.random.default_rng(17)
    c, tangents = random_cotangent(p, rng), random_tangents(p, rng)
    acquired = (p.arrays["event_kind"] == READOUT) & (p.arrays["step_flags"] & ACQUIRE > 0)
    first = int(np.argmax(acquired))  # slot 0's step
    with_nan, with_zero = c.copy(), c.copy()
    with_nan[:, 0] = np.nan
    with_zero[:, 0] = 0.0
    got = reverse_outputs(function, p, with_nan, tangents)
    ref = reverse_outputs(function, p, with_zero, tangents)
    later = np.arange(p.n_steps) > first  # per (sequence, step)
    for g, r in zip(got, ref):
        assert any(np.isnan(v).any() for v in g.values())  # the items ran into the NaN
        for name in ("flip_angle", "rf_phase", "step_duration"):
            a = g[name].reshape(p.n_sequences, p.n_steps)[:, later]
            b = r[name].reshape(p.n_sequences, p.n_steps)[:, later]
            np.testing.assert_array_equal(a, b, err_msg=name)
        if rf == "spinor_table":  # rows that only the later steps read
            rows = p.arrays["spinor_row"].reshape(p.n_sequences, p.n_steps)
            clean = np.setdiff1d(rows[:, later], rows[:, ~later])
            a = g["spinor_table"].reshape(-1, p.n_sets, 4)[clean]
            np.testing.assert_array_equal(a, r["spinor_table"].reshape(-1, p.n_sets, 4)[clean])
        if pool >= 4:  # blocks of each item's record that only the later steps read
            blocks = p.arrays["pool_block"].reshape(p.n_sequences, p.n_steps)
            records = (p.n_sequences, p.n_sets, p.pool.R)
            a, b = g["pool_table"].reshape(records), r["pool_table"].reshape(records)
            for m in range(p.n_sequences):
                for k in np.setdiff1d(blocks[m, later], blocks[m, ~later]):
                    for layer in range(p.pool.n_layers):
                        at = p.pool.block_start(0, k, layer)
                        np.testing.assert_array_equal(a[m, :, at:at + p.pool.S],
                                                      b[m, :, at:at + p.pool.S])
