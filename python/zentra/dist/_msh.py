"""Reading one binary Gmsh 4.1 file in parallel with no root, as _ranges does a .vtu: rank 0 reads
the small parts (the format, the physical names, the entities, the headers of the node and element
blocks, stepping over their rows by their declared sizes) into a plain layout; each rank then
reads a contiguous range of the element rows and a contiguous range of the node rows. Node tags
may be sparse: a node is found by its tag at the rank its tag hashes to, where the ranks left the
tags of the node rows they read (a rendezvous), so that no rank holds every node. The mesh is the
one UMesh.read makes of the file, gathered. Data views ($NodeData, $ElementData) are read by
ranges too: each rank reads an even share of a view's rows and sends each row to the rank whose
share of the node or element rows holds it. Files in other layouts (ASCII, 2.2) are read whole on
rank 0 and distributed; so is a file the scan finds fault with, which the whole reader then names."""

from __future__ import annotations

import mmap
import os
import re
import struct
from typing import Any

import numpy as np

from .. import _cells, _zentra
from .._zentra import InternalError
from ._exchange import U64, _collective, _mpi, _owner_of, _reply, _route
from ._ranges import _at_nodes, _distinct, _held_rows, _index_in, _mesh_of, _placed, _pread

_SPACE = b" \t\r\n"
_NONE = np.uint64(2**64 - 1)
# A gap of up to this many rows is read through: one call instead of two.
_GAP = 64


class _Bad(Exception):
    """What the scan cannot follow: the whole reader reads the file (or says why it cannot)."""


class _Scan:
    def __init__(self, mm: Any):
        self.mm = mm
        self.at = 0

    def space(self) -> None:
        mm, n = self.mm, len(self.mm)
        while self.at < n and mm[self.at] in _SPACE:
            self.at += 1

    def token(self) -> bytes:
        self.space()
        end = self.at
        n = len(self.mm)
        while end < n and self.mm[end] not in _SPACE:
            end += 1
        tok = self.mm[self.at:end]
        self.at = end
        return bytes(tok)

    def line_break(self) -> None:
        if self.mm[self.at:self.at + 1] == b"\r":
            self.at += 1
        if self.mm[self.at:self.at + 1] == b"\n":
            self.at += 1

    def unpack(self, fmt: str) -> tuple:
        size = struct.calcsize(fmt)
        if self.at + size > len(self.mm):
            raise _Bad
        out = struct.unpack_from(fmt, self.mm, self.at)
        self.at += size
        return out

    def skip(self, nbytes: int) -> None:
        if nbytes < 0 or self.at + nbytes > len(self.mm):
            raise _Bad
        self.at += nbytes

    def end(self, name: str) -> None:
        if self.token() != b"$End" + name.encode():
            raise _Bad


def probe(path: str) -> dict[str, Any] | None:
    """The layout of a binary 4.1 file, or None when it is to be read whole."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as e:
        raise InternalError(f"{e.strerror}: {path!r}") from None
    try:
        if os.fstat(fd).st_size == 0:
            return None
        with mmap.mmap(fd, 0, prot=mmap.PROT_READ) as mm:
            try:
                return _layout(_Scan(mm))
            except (_Bad, struct.error, ValueError, IndexError, KeyError):
                return None
    finally:
        os.close(fd)


def _layout(s: _Scan) -> dict[str, Any] | None:
    if s.token() != b"$MeshFormat" or s.token() != b"4.1" or s.token() != b"1":
        return None
    sz = int(s.token())
    if sz not in (4, 8):
        return None
    s.line_break()
    one = bytes(s.mm[s.at:s.at + 4])
    order = "<" if one == struct.pack("<i", 1) else ">" if one == struct.pack(">i", 1) else None
    if order is None:
        return None
    s.skip(4)
    s.end("MeshFormat")
    q = "Q" if sz == 8 else "I"
    size_t = order + q
    names: dict[tuple[int, int], str] = {}
    phys: dict[tuple[int, int], list[int]] = {}
    nodes = elements = None
    space_dim = 3
    views: list[dict[str, Any]] = []
    while True:
        s.space()
        if s.at >= len(s.mm):
            break
        tok = s.token()
        if len(tok) < 2 or tok[:1] != b"$":
            return None
        name = tok[1:].decode("latin-1")
        if name == "PhysicalNames":
            end = s.mm.find(b"$EndPhysicalNames", s.at)
            if end < 0:
                return None
            text = bytes(s.mm[s.at:end]).decode("utf-8", "replace")
            s.at = end
            count, _, rest = text.strip().partition("\n")
            rows = re.findall(r'(-?\d+)\s+(-?\d+)\s+"([^"\n]*)"', rest)
            if len(rows) != int(count):
                return None
            for d, t, n in rows:
                if not 0 <= int(d) <= 3:
                    return None
                names[(int(d), int(t))] = n
            s.end(name)
        elif name == "Entities":
            s.line_break()
            num = s.unpack(order + q * 4)
            for d in range(4):
                for _ in range(num[d]):
                    (tag,) = s.unpack(order + "i")
                    s.skip(8 * (3 if d == 0 else 6))
                    (np_,) = s.unpack(size_t)
                    phys.setdefault((d, tag), []).extend(s.unpack(order + "i" * np_))
                    if d > 0:
                        (nb,) = s.unpack(size_t)
                        s.skip(4 * nb)
            s.end(name)
        elif name == "Nodes":
            if nodes is not None:
                return None
            s.line_break()
            blocks, total, _, _ = s.unpack(order + q * 4)
            nodes = []
            row = 0
            for _ in range(blocks):
                dim, _, parametric = s.unpack(order + "iii")
                (count,) = s.unpack(size_t)
                if not 0 <= dim <= 3 or parametric not in (0, 1):
                    return None
                tags = s.at
                s.skip(count * sz)
                stride = 8 * (3 + (dim if parametric else 0))
                nodes.append((row, count, tags, s.at, stride))
                s.skip(count * stride)
                row += count
            if row != total:
                return None
            s.end(name)
        elif name == "Elements":
            if elements is not None:
                return None
            s.line_break()
            blocks, total, _, _ = s.unpack(order + q * 4)
            elements = []
            row = 0
            for _ in range(blocks):
                dim, entity, code = s.unpack(order + "iii")
                (count,) = s.unpack(size_t)
                t = _cells.TYPE_OF_GMSH.get(code)
                k = _cells.NUM_NODES[t] if t is not None else None
                if t is None or k is None or _cells.DIM[t] != dim or entity < 0:
                    return None
                elements.append((row, count, s.at, t, entity, k))
                s.skip(count * (k + 1) * sz)
                row += count
            if row != total:
                return None
            s.end(name)
        elif name == "ZentraSpaceDimension":
            space_dim = int(s.token())
            if not 1 <= space_dim <= 3:
                return None
            s.end(name)
        elif name in ("NodeData", "ElementData"):
            view = _view_header(s)
            if view is None:
                return None
            view["kind"] = name
            views.append(view)
            s.end(name)
        elif name == "PartitionedEntities" or name.startswith("End"):
            return None
        else:
            end = b"$End" + name.encode()
            at = s.at
            while True:
                at = s.mm.find(end, at)
                if at < 0:
                    return None
                after = at + len(end)
                if s.mm[at - 1] in _SPACE and (after == len(s.mm) or s.mm[after] in _SPACE):
                    break
                at += 1
            s.at = at + len(end)
    if nodes is None or elements is None:
        return None

    def group_name(d: int, p: int) -> str:
        return names.get((d, p), f"{d}:{p}")

    groups: dict[int, dict[str, set[int]]] = {}
    for (d, tag), ps in phys.items():
        for p in ps:
            groups.setdefault(d, {}).setdefault(group_name(d, p), set()).add(tag)
    # A group goes to the blocks of its dimension holding an element of its entities, or to every
    # block of its dimension when none does.
    held: dict[str, set[int]] = {}
    for _, count, _, t, entity, _ in elements:
        if count:
            held.setdefault(t, set()).add(entity)
    on_type: dict[str, dict[str, list[int]]] = {t: {} for t in held}
    for d, by_name in groups.items():
        for gname, fams in by_name.items():
            all_d = [t for t in held if _cells.DIM[t] == d]
            holders = [t for t in all_d if held[t] & fams] or all_d
            for t in holders:
                on_type[t][gname] = sorted(fams)
    return {"order": order, "size": sz, "space_dim": space_dim, "nodes": nodes, "elements": elements,
            "num_nodes": sum(b[1] for b in nodes), "num_elements": sum(b[1] for b in elements), "groups": on_type,
            "views": views}


_INT = re.compile(rb"-?[0-9]+")
_REAL = re.compile(rb"[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?|[-+]?(inf|infinity|nan)", re.IGNORECASE)


def _view_header(s: _Scan) -> dict[str, Any] | None:
    """A data view's tags (name, step, components, count) and where its rows start, the scan
    left past them; None for anything the whole reader is to judge (no name, a count out of range,
    more rows than the file holds, a token of another form)."""
    def count() -> int:
        tok = s.token()
        if not tok.isdigit():
            raise _Bad
        return int(tok)

    strings = []
    for _ in range(count()):
        s.space()
        if s.mm[s.at:s.at + 1] != b'"':
            return None
        end = s.at + 1
        while end < len(s.mm) and s.mm[end] not in b'"\n':
            end += 1
        if end >= len(s.mm) or s.mm[end] != ord('"'):
            return None
        strings.append(bytes(s.mm[s.at + 1:end]).decode("utf-8"))
        s.at = end + 1
    for _ in range(count()):
        if not _REAL.fullmatch(s.token()):
            return None
    ints = [0, 1, 0]
    for i in range(count()):
        tok = s.token()
        if not _INT.fullmatch(tok) or not -2**63 <= int(tok) < 2**63:
            return None
        if i < 3:
            ints[i] = int(tok)
    step, comps, n = ints
    if not strings or not 0 < comps <= 4096 or n < 0:
        return None
    s.line_break()
    at = s.at
    s.skip(n * (4 + 8 * comps))
    return {"name": strings[0], "step": step, "components": comps, "count": n, "at": at}


class MshRanges:
    """Reads rows of a binary 4.1 file by its layout (see probe)."""

    def __init__(self, path: str, layout: dict[str, Any]):
        self.path = path
        self.layout = layout
        self.int = np.dtype(layout["order"] + ("u8" if layout["size"] == 8 else "u4"))
        self.f64 = np.dtype(layout["order"] + "f8")
        self.node_firsts = np.array([b[0] for b in layout["nodes"]], dtype=np.int64)

    def _node_runs(self, rows: np.ndarray):
        """Runs of the listed node rows (ascending) within one block: (block, slice of rows)."""
        if not len(rows):
            return
        block = np.searchsorted(self.node_firsts, rows, side="right") - 1
        cut = np.flatnonzero((np.diff(rows) > _GAP) | (np.diff(block) != 0)) + 1
        for s, e in zip(np.concatenate([[0], cut]).tolist(), np.concatenate([cut, [len(rows)]]).tolist()):
            yield self.layout["nodes"][int(block[s])], s, e

    def node_tags(self, fd: int, rows: np.ndarray) -> np.ndarray:
        """The tags of the listed node rows (ascending)."""
        out = np.empty(len(rows), dtype=U64)
        for (first, _, tags, _, _), s, e in self._node_runs(rows):
            lo, hi = int(rows[s]) - first, int(rows[e - 1]) - first + 1
            raw = _pread(fd, tags + lo * self.int.itemsize, (hi - lo) * self.int.itemsize, self.path)
            out[s:e] = np.frombuffer(raw, dtype=self.int)[rows[s:e] - first - lo]
        return out

    def coords_of(self, fd: int, rows: np.ndarray) -> np.ndarray:
        """The coordinates of the listed node rows (ascending), in the file's space dimension."""
        out = np.empty((len(rows), 3))
        for (first, _, _, xyz, stride), s, e in self._node_runs(rows):
            lo, hi = int(rows[s]) - first, int(rows[e - 1]) - first + 1
            raw = _pread(fd, xyz + lo * stride, (hi - lo) * stride, self.path)
            out[s:e] = np.frombuffer(raw, dtype=self.f64).reshape(hi - lo, stride // 8)[rows[s:e] - first - lo, :3]
        d = self.layout["space_dim"]
        return out if d == 3 else np.ascontiguousarray(out[:, :d])

    def view_rows(self, fd: int, view: dict[str, Any], lo: int, hi: int) -> tuple[np.ndarray, np.ndarray]:
        """Rows lo..hi-1 of a data view: their tags, and their values (rows, components)."""
        c = view["components"]
        row = np.dtype([("tag", self.layout["order"] + "i4"), ("values", self.f64, (c,))])
        raw = _pread(fd, view["at"] + lo * row.itemsize, (hi - lo) * row.itemsize, self.path) if hi > lo else b""
        rows = np.frombuffer(raw, dtype=row)
        return rows["tag"].astype(np.int64), rows["values"].astype(np.float64).reshape(hi - lo, c)

    def elements_of(self, fd: int, first: int, last: int) -> dict[str, list]:
        """The element rows first..last-1, by type in file order: tags, node tags (our node
        order), entities; and under None the tags in file order."""
        by_type: dict[Any, list] = {None: []}
        for row, count, at, t, entity, k in self.layout["elements"]:
            lo, hi = max(first, row), min(last, row + count)
            if lo >= hi:
                continue
            width = (k + 1) * self.int.itemsize
            raw = _pread(fd, at + (lo - row) * width, (hi - lo) * width, self.path)
            rows = np.frombuffer(raw, dtype=self.int).reshape(hi - lo, k + 1)
            conn = rows[:, 1:]
            if t in _cells.FROM_GMSH:
                conn = conn[:, _cells.FROM_GMSH[t]]
            tags = rows[:, 0].astype(U64)
            by_type.setdefault(t, []).append((tags, conn.astype(U64), np.full(hi - lo, entity, dtype=U64)))
            by_type[None].append(tags)
        return by_type


def _everywhere(comm: Any, ok: bool) -> bool:
    return bool(comm.allreduce(ok, op=_mpi().LAND))


def _no_repeats(comm: Any, tags: np.ndarray, what: str) -> np.ndarray:
    """(tag, row) pairs gathered at the ranks their tags hash to, sorted by tag; a tag listed
    twice fails (collective)."""
    size = comm.Get_size()
    got, _ = _route(comm, _owner_of(tags[:, :1], size), tags)

    def table() -> np.ndarray:
        s = got[np.argsort(got[:, 0], kind="stable")]
        twice = np.flatnonzero(s[1:, 0] == s[:-1, 0])
        if len(twice):
            raise InternalError(f"MSH file, ${what}: the {what[:-1].lower()} tag {int(s[twice[0], 0])} is listed twice")
        return s

    return _collective(comm, table)


def _by_tag(comm: Any, known: np.ndarray, tags: np.ndarray) -> np.ndarray:
    """The rows of the tags in the (tag, row) table that _no_repeats left at the tags' ranks;
    _NONE for a tag the table does not hold."""
    asked, how = _route(comm, _owner_of(tags.reshape(-1, 1), comm.Get_size()), tags.reshape(-1, 1))

    def answer() -> np.ndarray:
        if not len(known):
            return np.full(len(asked), _NONE, dtype=U64)
        pos = np.minimum(np.searchsorted(known[:, 0], asked[:, 0]), len(known) - 1)
        return np.where(known[pos, 0] == asked[:, 0], known[pos, 1], _NONE).astype(U64)

    return _reply(comm, _collective(comm, answer), how)


def _field_names(views: list[dict[str, Any]]) -> list[str]:
    """What each view is called as a field: steps of one name as name, name@1, ... in step order
    (file order among equal steps), as the whole reader names them."""
    by: dict[tuple[str, str], list[int]] = {}
    for i, v in enumerate(views):
        by.setdefault((v["kind"], v["name"]), []).append(i)
    out = [""] * len(views)
    for (_, name), idx in by.items():
        for step, i in enumerate(sorted(idx, key=lambda i: views[i]["step"])):
            out[i] = name if step == 0 else f"{name}@{step}"
    return out


class _Views:
    """The data views of a file, each rank holding an even share of each view's rows."""

    def __init__(self, comm: Any, src: MshRanges, fd: int):
        rank, size = comm.Get_rank(), comm.Get_size()
        self.comm = comm
        self.views = src.layout["views"]
        self.names = _field_names(self.views)
        self.rows = []
        for v in self.views:
            lo, hi = rank * v["count"] // size, (rank + 1) * v["count"] // size
            self.rows.append((lo, *src.view_rows(fd, v, lo, hi)))

    def positive(self) -> None:
        for v, (lo, tags, _) in zip(self.views, self.rows):
            bad = np.flatnonzero(tags <= 0)
            if len(bad):
                at = v["at"] + (lo + int(bad[0])) * (4 + 8 * v["components"]) + 4
                raise InternalError(f"MSH file, ${v['kind']} at byte {at}: the tag {int(tags[bad[0]])} is not positive")

    def settled(self, kind: str, rows_of: Any, total: int) -> list[tuple[str, int, np.ndarray, np.ndarray]]:
        """Each view of the kind as (field name, components, table, set): the values of this
        rank's even share of the `total` rows (NaN where the view gives none; of the rows a view
        lists twice, the later), from the rows' tags (rows_of: tags -> rows, _NONE when unknown)."""
        comm, size = self.comm, self.comm.Get_size()
        rank = comm.Get_rank()
        first, last = rank * total // size, (rank + 1) * total // size
        firsts = np.arange(size, dtype=np.int64) * total // size
        what = {"NodeData": ("node", "Nodes"), "ElementData": ("element", "Elements")}[kind]
        out = []
        for v, name, (lo, tags, values) in zip(self.views, self.names, self.rows):
            if v["kind"] != kind:
                continue
            rows = rows_of(tags.astype(U64))

            def unknown(v: dict[str, Any] = v, rows: np.ndarray = rows, tags: np.ndarray = tags) -> None:
                bad = np.flatnonzero(rows >= U64(total))
                if len(bad):
                    raise InternalError(f"MSH file, ${kind}: the view \"{v['name']}\" names the {what[0]} "
                                        f"{int(tags[bad[0]])}, which ${what[1]} does not list")

            _collective(comm, unknown)
            rows = rows.astype(np.int64)
            c = v["components"]
            payload = np.concatenate([rows[:, None], lo + np.arange(len(rows), dtype=np.int64)[:, None],
                                      values.view(np.int64)], axis=1)
            got, _ = _route(comm, np.searchsorted(firsts, rows, side="right") - 1, payload)
            got = got[np.lexsort((got[:, 1], got[:, 0]))]
            later = np.ones(len(got), dtype=bool)
            later[:-1] = got[1:, 0] != got[:-1, 0]
            got = got[later]
            table = np.full((last - first, c), np.nan)
            table[got[:, 0] - first] = np.ascontiguousarray(got[:, 2:]).view(np.float64)
            given = np.zeros(last - first, dtype=bool)
            given[got[:, 0] - first] = True
            out.append((name, c, table, given))
        return out


def read_msh_ranges(comm: Any, path: str, partitioner: str) -> Any:
    """A binary 4.1 .msh file read by every rank in part (see the module's note), then partitioned."""
    from . import _node_fields
    from ._mesh import distribute

    rank, size = comm.Get_rank(), comm.Get_size()
    layout = comm.bcast(_collective(comm, lambda: probe(path) if rank == 0 else None), root=0)
    if layout is None:
        whole = _collective(comm, lambda: _zentra.UMesh.read(path) if rank == 0 else None)
        return distribute(comm, whole, 0, partitioner)
    src = MshRanges(path, layout)
    nn, ne = layout["num_nodes"], layout["num_elements"]
    e0, e1 = rank * ne // size, (rank + 1) * ne // size
    n0, n1 = rank * nn // size, (rank + 1) * nn // size
    fd = _collective(comm, lambda: os.open(path, os.O_RDONLY))
    try:
        def rows_read() -> tuple:
            by_type = src.elements_of(fd, e0, e1)
            my_tags = src.node_tags(fd, np.arange(n0, n1, dtype=np.int64))
            if (my_tags == 0).any():
                raise InternalError("MSH file, $Nodes: the node tag 0 (tags start at 1)")
            return by_type, my_tags

        by_type, my_tags = _collective(comm, rows_read)
        views = _collective(comm, lambda: _Views(comm, src, fd))
        _collective(comm, views.positive)
        kinds = {v["kind"] for v in layout["views"]}
        identity = _everywhere(comm, bool((my_tags == np.arange(n0 + 1, n1 + 1, dtype=U64)).all()))
        # Element tags 1..n in file order need no field.
        file_tags = by_type.pop(None)
        file_tags = np.concatenate(file_tags) if file_tags else np.zeros(0, U64)
        dense = _everywhere(comm, bool((file_tags == np.arange(e0 + 1, e1 + 1, dtype=U64)).all()))
        if not dense:
            element_rows = _no_repeats(comm, np.stack([file_tags, np.arange(e0, e1, dtype=U64)], axis=1), "Elements")
        del file_tags
        conn_tags = [c for t in _cells.TYPE_ORDER for _, c, _ in by_type.get(t, [])]
        want = _collective(comm, lambda: _distinct(np.concatenate([c.reshape(-1) for c in conn_tags])).astype(U64)
                           if conn_tags else np.zeros(0, U64))
        if identity:
            rows_of_want = want - U64(1)
        else:
            node_rows = _no_repeats(comm, np.stack([my_tags, np.arange(n0, n1, dtype=U64)], axis=1), "Nodes")
            rows_of_want = _by_tag(comm, node_rows, want)
        del my_tags

        def missing() -> None:
            bad = np.flatnonzero(rows_of_want >= U64(nn))
            if not len(bad):
                return
            tag = want[bad[0]]
            for t in _cells.TYPE_ORDER:
                for tg, c, _ in by_type.get(t, []):
                    hit = np.flatnonzero((c == tag).any(axis=1))
                    if len(hit):
                        raise InternalError(f"MSH file, $Elements: the element {int(tg[hit[0]])} names the node "
                                            f"{int(tag)}, which $Nodes does not list")

        _collective(comm, missing)
        # The rows of distinct tags are distinct; they ascend with the tags only for tags 1..n.
        used_sorted = rows_of_want.astype(np.int64) if identity else np.sort(rows_of_want.astype(np.int64))
        nodes = _held_rows(comm, used_sorted, nn)
        coords = _collective(comm, lambda: src.coords_of(fd, nodes))
    finally:
        os.close(fd)
    # Element views go with the rows their reader holds, so that they travel with the elements.
    view_fields: dict[str, dict[str, np.ndarray]] = {}
    if "ElementData" in kinds:
        def element_rows_of(t: np.ndarray) -> np.ndarray:
            return np.where(t <= U64(ne), t - U64(1), _NONE) if dense else _by_tag(comm, element_rows, t)

        kind = np.zeros(e1 - e0, dtype=np.int64)
        for row, count, _, t, _, _ in layout["elements"]:
            lo, hi = max(e0, row), min(e1, row + count)
            kind[max(lo - e0, 0):max(hi - e0, 0)] = _cells.TYPE_ORDER.index(t)
        for name, c, table, given in views.settled("ElementData", element_rows_of, ne):
            # A view is a field of each type it names an element of, on every rank.
            touched = np.zeros(len(_cells.TYPE_ORDER), dtype=np.uint8)
            touched[kind[given]] = 1
            comm.Allreduce(_mpi().IN_PLACE, touched, op=_mpi().MAX)
            for code in np.flatnonzero(touched).tolist():
                t = _cells.TYPE_ORDER[code]
                if t in by_type:
                    values = table[kind == code]
                    view_fields.setdefault(t, {})[name] = np.ascontiguousarray(values[:, 0] if c == 1 else values)

    def local() -> Any:
        blocks = []
        for t in _cells.TYPE_ORDER:
            parts = by_type.get(t)
            if not parts:
                continue
            tags = np.concatenate([tg for tg, _, _ in parts])
            conn = np.concatenate([c for _, c, _ in parts])
            # Node tags -> file rows -> this rank's node numbers.
            row = conn - U64(1) if identity else rows_of_want[_index_in(want, conn)]
            fields = {} if dense else {"gmsh:element_tag": tags.astype(np.float64)}
            fields.update(view_fields.get(t, {}))
            groups = {g: np.array(f, dtype=U64) for g, f in layout["groups"].get(t, {}).items()}
            blocks.append((t, row, np.concatenate([f for _, _, f in parts]), fields, groups))
        mesh = _mesh_of(coords, blocks, lambda a: _index_in(nodes, a))
        counts = np.zeros(len(_cells.TYPE_ORDER), dtype=np.int64)
        for t, _, fams, _, _ in blocks:
            counts[_cells.TYPE_ORDER.index(t)] = len(fams)
        return mesh, counts, {t: len(f) for t, _, f, _, _ in blocks}

    mesh, counts, lengths = _collective(comm, local)
    by_type.clear()
    view_fields.clear()
    out = _placed(comm, mesh, counts, lengths, nodes, partitioner)
    if identity and "NodeData" not in kinds:
        return out
    ids = out.node_ids.astype(np.int64)
    fields: dict[str, np.ndarray] = {}
    if not identity:
        # Sparse node tags are kept as a node field, read where the nodes have gone.
        def tags() -> dict[str, np.ndarray]:
            return _at_nodes(path, ids, lambda fd, rows: {"gmsh:node_tag": src.node_tags(fd, rows).astype(np.float64)})

        fields = _collective(comm, tags)
    if "NodeData" in kinds:
        # Node views: each rank settles its share of the node rows, then each node's holders ask
        # for its values there. A view may name the tags field: it is then what the file says.
        def node_rows_of(t: np.ndarray) -> np.ndarray:
            return np.where(t <= U64(nn), t - U64(1), _NONE) if identity else _by_tag(comm, node_rows, t)

        settled = views.settled("NodeData", node_rows_of, nn)
        firsts = np.arange(size, dtype=np.int64) * nn // size
        asked, how = _route(comm, np.searchsorted(firsts, ids, side="right") - 1, ids)
        back = _reply(comm, np.hstack([table for _, _, table, _ in settled])[asked - n0], how)
        at = 0
        for name, c, _, _ in settled:
            fields[name] = np.ascontiguousarray(back[:, at] if c == 1 else back[:, at:at + c])
            at += c
    return _node_fields.attach(out, fields)
