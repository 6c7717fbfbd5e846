"""zentra.to_pyvista and zentra.from_pyvista: a mesh as a pyvista.UnstructuredGrid and back, in
memory, with the cells, node orders and cell data of our VTK files."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _cells, _zentra
from ._cells import U64, Block

PEER = "PyVista"


def _pyvista() -> Any:
    try:
        import pyvista
    except ImportError as e:
        raise ImportError("zentra's PyVista conversion needs pyvista: pip install pyvista") from e
    return pyvista


def _id_array(values: np.ndarray) -> Any:
    from vtkmodules.util import numpy_support

    # Without a copy: the VTK array keeps a reference to the NumPy one, which nothing else holds.
    return numpy_support.numpy_to_vtkIdTypeArray(np.ascontiguousarray(values, dtype=np.int64), deep=False)


def _cell_array(offsets: np.ndarray, connectivity: np.ndarray) -> Any:
    from vtkmodules.vtkCommonDataModel import vtkCellArray

    a = vtkCellArray()
    a.SetData(_id_array(offsets), _id_array(connectivity))
    return a


def to_pyvista(mesh: Any) -> Any:
    """A new pyvista.UnstructuredGrid holding the mesh's points (z = 0 for a 2-D mesh), its cells
    in type order as our VTK files write them, its node fields as point data, and its fields and
    families as cell data."""
    pv = _pyvista()
    from vtkmodules.util import numpy_support

    coords, blocks, fields = _cells.take_apart(mesh, PEER)
    n, dim = coords.shape
    if dim > 3:
        raise _zentra.InternalError(f"PyVista points have at most 3 coordinates, the mesh has {dim}")
    points = coords if dim == 3 else np.concatenate([coords, np.zeros((n, 3 - dim))], axis=1)

    conn_parts, size_parts, type_parts = [], [], []
    phed = None
    for b in blocks:
        code = _cells.VTK_CODE[b.name]
        if b.name == "PHED":
            fp, fe, cfe = _cells.phed_faces(*b.conn)
            pts, ends = _cells.cell_points_first_use(fp, fe, cfe)
            conn_parts.append(pts)
            size_parts.append(np.diff(np.concatenate([[0], ends])))
            phed = (sum(len(p) for p in size_parts[:-1]), fp, fe, cfe)
        elif isinstance(b.conn, tuple):
            data, offsets = b.conn
            conn_parts.append(data.view(np.int64))
            size_parts.append(np.diff(np.concatenate([[0], offsets.astype(np.int64)])))
        else:
            conn = _cells.to_vtk_order(b.name, b.conn)
            conn_parts.append(conn.reshape(-1).view(np.int64))
            size_parts.append(np.full(len(conn), conn.shape[1], dtype=np.int64))
        type_parts.append(np.full(len(b), code, dtype=np.uint8))
    conn = conn_parts[0] if len(conn_parts) == 1 else np.concatenate(conn_parts) if conn_parts else np.zeros(0, np.int64)
    offsets = np.zeros(sum(len(s) for s in size_parts) + 1, dtype=np.int64)
    if size_parts:
        np.cumsum(np.concatenate(size_parts), out=offsets[1:])
    types = np.concatenate(type_parts) if type_parts else np.zeros(0, dtype=np.uint8)

    grid = pv.UnstructuredGrid()
    grid.points = points
    cells = _cell_array(offsets, conn)
    vtk_types = numpy_support.numpy_to_vtk(types, deep=True, array_type=numpy_support.get_vtk_array_type(np.uint8))
    if phed is None:
        grid.SetCells(vtk_types, cells)
    else:
        first, fp, fe, cfe = phed
        # Faces of the polyhedra; every other cell has none (an empty face list).
        face_offsets = np.concatenate([[0], fe]).astype(np.int64)
        nc = len(types)
        loc_sizes = np.zeros(nc, dtype=np.int64)
        loc_sizes[first:first + len(cfe)] = np.diff(np.concatenate([[0], cfe]))
        loc_offsets = np.concatenate([[0], np.cumsum(loc_sizes)])
        grid.SetPolyhedralCells(vtk_types, cells, _cell_array(loc_offsets, np.arange(len(fe))),
                                _cell_array(face_offsets, fp.view(np.int64)))
    for name, k in fields:
        grid.cell_data[name] = np.concatenate([_cells.cell_values(b, name, k) for b in blocks])
    if blocks:
        grid.cell_data[_cells.FAMILY] = np.concatenate([b.families for b in blocks]).view(np.int64)
    for name, values in _cells.point_values(mesh).items():
        grid.point_data[name] = values
    return grid


def _vtk_name(code: int) -> str:
    from vtkmodules import vtkCommonDataModel as dm

    names = getattr(dm, "vtkCellTypeUtilities", None) or dm.vtkCellTypes  # the first since VTK 9.6
    name = names.GetClassNameFromTypeId(int(code))
    return name[3:] if name.startswith("vtk") else str(code)


def from_pyvista(grid: Any) -> Any:
    """A new UMesh from a pyvista.UnstructuredGrid (or a VTK unstructured grid): its points, its
    cells grouped into one block per element type (cell order kept within each), numeric point
    data as node fields, numeric cell data as fields and an integer "family" array as the families. Any other data set (PolyData,
    StructuredGrid, ImageData, RectilinearGrid, or their VTK classes) is first converted with
    its cast_to_unstructured_grid()."""
    pv = _pyvista()
    from vtkmodules.util.numpy_support import vtk_to_numpy

    if not isinstance(grid, pv.UnstructuredGrid):
        if not hasattr(grid, "IsA"):
            raise TypeError(f"argument 'grid': expected a pyvista data set, got {type(grid).__name__}")
        if not grid.IsA("vtkDataSet"):
            raise _zentra.InternalError(f"from_pyvista converts data sets (a grid of points and cells), "
                                        f"not a {grid.GetClassName()}")
        grid = pv.wrap(grid)
        if not isinstance(grid, pv.UnstructuredGrid):
            grid = grid.cast_to_unstructured_grid()
    points = np.asarray(grid.points)
    coords = np.ascontiguousarray(points.reshape(-1, 3), dtype=np.float64)
    types = np.asarray(grid.celltypes)
    cells = grid.GetCells()
    nc = len(types)
    offsets = vtk_to_numpy(cells.GetOffsetsArray()).astype(np.int64) if nc else np.zeros(1, dtype=np.int64)
    conn = vtk_to_numpy(cells.GetConnectivityArray()).astype(np.int64, copy=False) if nc else np.zeros(0, np.int64)
    present = np.flatnonzero(np.bincount(types, minlength=1)) if len(types) else np.zeros(0, np.int64)
    for code in present.tolist():
        if code not in _cells.READ_CODES:
            raise _zentra.InternalError(f"Unsupported cell type for VTK: {_vtk_name(code)}")
    if conn.size and (conn.min() < 0 or conn.max() >= len(coords)):
        bad = int(conn[(conn < 0) | (conn >= len(coords))][0])
        raise _zentra.InternalError(f"a cell refers to point {bad} but there are only {len(coords)} points")

    data, families_all = _cells.fields_and_families((name, np.asarray(grid.cell_data[name]))
                                                    for name in grid.cell_data.keys())

    starts, ends = offsets[:-1], offsets[1:]
    sizes = ends - starts
    blocks = []
    codes_of: dict[str, list[int]] = {}
    for code in present.tolist():
        codes_of.setdefault(_cells.READ_CODES[code][0], []).append(code)
    for t in sorted(codes_of, key=_cells.TYPE_ORDER.index):
        codes = codes_of[t]
        mask = types == codes[0] if len(codes) == 1 else np.isin(types, codes)
        cb: Any
        if t == "PHED":
            cb = _phed_of(grid, np.flatnonzero(mask))
        elif t == "PGON":
            s, k = starts[mask], sizes[mask]
            idx = np.repeat(s - np.concatenate([[0], np.cumsum(k)[:-1]]), k) + np.arange(int(k.sum()))
            cb = (conn[idx].astype(U64), np.cumsum(k).astype(U64))
        else:
            w = int(_cells.NUM_NODES[t] or 0)  # a regular type here
            if (sizes[mask] != w).any():
                raise _zentra.InternalError(
                    f"Connectivity length does not match the number of nodes for element type {t}")
            if mask.all():
                c = conn.reshape(nc, w) if len(conn) == nc * w else conn[starts[:, None] + np.arange(w)]
            else:
                c = conn[starts[mask][:, None] + np.arange(w)]
            cb = _from_vtk_rows(c, types[mask], codes)
        fields = {}
        for name, values in data.items():
            v = values if mask.all() else values[mask]
            if not np.isnan(v).all():
                fields[name] = v
        n = int(mask.sum())
        fams = families_all[mask] if families_all is not None else np.zeros(n, dtype=U64)
        blocks.append(Block(t, cb, fams, fields, {}))
    point_data = {name: np.asarray(grid.point_data[name]) for name in grid.point_data.keys()}
    return _cells.add_point_data(_cells.put_together(coords, blocks), point_data)


def _from_vtk_rows(c: np.ndarray, types: np.ndarray, codes: list[int]) -> np.ndarray:
    """Rows of VTK cells of one element type in our node order; the cells may come with several
    VTK codes (quads and pixels), each with its own order."""
    # Callers have refused negative numbers, so int64 reads as uint64 without a copy.
    c = c.view(U64) if c.dtype == np.int64 else c.astype(U64, copy=False)
    if len(codes) == 1:
        order = _cells.READ_CODES[codes[0]][1]
        return c if order is None else c[:, order]
    out = np.empty_like(c)
    for code in codes:
        rows = types == code
        order = _cells.READ_CODES[code][1]
        out[rows] = c[rows] if order is None else c[rows][:, order]
    return out


def _phed_of(grid: Any, cells: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    from vtkmodules.util.numpy_support import vtk_to_numpy

    faces, locs = grid.GetPolyhedronFaces(), grid.GetPolyhedronFaceLocations()
    if faces is None or locs is None:
        raise _zentra.InternalError("the grid's polyhedra have no faces")
    f_off = vtk_to_numpy(faces.GetOffsetsArray()).astype(np.int64)
    f_conn = vtk_to_numpy(faces.GetConnectivityArray()).astype(np.int64)
    l_off = vtk_to_numpy(locs.GetOffsetsArray()).astype(np.int64)
    l_conn = vtk_to_numpy(locs.GetConnectivityArray()).astype(np.int64)
    if len(l_off) != grid.GetNumberOfCells() + 1 or (l_conn.size and (l_conn.min() < 0 or l_conn.max() >= len(f_off) - 1)):
        raise _zentra.InternalError("the grid's polyhedron face locations do not match its faces")
    # The face ids of the chosen cells, in order, then those faces' points.
    k = l_off[cells + 1] - l_off[cells]
    face_ids = l_conn[np.repeat(l_off[cells] - np.concatenate([[0], np.cumsum(k)[:-1]]), k) + np.arange(int(k.sum()))]
    fk = f_off[face_ids + 1] - f_off[face_ids]
    fs = f_off[face_ids]
    pts = f_conn[np.repeat(fs - np.concatenate([[0], np.cumsum(fk)[:-1]]), fk) + np.arange(int(fk.sum()))]
    if pts.size and (pts.min() < 0 or pts.max() >= grid.GetNumberOfPoints()):
        raise _zentra.InternalError("a polyhedron face refers to a point the grid does not have")
    return _cells.phed_from_faces(pts, np.cumsum(fk), np.cumsum(k))

