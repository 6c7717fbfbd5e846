"""A mesh taken apart into arrays and put back together, and its partitioning."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from .. import _zentra
from .._zentra import UMesh
from ._exchange import DIM, NO_NODE, U64

if TYPE_CHECKING:
    from ._mesh import DistMesh

# ---------------------------------------------------------------------------------------------
# A mesh taken apart into arrays and put back together


class _Piece:
    """One rank's share: coordinates, node ids, and blocks (name, connectivity, families, fields,
    groups, cell ids, ghost flags)."""

    def __init__(self, coords: np.ndarray, node_ids: np.ndarray, blocks: list[tuple]):
        self.coords = coords
        self.node_ids = node_ids
        self.blocks = blocks

    def pack(self) -> tuple[list, list[np.ndarray]]:
        meta = []
        arrays = [self.coords, self.node_ids]
        for name, conn, fams, fields, groups, ids, ghosts in self.blocks:
            poly = isinstance(conn, tuple)
            arrays += list(conn) if poly else [conn]
            arrays += [fams, ids, ghosts.astype(np.uint8)]
            names = sorted(fields)
            arrays += [fields[n] for n in names]
            meta.append((name, poly, names, {g: np.asarray(v).tolist() for g, v in groups.items()}))
        return meta, arrays

    @staticmethod
    def unpack(meta: list, arrays: list[np.ndarray]) -> "_Piece":
        coords, node_ids = arrays[0], arrays[1]
        k = 2
        blocks = []
        for name, poly, names, groups in meta:
            if poly:
                conn: Any = (arrays[k], arrays[k + 1])
                k += 2
            else:
                conn = arrays[k]
                k += 1
            fams, ids, ghosts = arrays[k], arrays[k + 1], arrays[k + 2].astype(bool)
            k += 3
            fields = {n: arrays[k + i] for i, n in enumerate(names)}
            k += len(names)
            blocks.append((name, conn, fams, fields, {g: np.asarray(v, dtype=U64) for g, v in groups.items()}, ids, ghosts))
        return _Piece(coords, node_ids, blocks)


def _parts_of(mesh: UMesh) -> tuple[np.ndarray, list[tuple]]:
    coords, blocks, _ = _zentra._mesh_parts(mesh)
    return coords, blocks


def _piece_of(dm: "DistMesh") -> _Piece:
    coords, blocks = _parts_of(dm.local)
    out = []
    for name, conn, fams, fields, groups in blocks:
        out.append((name, conn, fams, fields, groups, dm.cell_ids[name], dm.ghosts[name]))
    return _Piece(coords, dm.node_ids, out)


def _flat_nodes(name: str, conn: Any) -> np.ndarray:
    data = conn[0] if isinstance(conn, tuple) else conn.reshape(-1)
    return data[data != NO_NODE] if name == "PHED" else data


def _select(name: str, conn: Any, rows: np.ndarray) -> Any:
    """The listed elements of a block, in list order."""
    if not isinstance(conn, tuple):
        return conn[rows]
    data, offsets = conn
    ends = offsets.astype(np.int64)
    starts = np.concatenate([[0], ends[:-1]])
    k = ends[rows] - starts[rows]
    idx = np.repeat(starts[rows] - np.concatenate([[0], np.cumsum(k)[:-1]]), k) + np.arange(int(k.sum()))
    return (data[idx], np.cumsum(k).astype(U64))


def _renumber(name: str, conn: Any, old_to_new: Callable[[np.ndarray], np.ndarray]) -> Any:
    if not isinstance(conn, tuple):
        return old_to_new(conn.reshape(-1)).reshape(conn.shape).astype(U64)
    data, offsets = conn
    out = data.copy()
    real = data != NO_NODE if name == "PHED" else slice(None)
    out[real] = old_to_new(data[real])
    return (out, offsets)


def _rows_by_part(part: list[np.ndarray], nparts: int) -> list[list[np.ndarray]]:
    """For each part, the rows of each block in it (ascending), from one sort per block."""
    out: list[list[np.ndarray]] = [[] for _ in range(nparts)]
    for p in part:
        order = np.argsort(p, kind="stable")
        bounds = np.searchsorted(p[order], np.arange(nparts + 1))
        for r in range(nparts):
            out[r].append(order[bounds[r]:bounds[r + 1]])
    return out


def _cut(coords: np.ndarray, blocks: list[tuple], node_ids: np.ndarray | None, chosen: list[np.ndarray],
         ids: list[np.ndarray], ghosts: list[np.ndarray] | None, extra: np.ndarray | None = None) -> _Piece:
    """The chosen elements of each block, with the nodes they use and the extra nodes (ascending
    ids)."""
    conns = [_select(b[0], b[1], rows) for b, rows in zip(blocks, chosen)]
    # Node numbers are below the node count: a mark per node finds the used ones in order.
    mark = np.zeros(len(coords), dtype=bool)
    if extra is not None:
        mark[extra.astype(np.int64)] = True
    for b, c in zip(blocks, conns):
        mark[_flat_nodes(b[0], c).astype(np.int64)] = True
    nodes = np.flatnonzero(mark)
    new_of = np.cumsum(mark, dtype=np.int64) - 1
    out = []
    for k, (b, rows, conn) in enumerate(zip(blocks, chosen, conns)):
        name, _, fams, fields, groups = b
        local = _renumber(name, conn, lambda a: new_of[a.astype(np.int64)])
        g = ghosts[k][rows] if ghosts is not None else np.zeros(len(rows), dtype=bool)
        out.append((name, local, fams[rows], {n: v[rows] for n, v in fields.items()}, groups, ids[k][rows].astype(U64), g))
    gids = nodes.astype(U64) if node_ids is None else node_ids[nodes.astype(np.int64)]
    return _Piece(np.ascontiguousarray(coords[nodes.astype(np.int64)]), gids, out)


# ---------------------------------------------------------------------------------------------
# Partitioning


def _centroids(coords: np.ndarray, name: str, conn: Any) -> np.ndarray:
    if not isinstance(conn, tuple):
        acc = np.zeros((len(conn), coords.shape[1]))
        for c in range(conn.shape[1]):
            acc += coords[conn[:, c].astype(np.int64)]
        return acc / max(conn.shape[1], 1)
    data, offsets = conn
    ends = offsets.astype(np.int64)
    keep = data != NO_NODE if name == "PHED" else np.ones(len(data), dtype=bool)
    owner = np.repeat(np.arange(len(ends)), np.diff(np.concatenate([[0], ends])))[keep]
    pts = coords[data[keep].astype(np.int64)]
    count = np.bincount(owner, minlength=len(ends)).astype(np.float64)
    out = np.stack([np.bincount(owner, weights=pts[:, a], minlength=len(ends)) for a in range(coords.shape[1])], axis=1)
    return out / np.maximum(count, 1)[:, None]


def _hilbert_parts(coords: np.ndarray, blocks: list[tuple], nparts: int, lo: Any = None, hi: Any = None) -> list[np.ndarray]:
    """Parts from the Hilbert order of the element centroids: equal runs of the sorted keys."""
    if coords.shape[1] == 0 or not blocks:
        return [np.zeros(len(b[2]), dtype=np.int64) for b in blocks]
    keys = [_zentra._hilbert_keys(_centroids(coords, b[0], b[1]), lo, hi) for b in blocks]
    allk = np.concatenate(keys)
    n = len(allk)
    order = np.argsort(allk, kind="stable")
    part = np.empty(n, dtype=np.int64)
    part[order] = np.arange(n, dtype=np.int64) * nparts // max(n, 1)
    bounds = np.cumsum([0] + [len(k) for k in keys])
    return [part[bounds[i]:bounds[i + 1]] for i in range(len(blocks))]


def _metis_parts(mesh: UMesh, coords: np.ndarray, blocks: list[tuple], nparts: int, weights: np.ndarray | None = None,
                 imbalance: float = 0.03) -> list[np.ndarray]:
    """METIS on the dual graph of the elements of the highest dimension (linked through their
    faces); every other element goes with an element of that dimension sharing its first node."""
    if not blocks:
        return []
    top = max(DIM[b[0]] for b in blocks)
    if top == 0:
        return _hilbert_parts(coords, blocks, nparts)
    tops = [i for i, b in enumerate(blocks) if DIM[b[0]] == top]
    n = sum(len(blocks[i][2]) for i in tops)
    if nparts == 1 or n == 0:
        top_part = np.zeros(n, dtype=np.int64)
    elif n <= nparts:
        top_part = np.arange(n, dtype=np.int64)
    else:
        from ._partition import _int_weights, _metis_options, _part_graph

        offsets, adjacent = _zentra._dual_graph(mesh, top, top - 1)
        vw = None
        if weights is not None:
            starts = np.cumsum([0] + [len(b[2]) for b in blocks])
            w = np.concatenate([weights[starts[i]:starts[i + 1]] for i in tops])
            vw = _int_weights(w, float(w.sum()))
        top_part = _part_graph(nparts, offsets, adjacent, vweights=vw, options=_metis_options(imbalance))
    parts: list[np.ndarray] = [np.zeros(0)] * len(blocks)
    node_part = np.zeros(len(coords), dtype=np.int64)
    k = 0
    for i in tops:
        m = len(blocks[i][2])
        parts[i] = top_part[k:k + m]
        k += m
    # Later writes win: a node takes the part of the last element of the top dimension using it.
    for i in tops:
        conn = blocks[i][1]
        if isinstance(conn, tuple):
            data, offsets = conn
            ends = offsets.astype(np.int64)
            owner = np.repeat(np.arange(len(ends)), np.diff(np.concatenate([[0], ends])))
            keep = data != NO_NODE
            node_part[data[keep].astype(np.int64)] = parts[i][owner[keep]]
        elif conn.size:
            node_part[conn.reshape(-1).astype(np.int64)] = np.repeat(parts[i], conn.shape[1])
    for i, b in enumerate(blocks):
        if i in tops:
            continue
        conn = b[1]
        first = conn[0][np.concatenate([[0], conn[1][:-1].astype(np.int64)])] if isinstance(conn, tuple) else conn[:, 0]
        parts[i] = node_part[first.astype(np.int64)] if len(first) else np.zeros(0, dtype=np.int64)
    return parts
