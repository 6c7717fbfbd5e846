"""What the collective calls check before any exchange, below every other module of the
package: the communicator a call fails together on, and whether a DistMesh's ids, ghost marks and
node owners match its local mesh."""

from __future__ import annotations

from typing import Any

import numpy as np

from .. import _zentra
from .._zentra import InternalError, UMesh
from ._exchange import DIM, U64


class _Distributed:
    """What DistMesh derives from, so that the modules below it can tell one apart."""

    __slots__ = ()


def _comm_arg(comm: Any, *_: Any, **__: Any) -> Any:
    return comm


def _comm_of_mesh(dm: Any, *_: Any, **__: Any) -> Any:
    return getattr(dm, "comm", None)


def _entries(values: Any, what: str, dtype: Any, count: int, of: str) -> None:
    if not isinstance(values, np.ndarray) or values.ndim != 1 or values.dtype != dtype:
        got = f"a {values.ndim}-D {values.dtype} array" if isinstance(values, np.ndarray) else type(values).__name__
        raise TypeError(f"{what}: expected a 1-D {np.dtype(dtype)} array, got {got}")
    if len(values) != count:
        raise InternalError(f"{what} has length {len(values)}, the local mesh has {count} {of}")


def _matches_local(dm: Any, name: str) -> int | None:
    """Checks that the ids and ghost marks of a DistMesh match its local mesh (one node id per
    node, one cell id and one ghost mark per element of each block, no entry for a type it has no
    element of) and returns its space dimension, None when this rank holds no node. Cheap: no
    array of the mesh is copied."""
    local = getattr(dm, "local", None)
    if not isinstance(local, UMesh):
        raise TypeError(f"{name}.local: expected UMesh, got {type(local).__name__}")
    nodes, dim, counts = _zentra._mesh_shape(local)
    _entries(dm.node_ids, f"{name}.node_ids", U64, nodes, "nodes")
    if not isinstance(dm.ghost_level, int) or dm.ghost_level < 0:
        raise TypeError(f"{name}.ghost_level: expected a count of layers, got {dm.ghost_level!r}")
    if dm.node_owner is not None:
        _entries(dm.node_owner, f"{name}.node_owner", np.int64, nodes, "nodes")
        if len(dm.node_owner) and not (0 <= dm.node_owner.min() and dm.node_owner.max() < dm.comm.Get_size()):
            raise InternalError(f"{name}.node_owner holds a rank outside the communicator")
    for attr, dtype in (("cell_ids", U64), ("ghosts", np.bool_)):
        table = getattr(dm, attr)
        if not isinstance(table, dict):
            raise TypeError(f"{name}.{attr}: expected a dict keyed by element type, got {type(table).__name__}")
        for t, n in counts.items():
            if t not in table:
                raise InternalError(f"{name}.{attr} has no entry for the {n} {t} elements of the local mesh")
        for t, values in table.items():
            if t not in DIM:
                raise InternalError(f"{name}.{attr} has an entry for {t!r}, which is not an element type")
            _entries(values, f"{name}.{attr}[{t!r}]", dtype, counts.get(t, 0), f"{t} elements")
    return int(dim) if nodes else None


def _consistent(dm: Any, name: str) -> int | None:
    """Checks that dm is a DistMesh whose ids and ghost marks match its local mesh, and returns
    its space dimension (None when this rank holds no node)."""
    if not isinstance(dm, _Distributed):
        raise TypeError(f"argument '{name}': expected DistMesh, got {type(dm).__name__}")
    return _matches_local(dm, name)
