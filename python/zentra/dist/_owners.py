"""Who owns each node: the lowest rank whose own (non-ghost) elements use it, or, for a node no
element uses anywhere, the lowest rank holding it. A rank numbers the nodes it owns first."""

from __future__ import annotations

from typing import Any

import numpy as np

from .. import _zentra
from .._zentra import UMesh
from ._exchange import NO_NODE, U64, _mpi, _owner_of, _reply, _route

_SIGN = np.uint64(1 << 63)


def _shared_marks(comm: Any, ids: np.ndarray) -> np.ndarray:
    """One mark (0/1, uint64) per id: whether another rank holds the same id."""
    MPI = _mpi()
    size = comm.Get_size()
    # The range of all ids by one MIN (the highest as its complement), the ids over int64 with the
    # sign bit flipped, which orders as the unsigned values do.
    bounds = np.array([ids.min(), ~ids.max()] if len(ids) else [NO_NODE, NO_NODE], dtype=U64) ^ _SIGN
    agreed = bounds.view(np.int64).copy()
    comm.Allreduce(MPI.IN_PLACE, agreed, op=MPI.MIN)
    bounds = agreed.view(U64) ^ _SIGN
    lo, hi = int(bounds[0]), int(~bounds[1])
    shared = np.zeros(len(ids), dtype=U64)
    if lo <= hi:
        # Buckets of consecutive ids that one rank alone hits hold no shared id: in a mesh
        # numbered by position, only the ids near the cuts go on to the exchange.
        shift = max(0, (hi - lo).bit_length() - 16)
        hits = _zentra._id_buckets(ids, lo, shift, ((hi - lo) >> shift) + 1)
        comm.Allreduce(MPI.IN_PLACE, hits, op=MPI.SUM)
        rows = _zentra._id_buckets(ids, lo, shift, hits).view(np.int64)
        cand = ids[rows]
        recv, how = _route(comm, _owner_of(cand[:, None], size), cand)
        shared[rows] = _reply(comm, _zentra._repeated_ids(recv).astype(np.uint8), how)
    return shared


def _used_by_own(local: UMesh, ghosts: dict[str, np.ndarray]) -> np.ndarray:
    """One mark per local node: whether a non-ghost element of this rank uses it (one pass of
    the core over the connectivity, no copy of it)."""
    skip = {t: np.flatnonzero(g).astype(U64) for t, g in ghosts.items() if len(g) and g.any()}
    return _zentra._used_nodes(local, skip).astype(bool)


def _node_owners(comm: Any, ids: np.ndarray, used: np.ndarray, shared: np.ndarray | None,
                 meet: np.ndarray | None = None) -> np.ndarray:
    """The owner rank (int64) of each local node, from whether this rank's own elements use it
    and whether other ranks may hold it (None: nobody else does). The holders of a node meet at
    the rank meet gives for it (the same on every holder), by default one chosen by hash."""
    rank, size = comm.Get_rank(), comm.Get_size()
    owner = np.full(len(ids), rank, dtype=np.int64)
    if size == 1:
        return owner
    rows = np.flatnonzero(shared) if shared is not None else np.zeros(0, np.int64)
    # A rank whose elements use the node comes before every rank that only holds it.
    claim = np.where(used[rows], rank, size + rank).astype(np.int64)
    to = _owner_of(ids[rows][:, None], size) if meet is None else meet[rows]
    recv, how = _route(comm, to, np.stack([ids[rows].view(np.int64), claim], axis=1))
    best = np.zeros(len(recv), dtype=np.int64)
    if len(recv):
        order = np.lexsort((recv[:, 1], recv[:, 0]))
        key = recv[order, 0]
        first = np.ones(len(order), dtype=bool)
        first[1:] = key[1:] != key[:-1]
        group = np.cumsum(first) - 1
        best[order] = recv[order[first], 1][group]
    got = _reply(comm, best, how)
    owner[rows] = np.where(got < size, got, got - size)
    return owner


def _canonical(ids: np.ndarray, owner: np.ndarray, rank: int) -> np.ndarray | None:
    """The node order every builder leaves: owned nodes first, each part by ascending id. None
    when the nodes are in that order already."""
    perm = np.lexsort((ids, owner != rank))
    return None if np.array_equal(perm, np.arange(len(ids))) else perm


def _permute_nodes(local: UMesh, perm: np.ndarray) -> UMesh:
    """The mesh with its nodes in the order perm lists them (perm[new] = old)."""
    return _zentra._permute_nodes(local, perm.astype(U64))
