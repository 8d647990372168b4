"""The step machine on one water pool with hard pulses."""

import numpy as np
import pytest

from buffers import options, simulate
from sequences import (ACQUIRE, INVERT, READOUT, SHIFT_AFTER, SHIFT_BEFORE, SHIFT_FINAL, SPOIL,
                       Sequence, cpmg, flash, one_item, tissue)

F32 = np.float32
HALF_PI = F32(np.pi / 2)


def run(seq, params, n_orders=8, n_sets=1, n_sequences=1, **kw):
    arrays, n = seq.arrays(n_sequences)
    return simulate({**arrays, **params}, n_sets, n_sequences, len(seq), n_orders, n, **kw)


def slow():
    return tissue(t1=1e30, t2=1e30)


def test_excitation_then_readout_is_exact():
    assert run(Sequence().pulse(HALF_PI).readout(), tissue(t1=800.0, t2=60.0))[0, 0] == -1j
    s = run(Sequence().pulse(HALF_PI).readout(phase=HALF_PI), tissue(t1=800.0, t2=60.0))[0, 0]
    assert s.real == -1.0 and s.imag == F32(4.371139e-08)


def test_relaxation_and_recovery():
    t1, t2, tau = 500.0, 50.0, 0.02
    seq = Sequence().pulse(HALF_PI).readout(tau).inversion().readout()
    s = run(Sequence().pulse(HALF_PI).readout(tau), tissue(t1=t1, t2=t2))[0, 0]
    assert s == pytest.approx(-1j * np.exp(-tau * 1000 / t2), rel=1e-6)
    # Z recovers from 0 towards 1; a second pulse reads it.
    z = run(Sequence().pulse(HALF_PI).step(tau, flags=SPOIL).pulse(HALF_PI).readout(),
            tissue(t1=t1, t2=t2))[0, 0]
    assert z == pytest.approx(-1j * (1 - np.exp(-tau * 1000 / t1)), rel=1e-5)


def test_zero_duration_steps_leave_the_state_to_the_event():
    seq = Sequence().pulse(F32(0.7), F32(0.3)).step(0.0).readout(phase=F32(0.3))
    ref = Sequence().pulse(F32(0.7), F32(0.3)).readout(phase=F32(0.3))
    np.testing.assert_array_equal(run(seq, tissue(t1=100.0, t2=10.0)),
                                  run(ref, tissue(t1=100.0, t2=10.0)))


def test_inversion():
    seq = Sequence().inversion().pulse(HALF_PI).readout()
    assert run(seq, slow())[0, 0] == 1j
    eff = {**slow(), **tissue(inversion_efficiency=0.5)}
    s = run(seq, eff, options=options("inversion_efficiency"))[0, 0]
    assert s == pytest.approx(0.5j, abs=1e-7)
    assert run(seq, eff)[0, 0] == 1j  # option off: factor -1 exactly


def test_single_order_shifts_clear_the_transverse_states():
    seq = Sequence().pulse(HALF_PI, flags=SHIFT_AFTER).readout()
    assert run(seq, slow(), n_orders=1)[0, 0] == 0


def test_spoil_wins_over_final_shift():
    seq = Sequence().pulse(HALF_PI).step(0.0, flags=SPOIL | SHIFT_FINAL).readout()
    assert run(seq, slow())[0, 0] == 0


def test_shifts_dephase_and_rephase():
    # F+ dephases by one shift; a 180 turns it into F-, which the next shift
    # brings back to order 0: a spin echo.
    seq = (Sequence().pulse(HALF_PI, flags=SHIFT_AFTER)
           .pulse(F32(np.pi), HALF_PI, flags=SHIFT_AFTER).readout())
    s = run(seq, slow())[0, 0]
    assert abs(s) == pytest.approx(1.0, abs=1e-6)
    assert run(Sequence().pulse(HALF_PI, flags=SHIFT_BEFORE | SHIFT_AFTER).readout(), slow())[0, 0] == 0


def test_only_acquiring_readouts_write():
    seq = Sequence().pulse(HALF_PI)
    seq.step(0.0, READOUT, 0)               # readout without acquire
    seq.step(0.0, 0, ACQUIRE)               # no event
    seq.step(0.0, 3, ACQUIRE)               # unknown event
    seq.step(0.0, READOUT, ACQUIRE | INVERT)  # invert on a readout changes nothing
    arrays, _ = seq.arrays()
    arrays["readout_slot"][:] = [0, 0, 1, 2, 3]
    out = simulate({**arrays, **slow()}, 1, 1, len(seq), 4, 4, fill=5.0)
    assert out[0, 0] == 5 + 5j and out[0, 1] == 5 + 5j and out[0, 2] == 5 + 5j
    assert out[0, 3] == -1j


def test_no_steps_write_nothing():
    out = simulate({**Sequence().arrays()[0], **tissue(t1=[1e30] * 2, t2=[1e30] * 2)}, 2, 1, 0, 4, 3,
                   fill=2.0)
    assert (out == 2 + 2j).all()


def test_receive_scale_and_phase_offset():
    p = {**slow(), **tissue(receive_scale=2.0, phase_offset=0.4, off_resonance=0.0)}
    seq = Sequence().pulse(HALF_PI, F32(0.2)).readout(phase=F32(0.2))
    plain = run(seq, p)[0, 0]
    assert plain == pytest.approx(-1j, abs=1e-6)
    scaled = run(seq, p, options=options("receive_scale"))[0, 0]
    assert scaled == pytest.approx(2 * plain, abs=1e-6)
    # the offset turns the pulse, not the receiver
    turned = run(seq, p, options=options("off_resonance"))[0, 0]
    assert turned == pytest.approx(-1j * np.exp(0.4j), abs=1e-6)


def test_b1_rows():
    seq = Sequence().pulse(HALF_PI, b1_row=1).readout()
    arrays, n = seq.arrays()
    p = {**tissue(t1=[1e30, 1e30], t2=[1e30, 1e30]), "b1_scale": np.array([1.0, 1.0, 0.5, 0.5], F32),
         "phase_offset": np.array([0.0, 0.0, 0.3, 0.9], F32)}
    out = simulate({**arrays, **p}, 2, 1, len(seq), 4, n, n_b1_rows=2)
    # the phase offset of the row applies without use_off_resonance, the B1 scale does not
    np.testing.assert_allclose(out[:, 0], -1j * np.exp(1j * np.array([0.3, 0.9])), atol=1e-6)
    out = simulate({**arrays, **p}, 2, 1, len(seq), 4, n, n_b1_rows=2, options=options("b1"))
    np.testing.assert_allclose(np.abs(out[:, 0]), np.sin(np.pi / 4), atol=1e-6)


def test_full_washout_resets_to_equilibrium():
    seq = Sequence().pulse(HALF_PI).step(0.01).pulse(HALF_PI).readout()
    p = {**tissue(t1=100.0, t2=10.0), **tissue(velocity=-5.0)}
    s = run(seq, p, options=options("flow"), washout_scale=100.0, flow_phase_scale=3.0)[0, 0]
    assert s == -1j


@pytest.mark.parametrize("opt,values", [
    ("flow", dict(velocity=0.0)),
    ("off_resonance", dict(off_resonance=0.0, phase_offset=0.0)),
    ("diffusion", dict(diffusion=0.0)),
])
def test_neutral_values_match_the_option_off(opt, values):
    seq = flash(12, 0.4, phase_cycle=True)
    p = {**tissue(t1=700.0, t2=70.0), **tissue(**values)}
    np.testing.assert_array_equal(run(seq, p, options=options(opt), flow_phase_scale=2.0,
                                      washout_scale=1.0), run(seq, p))




@pytest.mark.parametrize("x", [0.01, 0.1, 0.5])
def test_cpmg_echoes_follow_the_diffusion_law(x):
    # With ideal refocusing every echo loses exp(-(2/3) x), x = D dt per interval:
    # gamma^2 G^2 D TE^3 / 12.
    tau, n = 0.01, 6
    p = {**slow(), **tissue(diffusion=x / tau)}
    s = run(cpmg(n, tau), p, n_orders=4, options=options("diffusion"))[0]
    np.testing.assert_allclose(np.abs(s), np.exp(-(2 / 3) * x * np.arange(1, n + 1)), rtol=2e-6)


def test_diffusion_factors_are_reset_between_items():
    seq = flash(8, 0.5)
    both = run(seq, {**tissue(t1=[600.0, 600.0], t2=[60.0, 60.0]), **tissue(diffusion=[3.0, 0.0])},
               n_sets=2, options=options("diffusion"))
    alone = run(seq, tissue(t1=600.0, t2=60.0))
    np.testing.assert_array_equal(both[1], alone[0])


def test_off_resonance_precesses_the_echo():
    f, tau = 10.0, 0.01
    p = {**slow(), **tissue(off_resonance=f, phase_offset=0.0)}
    s = run(Sequence().pulse(HALF_PI).readout(tau), p, options=options("off_resonance"))[0, 0]
    assert s == pytest.approx(-1j * np.exp(-2j * np.pi * f * tau), abs=1e-6)


def test_flow_turns_dephased_states():
    # One shift then a flow phase per step: the rephased echo carries the
    # phase of the path it travelled.
    seq = Sequence().pulse(HALF_PI, flags=SHIFT_AFTER).step(0.01, flags=0)
    seq.pulse(F32(np.pi), HALF_PI, flags=SHIFT_AFTER).readout()
    p = {**slow(), **tissue(velocity=0.0)}
    base = run(seq, p, options=options("flow"), flow_phase_scale=50.0)
    moving = run(seq, {**slow(), **tissue(velocity=1.0)}, options=options("flow"),
                 flow_phase_scale=50.0)
    assert abs(moving[0, 0]) == pytest.approx(abs(base[0, 0]), rel=1e-6)
    assert not np.isclose(moving[0, 0], base[0, 0])


def random_case(rng, n_sets, n_sequences, n_steps=40):
    seq = Sequence()
    for j in range(n_steps):
        r = rng.integers(4)
        if r == 0:
            seq.pulse(rng.uniform(0, np.pi), rng.uniform(-3, 3), dt=rng.uniform(0, 0.01),
                      flags=int(rng.choice([0, SHIFT_BEFORE, SHIFT_AFTER])))
        elif r == 1:
            seq.readout(rng.uniform(0, 0.01), rng.uniform(-3, 3))
        elif r == 2:
            seq.step(rng.uniform(0, 0.01), flags=int(rng.choice([SHIFT_FINAL, SPOIL])))
        else:
            seq.inversion(rng.uniform(0, 0.005))
    arrays, n = seq.arrays(n_sequences)
    m = n_sequences * len(seq)
    arrays["flip_angle"] = rng.uniform(0, np.pi, m).astype(F32)
    arrays["rf_phase"] = rng.uniform(-3, 3, m).astype(F32)
    arrays["step_duration"] = rng.uniform(0, 0.01, m).astype(F32)
    k = n_sets
    params = tissue(t1=rng.uniform(200, 2000, k), t2=rng.uniform(20, 200, k),
                    receive_scale=rng.uniform(0.5, 2, k), b1_scale=rng.uniform(0.8, 1.2, k),
                    phase_offset=rng.uniform(-1, 1, k), off_resonance=rng.uniform(-30, 30, k),
                    inversion_efficiency=rng.uniform(0.9, 1, k), diffusion=rng.uniform(0, 2, k),
                    velocity=rng.uniform(-1, 1, k))
    extents = dict(options=63, flow_phase_scale=3.0, washout_scale=0.5)
    return {**arrays, **params}, len(seq), n, extents


@pytest.fixture
def batch():
    rng = np.random.default_rng(7)
    return random_case(rng, 5, 3)


def test_batched_items_equal_single_runs(batch):
    arrays, n_steps, n_ro, ext = batch
    out = simulate(arrays, 5, 3, n_steps, 16, n_ro, **ext)
    for m in range(3):
        for k in range(5):
            alone = simulate(one_item(arrays, k, m, n_steps), 1, 1, n_steps, 16, n_ro, **ext)
            np.testing.assert_array_equal(out[m * 5 + k], alone[0])


@pytest.mark.parametrize("n_threads", [3, 16, 0, -2])
def test_results_do_not_depend_on_the_thread_count(batch, n_threads):
    arrays, n_steps, n_ro, ext = batch
    ref = simulate(arrays, 5, 3, n_steps, 16, n_ro, n_threads=1, **ext)
    np.testing.assert_array_equal(simulate(arrays, 5, 3, n_steps, 16, n_ro,
                                           n_threads=n_threads, **ext), ref)


def test_non_finite_values_propagate():
    # t2 = 0: an infinite rate clears F over a positive duration, and a step
    # of zero duration makes it NaN.
    seq = Sequence().pulse(HALF_PI, dt=0.01).readout(0.01).readout(0.0)
    s = run(seq, tissue(t1=100.0, t2=0.0))[0]
    assert s[0] == 0 and np.isnan(s[1].real)


def test_only_the_six_option_bits_count(batch):
    arrays, n_steps, n_ro, ext = batch
    ext = dict(ext)
    ext.pop("options")
    all_on = simulate(arrays, 5, 3, n_steps, 16, n_ro, options=63, **ext)
    np.testing.assert_array_equal(simulate(arrays, 5, 3, n_steps, 16, n_ro, options=-1, **ext),
                                  all_on)
    none = {k: v for k, v in arrays.items()
            if k not in ("receive_scale", "b1_scale", "phase_offset", "off_resonance",
                         "inversion_efficiency", "diffusion", "velocity")}
    np.testing.assert_array_equal(simulate(none, 5, 3, n_steps, 16, n_ro, options=64, **ext),
                                  simulate(arrays, 5, 3, n_steps, 16, n_ro, options=0, **ext))
