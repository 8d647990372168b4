"""A gradient-echo train on three tissues: builds the 41-entry buffer list of
`simulate` by name from numpy arrays and prints the echo magnitudes."""

import numpy as np

from quorvane import _pelmodo

# Entry names of the `simulate` buffer list, in order.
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

n_pulses, tr, flip = 50, 0.008, np.deg2rad(30)
n_sets, n_sequences, n_orders = 3, 1, 32

# Per step: pulse (event 1), readout after TR/2 (event 2, flag acquire 0x20),
# then TR/2 more and a dephasing shift (flag shift_final 0x10).
event = np.tile([1, 2, 0], n_pulses).astype(np.int32)
flags = np.tile([0, 0x20, 0x10], n_pulses).astype(np.uint8)
duration = np.tile([0.0, tr / 2, tr / 2], n_pulses).astype(np.float32)
flip_angle = np.tile([flip, 0.0, 0.0], n_pulses).astype(np.float32)
phase = np.zeros(3 * n_pulses, np.float32)
slot = np.zeros(3 * n_pulses, np.int32)
slot[1::3] = np.arange(n_pulses)
n_steps = event.size

arrays = {
    "t1": np.array([800.0, 1200.0, 2000.0], np.float32),  # ms
    "t2": np.array([60.0, 90.0, 150.0], np.float32),      # ms
    "step_duration": duration, "event_kind": event, "flip_angle": flip_angle,
    "rf_phase": phase, "step_flags": flags, "readout_slot": slot,
    "signal_re": np.zeros(n_sets * n_sequences * n_pulses, np.float32),
    "signal_im": np.zeros(n_sets * n_sequences * n_pulses, np.float32),
}
buffers = [arrays[n].ctypes.data if n in arrays else 0 for n in NAMES]

_pelmodo.simulate(
    buffers, n_sets, n_sequences, n_steps, n_orders, n_pulses,
    0,          # n_threads: automatic
    0,          # real_mode
    0.0, 0.0,   # flow_phase_scale, washout_scale
    1, 1, 0, 0.0,  # n_b1_rows, n_pulse_positions, n_pulse_nodes, pulse_spacing
    0, 0.0,     # n_lineshape_nodes, lineshape_spacing
    0, 0,       # pool_model (single pool), options
    0, 0, 0,    # n_extra_pools, n_pool_blocks, n_pool_layers
)

signal = (arrays["signal_re"] + 1j * arrays["signal_im"]).reshape(n_sets, n_pulses)
for k in range(n_sets):
    print(f"t1 {arrays['t1'][k]:6.0f} ms  t2 {arrays['t2'][k]:4.0f} ms  |echo| "
          + " ".join(f"{v:.3f}" for v in np.abs(signal[k, [0, 1, 2, 9, 49]])))
