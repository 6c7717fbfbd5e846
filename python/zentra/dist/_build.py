"""Building a DistMesh from its parts, below the modules that build one (the class is passed in,
or taken from a given mesh): a piece, several pieces held by one rank, a mesh without its ghosts,
and every builder's last step, the nodes' owners."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from .. import _cells, _zentra
from .._zentra import UMesh
from ._exchange import U64, _collective
from ._owners import _canonical, _node_owners, _permute_nodes, _shared_marks, _used_by_own
from ._pieces import _parts_of, _Piece, _renumber

if TYPE_CHECKING:
    from ._mesh import DistMesh


def _of_piece(cls: type[DistMesh], comm: Any, piece: _Piece) -> DistMesh:
    local = _zentra._mesh_from_parts(piece.coords, [(n, c, f, fl, g) for n, c, f, fl, g, _, _ in piece.blocks])
    return cls(comm, local, piece.node_ids, {b[0]: b[5] for b in piece.blocks}, {b[0]: b[6] for b in piece.blocks})


def _finish(cls: type[DistMesh], comm: Any, local: UMesh, node_ids: np.ndarray, cell_ids: dict[str, np.ndarray],
            ghosts: dict[str, np.ndarray] | None = None, node_owner: np.ndarray | None = None, ghost_level: int = 0,
            by: str = "node", cell_owner: dict[str, np.ndarray] | None = None) -> DistMesh:
    """Every builder's last step (collective): the owners of the nodes where not given, and the
    nodes in their order, owned first."""
    rank = comm.Get_rank()
    if ghosts is None:
        ghosts = {t: np.zeros(len(v), dtype=bool) for t, v in cell_ids.items()}
    ids = np.asarray(node_ids, dtype=U64)
    if node_owner is None:
        shared = _shared_marks(comm, ids) if comm.Get_size() > 1 else None
        used = _collective(comm, lambda: _used_by_own(local, ghosts))
        node_owner = _node_owners(comm, ids, used, shared)
    owner = node_owner

    def order() -> tuple[UMesh, np.ndarray, np.ndarray]:
        perm = _canonical(ids, owner, rank)
        if perm is None:
            return local, ids, owner
        return _permute_nodes(local, perm), ids[perm], owner[perm]

    mesh, ids, owner = _collective(comm, order)
    dm = cls(comm, mesh, ids, cell_ids, ghosts, owner, ghost_level)
    dm._ghost_by = by
    dm._cell_owner = cell_owner
    return dm


def _all_used(local: UMesh) -> np.ndarray:
    """One mark per node: whether an element uses it."""
    return _used_by_own(local, {})


def _strip(dm: DistMesh) -> DistMesh:
    """The mesh without its ghost elements and the nodes only they use (local)."""
    owned, rows = dm._owned()
    coords, blocks = _parts_of(owned)
    used = _used_by_own(dm.local, dm.ghosts)
    keep = used | ~_all_used(dm.local)
    if keep.all():
        local, ids, owner = owned, dm.node_ids, dm.node_owner
    else:
        new_of = np.cumsum(keep) - 1
        out = [(n, _renumber(n, c, lambda a: new_of[a.astype(np.int64)]), f, fl, g) for n, c, f, fl, g in blocks]
        local = _zentra._mesh_from_parts(np.ascontiguousarray(coords[keep]), out)
        ids = dm.node_ids[keep]
        owner = None if dm.node_owner is None else dm.node_owner[keep]
    out_dm = type(dm)(dm.comm, local, ids, {t: dm.cell_ids[t][r] for t, r in rows.items()},
                      {t: np.zeros(len(r), dtype=bool) for t, r in rows.items()}, owner, 0)
    out_dm._ghost_by = dm._ghost_by
    return out_dm


def _join(cls: type[DistMesh], comm: Any, pieces: list[_Piece]) -> DistMesh:
    """Several pieces held by one rank as one local mesh, nodes of equal global id fused."""
    pieces = [p for p in pieces if len(p.node_ids) or p.blocks]
    if not pieces:
        return cls(comm, UMesh(np.zeros((0, 3))), np.zeros(0, U64), {}, {})
    if len(pieces) == 1:
        return _of_piece(cls, comm, pieces[0])
    all_ids = np.concatenate([p.node_ids for p in pieces])
    all_xyz = np.concatenate([p.coords for p in pieces])
    ids, first, inverse = np.unique(all_ids, return_index=True, return_inverse=True)
    starts = np.cumsum([0] + [len(p.node_ids) for p in pieces])
    by_type: dict[str, list] = {}
    for i, p in enumerate(pieces):
        remap = inverse[starts[i]:starts[i + 1]]
        for name, pconn, pfams, pfields, pgroups, pids, pghosts in p.blocks:
            by_type.setdefault(name, []).append((_renumber(name, pconn, lambda a: remap[a.astype(np.int64)]), pfams,
                                                 pfields, pgroups, pids, pghosts))
    blocks = []
    for name in sorted(by_type, key=_cells.TYPE_ORDER.index):
        parts = by_type[name]
        if isinstance(parts[0][0], tuple):
            data = np.concatenate([c[0] for c, *_ in parts])
            ends = []
            at = 0
            for c, *_ in parts:
                ends.append(c[1].astype(np.int64) + at)
                at += len(c[0])
            conn: Any = (data, np.concatenate(ends).astype(U64))
        else:
            conn = np.concatenate([c for c, *_ in parts])
        names = sorted(set().union(*(f.keys() for _, _, f, _, _, _ in parts)))
        fields = {}
        for n in names:
            shape = next(f[n].shape[1:] for _, _, f, _, _, _ in parts if n in f)
            fields[n] = np.concatenate([f[n] if n in f else np.full((len(fa),) + shape, np.nan) for _, fa, f, _, _, _ in parts])
        groups: dict[str, Any] = {}
        for *_, g, _, _ in parts:
            for k, v in g.items():
                groups[k] = np.union1d(groups.get(k, np.zeros(0, U64)), v).astype(U64)
        blocks.append((name, conn, np.concatenate([fa for _, fa, *_ in parts]), fields, groups,
                       np.concatenate([c for *_, c, _ in parts]), np.concatenate([g for *_, g in parts])))
    return _of_piece(cls, comm, _Piece(np.ascontiguousarray(all_xyz[first]), ids.astype(U64), blocks))
