"""Forward runs of the tabulated pool models: per-step propagators read from the
pool table, with and without a saturable bound compartment."""

import numpy as np
import pytest

from buffers import call, lineshape_table, options, pulse_table, simulate, spinor_table
from pool_tables import PoolTable, expm, identity_table
from sequences import SHIFT_AFTER, SHIFT_BEFORE, SPOIL, Sequence, flash, tissue

F32 = np.float32
HALF_PI = F32(np.pi / 2)
ALL_OPTIONS = options("off_resonance", "flow", "diffusion", "b1", "receive_scale",
                      "inversion_efficiency")


def run(seq, arrays, n_sets=1, n_sequences=1, n_orders=8, step_duration=None, **kw):
    seq_arrays, n = seq.arrays(n_sequences)
    if step_duration is not None:
        seq_arrays["step_duration"] = np.ascontiguousarray(step_duration, np.float32)
    return simulate({**seq_arrays, **arrays}, n_sets, n_sequences, len(seq), n_orders, n, **kw)


def hard_spinor(flip):
    """The Cayley-Klein pair of a hard pulse of angle `flip`."""
    return np.cos(flip / 2), -1j * np.sin(flip / 2)


def rf_inputs(model, seq, n_sets, n_sequences):
    """Table inputs and extents of one RF model for `seq`: hard pulses, a
    little detuned per set (spinor) or per position (pulse table)."""
    if model == "hard":
        return {}, {}
    if model == "spinor":
        flips = np.tile([s["flip"] for s in seq.steps], n_sequences)[:, None]
        a, b = hard_spinor(flips * (1 + 0.1 * np.arange(n_sets)))
        return {"spinor_table": spinor_table(a, b),
                "spinor_row": np.arange(flips.size, dtype=np.int32)}, {}
    nodes, positions = 9, 2
    x = np.linspace(0, np.pi, nodes)
    s = (1 + 0.05 * np.arange(positions))[:, None]
    a, b = hard_spinor(s * x)
    table = pulse_table(a, b, -0.5 * s * np.sin(s * x / 2), -0.5j * s * np.cos(s * x / 2))
    return ({"pulse_table": table, "pulse_index": np.zeros(len(seq), np.int32)},
            dict(n_pulse_nodes=nodes, n_pulse_positions=positions,
                 pulse_spacing=float(np.float32(x[1]))))


def mixed_sequence():
    """Inversion, phase-cycled gradient echoes with shifts, a spoiled tail."""
    seq = Sequence().inversion(0.3)
    seq.steps.extend(flash(6, flip=F32(0.4), tr=0.012, phase_cycle=True).steps)
    seq.pulse(F32(1.1), F32(0.2), dt=0.004, flags=SHIFT_BEFORE)
    seq.readout(0.003, F32(0.2), flags=SHIFT_AFTER)
    seq.step(0.01, flags=SPOIL)
    seq.pulse(HALF_PI, dt=0.02).readout(0.001)
    return seq


def per_set_inputs(n_sets):
    return tissue(receive_scale=[0.9, 1.3][:n_sets], b1_scale=[1.05, 0.9][:n_sets],
                  phase_offset=[0.1, -0.2][:n_sets], off_resonance=[7.0, -11.0][:n_sets],
                  inversion_efficiency=[0.95, 0.8][:n_sets], diffusion=[1.5, 0.7][:n_sets],
                  velocity=[0.02, -0.035][:n_sets])


FLOW = dict(flow_phase_scale=40.0, washout_scale=3.0)


@pytest.mark.parametrize("rf", ["hard", "table", "spinor"])
@pytest.mark.parametrize("opts", [0, ALL_OPTIONS, options("flow"), options("off_resonance")])
def test_diagonal_blocks_give_the_sum_of_single_pool_runs(rf, opts):
    # Two sets, two sequences with their own durations, two independent pools
    # with their own m0, T1 and T2; one block per (sequence, step).
    seq = mixed_sequence()
    n_sets, n_seq, n_steps = 2, 2, len(seq)
    base = np.array([s["dt"] for s in seq.steps], np.float32)
    durations = np.concatenate([base, base * F32(1.3)]).astype(np.float32)
    t1 = np.array([[900.0, 400.0], [1200.0, 250.0]], np.float32)  # [set, pool]
    t2 = np.array([[80.0, 20.0], [45.0, 110.0]], np.float32)
    m0 = np.array([[0.7, 0.3], [0.45, 0.6]], np.float32)
    table = PoolTable(n_sets, 2, n_seq * n_steps)
    for k in range(n_sets):
        table.set_m0(k, m0[k])
        for b, dt in enumerate(durations):
            e1 = np.exp(dt * (-(F32(1000) / t1[k]))).astype(np.float32)
            e2 = np.exp(dt * (-(F32(1000) / t2[k]))).astype(np.float32)
            table.set_block(k, b, np.diag(e1), e1 * m0[k], np.diag(e2))
    inputs = per_set_inputs(n_sets)
    tables, extents = rf_inputs(rf, seq, n_sets, n_seq)
    common = dict(n_sets=n_sets, n_sequences=n_seq, step_duration=durations, options=opts,
                  **FLOW, **extents)
    got = run(seq, {**inputs, **tables, **table.arrays(np.arange(n_seq * n_steps))},
              **table.extents(), **common)
    set_of_item = np.arange(n_sets * n_seq) % n_sets
    want = sum(m0[set_of_item, p][:, None]
               * run(seq, {**inputs, **tables, **tissue(t1=t1[:, p], t2=t2[:, p])}, **common)
               for p in range(2))
    assert np.all(np.isfinite(got)) and np.abs(want).max() > 0.05
    np.testing.assert_allclose(got, want, rtol=0, atol=3e-6)


TWO_POOL = dict(t1=[900.0, 1300.0], t2=[70.0, 45.0], second_pool_t1=[400.0, 350.0],
                second_pool_t2=[15.0, 25.0], second_pool_fraction=[0.2, 0.3],
                second_pool_exchange_rate=[30.0, 12.0], second_pool_offset=[-40.0, 25.0])
THREE_POOL = dict(TWO_POOL, bound_fraction=[0.15, 0.1], bound_exchange_rate=[20.0, 45.0],
                  bound_t1=[1000.0, 700.0])


def exchange_table(params, durations):
    """Per set and duration the blocks of the two- or three-pool exchange
    model (three with bound-pool inputs): L = exp(M), recovery = L m0,
    T = exp(M2); the washout stays in the kernel."""
    p = {k: np.asarray(v, np.float32) for k, v in params.items()}
    bound = "bound_fraction" in p
    n_sets = len(p["t1"])
    table = PoolTable(n_sets, 2, len(durations), bound=bound)
    rate = lambda name, k: float(F32(1000) / p[name][k])
    for k in range(n_sets):
        r1a, r2a, r1b, r2b = (rate(n, k) for n in ("t1", "t2", "second_pool_t1",
                                                    "second_pool_t2"))
        fb, kb = float(p["second_pool_fraction"][k]), float(p["second_pool_exchange_rate"][k])
        df = float(p["second_pool_offset"][k])
        fc, kc, r1c = ((float(p["bound_fraction"][k]), float(p["bound_exchange_rate"][k]),
                        rate("bound_t1", k)) if bound else (0.0, 0.0, 0.0))
        fa = (1.0 - fb) - fc
        m0 = np.array([fa, fb, fc])[:table.nZ]
        table.set_m0(k, m0)
        rates = np.array([[-(r1a + kb * fb + kc * fc), kb * fa, kc * fa],
                          [kb * fb, -(r1b + kb * fa), 0.0],
                          [kc * fc, 0.0, -(r1c + kc * fa)]])[:table.nZ, :table.nZ]
        rates2 = np.array([[-(kb * fb) - r2a, kb * fa],
                           [kb * fb, -(kb * fa) - r2b - 2j * np.pi * df]])
        for b, dt in enumerate(durations):
            lon = expm(rates * float(dt)).real
            table.set_block(k, b, lon, lon @ m0, expm(rates2 * float(dt)))
    return table


@pytest.mark.parametrize("rf", ["hard", "table", "spinor"])
@pytest.mark.parametrize("opts", [0, ALL_OPTIONS])
@pytest.mark.parametrize("model, params", [(2, TWO_POOL), (3, THREE_POOL)])
def test_an_exchange_table_reproduces_the_exchange_model(model, params, rf, opts):
    # The two-pool model is what tabulated runs from a table of its
    # propagators; the three-pool model, with its saturable bound pool, is
    # what tabulated_bound runs.
    seq = mixed_sequence()
    n_sets, n_seq, n_steps = 2, 2, len(seq)
    base = np.array([s["dt"] for s in seq.steps], np.float32)
    durations = np.concatenate([base, base * F32(0.7)]).astype(np.float32)
    table = exchange_table(params, durations)
    sat, ls_extents = saturation_inputs(seq, -400.0, 900.0, g0=1.5e-4, g1=-4e-8)
    tables, extents = rf_inputs(rf, seq, n_sets, n_seq)
    inputs = {**per_set_inputs(n_sets), **sat, **tables}
    common = dict(n_sets=n_sets, n_sequences=n_seq, step_duration=durations, options=opts,
                  **FLOW, **extents, **ls_extents)
    got = run(seq, {**inputs, **table.arrays(np.arange(n_seq * n_steps))}, **table.extents(),
              **common)
    try:
        want = run(seq, {**inputs, **tissue(**params)}, pool_model=model, **common)
    except NotImplementedError:
        pytest.skip("the exchange model's forward kernel is not built")
    assert np.all(np.isfinite(got)) and np.abs(want).max() > 0.05
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-6)


def test_threads_split_the_items_without_changing_them():
    seq = mixed_sequence()
    n_sets, n_seq = 2, 3
    table = random_table(np.random.default_rng(11), n_sets, len(seq) * n_seq, bound=True)
    sat, ls_extents = saturation_inputs(seq, -40.0)
    arrays = {**per_set_inputs(n_sets), **sat, **table.arrays(np.arange(len(seq) * n_seq))}
    kw = dict(n_sets=n_sets, n_sequences=n_seq, options=ALL_OPTIONS, **FLOW, **ls_extents,
              **table.extents())
    one = run(seq, arrays, n_threads=1, **kw)
    np.testing.assert_array_equal(run(seq, arrays, n_threads=4, **kw), one)
    np.testing.assert_array_equal(run(seq, arrays, n_threads=0, **kw), one)


@pytest.mark.parametrize("rf", ["hard", "table", "spinor"])
def test_identity_blocks_leave_relaxation_unchanged(rf):
    # With every option off an identity table is a pool that never relaxes:
    # the samples are those of one slow single pool times the summed m0.
    seq = mixed_sequence()
    tables, extents = rf_inputs(rf, seq, 1, 1)
    m0 = [0.25, 0.5, 0.125]
    table = identity_table(1, m0, n_blocks=3)
    got = run(seq, {**tables, **table.arrays(np.arange(len(seq)) % 3)}, **table.extents(),
              **extents)
    want = F32(sum(m0)) * run(seq, {**tables, **tissue(t1=1e30, t2=1e30)}, **extents)
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-7)
    # The first pulse alone rotates the initial m0.
    first = run(Sequence().pulse(HALF_PI).readout(), {**table.arrays([0, 0])},
                **table.extents())
    assert first[0, 0] == pytest.approx(-1j * sum(m0), abs=1e-7)


def lineshape(g0=2e-5, g1=-1e-9, nodes=4):
    """Lineshape inputs with nodes every 1000 Hz sampling G(x) = g0 + g1 |x|,
    which the cubic interpolation reproduces."""
    x = np.arange(nodes) * 1000.0
    table = lineshape_table(g0 + g1 * x, np.full(nodes, g1))
    return {"lineshape_table": table}, dict(n_lineshape_nodes=nodes, lineshape_spacing=1000.0)


def saturation_inputs(seq, factor=-2.0, offset=500.0, **kw):
    ls, extents = lineshape(**kw)
    return ({**ls, "saturation_factor": np.full(len(seq), factor, np.float32),
             "rf_offset": np.full(len(seq), offset, np.float32)}, extents)


def random_table(rng, n_sets, n_blocks, n_layers=1, bound=True):
    """Mildly mixing, contracting blocks, so that every compartment matters."""
    t = PoolTable(n_sets, 2, n_blocks, n_layers=n_layers, bound=bound)
    for k in range(n_sets):
        t.set_m0(k, rng.uniform(0.1, 0.7, t.nZ))
        for b in range(n_blocks):
            t.set_block(k, b, np.eye(t.nZ) * 0.9 + 0.03 * rng.random((t.nZ, t.nZ)),
                        rng.uniform(0.0, 0.1, t.nZ),
                        np.diag([0.9, 0.8]) + 0.05 * (rng.random((2, 2)) + 1j * rng.random((2, 2))))
    return t


@pytest.mark.parametrize("bound", [False, True])
def test_layers_beyond_those_read_change_nothing(bound):
    seq = mixed_sequence()
    blocks = np.arange(len(seq)) % 3
    sat, ls_extents = saturation_inputs(seq)
    inputs = {**sat, **per_set_inputs(2)}

    def with_layers(n_layers, seed):
        t = random_table(np.random.default_rng(1), 2, 3, bound=bound)
        layered = PoolTable(2, 2, 3, n_layers=n_layers, bound=bound)
        layered.data[:] = np.random.default_rng(seed).normal(size=layered.data.size)
        for k in range(2):
            layered.data[layered.block_start(k, 0) - t.nZ:layered.block_start(k, 3)] = \
                t.data[k * t.R:(k + 1) * t.R]
        return layered

    out = [run(seq, {**inputs, **t.arrays(blocks)}, n_sets=2, **t.extents(), **ls_extents,
               options=ALL_OPTIONS, **FLOW)
           for t in (with_layers(1, 0), with_layers(2, 5), with_layers(3, 6), with_layers(3, 7))]
    assert np.all(np.isfinite(out[0])) and np.abs(out[0]).max() > 0.01
    for o in out[1:]:
        np.testing.assert_array_equal(o, out[0])


def test_a_repeated_block_equals_two_equal_blocks():
    seq = mixed_sequence()
    t = random_table(np.random.default_rng(2), 1, 2, bound=False)
    twin = PoolTable(1, 2, 3)
    twin.data[:t.R] = t.data
    twin.data[twin.block_start(0, 2):twin.block_start(0, 3)] = \
        t.data[t.block_start(0, 1):t.block_start(0, 2)]
    same = np.zeros(len(seq), np.int32) + 1
    alternating = np.where(np.arange(len(seq)) % 2 == 0, 1, 2)
    a = run(seq, {**per_set_inputs(1), **t.arrays(same)}, **t.extents(), options=ALL_OPTIONS,
            **FLOW)
    b = run(seq, {**per_set_inputs(1), **twin.arrays(alternating)}, **twin.extents(),
            options=ALL_OPTIONS, **FLOW)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("rf", ["hard", "table", "spinor"])
def test_saturation_acts_only_on_the_bound_compartment(rf):
    # Two saturation settings (factor, rf_offset, lineshape), and none at all:
    # tabulated gives the same samples for all three, tabulated_bound does not.
    seq = mixed_sequence()
    tables, extents = rf_inputs(rf, seq, 2, 1)
    inputs = {**per_set_inputs(2), **tables}
    blocks = np.arange(len(seq)) % 3
    kw = dict(n_sets=2, options=ALL_OPTIONS, **FLOW, **extents)
    settings = [saturation_inputs(seq, -2.0, 500.0, g0=2e-5),
                saturation_inputs(seq, -40.0, 1700.0, g0=3e-5)]
    for bound in (False, True):
        t = random_table(np.random.default_rng(4), 2, 3, bound=bound)
        out = [run(seq, {**inputs, **sat, **t.arrays(blocks)}, **t.extents(), **ls, **kw)
               for sat, ls in settings]
        if bound:
            assert np.abs(out[0] - out[1]).max() > 1e-4
        else:
            np.testing.assert_array_equal(out[0], out[1])
            bare = run(seq, {**inputs, **t.arrays(blocks)}, **t.extents(), **kw)
            np.testing.assert_array_equal(bare, out[0])


@pytest.mark.parametrize("use_off_resonance", [False, True])
def test_bound_compartment_saturates_relaxes_and_hands_over(use_off_resonance):
    # Block 0 is the identity; block 1 moves the bound compartment's Z into
    # water pool 0 and leaves pool 1, so a final pulse reads what the bound
    # compartment held. The bound compartment must be saturated by
    # exp(a^2 G s) with a = flip x B1 and G at rf_offset - off_resonance, and
    # neither rotated nor inverted.
    m0 = np.array([0.3, 0.5, 0.4], np.float32)
    t = identity_table(1, m0, n_blocks=2, bound=True)
    swap = np.array([[0, 0, 1], [0, 1, 0], [0, 0, 1]])
    t.set_block(0, 1, swap, m0, np.eye(2))
    flip, b1, factor, rf_offset, off = F32(0.5), F32(1.2), F32(-30.0), F32(800.0), F32(150.0)
    seq = Sequence().pulse(flip).inversion(flags=SPOIL).step().pulse(HALF_PI).readout()
    sat, ls_extents = saturation_inputs(seq, factor, rf_offset, g0=2e-4, g1=-5e-8)
    inputs = {**sat, **tissue(b1_scale=b1, off_resonance=off, phase_offset=0.0)}
    opts = options("b1", "off_resonance") if use_off_resonance else options("b1")
    got = run(seq, {**inputs, **t.arrays([0, 0, 1, 0, 0])}, **t.extents(), **ls_extents,
              options=opts)[0, 0]
    x = rf_offset - (off if use_off_resonance else 0)
    g = 2e-4 - 5e-8 * x
    a = float(flip) * float(b1)
    z0 = m0[2] * np.exp(a * a * g * factor)
    z1 = -m0[1] * np.cos(a)
    read = np.sin(float(HALF_PI) * float(b1))  # B1 scales the last pulse too
    assert got == pytest.approx(-1j * read * (z0 + z1), abs=2e-7)


def test_bound_compartment_relaxes_and_recovers_with_its_row():
    # Row 2 of L pulls the bound Z towards 0.5 of itself; recovery brings it
    # back by m0 - w rec. Afterwards block 1 hands it to pool 0 as above.
    m0 = np.array([0.3, 0.5, 0.4], np.float32)
    t = identity_table(1, m0, n_blocks=3, bound=True)
    t.set_block(0, 1, np.array([[0, 0, 1], [0, 1, 0], [0, 0, 1]]), m0, np.eye(2))
    lon = np.eye(3)
    lon[2, 2] = 0.5
    t.set_block(0, 2, lon, [m0[0], m0[1], 0.1], np.eye(2))
    seq = Sequence().step(0.01).step().pulse(HALF_PI).readout()
    sat, ls_extents = saturation_inputs(seq, factor=0.0)
    got = run(seq, {**sat, **t.arrays([2, 1, 0, 0])}, **t.extents(), **ls_extents)[0, 0]
    z_bound = 0.5 * m0[2] + (m0[2] - 0.1)
    assert got == pytest.approx(-1j * (z_bound + m0[1]), abs=2e-7)


def test_spinor_pulses_ignore_the_flip_angle_except_in_the_saturation():
    seq = mixed_sequence()
    blocks = np.arange(len(seq)) % 3
    tables, _ = rf_inputs("spinor", seq, 1, 1)
    sat, ls_extents = saturation_inputs(seq, -20.0)
    for bound in (False, True):
        t = random_table(np.random.default_rng(8), 1, 3, bound=bound)
        out = []
        for scale in (1.0, 1.7):
            arrays, n = seq.arrays()
            arrays["flip_angle"] = (arrays["flip_angle"] * F32(scale)).astype(np.float32)
            out.append(simulate({**arrays, **tables, **sat, **t.arrays(blocks),
                                 **tissue(b1_scale=scale)}, 1, 1, len(seq), 8, n,
                                **t.extents(), **ls_extents, options=options("b1")))
        if bound:
            assert np.abs(out[0] - out[1]).max() > 1e-4
        else:
            np.testing.assert_array_equal(out[0], out[1])


def test_readout_samples_before_its_after_shift():
    t = identity_table(1, [0.25, 0.5])
    plain = run(Sequence().pulse(HALF_PI).readout(), t.arrays([0, 0]), **t.extents())
    shifted = run(Sequence().pulse(HALF_PI).readout(flags=SHIFT_AFTER).readout(),
                  t.arrays([0, 0, 0]), **t.extents())
    assert plain[0, 0] == -0.75j
    assert shifted[0, 0] == plain[0, 0] and shifted[0, 1] == 0


def test_full_washout_returns_every_pool_to_m0():
    # Block 0 mixes and relaxes (the washout step), block 1 is the identity.
    m0 = [0.25, 0.5]
    t = random_table(np.random.default_rng(9), 1, 2, bound=False)
    t.set_m0(0, m0)
    t.set_block(0, 1, np.eye(2), m0, np.eye(2))
    seq = Sequence().pulse(F32(1.0), flags=SHIFT_AFTER).step(0.1).pulse(HALF_PI).readout()
    got = run(seq, {**t.arrays([1, 0, 1, 1]), **tissue(velocity=2.0)}, **t.extents(),
              options=options("flow"), flow_phase_scale=10.0, washout_scale=5.0)[0, 0]
    # w = 0: the step keeps only m0 - 0 x recovery in order 0 of Z.
    assert got == -0.75j


def test_receive_scale_and_phase_turn_the_pool_sum():
    t = identity_table(1, [0.25, 0.5])
    seq = Sequence().pulse(HALF_PI, F32(0.3)).readout(phase=F32(0.7))
    got = run(seq, {**t.arrays([0, 0]), **tissue(receive_scale=2.0, phase_offset=0.3, off_resonance=0.0)},
              **t.extents(), options=options("receive_scale", "off_resonance"))[0, 0]
    # The offset turns the pulse (0.3 + 0.3) but not the receiver (0.7).
    want = 2.0 * 0.75 * -1j * np.exp(1j * 0.6) * np.exp(-1j * 0.7)
    assert got == pytest.approx(want, abs=3e-7)


def test_no_steps_writes_nothing():
    t = identity_table(2, [0.25, 0.5])
    out = simulate(t.arrays(np.zeros(0, np.int32)), 2, 1, 0, 4, 3, **t.extents())
    assert np.isnan(out.real).all() and np.isnan(out.imag).all()


def valid_bound_run():
    seq = Sequence().pulse(HALF_PI).readout()
    t = identity_table(1, [0.25, 0.5, 0.1], bound=True)
    sat, ls_extents = saturation_inputs(seq)
    arrays = {**seq.arrays()[0], **sat, **t.arrays([0, 0])}
    return arrays, {**t.extents(), **ls_extents}


@pytest.mark.parametrize("drop, change", [
    ("lineshape_table", {}),
    ("pool_table", {}),
    ("pool_block", {}),
    (None, dict(n_pool_layers=0)),
    (None, dict(n_pool_blocks=0)),
    (None, dict(n_extra_pools=0)),
    (None, dict(n_extra_pools=-1, pool_model=4)),
])
def test_invalid_pool_tables_are_rejected_before_anything_is_written(drop, change):
    arrays, extents = valid_bound_run()
    ok = simulate(arrays, 1, 1, 2, 4, 1, **extents)
    assert ok[0, 0] == -0.75j
    arrays = {k: v for k, v in arrays.items() if k != drop}
    with pytest.raises(ValueError, match="invalid pool table"):
        simulate(arrays, 1, 1, 2, 4, 1, **{**extents, **change})
    re = np.full(1, 7.0, np.float32)
    im = np.full(1, 7.0, np.float32)
    with pytest.raises(ValueError):
        call("simulate", {**arrays, "signal_re": re, "signal_im": im}, 1, 1, 2, 4, 1,
             **{**extents, **change})
    assert re[0] == 7.0 and im[0] == 7.0


def test_tabulated_without_bound_needs_no_lineshape():
    arrays, extents = valid_bound_run()
    t = identity_table(1, [0.25, 0.5])
    arrays = {**{k: v for k, v in arrays.items() if k != "lineshape_table"}, **t.arrays([0, 0])}
    assert simulate(arrays, 1, 1, 2, 4, 1, **t.extents())[0, 0] == -0.75j


def test_single_pool_ignores_the_pool_table_values():
    arrays, extents = valid_bound_run()
    garbage = {**extents, "pool_model": 0, "n_extra_pools": 3, "n_pool_blocks": -2,
               "n_pool_layers": 0}
    slow = tissue(t1=1e30, t2=1e30)
    a = simulate({**arrays, **slow}, 1, 1, 2, 4, 1, **garbage)
    b = simulate({**slow, **Sequence().pulse(HALF_PI).readout().arrays()[0]}, 1, 1, 2, 4, 1)
    np.testing.assert_array_equal(a, b)
    assert b[0, 0] == -1j
