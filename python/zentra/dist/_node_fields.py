"""Node fields across ranks: rows found by global node id, wherever they are held."""

from __future__ import annotations

from typing import Any

import numpy as np

from .._zentra import InternalError
from ._exchange import U64, _collective, _owner_of, _reply, _route


def _layouts(comm: Any, have: dict[str, np.ndarray]) -> dict[str, tuple]:
    """The node fields every rank holds, name -> shape per node, agreed by all ranks."""
    out: dict[str, tuple] = {}
    for d in comm.allgather({n: tuple(v.shape[1:]) for n, v in have.items()}):
        for n, s in d.items():
            out.setdefault(n, s)
    return out


def carry(comm: Any, have_ids: np.ndarray, have: dict[str, np.ndarray], want_ids: np.ndarray) -> dict[str, np.ndarray]:
    """The rows of the node fields at the global node ids `want_ids`, from the ranks that hold
    them: each rank's `have` are rows for its `have_ids` (a rank may hold none). Each id goes to a
    rank chosen by its hash, which checks that every holder gives the same values (bit for bit) and
    answers the ranks that want it. Collective; a failure is raised on every rank."""
    layouts = _layouts(comm, have)
    if not layouts:
        return {}
    names = sorted(layouts)
    widths = [int(np.prod(layouts[n], dtype=np.int64)) for n in names]
    size = comm.Get_size()
    have_ids = np.asarray(have_ids, dtype=U64)
    want_ids = np.asarray(want_ids, dtype=U64)

    def packed() -> np.ndarray:
        cols = [have_ids.reshape(-1, 1)]
        for n, w in zip(names, widths):
            v = have.get(n)
            if v is None or tuple(v.shape[1:]) != layouts[n] or len(v) != len(have_ids):
                if len(have_ids) or v is not None:
                    raise InternalError(f"the node field {n!r} is missing or of another shape on this rank "
                                        f"(expected {len(have_ids)} rows of shape {layouts[n]})")
                v = np.zeros((0,) + layouts[n])
            cols.append(np.ascontiguousarray(v, dtype=np.float64).reshape(len(have_ids), w).view(U64))
        return np.hstack(cols) if cols else np.zeros((0, 1), U64)

    rows = _collective(comm, packed)
    got, _ = _route(comm, _owner_of(rows[:, :1], size), rows)

    def table() -> np.ndarray:
        order = np.argsort(got[:, 0], kind="stable")
        s = got[order]
        first = np.ones(len(s), dtype=bool)
        first[1:] = s[1:, 0] != s[:-1, 0]
        start = np.maximum.accumulate(np.where(first, np.arange(len(s)), 0))
        bad = np.flatnonzero((s != s[start]).any(axis=1))
        if len(bad):
            raise InternalError(f"the node of global id {int(s[bad[0], 0])} has other node-field values on one "
                                "rank than on another")
        return s[first]

    known = _collective(comm, table)
    asked, how = _route(comm, _owner_of(want_ids.reshape(-1, 1), size), want_ids.reshape(-1, 1))

    def answer() -> np.ndarray:
        pos = np.searchsorted(known[:, 0], asked[:, 0])
        pos = np.minimum(pos, max(len(known) - 1, 0))
        found = len(known) > 0 and (known[pos, 0] == asked[:, 0]).all() if len(asked) else True
        if not found:
            missing = asked[:, 0][(known[pos, 0] != asked[:, 0]) if len(known) else slice(None)]
            raise InternalError(f"no rank holds the node field values of the node of global id {int(missing[0])}")
        return np.ascontiguousarray(known[pos, 1:]) if len(asked) else np.zeros((0, sum(widths)), U64)

    back = _reply(comm, _collective(comm, answer), how)
    out = {}
    at = 0
    for n, w in zip(names, widths):
        out[n] = np.ascontiguousarray(back[:, at:at + w]).view(np.float64).reshape((len(want_ids),) + layouts[n])
        at += w
    return out


def attach(dm: Any, fields: dict[str, np.ndarray]) -> Any:
    """dm with the node fields (rows for dm.node_ids) added to its local mesh."""
    for n, v in fields.items():
        dm.local.add_node_field(n, v)
    return dm


def follow(src: Any, out: Any) -> Any:
    """`out`, a DistMesh made from `src` whose nodes keep their global ids, with src's node fields."""
    return attach(out, carry(out.comm, src.node_ids, src.local.node_fields(), out.node_ids))
