"""Reading one mesh file in parallel with no root: each rank reads a contiguous range of the cells
and the coordinates of the points they use, by byte ranges (pread), then the ranks repartition
what they read; the point data is read last, each rank reading the rows of the nodes it then
holds. A format plugs in as a range reader: `cells` and `points` of the file, `cells_of` a range
of cells as blocks over global point indices, `coords_of` some points. The .vtu reader
here takes appended raw data (what UMesh.write and zentra.dist.write_pvtu write, and VTK with its
appended data unencoded and uncompressed); a file in any other layout is read whole on the root
and distributed from there."""

from __future__ import annotations

import os
import xml.etree.ElementTree as ET
from typing import Any

import numpy as np

from .. import _cells, _zentra
from .._zentra import InternalError

_VTK_DTYPES = {"Int8": "i1", "UInt8": "u1", "Int16": "i2", "UInt16": "u2", "Int32": "i4", "UInt32": "u4",
               "Int64": "i8", "UInt64": "u8", "Float32": "f4", "Float64": "f8"}
# The markup before the appended data is read in steps of this many bytes, to at most _MARKUP.
_STEP = 1 << 16
_MARKUP = 1 << 26


def _pread(fd: int, offset: int, n: int, path: str) -> bytes:
    out = bytearray()
    while len(out) < n:
        got = os.pread(fd, n - len(out), offset + len(out))
        if not got:
            raise InternalError(f"{path!r} ends inside an array (truncated)")
        out += got
    return bytes(out)


class VtuRanges:
    """The layout of a .vtu file with appended raw data, from its markup: read on one rank,
    handed to the others as it is (plain data)."""

    def __init__(self, path: str, layout: dict[str, Any]):
        self.path = path
        self.layout = layout
        self.cells = int(layout["cells"])
        self.points = int(layout["points"])

    @staticmethod
    def probe(path: str) -> dict[str, Any] | None:
        """The layout of the file, or None when it is not in a layout read by ranges (the
        reasons are the whole reader's to give)."""
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError as e:
            raise InternalError(f"{e.strerror}: {path!r}") from None
        try:
            head = b""
            while b"<AppendedData" not in head:
                more = os.pread(fd, _STEP, len(head))
                if not more or len(head) > _MARKUP:
                    return None
                head += more
            at = head.index(b"<AppendedData")
            close = head.find(b">", at)
            while close < 0 or head.find(b"_", close) < 0:
                more = os.pread(fd, _STEP, len(head))
                if not more:
                    return None
                head += more
                close = head.find(b">", at)
            start = head.index(b"_", close) + 1
            tag = head[at:close + 1].decode("latin-1")
            if 'encoding="raw"' not in tag:
                return None
            try:
                root = ET.fromstring(head[:at] + b"</VTKFile>")
            except ET.ParseError:
                return None
        finally:
            os.close(fd)
        if root.tag != "VTKFile" or root.get("type") != "UnstructuredGrid" or root.get("compressor"):
            return None
        pieces = root.findall("UnstructuredGrid/Piece")
        if len(pieces) != 1:
            return None
        piece = pieces[0]
        big = root.get("byte_order") == "BigEndian"
        header = {"UInt64": "u8", "UInt32": "u4", None: "u4"}.get(root.get("header_type"))
        if header is None:
            return None
        arrays: dict[str, Any] = {}
        for where in ("Points", "Cells", "CellData", "PointData"):
            for a in piece.findall(f"{where}/DataArray"):
                if where in ("CellData", "PointData") and a.get("type") in ("String", "Bit"):
                    continue  # the whole reader skips them too
                dtype = _VTK_DTYPES.get(a.get("type") or "")
                try:
                    comps, offset = int(a.get("NumberOfComponents") or 1), int(a.get("offset") or 0)
                except ValueError:
                    return None
                # Inline data, an unknown type: the whole reader reads it or says what is wrong.
                if a.get("format") != "appended" or dtype is None or comps < 0 or offset < 0:
                    return None
                if comps == 0 and where in ("CellData", "PointData"):
                    continue
                arrays[f"{where}/{a.get('Name')}"] = (("<" if not big else ">") + dtype, comps, offset)
        if "Cells/faces" in arrays or not {"Cells/connectivity", "Cells/offsets", "Cells/types"} <= set(arrays):
            return None  # polyhedra come whole
        pts = [k for k in arrays if k.startswith("Points/")]
        if len(pts) != 1:
            return None
        arrays["points"] = arrays.pop(pts[0])
        if arrays["points"][1] != 3:
            return None
        try:
            cells, points = int(piece.get("NumberOfCells") or 0), int(piece.get("NumberOfPoints") or 0)
        except ValueError:
            return None
        layout = {"cells": cells, "points": points, "start": start, "header": ("<" if not big else ">") + header,
                  "arrays": arrays}
        return layout if VtuRanges._sizes_agree(path, layout) else None

    @staticmethod
    def _sizes_agree(path: str, layout: dict[str, Any]) -> bool:
        """Whether each array of known length declares the bytes it should: an array shorter than
        its rows would otherwise be read on into the next one's bytes."""
        head = np.dtype(layout["header"])
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError as e:
            raise InternalError(f"{e.strerror}: {path!r}") from None
        try:
            for name, (dtype, comps, offset) in layout["arrays"].items():
                if name == "Cells/connectivity":
                    continue
                rows = layout["cells"] if name.startswith(("Cells/", "CellData/")) else layout["points"]
                raw = os.pread(fd, head.itemsize, layout["start"] + offset)
                if len(raw) < head.itemsize:
                    return False
                if int(np.frombuffer(raw, dtype=head)[0]) != rows * comps * np.dtype(dtype).itemsize:
                    return False
        finally:
            os.close(fd)
        return True

    def _rows(self, fd: int, name: str, first: int, count: int) -> np.ndarray:
        dtype, comps, offset = self.layout["arrays"][name]
        item = np.dtype(dtype).itemsize * comps
        base = self.layout["start"] + offset + np.dtype(self.layout["header"]).itemsize
        raw = _pread(fd, base + first * item, count * item, self.path) if count else b""
        return np.frombuffer(raw, dtype=dtype).reshape(count, comps) if comps != 1 else np.frombuffer(raw, dtype=dtype)

    def coords_of(self, fd: int, rows: np.ndarray) -> np.ndarray:
        """The coordinates of the listed points (ascending), read in runs of nearby rows."""
        return self._gathered(fd, "points", rows).astype(np.float64, copy=False)

    def node_fields_of(self, fd: int, rows: np.ndarray) -> dict[str, np.ndarray]:
        """The point-data arrays' rows at the listed points (ascending), as node fields: widened
        exactly to float64, (n,) for one component and (n, components) for more."""
        out = {}
        for key in self.layout["arrays"]:
            if not key.startswith("PointData/"):
                continue
            name = key[len("PointData/"):]
            f = _cells.as_field(name, self._gathered(fd, key, rows), "point-data")
            if f is not None:
                out[name] = f
        return out

    def _gathered(self, fd: int, name: str, rows: np.ndarray) -> np.ndarray:
        """The listed rows (ascending) of an array, read in runs of nearby rows."""
        dtype, comps, _ = self.layout["arrays"][name]
        out = np.empty((len(rows), comps) if comps != 1 else len(rows), dtype=np.dtype(dtype).newbyteorder("="))
        if not len(rows):
            return out
        # A gap of a few rows is read through: one call instead of two.
        cut = np.flatnonzero(np.diff(rows) > 64) + 1
        for s, e in zip(np.concatenate([[0], cut]), np.concatenate([cut, [len(rows)]])):
            lo, hi = int(rows[s]), int(rows[e - 1]) + 1
            out[s:e] = self._rows(fd, name, lo, hi - lo)[rows[s:e] - lo]
        return out

    def cells_of(self, fd: int, first: int, last: int) -> tuple[list[tuple], np.ndarray]:
        """The cells first..last-1 as blocks (type, connectivity over global point indices,
        families, fields) in type order, and the point indices they use (ascending)."""
        n = last - first
        ends = self._rows(fd, "Cells/offsets", first, n).astype(np.int64)
        before = int(self._rows(fd, "Cells/offsets", first - 1, 1)[0]) if first else 0
        conn = self._rows(fd, "Cells/connectivity", before, int(ends[-1]) - before if n else 0).astype(np.int64)
        types = self._rows(fd, "Cells/types", first, n).astype(np.int64)
        if conn.size and (conn.min() < 0 or conn.max() >= self.points):
            bad = int(conn[(conn < 0) | (conn >= self.points)][0])
            raise InternalError(f"a cell refers to point {bad} but there are only {self.points} points")
        data, families = _cells.fields_and_families(
            (key[len("CellData/"):], self._rows(fd, key, first, n))
            for key in self.layout["arrays"] if key.startswith("CellData/"))
        return _blocks_of(types, ends - before, conn, data, families), _distinct(conn)


def _distinct(values: np.ndarray) -> np.ndarray:
    """The distinct values, ascending: by marks over their span where it is narrow (the points of a
    run of cells usually are), else by sorting."""
    if not len(values):
        return values
    lo, hi = int(values.min()), int(values.max())
    if hi - lo > 4 * len(values):
        return np.unique(values)
    mark = np.zeros(hi - lo + 1, dtype=bool)
    mark[values - lo] = True
    return lo + np.flatnonzero(mark)


def _index_in(keys: np.ndarray, values: np.ndarray) -> np.ndarray:
    """The positions of the values in keys (distinct, ascending, holding every value): through a
    table over the keys' span where it is narrow (a run of cells' points usually is), else by
    bisection."""
    values = values.astype(keys.dtype, copy=False)
    if not len(keys):
        return np.zeros(values.shape, dtype=np.int64)
    lo, hi = int(keys[0]), int(keys[-1])
    if hi - lo > 4 * len(keys) + 1024:
        return np.searchsorted(keys, values)
    table = np.empty(hi - lo + 1, dtype=np.int64)
    table[keys - lo] = np.arange(len(keys))
    return table[values - lo]


def _blocks_of(types: np.ndarray, ends: np.ndarray, conn: np.ndarray, data: dict[str, np.ndarray],
               families: np.ndarray | None) -> list[tuple]:
    """VTK cells as blocks (as zentra.from_pyvista makes them): per type in type order, cell
    order kept, node order ours."""
    present = np.unique(types)
    for code in present.tolist():
        if code not in _cells.TYPE_OF_CODE:
            raise InternalError(f"Unsupported cell type for VTK: {code}")
    starts = np.concatenate([[0], ends[:-1]])
    sizes = ends - starts
    out: list[tuple] = []
    for t in sorted((_cells.TYPE_OF_CODE[c] for c in present.tolist()), key=_cells.TYPE_ORDER.index):
        mask = types == _cells.VTK_CODE[t]
        if t == "PGON":
            s, k = starts[mask], sizes[mask]
            idx = np.repeat(s - np.concatenate([[0], np.cumsum(k)[:-1]]), k) + np.arange(int(k.sum()))
            cb: Any = (conn[idx].astype(np.uint64), np.cumsum(k).astype(np.uint64))
        else:
            w = len(_cells.FROM_VTK.get(t, [])) or int(sizes[mask][0])
            if (sizes[mask] != w).any():
                raise InternalError(f"Connectivity length does not match the number of nodes for element type {t}")
            cb = _cells.from_vtk_order(t, conn[starts[mask][:, None] + np.arange(w)])
        n = int(mask.sum())
        fields = {}
        for name, values in data.items():
            v = values[mask]
            if not np.isnan(v).all():
                fields[name] = v
        fams = families[mask] if families is not None else np.zeros(n, dtype=np.uint64)
        out.append((t, cb, fams, fields, {}))
    return out


def _mesh_of(coords: np.ndarray, blocks: list[tuple], remap: Any) -> Any:
    from ._pieces import _renumber

    return _zentra._mesh_from_parts(coords, [(t, _renumber(t, c, remap), f, fl, g) for t, c, f, fl, g in blocks])


def _held_rows(comm: Any, used: np.ndarray, total: int) -> np.ndarray:
    """The node rows of the file (ascending) a rank holds: those its cells use (ascending,
    distinct), and those of its own even share of the rows that no rank's cells use, found by
    telling each used row's share reader."""
    from ._exchange import _route

    rank, size = comm.Get_rank(), comm.Get_size()
    r0, r1 = rank * total // size, (rank + 1) * total // size
    firsts = np.arange(size, dtype=np.int64) * total // size
    got, _ = _route(comm, np.searchsorted(firsts, used, side="right") - 1, used)
    mark = np.zeros(r1 - r0, dtype=bool)
    mark[got - r0] = True
    # Two ascending runs with nothing in common: a stable sort merges them.
    return np.sort(np.concatenate([used, r0 + np.flatnonzero(~mark)]), kind="stable")


def _placed(comm: Any, mesh: Any, counts: np.ndarray, lengths: dict[str, int], nodes: np.ndarray,
            partitioner: str) -> Any:
    """The ranks' local meshes as one DistMesh numbered as in the file (each type's cells counted
    on from the lower ranks'), then repartitioned."""
    from ._build import _finish
    from ._exchange import U64, _exscan
    from ._mesh import DistMesh, _repartition

    first = _exscan(comm, counts)
    cell_ids = {t: np.arange(first[_cells.TYPE_ORDER.index(t)], first[_cells.TYPE_ORDER.index(t)] + n, dtype=U64)
                for t, n in lengths.items()}
    dm = _finish(DistMesh, comm, mesh, nodes.astype(U64), cell_ids)
    return _repartition(dm, partitioner)


def _at_nodes(path: str, ids: np.ndarray, read: Any) -> dict[str, np.ndarray]:
    """read(fd, ids ascending) -> {name: rows}, over the file, the rows put back in the order of ids."""
    order = np.argsort(ids, kind="stable")
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as e:
        raise InternalError(f"{e.strerror}: {path!r}") from None
    try:
        got = read(fd, ids[order])
    finally:
        os.close(fd)
    back = np.empty_like(order)
    back[order] = np.arange(len(order))
    return {n: v[back] for n, v in got.items()}


def read_ranges(comm: Any, path: str, partitioner: str) -> Any:
    """A .vtu file read by every rank in part (see the module's note), then partitioned."""
    from . import _node_fields
    from ._exchange import _collective
    from ._mesh import distribute

    rank, size = comm.Get_rank(), comm.Get_size()
    layout = comm.bcast(_collective(comm, lambda: VtuRanges.probe(path) if rank == 0 else None), root=0)
    if layout is None:
        whole = _collective(comm, lambda: _zentra.UMesh.read(path) if rank == 0 else None)
        return distribute(comm, whole, 0, partitioner)
    src = VtuRanges(path, layout)
    ncells, npoints = src.cells, src.points
    c0, c1 = rank * ncells // size, (rank + 1) * ncells // size
    fd = _collective(comm, lambda: os.open(path, os.O_RDONLY))
    try:
        blocks, used = _collective(comm, lambda: src.cells_of(fd, c0, c1))
        nodes = _held_rows(comm, used, npoints)
        coords = _collective(comm, lambda: src.coords_of(fd, nodes))
    finally:
        os.close(fd)

    def local() -> Any:
        mesh = _mesh_of(coords, blocks, lambda a: _index_in(nodes, a))
        counts = np.zeros(len(_cells.TYPE_ORDER), dtype=np.int64)
        for t, _, fams, _, _ in blocks:
            counts[_cells.TYPE_ORDER.index(t)] = len(fams)
        return mesh, counts

    mesh, counts = _collective(comm, local)
    out = _placed(comm, mesh, counts, {t: len(f) for t, _, f, _, _ in blocks}, nodes, partitioner)
    if not any(k.startswith("PointData/") for k in layout["arrays"]):
        return out
    # Node fields are read once the nodes have found their ranks: each rank reads the rows of its
    # own nodes (global node ids are the file's point indices), nothing travels.
    ids = out.node_ids.astype(np.int64)

    def fields() -> dict[str, np.ndarray]:
        return _at_nodes(path, ids, src.node_fields_of)

    return _node_fields.attach(out, _collective(comm, fields))
