"""States that grow past the float range keep the infinities of the
standard complex product. A negative T2 makes the relaxation a gain; after
a pulse at phase -pi/4 both parts of F+ and F- of order 0 overflow to
infinities of one sign, and the next pulse (phase 0, so coefficients with an
exactly zero imaginary part) multiplies them: the plain product of (inf,
inf) and (c, 0) has two NaN parts, the standard one recovers the
infinities. Twelve shifts first put thirteen orders in use, so that order 0
lies in a whole block of one item's orders, not in its exact tail; 17 sets
fill lane batches of every width.

The run's samples (and, with a huge flip-angle tangent, the sample
tangents) must show the recovered infinity, as the standard product on
every element gives it, on the one-item path and in lanes alike.

The reverse functions meet the same products on the adjoints: a cotangent of
(1e30, 1e30) grows past the float range through one gain step back to a
pulse at phase 0, whose entries have an exactly zero real or imaginary part.
The flip-angle and phase gradients of that pulse must show the infinities of
the standard products there, not the plain products' NaN."""

import numpy as np
import pytest

from buffers import DIFF, call
from sequences import SHIFT_AFTER, Sequence, tissue

F32 = np.float32


def overflowing_run(n_growth):
    seq = Sequence()
    for _ in range(12):
        seq.step(0.0, flags=SHIFT_AFTER)
    seq.pulse(1.0, -np.pi / 4)
    for _ in range(n_growth):
        seq.step(0.01)  # a gain of exp(20) a step at T2 = -0.5 ms
    seq.pulse(0.5, 0.0)
    seq.readout(0.0)
    return seq


# simulate: the states overflow (six gains); simulate_jvp: only the tangents
# do (two gains), from a flip-angle tangent of 1e38 on the first pulse.
@pytest.mark.parametrize("function,n_growth", [("simulate", 6), ("simulate_jvp", 2)])
@pytest.mark.parametrize("n_sets", [1, 17])
def test_overflowed_states_keep_the_standard_products_infinities(function, n_growth, n_sets):
    seq = overflowing_run(n_growth)
    arrays, n_readouts = seq.arrays()
    arrays.update(tissue(t1=[900.0] * n_sets, t2=[-0.5] * n_sets))
    if function == "simulate_jvp":
        tangent = np.zeros(len(seq), F32)
        tangent[12] = 1e38
        arrays["flip_angle_tangent"] = tangent
    re = np.full(n_sets * n_readouts, 7.0, F32)
    im = re.copy()
    call(function, {**arrays, "signal_re": re, "signal_im": im}, n_sets, 1, len(seq), 40,
         n_readouts, options=0)
    # (-inf, NaN): the sum of the recovered (-inf, -inf) and (-inf, inf);
    # plain products would leave NaN in both parts.
    assert np.all(re == -np.inf), re
    assert np.all(np.isnan(im)), im


def overflowing_adjoint_run():
    seq = Sequence()
    for _ in range(12):
        seq.step(0.0, flags=SHIFT_AFTER)
    seq.pulse(0.5, 0.0)
    seq.step(0.01)  # exp(20) back to the pulse
    seq.readout(0.0)
    return seq


@pytest.mark.parametrize("function", ["simulate_vjp", "simulate_vjp_jvp"])
@pytest.mark.parametrize("n_sets", [1, 17])
def test_overflowed_adjoints_keep_the_standard_products_infinities(function, n_sets):
    seq = overflowing_adjoint_run()
    arrays, n_readouts = seq.arrays()
    arrays.update(tissue(t1=[900.0] * n_sets, t2=[-0.5] * n_sets))
    second = function == "simulate_vjp_jvp"
    if second:  # a flip-angle tangent: the phase gradient's tangent overflows too
        tangent = np.zeros(len(seq), F32)
        tangent[12] = 1.0
        arrays["flip_angle_tangent"] = tangent
    out = {}
    for name in DIFF:
        if name in arrays:
            for kind in ("_gradient", "_gradient_tangent") if second else ("_gradient",):
                out[name + kind] = np.full(arrays[name].size, np.nan, F32)
    c = np.full(n_sets * n_readouts, 1e30, F32)
    call(function, {**arrays, **out, "signal_cotangent_re": c, "signal_cotangent_im": c.copy()},
         n_sets, 1, len(seq), 40, n_readouts, options=0)
    pulse = 12
    assert out["flip_angle_gradient"][pulse] == -np.inf, out["flip_angle_gradient"]
    if second:
        assert out["rf_phase_gradient_tangent"][pulse] == np.inf, out["rf_phase_gradient_tangent"]
    else:
        assert out["rf_phase_gradient"][pulse] == np.inf, out["rf_phase_gradient"]
