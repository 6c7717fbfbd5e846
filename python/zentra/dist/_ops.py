"""The collective operations of a distributed mesh: true boundaries, global components, node
merging across ranks."""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from .. import _cells, _zentra
from .._zentra import InternalError, UMesh
from ._build import _finish
from ._checks import _comm_of_mesh, _matches_local
from ._exchange import (
    U64,
    _agree,
    _box,
    _collective,
    _exscan,
    _fails_together,
    _groups_of_rows,
    _mpi,
    _reply,
    _route,
)
from ._ghosts import _cell_owners, _halo_of
from ._ghosts import _exchange as _halo_exchange
from ._owners import _node_owners, _used_by_own
from ._pieces import _flat_nodes, _parts_of, _renumber, _select

if TYPE_CHECKING:
    from ._mesh import DistMesh


def _turned_like(name: str, conn: Any, reference: Any) -> Any:
    """The faces of conn, each as the reference lists the same face (its nodes, in any order)."""
    if isinstance(conn, tuple) or isinstance(reference, tuple):
        data, ends = reference
        starts = np.concatenate([[0], ends[:-1]]).astype(np.int64)
        turned = {tuple(sorted(data[a:b].tolist())): data[a:b] for a, b in zip(starts, ends.astype(np.int64))}
        cdata, cends = conn
        cstarts = np.concatenate([[0], cends[:-1]]).astype(np.int64)
        pieces = [turned[tuple(sorted(cdata[a:b].tolist()))] for a, b in zip(cstarts, cends.astype(np.int64))]
        return (np.concatenate(pieces).astype(U64) if pieces else cdata, cends)
    if len(conn) == 0:
        return conn
    width = conn.shape[1]
    key = np.sort(reference, axis=1)
    want = np.sort(conn, axis=1)
    as_rows = np.dtype([("", U64)] * width)
    ref_keys = np.ascontiguousarray(key).view(as_rows).ravel()
    order = np.argsort(ref_keys, kind="stable")
    at = np.searchsorted(ref_keys[order], np.ascontiguousarray(want).view(as_rows).ravel())
    return reference[order[at]]


@_fails_together("DistMesh.boundaries", _comm_of_mesh)
def boundaries(dm: DistMesh, outward: bool = False) -> DistMesh:
    """The true boundary of the distributed mesh (faces of the elements of the highest
    dimension that exactly one element has, over all ranks), as a DistMesh on the same nodes;
    with outward, each face turned out of the element holding it, as UMesh.boundaries_outward."""
    def check(comm: Any) -> int | None:
        if not isinstance(outward, bool):
            raise TypeError(f"argument 'outward': expected bool, got {type(outward).__name__}")
        return _matches_local(dm, "DistMesh")

    comm = _agree(dm.comm, check, [(outward, "every rank must pass the same outward flag")], "DistMesh.boundaries",
                  "DistMesh.comm")
    top, (_, faces, names, keys, owners, inter, _) = _collective(comm, dm._checked_top(lambda m, d: m.boundaries(d)))
    allk = dm._padded_keys(keys)[inter]
    held = np.concatenate([owners[n][2].astype(np.int64) for n in names]) if names else np.zeros(0, np.int64)
    # A face is boundary when one element of all ranks holds it. Only interface faces may be held
    # elsewhere: their holder counts add up at the key's owner.
    payload = np.concatenate([allk.view(np.int64), held[inter, None]], axis=1)
    recv, how = _route(comm, dm._homes(allk), payload)
    order, starts = _groups_of_rows(recv[:, :-1])
    total = np.add.reduceat(recv[order, -1], starts) if len(starts) else np.zeros(0, np.int64)
    single = np.zeros(len(recv), dtype=np.uint8)
    group = np.repeat(np.arange(len(starts)), np.diff(np.concatenate([starts, [len(recv)]])))
    single[order] = total[group] == 1
    keep = held == 1
    keep[inter] &= _reply(comm, single, how).astype(bool)
    coords, blocks = _parts_of(faces)
    # A kept face is held by one local element: the local mesh's outward boundary lists it too
    # (asked for only where faces are kept, so a rank without elements of that dimension has none).
    reference: dict[str, Any] = {}
    if outward and top > 0 and keep.any():
        reference = {b[0]: b[1] for b in _parts_of(dm.local.boundaries_outward(top, top - 1))[1]}
    out: list[tuple] = []
    ids: dict[str, np.ndarray] = {}
    at = 0
    counts_by_type = {}
    # The marks run over the face blocks in the order their keys were made, which need not be
    # the order the mesh lists its blocks in (a boundary of triangles and quadrangles).
    by_name = {b[0]: b for b in blocks}
    for name in names:
        _, conn, fams, _fields, _groups = by_name[name]
        k = keep[at:at + len(fams)]
        at += len(fams)
        rows = np.flatnonzero(k)
        kept = _select(name, conn, rows)
        if name in reference:
            kept = _turned_like(name, kept, reference[name])
        out.append((name, kept, fams[rows], {}, {}))
        counts_by_type[name] = len(rows)
    # Face ids count each type on from the lower ranks' faces of it: one prefix sum over all types.
    first = _exscan(comm, np.array([counts_by_type.get(t, 0) for t in _cells.TYPE_ORDER], dtype=np.int64))
    for t, n in counts_by_type.items():
        at = first[_cells.TYPE_ORDER.index(t)]
        ids[t] = np.arange(at, at + n, dtype=U64)
    local_mesh = _zentra._mesh_from_parts(coords, out)
    # The same nodes: the same owners, and the same order.
    return type(dm)(comm, local_mesh, dm.node_ids, ids, None, dm.node_owner, 0)


@_fails_together("DistMesh.connected_components", _comm_of_mesh)
def connected_components(dm: DistMesh) -> dict[str, np.ndarray]:
    """Global component labels (int64) of the local elements of the highest dimension, linked
    through shared faces: one dict entry per type of that dimension, the same label on every
    rank for one component, labels numbered 0, 1, ... in order of the lowest rank and local
    component holding a piece of each. Ghost elements take their owner's label."""
    comm = _agree(dm.comm, lambda c: _matches_local(dm, "DistMesh"), (), "DistMesh.connected_components",
                  "DistMesh.comm")

    def probe(m: UMesh, d: int | None) -> None:
        m.connected_components(d)

    step = dm._checked_top(probe)

    def local() -> Any:
        top, faces = step()
        return top, faces, _zentra._component_labels(faces[0], top, top - 1)

    top, (owned, faces, names, keys, owners, inter, rows), (labels, ncomp) = _collective(comm, local)
    allk = dm._padded_keys(keys)
    base = int(_exscan(comm, np.array([ncomp]))[0])
    # Each interface face carries the global vertex (rank's first + local label) of its owner.
    vert = np.zeros(len(allk), dtype=np.int64)
    at = 0
    code_names = {i: t for i, t in enumerate(_cells.TYPE_ORDER)}
    for name, k in zip(names, keys):
        otype, oindex, _ = owners[name]
        lab = np.zeros(len(otype), dtype=np.int64)
        for code in np.unique(otype).tolist():
            m = otype == code
            lab[m] = labels[code_names[code]][oindex[m].astype(np.int64)].astype(np.int64)
        vert[at:at + len(k)] = base + lab
        at += len(k)
    # Only interface faces may join pieces of other ranks.
    allk, vert = allk[inter], vert[inter]
    payload = np.concatenate([allk.view(np.int64), vert[:, None]], axis=1) if len(allk) else np.zeros((0, allk.shape[1] + 1), np.int64)
    recv, _ = _route(comm, dm._homes(allk), payload)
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
    # Many faces join the same two pieces: each pair once.
    if len(edges):
        edges = np.unique(np.sort(edges, axis=1), axis=0)
    mine = _component_numbers(comm, base, ncomp, edges)
    out = {}
    for t, lab in labels.items():
        full = np.full(len(dm.ghosts[t]), -1, dtype=np.int64)
        full[rows[t]] = mine[lab.astype(np.int64)]
        out[t] = full
    return _ghost_labels(dm, out)


def _ghost_labels(dm: DistMesh, out: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """Ghost elements take their owner's label through the elements' halo exchange (partners
    found once and kept on the mesh)."""
    comm = dm.comm
    if not comm.allreduce(any(bool(g.any()) for g in dm.ghosts.values()), op=_mpi().LOR):
        return out
    halo = _halo_of(dm, "cell", lambda: _cell_owners(dm))
    names = [t for t in _cells.TYPE_ORDER if t in dm.cell_ids]
    flat = np.concatenate([out[t] if t in out else np.zeros(len(dm.cell_ids[t]), np.int64) for t in names]) \
        if names else np.zeros(0, np.int64)
    flat = _halo_exchange(comm, halo, flat, None)
    at = 0
    for t in names:
        n = len(dm.cell_ids[t])
        if t in out:
            g = dm.ghosts[t]
            out[t][g] = flat[at:at + n][g]
        at += n
    return out


def _lowest_labels(comm: Any, label: np.ndarray, ends: np.ndarray, owner: Callable[[np.ndarray], np.ndarray],
                   index: Callable[[np.ndarray], np.ndarray]) -> tuple[np.ndarray, Callable]:
    """The lowest vertex of the connected piece of each of this rank's vertices (label, at first
    the vertices themselves) of a graph whose edges (ends, in pairs) lie on any rank; owner
    gives the rank holding a vertex, index its row there. Labels only ever fall to a neighbour's
    or a label's label (hooking, then shortcutting), so no rank holds more than its own vertices
    and edges. Also returns the look-up of any vertex's value in a table of the owners' rows."""
    MPI = _mpi()

    def ask(v: np.ndarray, table: np.ndarray) -> np.ndarray:
        recv, how = _route(comm, owner(v), v)
        return _reply(comm, table[index(recv)], how)

    while True:
        before = label.copy()
        low = ask(ends, label).reshape(-1, 2).min(axis=1)
        hook, _ = _route(comm, owner(ends), np.stack([ends, np.repeat(low, 2)], axis=1))
        np.minimum.at(label, index(hook[:, 0]), hook[:, 1])
        label = np.minimum(label, ask(label, label))
        if not comm.allreduce(bool((label != before).any()), op=MPI.LOR):
            return label, ask


# Interface graphs of at most this many edges over all ranks are gathered whole on every rank.
_SMALL_GRAPH = 1 << 20


def _component_numbers(comm: Any, base: int, count: int, edges: np.ndarray) -> np.ndarray:
    """The component of each of this rank's vertices (numbered from base) of a graph whose edges
    lie on any rank, components numbered 0, 1, ... in order of their lowest vertex."""
    MPI = _mpi()
    counts = np.empty(comm.Get_size(), dtype=np.int64)
    comm.Allgather(np.array([edges.size], dtype=np.int64), counts)
    if counts.sum() <= 2 * _SMALL_GRAPH:
        # A small graph (pieces of components meeting at the cuts): every rank takes all of it
        # and settles it alone, in three collectives whatever the number of rounds hooking takes.
        ends = np.empty(int(counts.sum()), dtype=np.int64)
        comm.Allgatherv(np.ascontiguousarray(edges, dtype=np.int64).reshape(-1),
                        [ends, counts, np.concatenate([[0], np.cumsum(counts)[:-1]]), MPI.INT64_T])
        verts, low = (a.view(np.int64) for a in _zentra._lowest_of_classes(ends.view(U64)))
        # Each class is numbered by its lowest vertex, less the vertices below it that are not
        # the lowest of theirs.
        merged = np.sort(verts[low != verts])
        mine = np.arange(base, base + count, dtype=np.int64)
        at = np.minimum(np.searchsorted(verts, mine), max(len(verts) - 1, 0))
        root = np.where(verts[at] == mine, low[at], mine) if len(verts) else mine
        return root - np.searchsorted(merged, root)
    # The labels live in even shares of the vertex numbers (rank r: r*total//size onwards), so
    # that any rank finds a vertex's by arithmetic, with no table of every rank's first.
    total = int(comm.allreduce(count, op=MPI.SUM))
    size, rank = comm.Get_size(), comm.Get_rank()
    lo, hi = rank * total // size, (rank + 1) * total // size

    def owner(v: np.ndarray) -> np.ndarray:
        return ((v + 1) * size - 1) // max(total, 1)

    label, ask = _lowest_labels(comm, np.arange(lo, hi, dtype=np.int64), edges.reshape(-1).astype(np.int64),
                                owner, lambda v: v - lo)
    roots = label == np.arange(lo, hi)
    first = int(_exscan(comm, np.array([roots.sum()]))[0])
    number = np.full(hi - lo, -1, dtype=np.int64)
    number[roots] = first + np.arange(int(roots.sum()))
    return ask(np.arange(base, base + count, dtype=np.int64), ask(label, number))


# ---------------------------------------------------------------------------------------------
# Node merging across ranks


def _tolerance(eps: Any) -> float:
    try:
        e = float(eps)
    except (TypeError, ValueError):
        raise TypeError(f"argument 'eps': must be real number, not {type(eps).__name__}") from None
    if e != e:
        raise InternalError("the tolerance eps is NaN: no distance is within it or beyond it")
    return e


@_fails_together("DistMesh.merge_nodes", _comm_of_mesh)
def merge_nodes(dm: DistMesh, eps: Any) -> DistMesh:
    tolerance: list[float] = []

    def check(comm: Any) -> int | None:
        tolerance.append(_tolerance(eps))
        return _matches_local(dm, "DistMesh")

    try:
        given = float(eps)
    except Exception:  # noqa: BLE001 - reported by the check
        given = eps
    # One eps for all: the clusters of one rank's nodes are settled on others.
    comm = _agree(dm.comm, check, [(given, "every rank must pass the same eps")], "DistMesh.merge_nodes",
                  "DistMesh.comm")
    eps = tolerance[0]
    MPI = _mpi()
    size = comm.Get_size()
    coords = np.asarray(dm.local.coords())
    dim = coords.shape[1] if coords.ndim == 2 else 0

    d = comm.allreduce(dim if len(coords) else -1, op=MPI.MAX)

    def uses() -> Any:
        if d in (0, 1) or d > 3:
            probe = UMesh(np.zeros((2, d)))
            probe.add_regular_block("SEG2", np.array([[0, 1]], dtype=U64))
            probe.merge_nodes(eps)
        owned, _ = dm._owned()
        used = np.zeros(len(coords), dtype=bool)
        for name, conn in owned.blocks().items():
            used[_flat_nodes(name, conn).astype(np.int64)] = True
        # Without ghosts, what any element uses is what the own ones use.
        ghosted = any(bool(g.any()) for g in dm.ghosts.values())
        return used, (_used_by_own(dm.local, {}) if ghosted else used.copy())

    used, used_any = _collective(comm, uses)
    own_used = used.copy()
    if d < 0:
        none = np.zeros(0, U64)
        return _redirect(dm, (none, none), none, none, np.zeros((0, 0)))
    # The serial merge walks used nodes by ascending id; a node is used when some rank uses it.
    # A point with a non-finite coordinate is within eps of nothing.
    finite = np.isfinite(coords).all(axis=1) if len(coords) else np.zeros(0, dtype=bool)
    used &= finite
    # Every finite node takes part, used or not: two ranks holding one id then share its cell,
    # so a node whose cell no other rank comes near is this rank's alone.
    held = finite
    lo, hi = _box(comm, coords[held] if len(coords) else np.zeros((0, d)), d)
    # Only what lies near another rank's nodes is settled across ranks: coarse cells (of at least
    # 2·eps, about eight nodes each) that no other rank's nodes come near keep their nodes home.
    total = comm.allreduce(int(held.sum()), op=MPI.SUM)
    extent = float((hi - lo).max(initial=0.0))
    # The cell's side comes from the box's volume over its nodes (over the axes it spans): from the
    # longest side alone, a long box would have cells as wide as its cross-section.
    wide = (hi - lo)[(hi - lo) > 0]
    per = float(np.exp((np.log(wide).sum() - np.log(max(1.0, total / 8))) / len(wide))) if len(wide) else 0.0
    coarse = max(2 * abs(eps), per, extent * 2.0**-40, 1e-300)
    cells = np.floor((coords[held] - lo) / coarse).astype(np.int64) if len(coords) else np.zeros((0, d), np.int64)
    # Every rank finds the same grid from the same box: no node's cell lies past it.
    top = np.floor((hi - lo) / coarse).astype(np.int64) + 1
    near_other = np.zeros(len(coords), dtype=bool)
    near_other[held] = _contested(comm, cells, top)
    del cells

    def local_walk() -> Any:
        # Pieces of this rank's points chained within eps: one touching a contested node goes
        # across ranks whole; the others are walked here.
        rows = np.flatnonzero(used)
        pts = coords if len(rows) == len(coords) else coords[rows]
        lab = _zentra._eps_clusters(np.ascontiguousarray(pts), eps).astype(np.int64) \
            if len(rows) and d in (2, 3) else np.arange(len(rows))
        del pts
        away = np.zeros(len(rows), dtype=bool)
        away[lab[near_other[rows]]] = True
        away = away[lab]
        size_of = np.bincount(lab, minlength=len(lab))
        home = rows[~away & (size_of[lab] > 1)]
        moved, into = _walk(dm.node_ids[home], coords[home], eps)
        return rows[away], (moved, into)

    going, local_moves = _collective(comm, local_walk)
    ids = dm.node_ids[going]
    pts = coords[going] if len(coords) else np.zeros((0, d))
    # The buckets are the coarse cells: of at least 2·eps, and wide against eps, so that few nodes
    # lie within eps of another bucket (buckets of 2·eps would take every node 2^d times).
    width = coarse

    def bucket_of(p: np.ndarray) -> np.ndarray:
        return np.floor((p - lo) / width).astype(np.int64) if len(p) else np.zeros((0, d), np.int64)

    cell = bucket_of(pts)
    splitters = _key_splitters(comm, _morton_keys(cell, top)[0], size)

    def rank_of(bucket: np.ndarray) -> np.ndarray:
        return _home_of(splitters, bucket, top)

    # Bucket ranks: a node goes to its bucket's rank and to every neighbouring bucket within eps.
    rows, dests = [], []
    for shift in np.ndindex(*(3,) * d):
        off = np.array(shift) - 1
        near = np.ones(len(pts), dtype=bool)
        # An infinite eps makes one bucket of everything (its sides are not numbers: no neighbour).
        with np.errstate(invalid="ignore"):
            for a in range(d):
                if off[a] == -1:
                    near &= pts[:, a] - (lo[a] + cell[:, a] * width) <= abs(eps)
                elif off[a] == 1:
                    near &= (lo[a] + (cell[:, a] + 1) * width) - pts[:, a] <= abs(eps)
        sel = np.flatnonzero(near)
        c = cell[sel] + off
        rows.append(np.concatenate([ids[sel, None].view(np.int64), pts[sel].view(np.int64),
                                    np.full((len(sel), 1), 0 if not off.any() else 1)], axis=1))
        dests.append(rank_of(c))
    payload = np.concatenate(rows) if rows else np.zeros((0, d + 2), np.int64)
    dest = np.concatenate(dests) if dests else np.zeros(0, np.int64)
    del rows, dests
    recv, _ = _route(comm, dest, payload)
    del payload, dest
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
    del recv
    # A node's every neighbour within eps reaches its home bucket, so the pieces of points chained
    # within eps here hold every pair within eps: their union over the ranks is the clusters.
    if len(rid) and d in (2, 3):
        lab = _zentra._eps_clusters(rpts, eps).astype(np.int64)
        size_of = np.bincount(lab, minlength=len(lab))
        near = home & (size_of[lab] > 1)
        linked = np.flatnonzero(lab != np.arange(len(lab)))
        edges = np.stack([linked, lab[linked]], axis=1)
    else:
        near = np.zeros(len(rid), dtype=bool)
        edges = np.zeros((0, 2), np.int64)
    # What became of the nodes sent across, and of those only ghosts use here (their owners
    # settled them); a node is asked of its home bucket's rank, found from its place.
    ghost_only = ~used & used_any & finite
    del used_any
    asked = np.unique(np.concatenate([going, np.flatnonzero(ghost_only)]))
    asked_home = rank_of(bucket_of(coords[asked] if len(asked) else np.zeros((0, d))))
    got_ids, into, into_xyz = _settled_ids(comm, rid, rpts, rank_of(bucket_of(rpts)), near, edges, eps,
                                           dm.node_ids[asked], asked_home, d)
    # Another rank may hold a node only where its cell is contested, or where it went across (its
    # representative may now be held elsewhere): their owners are settled at the home of their
    # place; a node of no place (not finite) at a rank chosen from its id.
    meet = near_other.copy()
    meet[asked] = True
    return _redirect(dm, local_moves, got_ids, into, into_xyz, (meet, lambda p: rank_of(bucket_of(p)), own_used))


def _contested(comm: Any, cells: np.ndarray, top: np.ndarray) -> np.ndarray:
    """One mark per row of cells (coarse cells of this rank's nodes, below top along each axis):
    whether a node of another rank lies in that cell or one beside it. Asked level by level of
    an octree over the coarse cells, from about eight cells per rank down to the cells
    themselves: at each level, every rank tells the home (by place) of each cell its remaining
    nodes reach (theirs and the neighbours) and learns whether another rank reaches it too. A
    node whose cell only its rank reaches is near no other rank's node (cells beside each other
    stay beside each other or meet when coarsened), so it is asked no further: only what lies
    near the interfaces (or in pieces that overlap) goes on to the finer levels."""
    MPI = _mpi()
    rank, size = comm.Get_rank(), comm.Get_size()
    d = len(top)
    out = np.zeros(len(cells), dtype=bool)
    if size == 1 or not comm.allreduce(len(cells) > 0, op=MPI.LOR):
        return out
    level = 0
    while np.prod(((top - 1) >> level) + 1, dtype=np.float64) > 8 * size:
        level += 1
    shifts = np.array(list(np.ndindex(*(3,) * d)), dtype=np.int64) - 1
    centre = (len(shifts) - 1) // 2
    live = np.arange(len(cells))
    for s in range(level, -1, -1):
        if not comm.allreduce(len(live) > 0, op=MPI.LOR):
            return out
        top_s = ((top - 1) >> s) + 1
        occupied, inverse = _distinct_cells(cells, live, s, top_s)
        reach, at = np.unique((occupied[:, None, :] + shifts[None]).reshape(-1, d), axis=0, return_inverse=True)
        splitters = _key_splitters(comm, _morton_keys(occupied, top_s)[0], size)
        told, how = _route(comm, _home_of(splitters, reach, top_s),
                           np.concatenate([reach, np.full((len(reach), 1), rank)], axis=1))
        # At the home: whether the ranks reaching a cell are more than one (its lowest and
        # highest differ).
        key = _rows_key(told[:, :d])
        order = np.argsort(key, kind="stable")
        k = key[order]
        first = np.ones(len(k), dtype=bool)
        first[1:] = k[1:] != k[:-1]
        starts = np.flatnonzero(first)
        by = told[order, d]
        several = np.zeros(len(told), dtype=np.uint8)
        if len(starts):
            shared = np.minimum.reduceat(by, starts) != np.maximum.reduceat(by, starts)
            several[order] = shared[np.cumsum(first) - 1]
        back = _reply(comm, several, how)
        mine = back[at.reshape(-1)[centre::len(shifts)]] if len(occupied) else np.zeros(0, np.uint8)
        live = live[mine[inverse.reshape(-1)] != 0]
    out[live] = True
    return out


def _distinct_cells(cells: np.ndarray, live: np.ndarray, s: int, top: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The distinct cells of the live rows at the level s (cells >> s, below top along each
    axis) and the row of each among them: by one integer per cell where the level's cells can
    be counted in one, so that no row of coordinates is copied for every node."""
    d = cells.shape[1]
    if not len(live):
        return np.zeros((0, d), np.int64), np.zeros(0, np.int64)
    if np.prod(top, dtype=np.float64) >= 2.0**62:
        occupied, inverse = np.unique(cells[live] >> s, axis=0, return_inverse=True)
        return occupied, inverse.reshape(-1)
    every = len(live) == len(cells)
    key = (cells[:, 0] if every else cells[live, 0]) >> s
    for a in range(1, d):
        key *= int(top[a])
        key += (cells[:, a] if every else cells[live, a]) >> s
    distinct, inverse = np.unique(key, return_inverse=True)
    del key
    occupied = np.empty((len(distinct), d), dtype=np.int64)
    for a in range(d - 1, -1, -1):
        occupied[:, a] = distinct % int(top[a])
        distinct //= int(top[a])
    return occupied, inverse.reshape(-1)


def _key_splitters(comm: Any, keys: np.ndarray, size: int) -> np.ndarray:
    """size - 1 keys that cut the keys of all ranks into ranges of about equal counts: from an even
    sample of each rank's keys, weighted by how many it stands for. A cell's home is the range of
    its Morton key, so that cells near each other meet at the same or nearby ranks, and the ranges
    follow where the nodes are, not the box, which a mesh may fill little of (a shell, a diagonal
    beam). A few thousand samples in all place the cuts well within a percent of their share; on
    many ranks each gives fewer, so that what every rank receives stays about 40 kB."""
    per = max(4, min(64, 4096 // size))
    s = np.sort(keys)
    mine = np.zeros(per + 1, dtype=np.int64)
    if len(s):
        mine[:per] = s[np.linspace(0, len(s) - 1, per).astype(np.int64)]
    mine[per] = len(s)
    every = np.empty((size, per + 1), dtype=np.int64)
    comm.Allgather(mine, every)
    held = every[every[:, per] > 0]
    if len(held) == 0:
        return np.zeros(size - 1, dtype=np.int64)
    vals = held[:, :per].reshape(-1)
    weights = np.repeat(held[:, per] / per, per)
    order = np.argsort(vals, kind="stable")
    cum = np.cumsum(weights[order])
    at = np.searchsorted(cum, cum[-1] * np.arange(1, size) / size)
    return vals[order][np.minimum(at, len(vals) - 1)]


def _home_of(splitters: np.ndarray, cells: np.ndarray, top: np.ndarray) -> np.ndarray:
    """The rank at home for each cell: the range of _key_splitters its Morton key falls in."""
    return np.searchsorted(splitters, _morton_keys(cells, top)[0], side="right").astype(np.int64)


def _morton_keys(cells: np.ndarray, top: np.ndarray) -> tuple[np.ndarray, int]:
    """The Morton key of each cell (clipped to the box of top cells along each axis; an axis joins
    the interleaving once the bits left are within its own) and the box's last cell's, the
    highest."""
    d = len(top)
    c = np.clip(cells, 0, top - 1)
    last = np.asarray(top, dtype=np.int64) - 1
    bits = [int(b).bit_length() for b in last]
    # Coarser where the keys would not fit: the home only has to be the same on every rank.
    shift = 0
    while sum(max(b - shift, 0) for b in bits) > 62:
        shift += 1
    c, last = c >> shift, last >> shift
    bits = [max(b - shift, 0) for b in bits]
    key = np.zeros(len(c), dtype=np.int64)
    kmax = 0
    for b in range(max(bits, default=0) - 1, -1, -1):
        for a in range(d):
            if bits[a] > b:
                key = (key << 1) | ((c[:, a] >> b) & 1)
                kmax = (kmax << 1) | ((int(last[a]) >> b) & 1)
    # Keys grow with every coordinate, so the box's last cell has the highest.
    return key, kmax


def _rows_key(rows: np.ndarray) -> np.ndarray:
    """Rows of int64 as opaque keys that sort and compare whole."""
    a = np.ascontiguousarray(rows, dtype=np.int64)
    return a.view(np.dtype((np.void, 8 * a.shape[1]))).reshape(-1)


# A node across ranks is named by its home rank and its row there: rank << _ROW_BITS | row.
_ROW_BITS = 40


def _settled_ids(comm: Any, rid: np.ndarray, rpts: np.ndarray, rhome: np.ndarray, near: np.ndarray,
                 edges: np.ndarray, eps: float, ask: np.ndarray, ask_home: np.ndarray,
                 d: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """What becomes of the asked ids: each cluster (rid/rpts[near] at their home rank rhome,
    linked by the edges, pairs of rows of rid) gathers on the home rank of its lowest member by
    name, which runs the serial walk on it; the ids merged away are then looked up at their
    homes (ask_home): (the asked ids that move, the id each becomes, its coordinates). Every
    exchange is with the ranks at home near this rank's nodes."""
    rank = comm.Get_rank()
    mask = (1 << _ROW_BITS) - 1

    def owner(v: np.ndarray) -> np.ndarray:
        return v >> _ROW_BITS

    # The names of the linked nodes homed elsewhere, from their homes (rid is sorted).
    ends = np.unique(edges.reshape(-1))
    away = ends[rhome[ends] != rank]
    got, how = _route(comm, rhome[away], rid[away].view(np.int64))
    named = _reply(comm, (rank << _ROW_BITS) | np.searchsorted(rid, got.view(U64)).astype(np.int64), how)
    name = (rank << _ROW_BITS) | np.arange(len(rid), dtype=np.int64)
    name[away] = named
    label, _ = _lowest_labels(comm, (rank << _ROW_BITS) | np.arange(len(rid), dtype=np.int64),
                              name[edges.reshape(-1)], owner, lambda v: v & mask)
    ids, pts = rid[near], rpts[near]
    rows = np.concatenate([ids[:, None].view(np.int64), pts.view(np.int64), np.full((len(ids), 1), rank)], axis=1)
    cluster, _ = _route(comm, owner(label[near]), rows)
    # Clusters lie further than eps apart: one walk over all of them is the walk over each.
    cids, cpts = cluster[:, 0].view(U64), np.ascontiguousarray(cluster[:, 1:1 + d]).view(np.float64)
    moved, into = _walk(cids, cpts, eps)
    order = np.argsort(cids)
    xyz = cpts[order[np.searchsorted(cids[order], into)]] if len(into) else np.zeros((0, d))
    # Each node merged away is told to its home (the rank its row came from), where its every
    # holder asks.
    homes = cluster[order[np.searchsorted(cids[order], moved)], -1]
    told, _ = _route(comm, homes, np.concatenate([np.stack([moved, into], axis=1).view(np.int64),
                                                  xyz.reshape(-1, d).view(np.int64)], axis=1))
    order = np.argsort(told[:, 0].view(U64))
    gone = told[order, 0].view(U64)
    asked, how = _route(comm, ask_home, ask.view(np.int64))
    asked = asked.view(U64)
    pos = np.minimum(np.searchsorted(gone, asked), max(len(gone) - 1, 0))
    hit = gone[pos] == asked if len(gone) else np.zeros(len(asked), dtype=bool)
    answer = np.zeros((len(asked), 1 + d), dtype=np.int64)
    answer[:, 0] = -1
    if len(gone):
        answer[hit] = told[order[pos[hit]], 1:]
    back = _reply(comm, answer, how)
    moves = back[:, 0] != -1
    return ask[moves], back[moves, 0].view(U64), np.ascontiguousarray(back[moves, 1:]).view(np.float64)


def _walk(ids: np.ndarray, pts: np.ndarray, eps: float) -> tuple[np.ndarray, np.ndarray]:
    """The serial merge, in id order, of the given nodes: the ids merged away and the id each
    becomes."""
    if not len(ids):
        return np.zeros(0, U64), np.zeros(0, U64)
    order = np.argsort(ids)
    ids, pts = ids[order], np.ascontiguousarray(pts[order])
    m = UMesh(pts)
    m.add_regular_block("VERTEX", np.arange(len(ids), dtype=U64).reshape(-1, 1))
    merged = np.asarray(m.merge_nodes(eps).blocks()["VERTEX"]).reshape(-1).astype(np.int64)
    moved = merged != np.arange(len(ids))
    return ids[moved], ids[merged[moved]]


def _redirect(dm: DistMesh, local_moves: tuple[np.ndarray, np.ndarray], moved: np.ndarray, into: np.ndarray,
              into_xyz: np.ndarray,
              shared: tuple[np.ndarray, Callable[[np.ndarray], np.ndarray], np.ndarray] | None = None) -> DistMesh:
    """The mesh with its nodes redirected: those merged here (local_moves: ids, and the id of a
    local node each becomes) and those settled across ranks (moved -> into, whose coordinates come along and are
    added as nodes where this rank lacks them). shared: the nodes other ranks may hold (a mark
    per node), the rank where a node's holders meet, from its coordinates, and the nodes this
    rank's own elements use; None: any node may be held elsewhere, its holders meet at a rank
    chosen by hash."""
    comm = dm.comm

    def local() -> Any:
        ids = dm.node_ids
        new_ids = ids.copy()
        for src, dst in (local_moves, (moved, into)):
            if len(src):
                order = np.argsort(src)
                pos = np.minimum(np.searchsorted(src[order], ids), len(src) - 1)
                hit = src[order][pos] == ids
                new_ids[hit] = dst[order][pos[hit]]
        # A representative absent here comes with its coordinates.
        need, first = np.unique(into, return_index=True)
        fresh = ~np.isin(need, ids)
        own = shared[2] if shared is not None else np.zeros(len(ids), dtype=bool)
        if not fresh.any() and np.array_equal(new_ids, ids):
            # Nothing changes here: a copy of the piece, without taking it apart.
            return copy.copy(dm.local), ids.copy(), own.copy()
        coords, blocks = _parts_of(dm.local)
        all_ids = np.concatenate([ids, need[fresh]])
        d = coords.shape[1] if coords.ndim == 2 else 0
        all_coords = np.concatenate([coords, into_xyz[first[fresh]].reshape(-1, d)]) if fresh.any() else coords
        order = np.argsort(all_ids, kind="stable")
        target = order[np.searchsorted(all_ids[order], new_ids)]
        del coords, order, new_ids
        uses = np.zeros(len(all_ids), dtype=bool)
        uses[target[own]] = True
        # The arrays are this call's own copies: a block of rows is renumbered in place, a slice at
        # a time, so that no second connectivity is made.
        for i, (n, c, f, fl, g) in enumerate(blocks):
            if isinstance(c, tuple):
                blocks[i] = (n, _renumber(n, c, lambda a: target[a.astype(np.int64)]), f, fl, g)
                continue
            flat = c.reshape(-1)
            for at in range(0, len(flat), 1 << 18):
                flat[at:at + (1 << 18)] = target[flat[at:at + (1 << 18)].astype(np.int64)]
        return _zentra._mesh_from_parts(np.ascontiguousarray(all_coords), blocks), all_ids, uses

    mesh, all_ids, used = _collective(comm, local)
    owner = None
    if shared is not None and comm.Get_size() > 1:
        marks, meet_at, _ = shared
        xyz = np.asarray(mesh.coords())
        fin = np.isfinite(xyz).all(axis=1) if xyz.ndim == 2 else np.zeros(len(all_ids), dtype=bool)
        # The representatives added here are held where they came from too.
        maybe = np.concatenate([marks, np.ones(len(all_ids) - len(marks), dtype=bool)])
        maybe &= fin
        meet = np.zeros(len(all_ids), dtype=np.int64)
        meet[maybe] = meet_at(xyz[maybe])
        owner = _node_owners(comm, all_ids, used, maybe.astype(U64), meet)
        if comm.allreduce(bool((~fin).any()), op=_mpi().LOR):
            owner = np.where(fin, owner, _node_owners(comm, all_ids, used, (~fin).astype(U64)))
    return _finish(type(dm), comm, mesh, all_ids, dm.cell_ids, dm.ghosts, node_owner=owner, ghost_level=dm.ghost_level,
                   by=dm._ghost_by, cell_owner=dm._cell_owner)
