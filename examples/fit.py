"""Fits T1, T2 and B1 of a few voxels to a noisy fingerprint.

The sequence is an inversion followed by 200 RF pulses of slowly varying flip
angle, each read out 2 ms later and followed by one dephasing gradient (a FISP
fingerprint). `simulate` gives the residual of every voxel and one
`simulate_vjp` call the gradient of the loss with respect to every voxel's
T1, T2 and B1 scale at once; scipy's L-BFGS-B fits all voxels together on
log T1, log T2 and B1.

    python3 -m pip install scipy && python3 examples/fit.py
"""

import numpy as np
from scipy.optimize import minimize

import quorvane

B1_OPTION = 0x08

# The sequence: step 0 an ideal inversion (flag 0x04), then per TR an RF pulse
# (20 ms after the inversion, then TR - TE after the last readout) and a
# readout (event 2, acquire 0x20) TE later that is followed by one shift (0x02).
n_pulses, tr, te = 200, 0.010, 0.002  # s
pulse = np.arange(n_pulses)
flips = np.deg2rad(10.0 + 50.0 * np.abs(np.sin(np.pi * pulse / 80.0))
                   + 10.0 * np.sin(np.pi * pulse / 23.0) ** 2)
event = np.array([1] + [1, 2] * n_pulses, np.int32)
flags = np.array([0x04] + [0, 0x20 | 0x02] * n_pulses, np.uint8)
slot = np.zeros(event.size, np.int32)
slot[2::2] = pulse
duration = np.array([0.0, 0.020, te] + [tr - te, te] * (n_pulses - 1), np.float32)
flip = np.zeros(event.size, np.float32)
flip[1::2] = flips
phase = np.zeros(event.size, np.float32)
n_steps, n_orders, n_readouts = event.size, n_pulses + 1, n_pulses
sequence = {"step_duration": duration, "event_kind": event, "flip_angle": flip,
            "rf_phase": phase, "step_flags": flags, "readout_slot": slot}

true_t1 = np.array([600.0, 900.0, 1300.0, 1800.0, 2500.0], np.float32)  # ms
true_t2 = np.array([40.0, 70.0, 110.0, 160.0, 250.0], np.float32)  # ms
true_b1 = np.array([0.85, 1.1, 0.95, 1.05, 0.9], np.float32)
n_sets = true_t1.size


# One sequence, single pool (the default), hard pulses, B1 scaling; the
# module picks its thread count.
EXTENTS = dict(n_sets=n_sets, n_sequences=1, n_steps=n_steps, n_orders=n_orders,
               n_readouts=n_readouts, options=B1_OPTION)


def fingerprints(t1, t2, b1):
    """Complex samples, (n_sets, n_readouts)."""
    re = np.zeros(n_sets * n_readouts, np.float32)
    im = np.zeros_like(re)
    arrays = {**sequence, "t1": t1, "t2": t2, "b1_scale": b1, "signal_re": re, "signal_im": im}
    quorvane.simulate(arrays, **EXTENTS)
    return (re + 1j * im).reshape(n_sets, n_readouts)


def gradients(t1, t2, b1, residual):
    """dL/dT1, dL/dT2, dL/dB1 of L = sum |residual|^2 / 2, every voxel at once."""
    grads = [np.zeros(n_sets, np.float32) for _ in range(3)]
    # The cotangent halves are dL/d Re s and dL/d Im s.
    arrays = {**sequence, "t1": t1, "t2": t2, "b1_scale": b1,
              "signal_cotangent_re": np.ascontiguousarray(residual.real.ravel(), np.float32),
              "signal_cotangent_im": np.ascontiguousarray(residual.imag.ravel(), np.float32),
              "t1_gradient": grads[0], "t2_gradient": grads[1], "b1_scale_gradient": grads[2]}
    quorvane.simulate_vjp(arrays, **EXTENTS)
    return grads


rng = np.random.default_rng(7)
clean = fingerprints(true_t1, true_t2, true_b1)
sigma = 0.002
data = clean + sigma * (rng.standard_normal(clean.shape) + 1j * rng.standard_normal(clean.shape))


# Fitted variables, each of order one: log T1, log T2 and B1 of every voxel.
def unpack(x):
    x = x.reshape(3, n_sets)
    return (np.exp(x[0]).astype(np.float32), np.exp(x[1]).astype(np.float32),
            x[2].astype(np.float32))


def loss_and_gradient(x):
    t1, t2, b1 = unpack(x)
    residual = fingerprints(t1, t2, b1) - data
    g1, g2, gb = gradients(t1, t2, b1, residual)
    loss = 0.5 * float(np.sum(np.abs(residual.astype(np.complex128)) ** 2))
    return loss, np.concatenate([g1 * t1, g2 * t2, gb]).astype(np.float64)


start = np.concatenate([np.full(n_sets, np.log(1000.0)), np.full(n_sets, np.log(100.0)),
                        np.ones(n_sets)])
bounds = [(np.log(100.0), np.log(5000.0))] * n_sets + [(np.log(5.0), np.log(2000.0))] * n_sets \
    + [(0.5, 1.5)] * n_sets
result = minimize(loss_and_gradient, start, jac=True, method="L-BFGS-B", bounds=bounds,
                  options={"maxiter": 500, "ftol": 1e-12, "gtol": 1e-8})
t1, t2, b1 = unpack(result.x)

print(f"{n_sets} voxels, {n_pulses} pulses, noise sigma {sigma}; L-BFGS-B: "
      f"{result.nit} iterations, {result.nfev} evaluations")
print("voxel   T1 true  fitted     T2 true  fitted     B1 true  fitted")
for k in range(n_sets):
    print(f"{k:5d}  {true_t1[k]:8.0f}  {t1[k]:6.0f}  {true_t2[k]:10.0f}  {t2[k]:6.1f}"
          f"  {true_b1[k]:10.2f}  {b1[k]:6.3f}")
