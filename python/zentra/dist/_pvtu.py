"""Parallel VTK files: writing a collection, each rank its piece, and reading one in parallel."""

from __future__ import annotations

import os
import stat
from typing import Any, cast

import numpy as np

from .. import _cells, _zentra
from .._zentra import InternalError
from . import _node_fields
from ._build import _finish, _join
from ._checks import _comm_arg, _consistent
from ._exchange import U64, _agree, _collective, _exscan, _fails_together, _mpi
from ._mesh import DistMesh
from ._pieces import _parts_of, _Piece

# ---------------------------------------------------------------------------------------------
# Parallel VTK files

_VTK_TYPES = {"Float64": np.float64, "Int64": np.int64, "UInt8": np.uint8}


def _str_path(path: Any) -> str:
    """An os.PathLike as its str. Anything else is returned as it is, for the agreed checks to
    refuse on every rank together."""
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
    return cast(str, path)


def _piece_path(path: str, rank: int) -> tuple[str, str]:
    folder, base = os.path.split(path)
    stem = base[:-len(".pvtu")]
    name = f"{stem}_{rank}.vtu"
    return os.path.join(folder, name), name


def _vtk_cells(coords: np.ndarray, blocks: list[tuple]) -> tuple[np.ndarray, np.ndarray, np.ndarray, Any]:
    """Connectivity, offsets and types of a piece's cells in type order; polyhedra also as
    (faces, faceoffsets) streams."""
    conn_parts: list[np.ndarray] = []
    size_parts: list[np.ndarray] = []
    type_parts: list[np.ndarray] = []
    stream_parts: list[Any] = []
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
            ordered: Any = _cells.to_vtk_order(name, conn)
            conn_parts.append(ordered.reshape(-1).astype(np.int64))
            size_parts.append(np.full(n, ordered.shape[1] if ordered.ndim == 2 else 0, dtype=np.int64))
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
    # VTK points have three coordinates: a mesh of one or two is written with the others 0, as
    # UMesh.write writes it.
    if coords.ndim == 2 and coords.shape[1] < 3 and (coords.shape[1] or not len(coords)):
        coords = np.concatenate([coords, np.zeros((len(coords), 3 - coords.shape[1]))], axis=1)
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
    head.append("<PointData>\n" + "".join(array(n, a, 1 if a.ndim == 1 else int(np.prod(a.shape[1:]))) + "\n"
                                           for n, a in point_arrays) + "</PointData>\n")
    head.append("<CellData>\n")
    for n, a in cell_arrays:
        head.append(array(n, a, 1 if a.ndim == 1 else int(np.prod(a.shape[1:]))) + "\n")
    head.append("</CellData>\n<Points>\n" + array("Points", coords, 3) + "\n</Points>\n<Cells>\n")
    head.append(array("connectivity", conn) + "\n" + array("offsets", offsets) + "\n" + array("types", types) + "\n")
    if faces is not None:
        head.append(array("faces", faces[0]) + "\n" + array("faceoffsets", faces[1]) + "\n")
    head.append('</Cells>\n</Piece>\n</UnstructuredGrid>\n<AppendedData encoding="raw">\n_')
    chunks: list[Any] = ["".join(head).encode()]
    for _, a in arrays:
        chunks.append(np.uint64(a.nbytes).tobytes())
        chunks.append(memoryview(a.reshape(-1).view(np.uint8)))
    chunks.append(b"\n</AppendedData>\n</VTKFile>\n")
    # The writer of UMesh.write: the same refusals (devices, dangling links) and the same atomicity.
    _zentra._write_file_atomically(path, chunks)


def _xml(s: str) -> str:
    return s.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;")


@_fails_together("write_pvtu", _comm_arg)
def write_pvtu(comm: Any, dmesh: DistMesh, path: str | os.PathLike[str]) -> None:
    """Writes the distributed mesh as a parallel VTK collection: each rank its piece
    NAME_RANK.vtu beside the index, rank 0 the NAME.pvtu index. Pieces carry the global ids as
    GlobalNodeIds / GlobalCellIds (cell ids made unique across element types by counting the
    types in order) and ghost marks as vtkGhostType. A failure on any rank leaves no file."""
    path = _str_path(path)

    def check(comm: Any) -> int | None:
        if not isinstance(path, str) or not path.lower().endswith(".pvtu"):
            raise InternalError(f"write_pvtu writes a .pvtu collection, not {path!r}")
        # Ids or ghost marks that do not match the elements would make a corrupt file.
        return _consistent(dmesh, "dmesh")

    # Rank 0 names the pieces in its index after its own path: a rank writing elsewhere would
    # leave the collection without its piece.
    comm = _agree(comm, check, [(path, "write_pvtu writes one collection: every rank must pass the same path")],
                  "write_pvtu")
    rank, size = comm.Get_rank(), comm.Get_size()
    MPI = _mpi()
    owner = dmesh._owners()
    level = int(comm.allreduce(dmesh.ghost_level, op=MPI.MAX))
    # A failure here is carried into the agreed step below: the exchanges in between go on
    # with nothing, so that no rank waits for one that left.
    failed: BaseException | None = None
    top_ids = np.zeros(len(_cells.TYPE_ORDER), dtype=np.int64)
    try:
        coords, blocks = _parts_of(dmesh.local)
        for name, ids in dmesh.cell_ids.items():
            if len(ids):
                top_ids[_cells.TYPE_ORDER.index(name)] = int(ids.max()) + 1
    except (Exception, InternalError) as e:  # noqa: BLE001
        failed, coords, blocks = e, np.zeros((0, 3)), []
        top_ids[:] = 0
    # Field layouts and the number of elements of each type, over all ranks.
    mine: dict[str, Any] = {}
    for _name, _conn, _fams, fields, _groups in blocks:
        for n, v in fields.items():
            mine.setdefault(n, v.shape[1:])
    layouts: dict[str, Any] = {}
    for d in comm.allgather(mine):
        for n, s in d.items():
            layouts.setdefault(n, s)
    node_fields = dmesh.local.node_fields() if failed is None else {}
    node_layouts: dict[str, Any] = {}
    for d in comm.allgather({n: v.shape[1:] for n, v in node_fields.items()}):
        for n, s in d.items():
            node_layouts.setdefault(n, s)
    node_layouts = dict(sorted(node_layouts.items()))
    counts = np.empty_like(top_ids)
    comm.Allreduce(top_ids, counts, op=MPI.MAX)
    first = np.concatenate([[0], np.cumsum(counts)[:-1]])
    piece = _piece_path(path, rank)[0]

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
        # Every node is written as a real point by its owner alone (VTK's DUPLICATEPOINT elsewhere),
        # so that a reduction over the points of the collection counts each once.
        point_arrays = [("GlobalNodeIds", dmesh.node_ids.astype(np.int64)),
                        ("vtkGhostType", (owner != rank).astype(np.uint8))]
        for n in node_layouts:
            v = node_fields.get(n)
            if v is None or v.shape[1:] != node_layouts[n]:
                raise InternalError(f"the node field {n!r} is missing or of another shape on some rank")
            if n in ("GlobalNodeIds", "vtkGhostType"):
                raise InternalError(f"the node field {n!r} has the name of an array the pieces carry")
            point_arrays.append((n, v.reshape(len(v), -1) if v.ndim > 1 else v))
        _write_vtu_piece(piece, coords, blocks, cell_arrays, point_arrays)
        if rank == 0:
            node_lines = "".join(
                f'<PDataArray type="Float64" Name="{_xml(n)}"'
                + (f' NumberOfComponents="{int(np.prod(s))}"' if int(np.prod(s)) != 1 else "") + "/>\n"
                for n, s in node_layouts.items())
            lines = ['<?xml version="1.0"?>\n<VTKFile type="PUnstructuredGrid" version="1.0" byte_order="LittleEndian" '
                     f'header_type="UInt64">\n<PUnstructuredGrid GhostLevel="{level}">\n<PPointData>\n'
                     '<PDataArray type="Int64" Name="GlobalNodeIds"/>\n<PDataArray type="UInt8" Name="vtkGhostType"/>\n'
                     + node_lines + '</PPointData>\n<PCellData>\n']
            for n, a in cell_arrays:
                vtk = {np.dtype(np.float64): "Float64", np.dtype(np.int64): "Int64", np.dtype(np.uint8): "UInt8"}[a.dtype]
                nc = int(np.prod(a.shape[1:])) if a.ndim > 1 else 1
                comps = f' NumberOfComponents="{nc}"' if nc != 1 else ""
                lines.append(f'<PDataArray type="{vtk}" Name="{_xml(n)}"{comps}/>\n')
            lines.append('</PCellData>\n<PPoints>\n<PDataArray type="Float64" NumberOfComponents="3"/>\n</PPoints>\n')
            for r in range(size):
                lines.append(f'<Piece Source="{_xml(_piece_path(path, r)[1])}"/>\n')
            lines.append("</PUnstructuredGrid>\n</VTKFile>\n")
            _zentra._write_file_atomically(path, ["".join(lines).encode()])

    try:
        _collective(comm, local)
    except InternalError:
        for p in (piece, path if rank == 0 and piece else None):
            # Only regular files: a device, FIFO or link the writer refused stays where it was.
            try:
                if p and stat.S_ISREG(os.lstat(p).st_mode):
                    os.unlink(p)
            except OSError:
                pass
        raise


@_fails_together("read", _comm_arg)
def read(comm: Any, path: str | os.PathLike[str], allow_outside: bool = False, partitioner: str = "metis") -> DistMesh:
    """Reads a .pvtu collection in parallel: the pieces are shared out among the ranks in
    order, each rank reading only its own. Global ids come from GlobalNodeIds / GlobalCellIds
    when the pieces carry them (cell ids counted per element type otherwise), ghost marks from
    vtkGhostType. Pieces are found relative to the index's folder; one named outside it (an
    absolute path, or through "..") is refused unless allow_outside is true.

    A single .vtu file is read with no root: each rank reads a contiguous range of its cells
    and the points they use by byte ranges, then the ranks repartition the mesh ("metis": METIS
    on a coarse graph; "hilbert"). Nodes and cells are numbered as in the file, as UMesh.read
    numbers them. A binary Gmsh 4.1 .msh file is read the same way (node tags found by a
    rendezvous, so that no rank holds them all), its data views too (each rank a share of each
    view's rows); other .msh files are read whole on rank 0 and distributed."""
    path = _str_path(path)
    single = isinstance(path, str) and path.lower().endswith((".vtu", ".msh"))

    def check(comm: Any) -> None:
        if not isinstance(path, str):
            raise TypeError(f"argument 'path': expected str, got {type(path).__name__}")
        if not isinstance(allow_outside, bool):
            raise TypeError(f"argument 'allow_outside': expected bool, got {type(allow_outside).__name__}")
        if partitioner not in ("metis", "hilbert"):
            raise ValueError(f"unknown partitioner {partitioner!r}: expected 'metis' or 'hilbert'")

    # Rank 0 reads the index for all: a rank given another path would get rank 0's collection.
    comm = _agree(
        comm,
        check,
        [
            (path, "read reads one collection: every rank must pass the same path"),
            (allow_outside, "read: every rank must pass the same allow_outside"),
            (partitioner, "every rank must pass the same partitioner"),
        ],
        "read",
    )
    if single and path.lower().endswith(".msh"):
        from ._msh import read_msh_ranges

        return read_msh_ranges(comm, path, partitioner)
    if single:
        from ._ranges import read_ranges

        return read_ranges(comm, path, partitioner)
    rank, size = comm.Get_rank(), comm.Get_size()

    def index() -> tuple[list[str], int]:
        if rank != 0:
            return [], 0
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
        try:
            level = max(0, int(grid.get("GhostLevel") or 0))
        except ValueError:
            raise InternalError(f"the .pvtu index has GhostLevel {grid.get('GhostLevel')!r}, not a number") from None
        return [_zentra._pvtu_piece_path(path, s, allow_outside) for s in sources], level

    sources, level = comm.bcast(_collective(comm, index), root=0)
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
    have_ids, have = [], []
    for mesh, node_ids, _node_ghosts, cell_ids, cell_ghosts in loaded:
        coords, blocks = _parts_of(mesh)
        if node_ids is None:
            node_ids = np.arange(at_node, at_node + len(coords), dtype=U64)
            at_node += len(coords)
        have_ids.append(np.asarray(node_ids, dtype=U64))
        have.append(mesh.node_fields())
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
    joined = _collective(comm, lambda: _join(DistMesh, comm, pieces))
    held = comm.allreduce(any(bool(g.any()) for g in joined.ghosts.values()), op=_mpi().LOR)
    # VTK counts its ghost levels by node adjacency.
    dm = _finish(DistMesh, comm, joined.local, joined.node_ids, joined.cell_ids, joined.ghosts,
                 ghost_level=level or int(held), by="node")
    # The pieces' point data, by global node id: a node in several pieces must have one value.
    names = sorted({n for f in have for n in f})
    rows = _collective(comm, lambda: {n: np.concatenate([f[n] for f in have]) for n in names} if have else {})
    ids = np.concatenate(have_ids) if have_ids else np.zeros(0, dtype=U64)
    return _node_fields.attach(dm, _node_fields.carry(comm, ids, rows, dm.node_ids))
