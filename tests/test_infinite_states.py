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
every element gives it, on the one-item path and in lanes alike."""

import numpy as np
import pytest

from buffers import call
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
