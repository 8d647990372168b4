"""Orders that no shift has reached hold exact zeros, so the kernels skip
them. With more orders than the sequence's shifts can reach, a run's
outputs must not depend on how many extra orders it is given; with fewer,
the top order is dropped at every shift as before (the run with exactly as
many orders as the shifts reach is the reference of both). The complex
kernels of every model, and the real-valued kernels (real_mode 1) with the
8-lane forward kernel of the complex single pool. Last, what every order
count would get wrong alike: the single pool against a float64 EPG that
keeps every order."""
import copy

import numpy as np
import pytest

from buffers import OPTION_BITS, as_buffer, call
from derivatives import (ALL_OPTIONS, POOL_MODELS, REAL_OPTIONS, Problem, _per_set, make_problem,
                         option_bits, random_cotangent, random_tangents, run_jvp, run_simulate,
                         run_vjp, run_vjp_jvp, tangent_scale)
from derivatives import every_output as outputs
from sequences import (ACQUIRE, INVERT, READOUT, RF, SHIFT_AFTER, SHIFT_BEFORE, SHIFT_FINAL,
                       SPOIL, Sequence)

FUNCTIONS = ("simulate", "simulate_jvp", "simulate_vjp", "simulate_vjp_jvp")


def reached(p):
    """1 + the number of shifts of the sequence: the orders it can reach."""
    flags = np.asarray(p.arrays["step_flags"]).astype(int)
    final = (flags & SHIFT_FINAL != 0) & (flags & SPOIL == 0)
    return 1 + int((flags & SHIFT_BEFORE != 0).sum() + (flags & SHIFT_AFTER != 0).sum()
                   + final.sum())


def same_bits(a, b):
    a, b = (np.ascontiguousarray(x).view(np.float32) for x in (a, b))
    return a.shape == b.shape and bool(
        np.all((a.view(np.uint32) == b.view(np.uint32)) | (np.isnan(a) & np.isnan(b))))


def assert_extra_orders_change_nothing(make, function):
    """make(n_orders): the problem with that many orders."""
    n = reached(make(4))
    ref = outputs(make(n), function)
    for extra in (1, 17):
        got = outputs(make(n + extra), function, n_threads=3)
        assert all(same_bits(a, b) for a, b in zip(ref, got)), f"{extra} extra orders"


@pytest.mark.parametrize("rf", ["hard", "pulse_table", "spinor_table"])
@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("pool", POOL_MODELS)
def test_orders_beyond_the_reach_of_the_shifts_change_nothing(pool, function, rf):
    # 9 sets: one-item kernels and lane batches with a partial batch alike.
    assert_extra_orders_change_nothing(
        lambda n: make_problem(pool, rf, ALL_OPTIONS, n_sets=9, n_sequences=2, n_orders=n),
        function)


def real_problem(n_sets, n_sequences, diffusion, n_orders):
    """A real_mode 1 run. With diffusion its factors go off and on again
    within a chunk (set 1 has none) and every function takes its one-item
    kernel; without it the derivative functions take their 8-lane kernels
    where there are more than 7 sets or sequences."""
    names = REAL_OPTIONS if diffusion else REAL_OPTIONS[1:]
    p = make_problem(0, "hard", option_bits(*names), n_sets=n_sets, n_sequences=n_sequences,
                     n_orders=n_orders, real_mode=True)
    if diffusion:
        d = np.array(p.arrays["diffusion"])
        d[1] = 0.0
        p = p.replace(diffusion=d)
    return p


def lanes_problem(n_orders):
    """The complex single pool with zero diffusion and velocity on 9
    sequences: simulate takes its 8-lane kernel (a full and a partial
    group) when QUORVANE_LANES allows it."""
    p = make_problem(0, "hard", ALL_OPTIONS, n_sets=2, n_sequences=9, n_orders=n_orders)
    return p.replace(diffusion=np.zeros(p.n_sets), velocity=np.zeros(p.n_sets))


# The real-valued paths: one item (with diffusion), eight sets at once (jvp,
# vjp), eight sequences at once (jvp, vjp_jvp); and the complex 8-lane
# forward kernel, whose split rows hold each part's orders one after the
# other.
FAST_PATHS = {
    "real-one-item": lambda n: real_problem(9, 2, True, n),
    "real-set-lanes": lambda n: real_problem(9, 2, False, n),
    "real-sequence-lanes": lambda n: real_problem(2, 9, False, n),
    "complex-lanes": lanes_problem,
}


def allow_lanes(path, monkeypatch):
    if path == "complex-lanes":
        monkeypatch.setenv("QUORVANE_LANES", "1")


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("path", FAST_PATHS)
def test_fast_paths_skip_the_orders_beyond_the_reach_of_the_shifts(path, function,
                                                                   monkeypatch):
    allow_lanes(path, monkeypatch)
    assert_extra_orders_change_nothing(FAST_PATHS[path], function)


TRUNCATED = {
    "complex": lambda n: make_problem(0, "hard", ALL_OPTIONS, n_sets=9, n_sequences=2,
                                      n_orders=n),
    **FAST_PATHS,
}


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("path", TRUNCATED)
def test_fewer_orders_than_the_shifts_reach_still_truncate(path, function, monkeypatch):
    # The top order is dropped at each shift: a shorter run differs, and the
    # same truncated run gives the same bits on one item or lanes.
    allow_lanes(path, monkeypatch)
    make = TRUNCATED[path]
    short = make(3)
    full = make(reached(short))
    a, b = outputs(short, function), outputs(full, function)
    assert not all(same_bits(x, y) for x, y in zip(a, b))
    assert all(same_bits(x, y) for x, y in zip(a, outputs(short, function, n_threads=4)))


# The gradients of the real-valued kernels (they write zeros for the rest).
REAL_GRADIENTS = ("t1", "t2", "receive_scale", "b1_scale", "inversion_efficiency", "diffusion",
                  "flip_angle", "step_duration")


def shared_outputs(p, function, t, c):
    """The outputs that the real-valued and complex kernels both compute:
    the imaginary part of samples and tangents (the real part is 0), the
    gradients of REAL_GRADIENTS and their tangents."""
    if function == "simulate":
        return [run_simulate(p).imag]
    if function == "simulate_jvp":
        return [run_jvp(p, t).imag]
    if function == "simulate_vjp":
        return [run_vjp(p, c)[k] for k in REAL_GRADIENTS]
    grads, tans = run_vjp_jvp(p, t, c)
    return [grads[k] for k in REAL_GRADIENTS] + [tans[k] for k in REAL_GRADIENTS]


@pytest.mark.parametrize("diffusion", [-10.0, -100.0])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_overflowing_factors_of_orders_not_in_use_reach_no_output(function, diffusion):
    # A negative diffusion rate makes the factors of high orders overflow to
    # infinity; times the zero state of an order not yet in use that would be
    # NaN, which the shifts would carry down to the samples and gradients.
    # Skipped, the real-valued kernels have NaN exactly where the complex
    # kernels (which skip those orders too) have.
    p = real_problem(2, 2, True, 40)
    d = np.array(p.arrays["diffusion"])
    d[0] = diffusion
    p = p.replace(diffusion=d)
    twin = copy.copy(p)
    twin.extents = {**p.extents, "real_mode": 0}
    rng = np.random.default_rng(1)
    t, c = random_tangents(p, rng), random_cotangent(p, rng)
    for a, b in zip(shared_outputs(p, function, t, c), shared_outputs(twin, function, t, c)):
        np.testing.assert_array_equal(np.isnan(a), np.isnan(b))


# ---------------------------------------------------------------- an independent reference
#
# The comparisons above cannot see a fault that every order count suffers
# alike (a count wrong in the reverse sweep's restore or in a shift's
# adjoint): a float64 EPG of the single pool that keeps every order, with
# the samples, the sample tangents and the gradients of the kernels against
# it and against its central differences. Its echo train brings the orders
# of the early steps back to later readouts, with the shifts after an event
# while the orders are not all in use yet.

def echo_train(n_sets, n_sequences, options, n_orders, real_mode, repeats=10, pulse_tail=False):
    seq = Sequence()
    seq.inversion(3e-3)
    for i in range(repeats):
        seq.pulse(0.5 + 0.3 * (i % 4), dt=1.5e-3, flags=SHIFT_BEFORE if i % 2 else 0)
        seq.readout(2e-3, flags=SHIFT_AFTER if i % 3 == 0 else 0)
        seq.step(2.5e-3, flags=SPOIL | SHIFT_FINAL if i % 10 == 6 else SHIFT_FINAL)
    if pulse_tail:
        # Pulses that shift after themselves, spoil, and end the sequence.
        for flags in (SHIFT_BEFORE | SHIFT_AFTER | SHIFT_FINAL, SHIFT_AFTER, SPOIL,
                      SHIFT_BEFORE | SHIFT_FINAL):
            seq.pulse(0.7, dt=1e-3, flags=flags)
            seq.readout(1.5e-3)
        seq.pulse(0.9, dt=1e-3, flags=SHIFT_BEFORE | SHIFT_AFTER)
    steps, n_readouts = seq.arrays(n_sequences)
    rng = np.random.default_rng(5)
    n_steps = len(seq)
    scale = np.repeat(1 + 0.2 * np.arange(n_sequences), n_steps)
    steps["step_duration"] = steps["step_duration"] * scale
    steps["flip_angle"] = steps["flip_angle"] * scale[::-1]
    arrays = {**_per_set(n_sets, rng, 1), **steps}
    if not options & OPTION_BITS["diffusion"]:
        arrays["diffusion"] = np.zeros(n_sets)
    arrays = {k: as_buffer(k, v) for k, v in arrays.items()}
    extents = dict(options=options, pool_model=0, n_b1_rows=1, real_mode=int(real_mode))
    return Problem(0, "hard", options, 1, n_sets, n_sequences, n_steps, n_orders, n_readouts,
                   np.ones(n_readouts, bool), arrays, extents, None)


def reference_samples(p, **inputs):
    """Samples of every work item, float64, from p's inputs with `inputs`
    (float64 arrays) in place of some: relaxation with the diffusion
    factors of each order, the hard pulse of phase 0, the shifts over all
    n_orders orders (the top F+ dropped), spoil, inversion, readout."""
    a = {k: np.asarray(inputs.get(k, v), np.float64) for k, v in p.arrays.items()}
    n, n_steps = p.n_orders, p.n_steps
    k = np.arange(p.n_items) % p.n_sets
    m = np.arange(p.n_items) // p.n_sets
    gated = lambda name, option, neutral: (a[name][k] if p.uses(option)
                                           else np.full(p.n_items, neutral))
    b1 = gated("b1_scale", "b1", 1.0)
    efficiency = gated("inversion_efficiency", "inversion_efficiency", 1.0)
    gain = gated("receive_scale", "receive_scale", 1.0)
    rate = gated("diffusion", "diffusion", 0.0)
    dts = a["step_duration"].reshape(p.n_sequences, n_steps)[m]
    flips = a["flip_angle"].reshape(p.n_sequences, n_steps)[m]
    flags, kinds = p.arrays["step_flags"].astype(int), p.arrays["event_kind"]
    slots = p.arrays["readout_slot"]
    q = np.arange(n, dtype=np.float64)
    fp, fm, z = (np.zeros((p.n_items, n), complex) for _ in range(3))
    z[:, 0] = 1.0
    out = np.zeros((p.n_items, p.n_readouts), complex)

    def shift():
        fp[:, 1:] = fp[:, :-1].copy()
        fm[:, :-1] = fm[:, 1:].copy()
        fm[:, -1] = 0.0
        fp[:, 0] = np.conj(fm[:, 0])

    for j in range(n_steps):
        dt = dts[:, j:j + 1]
        x = rate[:, None] * dt
        e1 = np.exp(-1000.0 / a["t1"][k][:, None] * dt)
        e2 = np.exp(-1000.0 / a["t2"][k][:, None] * dt)
        fp *= e2 * np.exp(-((q + q * q) + 1 / 3) * x)
        fm *= e2 * np.exp(-((q * q - q) + 1 / 3) * x)
        z *= e1 * np.exp(-(q * q) * x)
        z[:, 0] += 1.0 - e1[:, 0]
        f = flags[j]
        if f & SHIFT_BEFORE:
            shift()
        if kinds[j] == RF and f & INVERT:
            z *= -efficiency[:, None]
        elif kinds[j] == RF:
            alpha = (flips[:, j] * b1)[:, None]
            c2, s2, s = np.cos(alpha / 2) ** 2, np.sin(alpha / 2) ** 2, np.sin(alpha)
            fp[:], fm[:], z[:] = (c2 * fp + s2 * fm - 1j * s * z,
                                  s2 * fp + c2 * fm + 1j * s * z,
                                  -0.5j * s * fp + 0.5j * s * fm + np.cos(alpha) * z)
        elif kinds[j] == READOUT and f & ACQUIRE:
            out[:, slots[j]] = gain * fp[:, 0]
        if f & SHIFT_AFTER:
            shift()
        if f & SPOIL:
            fp[:] = fm[:] = 0.0
        elif f & SHIFT_FINAL:
            shift()
    return out


def reference_gradients(p, c, names):
    """Central differences of sum Re(conj(c) s) per work item: every entry
    of a per-set input is moved at once (items of other sets do not read
    it), likewise step j of every sequence."""
    def per_item(**inputs):
        return np.sum((np.conj(c) * reference_samples(p, **inputs)).real, axis=1)

    k = np.arange(p.n_items) % p.n_sets
    m = np.arange(p.n_items) // p.n_sets
    out = {}
    for name in names:
        x = p.arrays[name].astype(np.float64)
        h = 1e-6 * (np.abs(x) + 1e-3)
        if name in ("step_duration", "flip_angle"):
            g = np.zeros((p.n_sequences, p.n_steps))
            for j in range(p.n_steps):
                e = np.zeros((p.n_sequences, p.n_steps))
                e[:, j] = 1.0
                step = h * e.ravel()
                d = per_item(**{name: x + step}) - per_item(**{name: x - step})
                g[:, j] = np.bincount(m, d) / (2 * h.reshape(g.shape)[:, j])
            out[name] = g.ravel()
        else:
            d = per_item(**{name: x + h}) - per_item(**{name: x - h})
            out[name] = np.bincount(k, d, minlength=p.n_sets) / (2 * h)
    return out


REFERENCE_CASES = {
    "complex": (0, option_bits(*REAL_OPTIONS)),
    "real-one-item": (1, option_bits(*REAL_OPTIONS)),
    "real-lanes": (1, option_bits(*REAL_OPTIONS[1:])),
}


def reference_problem(case, orders):
    real_mode, options = REFERENCE_CASES[case]
    p = echo_train(9, 2, options, 4, real_mode)
    n = {"reached": reached(p), "extra": reached(p) + 5, "truncated": 6}[orders]
    return echo_train(9, 2, options, n, real_mode)


# Float32 kernels against float64 over ~30 steps: below 6e-7 of the largest
# entry measured; a pathway dropped or sent to the wrong order is 1e-3 and more.
def assert_near(got, want, what, rtol=1e-5):
    got, want = np.asarray(got), np.asarray(want)
    np.testing.assert_allclose(got, want, rtol=0, atol=rtol * np.abs(want).max(), err_msg=what)


def assert_follows_reference(p, function, names, rng):
    """The samples, sample tangents or gradients of `names` of `function`
    against the float64 EPG and its central differences."""
    if function == "simulate":
        re, im = (np.zeros(p.n_items * p.n_readouts, np.float32) for _ in range(2))
        call("simulate", {**p.arrays, "signal_re": re, "signal_im": im}, p.n_sets,
             p.n_sequences, p.n_steps, p.n_orders, p.n_readouts, **p.extents)
        assert_near((re + 1j * im).reshape(p.n_items, -1), reference_samples(p), "samples")
    elif function == "simulate_jvp":
        t = {n: tangent_scale(p, n) * rng.standard_normal(p.arrays[n].size) for n in names}
        h = 1e-6
        plus = {n: p.arrays[n] + h * v for n, v in t.items()}
        minus = {n: p.arrays[n] - h * v for n, v in t.items()}
        want = (reference_samples(p, **plus) - reference_samples(p, **minus)) / (2 * h)
        assert_near(run_jvp(p, t), want, "sample tangents")
    else:
        c = random_cotangent(p, rng)
        want = reference_gradients(p, c, names)
        got = run_vjp(p, c) if function == "simulate_vjp" else run_vjp_jvp(p, {}, c)[0]
        for n in names:
            assert_near(got[n], want[n], n)


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("orders", ["reached", "extra", "truncated"])
@pytest.mark.parametrize("case", REFERENCE_CASES)
def test_the_orders_in_use_give_the_samples_and_derivatives_of_every_order(case, orders,
                                                                           function):
    p = reference_problem(case, orders)
    names = [n for n in REAL_GRADIENTS if n in p.read_inputs()]
    assert_follows_reference(p, function, names, np.random.default_rng(2))


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("case", REFERENCE_CASES)
def test_long_trains_over_few_orders_follow_the_reference(case, function):
    # Some 175 shifts over 3 orders: the shifts move the windows of the
    # states (and of their adjoints) through their buffers to the end and
    # back many times, and every sample and derivative still follows the
    # float64 EPG. Per-set derivatives only: a central difference per step
    # would take minutes.
    real_mode, options = REFERENCE_CASES[case]
    p = echo_train(9, 2, options, 3, real_mode, repeats=100)
    assert reached(p) > 170
    names = [n for n in REAL_GRADIENTS[:-2] if n in p.read_inputs()]
    assert_follows_reference(p, function, names, np.random.default_rng(3))


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("n_sets", [1, 9])
def test_pulses_that_shift_spoil_or_end_the_sequence_follow_the_reference(n_sets, function):
    # The reverse sweep reads a pulse's state from the slot its forward
    # sweep relaxed into; these pulses move on to the next slot, or none.
    real_mode, options = REFERENCE_CASES["complex"]
    p = echo_train(n_sets, 2, options, 12, real_mode, repeats=3, pulse_tail=True)
    names = [n for n in REAL_GRADIENTS if n in p.read_inputs()]
    assert_follows_reference(p, function, names, np.random.default_rng(4))
