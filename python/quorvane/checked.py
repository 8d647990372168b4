"""The module's four functions called with named numpy arrays.

Before the module runs, every given array is checked against what the call
will do with it: its element type, C order, its length for its index form at
the call's extents and for the table rows its index arrays reach, that it is
writable where the call writes it and that no output shares memory with
another given array; every argument is checked against its C type. A call
that fails a check raises TypeError or ValueError naming the buffer or
argument, and nothing is written. Lengths are checked where the call reads or
writes an array: an input that the pool model, the RF model or a cleared
option bit leaves unread may be short, or absent.
"""

import inspect
import operator
from collections.abc import Mapping

from . import _pelmodo
from .layout import ARGUMENTS, BUFFERS, FUNCTIONS

_BY_NAME = {f: {e.name: e for e in BUFFERS[f]} for f in FUNCTIONS}
_POSITION = {f: {e.name: i for i, e in enumerate(BUFFERS[f])} for f in FUNCTIONS}
_REQUIRED = tuple(a.name for a in ARGUMENTS[1:] if a.default is None)
_SETTINGS = {a.name: a for a in ARGUMENTS[1:]}
_RANGES = {"L": (-2 ** 63, 2 ** 63 - 1, "long long"), "i": (-2 ** 31, 2 ** 31 - 1, "int")}

# Option bits, and the input each one lets the kernels read.
_OFF_RESONANCE, _FLOW, _DIFFUSION, _B1, _RECEIVE, _INVERSION = (1 << b for b in range(6))
_RF, _READOUT = 1, 2  # event kinds
_INVERT, _ACQUIRE = 0x04, 0x20  # step flags
# Floats per spinor-table entry, pulse-table node and lineshape node.
_SPINOR_ENTRY, _PULSE_NODE, _LINESHAPE_NODE = 4, 8, 2


def _arguments(function, given):
    """The 20 values after the buffer list, checked against their C types."""
    unknown = sorted(set(given) - set(_SETTINGS))
    if unknown:
        raise TypeError(f"{function}() got an unexpected keyword argument {unknown[0]!r}")
    missing = [n for n in _REQUIRED if n not in given]
    if missing:
        raise TypeError(f"{function}() missing required keyword argument {missing[0]!r}")
    values = {}
    for a in ARGUMENTS[1:]:
        v = given.get(a.name, a.default)
        if a.ctype == "d":
            try:
                if isinstance(v, (str, bytes, bytearray)):
                    raise TypeError
                v = float(v)
            except (TypeError, ValueError):
                raise TypeError(f"{a.name} needs a real number (a C double), "
                                f"got {type(v).__name__}") from None
            except OverflowError:
                raise ValueError(f"{a.name} needs a real number within a C double's range, "
                                 f"got {given[a.name]!r}") from None
        else:
            try:
                v = operator.index(v)
            except TypeError:
                raise TypeError(f"{a.name} needs an integer, got {type(v).__name__}") from None
            low, high, ctype = _RANGES[a.ctype]
            if not low <= v <= high:
                raise ValueError(f"{a.name} needs an integer within [{low}, {high}] "
                                 f"(a C {ctype}), got {v}")
        values[a.name] = v
    return values


def _at_least(x, name, least, why=""):
    if x[name] < least:
        raise ValueError(f"{name} needs to be at least {least}{why}, got {x[name]}")


def _check_extents(x):
    for name, least in (("n_sets", 0), ("n_sequences", 1), ("n_steps", 0), ("n_orders", 1),
                        ("n_readouts", 0), ("n_b1_rows", 1)):
        _at_least(x, name, least)
    if x["pool_model"] in (4, 5):
        for name in ("n_extra_pools", "n_pool_blocks", "n_pool_layers"):
            _at_least(x, name, 1, f" with pool_model {x['pool_model']}")


def _arrays(function, arrays, np):
    """The given arrays by name, each of its entry's element type and C order."""
    if not isinstance(arrays, Mapping):
        raise TypeError(f"{function} takes its arrays as a mapping of buffer names to numpy "
                        f"arrays, got {type(arrays).__name__}")
    entries = _BY_NAME[function]
    given = {}
    for name, a in arrays.items():
        if name not in entries:
            raise TypeError(f"{function} has no buffer named {name!r}")
        if a is None:
            continue
        element = entries[name].element
        if not isinstance(a, np.ndarray):
            raise TypeError(f"{name} needs a numpy array of {element}, got {type(a).__name__}")
        if a.dtype != np.dtype(element):
            raise TypeError(f"{name} needs {element} elements, got {a.dtype}")
        if not a.flags.c_contiguous:
            raise ValueError(f"{name} needs a C-contiguous array, got one of shape {a.shape} "
                             f"and strides {a.strides}")
        given[name] = a
    return given


class _Call:
    """What one call reads and writes, from its extents, its choices and the
    event and index arrays it follows."""

    def __init__(self, function, given, x):
        self.function, self.given, self.x = function, given, x
        raw = x["pool_model"]
        self.pool = raw if raw in (1, 2, 3) else 4 if raw in (4, 5) else 0
        self.rf = ("spinor" if "spinor_table" in given else
                   "pulse" if "pulse_table" in given else "hard")
        self.kinds = self._kinds(raw)
        # Until the events are known: RF pulses, acquisitions and inversions
        # may come, the pulses' steps unknown.
        self.P = self.A = self.inversion = True
        self.pulses = None
        self._tables = None

    def _kinds(self, raw):
        """The kernels the module may choose (which of them also rests on
        scans of the inputs and a setting of the process)."""
        x, f = self.x, self.function
        single = (raw == 0) if f == "simulate_vjp" else self.pool == 0
        if single and x["real_mode"] == 1:
            return ("real",) if f == "simulate" else ("real", "real_lanes")
        if (f == "simulate" and single and x["n_sequences"] > 3 and x["n_b1_rows"] == 1
                and self.rf == "hard"):
            return ("general", "sequence_lanes")
        return ("general",)

    def events(self):
        """Whether the steps hold RF pulses, inversions and acquiring readouts,
        and the masks of the pulses (None where the events are not given:
        the module then refuses the call)."""
        self._tables = None
        kind, flags = self.given.get("event_kind"), self.given.get("step_flags")
        n = self.x["n_steps"]
        if kind is None or flags is None:
            return
        kind, flags = kind.ravel()[:n], flags.ravel()[:n]
        rf = kind == _RF
        self.pulses = rf & (flags & _INVERT == 0)
        self.P = bool(self.pulses.any())
        self.inversion = bool((rf & (flags & _INVERT != 0)).any())
        self.A = bool(((kind == _READOUT) & (flags & _ACQUIRE != 0)).any())

    def reads(self, name):
        """Whether the call reads input `name` (or writes output `name`)."""
        if not self._tables:
            self._tables = [self._table(kind) for kind in self.kinds]
        return any(_reads(name, table, scans) for table, scans in self._tables)

    def _table(self, kind):
        """Which inputs and outputs a kernel of this kind reads or writes, and
        the inputs that choosing it scans."""
        x, f, pool, rf = self.x, self.function, self.pool, self.rf
        real = kind in ("real", "real_lanes")
        lanes_forward = kind == "sequence_lanes"
        tab_events = pool == 4 and rf == "pulse" and f in ("simulate_jvp", "simulate_vjp_jvp")
        saturates = pool in (1, 3) or x["pool_model"] == 5
        reads_alpha = real or lanes_forward or rf != "spinor" or saturates
        per_item = real or lanes_forward or tab_events
        one_row = x["n_b1_rows"] <= 1
        bits = x["options"]
        bit = {b: bool(bits & b) for b in (_OFF_RESONANCE, _FLOW, _DIFFUSION, _B1, _RECEIVE,
                                           _INVERSION)}
        bound, second = pool in (1, 3), pool in (2, 3)
        P, A = self.P, self.A
        table = {
            "t1": pool != 4, "t2": pool != 4,
            "receive_scale": bit[_RECEIVE] and (A or per_item),
            "b1_scale": bit[_B1] and reads_alpha and (one_row or P or per_item),
            "phase_offset": not real and ((bit[_OFF_RESONANCE] and (one_row or tab_events))
                                          or (not one_row and P)),
            "off_resonance": bit[_OFF_RESONANCE] and not real,
            "inversion_efficiency": bit[_INVERSION] and (self.inversion or kind == "real_lanes"
                                                         or lanes_forward or tab_events),
            "diffusion": bit[_DIFFUSION] and not lanes_forward and kind != "real_lanes",
            "velocity": bit[_FLOW] and not real and not lanes_forward,
            "bound_fraction": bound, "bound_exchange_rate": bound, "bound_t1": bound,
            "second_pool_fraction": second, "second_pool_exchange_rate": second,
            "second_pool_t1": second, "second_pool_t2": second, "second_pool_offset": second,
            "step_duration": True, "event_kind": True, "step_flags": True,
            "flip_angle": P and reads_alpha,
            "rf_phase": (P or A) and not real,
            "readout_slot": A,
            "b1_row": not one_row and P and not real,
            "saturation_factor": P and saturates, "rf_offset": P and saturates,
            "signal_re": A, "signal_im": A,
            "signal_cotangent_re": A and not real, "signal_cotangent_im": A,
            "pool_table": pool == 4, "pool_block": pool == 4,
            "pulse_table": rf == "pulse" and P and not real,
            "pulse_index": rf == "pulse" and P and not real,
            "spinor_table": rf == "spinor" and P and not real,
            "spinor_row": rf == "spinor" and P and not real,
            "lineshape_table": P and saturates,
        }
        # The zero scans of the kernel choice read these whatever the options.
        scans = {"simulate": ("diffusion", "velocity") if lanes_forward else (),
                 "simulate_vjp": ("diffusion",) if kind == "real_lanes" else ()}.get(
            f, ("diffusion", "diffusion_tangent") if kind == "real_lanes" else ())
        return table, scans

    def length(self, name):
        """The elements `name` needs at this call's extents."""
        x = self.x
        k, m, j = x["n_sets"], x["n_sequences"], x["n_steps"]
        index = _BY_NAME[self.function][name].index
        if index.startswith("as "):
            index = _BY_NAME[self.function][index[3:]].index
        if index == "[k]":
            return k
        if index == "[k] / [r, k]":
            return k * (x["n_b1_rows"] if x["n_b1_rows"] >= 2 else 1)
        if index == "[m, j]":
            return m * j
        if index == "[j]":
            return j
        if index == "sample":
            return k * m * x["n_readouts"]
        if index.startswith("records"):
            return (k if index == "records [k]" else k * m) * self._record()
        if index == "nodes [i]":
            return x["n_lineshape_nodes"] * _LINESHAPE_NODE
        if index == "entries [row, k]":
            return (self._last_row("spinor_row") + 1) * k * _SPINOR_ENTRY
        if index == "nodes [row, i]":
            last = self._last_row("pulse_index")
            if last < 0:
                return 0
            p = x["n_pulse_positions"]
            return (last * p + min(p, k)) * x["n_pulse_nodes"] * _PULSE_NODE
        raise AssertionError(index)

    def _record(self):
        """Floats of one pool-table record."""
        x = self.x
        n = x["n_extra_pools"] + 1
        nz = n + (x["pool_model"] == 5)
        block = nz * (nz + 1) + 2 * n * n
        return nz + x["n_pool_blocks"] * x["n_pool_layers"] * block

    def _last_row(self, index_name):
        """The largest table row that `index_name` names at an RF pulse, -1
        where none (the module refuses negative rows itself)."""
        rows = self.given.get(index_name)
        if rows is None or self.pulses is None:
            return -1
        j = self.x["n_steps"]
        if j == 0:
            return -1
        if _BY_NAME[self.function][index_name].index == "[m, j]":
            rows = rows.ravel()[:self.x["n_sequences"] * j].reshape(-1, j)[:, self.pulses]
        else:
            rows = rows.ravel()[:j][self.pulses]
        return int(rows.max()) if rows.size else -1


def _reads(name, table, scans):
    if name in scans:
        return True
    if name.endswith(("_gradient_tangent", "_gradient")):
        return True  # every entry of a gradient is written
    if name.endswith(("_cotangent_tangent", "_cotangent")):
        return table[name[:name.index("_cotangent")]]
    if name.endswith("_tangent"):
        # Tangents are read where their inputs are.
        return table[name[:-len("_tangent")]]
    return table[name]


def _check_lengths(call):
    given = call.given
    order = [e.name for e in BUFFERS[call.function] if e.name in given]
    if call.x["n_sets"] == 0:
        # An empty run reads nothing; the reverse functions still write
        # their sequence gradients.
        call.P = call.A = call.inversion = False
        call._tables = None
        order = [n for n in order if n.endswith(("_gradient", "_gradient_tangent"))]
    else:
        # The events first, then the table indices: the other lengths
        # follow them.
        for n in ("event_kind", "step_flags"):
            if n in given:
                _check_length(call, n)
        call.events()
        for n in ("spinor_row", "pulse_index"):
            if n in given:
                _check_length(call, n)
    for n in order:
        _check_length(call, n)


def _check_length(call, name):
    entry = _BY_NAME[call.function][name]
    if not entry.used or not call.reads(name):
        return
    need = call.length(name)
    got = call.given[name].size
    if got < need:
        raise ValueError(f"{name} ({entry.index}) needs {need} elements at these extents, "
                         f"got {got}")


def _check_outputs(call):
    """Outputs writable, and sharing memory with no other given array."""
    entries = _BY_NAME[call.function]
    outputs = {n for n, a in call.given.items() if entries[n].written and entries[n].used
               and call.reads(n)}
    at = _POSITION[call.function]
    for n in sorted(outputs, key=at.get):
        if not call.given[n].flags.writeable:
            raise ValueError(f"{n} needs a writable array ({call.function} writes it), "
                             f"got a read-only one")
    # Each array's bytes, as C-contiguous arrays hold them.
    spans = sorted((a.ctypes.data, a.ctypes.data + a.nbytes, at[n], n)
                   for n, a in call.given.items() if a.nbytes)
    open_spans = []
    for start, end, _, n in spans:
        open_spans = [s for s in open_spans if s[1] > start]
        for s in open_spans:
            if n in outputs or s[3] in outputs:
                out, other = (n, s[3]) if n in outputs else (s[3], n)
                raise ValueError(f"{out} shares memory with {other}: an output needs memory "
                                 f"of its own")
        open_spans.append((start, end, 0, n))


def buffer_list(function, arrays, **extents):
    """The checked address list of `function` (0 for every absent entry),
    for a caller who calls the module itself; the arrays must stay alive
    until that call returns."""
    if function not in BUFFERS:
        raise ValueError(f"no function named {function!r}; the functions are "
                         f"{', '.join(FUNCTIONS)}")
    return _checked(function, arrays, extents)[0]


def _checked(function, arrays, extents):
    import numpy as np

    x = _arguments(function, extents)
    _check_extents(x)
    given = _arrays(function, arrays, np)
    call = _Call(function, given, x)
    _check_lengths(call)
    _check_outputs(call)
    if call.rf == "pulse" and call.reads("pulse_table"):
        _at_least(x, "n_pulse_positions", 1, " with a pulse table")
        _at_least(x, "n_pulse_nodes", 2, " with a pulse table")
    if "lineshape_table" in given and call.reads("lineshape_table"):
        _at_least(x, "n_lineshape_nodes", 2, " with a lineshape table")
    addresses = [given[e.name].ctypes.data if e.name in given else 0
                 for e in BUFFERS[function]]
    return addresses, [x[a.name] for a in ARGUMENTS[1:]]


def _checked_function(function):
    raw = getattr(_pelmodo, function)

    def call(arrays, **arguments):
        addresses, values = _checked(function, arrays, arguments)
        raw(addresses, *values)

    call.__name__ = call.__qualname__ = function
    keyword = inspect.Parameter.KEYWORD_ONLY
    call.__signature__ = inspect.Signature(
        [inspect.Parameter("arrays", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        + [inspect.Parameter(a.name, keyword) if a.default is None else
           inspect.Parameter(a.name, keyword, default=a.default) for a in ARGUMENTS[1:]])
    call.__doc__ = (
        f"{function}(arrays, *, n_sets, n_sequences, n_steps, n_orders, n_readouts, "
        f"**settings)\n\n"
        f"Calls the module's {function} with the arrays named in `arrays` (an absent name or "
        f"None is a null entry) and the other arguments by name, the neutral value where one "
        f"is left out, after checking every array and argument; returns None.")
    return call


simulate = _checked_function("simulate")
simulate_jvp = _checked_function("simulate_jvp")
simulate_vjp = _checked_function("simulate_vjp")
simulate_vjp_jvp = _checked_function("simulate_vjp_jvp")
