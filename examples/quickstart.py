"""CPMG echo trains on three tissues: builds the 41-entry buffer list of
`simulate` by name from numpy arrays, runs one train with ideal 180-degree
refocusing pulses and one with 150-degree pulses, and prints the echo
magnitudes beside the textbook value exp(-n TE / T2) of ideal refocusing."""

import numpy as np

from quorvane import _pelmodo

# Entry names of the `simulate` buffer list, in order (README, "Array layout").
NAMES = (
    "t1 t2 receive_scale b1_scale phase_offset off_resonance inversion_efficiency "
    "diffusion velocity bound_fraction bound_exchange_rate bound_t1 second_pool_fraction "
    "second_pool_exchange_rate second_pool_t1 second_pool_t2 second_pool_offset "
    "step_duration event_kind flip_angle rf_phase step_flags readout_slot b1_row "
    "saturation_factor rf_offset signal_re signal_im pool_table pool_block "
    "pool_table_tangent pool_table_cotangent pool_table_cotangent_tangent pulse_table "
    "pulse_index spinor_table spinor_row spinor_table_tangent spinor_table_cotangent "
    "spinor_table_cotangent_tangent lineshape_table"
).split()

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
buffers = [arrays[n].ctypes.data if n in arrays else 0 for n in NAMES]  # 0: not given

_pelmodo.simulate(
    buffers, n_sets, n_sequences, n_steps, n_orders, n_echoes,
    0,          # n_threads: automatic
    0,          # real_mode
    0.0, 0.0,   # flow_phase_scale, washout_scale
    1, 1, 0, 0.0,  # n_b1_rows, n_pulse_positions, n_pulse_nodes, pulse_spacing
    0, 0.0,     # n_lineshape_nodes, lineshape_spacing
    0, 0,       # pool_model (single pool), options (none)
    0, 0, 0,    # n_extra_pools, n_pool_blocks, n_pool_layers
)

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
