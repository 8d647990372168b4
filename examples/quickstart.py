"""CPMG echo trains on three tissues: calls `simulate` with named numpy
arrays, runs one train with ideal 180-degree refocusing pulses and one with
150-degree pulses, and prints the echo magnitudes beside the textbook value
exp(-n TE / T2) of ideal refocusing."""

import numpy as np

import quorvane

n_echoes, te = 32, 0.010  # echo spacing TE in seconds
t1 = np.array([800.0, 1200.0, 2000.0], np.float32)  # ms
t2 = np.array([60.0, 90.0, 150.0], np.float32)  # ms
refocusing = np.deg2rad([180.0, 150.0])  # one sequence per refocusing angle
n_sets, n_sequences = t1.size, refocusing.size
n_orders = 2 * n_echoes + 1  # two shifts per echo

# Step 0: a 90-degree pulse (event 1) at phase 0. Then two steps per echo, each
# TE/2 of free precession followed by a shift (flag 0x01) and its event: the
# refocusing pulse at phase pi/2, then a readout (event 2) that acquires (flag
# 0x20) echo n into sample slot n.
event = np.array([1] + [1, 2] * n_echoes, np.int32)
flags = np.array([0] + [0x01, 0x01 | 0x20] * n_echoes, np.uint8)
slot = np.zeros(event.size, np.int32)
slot[2::2] = np.arange(n_echoes)
n_steps = event.size
# Per sequence and step, [m * n_steps + j]:
duration = np.tile([0.0] + [te / 2] * (2 * n_echoes), n_sequences).astype(np.float32)
flip = np.concatenate([[np.pi / 2] + [a, 0.0] * n_echoes for a in refocusing]).astype(np.float32)
phase = np.tile([0.0] + [np.pi / 2, 0.0] * n_echoes, n_sequences).astype(np.float32)

# Sample of set k, sequence m, echo n at [(m * n_sets + k) * n_echoes + n].
signal_re = np.zeros(n_sequences * n_sets * n_echoes, np.float32)
signal_im = np.zeros_like(signal_re)
arrays = {"t1": t1, "t2": t2, "step_duration": duration, "event_kind": event,
          "flip_angle": flip, "rf_phase": phase, "step_flags": flags, "readout_slot": slot,
          "signal_re": signal_re, "signal_im": signal_im}

# Every array is checked (element type, C order, length, outputs writable and
# apart) before the module runs; the settings left out take their neutral
# values (single pool, hard pulses, no options, threads chosen automatically).
quorvane.simulate(arrays, n_sets=n_sets, n_sequences=n_sequences, n_steps=n_steps,
                  n_orders=n_orders, n_readouts=n_echoes)

echoes = np.abs(signal_re + 1j * signal_im).reshape(n_sequences, n_sets, n_echoes)
n = np.arange(1, n_echoes + 1)
print(f"CPMG, TE {te * 1000:.0f} ms. Echo magnitudes: with ideal 180-degree refocusing"
      " they follow\nexp(-n TE/T2), the textbook column; 150-degree pulses add"
      " stimulated echoes, which have\nno such closed form.")
for k in range(n_sets):
    print(f"\nT1 {t1[k]:.0f} ms, T2 {t2[k]:.0f} ms:")
    print("  echo  time ms   180-degree  exp(-n TE/T2)   150-degree")
    for i in (0, 1, 2, 9, n_echoes - 1):
        textbook = np.exp(-n[i] * te * 1000.0 / t2[k])
        print(f"  {n[i]:4d}  {n[i] * te * 1000:7.0f}   {echoes[0, k, i]:10.6f}  {textbook:13.6f}"
              f"   {echoes[1, k, i]:10.6f}")
