"""Builds the buffer-address lists of the four module functions from named
numpy arrays, and calls the module's functions with them unchecked (the
tests give the module calls that the checked call would refuse). The lists
themselves are the package's (quorvane.layout)."""

import importlib.util
import os

import numpy as np

from quorvane import _pelmodo

try:
    from quorvane import layout
except ImportError:
    # A build from before the lists were installed (bench --against REV):
    # the lists are the same, take this tree's.
    _spec = importlib.util.spec_from_file_location("quorvane_layout", os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "python", "quorvane", "layout.py"))
    layout = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(layout)

# The lists as the package installs them; the names below are views of them.
LAYOUTS = {f: layout.names(f) for f in layout.FUNCTIONS}
INPUTS = LAYOUTS["simulate"][:26]
# Differentiable inputs in d order.
DIFF = list(layout.DIFFERENTIABLE)
# Inputs by index form: per set (b1_scale and phase_offset per B1 row and
# set), per step or per sequence and step (the table indices included).
PER_SET = [e.name for e in layout.BUFFERS["simulate"][:26] if e.index.startswith("[k]")]
PER_STEP = INPUTS[17:] + ["pulse_index", "spinor_row", "pool_block"]
BLOCK = LAYOUTS["simulate"][26:]
TANGENTS = [d + "_tangent" for d in DIFF]
COTANGENT = ["signal_cotangent_re", "signal_cotangent_im"]

_ELEMENTS = {e.name: e.element for f in layout.FUNCTIONS for e in layout.BUFFERS[f]}
INT32 = {n for n, e in _ELEMENTS.items() if e == "int32"}
UINT8 = {n for n, e in _ELEMENTS.items() if e == "uint8"}

OPTION_BITS = {
    "off_resonance": 1, "flow": 2, "diffusion": 4, "b1": 8,
    "receive_scale": 16, "inversion_efficiency": 32,
}


def dtype_of(name):
    return np.dtype(_ELEMENTS.get(name, "float32")).type


def as_buffer(name, value):
    """A C-contiguous array of the element type the module reads for `name`."""
    return np.ascontiguousarray(value, dtype=dtype_of(name))


def buffer_list(function, arrays):
    """Addresses for `function`, 0 for every name not in `arrays`. The arrays
    must already have the right element type (see as_buffer)."""
    names = LAYOUTS[function]
    unknown = set(arrays) - set(names)
    if unknown:
        raise KeyError(f"{function} takes no buffer named {sorted(unknown)}")
    out = []
    for name in names:
        a = arrays.get(name)
        if a is None:
            out.append(0)
            continue
        assert a.dtype == dtype_of(name) and a.flags.c_contiguous, name
        out.append(a.ctypes.data)
    return out


EXTENT_DEFAULTS = dict(
    n_threads=1, real_mode=0, flow_phase_scale=0.0, washout_scale=0.0, n_b1_rows=1,
    n_pulse_positions=1, n_pulse_nodes=0, pulse_spacing=0.0, n_lineshape_nodes=0,
    lineshape_spacing=0.0, pool_model=0, options=0, n_extra_pools=0, n_pool_blocks=0,
    n_pool_layers=0,
)


def arguments(buffers, n_sets, n_sequences, n_steps, n_orders, n_readouts, **kw):
    """The 21 positional arguments."""
    unknown = set(kw) - set(EXTENT_DEFAULTS)
    if unknown:
        raise KeyError(f"unknown arguments {sorted(unknown)}")
    e = {**EXTENT_DEFAULTS, **kw}
    return (
        buffers, n_sets, n_sequences, n_steps, n_orders, n_readouts, e["n_threads"],
        e["real_mode"], e["flow_phase_scale"], e["washout_scale"], e["n_b1_rows"],
        e["n_pulse_positions"], e["n_pulse_nodes"], e["pulse_spacing"],
        e["n_lineshape_nodes"], e["lineshape_spacing"], e["pool_model"], e["options"],
        e["n_extra_pools"], e["n_pool_blocks"], e["n_pool_layers"],
    )


def options(*names):
    bits = 0
    for n in names:
        bits |= OPTION_BITS[n]
    return bits


def call(function, arrays, n_sets, n_sequences, n_steps, n_orders, n_readouts, **kw):
    arrays = {k: v for k, v in arrays.items() if v is not None}
    args = arguments(buffer_list(function, arrays), n_sets, n_sequences, n_steps, n_orders,
                     n_readouts, **kw)
    return getattr(_pelmodo, function)(*args)


def simulate(arrays, n_sets, n_sequences, n_steps, n_orders, n_readouts, fill=np.nan, **kw):
    """Runs `simulate` and returns the samples, complex, (n_sets * n_sequences,
    n_readouts); samples never written keep `fill`."""
    n_items = n_sets * n_sequences
    re = np.full(n_items * n_readouts, fill, np.float32)
    im = np.full(n_items * n_readouts, fill, np.float32)
    arrays = {**arrays, "signal_re": re, "signal_im": im}
    call("simulate", arrays, n_sets, n_sequences, n_steps, n_orders, n_readouts, **kw)
    return (re.astype(np.complex64) + 1j * im.astype(np.complex64)).reshape(n_items, n_readouts)


def spinor_table(a, b):
    """Spinor-table entries (A, b) from two complex arrays of shape (rows, sets)."""
    a, b = np.asarray(a, np.complex64), np.asarray(b, np.complex64)
    return as_buffer("spinor_table", np.stack([a.real, a.imag, b.real, b.imag], -1).ravel())


def pulse_table(a, b, da, db):
    """Pulse-table nodes from complex values and slopes per radian, shape (rows, nodes)."""
    parts = [np.asarray(v, np.complex64) for v in (a, b, da, db)]
    return as_buffer("pulse_table",
                     np.stack([f(v) for v in parts for f in (np.real, np.imag)], -1).ravel())


def lineshape_table(g, dg):
    """Lineshape nodes (value, slope per hertz)."""
    return as_buffer("lineshape_table", np.stack([np.asarray(g), np.asarray(dg)], -1).ravel())
