"""CPU extended-phase-graph kernels: simulation and its derivatives."""

from . import _pelmodo

__all__ = ["_pelmodo"]
