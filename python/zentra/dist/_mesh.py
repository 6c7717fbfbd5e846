"""The distributed mesh and its construction: from a mesh on one rank, by repartitioning, from
slabs of a Cartesian grid; and gathering it back."""

from __future__ import annotations

import operator
from typing import Any, Callable, cast

import numpy as np

from .. import _cells, _zentra
from .._zentra import InternalError, UMesh
from . import _exchange, _ghosts, _node_fields, _ops
from ._build import _all_used, _finish, _of_piece, _strip
from ._checks import _comm_arg, _comm_of_mesh, _consistent, _Distributed
from ._exchange import (
    DIM,
    NO_NODE,
    U64,
    _agree,
    _agreed,
    _box,
    _collective,
    _fails_together,
    _ialltoallv,
    _mpi,
    _recv_arrays,
    _root,
    _route,
    _send_arrays,
)
from ._owners import _canonical, _node_owners, _shared_marks, _used_by_own
from ._partition import _coarse_parts
from ._pieces import (
    _cut,
    _flat_nodes,
    _hilbert_parts,
    _metis_parts,
    _parts_of,
    _Piece,
    _piece_of,
    _rows_by_part,
    _select,
)

# ---------------------------------------------------------------------------------------------
# The distributed mesh


class DistMesh(_Distributed):
    """This rank's piece of a distributed mesh.

    ``local`` is a UMesh; ``node_ids`` (uint64) gives the global id of each local node;
    ``cell_ids`` and ``ghosts`` (dicts keyed by type name) give the global id of each local
    element (ids are counted per element type) and whether this rank holds it only as a ghost;
    ``node_owner`` (int64) gives the rank owning each local node: the lowest rank whose own
    (non-ghost) elements use it, or for a node no element uses, the lowest rank holding it.
    Meshes made by zentra.dist number the owned nodes first, by ascending id (then the others,
    by ascending id but for ghost layers' nodes, which follow); for one made by hand
    ``node_owner`` is None until a collective call needs it. ``ghost_level`` is the
    number of ghost layers (zentra.dist.add_ghost_layers), rebuilt by every repartition;
    ``comm`` is the communicator."""

    __slots__ = ("comm", "local", "node_ids", "cell_ids", "ghosts", "node_owner", "ghost_level", "_ghost_by",
                 "_cell_owner", "_shared", "_halo")

    def __init__(self, comm: Any, local: UMesh, node_ids: np.ndarray, cell_ids: dict[str, np.ndarray],
                 ghosts: dict[str, np.ndarray] | None = None, node_owner: np.ndarray | None = None,
                 ghost_level: int | None = None):
        self.comm = comm
        self.local = local
        self.node_ids = np.asarray(node_ids, dtype=U64)
        self.cell_ids = {k: np.asarray(v, dtype=U64) for k, v in cell_ids.items()}
        if ghosts is None:
            ghosts = {k: np.zeros(len(v), dtype=bool) for k, v in self.cell_ids.items()}
        self.ghosts = {k: np.asarray(v, dtype=bool) for k, v in ghosts.items()}
        self.node_owner = None if node_owner is None else np.asarray(node_owner, dtype=np.int64)
        # Ghosts given by hand count as one layer by node, as VTK's ghost levels do.
        if ghost_level is None:
            ghost_level = int(any(bool(np.any(g)) for g in self.ghosts.values()))
        self.ghost_level = ghost_level
        self._ghost_by = "node"
        # The rank owning each element (per type), where it is known.
        self._cell_owner: dict[str, np.ndarray] | None = None
        self._shared: tuple[Any, np.ndarray | None] | None = None
        self._halo: dict[str, Any] = {}

    def __repr__(self) -> str:
        return (f"<DistMesh rank {self.comm.Get_rank()}/{self.comm.Get_size()}: {len(self.node_ids)} nodes, "
                + ", ".join(f"{len(v)} {k}" for k, v in self.cell_ids.items()) + ">")

    # -- helpers -------------------------------------------------------------------------------

    def _owned(self) -> tuple[UMesh, dict[str, np.ndarray]]:
        """The local mesh without its ghost elements (same nodes), and the kept rows per type."""
        if not any(g.any() for g in self.ghosts.values()):
            return self.local, {t: np.arange(len(g)) for t, g in self.ghosts.items()}
        coords, blocks = _parts_of(self.local)
        rows = {}
        out = []
        for name, conn, fams, fields, groups in blocks:
            keep = np.flatnonzero(~self.ghosts[name])
            rows[name] = keep
            if len(keep) == len(fams):
                out.append((name, conn, fams, fields, groups))
            else:
                out.append((name, _select(name, conn, keep), fams[keep], {n: v[keep] for n, v in fields.items()}, groups))
        return _zentra._mesh_from_parts(coords, out), rows

    def _top_dim(self) -> int:
        dims = [DIM[t] for t in self.cell_ids]
        top = self.comm.allreduce(max(dims, default=-1), op=_mpi().MAX)
        return int(top)

    def _face_keys(self, faces: UMesh, shared: np.ndarray | None) -> tuple[list[str], list[np.ndarray], np.ndarray]:
        """Per face block: the sorted global ids of each face's nodes (padded); and over all
        blocks, whether each face is an interface face (all its nodes shared: only those can be
        held by another rank too)."""
        names, keys, inter = [], [], []
        sh = shared.astype(bool) if shared is not None else None
        for name, conn in faces.blocks().items():
            if isinstance(conn, tuple):
                data, offsets = conn
                ends = offsets.astype(np.int64)
                k = np.diff(np.concatenate([[0], ends]))
                w = int(k.max(initial=0))
                key = np.full((len(ends), w), NO_NODE, dtype=U64)
                row = np.repeat(np.arange(len(ends)), k)
                col = np.arange(len(data)) - np.repeat(ends - k, k)
                local = data.astype(np.int64)
                key[row, col] = self.node_ids[local]
                if sh is not None:
                    inter.append(np.bincount(row, weights=~sh[local], minlength=len(ends)) == 0)
            else:
                local = conn.astype(np.int64)
                key = self.node_ids[local]
                if sh is not None:
                    inter.append(sh[local].all(axis=1))
            if sh is None:
                inter.append(np.zeros(len(key), dtype=bool))
            key.sort(axis=1)
            names.append(name)
            keys.append(key)
        return names, keys, np.concatenate(inter) if inter else np.zeros(0, dtype=bool)

    def _local_faces(self, src: int, link: int, shared: np.ndarray | None) -> tuple:
        """Faces (of dimension link) that only one owned local element has, or that several have
        but other ranks may have too (all their nodes shared), their keys (sorted global node
        ids), owning elements and local holder counts, which are interface faces; rows of the
        owned elements per type."""
        owned, rows = self._owned()
        faces, owners = _zentra._boundary_owners(owned, src, link, shared)
        names, keys, inter = self._face_keys(faces, shared)
        return owned, faces, names, keys, owners, inter, rows

    def _shared_nodes(self) -> np.ndarray | None:
        """One mark per local node: whether another rank holds a node of the same id. The marks
        depend on the ids of every rank only: they are kept until any rank's ids change."""
        comm = self.comm
        if comm.Get_size() == 1:
            return None
        ids = self.node_ids
        # Ids weighted by position, so that a reordering counts as a change too.
        with np.errstate(over="ignore"):
            stamp = (id(comm), len(ids), int((ids * np.arange(1, len(ids) + 1, dtype=U64)).sum(dtype=U64)))
        kept = self._shared is not None and self._shared[0] == stamp
        if comm.allreduce(kept, op=_mpi().LAND):
            return self._shared[1]  # type: ignore[index]
        shared = _shared_marks(comm, ids)
        self._shared = (stamp, shared)
        return shared

    def _owners(self) -> np.ndarray:
        """node_owner, found (collectively) for a mesh made by hand."""
        comm = self.comm
        if comm.allreduce(self.node_owner is not None, op=_mpi().LAND):
            return cast(np.ndarray, self.node_owner)
        shared = self._shared_nodes()
        used = _collective(comm, lambda: _used_by_own(self.local, self.ghosts))
        self.node_owner = _node_owners(comm, self.node_ids, used, shared)
        return self.node_owner

    def _homes(self, keys: np.ndarray) -> np.ndarray:
        """The rank each interface face (a row of sorted global node ids, held here) meets its
        other holders at: the owner of its lowest node. Every rank holding the face holds that
        node and finds the same owner, a rank using it too: a face goes to a neighbour or stays,
        so a step talks to the ranks around its piece, not to ranks chosen by hash. Collective."""
        owner = self._owners()
        by_id = np.argsort(self.node_ids, kind="stable")
        at = by_id[np.searchsorted(self.node_ids, keys[:, 0], sorter=by_id)] if len(keys) else np.zeros(0, np.int64)
        return owner[at]

    def _padded_keys(self, keys: list[np.ndarray]) -> np.ndarray:
        width = self.comm.allreduce(max((k.shape[1] for k in keys), default=0), op=_mpi().MAX)
        allk = np.full((sum(len(k) for k in keys), width), NO_NODE, dtype=U64)
        at = 0
        for k in keys:
            allk[at:at + len(k), :k.shape[1]] = k
            at += len(k)
        return allk

    def _checked_top(self, probe: Callable[[UMesh, int | None], Any]) -> Callable[[], Any]:
        """The local step of an operation on the elements of the highest dimension over all
        ranks: the serial operation's failure where it would fail, then the local faces."""
        top = self._top_dim()
        shared = self._shared_nodes()

        def step() -> Any:
            if top < 0:
                probe(UMesh(np.zeros((0, 3))), None)  # the serial failure of a mesh without blocks
            if top == 0:
                probe(UMesh(np.zeros((1, 3))), 0)
            return top, self._local_faces(top, top - 1, shared)

        return step

    # -- collective operations ----------------------------------------------------------------

    def boundaries(self, outward: bool = False) -> "DistMesh":
        """The true boundary of the distributed mesh (faces of the elements of the highest
        dimension that exactly one element has, over all ranks), as a DistMesh on the same nodes;
        with outward, each face turned out of the element holding it (UMesh.boundaries_outward)."""
        return _node_fields.follow(self, _ops.boundaries(self, outward))

    def connected_components(self) -> dict[str, np.ndarray]:
        """Global component labels (int64) of the local elements of the highest dimension, linked
        through shared faces: one dict entry per type of that dimension, the same label on every
        rank for one component, labels numbered 0, 1, ... in order of the lowest rank and local
        component holding a piece of each. Ghost elements take their owner's label."""
        return _ops.connected_components(self)

    def merge_nodes(self, eps: float = 1e-12) -> "DistMesh":
        """Fuses nodes closer than eps, as UMesh.merge_nodes does on the gathered mesh (the same
        classes of merged nodes, each redirected to its lowest global id): nodes are sent to the
        rank of their spatial bucket (buckets of at least 2·eps), those near a bucket face also
        to the neighbouring buckets' ranks; each cluster of nodes within eps of each other is
        settled whole on one rank."""
        return _node_fields.follow(self, _ops.merge_nodes(self, eps))

    def scatter_forward(self, field: Any) -> Any:
        """Gives every copy of a node or element the value its owner holds (a halo exchange with
        the ranks this one shares nodes or ghosts with, found once and kept). ``field`` is the
        name of a field of the local mesh (its ghost elements' values are replaced in
        ``local``; returns the field as a dict keyed by type) or an array with one row per
        local node (returns a new array whose rows of non-owned nodes hold the owners')."""
        return _ghosts.scatter(self, field, None)

    def scatter_reverse(self, field: Any, op: str = "sum") -> Any:
        """Brings the values of every copy back to its owner, combined with the owner's by op
        ("sum", "min" or "max"): ``field`` as for scatter_forward; the copies keep theirs."""
        return _ghosts.scatter(self, field, op)





# ---------------------------------------------------------------------------------------------
# Building distributed meshes




@_fails_together("distribute", _comm_arg)
def distribute(comm: Any, mesh: UMesh | DistMesh | None, root: int = 0, partitioner: str = "metis",
               weights: str | None = None, imbalance: float = 0.03) -> DistMesh:
    """Splits a mesh held by the root rank (the argument is ignored elsewhere) into one piece
    per rank: "hilbert" cuts the Hilbert order of the element centroids into equal runs (the
    curve halves the longest side of the bounding box first), "metis" cuts so and then partitions
    the pieces with METIS on a coarse graph of their elements, as a repartition does (the root
    never holds the whole dual graph). The root sends one piece at a time. A
    DistMesh given instead is repartitioned without gathering it: along the Hilbert order
    (pieces already in curve order and evenly loaded, within 2%, stay where they are), or with
    METIS on a coarse graph of its elements (zentra.dist._partition). With METIS, `weights`
    names a cell field giving each element's load (one value per element, at least 0; every
    element weighs 1 without it) and `imbalance` the load above an even share a part may take
    (0.03: 3%)."""
    repartition = isinstance(mesh, DistMesh)

    def check(comm: Any) -> int | None:
        r = _root(root, comm)
        if partitioner not in ("metis", "hilbert"):
            raise ValueError(f"unknown partitioner {partitioner!r}: expected 'metis' or 'hilbert'")
        if weights is not None and not isinstance(weights, str):
            raise TypeError(f"argument 'weights': expected the name of a cell field, got {type(weights).__name__}")
        if weights is not None and partitioner != "metis":
            raise ValueError("weights need partitioner='metis'")
        if not isinstance(imbalance, (int, float)) or not 0 <= float(imbalance) <= 10:
            raise ValueError(f"argument 'imbalance': expected a fraction from 0 to 10, got {imbalance!r}")
        if repartition:
            dim = _consistent(mesh, "mesh")
            _element_weights(cast(DistMesh, mesh).local, weights)
            return dim
        if comm.Get_rank() == r:
            if not isinstance(mesh, UMesh):
                raise TypeError(f"argument 'mesh': expected UMesh on the root rank, got {type(mesh).__name__}")
            _element_weights(mesh, weights)
        return None

    # Every rank must take the same road, whatever each was given.
    comm = _agree(comm, check, [(repartition, "argument 'mesh': a DistMesh on some ranks needs a DistMesh on every rank"),
                                (root, "every rank must pass the same root"),
                                ((partitioner, weights, float(imbalance) if isinstance(imbalance, (int, float)) else 0.0),
                                 "every rank must pass the same partitioner, weights and imbalance")], "distribute")
    if repartition:
        src = cast(DistMesh, mesh)
        have = _collective(comm, lambda: src.local.node_fields())
        moved = _repartition(src, partitioner, weights, float(imbalance))
        # Node fields follow their nodes by global id, from wherever they were held.
        return _node_fields.attach(moved, _node_fields.carry(comm, src.node_ids, have, moved.node_ids))
    size, rank = comm.Get_size(), comm.Get_rank()
    root = operator.index(root)
    # The root's node fields, sent by global node id (its node numbers) once the pieces stand.
    have = _collective(comm, lambda: cast(UMesh, mesh).node_fields() if rank == root else {})
    have_ids = np.arange(cast(UMesh, mesh).num_nodes() if rank == root and have else 0, dtype=U64)

    def local() -> Any:
        if rank != root:
            return None
        whole = cast(UMesh, mesh)  # checked on the root
        coords, blocks = _parts_of(whole)
        if partitioner == "metis" and size == 1:
            parts = _metis_parts(whole, coords, blocks, size, _element_weights(whole, weights), float(imbalance))
        else:
            parts = _hilbert_parts(coords, blocks, size)
        ids = [np.arange(len(b[2]), dtype=U64) for b in blocks]
        return coords, blocks, ids, _rows_by_part(parts, size), _unused_parts(coords, blocks, size)

    cut = _collective(comm, local)
    if rank == root:
        # One piece at a time: the root never holds more than the mesh and one piece beside it.
        coords, blocks, ids, by_part, extra = cut
        for r in [*range(root + 1, size), *range(root)]:
            meta, arrays = _cut(coords, blocks, None, by_part[r], ids, None, extra[r]).pack()
            comm.send(meta, dest=r, tag=11)
            _send_arrays(comm, arrays, r, 12)
            del meta, arrays
        piece = _cut(coords, blocks, None, by_part[root], ids, None, extra[root])
        del cut, coords, blocks
    else:
        meta = comm.recv(source=root, tag=11)
        piece = _Piece.unpack(meta, _recv_arrays(comm, root, 12))
    dm = _finish_piece(comm, piece)
    if partitioner == "metis" and size > 1:
        # METIS on the whole dual graph would take the root several times the memory of any
        # other rank: the pieces cut along the curve are partitioned by every rank together.
        dm = _repartition(dm, "metis", weights, float(imbalance))
    return _node_fields.attach(dm, _node_fields.carry(comm, have_ids, have, dm.node_ids))


def _finish_piece(comm: Any, piece: _Piece) -> DistMesh:
    dm = _collective(comm, lambda: _of_piece(DistMesh, comm, piece))
    return _finish(DistMesh, comm, dm.local, dm.node_ids, dm.cell_ids, dm.ghosts)


def _unused_parts(coords: np.ndarray, blocks: list[tuple], nparts: int) -> list[np.ndarray]:
    """The nodes no element uses, shared out as equal runs of their Hilbert order (in the box of
    all nodes), so that each goes to a rank near it and none is lost."""
    used = np.zeros(len(coords), dtype=bool)
    for name, conn, fams, _, _ in blocks:
        if len(fams):
            used[_flat_nodes(name, conn).astype(np.int64)] = True
    free = np.flatnonzero(~used)
    if not len(free):
        return [free] * nparts
    fin = coords[np.isfinite(coords).all(axis=1)]
    lo = fin.min(axis=0) if len(fin) else np.zeros(coords.shape[1])
    hi = fin.max(axis=0) if len(fin) else np.zeros(coords.shape[1])
    pts = np.where(np.isfinite(coords[free]), coords[free], lo)
    keys = _zentra._hilbert_keys(np.ascontiguousarray(pts), lo, hi) if coords.shape[1] else np.zeros(len(free), U64)
    order = np.argsort(keys, kind="stable")
    bounds = np.arange(nparts + 1) * len(free) // nparts
    return [np.sort(free[order[bounds[r]:bounds[r + 1]]]) for r in range(nparts)]


def _element_weights(mesh: UMesh, name: str | None) -> np.ndarray | None:
    """The weight of each element of the mesh in block order, from the named cell field (None
    without a name; elements below the highest dimension weigh nothing where their block lacks
    it); fails where a block of the highest dimension lacks it, or it has several components,
    negative or non-finite values."""
    if name is None:
        return None
    _, blocks = _parts_of(mesh)
    top = max((DIM[b[0]] for b in blocks), default=-1)
    out = []
    for t, _, fams, fields, _ in blocks:
        v = fields.get(name)
        if v is None:
            if DIM[t] == top and len(fams):
                raise InternalError(f"the {t} block has no cell field {name!r} to weigh its elements with")
            v = np.zeros(len(fams))
        if v.ndim > 2 or (v.ndim == 2 and v.shape[1] != 1):
            raise InternalError(f"the weights {name!r} have several components")
        v = v.reshape(-1)
        if len(v) and not (np.isfinite(v).all() and v.min() >= 0):
            raise InternalError(f"the weights {name!r} must be finite and at least 0")
        out.append(v)
    return np.concatenate(out) if out else np.zeros(0)


def _repartition(dm: DistMesh, partitioner: str, weights: str | None = None, imbalance: float = 0.03) -> DistMesh:
    comm = dm.comm
    MPI = _mpi()
    size, rank = comm.Get_size(), comm.Get_rank()
    # Ghosts are not moved: the owned elements are, and the layers are built again around them.
    level = int(comm.allreduce(dm.ghost_level, op=MPI.MAX))
    by = comm.bcast(dm._ghost_by, root=0)
    dm._owners()
    if comm.allreduce(any(bool(g.any()) for g in dm.ghosts.values()), op=MPI.LOR):
        dm = _collective(comm, lambda: _strip(dm))

    coords = _collective(comm, lambda: dm.local.coords())
    d = comm.allreduce(coords.shape[1] if len(coords) else 0, op=MPI.MAX)
    lo, hi = _box(comm, coords if len(coords) else np.zeros((0, d)), d)

    allk = _collective(comm, lambda: _zentra._hilbert_keys(dm.local, lo, hi))
    # Nodes no element uses go to the rank of their own key.
    free = _collective(comm, lambda: np.flatnonzero(~_all_used(dm.local)))
    free_keys = _collective(comm, lambda: _zentra._hilbert_keys(np.ascontiguousarray(
        np.where(np.isfinite(coords[free]), coords[free], lo)), lo, hi) if len(free) and d else np.zeros(len(free), U64))
    # Parts by the global rank of each key, from a sample of splitters.
    # The quantiles of an even subset of a few thousand keys: sorting them all would cost more
    # than the rest of the cut.
    if partitioner == "metis":
        w = _collective(comm, lambda: _element_weights(dm.local, weights))
        part, free_part = _coarse_parts(dm, allk, free_keys, size, w, imbalance)
        return _moved(dm, part, free_part.astype(np.int64), free, coords, d, level, by)
    few = np.sort(allk[::max(1, len(allk) // 4096)])
    sample = few[np.linspace(0, len(few) - 1, min(len(few), 64)).astype(np.int64)] if len(few) else few
    got = comm.allgather((sample, len(allk), int(allk.min()) if len(allk) else 0, int(allk.max()) if len(allk) else 0))
    counts = [g[1] for g in got]
    total = sum(counts)
    spans = [(g[2], g[3]) for g in got if g[1]]
    # Parts already in curve order and within 2% of an even share are kept as they are: a
    # repartition of a well cut mesh moves nothing.
    if (all(a[1] < b[0] for a, b in zip(spans, spans[1:])) and max(counts) <= -(-total * 51 // (50 * size))
            and min(counts) >= total * 49 // (50 * size)):
        part = np.full(len(allk), rank, dtype=U64)
        free_part = np.full(len(free), rank, dtype=np.int64)
    else:
        every = np.sort(np.concatenate([g[0] for g in got]))
        split = every[(np.arange(1, size) * len(every)) // size] if len(every) else np.zeros(size - 1, U64)
        part = np.searchsorted(split, allk, side="right").astype(U64)
        free_part = np.searchsorted(split, free_keys, side="right").astype(np.int64)
    del allk
    return _moved(dm, part, free_part, free, coords, d, level, by)


def _moved(dm: DistMesh, part: np.ndarray, free_part: np.ndarray, free: np.ndarray, coords: np.ndarray, d: int,
           level: int, by: str) -> DistMesh:
    """Each element to the rank of its part, each unused node to that of its own, then the ghost
    layers built again."""
    comm = dm.comm
    size = comm.Get_size()
    moved = _kept(dm, part, free_part)
    if moved is None:
        node_counts, node_ids, ncoords, blocks = _collective(comm, lambda: _zentra._split_mesh(dm.local, dm.node_ids, part, size))
        mesh, ids, cell_ids, ghosts = _move_shares(comm, d, node_counts, node_ids, ncoords, blocks,
                                                   [(dm.cell_ids[b[0]][b[3]], dm.ghosts[b[0]][b[3]]) for b in blocks])
        del ncoords, blocks
        rows = np.concatenate([dm.node_ids[free, None].view(np.int64), coords[free].reshape(-1, d).view(np.int64)], axis=1)
        recv, _ = _route(comm, free_part, rows)
        mesh, ids = _collective(comm, lambda: _with_nodes(mesh, ids, recv[:, 0].view(U64), recv[:, 1:].view(np.float64)))
        moved = _finish(DistMesh, comm, mesh, ids, cell_ids, ghosts)
    if level:

        moved = _ghosts._grow(moved, level, by)
    return moved




def _with_nodes(mesh: UMesh, ids: np.ndarray, more: np.ndarray, xyz: np.ndarray) -> tuple[UMesh, np.ndarray]:
    """The mesh with the nodes of ids `more` it lacks appended (no element uses them)."""
    new, first = np.unique(more, return_index=True)
    keep = ~np.isin(new, ids)
    if not keep.any():
        return mesh, ids
    coords, blocks = _parts_of(mesh)
    add = np.ascontiguousarray(xyz[first[keep]]).reshape(-1, coords.shape[1] if coords.ndim == 2 and coords.shape[1] else xyz.shape[1])
    if not len(coords):
        coords = np.zeros((0, add.shape[1]))
    return _zentra._mesh_from_parts(np.concatenate([coords, add]), blocks), np.concatenate([ids, new[keep]])




def _layout(poly: bool, fields: dict[str, np.ndarray], groups: dict[str, Any]) -> tuple:
    """What a block carries besides its elements: poly or not, field shapes, group families."""
    return (poly, {n: tuple(v.shape[1:]) for n, v in fields.items()},
            {g: sorted(np.asarray(v).tolist()) for g, v in groups.items()})


def _union_layouts(comm: Any, mine: dict[str, tuple]) -> dict[str, tuple]:
    """The layouts of every rank's blocks joined per type (a field of two shapes maps to None)."""
    types: dict[str, Any] = {}
    for theirs in comm.allgather(mine):
        for t, (poly, fields, groups) in theirs.items():
            _, f, g = types.setdefault(t, (poly, {}, {}))
            for n, shape in fields.items():
                if f.setdefault(n, shape) != shape:
                    f[n] = None  # a clash, refused on every rank
            for n, fams in groups.items():
                g[n] = sorted(set(g.get(n, [])) | set(fams))
    return types


def _kept(dm: DistMesh, part: np.ndarray, free_part: np.ndarray) -> DistMesh | None:
    """When no element or node changes rank, no rank holds ghosts and every rank's blocks carry
    alike (the same fields and groups), the repartition is a copy of the mesh: no split,
    exchange or join. None otherwise."""
    comm = dm.comm
    MPI = _mpi()
    rank = comm.Get_rank()
    stays = bool((part == rank).all()) and bool((free_part == rank).all())
    if not comm.allreduce(stays, op=MPI.LAND):
        return None

    def local() -> Any:
        coords, blocks = _parts_of(dm.local)
        return coords, blocks

    coords, blocks = _collective(comm, local)
    mine = {b[0]: _layout(isinstance(b[1], tuple), b[3], b[4]) for b in blocks}
    # Element ids that do not match the mesh go the long way, which tells what is wrong.
    matching = all(len(dm.cell_ids.get(b[0], ())) == len(b[2]) == len(dm.ghosts.get(b[0], ())) for b in blocks)
    ordered = dm.node_owner is not None and _canonical(dm.node_ids, dm.node_owner, rank) is None
    alike = (matching and ordered and not any(bool(g.any()) for g in dm.ghosts.values())
             and _union_layouts(comm, mine) == mine)
    if not comm.allreduce(alike, op=MPI.LAND):
        return None
    mesh = _collective(comm, lambda: _zentra._mesh_from_parts(coords, blocks))
    return DistMesh(comm, mesh, dm.node_ids.copy(), {t: dm.cell_ids[t].copy() for t in mine},
                    {t: dm.ghosts[t].copy() for t in mine}, cast(np.ndarray, dm.node_owner).copy(), 0)


def _move_shares(comm: Any, d: int, node_counts: np.ndarray, node_ids: np.ndarray, coords: np.ndarray,
                 blocks: list[tuple], extras: list[tuple[np.ndarray, np.ndarray]]) -> tuple:
    """Sends each share to its rank, one all-to-all per array, and joins the shares received."""
    MPI = _mpi()
    size = comm.Get_size()
    # What every rank's blocks carry: the union decides the arrays exchanged for each type.
    types = _union_layouts(comm, {b[0]: _layout(b[5] is not None, b[7], b[8]) for b in blocks})
    names = sorted(types, key=_cells.TYPE_ORDER.index)
    clash = [f"{n!r} of the {t} block" for t in names for n, s in types[t][1].items() if s is None]
    by_type = {b[0]: (b, e) for b, e in zip(blocks, extras)}
    # Every rank found the same clash in the same gathered data: all fail alike without agreeing.
    if clash:
        raise _agreed(f"the field {clash[0]} has different shapes on different ranks")
    # One count per destination and array family, exchanged at once.
    counts = np.zeros((size, 1 + 2 * len(names)), dtype=np.int64)
    counts[:, 0] = node_counts
    for i, t in enumerate(names):
        if t in by_type:
            counts[:, 1 + 2 * i] = by_type[t][0][1]
            counts[:, 2 + 2 * i] = by_type[t][0][2]
    # Every array's exchange is started at once and all are waited for together: one meeting of
    # the ranks instead of one per array. On many ranks, each share goes to its rank alone, the
    # counts told by a sparse exchange (rcounts then has one row per source that sent any).
    pending, sent = [], []
    sparse = size >= _exchange._SPARSE_FROM
    if sparse:
        dests = np.flatnonzero(counts.any(axis=1))
        got = _exchange._sparse(comm, {int(r): counts[r] for r in dests})
        sources = np.array([r for r, _ in got], dtype=np.int64)
        rcounts = np.array([c for _, c in got], dtype=np.int64).reshape(len(got), counts.shape[1])
    else:
        rcounts = np.empty_like(counts)
        comm.Alltoall(counts, rcounts)

    def move(a: np.ndarray, col: int, width: int = 1) -> np.ndarray:
        recv = np.empty((int(rcounts[:, col].sum()),) + a.shape[1:], dtype=a.dtype)
        if sparse:
            _exchange._point_to_point(comm, MPI, np.ascontiguousarray(a), dests, counts[dests, col], recv, sources,
                                      rcounts[:, col])
            return recv
        sent.append(np.ascontiguousarray(a))
        pending.append(_ialltoallv(comm, MPI, sent[-1], counts[:, col] * width, recv, rcounts[:, col] * width))
        return recv

    rnode_ids = move(node_ids, 0)
    rcoords = move(np.ascontiguousarray(coords).reshape(-1, d), 0, d)
    ins, cell_ids, ghosts = [], {}, {}
    for i, t in enumerate(names):
        poly, layouts, groups = types[t]
        ne, nc = 1 + 2 * i, 2 + 2 * i
        b, (ids, gh) = by_type.get(t, ((t, None, None, None, np.zeros(0, U64), np.zeros(0, U64) if poly else None,
                                        np.zeros(0, U64), {}, {}), (np.zeros(0, U64), np.zeros(0, bool))))
        n = len(b[6])
        fields = {}
        for f, shape in sorted(layouts.items()):
            v = b[7].get(f)
            if v is None:
                v = np.full((n,) + tuple(shape), np.nan)
            fields[f] = move(v, ne, int(np.prod(shape, dtype=np.int64)))
        ins.append((t, rcounts[:, ne].astype(U64), move(b[4], nc), move(b[5], ne) if poly else None, move(b[6], ne),
                    fields, {g: np.array(sorted(v), dtype=U64) for g, v in groups.items()}))
        cell_ids[t] = move(np.ascontiguousarray(ids, dtype=U64), ne)
        ghosts[t] = move(gh.astype(np.uint8), ne)
    MPI.Request.Waitall(pending)
    sent.clear()  # the send buffers, held until every exchange finished
    ghosts = {t: g.astype(bool) for t, g in ghosts.items()}

    mesh, ids = _collective(comm, lambda: _zentra._join_shares(rnode_ids, rcounts[:, 0].astype(U64), rcoords, ins))
    return mesh, ids, cell_ids, ghosts




@_fails_together("gather", _comm_of_mesh)
def gather(dm: DistMesh, root: int = 0) -> UMesh | None:
    """The whole mesh on the root rank (None elsewhere), in global numbering: nodes in ascending
    id order, each block's elements in ascending id order, ghosts dropped and elements held by
    several ranks counted once."""

    def check(comm: Any) -> int | None:
        _root(root, comm)
        return _consistent(dm, "dm")

    comm = _agree(_comm_of_mesh(dm), check, [(root, "every rank must pass the same root")], "gather", "dm.comm")
    rank = comm.Get_rank()
    root = operator.index(root)
    meta, arrays = _collective(comm, lambda: _piece_of(dm).pack())
    node_fields = _collective(comm, lambda: dm.local.node_fields())
    if rank != root:
        comm.send(meta, dest=root, tag=31)
        _send_arrays(comm, arrays, root, 32)
        comm.send(sorted(node_fields), dest=root, tag=33)
        _send_arrays(comm, [node_fields[n] for n in sorted(node_fields)], root, 34)
        return _collective(comm, lambda: None)
    pieces = []
    fields_of = []
    for r in range(comm.Get_size()):
        if r == root:
            p = _Piece.unpack(meta, arrays)
            f = node_fields
        else:
            p = _Piece.unpack(comm.recv(source=r, tag=31), _recv_arrays(comm, r, 32))
            names = comm.recv(source=r, tag=33)
            f = dict(zip(names, _recv_arrays(comm, r, 34)))
        pieces.append(p)
        fields_of.append(f)

    def merge() -> UMesh:
        items = []
        for p, f in zip(pieces, fields_of):
            m = _zentra._mesh_from_parts(p.coords, [(n, c, fams, fl, g) for n, c, fams, fl, g, _, _ in p.blocks])
            for n, v in f.items():
                m.add_node_field(n, v)
            items.append((m, p.node_ids, None, {b[0]: b[5] for b in p.blocks},
                          {b[0]: b[6].astype(U64) for b in p.blocks}))
        # Fused by global id: every rank holding a node must give it the same values (checked).
        return _zentra._merge_pieces(items)

    return _collective(comm, merge)


@_fails_together("build_cmesh", _comm_arg)
def build_cmesh(comm: Any, *axes: Any) -> DistMesh:
    """The Cartesian mesh of zentra.build_cmesh(*axes), each rank building its own slab of
    element layers along the last axis, with global ids computed from the grid's numbering."""
    try:
        ax: Any = [np.asarray(a, dtype=np.float64).reshape(-1) for a in axes]
    except Exception as e:  # noqa: BLE001 - reported by the agreement below
        ax = e
    # Each rank builds its slab of the grid it was given: they must all be given one grid.
    comm = _agree(comm, lambda c: _reraise(ax), [(ax, "every rank must pass the same axes")], "build_cmesh")
    size, rank = comm.Get_size(), comm.Get_rank()

    def local() -> Any:
        whole = None
        if not 1 <= len(ax) <= 3 or any(len(a) < 2 for a in ax):
            whole = _zentra.build_cmesh(*axes)  # the serial failure, or a grid without elements
        if whole is not None:
            return ("whole", whole)
        layers = len(ax[-1]) - 1
        k0, k1 = rank * layers // size, (rank + 1) * layers // size
        per_node = int(np.prod([len(a) for a in ax[:-1]], dtype=np.int64))
        per_cell = int(np.prod([len(a) - 1 for a in ax[:-1]], dtype=np.int64))
        name = {1: "SEG2", 2: "QUAD4", 3: "HEX8"}[len(ax)]
        if k1 == k0:
            return ("slab", UMesh(np.zeros((0, len(ax)))), np.zeros(0, U64), {name: np.zeros(0, U64)})
        m = _zentra.build_cmesh(*ax[:-1], ax[-1][k0:k1 + 1])
        nodes = np.arange(k0 * per_node, (k1 + 1) * per_node, dtype=U64)
        cells = np.arange(k0 * per_cell, k1 * per_cell, dtype=U64)
        return ("slab", m, nodes, {name: cells})

    got = _collective(comm, local)
    if got[0] == "whole":
        # Too small to slice (a grid of no element): the root holds it all.
        return distribute(comm, got[1] if rank == 0 else None, 0, "hilbert")
    # A slab owns its nodes but those of its lowest layer, which the slab below owns.
    _, m, nodes, cells = got
    owner = np.full(len(nodes), rank, dtype=np.int64)
    layers = len(ax[-1]) - 1
    below = [r for r in range(rank) if (r + 1) * layers // size > r * layers // size]
    if len(nodes) and below:
        owner[:int(np.prod([len(a) for a in ax[:-1]], dtype=np.int64))] = below[-1]
    return _finish(DistMesh, comm, m, nodes, cells, node_owner=owner)


def _reraise(value: Any) -> None:
    if isinstance(value, BaseException):
        raise value
