"""What the meshio and PyVista converters share: the mesh taken apart, VTK's cell codes and node
orders, and the polyhedra's face lists, all as our VTK files write them."""

from __future__ import annotations

from typing import Any, Iterable

import numpy as np
import numpy.typing as npt

from . import _zentra

U64: type[np.uint64] = np.uint64
SEP = np.uint64(2**64 - 1)  # closes each face of a PHED node list

# The cell table of the native module, one row per element type in code order (the order of a
# mesh's blocks): name, dimension, node count (None for the poly types), VTK cell code and node
# order, meshio cell type and node order, Gmsh element type and node order. A node order is
# empty where the peer's is ours, else
# the peer's node i is our node order[i] (our TET10 lists its mid-edge nodes along the edges
# 0-1, 0-2, 0-3, 1-2, 1-3, 2-3, VTK along 0-1, 1-2, 2-0, 0-3, 1-3, 2-3; HEX20 and the other
# quadratic volumes differ likewise).
_TABLE, _ALIASES = _zentra._cell_table()
TYPE_ORDER = [row[0] for row in _TABLE]
DIM = {row[0]: row[1] for row in _TABLE}
NUM_NODES = {row[0]: row[2] for row in _TABLE}
VTK_CODE = {row[0]: row[3] for row in _TABLE if row[3] is not None}
TYPE_OF_CODE = {c: t for t, c in VTK_CODE.items()}
TO_VTK = {row[0]: np.array(row[4]) for row in _TABLE if row[4]}
FROM_VTK = {t: np.argsort(order) for t, order in TO_VTK.items()}
# Every VTK code read, with the element type it reads as and our node j's position in VTK's list
# (None where the orders agree): VTK's pixel and voxel read as QUAD4 and HEX8.
READ_CODES = {code: (t, FROM_VTK.get(t)) for t, code in VTK_CODE.items()}
READ_CODES.update({code: (t, np.argsort(order)) for code, t, order in _ALIASES})
MESHIO_TYPE = {row[0]: row[5] for row in _TABLE if row[5] is not None}
TO_MESHIO = {row[0]: np.array(row[6]) for row in _TABLE if row[6]}
FROM_MESHIO = {t: np.argsort(order) for t, order in TO_MESHIO.items()}
# Gmsh's element type numbers and node orders (Gmsh's node i is our node order[i]).
GMSH_CODE = {row[0]: row[7] for row in _TABLE if row[7] is not None}
TYPE_OF_GMSH = {c: t for t, c in GMSH_CODE.items()}
TO_GMSH = {row[0]: np.array(row[8]) for row in _TABLE if row[8]}
FROM_GMSH = {t: np.argsort(order) for t, order in TO_GMSH.items()}
FAMILY = "family"


class Block:
    """One block as the converters see it."""

    def __init__(self, name: str, conn: Any, families: npt.NDArray[np.uint64],
                 fields: dict[str, npt.NDArray[np.float64]], groups: dict[str, npt.NDArray[np.uint64]]):
        self.name = name
        self.conn = conn  # 2-D array, or (data, offsets)
        self.families = families
        self.fields = fields
        self.groups = groups

    def __len__(self) -> int:
        return len(self.families)


def take_apart(mesh: Any, peer: str) -> tuple[npt.NDArray[np.float64], list[Block], list[tuple[str, int]]]:
    """Coordinates, blocks in type order, and the cell-data arrays (name, values per element);
    refuses what VTK files cannot hold, with the same messages."""
    coords, blocks, fields = _zentra._mesh_parts(mesh)
    out = [Block(*b) for b in blocks]
    for b in out:
        if b.name not in VTK_CODE:
            raise _zentra.InternalError(f"Unsupported element type for {peer}: {b.name}")
    return coords, out, fields


def put_together(coords: npt.NDArray[np.float64], blocks: list[Block]) -> Any:
    return _zentra._mesh_from_parts(coords, [(b.name, b.conn, b.families, b.fields, b.groups) for b in blocks])


def cell_values(b: Block, name: str, components: int) -> npt.NDArray[np.float64]:
    """The block's values of a field as one cell-data array of the block: (n,) or (n, k), NaN
    where the block lacks the field."""
    a = b.fields.get(name)
    n = len(b)
    if a is None:
        return np.full((n,) if components == 1 else (n, components), np.nan)
    return a.reshape(n) if components == 1 and a.ndim == 1 else a.reshape(n, components)


def families_of_cells(values: npt.NDArray[Any]) -> npt.NDArray[np.uint64]:
    if values.size and values.min() < 0:
        raise _zentra.InternalError(f"the family array holds the negative family {int(values.min())}")
    return values.astype(U64)


def as_field(name: str, values: npt.NDArray[Any], what: str = "cell-data") -> npt.NDArray[np.float64] | None:
    """A cell-data array widened exactly to float64, or None for one that carries no number."""
    if values.dtype.kind not in "iuf" or values.ndim == 0:
        return None
    out = values.astype(np.float64)
    if values.dtype.kind in "iu" and not np.array_equal(out.astype(values.dtype), values):
        raise _zentra.InternalError(f"the {what} array \"{name}\" holds integers that float64 cannot hold exactly")
    return out.reshape(len(out), -1) if out.ndim > 2 else out


def fields_and_families(arrays: Iterable[tuple[str, npt.NDArray[Any]]]) -> tuple[dict[str, Any], Any]:
    """VTK-style cell data as (fields, families): an integer array named FAMILY gives the
    families (None without one), every other numeric array becomes a field."""
    data: dict[str, Any] = {}
    families = None
    for name, a in arrays:
        if name == FAMILY and a.ndim == 1 and a.dtype.kind in "iu":
            families = families_of_cells(a)
            continue
        f = as_field(name, a)
        if f is not None:
            data[name] = f
    return data, families


def point_values(mesh: Any) -> dict[str, npt.NDArray[np.float64]]:
    """The node fields as point-data arrays of VTK's layout: (n,) or (n, values per node)."""
    out = {}
    for name, a in mesh.node_fields().items():
        width = int(np.prod(a.shape[1:]))
        if width == 0:
            raise _zentra.InternalError(
                f"the node field \"{name}\" has no value per node, which a VTK point-data array cannot hold")
        out[name] = a if a.ndim <= 2 else a.reshape(len(a), width)
    return out


def add_point_data(mesh: Any, point_data: Any) -> Any:
    """Adds the numeric point-data arrays of a peer as node fields, widened exactly to float64;
    arrays of anything else are left out, as for cell data."""
    for name, values in (point_data or {}).items():
        a = np.asarray(values)
        f = as_field(name, a, "point-data")
        if f is None:
            continue
        if len(f) != mesh.num_nodes():
            raise _zentra.InternalError(
                f"the point-data array \"{name}\" has {len(f)} rows for {mesh.num_nodes()} points")
        mesh.add_node_field(str(name), np.ascontiguousarray(f))
    return mesh


def to_vtk_order(name: str, conn: npt.NDArray[np.uint64], peer: dict[str, Any] = TO_VTK) -> npt.NDArray[np.uint64]:
    order = peer.get(name)
    return conn if order is None else conn[:, order]


def from_vtk_order(name: str, conn: npt.NDArray[Any], peer: dict[str, Any] = FROM_VTK) -> npt.NDArray[np.uint64]:
    order = peer.get(name)
    # Callers have refused negative numbers, so int64 reads as uint64 without a copy.
    conn = conn.view(U64) if conn.dtype == np.int64 else conn.astype(U64, copy=False)
    return conn if order is None else conn[:, order]


def phed_faces(data: npt.NDArray[np.uint64], offsets: npt.NDArray[np.uint64]):
    """A PHED node list split into faces: the faces' points and end offsets, and each cell's
    end offset in the face list."""
    is_sep = data == SEP
    sep_at = np.flatnonzero(is_sep)
    face_points = data[~is_sep]
    face_ends = sep_at - np.arange(len(sep_at))  # points before each separator
    # A cell ends right after a separator, so its face count is the separators up to its end.
    cell_face_ends = np.searchsorted(sep_at, offsets.astype(np.int64), side="left")
    return face_points, face_ends, cell_face_ends


def phed_from_faces(face_points, face_ends, cell_face_ends):
    """The inverse of phed_faces: each face's points followed by a separator."""
    face_points = np.asarray(face_points, dtype=U64)
    face_ends = np.asarray(face_ends, dtype=np.int64)
    nf = len(face_ends)
    data = np.empty(len(face_points) + nf, dtype=U64)
    sep_pos = face_ends + np.arange(1, nf + 1) - 1
    is_sep = np.zeros(len(data), dtype=bool)
    is_sep[sep_pos] = True
    data[is_sep] = SEP
    data[~is_sep] = face_points
    cell_face_ends = np.asarray(cell_face_ends, dtype=np.int64)
    offsets = np.where(cell_face_ends > 0, sep_pos[np.maximum(cell_face_ends - 1, 0)] + 1, 0).astype(U64)
    return data, offsets


def cell_points_first_use(face_points, face_ends, cell_face_ends):
    """Each polyhedron's distinct points in order of first use, with end offsets: the point
    list our VTK files give a polyhedron."""
    face_points = np.asarray(face_points, dtype=np.int64)
    nf = len(face_ends)
    face_cell = np.repeat(np.arange(len(cell_face_ends)), np.diff(np.concatenate([[0], cell_face_ends])))
    point_face = np.repeat(np.arange(nf), np.diff(np.concatenate([[0], face_ends])).astype(np.int64))
    point_cell = face_cell[point_face]
    npts = int(face_points.max()) + 1 if len(face_points) else 1
    key = point_cell * npts + face_points
    _, first = np.unique(key, return_index=True)
    first.sort()
    points = face_points[first]
    ends = np.searchsorted(point_cell[first], np.arange(len(cell_face_ends)), side="right")
    return points, ends
