"""Small builders for sequences and parameter sets, as named numpy arrays."""

import numpy as np

from buffers import as_buffer

RF, READOUT = 1, 2
SHIFT_BEFORE, SHIFT_AFTER, INVERT, SPOIL, SHIFT_FINAL, ACQUIRE = 1, 2, 4, 8, 16, 32


class Sequence:
    """Steps shared by every sequence (event, flags, slots) with per-sequence
    durations, flip angles and phases added as rows."""

    def __init__(self):
        self.steps = []

    def step(self, dt=0.0, event=0, flags=0, flip=0.0, phase=0.0, **extra):
        self.steps.append(dict(dt=dt, event=event, flags=flags, flip=flip, phase=phase, **extra))
        return self

    def pulse(self, flip, phase=0.0, dt=0.0, flags=0, **extra):
        return self.step(dt, RF, flags, flip, phase, **extra)

    def inversion(self, dt=0.0, flags=0):
        return self.step(dt, RF, flags | INVERT)

    def readout(self, dt=0.0, phase=0.0, flags=0, **extra):
        return self.step(dt, READOUT, flags | ACQUIRE, 0.0, phase, **extra)

    def arrays(self, n_sequences=1):
        """Per-step arrays; readout slots numbered in order. Per-sequence rows
        repeat the same values `n_sequences` times."""
        slots, n = [], 0
        for s in self.steps:
            if s["event"] == READOUT and s["flags"] & ACQUIRE:
                slots.append(n)
                n += 1
            else:
                slots.append(0)
        rows = lambda key: np.tile([s[key] for s in self.steps], n_sequences)
        out = {
            "step_duration": as_buffer("step_duration", rows("dt")),
            "flip_angle": as_buffer("flip_angle", rows("flip")),
            "rf_phase": as_buffer("rf_phase", rows("phase")),
            "event_kind": as_buffer("event_kind", [s["event"] for s in self.steps]),
            "step_flags": as_buffer("step_flags", [s["flags"] for s in self.steps]),
            "readout_slot": as_buffer("readout_slot", slots),
        }
        for key in ("b1_row", "pulse_index", "saturation_factor", "rf_offset"):
            if any(key in s for s in self.steps):
                out[key] = as_buffer(key, [s.get(key, 0) for s in self.steps])
        return out, n

    def __len__(self):
        return len(self.steps)


def tissue(**values):
    """Per-set arrays from scalars or lists."""
    return {k: as_buffer(k, np.atleast_1d(v)) for k, v in values.items()}


def flash(n_pulses=20, flip=0.3, tr=0.01, spoil=False, phase_cycle=False):
    """A gradient-echo train: pulse, readout after TR/2, shift at the end."""
    seq = Sequence()
    for p in range(n_pulses):
        ph = (0.5 * p * (p + 1) * 0.5) % (2 * np.pi) if phase_cycle else 0.0
        seq.pulse(flip, ph)
        seq.readout(tr / 2, ph)
        seq.step(tr / 2, flags=SPOIL if spoil else SHIFT_FINAL)
    return seq


SINGLE_POOL_SET_INPUTS = ("t1", "t2", "receive_scale", "b1_scale", "phase_offset",
                          "off_resonance", "inversion_efficiency", "diffusion", "velocity")


def one_item(arrays, k, m, n_steps):
    """The single-pool inputs of set k under sequence m alone, for a run of
    one set and one sequence."""
    one = dict(arrays)
    for name in SINGLE_POOL_SET_INPUTS:
        one[name] = arrays[name][k:k + 1].copy()
    for name in ("flip_angle", "rf_phase", "step_duration"):
        one[name] = arrays[name][m * n_steps:(m + 1) * n_steps].copy()
    return one


def cpmg(n_echoes, tau):
    """90 degrees, then n echoes: tau, a 180-degree pulse at phase pi/2, tau,
    a readout, with a final shift after each tau."""
    half_pi = np.float32(np.pi / 2)
    seq = Sequence().pulse(half_pi)
    for _ in range(n_echoes):
        seq.step(tau, flags=SHIFT_FINAL)
        seq.pulse(np.float32(np.pi), half_pi)
        seq.step(tau, flags=SHIFT_FINAL)
        seq.readout()
    return seq
