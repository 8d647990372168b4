"""RF pulses read from the spinor table or interpolated from the pulse table."""

import numpy as np
import pytest

from buffers import as_buffer, lineshape_table, options, pulse_table, simulate, spinor_table
from sequences import INVERT, RF, SHIFT_AFTER, SHIFT_FINAL, SPOIL, Sequence, tissue

F32 = np.float32
N_SETS, N_SEQ = 3, 2


def run(arrays, params, n_steps, n_readouts, n_sets=N_SETS, n_sequences=N_SEQ, n_orders=8,
        **kw):
    return simulate({**arrays, **params}, n_sets, n_sequences, n_steps, n_orders, n_readouts,
                    **kw)


def pulse_steps(arrays):
    """Indices of the steps that are RF pulses (not inversions)."""
    return np.flatnonzero((arrays["event_kind"] == RF) & ((arrays["step_flags"] & INVERT) == 0))


def train(n_sequences=N_SEQ, b1_rows=False):
    """Pulses of varied flip and phase with readouts, shifts and relaxation;
    every sequence its own flips and phases."""
    seq = Sequence()
    for p in range(10):
        extra = {"b1_row": p % 2} if b1_rows else {}
        seq.pulse(0.15 + 0.13 * p, 0.4 * p * p % 6.0, **extra)
        seq.readout(0.003, phase=0.4 * p * p % 6.0, flags=SHIFT_AFTER)
        seq.step(0.004, flags=SPOIL if p == 6 else SHIFT_FINAL)
    seq.inversion(0.002)
    seq.readout(0.002)
    arrays, n = seq.arrays(n_sequences)
    m = np.arange(n_sequences)[:, None]
    arrays["flip_angle"] = as_buffer("flip_angle",
                                     arrays["flip_angle"].reshape(n_sequences, -1) * (1 - 0.3 * m))
    arrays["rf_phase"] = as_buffer("rf_phase",
                                   arrays["rf_phase"].reshape(n_sequences, -1) + 0.9 * m)
    return arrays, len(seq), n


def hard_spinor(flip):
    flip = np.asarray(flip, np.float32)
    return np.cos(flip / 2).astype(np.complex64), (-1j * np.sin(flip / 2)).astype(np.complex64)


def spinor_inputs(arrays, n_sets=N_SETS, n_sequences=N_SEQ):
    """A spinor table holding the hard pulse of every (sequence, pulse step),
    one row each, the same for every set."""
    n_steps = len(arrays["event_kind"])
    steps = pulse_steps(arrays)
    rows = np.zeros((n_sequences, n_steps), np.int32)
    flips = arrays["flip_angle"].reshape(n_sequences, n_steps)[:, steps]
    rows[:, steps] = np.arange(flips.size).reshape(flips.shape)
    a, b = hard_spinor(np.repeat(flips.reshape(-1, 1), n_sets, axis=1))
    return {"spinor_table": spinor_table(a, b), "spinor_row": as_buffer("spinor_row", rows.ravel())}


def hard_pulse_table(n_nodes, spacing, n_rows=1):
    x = np.arange(n_nodes) * np.float32(spacing)
    a, b = hard_spinor(x)
    da = -0.5 * np.sin(x / 2)
    db = -0.5j * np.cos(x / 2)
    tile = lambda v: np.tile(v, (n_rows, 1))
    return pulse_table(tile(a), tile(b), tile(da), tile(db))


TISSUE = dict(t1=[800.0, 500.0, 1200.0], t2=[60.0, 40.0, 90.0], off_resonance=[0.0, 3.0, -5.0])

# (B1 rows, tissue extras, option names): one B1 row with per-set offsets
# and scales, or two rows per set whose offsets count without the option bit.
CASES = {
    "one_row": (1, dict(phase_offset=[0.0, 0.7, -2.1], b1_scale=[1.0, 0.8, 1.15]),
                ("off_resonance",)),
    "two_rows": (2, dict(phase_offset=[0.3, -1.0, 2.0, 0.0, 0.5, -0.4],
                         b1_scale=[0.9, 1.1, 1.0, 1.2, 0.7, 1.05]), ()),
}


@pytest.mark.parametrize("case", CASES)
def test_spinor_table_of_hard_pairs_matches_hard_pulses(case):
    n_b1_rows, extra, opts = CASES[case]
    arrays, n_steps, n = train(b1_rows=n_b1_rows > 1)
    params = tissue(**TISSUE, **extra)
    kw = dict(n_b1_rows=n_b1_rows, options=options(*opts))
    hard = run(arrays, params, n_steps, n, **kw)
    spin = run({**arrays, **spinor_inputs(arrays)}, params, n_steps, n, **kw)
    assert np.all(np.isfinite(hard)) and np.abs(hard).max() > 0.1
    np.testing.assert_allclose(spin, hard, rtol=0, atol=3e-6)


@pytest.mark.parametrize("case", CASES)
def test_pulse_table_of_hard_pairs_matches_hard_pulses(case):
    n_b1_rows, extra, opts = CASES[case]
    arrays, n_steps, n = train(b1_rows=n_b1_rows > 1)
    params = tissue(**TISSUE, **extra)
    # The B1 scale stretches the lookup argument as it does the hard flip angle.
    kw = dict(n_b1_rows=n_b1_rows, options=options("b1", *opts))
    spacing = F32(np.pi / 16)
    table = {"pulse_table": hard_pulse_table(33, spacing),
             "pulse_index": as_buffer("pulse_index", np.zeros(n_steps))}
    hard = run(arrays, params, n_steps, n, **kw)
    tab = run({**arrays, **table}, params, n_steps, n, n_pulse_nodes=33, pulse_spacing=spacing,
              **kw)
    # Cubic Hermite error for spacing pi/16 is ~1e-7 per pulse, below rounding.
    np.testing.assert_allclose(tab, hard, rtol=0, atol=3e-6)
    # Without the B1 bit the lookup takes the bare flip angle.
    kw["options"] = options(*opts)
    np.testing.assert_allclose(run({**arrays, **table}, params, n_steps, n, n_pulse_nodes=33,
                                   pulse_spacing=spacing, **kw),
                               run(arrays, params, n_steps, n, **kw), rtol=0, atol=3e-6)


def test_spinor_table_wins_over_pulse_table():
    arrays, n_steps, n = train()
    params = tissue(**TISSUE)
    spin = {**arrays, **spinor_inputs(arrays)}
    poisoned = {"pulse_table": as_buffer("pulse_table", np.full(16, np.nan)),
                "pulse_index": as_buffer("pulse_index", np.zeros(n_steps))}
    want = run(spin, params, n_steps, n)
    got = run({**spin, **poisoned}, params, n_steps, n, n_pulse_nodes=2, pulse_spacing=1.0)
    np.testing.assert_array_equal(got, want)


def test_spinor_kernel_reads_no_flip_angle_nor_b1():
    arrays, n_steps, n = train()
    spin = {**arrays, **spinor_inputs(arrays)}
    want = run(spin, tissue(**TISSUE), n_steps, n)
    rng = np.random.default_rng(3)
    spin["flip_angle"] = as_buffer("flip_angle", rng.uniform(0, 3, arrays["flip_angle"].size))
    for b1, opts in [([0.5, 2.0, 1.5], 0), ([0.5, 2.0, 1.5], options("b1")),
                     ([np.nan] * 3, options("b1"))]:
        got = run(spin, tissue(**TISSUE, b1_scale=b1), n_steps, n, options=opts)
        np.testing.assert_array_equal(got, want)


def test_pulse_rows_follow_the_set_position():
    """Sets 0..3 with three positions use rows p*3 + 0, 1, 2, 0."""
    n_sets, positions = 4, 3
    theta = 0.2 + 0.25 * np.arange(6, dtype=np.float32)  # one angle per row
    a, b = hard_spinor(theta)
    zero = np.zeros((6, 5), np.complex64)
    # Constant rows: every node of row r holds the pair of theta[r].
    table = pulse_table(np.repeat(a[:, None], 5, 1), np.repeat(b[:, None], 5, 1), zero, zero)
    seq = Sequence().pulse(0.7, 0.3).readout(0.002, phase=0.3, flags=SHIFT_AFTER)
    seq.pulse(0.4, 1.1).readout(0.002, phase=1.1)
    arrays, n = seq.arrays()
    arrays["pulse_index"] = as_buffer("pulse_index", [1, 0, 0, 0])
    params = tissue(t1=[900.0] * n_sets, t2=[70.0] * n_sets)
    got = run({**arrays, "pulse_table": table}, params, len(seq), n, n_sets=n_sets, n_sequences=1,
              n_pulse_positions=positions, n_pulse_nodes=5, pulse_spacing=0.5)
    for k in range(n_sets):
        ref_arrays = dict(arrays)
        ref_arrays["flip_angle"] = as_buffer(
            "flip_angle", [theta[3 + k % 3], 0, theta[k % 3], 0])
        want = run(ref_arrays, tissue(t1=900.0, t2=70.0), len(seq), n, n_sets=1, n_sequences=1)
        np.testing.assert_allclose(got[k], want[0], rtol=0, atol=2e-6, err_msg=f"set {k}")


def spinor_run(seq, pairs, params=None, extra=None, **kw):
    """One set, one sequence; pulse p of the sequence uses pairs[p]."""
    arrays, n = seq.arrays()
    steps = pulse_steps(arrays)
    rows = np.zeros(len(seq), np.int32)
    rows[steps] = np.arange(len(steps))
    a, b = np.array(pairs, np.complex64).T
    arrays.update(spinor_table=spinor_table(a[:, None], b[:, None]),
                  spinor_row=as_buffer("spinor_row", rows), **(extra or {}))
    return run(arrays, params or tissue(t1=700.0, t2=80.0), len(seq), n, n_sets=1,
               n_sequences=1, **kw)[0]


EXCITE = hard_spinor(0.6)


def test_identity_entry_leaves_the_state_alone():
    def build(second_pulse):
        seq = Sequence().pulse(0, 0.4, flags=SHIFT_AFTER).readout(0.003)
        seq.step(0.002, flags=SHIFT_FINAL)
        (seq.pulse(0, 1.3) if second_pulse else seq.step(0.0)).readout(0.002)
        return seq
    # The same state reaches the last readout as if the second pulse were absent.
    without = spinor_run(build(False), [EXCITE])
    np.testing.assert_array_equal(spinor_run(build(True), [EXCITE, (1, 0)]), without)
    assert not np.allclose(spinor_run(build(True), [EXCITE, EXCITE]), without)


def test_a0_b1_entry_swaps_and_negates():
    # Z -> -Z exactly: the same as an ideal inversion after a spoil.
    swap = (0, 1)
    spoil = lambda mid: (Sequence().pulse(0, 0.3).step(0.002, flags=SPOIL).step(**mid)
                         .pulse(0, 0.8).readout())
    got = spinor_run(spoil(dict(event=RF)), [EXCITE, swap, EXCITE])
    want = spinor_run(spoil(dict(event=RF, flags=INVERT)), [EXCITE, EXCITE])
    np.testing.assert_array_equal(got, want)
    # F-' = -F+ on a shifted order: one shift later F+[0] = conj(-F+) of the excitation.
    f = spinor_run(Sequence().pulse(0, 0.3).readout(), [EXCITE])[0]
    echo = spinor_run(Sequence().pulse(0, 0.3, flags=SHIFT_AFTER).pulse(0, flags=SHIFT_AFTER)
                      .readout(), [EXCITE, swap])[0]
    assert f != 0 and echo == -np.conj(f)


def test_unnormalised_pair_scales_the_state():
    a, b = EXCITE
    one = spinor_run(Sequence().pulse(0, 0.2).readout(), [(a, b)])[0]
    two = spinor_run(Sequence().pulse(0, 0.2).readout(), [(2 * a, 2 * b)])[0]
    assert two == pytest.approx(4 * one, rel=1e-6)  # F+[0] = -2 A* B* Z


def nan_case(kind):
    """A two-pulse train whose second pulse gets a NaN table position or
    phase; returns the samples."""
    seq = Sequence().pulse(0.5, 0.2).readout(0.003, phase=0.2, flags=SHIFT_AFTER)
    seq.pulse(0.9, 0.7).readout(0.003, phase=0.7).step(0.004, flags=SHIFT_FINAL)
    seq.pulse(0.3).readout(0.003)
    arrays, n = seq.arrays()
    params = tissue(t1=800.0, t2=60.0, b1_scale=1.0)
    table = {"pulse_table": hard_pulse_table(40, np.pi / 32, n_rows=2),
             "pulse_index": as_buffer("pulse_index", [1] * len(seq))}
    kw = dict(n_pulse_nodes=40, pulse_spacing=np.pi / 32, n_pulse_positions=1)
    if kind == "table_flip":
        arrays["flip_angle"][2] = np.nan
    elif kind == "table_b1":
        arrays["b1_row"] = as_buffer("b1_row", [0, 0, 1, 0, 0, 0, 0])
        params.update(tissue(b1_scale=[1.0, np.nan], phase_offset=[0.0, 0.0]))
        kw.update(n_b1_rows=2, options=options("b1"))
    elif kind == "table_zero_spacing":
        arrays["flip_angle"][2] = 0.0
        kw["pulse_spacing"] = 0.0  # 0 / 0
    elif kind in ("table_phase", "spinor_phase"):
        arrays["b1_row"] = as_buffer("b1_row", [0, 0, 1, 0, 0, 0, 0])
        params.update(tissue(phase_offset=[0.1, np.nan]))
        kw.update(n_b1_rows=2)
    if kind == "spinor_phase":
        return spinor_run(seq, [EXCITE] * 3, params, {"b1_row": arrays["b1_row"]}, n_b1_rows=2)
    return run({**arrays, **table}, params, len(seq), n, n_sets=1, n_sequences=1, **kw)[0]


@pytest.mark.parametrize("kind", ["table_flip", "table_b1", "table_zero_spacing", "table_phase",
                                  "spinor_phase"])
def test_nan_position_or_phase_reaches_the_samples(kind):
    s = nan_case(kind)
    assert np.isfinite(s[0]) and s[0] != 0
    assert np.all(np.isnan(s[1:].real)) and np.all(np.isnan(s[1:].imag))


def test_nan_lineshape_offset_reaches_the_samples():
    seq = Sequence().pulse(0.5, rf_offset=np.nan, saturation_factor=-1e-3).step(0.01)
    seq.pulse(0.5, rf_offset=0.0, saturation_factor=-1e-3).readout(0.002)
    arrays, n = seq.arrays()
    params = tissue(t1=800.0, t2=60.0, bound_fraction=0.1, bound_exchange_rate=20.0,
                    bound_t1=1000.0)
    g = np.array([1.0, 0.8, 0.5, 0.2], np.float32) * 1e-5
    arrays["lineshape_table"] = lineshape_table(g, np.zeros(4))
    try:
        s = run(arrays, params, len(seq), n, n_sets=1, n_sequences=1, pool_model=1,
                n_lineshape_nodes=4, lineshape_spacing=500.0)[0]
    except NotImplementedError:
        pytest.skip("bound-pool forward kernel not built yet")
    assert np.isnan(s[0].real) and np.isnan(s[0].imag)
