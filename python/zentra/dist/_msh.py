"""Reading one binary Gmsh 4.1 file in parallel with no root, as _ranges does a .vtu: rank 0 reads
the small parts (the format, the physical names, the entities, the headers of the node and element
blocks, stepping over their rows by their declared sizes) into a plain layout; each rank then
reads a contiguous range of the element rows and a contiguous range of the node rows. Node tags
may be sparse: a node is found by its tag at the rank its tag hashes to, where the ranks left the
tags of the node rows they read (a rendezvous), so that no rank holds every node. The mesh is the
one UMesh.read makes of the file, gathered. Files in other layouts (ASCII, 2.2) and files with
data views ($NodeData, $ElementData) are read whole on rank 0 and distributed; so is a file the
scan finds fault with, which the whole reader then names."""

from __future__ import annotations

import mmap
import os
import re
import struct
from typing import Any

import numpy as np

from .. import _cells, _zentra
from .._zentra import InternalError
from ._exchange import U64, _collective, _owner_of, _reply, _route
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
        elif name in ("NodeData", "ElementData", "PartitionedEntities") or name.startswith("End"):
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
            "num_nodes": sum(b[1] for b in nodes), "num_elements": sum(b[1] for b in elements), "groups": on_type}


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
    from ._exchange import _mpi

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
        identity = _everywhere(comm, bool((my_tags == np.arange(n0 + 1, n1 + 1, dtype=U64)).all()))
        # Element tags 1..n in file order need no field.
        file_tags = by_type.pop(None)
        file_tags = np.concatenate(file_tags) if file_tags else np.zeros(0, U64)
        dense = _everywhere(comm, bool((file_tags == np.arange(e0 + 1, e1 + 1, dtype=U64)).all()))
        if not dense:
            _no_repeats(comm, file_tags.reshape(-1, 1), "Elements")
        del file_tags
        conn_tags = [c for t in _cells.TYPE_ORDER for _, c, _ in by_type.get(t, [])]
        want = _collective(comm, lambda: _distinct(np.concatenate([c.reshape(-1) for c in conn_tags])).astype(U64)
                           if conn_tags else np.zeros(0, U64))
        if identity:
            rows_of_want = want - U64(1)
        else:
            known = _no_repeats(comm, np.stack([my_tags, np.arange(n0, n1, dtype=U64)], axis=1), "Nodes")
            asked, how = _route(comm, _owner_of(want.reshape(-1, 1), size), want.reshape(-1, 1))

            def answer() -> np.ndarray:
                if not len(known):
                    return np.full(len(asked), _NONE, dtype=U64)
                pos = np.minimum(np.searchsorted(known[:, 0], asked[:, 0]), len(known) - 1)
                return np.where(known[pos, 0] == asked[:, 0], known[pos, 1], _NONE).astype(U64)

            rows_of_want = _reply(comm, _collective(comm, answer), how)
            del known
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
            groups = {g: np.array(f, dtype=U64) for g, f in layout["groups"].get(t, {}).items()}
            blocks.append((t, row, np.concatenate([f for _, _, f in parts]), fields, groups))
        mesh = _mesh_of(coords, blocks, lambda a: _index_in(nodes, a))
        counts = np.zeros(len(_cells.TYPE_ORDER), dtype=np.int64)
        for t, _, fams, _, _ in blocks:
            counts[_cells.TYPE_ORDER.index(t)] = len(fams)
        return mesh, counts, {t: len(f) for t, _, f, _, _ in blocks}

    mesh, counts, lengths = _collective(comm, local)
    by_type.clear()
    out = _placed(comm, mesh, counts, lengths, nodes, partitioner)
    if identity:
        return out
    # Sparse node tags are kept as a node field, read where the nodes have gone.
    ids = out.node_ids.astype(np.int64)

    def tags() -> dict[str, np.ndarray]:
        return _at_nodes(path, ids, lambda fd, rows: {"gmsh:node_tag": src.node_tags(fd, rows).astype(np.float64)})

    return _node_fields.attach(out, _collective(comm, tags))
