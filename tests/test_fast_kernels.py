"""The two fast paths of `simulate` on the single pool: the real-valued
kernel (real_mode 1) and the 8-lane kernel (QUORVANE_LANES=1), each against
the complex hard-pulse kernel, and the rules that choose them."""

import os

import numpy as np
import pytest

from buffers import call, lineshape_table, options, simulate
from sequences import READOUT, SHIFT_AFTER, SHIFT_FINAL, SPOIL, Sequence, one_item, tissue
from test_single_pool import random_case

F32 = np.float32
NAN = F32(np.nan)


def assert_rounding_close(out, ref):
    # Float32 runs of a few dozen steps whose states stay below one in size:
    # the kernels group a few products differently, each step adding at most
    # a few units in the last place to values of order one.
    np.testing.assert_allclose(out, ref, rtol=1e-5, atol=2e-6)


def with_lanes(value, fn):
    """fn() with QUORVANE_LANES set to `value` (None: unset), restored after."""
    old = os.environ.get("QUORVANE_LANES")
    if value is None:
        os.environ.pop("QUORVANE_LANES", None)
    else:
        os.environ["QUORVANE_LANES"] = value
    try:
        return fn()
    finally:
        if old is None:
            os.environ.pop("QUORVANE_LANES", None)
        else:
            os.environ["QUORVANE_LANES"] = old


def bound_pool(n_sets, n_steps):
    """Inputs and extents of a bound-pool run (pool model 1)."""
    arrays = {**tissue(bound_fraction=[0.1] * n_sets, bound_exchange_rate=[5.0] * n_sets,
                       bound_t1=[900.0] * n_sets),
              "lineshape_table": lineshape_table([1e-5, 1e-5], [0.0, 0.0]),
              "rf_offset": np.zeros(n_steps, F32), "saturation_factor": np.zeros(n_steps, F32)}
    return arrays, dict(pool_model=1, n_lineshape_nodes=2, lineshape_spacing=100.0)


# --- forward_real ---------------------------------------------------------------

REAL_OPTIONS = ["diffusion", "b1", "receive_scale", "inversion_efficiency"]


def real_case(n_sets=5, n_sequences=3, seed=11):
    """A valid real-mode call: hard pulses without RF phase, no off-resonance
    or flow. Diffusion values include zero, -0.0 and a non-zero neighbour, so
    the factors are switched on and back off within a chunk."""
    arrays, n_steps, n_ro, _ = random_case(np.random.default_rng(seed), n_sets, n_sequences)
    arrays = dict(arrays)
    arrays["rf_phase"] = np.zeros_like(arrays["rf_phase"])
    d = arrays["diffusion"]
    d[0], d[1], d[3] = 0.0, 1.5, -0.0
    return arrays, n_sets, n_sequences, n_steps, n_ro


@pytest.mark.parametrize("opts", [(), *[(o,) for o in REAL_OPTIONS], tuple(REAL_OPTIONS)])
def test_real_kernel_equals_the_complex_kernel(opts):
    arrays, *dims = real_case()
    ref = simulate(arrays, *dims, 16, options=options(*opts))
    out = simulate(arrays, *dims, 16, options=options(*opts), real_mode=1)
    assert_rounding_close(out, ref)


def test_real_kernel_at_one_order_and_nan_diffusion():
    arrays, *dims = real_case(n_sets=4)
    arrays["diffusion"][2] = NAN
    for n_orders in (1, 3):
        ref = simulate(arrays, *dims[:3], n_orders, dims[3], options=options(*REAL_OPTIONS))
        out = simulate(arrays, *dims[:3], n_orders, dims[3], options=options(*REAL_OPTIONS),
                       real_mode=1)
        np.testing.assert_allclose(out, ref, rtol=1e-5, atol=2e-6, equal_nan=True)
        assert np.isnan(out[2::4]).all() and not np.isnan(out[3::4]).any()


def test_real_kernel_never_reads_the_ignored_inputs():
    arrays, n_sets, n_seq, n_steps, n_ro = real_case()
    clean = simulate(arrays, n_sets, n_seq, n_steps, 8, n_ro, real_mode=1,
                     options=options(*REAL_OPTIONS))
    junk = dict(arrays)
    for name in ("phase_offset", "off_resonance", "velocity", "bound_fraction",
                 "bound_exchange_rate", "bound_t1", "second_pool_fraction",
                 "second_pool_exchange_rate", "second_pool_t1", "second_pool_t2",
                 "second_pool_offset"):
        junk[name] = np.full(2 * n_sets, NAN)
    m = n_seq * n_steps
    junk["rf_phase"] = np.full(m, NAN)
    # The first B1 row scales the flip angle whatever n_b1_rows says.
    junk["b1_scale"] = np.concatenate([arrays["b1_scale"], np.full(n_sets, NAN)]).astype(F32)
    far = np.full(m, 2**30, np.int32)  # any read through these indices would fault
    junk.update(b1_row=far[:n_steps], spinor_row=far, pulse_index=far[:n_steps],
                saturation_factor=np.full(n_steps, NAN), rf_offset=np.full(n_steps, NAN),
                spinor_table=np.full(4, NAN), pulse_table=np.full(8, NAN),
                lineshape_table=np.full(4, NAN))
    out = simulate(junk, n_sets, n_seq, n_steps, 8, n_ro, real_mode=1, n_b1_rows=2,
                   options=options(*REAL_OPTIONS, "off_resonance", "flow"),
                   flow_phase_scale=float("nan"), washout_scale=float("nan"),
                   n_lineshape_nodes=2, lineshape_spacing=1.0, pool_model=7)
    np.testing.assert_array_equal(out, clean)
    # Options off: their inputs are not read either.
    off = {**arrays, **{n: np.full(n_sets, NAN) for n in
                        ("receive_scale", "b1_scale", "diffusion", "inversion_efficiency")}}
    np.testing.assert_array_equal(simulate(off, n_sets, n_seq, n_steps, 8, n_ro, real_mode=1),
                                  simulate(arrays, n_sets, n_seq, n_steps, 8, n_ro, real_mode=1))


@pytest.mark.parametrize("pool_model,real_mode,real", [
    (0, 1, True), (7, 1, True), (-1, 1, True), (0, 2, False), (0, 0, False), (1, 1, False),
])
def test_real_mode_selection(pool_model, real_mode, real):
    # With RF phases the real-valued kernel, which never reads them, gives
    # the zero-phase samples; the complex kernels do not.
    arrays, n_sets, n_seq, n_steps, n_ro = real_case()
    phased = {**arrays, "rf_phase": np.linspace(0.1, 2.0, n_seq * n_steps).astype(F32)}
    kw = dict(pool_model=pool_model)
    if pool_model == 1:
        extra, kw = bound_pool(n_sets, n_steps)
        phased.update(extra)
    out = with_lanes("1", lambda: simulate(phased, n_sets, n_seq, n_steps, 8, n_ro,
                                           real_mode=real_mode, **kw))
    zero_phase = simulate(arrays, n_sets, n_seq, n_steps, 8, n_ro)
    assert np.allclose(out, zero_phase, rtol=1e-5, atol=2e-6) == real


def test_real_kernel_samples_have_a_positive_zero_real_part():
    # A zero duration after t2 = 0 makes F+ NaN; the real part stays +0.0.
    seq = Sequence().pulse(F32(1.0), dt=0.01).readout(0.01).readout(0.0)
    seq.step(0.0, READOUT, 0)  # no acquire: not written
    arrays, n = seq.arrays()
    arrays["readout_slot"][3] = 2
    re = np.full(3, 5.0, F32)
    im = np.full(3, 5.0, F32)
    call("simulate", {**arrays, **tissue(t1=100.0, t2=0.0), "signal_re": re, "signal_im": im},
         1, 1, len(seq), 4, 3, real_mode=1)
    assert im[0] == 0 and np.isnan(im[1]) and im[2] == 5.0
    assert (re[:2] == 0).all() and not np.signbit(re[:2]).any() and re[2] == 5.0


# --- forward_lanes --------------------------------------------------------------

LANE_OPTIONS = ["off_resonance", "b1", "receive_scale", "inversion_efficiency"]


def lane_case(n_sets, n_sequences, seed=5):
    """Per-sequence durations, flip angles and phases all differ; diffusion
    and velocity are zero (the lane kernel's condition), -0.0 in places."""
    arrays, n_steps, n_ro, _ = random_case(np.random.default_rng(seed), n_sets, n_sequences)
    arrays = dict(arrays)
    arrays["diffusion"] = np.zeros(n_sets, F32)
    arrays["velocity"] = np.where(np.arange(n_sets) % 2 == 1, F32(-0.0), F32(0.0)).astype(F32)
    return arrays, n_steps, n_ro


def lanes_and_complex(arrays, n_sets, n_seq, n_steps, n_ro, **kw):
    lanes = with_lanes("1", lambda: simulate(arrays, n_sets, n_seq, n_steps, 12, n_ro, **kw))
    ref = with_lanes(None, lambda: simulate(arrays, n_sets, n_seq, n_steps, 12, n_ro, **kw))
    return lanes, ref


@pytest.mark.parametrize("n_sequences", [4, 8, 9, 11, 16])
@pytest.mark.parametrize("opts", [(), ("off_resonance",), ("b1", "inversion_efficiency"),
                                  ("receive_scale",), tuple(LANE_OPTIONS)])
def test_lane_kernel_equals_the_complex_kernel(n_sequences, opts):
    arrays, n_steps, n_ro = lane_case(3, n_sequences)
    lanes, ref = lanes_and_complex(arrays, 3, n_sequences, n_steps, n_ro,
                                   options=options(*opts))
    assert_rounding_close(lanes, ref)


def test_absent_lanes_write_nothing():
    # Nine sequences: the second group has one live lane and seven that
    # repeat sequence 8; nothing lands outside the run's samples.
    n_sets, n_seq = 2, 9
    arrays, n_steps, n_ro = lane_case(n_sets, n_seq)
    n = n_sets * n_seq * n_ro
    re = np.full(3 * n, 7.0, F32)
    im = np.full(3 * n, 7.0, F32)
    with_lanes("1", lambda: call("simulate", {**arrays, "signal_re": re, "signal_im": im},
                                 n_sets, n_seq, n_steps, 12, n_ro))
    assert (re[n:] == 7.0).all() and (im[n:] == 7.0).all()
    ref = simulate(arrays, n_sets, n_seq, n_steps, 12, n_ro)
    assert_rounding_close(re[:n] + 1j * im[:n], ref.ravel())


def receive_scaled(n_sets, n_seq):
    """A lane case with random receive scales: the lane kernel scales the
    demodulated sample, the complex kernel the state before demodulating, so
    their samples differ in the last bits and show which kernel ran."""
    arrays, n_steps, n_ro = lane_case(n_sets, n_seq)
    return arrays, n_steps, n_ro, dict(options=options(*LANE_OPTIONS))


def test_the_lane_kernel_runs_when_allowed():
    arrays, n_steps, n_ro, kw = receive_scaled(3, 8)
    lanes, ref = lanes_and_complex(arrays, 3, 8, n_steps, n_ro, **kw)
    assert not np.array_equal(lanes, ref)
    assert_rounding_close(lanes, ref)


@pytest.mark.parametrize("change", [
    "nan_diffusion", "diffusion", "nan_velocity", "velocity", "two_b1_rows", "pulse_table",
    "spinor_table", "three_sequences", "pool_model", "real_mode",
])
def test_without_its_conditions_the_lane_setting_changes_nothing(change):
    n_sets, n_seq = 3, 8 if change != "three_sequences" else 3
    arrays, n_steps, n_ro, kw = receive_scaled(n_sets, n_seq)
    if change == "nan_diffusion":
        arrays["diffusion"][1] = NAN  # scanned whatever the option bits say
    elif change == "diffusion":
        arrays["diffusion"][2] = 1e-30
    elif change == "nan_velocity":
        arrays["velocity"][0] = NAN
    elif change == "velocity":
        arrays["velocity"][2] = -1e-30
    elif change == "two_b1_rows":
        kw["n_b1_rows"] = 2
        arrays["b1_scale"] = np.tile(arrays["b1_scale"], 2)
        arrays["phase_offset"] = np.tile(arrays["phase_offset"], 2)
        arrays["b1_row"] = np.zeros(n_steps, np.int32)
    elif change == "pulse_table":
        x = np.arange(3, dtype=F32)
        arrays["pulse_table"] = np.stack([np.cos(x / 2), 0 * x, 0 * x, -np.sin(x / 2),
                                          0 * x, 0 * x, 0 * x, 0 * x], -1).astype(F32).ravel()
        arrays["pulse_index"] = np.zeros(n_steps, np.int32)
        kw.update(n_pulse_nodes=3, pulse_spacing=1.5)
    elif change == "spinor_table":
        arrays["spinor_table"] = np.tile(np.array([1, 0, 0, 0], F32), n_sets)
        arrays["spinor_row"] = np.zeros(n_seq * n_steps, np.int32)
    elif change == "pool_model":
        extra, pool_kw = bound_pool(n_sets, n_steps)
        arrays.update(extra)
        kw.update(pool_kw)
    elif change == "real_mode":
        kw["real_mode"] = 1
    lanes, ref = lanes_and_complex(arrays, n_sets, n_seq, n_steps, n_ro, **kw)
    np.testing.assert_array_equal(lanes, ref)


def test_null_diffusion_and_velocity_scan_as_zero():
    arrays, n_steps, n_ro, kw = receive_scaled(2, 8)
    arrays = {k: v for k, v in arrays.items() if k not in ("diffusion", "velocity")}
    lanes, ref = lanes_and_complex(arrays, 2, 8, n_steps, n_ro, **kw)
    assert not np.array_equal(lanes, ref)


def test_the_lane_setting_is_read_on_every_call():
    arrays, n_steps, n_ro, kw = receive_scaled(2, 8)
    run = lambda value: with_lanes(value, lambda: simulate(arrays, 2, 8, n_steps, 12, n_ro,
                                                           **kw))
    ref = run(None)
    lanes = run("1")
    assert not np.array_equal(lanes, ref)
    for value, expect in [("0", ref), ("1yes", lanes), ("", ref), (" 1", ref), ("1", lanes),
                          (None, ref)]:
        np.testing.assert_array_equal(run(value), expect, err_msg=repr(value))


def test_lane_items_are_numbered_set_by_set():
    # Two sets of sixteen sequences: four lane groups, split one per task,
    # every sample still at the place of its set and sequence.
    arrays, n_steps, n_ro, kw = receive_scaled(2, 16)
    lanes = with_lanes("1", lambda: simulate(arrays, 2, 16, n_steps, 12, n_ro, n_threads=4,
                                             **kw))
    for m in (0, 7, 8, 15):
        for k in (0, 1):
            alone = simulate(one_item(arrays, k, m, n_steps), 1, 1, n_steps, 12, n_ro, **kw)
            assert_rounding_close(lanes[m * 2 + k], alone[0])


def test_lane_kernel_edge_steps():
    # Spoil cancels the final shift but not the shift after the event;
    # inversion flips Z by exactly -1 with the efficiency off.
    seq = Sequence().pulse(F32(0.9), F32(0.4), dt=0.003, flags=SHIFT_AFTER)
    seq.pulse(F32(1.3), F32(-0.2), dt=0.002).readout(0.001, F32(0.3))
    seq.step(0.004, flags=SPOIL | SHIFT_FINAL).inversion(0.001).pulse(F32(0.7)).readout(0.002)
    arrays, n = seq.arrays(5)
    arrays["flip_angle"] *= np.repeat(np.linspace(0.5, 1.5, 5), len(seq)).astype(F32)
    params = tissue(t1=[700.0, 300.0], t2=[70.0, 40.0], off_resonance=[12.0, -30.0],
                    phase_offset=[0.3, -0.1])
    lanes, ref = lanes_and_complex({**arrays, **params}, 2, 5, len(seq), n,
                                   options=options("off_resonance"))
    assert_rounding_close(lanes, ref)


def test_lane_runs_with_no_sets_or_steps_write_nothing():
    arrays, n_steps, n_ro = lane_case(2, 8)
    out = with_lanes("1", lambda: simulate(arrays, 2, 8, 0, 12, n_ro, fill=3.0))
    assert (out == 3 + 3j).all()
    assert with_lanes("1", lambda: call("simulate", arrays, 0, 8, n_steps, 12, n_ro)) is None


# --- both -----------------------------------------------------------------------

@pytest.mark.parametrize("kernel", ["real", "lanes"])
@pytest.mark.parametrize("n_threads", [3, 16, 0, -2])
def test_results_do_not_depend_on_the_thread_count(kernel, n_threads):
    if kernel == "real":
        arrays, n_sets, n_seq, n_steps, n_ro = real_case(n_sets=6, n_sequences=4)
        kw = dict(real_mode=1, options=options(*REAL_OPTIONS))
    else:
        n_sets, n_seq = 5, 19
        arrays, n_steps, n_ro = lane_case(n_sets, n_seq)
        kw = dict(options=options(*LANE_OPTIONS))
    run = lambda t: with_lanes("1", lambda: simulate(arrays, n_sets, n_seq, n_steps, 12, n_ro,
                                                     n_threads=t, **kw))
    np.testing.assert_array_equal(run(n_threads), run(1))


@pytest.mark.parametrize("kernel", ["real", "lanes"])
@pytest.mark.parametrize("n_threads", [1, 4])
def test_unallocatable_state_raises_memory_error(kernel, n_threads):
    arrays, n_steps, n_ro = lane_case(8, 16)
    kw = dict(real_mode=1) if kernel == "real" else {}
    for n_orders in (2**62, 2**59):
        with pytest.raises(MemoryError):
            with_lanes("1", lambda: simulate(arrays, 8, 16, n_steps, n_orders, n_ro,
                                             n_threads=n_threads, **kw))
    out = with_lanes("1", lambda: simulate(arrays, 8, 16, n_steps, 4, n_ro, n_threads=n_threads,
                                           **kw))
    assert np.isfinite(out).all()
