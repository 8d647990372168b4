"""CPU extended-phase-graph kernels: simulation and its derivatives.

`simulate`, `simulate_jvp`, `simulate_vjp` and `simulate_vjp_jvp` take named
numpy arrays and check them before the module runs; `_pelmodo` holds the
module's own functions, which take raw addresses and check none of that."""

from . import _pelmodo, layout
from .checked import buffer_list, simulate, simulate_jvp, simulate_vjp, simulate_vjp_jvp

__all__ = ["_pelmodo", "layout", "buffer_list", "simulate", "simulate_jvp", "simulate_vjp",
           "simulate_vjp_jvp"]
