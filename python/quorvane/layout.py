"""The argument list and the four buffer lists of the module's functions, as data.

`BUFFERS[function]` holds the entries of that function's buffer list in order,
each with the element type the module reads or writes there and its index
form (k = set, m = sequence, j = step, r = B1 row, item = m * n_sets + k):

- "[k]": one element per set; "[k] / [r, k]": the same, or `n_b1_rows` rows
  of sets when `n_b1_rows` >= 2;
- "[m, j]": per sequence and step; "[j]": per step, shared by all sequences;
- "sample": `n_readouts` samples per work item;
- "records [k]": one pool-table record per set; "records [item]": one per
  work item; "as pool_table", "as spinor_table": that table's layout;
- "entries [row, k]": spinor-table rows of one entry per set;
- "nodes [row, i]": pulse-table rows of `n_pulse_nodes` nodes;
- "nodes [i]": the lineshape table's nodes.

`ARGUMENTS` gives the 21 positional arguments in order, with the C type each
is parsed as and the neutral value a caller may leave out.
"""

from typing import NamedTuple, Optional

FUNCTIONS = ("simulate", "simulate_jvp", "simulate_vjp", "simulate_vjp_jvp")


class Entry(NamedTuple):
    name: str
    element: str   # numpy dtype name
    index: str     # index form, as above
    written: bool  # the function writes it (or adds into it)
    used: bool     # False: in the list, but never read nor written


class Argument(NamedTuple):
    name: str
    ctype: str                 # "O" object, "L" long long, "i" int, "d" double
    default: Optional[object]  # None: required


# The per-set inputs and the per-step inputs, in list order (entries 0-25).
_INPUTS = (
    ("t1", "float32", "[k]"), ("t2", "float32", "[k]"),
    ("receive_scale", "float32", "[k]"), ("b1_scale", "float32", "[k] / [r, k]"),
    ("phase_offset", "float32", "[k] / [r, k]"), ("off_resonance", "float32", "[k]"),
    ("inversion_efficiency", "float32", "[k]"), ("diffusion", "float32", "[k]"),
    ("velocity", "float32", "[k]"), ("bound_fraction", "float32", "[k]"),
    ("bound_exchange_rate", "float32", "[k]"), ("bound_t1", "float32", "[k]"),
    ("second_pool_fraction", "float32", "[k]"), ("second_pool_exchange_rate", "float32", "[k]"),
    ("second_pool_t1", "float32", "[k]"), ("second_pool_t2", "float32", "[k]"),
    ("second_pool_offset", "float32", "[k]"),
    ("step_duration", "float32", "[m, j]"), ("event_kind", "int32", "[j]"),
    ("flip_angle", "float32", "[m, j]"), ("rf_phase", "float32", "[m, j]"),
    ("step_flags", "uint8", "[j]"), ("readout_slot", "int32", "[j]"),
    ("b1_row", "int32", "[j]"), ("saturation_factor", "float32", "[j]"),
    ("rf_offset", "float32", "[j]"),
)

# The differentiable inputs in the order of their tangents.
DIFFERENTIABLE = tuple(n for n, _, _ in _INPUTS[:17]) + ("step_duration", "flip_angle", "rf_phase")

# The tables and their derivatives, which end every list (the forward lists
# with the samples in front).
_TABLES = (
    ("pool_table", "float32", "records [k]"), ("pool_block", "int32", "[m, j]"),
    ("pool_table_tangent", "float32", "as pool_table"),
    ("pool_table_cotangent", "float32", "records [item]"),
    ("pool_table_cotangent_tangent", "float32", "records [item]"),
    ("pulse_table", "float32", "nodes [row, i]"), ("pulse_index", "int32", "[j]"),
    ("spinor_table", "float32", "entries [row, k]"), ("spinor_row", "int32", "[m, j]"),
    ("spinor_table_tangent", "float32", "as spinor_table"),
    ("spinor_table_cotangent", "float32", "as spinor_table"),
    ("spinor_table_cotangent_tangent", "float32", "as spinor_table"),
    ("lineshape_table", "float32", "nodes [i]"),
)

_INDEX = {n: index for n, _, index in _INPUTS}


def _derivatives(suffix, names, written):
    return [Entry(n + suffix, "float32", _INDEX[n], written, True) for n in names]


def _list(function):
    forward = function in ("simulate", "simulate_jvp")
    tangents = function in ("simulate_jvp", "simulate_vjp_jvp")
    entries = [Entry(n, e, index, False, True) for n, e, index in _INPUTS]
    if tangents:
        entries += _derivatives("_tangent", DIFFERENTIABLE, False)
    if forward:
        entries += [Entry(n, "float32", "sample", True, True) for n in ("signal_re", "signal_im")]
    else:
        entries += [Entry(n, "float32", "sample", False, True)
                    for n in ("signal_cotangent_re", "signal_cotangent_im")]
    if function == "simulate_vjp":
        # Its step gradients end with the flip angle, the RF phase, the duration.
        entries += _derivatives("_gradient", DIFFERENTIABLE[:17]
                                + ("flip_angle", "rf_phase", "step_duration"), True)
    elif function == "simulate_vjp_jvp":
        entries += _derivatives("_gradient", DIFFERENTIABLE, True)
        entries += _derivatives("_gradient_tangent", DIFFERENTIABLE, True)
    # The table derivatives each function reads or adds into; the others
    # stand in the list unused.
    used = {
        "simulate": (),
        "simulate_jvp": ("pool_table_tangent", "spinor_table_tangent"),
        "simulate_vjp": ("pool_table_cotangent", "spinor_table_cotangent"),
        "simulate_vjp_jvp": ("pool_table_tangent", "pool_table_cotangent",
                             "pool_table_cotangent_tangent", "spinor_table_tangent",
                             "spinor_table_cotangent", "spinor_table_cotangent_tangent"),
    }[function]
    for n, e, index in _TABLES:
        derivative = n.endswith("_tangent") or n.endswith("_cotangent")
        entries.append(Entry(n, e, index, "_cotangent" in n and n in used,
                             not derivative or n in used))
    return tuple(entries)


BUFFERS = {f: _list(f) for f in FUNCTIONS}
assert [len(v) for v in BUFFERS.values()] == [41, 61, 61, 101]

FORMAT = "OLLLLLiiddLLLdLdiiLLL"

ARGUMENTS = tuple(Argument(n, c, d) for n, c, d in (
    ("buffers", "O", None),
    ("n_sets", "L", None), ("n_sequences", "L", None), ("n_steps", "L", None),
    ("n_orders", "L", None), ("n_readouts", "L", None),
    ("n_threads", "i", 0), ("real_mode", "i", 0),
    ("flow_phase_scale", "d", 0.0), ("washout_scale", "d", 0.0),
    ("n_b1_rows", "L", 1), ("n_pulse_positions", "L", 1), ("n_pulse_nodes", "L", 0),
    ("pulse_spacing", "d", 0.0), ("n_lineshape_nodes", "L", 0), ("lineshape_spacing", "d", 0.0),
    ("pool_model", "i", 0), ("options", "i", 0),
    ("n_extra_pools", "L", 0), ("n_pool_blocks", "L", 0), ("n_pool_layers", "L", 0),
))
assert "".join(a.ctype for a in ARGUMENTS) == FORMAT


def names(function):
    """The entry names of `function`'s buffer list, in order."""
    return [e.name for e in BUFFERS[function]]
