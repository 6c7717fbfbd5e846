"""Partitioning a mesh that is already spread over the ranks, without gathering it: METIS on a
coarse graph. Each rank cuts its own elements of the highest dimension into aggregates (runs of
its local Hilbert order), the aggregates are linked through the faces their elements share
(within a rank by its dual graph, across ranks by the interface face keys that boundaries
routes), and the root partitions that graph, whose size is bounded whatever the mesh's, with
METIS (pymetis). Why not a parallel partitioner: it would put an MPI library inside the
extension module, which today needs none; the coarse graph costs some cut quality instead
(bench/bench_dist_model.py measures it against METIS on the whole graph)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _cells, _zentra
from ._exchange import DIM, U64, _collective, _exscan, _groups_of_rows, _mpi, _owner_of, _route

if TYPE_CHECKING:
    from ._mesh import DistMesh

# The coarse graph has about one aggregate per this many elements, within the bounds below: the
# root holds a graph of at most _MOST aggregates (some tens of MB) whatever the mesh.
_PER_AGGREGATE = 32
_LEAST_PER_PART = 64
_MOST = 1 << 18
# METIS takes integer weights: the total is scaled to about this (within its 32-bit sums).
_WEIGHT_SCALE = float(1 << 26)


def _metis_options(imbalance: float) -> Any:
    import pymetis  # type: ignore[import-untyped]

    # METIS's tolerance in thousandths above an even share; the seed makes runs repeatable.
    return pymetis.Options(ufactor=max(1, int(round(imbalance * 1000))), seed=1)


def _part_graph(nparts: int, xadj: np.ndarray, adjncy: np.ndarray, **kw: Any) -> np.ndarray:
    """The part of each vertex of a CSR graph, by METIS. Newer pymetis takes the graph as one
    object and warns that the two arrays will be refused; older has no such object."""
    import pymetis

    csr = getattr(pymetis, "CSRAdjacency", None)
    graph = {"adjacency": csr(xadj.astype(np.int64), adjncy.astype(np.int64))} if csr is not None else \
        {"xadj": xadj.astype(np.int64), "adjncy": adjncy.astype(np.int64)}
    res = pymetis.part_graph(nparts, **graph, **kw)
    return np.asarray(res[1] if isinstance(res, tuple) else res.vertex_part, dtype=np.int64)


def _int_weights(w: np.ndarray, total: float) -> np.ndarray:
    scale = _WEIGHT_SCALE / total if total > 0 else 0.0
    return np.maximum(np.rint(w * scale), 0).astype(np.int64)


def _coarse_parts(dm: DistMesh, keys: np.ndarray, node_keys: np.ndarray, nparts: int, weights: np.ndarray | None,
                  imbalance: float) -> tuple[np.ndarray, np.ndarray]:
    """The part of each local element (keys: their Hilbert keys in block order) and of each node
    listed by node_keys (nodes no element uses), from METIS on the coarse graph. The mesh must
    hold no ghosts."""
    comm = dm.comm
    MPI = _mpi()
    rank, size = comm.Get_rank(), comm.Get_size()
    top = dm._top_dim()
    shared = dm._shared_nodes()

    def local() -> Any:
        names = [t for t in _cells.TYPE_ORDER if t in dm.cell_ids]
        counts = [len(dm.cell_ids[t]) for t in names]
        is_top = np.concatenate([np.full(c, DIM[t] == top) for t, c in zip(names, counts)]) if names else np.zeros(0, bool)
        w = weights if weights is not None else np.ones(len(is_top))
        return names, counts, is_top, w

    names, counts, is_top, w = _collective(comm, local)
    rows = np.flatnonzero(is_top)
    total = int(comm.allreduce(len(rows), op=MPI.SUM))
    aggregates = int(min(_MOST, max(_LEAST_PER_PART * nparts, total // _PER_AGGREGATE)))
    per = max(1, -(-total // max(aggregates, 1)))
    # Aggregates: runs of `per` elements of the local Hilbert order, numbered on from the lower ranks'.
    order = rows[np.argsort(keys[rows], kind="stable")]
    mine = -(-len(order) // per)
    first = int(_exscan(comm, np.array([mine]))[0])
    agg = np.full(len(keys), -1, dtype=np.int64)
    agg[order] = first + np.arange(len(order)) // per
    vweight = np.bincount(agg[order] - first, weights=w[order], minlength=mine) if mine else np.zeros(0)
    wsum = float(comm.allreduce(float(vweight.sum()), op=MPI.SUM))

    def edges() -> Any:
        # Within the rank: its dual graph, through the faces of the highest dimension.
        owned, faces, fnames, fkeys, owners, inter, _ = dm._local_faces(top, top - 1, shared)
        if not len(rows) or top < 1:
            return np.zeros((0, 2), np.int64), fnames, fkeys, owners, inter
        offsets, adjacent = _zentra._dual_graph(owned, top, top - 1)
        src = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets.astype(np.int64)))
        a, b = agg[rows[src]], agg[rows[adjacent.astype(np.int64)]]
        e = np.stack([np.minimum(a, b), np.maximum(a, b)], axis=1)
        return e[e[:, 0] != e[:, 1]], fnames, fkeys, owners, inter

    inner, fnames, fkeys, owners, inter = _collective(comm, edges)
    # Across ranks: each interface face's key meets its other holder at the key's home.
    allk = dm._padded_keys(fkeys)
    # Where each type's elements start in the flat order of the keys.
    base = {t: int(sum(counts[:i])) for i, t in enumerate(names)}
    face_agg = np.zeros(len(allk), dtype=np.int64)
    at = 0
    for name, k in zip(fnames, fkeys):
        otype, oindex, _ = owners[name]
        for code in np.unique(otype).tolist():
            m = otype == code
            face_agg[at + np.flatnonzero(m)] = agg[base[_cells.TYPE_ORDER[code]] + oindex[m].astype(np.int64)]
        at += len(k)
    allk, face_agg = allk[inter], face_agg[inter]
    recv, _ = _route(comm, _owner_of(allk, size), np.concatenate([allk.view(np.int64), face_agg[:, None]], axis=1))
    cross = np.zeros((0, 2), np.int64)
    if len(recv):
        order_k, starts = _groups_of_rows(recv[:, :-1])
        head = np.repeat(recv[order_k[starts], -1], np.diff(np.concatenate([starts, [len(recv)]])))
        e = np.stack([head, recv[order_k, -1]], axis=1)
        e = np.stack([e.min(axis=1), e.max(axis=1)], axis=1)
        cross = e[(e[:, 0] != e[:, 1]) & (e[:, 0] >= 0)]
    alle = np.concatenate([inner, cross])
    if len(alle):
        # One number per pair (aggregates number fewer than 2^31): sorting numbers, not rows.
        pair, ew = _counted(alle[:, 0] * (1 << 31) + alle[:, 1])
        alle = np.stack([pair >> 31, pair & ((1 << 31) - 1)], axis=1)
    else:
        ew = np.zeros(0, np.int64)
    payload = np.concatenate([alle, ew[:, None]], axis=1).astype(np.int64) if len(alle) else np.zeros((0, 3), np.int64)

    # The coarse graph on the root, METIS there, the part of each aggregate back to its rank.
    sizes = np.array(comm.gather(len(payload), root=0) or [], dtype=np.int64)
    vsizes = np.array(comm.gather(mine, root=0) or [], dtype=np.int64)
    gathered: Any = np.empty((int(sizes.sum()), 3), dtype=np.int64) if rank == 0 else None
    comm.Gatherv(payload.reshape(-1), [gathered, sizes * 3, _starts(sizes * 3), MPI.INT64_T] if rank == 0 else None, root=0)
    vw: Any = np.empty(int(vsizes.sum()), dtype=np.float64) if rank == 0 else None
    comm.Gatherv(np.ascontiguousarray(vweight, dtype=np.float64), [vw, vsizes, _starts(vsizes), MPI.DOUBLE] if rank == 0 else None,
                 root=0)

    def solve() -> Any:
        if rank != 0:
            return None
        n = len(vw)
        if nparts == 1 or n == 0:
            return np.zeros(n, dtype=np.int64)
        if n <= nparts:
            return np.arange(n, dtype=np.int64)
        e, c = gathered[:, :2], gathered[:, 2]
        if len(e):
            pair, inv = np.unique(e[:, 0] * (1 << 31) + e[:, 1], return_inverse=True)
            e = np.stack([pair >> 31, pair & ((1 << 31) - 1)], axis=1)
            c = np.bincount(inv.reshape(-1), weights=c).astype(np.int64)
        both = np.concatenate([e, e[:, ::-1]])
        cw = np.concatenate([c, c])
        o = np.lexsort((both[:, 1], both[:, 0]))
        xadj = np.searchsorted(both[o, 0], np.arange(n + 1))
        return _part_graph(nparts, xadj, both[o, 1], vweights=_int_weights(vw, wsum), eweights=cw[o].astype(np.int64),
                           options=_metis_options(imbalance))

    parts = _collective(comm, solve)
    back = np.empty(mine, dtype=np.int64)
    comm.Scatterv([parts, vsizes, _starts(vsizes), MPI.INT64_T] if rank == 0 else None, back, root=0)

    # Elements below the highest dimension, and nodes no element uses, go with the aggregate of
    # the nearest element of the highest dimension along the local curve.
    fallback = rank * nparts // size
    part = np.full(len(keys), fallback, dtype=np.int64)
    part[rows] = back[agg[rows] - first]
    sorted_keys = keys[order]

    def along(k: np.ndarray) -> np.ndarray:
        if not len(order):
            return np.full(len(k), fallback, dtype=np.int64)
        pos = np.minimum(np.searchsorted(sorted_keys, k), len(order) - 1)
        return back[agg[order[pos]] - first]

    low = np.flatnonzero(~is_top)
    part[low] = along(keys[low])
    return part.astype(U64), along(node_keys)


def _counted(keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The distinct keys, ascending, and how often each occurs: by one sort."""
    s = np.sort(keys)
    first = np.ones(len(s), dtype=bool)
    first[1:] = s[1:] != s[:-1]
    at = np.flatnonzero(first)
    return s[at], np.diff(np.concatenate([at, [len(s)]]))


def _starts(counts: np.ndarray) -> np.ndarray:
    return np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64) if len(counts) else np.zeros(0, np.int64)
