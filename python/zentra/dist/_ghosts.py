"""Ghost layers around each rank's elements, and the halo exchange between owners and copies."""

from __future__ import annotations

import operator
from functools import partial
from typing import TYPE_CHECKING, Any, cast

import numpy as np

from .. import _cells, _zentra
from .._zentra import InternalError
from . import _node_fields
from ._build import _join, _strip
from ._checks import _comm_of_mesh, _consistent
from ._exchange import DIM, NO_NODE, U64, _agree, _collective, _fails_together, _mpi, _owner_of, _reply, _route, _sparse
from ._owners import _used_by_own
from ._pieces import _cut, _parts_of, _Piece, _renumber

if TYPE_CHECKING:
    from ._mesh import DistMesh

_BY = ("face", "node")


@_fails_together("add_ghost_layers", _comm_of_mesh)
def add_ghost_layers(dm: DistMesh, layers: int = 1, by: str = "face") -> DistMesh:
    """The distributed mesh with `layers` layers of ghost elements around each rank's own: the
    first holds the elements of other ranks sharing a face (by="face": a face of the highest
    dimension, elements of lower dimensions joining when their nodes all lie on the layer) or a
    node (by="node") with this rank's elements, each next one those sharing one with the layer
    before. Ghosts already held are dropped first; every repartition builds the layers again."""

    def check(comm: Any) -> int | None:
        try:
            k = operator.index(layers)
        except TypeError:
            raise TypeError(f"argument 'layers': expected int, got {type(layers).__name__}") from None
        if k < 0:
            raise ValueError(f"argument 'layers': expected a count of layers, got {k}")
        if by not in _BY:
            raise ValueError(f"argument 'by': expected 'face' or 'node', got {by!r}")
        return _consistent(dm, "dm")

    comm = _agree(_comm_of_mesh(dm), check, [(layers, "every rank must pass the same number of layers"),
                                             (by, "every rank must pass the same adjacency")],
                  "add_ghost_layers", "dm.comm")
    dm._owners()
    base = dm
    if comm.allreduce(any(bool(g.any()) for g in dm.ghosts.values()), op=_mpi().LOR):
        base = _collective(comm, lambda: _strip(dm))
    have = _collective(comm, lambda: dm.local.node_fields())
    out = _grow(base, operator.index(layers), by)
    # The nodes of the new layers take their node-field values from the ranks that hold them.
    return _node_fields.attach(out, _node_fields.carry(comm, dm.node_ids, have, out.node_ids))


def _touching(blocks: list[tuple], mark: np.ndarray) -> list[np.ndarray]:
    """The rows of each block whose elements use a marked node: one pass over the connectivity,
    where an index of node -> elements would sort it all."""
    out = []
    for _name, conn, fams, _, _ in blocks:
        if not len(fams):
            out.append(np.zeros(0, np.int64))
        elif isinstance(conn, tuple):
            data, ends = conn
            real = data != NO_NODE
            hit = np.zeros(len(data), dtype=bool)
            hit[real] = mark[data[real].astype(np.int64)]
            starts = np.concatenate([[0], ends[:-1].astype(np.int64)])
            sizes = ends.astype(np.int64) - starts
            any_ = np.zeros(len(fams), dtype=bool)
            nz = sizes > 0
            any_[nz] = np.logical_or.reduceat(hit, starts[nz])
            out.append(np.flatnonzero(any_))
        else:
            out.append(np.flatnonzero(mark[conn.astype(np.int64)].any(axis=1)) if conn.ndim == 2 and conn.shape[1]
                       else np.zeros(0, np.int64))
    return out


def _ranges(lo: np.ndarray, count: np.ndarray) -> np.ndarray:
    """The indices lo[i], lo[i] + 1, ..., lo[i] + count[i] - 1 of every i, one after the other."""
    count = np.asarray(count, dtype=np.int64)
    return np.repeat(np.asarray(lo, dtype=np.int64) - (np.cumsum(count) - count), count) + np.arange(int(count.sum()))


def _rowkey(rows: np.ndarray) -> np.ndarray:
    """Each row of 64-bit values as one opaque key that sorts and compares whole."""
    a = np.ascontiguousarray(rows.astype(U64, copy=False))
    return a.view(np.dtype((np.void, 8 * a.shape[1]))).reshape(-1)


def _holders(comm: Any, ids: np.ndarray, mask: np.ndarray, owner: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """For the nodes marked (used by this rank's elements and held elsewhere), the other ranks
    whose elements use them: (start of each local node's run, ranks), every node with a run."""
    rank = comm.Get_rank()
    rows = np.flatnonzero(mask)
    # Users of a node meet at its owner, itself a user: a rank talks to the ranks around it.
    recv, _ = _route(comm, owner[rows],
                     np.stack([ids[rows].view(np.int64), np.full(len(rows), rank, dtype=np.int64)], axis=1))
    # At each id's owner: every user of an id told of every other.
    pairs = np.zeros((0, 3), np.int64)
    if len(recv):
        order = np.lexsort((recv[:, 1], recv[:, 0]))
        s = recv[order]
        first = np.ones(len(s), dtype=bool)
        first[1:] = s[1:, 0] != s[:-1, 0]
        group = np.cumsum(first) - 1
        gstart = np.flatnonzero(first)
        gsize = np.diff(np.concatenate([gstart, [len(s)]]))
        rep = gsize[group]
        row_of = np.repeat(np.arange(len(s)), rep)
        within = np.arange(int(rep.sum())) - np.repeat(np.cumsum(rep) - rep, rep)
        partner = gstart[group[row_of]] + within
        keep = row_of != partner
        row_of, partner = row_of[keep], partner[keep]
        pairs = np.stack([s[row_of, 1], s[row_of, 0], s[partner, 1]], axis=1)
    told, _ = _route(comm, pairs[:, 0], pairs[:, 1:])
    by_id = np.argsort(ids, kind="stable")
    local = by_id[np.searchsorted(ids[by_id], told[:, 0].view(U64))] if len(told) else np.zeros(0, np.int64)
    order = np.lexsort((told[:, 1], local)) if len(told) else np.zeros(0, np.int64)
    start = np.searchsorted(local[order], np.arange(len(ids) + 1))
    return start, told[order, 1] if len(told) else np.zeros(0, np.int64)


class _Layers:
    """One rank's side of building ghost layers: what it answers others with (its own elements
    touching given nodes, each sent once), and what it collects (the pool of others' elements
    touching the nodes it holds, and the layers chosen from it)."""

    def __init__(self, dm: DistMesh, shared: np.ndarray | None):
        comm = dm.comm
        self.comm, self.rank = comm, comm.Get_rank()
        self.kind = type(dm)
        self.coords, self.blocks = _parts_of(dm.local)
        self.ids = dm.node_ids
        self.owner = dm.node_owner
        self.by_id = np.argsort(self.ids, kind="stable")
        self.cell_ids = [dm.cell_ids[b[0]] for b in self.blocks]
        used = _used_by_own(dm.local, {})
        marks = used & (shared.astype(bool) if shared is not None else np.zeros(len(self.ids), dtype=bool))
        self.hstart, self.hrank = _holders(comm, self.ids, marks, cast(np.ndarray, self.owner))
        self.sent: dict[int, list[np.ndarray]] = {}
        # Held node ids (sorted), and the pool: (source, piece, node owners, holder runs) each.
        self.held = np.sort(self.ids[used])
        self.pool: list[list[Any]] = []
        node_of = np.repeat(np.arange(len(self.ids)), np.diff(self.hstart))
        self.first_ask = {int(r): np.unique(self.ids[node_of[self.hrank == r]]) for r in np.unique(self.hrank)}

    def answer(self, src: int, asked: np.ndarray) -> Any:
        """This rank's elements touching the asked node ids that src has not had yet, as a piece
        with the owner and the users (this rank and the others) of each of its nodes."""
        pos = np.minimum(np.searchsorted(self.ids[self.by_id], asked), max(len(self.ids) - 1, 0))
        found = self.by_id[pos][self.ids[self.by_id[pos]] == asked] if len(self.ids) else np.zeros(0, np.int64)
        mark = np.zeros(len(self.ids), dtype=bool)
        mark[found] = True
        sent = self.sent.setdefault(src, [np.zeros(len(b[2]), dtype=bool) for b in self.blocks])
        chosen = []
        for b, r in enumerate(_touching(self.blocks, mark)):
            r = r[~sent[b][r]]
            sent[b][r] = True
            chosen.append(r)
        if not sum(len(c) for c in chosen):
            return None
        piece = _cut(self.coords, self.blocks, self.ids, chosen, self.cell_ids, None)
        local = self.by_id[np.searchsorted(self.ids[self.by_id], piece.node_ids)]
        lo = self.hstart[local]
        count = self.hstart[local + 1] - lo
        # Each node's run of users: this rank, then the others.
        ends = np.cumsum(count + 1)
        users = np.full(int(ends[-1]) if len(ends) else 0, self.rank, dtype=np.int64)
        users[_ranges(ends - count, count)] = self.hrank[_ranges(lo, count)]
        return piece.pack(), cast(np.ndarray, self.owner)[local], ends, users

    def take(self, got: list[tuple[int, Any]]) -> list[list[Any]]:
        """The pieces received in a round, added to the pool: [source, piece, owners, run ends,
        users, chosen rows per block (None until chosen)]."""
        new = []
        for src, item in got:
            if item is None:
                continue
            (meta, arrays), owner, ends, users = item
            new.append([src, _Piece.unpack(meta, arrays), owner, ends, users, None])
        self.pool.extend(new)
        return new

    def asks(self, layer: list[list[Any]]) -> dict[int, np.ndarray]:
        """The nodes the layer's elements bring that were not held, each asked of its users."""
        dest, nodes = [], []
        for _, piece, _, ends, users, rows in layer:
            # A piece's nodes come in its sender's order, not by id.
            mask = np.isin(piece.node_ids, _nodes_of(piece, rows))
            k = np.flatnonzero(mask & ~np.isin(piece.node_ids, self.held))
            starts = np.concatenate([[0], ends[:-1]]).astype(np.int64)
            count = ends[k] - starts[k]
            dest.append(users[_ranges(starts[k], count)])
            nodes.append(np.repeat(piece.node_ids[k], count))
        d = np.concatenate(dest) if dest else np.zeros(0, np.int64)
        n = np.concatenate(nodes) if nodes else np.zeros(0, U64)
        keep = d != self.rank
        d, n = d[keep], n[keep]
        out = {int(r): np.unique(n[d == r]) for r in np.unique(d)}
        return out

    def hold(self, layer: list[list[Any]]) -> None:
        add = [_nodes_of(piece, rows) for _, piece, _, _, _, rows in layer]
        if add:
            self.held = np.union1d(self.held, np.concatenate(add))


def _nodes_of(piece: _Piece, rows: list[np.ndarray]) -> np.ndarray:
    """The ids of the nodes the listed elements of a piece use."""
    return _cut(piece.coords, [(b[0], b[1], b[2], {}, {}) for b in piece.blocks], piece.node_ids, rows,
                [b[5] for b in piece.blocks], None).node_ids


def _round(comm: Any, me: _Layers, asks: dict[int, np.ndarray]) -> list[list[Any]]:
    """One exchange: the nodes asked of each rank, then the answers."""
    told = _sparse(comm, asks)
    replies = _collective(comm, lambda: {src: me.answer(src, ids) for src, ids in told})
    got = _sparse(comm, replies)
    return _collective(comm, lambda: me.take(got))


def _grow(dm: DistMesh, layers: int, by: str) -> DistMesh:
    """k layers of ghosts around a distributed mesh that has none (collective)."""
    comm = dm.comm
    size = comm.Get_size()
    owner = dm._owners()
    if size == 1 or layers == 0:
        out = type(dm)(comm, dm.local, dm.node_ids, dm.cell_ids, dm.ghosts, owner, layers)
        out._ghost_by = by
        return out
    top = dm._top_dim()
    shared = dm._shared_nodes()
    me = _collective(comm, lambda: _Layers(dm, shared))
    # Lower elements beside those of the highest dimension make face adjacency meaningless
    # when the highest is 0: points have no faces.
    faces = by == "face" and top > 0
    lower = faces and comm.allreduce(any(DIM[t] < top and len(v) for t, v in dm.cell_ids.items()), op=_mpi().LOR)
    previous: Any = None
    asks = me.first_ask
    for layer in range(1, layers + 1):
        _round(comm, me, asks)
        chosen: list[list[Any]] = _collective(comm, partial(_choose, me, previous, top, faces))
        previous = chosen
        # A layer empty everywhere leaves every later one empty: a count meaning "all" ends here.
        if not comm.allreduce(bool(chosen), op=_mpi().LOR):
            break
        if layer < layers or lower:
            asks = _collective(comm, partial(me.asks, chosen))
            _collective(comm, partial(me.hold, chosen))
    else:
        if lower:
            # Lower elements whose nodes all came with the last layer touch no node asked for
            # so far: one more round fetches them.
            _round(comm, me, asks)
            _collective(comm, partial(_lower_held, me, top))
    return _finish_layers(dm, me, _collective(comm, lambda: _assemble(dm, me)), layers, by)


def _lower_held(me: _Layers, top: int) -> None:
    """Adds to the layers the pool's elements below the highest dimension whose nodes are all
    held."""
    for p in me.pool:
        rows = _free_rows(p)
        done = p[5] if p[5] is not None else [np.zeros(0, np.int64) for _ in p[1].blocks]
        chosen = [r[_all_nodes_in(b[0], p[1], r, me.held)] if DIM[b[0]] < top and len(r) else np.zeros(0, np.int64)
                  for b, r in zip(p[1].blocks, rows)]
        p[5] = [np.union1d(d, c).astype(np.int64) for d, c in zip(done, chosen)]


def _choose(me: _Layers, previous: list[list[Any]] | None, top: int, faces: bool) -> list[list[Any]]:
    """The next layer from the pool: every element not chosen yet (by node), or those sharing a
    face with the layer before (elements of lower dimension: those whose nodes are all held once
    the layer is)."""
    rest = [p for p in me.pool if p[5] is None or any(len(r) < len(b[2]) for r, b in zip(p[5], p[1].blocks))]
    if not faces:
        layer = []
        for p in rest:
            free = _free_rows(p)
            p[5] = [np.arange(len(b[2])) for b in p[1].blocks]
            layer.append(p[:5] + [free])
        return layer
    # The elements of the pool not chosen yet beside those of the layer before (this rank's own
    # near the cuts for the first), as one mesh: its dual graph links them through faces.
    if previous is None:
        near = _near_cuts(me)
        before = [near] if near is not None else []
    else:
        before = [_sub_piece(p[1], p[5]) for p in previous]
    cand = [(p, _free_rows(p)) for p in rest]
    tagged = [_tag(b, True) for b in before] + [_tag(_sub_piece(p[1], rows), False) for p, rows in cand]
    linked = _linked_ids(me, tagged, top)
    layer = []
    for p, rows in cand:
        chosen = []
        for b, r in zip(p[1].blocks, rows):
            if DIM[b[0]] == top:
                hit = np.isin(b[5][r], linked.get(b[0], np.zeros(0, U64)))
                chosen.append(r[hit])
            else:
                chosen.append(np.zeros(0, np.int64))
        layer.append([p, chosen])
    lower = any(DIM[b[0]] < top and len(r) for p, _ in layer for b, r in zip(p[1].blocks, _free_rows(p)))
    held = np.union1d(me.held, np.concatenate(
        [_sub_piece(p[1], c).node_ids for p, c in layer]) if layer else np.zeros(0, U64)) if lower else me.held
    out = []
    for p, chosen in layer:
        rows = _free_rows(p)
        for i, b in enumerate(p[1].blocks):
            if lower and DIM[b[0]] < top and len(rows[i]):
                chosen[i] = rows[i][_all_nodes_in(b[0], p[1], rows[i], held)]
        done = p[5] if p[5] is not None else [np.zeros(0, np.int64) for _ in p[1].blocks]
        p[5] = [np.union1d(d, c).astype(np.int64) for d, c in zip(done, chosen)]
        if sum(len(c) for c in chosen):
            out.append(p[:5] + [chosen])
    return out


def _free_rows(p: list[Any]) -> list[np.ndarray]:
    """The rows of each block of a pool entry not chosen yet."""
    if p[5] is None:
        return [np.arange(len(b[2])) for b in p[1].blocks]
    return [np.setdiff1d(np.arange(len(b[2])), d) for b, d in zip(p[1].blocks, p[5])]


def _sub_piece(piece: _Piece, rows: list[np.ndarray]) -> _Piece:
    return _cut(piece.coords, [(b[0], b[1], b[2], b[3], b[4]) for b in piece.blocks], piece.node_ids, rows,
                [b[5] for b in piece.blocks], None)


def _tag(piece: _Piece, mark: bool) -> _Piece:
    return _Piece(piece.coords, piece.node_ids, [b[:6] + (np.full(len(b[2]), mark),) for b in piece.blocks])


def _near_cuts(me: _Layers) -> _Piece | None:
    """This rank's own elements touching a node another rank's elements use."""
    nodes = np.flatnonzero(np.diff(me.hstart) > 0)
    if not len(nodes):
        return None
    mark = np.zeros(len(me.ids), dtype=bool)
    mark[nodes] = True
    return _cut(me.coords, me.blocks, me.ids, _touching(me.blocks, mark), me.cell_ids, None)


def _linked_ids(me: _Layers, tagged: list[_Piece], top: int) -> dict[str, np.ndarray]:
    """The ids (per type) of the untagged elements of the highest dimension that share a face
    with a tagged one."""
    if not any(len(b[2]) for p in tagged for b in p.blocks):
        return {}
    joined = _join(me.kind, me.comm, tagged)
    coords, blocks = _parts_of(joined.local)
    tops = [b[0] for b in blocks if DIM[b[0]] == top]
    if not tops:
        return {}
    offsets, adjacent = _zentra._dual_graph(joined.local, top, top - 1)
    marks = np.concatenate([joined.ghosts[t] for t in tops])
    gids = np.concatenate([joined.cell_ids[t] for t in tops])
    types = np.concatenate([np.full(len(joined.cell_ids[t]), i) for i, t in enumerate(tops)])
    # CSR: offsets has one entry more than there are elements.
    owner = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets.astype(np.int64)))
    near = np.zeros(len(marks), dtype=bool)
    hit = marks[adjacent.astype(np.int64)] if len(adjacent) else np.zeros(0, dtype=bool)
    near[owner[hit]] = True
    near &= ~marks
    return {t: gids[near & (types == i)] for i, t in enumerate(tops)}


def _all_nodes_in(name: str, piece: _Piece, rows: np.ndarray, held: np.ndarray) -> np.ndarray:
    """Whether every node of each listed element of the block is among the held ids."""
    block = next(b for b in piece.blocks if b[0] == name)
    conn = block[1]
    inside = np.isin(piece.node_ids, held)
    if isinstance(conn, tuple):
        data, ends = conn
        e = ends.astype(np.int64)
        sizes = np.diff(np.concatenate([[0], e]))
        owner = np.repeat(np.arange(len(e)), sizes)
        real = data != NO_NODE
        bad = np.zeros(len(e), dtype=bool)
        bad[owner[real][~inside[data[real].astype(np.int64)]]] = True
        return ~bad[rows]
    return inside[conn[rows].astype(np.int64)].all(axis=1) if conn.ndim == 2 else np.ones(len(rows), dtype=bool)


def _assemble(dm: DistMesh, me: _Layers) -> Any:
    """The chosen ghosts as one piece (their nodes fused by id), with the owner of each of its
    nodes and the owner of each of its elements per type."""
    pieces, sources, owner_ids, owner_of = [], [], [], []
    for src, piece, owner, _, _, done in me.pool:
        if done is None or not sum(len(d) for d in done):
            continue
        pieces.append(_tag(_sub_piece(piece, done), True))
        sources.append(src)
        owner_ids.append(piece.node_ids)
        owner_of.append(owner)
    if not pieces:
        return None
    j = _join(me.kind, me.comm, pieces)
    oid, oown = np.concatenate(owner_ids), np.concatenate(owner_of)
    order = np.argsort(oid, kind="stable")
    node_owner = oown[order][np.searchsorted(oid[order], j.node_ids)]
    cell_owner = {t: np.concatenate([np.full(len(b[2]), s, dtype=np.int64) for p, s in zip(pieces, sources)
                                     for b in p.blocks if b[0] == t]) for t in j.cell_ids}
    return j, node_owner, cell_owner


def _finish_layers(dm: DistMesh, me: _Layers, got: Any, layers: int, by: str) -> DistMesh:
    """This rank's mesh with the ghosts appended: its nodes and elements keep their numbers (the
    owned nodes stay first), the ghosts' new nodes and elements follow."""
    comm = dm.comm
    rank = comm.Get_rank()

    def append() -> Any:
        owner = cast(np.ndarray, dm.node_owner)
        cell_owner = {t: np.full(len(v), rank, dtype=np.int64) for t, v in dm.cell_ids.items()}
        if got is None:
            return dm.local, dm.node_ids, dm.cell_ids, dm.ghosts, owner, cell_owner
        j, gowner, gcells = got
        gcoords, gblocks = _parts_of(j.local)
        by_id = np.argsort(dm.node_ids, kind="stable")
        pos = np.minimum(np.searchsorted(dm.node_ids[by_id], j.node_ids), max(len(by_id) - 1, 0))
        known = dm.node_ids[by_id[pos]] == j.node_ids if len(by_id) else np.zeros(len(j.node_ids), dtype=bool)
        where = np.where(known, by_id[pos] if len(by_id) else 0, 0).astype(np.int64)
        fresh = np.flatnonzero(~known)
        where[fresh] = len(dm.node_ids) + np.arange(len(fresh))
        own = {b[0]: b for b in me.blocks}
        ghost = {b[0]: b for b in gblocks}
        blocks, ids, marks, owners = [], {}, {}, {}
        for t in sorted(set(own) | set(ghost), key=_cells.TYPE_ORDER.index):
            parts = []
            if t in own:
                parts.append((dm.cell_ids[t], np.zeros(len(own[t][2]), dtype=bool), cell_owner[t]))
            if t in ghost:
                g = ghost[t]
                blocks.append((t, _renumber(t, g[1], lambda a: where[a.astype(np.int64)]), g[2], g[3], g[4]))
                parts.append((j.cell_ids[t], np.ones(len(g[2]), dtype=bool), gcells[t]))
            ids[t] = np.concatenate([p[0] for p in parts]).astype(U64)
            marks[t] = np.concatenate([p[1] for p in parts])
            owners[t] = np.concatenate([p[2] for p in parts])
        # The ghosts after the rank's own nodes and elements, in one pass of the core.
        mesh = _zentra._append_elements(dm.local, np.ascontiguousarray(gcoords[fresh]), blocks)
        return (mesh, np.concatenate([dm.node_ids, j.node_ids[fresh]]), ids, marks,
                np.concatenate([owner, gowner[fresh]]), owners)

    mesh, ids, cell_ids, marks, owner, cell_owner = _collective(comm, append)
    out = type(dm)(comm, mesh, ids, cell_ids, marks, owner, layers)
    out._ghost_by = by
    out._cell_owner = cell_owner
    return out


# ---------------------------------------------------------------------------------------------
# Halo exchange


_OPS = {"sum": np.add, "min": np.minimum, "max": np.maximum}


def scatter(dm: DistMesh, field: Any, op: str | None) -> Any:
    what = "DistMesh.scatter_forward" if op is None else "DistMesh.scatter_reverse"
    return _fails_together(what, _comm_of_mesh)(_scatter)(dm, field, op, what)


def _scatter(dm: DistMesh, field: Any, op: str | None, what: str) -> Any:
    node = not isinstance(field, str)

    def check(comm: Any) -> int | None:
        dim = _consistent(dm, "DistMesh")
        if op is not None and op not in _OPS:
            raise ValueError(f"argument 'op': expected 'sum', 'min' or 'max', got {op!r}")
        if node:
            if not isinstance(field, np.ndarray):
                raise TypeError(f"argument 'field': expected a field name or an array, got {type(field).__name__}")
            if field.ndim < 1 or len(field) != len(dm.node_ids):
                raise InternalError(f"the array has {len(field) if field.ndim else 0} rows, the local mesh "
                                    f"{len(dm.node_ids)} nodes")
            if field.dtype.kind not in "fiub":
                raise TypeError(f"argument 'field': expected a numeric array, got {field.dtype}")
        elif field not in dm.local.fields() and any(len(v) for v in dm.cell_ids.values()):
            raise InternalError(f"the local mesh has no field {field!r}")
        return dim

    comm = _agree(dm.comm, check, [(node, "every rank must pass a field name, or every rank an array"),
                                   (field if not node else 0, "every rank must pass the same field name"),
                                   (op, "every rank must pass the same op")], what, "DistMesh.comm")
    if node:
        owner = dm._owners()
        halo = _halo_of(dm, "node", lambda: (owner, _rowkey(dm.node_ids[:, None])))
        values = np.array(field, copy=True)
        return _exchange(comm, halo, values, op)
    halo = _halo_of(dm, "cell", lambda: _cell_owners(dm))
    coords, blocks = _collective(comm, lambda: _parts_of(dm.local))
    names = [b[0] for b in blocks]
    have = {b[0]: b[3][field] for b in blocks if field in b[3]}
    shape = _first_shape(comm, have)
    flat = np.concatenate([have[n] if n in have else np.full((len(b[2]),) + shape, np.nan) for n, b in zip(names, blocks)]) \
        if blocks else np.zeros((0,) + shape)
    flat = _exchange(comm, halo, flat, op)

    def rebuild() -> Any:
        out, at, values = [], 0, {}
        for n, c, f, fl, g in blocks:
            k = len(f)
            fl = dict(fl)
            if n in have:
                fl[field] = np.ascontiguousarray(flat[at:at + k])
                values[n] = fl[field].copy()
            at += k
            out.append((n, c, f, fl, g))
        return _zentra._mesh_from_parts(coords, out), values

    dm.local, values = _collective(comm, rebuild)
    return values


def _first_shape(comm: Any, have: dict[str, np.ndarray]) -> tuple:
    """The trailing shape of the field, the same on every rank (a rank without it takes the
    others')."""
    shapes = {tuple(v.shape[1:]) for v in have.values()}
    every = comm.allgather(sorted(shapes))
    known = {s for ss in every for s in ss}
    if len(known) > 1:
        from ._exchange import _agreed

        raise _agreed("the field has different shapes on different blocks or ranks")
    return known.pop() if known else ()


def _cell_owners(dm: DistMesh) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(owner rank, key, ghost mark) of each local element in block order, the key its type code
    and id."""
    comm = dm.comm
    rank, size = comm.Get_rank(), comm.Get_size()
    names = [t for t in _cells.TYPE_ORDER if t in dm.cell_ids]
    codes = np.concatenate([np.full(len(dm.cell_ids[t]), _cells.TYPE_ORDER.index(t), dtype=U64) for t in names]) \
        if names else np.zeros(0, U64)
    ids = np.concatenate([dm.cell_ids[t] for t in names]) if names else np.zeros(0, U64)
    ghost = np.concatenate([dm.ghosts[t] for t in names]) if names else np.zeros(0, bool)
    pairs = np.stack([codes, ids], axis=1)
    if dm._cell_owner is not None and set(dm._cell_owner) >= set(names):
        owner = np.concatenate([dm._cell_owner[t] for t in names]) if names else np.zeros(0, np.int64)
        return owner, _rowkey(pairs), ghost
    # Owners unknown (ghosts read from a file): each element's home by its id tells them.
    owner = np.full(len(ids), rank, dtype=np.int64)
    mine, asking = np.flatnonzero(~ghost), np.flatnonzero(ghost)
    told, _ = _route(comm, _owner_of(pairs[mine], size),
                     np.concatenate([pairs[mine].view(np.int64), np.full((len(mine), 1), rank)], axis=1))
    asked, how = _route(comm, _owner_of(pairs[asking], size), pairs[asking].view(np.int64))
    answer = np.full(len(asked), -1, dtype=np.int64)
    if len(told) and len(asked):
        known = _rowkey(told[:, :2])
        order = np.argsort(known, kind="stable")
        want = _rowkey(asked)
        pos = np.minimum(np.searchsorted(known[order], want), len(order) - 1)
        hit = known[order[pos]] == want
        answer[hit] = told[order[pos[hit]], 2]
    owner[asking] = _reply(comm, answer, how)
    return owner, _rowkey(pairs), ghost


def _halo_of(dm: DistMesh, kind: str, owners: Any) -> Any:
    """The exchange pattern of nodes or elements (kept on the mesh: partners are found once):
    for each partner, the local rows this rank sends (owned) and receives into (copies)."""
    comm = dm.comm
    stamp = (len(dm.node_ids), tuple((t, len(v)) for t, v in dm.cell_ids.items()))
    if comm.allreduce(dm._halo.get(kind, (None,))[0] == stamp, op=_mpi().LAND):
        return dm._halo[kind][1]
    rank = comm.Get_rank()
    got = owners()
    owner, key = got[0], got[1]
    # Ghost rows, where told: a ghost whose owner is this rank itself (pieces of a file read with
    # their ghosts, two to a rank) is a copy too, served by this rank's owned row of its key.
    ghost = got[2] if len(got) > 2 else np.zeros(len(owner), dtype=bool)
    copies = np.flatnonzero((owner != rank) | ghost)

    def asks() -> dict[int, np.ndarray]:
        if len(copies) and int(owner[copies].min()) < 0:
            raise InternalError("a ghost element has no owner on any rank")
        return {int(r): copies[owner[copies] == r] for r in np.unique(owner[copies])}

    recv_rows = _collective(comm, asks)
    told = _sparse(comm, {r: key[rows] for r, rows in recv_rows.items()})
    own = np.flatnonzero((owner == rank) & ~ghost)
    order = own[np.argsort(key[own], kind="stable")]

    def rows_of() -> dict[int, np.ndarray]:
        out = {}
        for src, k in told:
            pos = np.minimum(np.searchsorted(key[order], k), max(len(order) - 1, 0))
            if len(k) and (not len(order) or not (key[order[pos]] == k).all()):
                raise InternalError(f"rank {src} holds copies of {kind}s that this rank should own but does not hold")
            out[src] = order[pos]
        return out

    send_rows = _collective(comm, rows_of)
    halo = (send_rows, recv_rows)
    dm._halo[kind] = (stamp, halo)
    return halo


def _exchange(comm: Any, halo: Any, values: np.ndarray, op: str | None) -> np.ndarray:
    """Owners' rows to the copies (op None), or copies' rows combined into the owners' (op)."""
    MPI = _mpi()
    send_rows, recv_rows = halo
    if op is not None:
        send_rows, recv_rows = recv_rows, send_rows
    values = np.ascontiguousarray(values)
    out_bufs = {r: np.ascontiguousarray(values[rows]) for r, rows in send_rows.items()}
    in_bufs = {r: np.empty((len(rows),) + values.shape[1:], dtype=values.dtype) for r, rows in recv_rows.items()}
    requests = [comm.Irecv(buf.reshape(-1).view(np.uint8), source=r, tag=7200) for r, buf in in_bufs.items()]
    requests += [comm.Isend(buf.reshape(-1).view(np.uint8), dest=r, tag=7200) for r, buf in out_bufs.items()]
    MPI.Request.Waitall(requests)
    for r in sorted(in_bufs):
        if op is None:
            values[recv_rows[r]] = in_bufs[r]
        else:
            _OPS[op].at(values, recv_rows[r], in_bufs[r])
    return values
