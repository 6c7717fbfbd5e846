"""zentra.dist: one mesh spread over the ranks of an MPI communicator.

Each rank holds a piece of the mesh as an ordinary UMesh (``dm.local``) and the global ids of its
nodes and elements; every heavy step is a core call on the local piece, and the ranks talk through
mpi4py's buffer calls on NumPy arrays. Every function here is collective: all ranks of the
communicator call it, and a failure on any rank raises the same InternalError on all of them.
"""

from __future__ import annotations

import os
from typing import Any, Callable, TypeVar

import numpy as np

from . import _cells, _zentra
from ._zentra import InternalError, UMesh

__all__ = ["DistMesh", "build_cmesh", "distribute", "gather", "read", "write_pvtu"]

U64 = np.uint64
NO_NODE = np.uint64(2**64 - 1)  # pads sorted face keys; also the PHED face separator
DIM = {t: d for d, ts in enumerate([["VERTEX"], ["SEG2", "SEG3", "SEG4", "SPLINE"],
                                     ["TRI3", "TRI6", "TRI7", "QUAD4", "QUAD8", "QUAD9", "PGON"],
                                     ["TET4", "TET10", "HEX8", "HEX21", "PHED"]]) for t in ts}
# The largest message of one call: MPI counts are 32-bit integers.
_CHUNK = 1 << 30
T = TypeVar("T")


def _mpi() -> Any:
    try:
        from mpi4py import MPI
    except ImportError as e:
        raise ImportError("zentra.dist needs mpi4py: pip install mpi4py") from e
    return MPI


# ---------------------------------------------------------------------------------------------
# Failing together


def _collective(comm: Any, step: Callable[[], T]) -> T:
    """Runs this rank's part of a call, then agrees with every rank on whether all succeeded: a
    failure anywhere raises the same InternalError everywhere, naming the first failing rank."""
    result: Any = None
    message = None
    try:
        result = step()
    except (Exception, InternalError) as e:  # noqa: BLE001 - carried to every rank
        message = f"{type(e).__name__}: {e}" if not isinstance(e, InternalError) else str(e)
    messages = comm.allgather(message)
    for rank, m in enumerate(messages):
        if m is not None:
            raise InternalError(f"rank {rank}: {m}")
    return result


# ---------------------------------------------------------------------------------------------
# Moving arrays


def _send_arrays(comm: Any, arrays: list[np.ndarray], dest: int, tag: int) -> None:
    comm.send([(a.dtype.str, a.shape) for a in arrays], dest=dest, tag=tag)
    for a in arrays:
        raw = np.ascontiguousarray(a).reshape(-1).view(np.uint8)
        for s in range(0, len(raw), _CHUNK):
            comm.Send(raw[s:s + _CHUNK], dest=dest, tag=tag)


def _recv_arrays(comm: Any, source: int, tag: int) -> list[np.ndarray]:
    out = []
    for dtype, shape in comm.recv(source=source, tag=tag):
        a = np.empty(shape, dtype=np.dtype(dtype))
        raw = a.reshape(-1).view(np.uint8)
        for s in range(0, len(raw), _CHUNK):
            comm.Recv(raw[s:s + _CHUNK], source=source, tag=tag)
        out.append(a)
    return out


def _route(comm: Any, dest: np.ndarray, rows: np.ndarray) -> tuple[np.ndarray, Any]:
    """Sends each row to its destination rank (all-to-all); returns the rows received, grouped by
    source rank, and what _reply needs to send one answer per row back."""
    MPI = _mpi()
    size = comm.Get_size()
    order = np.argsort(dest, kind="stable")
    counts = np.bincount(dest, minlength=size).astype(np.int64)
    rcounts = np.empty(size, dtype=np.int64)
    comm.Alltoall(counts, rcounts)
    width = int(np.prod(rows.shape[1:], dtype=np.int64))
    send = np.ascontiguousarray(rows[order])
    recv = np.empty((int(rcounts.sum()),) + rows.shape[1:], dtype=rows.dtype)
    _alltoallv(comm, MPI, send, counts * width, recv, rcounts * width)
    return recv, (order, counts, rcounts)


def _reply(comm: Any, answers: np.ndarray, how: Any) -> np.ndarray:
    """Sends one answer per received row back to where the row came from, in the sender's
    original row order."""
    MPI = _mpi()
    order, counts, rcounts = how
    width = int(np.prod(answers.shape[1:], dtype=np.int64))
    back = np.empty((int(counts.sum()),) + answers.shape[1:], dtype=answers.dtype)
    _alltoallv(comm, MPI, np.ascontiguousarray(answers), rcounts * width, back, counts * width)
    out = np.empty_like(back)
    out[order] = back
    return out


def _alltoallv(comm: Any, MPI: Any, send: np.ndarray, scounts: np.ndarray, recv: np.ndarray, rcounts: np.ndarray) -> None:
    sbytes = scounts * send.dtype.itemsize
    rbytes = rcounts * recv.dtype.itemsize
    if max(int(sbytes.max(initial=0)), int(rbytes.max(initial=0)), int(sbytes.sum()), int(rbytes.sum())) >= 2**31:
        raise InternalError("an all-to-all exchange of 2 GiB or more per rank is not supported")
    sd = np.concatenate([[0], np.cumsum(sbytes)[:-1]]).astype(np.int32)
    rd = np.concatenate([[0], np.cumsum(rbytes)[:-1]]).astype(np.int32)
    comm.Alltoallv([send.reshape(-1).view(np.uint8), sbytes.astype(np.int32), sd, MPI.BYTE],
                   [recv.reshape(-1).view(np.uint8), rbytes.astype(np.int32), rd, MPI.BYTE])


def _box(comm: Any, pts: np.ndarray, d: int) -> tuple[np.ndarray, np.ndarray]:
    """The bounding box of the finite points of every rank."""
    MPI = _mpi()
    fin = pts[np.isfinite(pts).all(axis=1)] if len(pts) else pts
    lo = fin.min(axis=0) if len(fin) else np.full(d, np.inf)
    hi = fin.max(axis=0) if len(fin) else np.full(d, -np.inf)
    glo, ghi = np.empty(d), np.empty(d)
    comm.Allreduce(np.ascontiguousarray(lo, dtype=np.float64), glo, op=MPI.MIN)
    comm.Allreduce(np.ascontiguousarray(hi, dtype=np.float64), ghi, op=MPI.MAX)
    return np.where(np.isfinite(glo), glo, 0.0), np.where(np.isfinite(ghi), ghi, 0.0)


def _mix(x: np.ndarray) -> np.ndarray:
    """A 64-bit mixing of ids, so that owner ranks chosen from them spread evenly."""
    with np.errstate(over="ignore"):
        z = x.astype(U64) + U64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> U64(30))) * U64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> U64(27))) * U64(0x94D049BB133111EB)
        return z ^ (z >> U64(31))


def _owner_of(keys: np.ndarray, size: int) -> np.ndarray:
    h = _mix(keys[:, 0])
    for c in range(1, keys.shape[1]):
        h = _mix(h ^ keys[:, c])
    return (h % U64(size)).astype(np.int64)


def _groups_of_rows(rows: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The rows sorted (as order) and the start of each run of equal rows in that order."""
    if len(rows) == 0:
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    order = np.lexsort(rows.T[::-1])
    s = rows[order]
    new = np.ones(len(s), dtype=bool)
    new[1:] = (s[1:] != s[:-1]).any(axis=1)
    return order, np.flatnonzero(new)


def _exscan(comm: Any, value: np.ndarray) -> np.ndarray:
    """Sum of the values of the lower ranks (zeros on rank 0), element-wise."""
    every = np.asarray(comm.allgather(np.asarray(value, dtype=np.int64)))
    return every[:comm.Get_rank()].sum(axis=0).astype(np.int64) if comm.Get_rank() else np.zeros_like(every[0])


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

    def dist_mesh(self, comm: Any) -> "DistMesh":
        local = _zentra._mesh_from_parts(self.coords, [(n, c, f, fl, g) for n, c, f, fl, g, _, _ in self.blocks])
        return DistMesh(comm, local, self.node_ids, {b[0]: b[5] for b in self.blocks}, {b[0]: b[6] for b in self.blocks})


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
         ids: list[np.ndarray], ghosts: list[np.ndarray] | None) -> _Piece:
    """The chosen elements of each block, with the nodes they use (ascending ids)."""
    conns = [_select(b[0], b[1], rows) for b, rows in zip(blocks, chosen)]
    # Node numbers are below the node count: a mark per node finds the used ones in order.
    mark = np.zeros(len(coords), dtype=bool)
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


def _metis_parts(mesh: UMesh, coords: np.ndarray, blocks: list[tuple], nparts: int) -> list[np.ndarray]:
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
        import pymetis  # type: ignore[import-untyped]

        offsets, adjacent = _zentra._dual_graph(mesh, top, top - 1)
        res = pymetis.part_graph(nparts, xadj=offsets.astype(np.int64), adjncy=adjacent.astype(np.int64))
        top_part = np.asarray(res[1] if isinstance(res, tuple) else res.vertex_part, dtype=np.int64)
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


# ---------------------------------------------------------------------------------------------
# The distributed mesh


class DistMesh:
    """This rank's piece of a distributed mesh.

    ``local`` is a UMesh; ``node_ids`` (uint64) gives the global id of each local node;
    ``cell_ids`` and ``ghosts`` (dicts keyed by type name) give the global id of each local
    element (ids are counted per element type) and whether this rank holds it only as a ghost;
    ``comm`` is the communicator."""

    __slots__ = ("comm", "local", "node_ids", "cell_ids", "ghosts")

    def __init__(self, comm: Any, local: UMesh, node_ids: np.ndarray, cell_ids: dict[str, np.ndarray],
                 ghosts: dict[str, np.ndarray] | None = None):
        self.comm = comm
        self.local = local
        self.node_ids = np.asarray(node_ids, dtype=U64)
        self.cell_ids = {k: np.asarray(v, dtype=U64) for k, v in cell_ids.items()}
        if ghosts is None:
            ghosts = {k: np.zeros(len(v), dtype=bool) for k, v in self.cell_ids.items()}
        self.ghosts = {k: np.asarray(v, dtype=bool) for k, v in ghosts.items()}

    def __repr__(self) -> str:
        return (f"<DistMesh rank {self.comm.Get_rank()}/{self.comm.Get_size()}: {len(self.node_ids)} nodes, "
                + ", ".join(f"{len(v)} {k}" for k, v in self.cell_ids.items()) + ">")

    # -- helpers -------------------------------------------------------------------------------

    def _owned(self) -> tuple[UMesh, dict[str, np.ndarray]]:
        """The local mesh without its ghost elements (same nodes), and the kept rows per type."""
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

    def _face_keys(self, faces: UMesh) -> tuple[list[str], list[np.ndarray]]:
        """Per face block: the sorted global ids of each face's nodes (padded)."""
        names, keys = [], []
        for name, conn in faces.blocks().items():
            if isinstance(conn, tuple):
                data, offsets = conn
                ends = offsets.astype(np.int64)
                k = np.diff(np.concatenate([[0], ends]))
                w = int(k.max(initial=0))
                key = np.full((len(ends), w), NO_NODE, dtype=U64)
                row = np.repeat(np.arange(len(ends)), k)
                col = np.arange(len(data)) - np.repeat(ends - k, k)
                key[row, col] = self.node_ids[data.astype(np.int64)]
            else:
                key = self.node_ids[conn.astype(np.int64)]
            key.sort(axis=1)
            names.append(name)
            keys.append(key)
        return names, keys

    def _local_faces(self, src: int, link: int) -> tuple:
        """Faces (of dimension link) that only one owned local element has, their keys (sorted
        global node ids) and owning elements; rows of the owned elements per type. No talking."""
        owned, rows = self._owned()
        faces, owners = _zentra._boundary_owners(owned, src, link)
        names, keys = self._face_keys(faces)
        return owned, faces, names, keys, owners, rows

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

        def step() -> Any:
            if top < 0:
                probe(UMesh(np.zeros((0, 3))), None)  # the serial failure of a mesh without blocks
            if top == 0:
                probe(UMesh(np.zeros((1, 3))), 0)
            return top, self._local_faces(top, top - 1)

        return step

    # -- collective operations ----------------------------------------------------------------

    def boundaries(self) -> "DistMesh":
        """The true boundary of the distributed mesh (faces of the elements of the highest
        dimension that exactly one element has, over all ranks), as a DistMesh on the same nodes."""
        comm = self.comm
        top, (_, faces, names, keys, _, _) = _collective(comm, self._checked_top(lambda m, d: m.boundaries(d)))
        allk = self._padded_keys(keys)
        recv, how = _route(comm, _owner_of(allk, comm.Get_size()), allk)
        order, starts = _groups_of_rows(recv)
        counts = np.diff(np.concatenate([starts, [len(recv)]]))
        single = np.zeros(len(recv), dtype=np.uint8)
        single[order[starts[counts == 1]]] = 1
        keep = _reply(comm, single, how).astype(bool)
        coords, blocks = _parts_of(faces)
        out, ids, at = [], {}, 0
        counts_by_type = {}
        for name, conn, fams, _fields, _groups in blocks:
            k = keep[at:at + len(fams)]
            at += len(fams)
            rows = np.flatnonzero(k)
            out.append((name, _select(name, conn, rows), fams[rows], {}, {}))
            counts_by_type[name] = len(rows)
        all_types = sorted(set().union(*comm.allgather(set(counts_by_type))))
        mine = np.array([counts_by_type.get(t, 0) for t in all_types], dtype=np.int64)
        first = _exscan(comm, mine) if all_types else np.zeros(0, np.int64)
        for i, t in enumerate(all_types):
            if t in counts_by_type:
                ids[t] = np.arange(first[i], first[i] + counts_by_type[t], dtype=U64)
        local_mesh = _zentra._mesh_from_parts(coords, out)
        return DistMesh(comm, local_mesh, self.node_ids, ids)

    def connected_components(self) -> dict[str, np.ndarray]:
        """Global component labels (int64) of the local elements of the highest dimension, linked
        through shared faces: one dict entry per type of that dimension, the same label on every
        rank for one component, labels numbered 0, 1, ... in order of the lowest rank and local
        component holding a piece of each. Ghost elements take their owner's label."""
        comm = self.comm
        MPI = _mpi()

        def probe(m: UMesh, d: int | None) -> None:
            m.connected_components(d)

        step = self._checked_top(probe)

        def local() -> Any:
            top, faces = step()
            return top, faces, _zentra._component_labels(faces[0], top, top - 1)

        top, (owned, faces, names, keys, owners, rows), (labels, ncomp) = _collective(comm, local)
        allk = self._padded_keys(keys)
        base = int(_exscan(comm, np.array([ncomp]))[0])
        # Each interface face carries the global vertex (rank's first + local label) of its owner.
        vert = np.zeros(len(allk), dtype=np.int64)
        at = 0
        code_names = {i: t for i, t in enumerate(_cells.TYPE_ORDER)}
        for name, k in zip(names, keys):
            otype, oindex = owners[name]
            lab = np.zeros(len(otype), dtype=np.int64)
            for code in np.unique(otype).tolist():
                m = otype == code
                lab[m] = labels[code_names[code]][oindex[m].astype(np.int64)].astype(np.int64)
            vert[at:at + len(k)] = base + lab
            at += len(k)
        payload = np.concatenate([allk.view(np.int64), vert[:, None]], axis=1) if len(allk) else np.zeros((0, allk.shape[1] + 1), np.int64)
        recv, _ = _route(comm, _owner_of(allk, comm.Get_size()), payload)
        rk = recv[:, :-1].view(U64)
        rv = recv[:, -1]
        order, starts = _groups_of_rows(rk)
        # A star from the first row of each group of equal keys to the others.
        group = np.zeros(len(rk), dtype=np.int64)
        if len(rk):
            g = np.zeros(len(rk), dtype=np.int64)
            g[starts] = 1
            group[order] = np.cumsum(g) - 1
        heads = np.empty(len(starts), dtype=np.int64)
        heads[group[order[starts]]] = rv[order[starts]]
        edges = np.stack([heads[group], rv], axis=1) if len(rk) else np.zeros((0, 2), np.int64)
        edges = edges[edges[:, 0] != edges[:, 1]]
        # Many faces join the same two pieces: rank 0 gets each pair once.
        if len(edges):
            edges = np.unique(np.sort(edges, axis=1), axis=0)
        total = comm.allreduce(ncomp, op=MPI.SUM)
        every = comm.gather(edges, root=0)
        final = None
        if comm.Get_rank() == 0:
            final = _union_labels(total, np.concatenate(every) if every else np.zeros((0, 2), np.int64))
        counts = comm.allgather(ncomp)
        mine = np.empty(ncomp, dtype=np.int64)
        if comm.Get_rank() == 0:
            chunks = np.split(final, np.cumsum(counts)[:-1])
            for r in range(1, comm.Get_size()):
                comm.Send(np.ascontiguousarray(chunks[r]), dest=r, tag=71)
            mine[:] = chunks[0]
        else:
            comm.Recv(mine, source=0, tag=71)
        out = {}
        for t, lab in labels.items():
            full = np.full(len(self.ghosts[t]), -1, dtype=np.int64)
            full[rows[t]] = mine[lab.astype(np.int64)]
            out[t] = full
        return self._ghost_labels(out, top)

    def _ghost_labels(self, out: dict[str, np.ndarray], top: int) -> dict[str, np.ndarray]:
        """Ghost elements ask the rank that owns their id (chosen from the id) for the label."""
        comm = self.comm
        if not comm.allreduce(any(bool(g.any()) for g in self.ghosts.values()), op=_mpi().LOR):
            return out
        types = [t for t in _cells.TYPE_ORDER if DIM.get(t) == top]
        tcode = {t: i for i, t in enumerate(types)}
        own_rows, ask_rows = [], []
        for t, lab in out.items():
            ids = self.cell_ids[t].astype(np.int64)
            g = self.ghosts[t]
            code = tcode[t]
            own_rows.append(np.stack([np.full((~g).sum(), code), ids[~g], lab[~g]], axis=1))
            ask_rows.append(np.stack([np.full(g.sum(), code), ids[g]], axis=1))
        own = np.concatenate(own_rows) if own_rows else np.zeros((0, 3), np.int64)
        ask = np.concatenate(ask_rows) if ask_rows else np.zeros((0, 2), np.int64)
        size = comm.Get_size()
        got, _ = _route(comm, _owner_of(own[:, :2].view(U64), size), own)
        asked, how = _route(comm, _owner_of(ask.view(U64), size), ask)
        # (type code, id) as one ordered key: codes are below 32 and ids below 2^58.
        key_of = lambda a: (a[:, 1].astype(U64) << U64(5)) | a[:, 0].astype(U64)  # noqa: E731
        order = np.argsort(key_of(got), kind="stable")
        srt = got[order]
        pos = np.searchsorted(key_of(srt), key_of(asked))
        ans = np.full(len(asked), -1, dtype=np.int64)
        ok = pos < len(srt)
        ok[ok] = (srt[pos[ok], 0] == asked[ok, 0]) & (srt[pos[ok], 1] == asked[ok, 1])
        ans[ok] = srt[pos[ok], 2]
        back = _reply(comm, ans, how)
        at = 0
        for t, lab in out.items():
            g = self.ghosts[t]
            lab[g] = back[at:at + g.sum()]
            at += g.sum()
        return out

    def merge_nodes(self, eps: float = 1e-12) -> "DistMesh":
        """Fuses nodes closer than eps, as UMesh.merge_nodes does on the gathered mesh (the same
        classes of merged nodes, each redirected to its lowest global id): nodes are sent to the
        rank of their spatial bucket (buckets of at least 2·eps), those near a bucket face also
        to the neighbouring buckets' ranks; each cluster of nodes within eps of each other is
        settled whole on one rank."""
        return _merge_nodes(self, float(eps))


def _union_labels(n: int, edges: np.ndarray) -> np.ndarray:
    """Labels of the connected pieces of a graph on n vertices, numbered by lowest vertex."""
    parent = np.arange(n, dtype=np.int64)
    if len(edges):
        while True:
            a, b = parent[edges[:, 0]], parent[edges[:, 1]]
            m = np.minimum(a, b)
            before = parent.copy()
            np.minimum.at(parent, edges[:, 0], m)
            np.minimum.at(parent, edges[:, 1], m)
            np.minimum.at(parent, a, m)
            np.minimum.at(parent, b, m)
            while True:
                nxt = parent[parent]
                if np.array_equal(nxt, parent):
                    break
                parent = nxt
            if np.array_equal(parent, before):
                break
    _, label = np.unique(parent, return_inverse=True)
    return label.astype(np.int64)


# ---------------------------------------------------------------------------------------------
# Node merging across ranks


def _merge_nodes(dm: DistMesh, eps: float) -> DistMesh:
    comm = dm.comm
    MPI = _mpi()
    size = comm.Get_size()
    coords = np.asarray(dm.local.coords())
    dim = coords.shape[1] if coords.ndim == 2 else 0

    d = comm.allreduce(dim if len(coords) else -1, op=MPI.MAX)

    def check() -> Any:
        if d in (0, 1) or d > 3:
            probe = UMesh(np.zeros((2, d)))
            probe.add_regular_block("SEG2", np.array([[0, 1]], dtype=U64))
            probe.merge_nodes(eps)
        owned, _ = dm._owned()
        used = np.zeros(len(coords), dtype=bool)
        for name, conn in owned.blocks().items():
            used[_flat_nodes(name, conn).astype(np.int64)] = True
        return used

    used = _collective(comm, check)
    if d < 0:
        return _redirect(dm, dm.node_ids.copy())
    # The serial merge walks used nodes by ascending id; a node is used when some rank uses it.
    # A point with a non-finite coordinate is within eps of nothing.
    used &= np.isfinite(coords).all(axis=1) if len(coords) else used
    ids = dm.node_ids[used]
    pts = coords[used] if len(coords) else np.zeros((0, d))
    # Buckets of at least 2·eps, coarse enough that their numbers stay far from overflowing.
    lo, hi = _box(comm, pts, d)
    width = max(2 * abs(eps), float((hi - lo).max(initial=0.0)) * 2.0**-40, 1e-300)
    cell = np.floor((pts - lo) / width).astype(np.int64) if len(pts) else np.zeros((0, d), np.int64)
    # Bucket ranks: a node goes to its bucket's rank and to every neighbouring bucket within eps.
    rows, dests = [], []
    for shift in np.ndindex(*(3,) * d):
        off = np.array(shift) - 1
        near = np.ones(len(pts), dtype=bool)
        for a in range(d):
            if off[a] == -1:
                near &= pts[:, a] - (lo[a] + cell[:, a] * width) <= abs(eps)
            elif off[a] == 1:
                near &= (lo[a] + (cell[:, a] + 1) * width) - pts[:, a] <= abs(eps)
        sel = np.flatnonzero(near)
        c = cell[sel] + off
        rows.append(np.concatenate([ids[sel, None].view(np.int64), pts[sel].view(np.int64),
                                    np.full((len(sel), 1), 0 if not off.any() else 1)], axis=1))
        dests.append(_owner_of(c.view(U64), size))
    payload = np.concatenate(rows) if rows else np.zeros((0, d + 2), np.int64)
    dest = np.concatenate(dests) if dests else np.zeros(0, np.int64)
    recv, _ = _route(comm, dest, payload)
    rid = recv[:, 0].view(U64)
    rpts = np.ascontiguousarray(recv[:, 1:1 + d]).view(np.float64)
    home = recv[:, -1] == 0
    # One row per node (a node may arrive for several buckets of this rank), at home if any is.
    order = np.lexsort((~home, rid))
    first = np.ones(len(order), dtype=bool)
    first[1:] = rid[order][1:] != rid[order][:-1]
    is_home = np.zeros(len(order), dtype=bool)
    if len(order):
        is_home[np.flatnonzero(first)] = np.logical_or.reduceat(home[order], np.flatnonzero(first))
    keep = order[first]
    rid, rpts, home = rid[keep], np.ascontiguousarray(rpts[keep]), is_home[first]
    # A node's every neighbour within eps reaches its home bucket, so its home rank sees whether
    # it has one; the nodes that do are settled together, by the serial walk, on rank 0.
    if len(rid) and d in (2, 3):
        lab = _zentra._eps_clusters(rpts, eps).astype(np.int64)
        size_of = np.bincount(lab, minlength=len(lab))
        near = home & (size_of[lab] > 1)
    else:
        near = np.zeros(len(rid), dtype=bool)
    found = comm.gather((rid[near], rpts[near]), root=0)
    rep_map = None
    if comm.Get_rank() == 0:
        rep_map = _settle_clusters(found, eps)
    rep_map = comm.bcast(rep_map, root=0)
    new_ids = dm.node_ids.copy()
    if len(rep_map[0]):
        pos = np.searchsorted(rep_map[0], new_ids)
        ok = pos < len(rep_map[0])
        ok[ok] = rep_map[0][pos[ok]] == new_ids[ok]
        new_ids[ok] = rep_map[1][pos[ok]]
    # Local connectivity: a node redirected to the id of another local node uses that node;
    # otherwise the representative's coordinates come with its id as a new local node.
    return _redirect(dm, new_ids)


def _settle_clusters(found: list, eps: float) -> tuple[np.ndarray, np.ndarray]:
    """Runs the serial merge, in id order, on the nodes that have a neighbour within eps;
    returns the ids merged away (sorted) and the id each becomes."""
    ids = np.concatenate([f[0] for f in found]) if found else np.zeros(0, U64)
    if not len(ids):
        return np.zeros(0, U64), np.zeros(0, U64)
    pts = np.concatenate([f[1] for f in found])
    ids, first = np.unique(ids, return_index=True)
    pts = pts[first]
    m = UMesh(np.ascontiguousarray(pts))
    m.add_regular_block("VERTEX", np.arange(len(ids), dtype=U64).reshape(-1, 1))
    merged = m.merge_nodes(eps).blocks()["VERTEX"].reshape(-1).astype(np.int64)
    moved = merged != np.arange(len(ids))
    return ids[moved], ids[merged[moved]]


def _redirect(dm: DistMesh, new_ids: np.ndarray) -> DistMesh:
    coords, blocks = _parts_of(dm.local)
    ids = dm.node_ids
    # Every target id must be a local node: a representative absent here is fetched.
    have = np.sort(ids)
    need = np.unique(new_ids[new_ids != ids])
    missing = need[~np.isin(need, have)]
    comm = dm.comm
    # Ask the owners (by id) for the coordinates of missing representatives.
    size = comm.Get_size()
    known = np.concatenate([ids[:, None].view(np.int64), coords.view(np.int64)], axis=1) if len(coords) else np.zeros((0, 1 + coords.shape[1]), np.int64)
    d = coords.shape[1]
    got, _ = _route(comm, _owner_of(known[:, :1].view(U64), size), known)
    asked, how = _route(comm, _owner_of(missing[:, None], size), missing[:, None].view(np.int64))
    order = np.argsort(got[:, 0], kind="stable")
    pos = np.searchsorted(got[order, 0], asked[:, 0])
    pos = np.minimum(pos, max(len(got) - 1, 0))
    ans = got[order[pos], 1:] if len(got) else np.zeros((len(asked), d), np.int64)
    back = _reply(comm, np.ascontiguousarray(ans), how)
    all_ids = np.concatenate([ids, missing])
    all_coords = np.concatenate([coords, np.ascontiguousarray(back).view(np.float64).reshape(-1, d)]) if len(missing) else coords
    order = np.argsort(all_ids, kind="stable")
    target = order[np.searchsorted(all_ids[order], new_ids)]
    out = [(n, _renumber(n, c, lambda a: target[a.astype(np.int64)]), f, fl, g) for n, c, f, fl, g in blocks]
    local = _zentra._mesh_from_parts(np.ascontiguousarray(all_coords), out)
    return DistMesh(comm, local, all_ids, dm.cell_ids, dm.ghosts)


# ---------------------------------------------------------------------------------------------
# Building distributed meshes


def distribute(comm: Any, mesh: UMesh | DistMesh | None, root: int = 0, partitioner: str = "metis") -> DistMesh:
    """Splits a mesh held by the root rank (the argument is ignored elsewhere) into one piece
    per rank: "metis" partitions the dual graph of the elements of the highest dimension with
    METIS, "hilbert" cuts the Hilbert order of the element centroids into equal runs. A DistMesh
    given instead is repartitioned along the Hilbert order without gathering it."""
    size, rank = comm.Get_size(), comm.Get_rank()
    # Every rank must take the same road, whatever each was given.
    given = comm.allgather(isinstance(mesh, DistMesh))
    if any(given):
        if not all(given):
            _collective(comm, lambda: _refuse(isinstance(mesh, DistMesh)))
        return _repartition(mesh, partitioner)  # type: ignore[arg-type]

    def local() -> Any:
        if partitioner not in ("metis", "hilbert"):
            raise ValueError(f"unknown partitioner {partitioner!r}: expected 'metis' or 'hilbert'")
        if not 0 <= root < size:
            raise ValueError(f"root {root} is not a rank of a communicator of {size}")
        if rank != root:
            return None
        if not isinstance(mesh, UMesh):
            raise TypeError(f"argument 'mesh': expected UMesh on the root rank, got {type(mesh).__name__}")
        coords, blocks = _parts_of(mesh)
        if partitioner == "metis":
            parts = _metis_parts(mesh, coords, blocks, size)
        else:
            parts = _hilbert_parts(coords, blocks, size)
        ids = [np.arange(len(b[2]), dtype=U64) for b in blocks]
        by_part = _rows_by_part(parts, size)
        return [_cut(coords, blocks, None, by_part[r], ids, None) for r in range(size)]

    pieces = _collective(comm, local)
    if rank == root:
        for r in range(size):
            if r != root:
                meta, arrays = pieces[r].pack()
                comm.send(meta, dest=r, tag=11)
                _send_arrays(comm, arrays, r, 12)
        return pieces[root].dist_mesh(comm)
    meta = comm.recv(source=root, tag=11)
    return _Piece.unpack(meta, _recv_arrays(comm, root, 12)).dist_mesh(comm)


def _refuse(have: bool) -> None:
    if not have:
        raise TypeError("argument 'mesh': a DistMesh on some ranks needs a DistMesh on every rank")


def _repartition(dm: DistMesh, partitioner: str) -> DistMesh:
    comm = dm.comm
    MPI = _mpi()
    size = comm.Get_size()

    def local() -> Any:
        if partitioner != "hilbert":
            raise ValueError("a distributed mesh is repartitioned with partitioner='hilbert' (METIS needs the whole mesh on one rank)")
        return _parts_of(dm.local)

    coords, blocks = _collective(comm, local)
    d = comm.allreduce(coords.shape[1] if len(coords) else 0, op=MPI.MAX)
    lo, hi = _box(comm, coords if len(coords) else np.zeros((0, d)), d)
    # Keys against the common box; parts by global rank of each key, from a sample of splitters.
    keys = [_zentra._hilbert_keys(_centroids(coords, b[0], b[1]), lo, hi) if len(b[2]) else np.zeros(0, U64)
            for b in blocks]
    allk = np.concatenate(keys) if keys else np.zeros(0, U64)
    sample = np.sort(allk)[np.linspace(0, len(allk) - 1, min(len(allk), 64)).astype(np.int64)] if len(allk) else allk
    every = np.sort(np.concatenate(comm.allgather(sample)))
    split = every[(np.arange(1, size) * len(every)) // size] if len(every) else np.zeros(size - 1, U64)
    part_all = np.searchsorted(split, allk, side="right").astype(np.int64)
    bounds = np.cumsum([0] + [len(k) for k in keys])
    parts = [part_all[bounds[i]:bounds[i + 1]] for i in range(len(blocks))]
    # Each rank cuts its own piece into one share per rank and sends the shares.
    by_part = _rows_by_part(parts, size)
    shares = [_cut(coords, blocks, dm.node_ids, by_part[r], [dm.cell_ids[b[0]] for b in blocks],
                   [dm.ghosts[b[0]] for b in blocks]) for r in range(size)]
    rank = comm.Get_rank()
    received: list[_Piece] = []
    for step in range(size):
        to, frm = (rank + step) % size, (rank - step) % size
        if step == 0:
            received.append(shares[rank])
            continue
        meta, arrays = shares[to].pack()
        req = comm.isend(meta, dest=to, tag=21)
        got_meta = comm.recv(source=frm, tag=21)
        req.wait()
        # Pairwise exchanges in a ring order: even ranks send first, so no two wait on each other.
        if rank < frm or to == frm and rank < to:
            _send_arrays(comm, arrays, to, 22)
            got = _recv_arrays(comm, frm, 22)
        else:
            got = _recv_arrays(comm, frm, 22)
            _send_arrays(comm, arrays, to, 22)
        received.append(_Piece.unpack(got_meta, got))
    return _join(comm, received)


def _join(comm: Any, pieces: list[_Piece]) -> DistMesh:
    """Several pieces held by one rank as one local mesh, nodes of equal global id fused."""
    pieces = [p for p in pieces if len(p.node_ids) or p.blocks]
    if not pieces:
        return DistMesh(comm, UMesh(np.zeros((0, 3))), np.zeros(0, U64), {}, {})
    if len(pieces) == 1:
        return pieces[0].dist_mesh(comm)
    all_ids = np.concatenate([p.node_ids for p in pieces])
    all_xyz = np.concatenate([p.coords for p in pieces])
    ids, first, inverse = np.unique(all_ids, return_index=True, return_inverse=True)
    starts = np.cumsum([0] + [len(p.node_ids) for p in pieces])
    by_type: dict[str, list] = {}
    for i, p in enumerate(pieces):
        remap = inverse[starts[i]:starts[i + 1]]
        for name, conn, fams, fields, groups, cids, ghosts in p.blocks:
            by_type.setdefault(name, []).append((_renumber(name, conn, lambda a: remap[a.astype(np.int64)]), fams, fields,
                                                 groups, cids, ghosts))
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
    return _Piece(np.ascontiguousarray(all_xyz[first]), ids.astype(U64), blocks).dist_mesh(comm)


def gather(dm: DistMesh, root: int = 0) -> UMesh | None:
    """The whole mesh on the root rank (None elsewhere), in global numbering: nodes in ascending
    id order, each block's elements in ascending id order, ghosts dropped and elements held by
    several ranks counted once."""
    comm = dm.comm
    rank, size = comm.Get_rank(), comm.Get_size()

    def local() -> Any:
        if not 0 <= root < size:
            raise ValueError(f"root {root} is not a rank of a communicator of {size}")
        return _piece_of(dm).pack()

    meta, arrays = _collective(comm, local)
    if rank != root:
        comm.send(meta, dest=root, tag=31)
        _send_arrays(comm, arrays, root, 32)
        return _collective(comm, lambda: None)
    pieces = []
    for r in range(size):
        p = _Piece.unpack(meta, arrays) if r == root else _Piece.unpack(comm.recv(source=r, tag=31), _recv_arrays(comm, r, 32))
        pieces.append(p)

    def merge() -> UMesh:
        items = []
        for p in pieces:
            m = _zentra._mesh_from_parts(p.coords, [(n, c, f, fl, g) for n, c, f, fl, g, _, _ in p.blocks])
            items.append((m, p.node_ids, None, {b[0]: b[5] for b in p.blocks},
                          {b[0]: b[6].astype(U64) for b in p.blocks}))
        return _zentra._merge_pieces(items)

    return _collective(comm, merge)


def build_cmesh(comm: Any, *axes: Any) -> DistMesh:
    """The Cartesian mesh of zentra.build_cmesh(*axes), each rank building its own slab of
    element layers along the last axis, with global ids computed from the grid's numbering."""
    size, rank = comm.Get_size(), comm.Get_rank()

    def local() -> Any:
        ax = [np.asarray(a, dtype=np.float64).reshape(-1) for a in axes]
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
    return DistMesh(comm, got[1], got[2], got[3])


# ---------------------------------------------------------------------------------------------
# Parallel VTK files

_VTK_TYPES = {"Float64": np.float64, "Int64": np.int64, "UInt8": np.uint8}


def _piece_path(path: str, rank: int) -> tuple[str, str]:
    folder, base = os.path.split(path)
    stem = base[:-len(".pvtu")]
    name = f"{stem}_{rank}.vtu"
    return os.path.join(folder, name), name


def _vtk_cells(coords: np.ndarray, blocks: list[tuple]) -> tuple[np.ndarray, np.ndarray, np.ndarray, Any]:
    """Connectivity, offsets and types of a piece's cells in type order; polyhedra also as
    (faces, faceoffsets) streams."""
    conn_parts, size_parts, type_parts, stream_parts = [], [], [], []
    any_phed = any(b[0] == "PHED" for b in blocks)
    for name, conn, fams, *_ in blocks:
        if name not in _cells.VTK_CODE:
            raise InternalError(f"Unsupported element type for VTK: {name}")
        code = _cells.VTK_CODE[name]
        n = len(fams)
        if name == "PHED":
            fp, fe, cfe = _cells.phed_faces(*conn)
            pts, ends = _cells.cell_points_first_use(fp, fe, cfe)
            conn_parts.append(np.asarray(pts, dtype=np.int64))
            size_parts.append(np.diff(np.concatenate([[0], ends])))
            fsize = np.diff(np.concatenate([[0], fe]))
            cstart = np.concatenate([[0], cfe[:-1]]).astype(np.int64)
            for c in range(n):
                fs = []
                fids = range(int(cstart[c]), int(cfe[c]))
                fs.append([len(fids)])
                for f in fids:
                    s = int(fe[f - 1]) if f else 0
                    fs.append([int(fsize[f])] + fp[s:int(fe[f])].astype(np.int64).tolist())
                stream_parts.append(np.concatenate([np.asarray(x, dtype=np.int64) for x in fs]))
        elif isinstance(conn, tuple):
            data, offsets = conn
            conn_parts.append(data.astype(np.int64))
            size_parts.append(np.diff(np.concatenate([[0], offsets.astype(np.int64)])))
            if any_phed:
                stream_parts.extend([None] * n)
        else:
            c = _cells.to_vtk_order(name, conn)
            conn_parts.append(c.reshape(-1).astype(np.int64))
            size_parts.append(np.full(n, c.shape[1] if c.ndim == 2 else 0, dtype=np.int64))
            if any_phed:
                stream_parts.extend([None] * n)
        type_parts.append(np.full(n, code, dtype=np.uint8))
    conn = np.concatenate(conn_parts) if conn_parts else np.zeros(0, np.int64)
    offsets = np.cumsum(np.concatenate(size_parts)).astype(np.int64) if size_parts else np.zeros(0, np.int64)
    types = np.concatenate(type_parts) if type_parts else np.zeros(0, np.uint8)
    faces = None
    if any_phed:
        streams = [s if s is not None else np.zeros(0, np.int64) for s in stream_parts]
        lens = np.array([len(s) for s in streams], dtype=np.int64)
        ends = np.cumsum(lens)
        fo = np.where(lens > 0, ends, -1).astype(np.int64)
        faces = (np.concatenate(streams) if streams else np.zeros(0, np.int64), fo)
    return conn, offsets, types, faces


def _write_vtu_piece(path: str, coords: np.ndarray, blocks: list[tuple], cell_arrays: list[tuple[str, np.ndarray]],
                     point_arrays: list[tuple[str, np.ndarray]]) -> None:
    """One piece as VTK XML, every array appended raw with 64-bit headers, written atomically."""
    if coords.ndim != 2 or coords.shape[1] != 3:
        raise InternalError("Only 3D meshes are supported for VTK export")
    conn, offsets, types, faces = _vtk_cells(coords, blocks)
    arrays: list[tuple[str, np.ndarray]] = []
    head = []

    def array(name: str, a: np.ndarray, comps: int = 1) -> str:
        vtk = {np.dtype(np.float64): "Float64", np.dtype(np.int64): "Int64", np.dtype(np.uint8): "UInt8"}[a.dtype]
        off = sum(8 + x.nbytes for _, x in arrays)
        arrays.append((name, np.ascontiguousarray(a)))
        nc = f' NumberOfComponents="{comps}"' if comps != 1 else ""
        return f'<DataArray type="{vtk}" Name="{_xml(name)}"{nc} format="appended" offset="{off}"/>'

    head.append('<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian" '
                'header_type="UInt64">\n<UnstructuredGrid>\n')
    head.append(f'<Piece NumberOfPoints="{len(coords)}" NumberOfCells="{len(types)}">\n')
    head.append("<PointData>\n" + "".join(array(n, a) + "\n" for n, a in point_arrays) + "</PointData>\n")
    head.append("<CellData>\n")
    for n, a in cell_arrays:
        head.append(array(n, a, 1 if a.ndim == 1 else int(np.prod(a.shape[1:]))) + "\n")
    head.append("</CellData>\n<Points>\n" + array("Points", coords, 3) + "\n</Points>\n<Cells>\n")
    head.append(array("connectivity", conn) + "\n" + array("offsets", offsets) + "\n" + array("types", types) + "\n")
    if faces is not None:
        head.append(array("faces", faces[0]) + "\n" + array("faceoffsets", faces[1]) + "\n")
    head.append('</Cells>\n</Piece>\n</UnstructuredGrid>\n<AppendedData encoding="raw">\n_')
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            f.write("".join(head).encode())
            for _, a in arrays:
                f.write(np.uint64(a.nbytes).tobytes())
                f.write(memoryview(a.reshape(-1).view(np.uint8)))
            f.write(b"\n</AppendedData>\n</VTKFile>\n")
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _xml(s: str) -> str:
    return s.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;")


def write_pvtu(comm: Any, dmesh: DistMesh, path: str) -> None:
    """Writes the distributed mesh as a parallel VTK collection: each rank its piece
    NAME_RANK.vtu beside the index, rank 0 the NAME.pvtu index. Pieces carry the global ids as
    GlobalNodeIds / GlobalCellIds (cell ids made unique across element types by counting the
    types in order) and ghost marks as vtkGhostType. A failure on any rank leaves no file."""
    rank, size = comm.Get_rank(), comm.Get_size()
    MPI = _mpi()

    def prepare() -> Any:
        if not isinstance(dmesh, DistMesh):
            raise TypeError(f"argument 'dmesh': expected DistMesh, got {type(dmesh).__name__}")
        if not isinstance(path, str) or not path.lower().endswith(".pvtu"):
            raise InternalError(f"write_pvtu writes a .pvtu collection, not {path!r}")
        return _parts_of(dmesh.local)

    # A failure here is carried into the agreed step below: the exchanges in between go on
    # with nothing, so that no rank waits for one that left.
    failed: BaseException | None = None
    try:
        coords, blocks = prepare()
        cell_ids = dmesh.cell_ids
    except (Exception, InternalError) as e:  # noqa: BLE001
        failed, coords, blocks, cell_ids = e, np.zeros((0, 3)), [], {}
    # Field layouts and the number of elements of each type, over all ranks.
    mine: dict[str, Any] = {}
    for _name, _conn, _fams, fields, _groups in blocks:
        for n, v in fields.items():
            mine.setdefault(n, v.shape[1:])
    layouts: dict[str, Any] = {}
    for d in comm.allgather(mine):
        for n, s in d.items():
            layouts.setdefault(n, s)
    top_ids = np.zeros(len(_cells.TYPE_ORDER), dtype=np.int64)
    for name, ids in cell_ids.items():
        if len(ids):
            top_ids[_cells.TYPE_ORDER.index(name)] = int(ids.max()) + 1
    counts = np.empty_like(top_ids)
    comm.Allreduce(top_ids, counts, op=MPI.MAX)
    first = np.concatenate([[0], np.cumsum(counts)[:-1]])
    piece = _piece_path(path, rank)[0] if isinstance(path, str) and path.lower().endswith(".pvtu") else None

    def local() -> None:
        if failed is not None:
            raise failed
        cell_arrays = []
        for n in sorted(layouts):
            for _name, _conn, _fams, fields, _groups in blocks:
                if n in fields and fields[n].shape[1:] != layouts[n]:
                    raise InternalError(f"the field {n!r} has different shapes on different blocks or ranks")
            cell_arrays.append((n, np.concatenate([fields[n] if n in fields else np.full((len(fams),) + tuple(layouts[n]), np.nan)
                                                   for name, conn, fams, fields, groups in blocks])
                                if blocks else np.zeros((0,) + tuple(layouts[n]))))
        def cat(xs, dt):
            return np.concatenate(xs).astype(dt) if xs else np.zeros(0, dt)

        cell_arrays.append((_cells.FAMILY, cat([b[2] for b in blocks], np.int64)))
        cell_arrays.append(("GlobalCellIds", cat([dmesh.cell_ids[b[0]].astype(np.int64) + first[_cells.TYPE_ORDER.index(b[0])]
                                                  for b in blocks], np.int64)))
        ghost_cells = cat([dmesh.ghosts[b[0]] for b in blocks], np.uint8)
        cell_arrays.append(("vtkGhostType", ghost_cells))
        # A node only ghost elements use belongs to another rank.
        used = np.zeros(len(coords), dtype=np.uint8)
        for name, conn, _fams, _fields, _groups in blocks:
            g = dmesh.ghosts[name]
            for flag, rows in ((1, np.flatnonzero(g)), (2, np.flatnonzero(~g))):
                if len(rows):
                    nodes = _flat_nodes(name, _select(name, conn, rows)).astype(np.int64)
                    used[nodes] = np.maximum(used[nodes], flag)
        point_arrays = [("GlobalNodeIds", dmesh.node_ids.astype(np.int64)), ("vtkGhostType", (used == 1).astype(np.uint8))]
        assert piece is not None
        _write_vtu_piece(piece, coords, blocks, cell_arrays, point_arrays)
        if rank == 0:
            lines = ['<?xml version="1.0"?>\n<VTKFile type="PUnstructuredGrid" version="1.0" byte_order="LittleEndian" '
                     'header_type="UInt64">\n<PUnstructuredGrid GhostLevel="0">\n<PPointData>\n'
                     '<PDataArray type="Int64" Name="GlobalNodeIds"/>\n<PDataArray type="UInt8" Name="vtkGhostType"/>\n'
                     '</PPointData>\n<PCellData>\n']
            for n, a in cell_arrays:
                vtk = {np.dtype(np.float64): "Float64", np.dtype(np.int64): "Int64", np.dtype(np.uint8): "UInt8"}[a.dtype]
                nc = int(np.prod(a.shape[1:])) if a.ndim > 1 else 1
                comps = f' NumberOfComponents="{nc}"' if nc != 1 else ""
                lines.append(f'<PDataArray type="{vtk}" Name="{_xml(n)}"{comps}/>\n')
            lines.append('</PCellData>\n<PPoints>\n<PDataArray type="Float64" NumberOfComponents="3"/>\n</PPoints>\n')
            for r in range(size):
                lines.append(f'<Piece Source="{_xml(_piece_path(path, r)[1])}"/>\n')
            lines.append("</PUnstructuredGrid>\n</VTKFile>\n")
            tmp = f"{path}.tmp{os.getpid()}"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write("".join(lines))
            os.replace(tmp, path)

    try:
        _collective(comm, local)
    except InternalError:
        for p in (piece, path if rank == 0 and piece else None):
            if p and os.path.exists(p):
                try:
                    os.unlink(p)
                except OSError:
                    pass
        raise


def read(comm: Any, path: str) -> DistMesh:
    """Reads a .pvtu collection in parallel: the pieces are shared out among the ranks in
    order, each rank reading only its own. Global ids come from GlobalNodeIds / GlobalCellIds
    when the pieces carry them (cell ids counted per element type otherwise), ghost marks from
    vtkGhostType."""
    rank, size = comm.Get_rank(), comm.Get_size()

    def index() -> list[str]:
        if rank != 0:
            return []
        import xml.etree.ElementTree as ET

        try:
            root = ET.parse(path).getroot()
        except ET.ParseError as e:
            raise InternalError(f"invalid XML in the .pvtu index: {e}") from None
        except OSError as e:
            raise InternalError(f"{e.strerror}: {path!r}") from None
        if root.tag != "VTKFile" or root.get("type") != "PUnstructuredGrid":
            raise InternalError(f"Wrong vtk data type: {root.get('type') or 'none named'}")
        grid = root.find("PUnstructuredGrid")
        if grid is None:
            raise InternalError("the .pvtu index has no PUnstructuredGrid element")
        sources = [p.get("Source") or "" for p in grid.findall("Piece")]
        if any(not s for s in sources):
            raise InternalError("a piece of the .pvtu index has no Source")
        folder = os.path.dirname(path)
        return [s if os.path.isabs(s) else os.path.join(folder, s) for s in sources]

    sources = comm.bcast(_collective(comm, index), root=0)
    n = len(sources)
    mine = sources[rank * n // size:(rank + 1) * n // size]

    def load() -> list[tuple]:
        return [_zentra._read_vtu_piece(s) for s in mine]

    loaded = _collective(comm, load)
    has_nodes = comm.allreduce(any(p[1] is not None for p in loaded), op=_mpi().LOR)
    has_cells = comm.allreduce(any(bool(p[3]) for p in loaded), op=_mpi().LOR)
    pieces = []
    # Without ids in the files, pieces are numbered in order as the serial reader would.
    nn = sum(p[0].coords().shape[0] for p in loaded)
    node_first = int(_exscan(comm, np.array([nn]))[0])
    type_counts = np.zeros(len(_cells.TYPE_ORDER), dtype=np.int64)
    for p in loaded:
        for t, c in p[0].blocks().items():
            type_counts[_cells.TYPE_ORDER.index(t)] += len(c[1]) if isinstance(c, tuple) else len(c)
    cell_first = _exscan(comm, type_counts)
    at_node = node_first
    at_cell = cell_first.copy()
    for mesh, node_ids, _node_ghosts, cell_ids, cell_ghosts in loaded:
        coords, blocks = _parts_of(mesh)
        if node_ids is None:
            node_ids = np.arange(at_node, at_node + len(coords), dtype=U64)
            at_node += len(coords)
        out = []
        for name, conn, fams, fields, groups in blocks:
            k = _cells.TYPE_ORDER.index(name)
            ids = cell_ids.get(name) if has_cells else None
            if ids is None:
                ids = np.arange(at_cell[k], at_cell[k] + len(fams), dtype=U64)
            at_cell[k] += len(fams)
            g = cell_ghosts.get(name)
            ghosts = (g & 1).astype(bool) if g is not None else np.zeros(len(fams), dtype=bool)
            out.append((name, conn, fams, fields, groups, ids, ghosts))
        pieces.append(_Piece(coords, node_ids, out))
    # Without ids in the files the numbering above keeps each piece's nodes apart, as the
    # serial reader does.
    del has_nodes
    return _join(comm, pieces)
