"""zentra.to_meshio and zentra.from_meshio: a mesh as a meshio.Mesh and back, in memory, with the
cells, node orders and cell data of our VTK files, and the groups as cell sets."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _cells, _zentra
from ._cells import U64, Block

PEER = "meshio"
# Our element type -> meshio's cell type, from the cell table (meshio names VTK's cells and keeps
# their node order but for the linear wedge). Its meshes cannot hold a 7-node triangle, so TRI7
# has none; polyhedra are "polyhedronN" by their point count.
MESHIO_TYPE = {t: m for t, m in _cells.MESHIO_TYPE.items() if t != "PHED"}
TYPE_OF = {m: t for t, m in MESHIO_TYPE.items()}


def _meshio() -> Any:
    try:
        import meshio  # type: ignore[import-untyped]
    except ImportError as e:
        raise ImportError("zentra's meshio conversion needs meshio: pip install meshio") from e
    return meshio


def _runs(sizes: np.ndarray) -> list[tuple[int, int]]:
    """[start, end) of each run of equal values, in order."""
    if len(sizes) == 0:
        return []
    cut = np.flatnonzero(np.diff(sizes)) + 1
    bounds = np.concatenate([[0], cut, [len(sizes)]])
    return list(zip(bounds[:-1].tolist(), bounds[1:].tolist()))


def _pieces(b: Block) -> list[tuple[str, Any, int, int]]:
    """(meshio type, cell data, first, end) of each meshio block the block becomes: one, or one
    per run of equal sizes for polygons and polyhedra, which meshio keeps in blocks of one size."""
    if b.name == "PHED":
        data, offsets = b.conn
        fp, fe, cfe = _cells.phed_faces(data, offsets)
        _, ends = _cells.cell_points_first_use(fp, fe, cfe)
        sizes = np.diff(np.concatenate([[0], ends]))
        faces = np.split(fp.astype(np.int64), fe[:-1]) if len(fe) else []
        starts = np.concatenate([[0], cfe[:-1]]).tolist()
        cells = [faces[s:e] for s, e in zip(starts, cfe.tolist())]
        return [(f"polyhedron{sizes[s]}", cells[s:e], s, e) for s, e in _runs(sizes)]
    if b.name == "PGON":
        data, offsets = b.conn
        starts = np.concatenate([[0], offsets[:-1]]).astype(np.int64)
        sizes = offsets.astype(np.int64) - starts
        out = []
        for s, e in _runs(sizes):
            k = int(sizes[s])
            idx = starts[s:e, None] + np.arange(k)
            out.append(("polygon", data[idx].astype(np.int64), s, e))
        return out
    conn = _cells.to_vtk_order(b.name, b.conn, _cells.TO_MESHIO)
    # Node numbers are below the number of nodes, so uint64 reads as int64 without a copy.
    return [(MESHIO_TYPE[b.name], conn.view(np.int64), 0, len(b))]


GEOMETRICAL, PHYSICAL = "gmsh:geometrical", "gmsh:physical"


def physical_tags(blocks: list[Block]) -> dict[int, dict[str, int]]:
    """Gmsh's physical tag of each group by dimension, as zentra.write_msh numbers them: a group
    named "dim:tag" keeps its tag, the others take the free tags in name order."""
    out: dict[int, dict[str, int]] = {}
    for d in sorted({_cells.DIM[b.name] for b in blocks}):
        names = sorted({g for b in blocks if _cells.DIM[b.name] == d for g in b.groups})
        tags: dict[str, int] = {}
        for name in names:
            head, _, tail = name.partition(":")
            if head == str(d) and tail.isdigit() and str(int(tail)) == tail and 0 < int(tail) <= 2**31 - 1 \
                    and int(tail) not in tags.values():
                tags[name] = int(tail)
        free = 1
        for name in names:
            if name in tags:
                continue
            while free in tags.values():
                free += 1
            tags[name] = free
            free += 1
        out[d] = tags
    return out


def _gmsh_data(blocks: list[Block]) -> tuple[list[np.ndarray], list[np.ndarray], dict[str, np.ndarray]]:
    """Gmsh's cell data of each block (the physical tag of the first group, by name, holding the
    element's family, 0 for none; the family as the elementary entity) and the named groups."""
    tags = physical_tags(blocks)
    phys, geom = [], []
    field_data: dict[str, np.ndarray] = {}
    for b in blocks:
        d = _cells.DIM[b.name]
        p = np.zeros(len(b), dtype=np.int64)
        for name in sorted(b.groups, reverse=True):
            p[np.isin(b.families, b.groups[name])] = tags[d][name]
        phys.append(p)
        geom.append(b.families.astype(np.int64))
    for d, by_name in tags.items():
        for name, t in by_name.items():
            if name != f"{d}:{t}":
                field_data[name] = np.array([t, d])
    return phys, geom, field_data


def to_meshio(mesh: Any) -> Any:
    """A new meshio.Mesh holding the mesh's points and cells, its node fields as point data, its
    fields and families as cell data (one array per block, as in our VTK files), its groups as
    cell sets, and Gmsh's view of them: families as "gmsh:geometrical", groups as "gmsh:physical"
    with their names in field_data, so that meshio's Gmsh writer keeps them."""
    meshio = _meshio()
    coords, blocks, fields = _cells.take_apart(mesh, PEER)
    for b in blocks:
        if b.name != "PHED" and (b.name not in MESHIO_TYPE or not _held(meshio, MESHIO_TYPE[b.name])):
            raise _zentra.InternalError(f"Unsupported element type for {PEER}: {b.name}")
    cells: list[Any] = []
    cell_data: dict[str, list[np.ndarray]] = {name: [] for name, _ in fields}
    cell_data[_cells.FAMILY] = []
    cell_data[PHYSICAL], cell_data[GEOMETRICAL] = [], []
    phys, geom, field_data = _gmsh_data(blocks)
    group_names = sorted({g for b in blocks for g in b.groups})
    cell_sets: dict[str, list[np.ndarray]] = {g: [] for g in group_names}
    for bi, b in enumerate(blocks):
        values = {name: _cells.cell_values(b, name, k) for name, k in fields}
        families = b.families.astype(np.int64)
        members = {g: np.isin(b.families, b.groups[g]) if g in b.groups else None for g in group_names}
        for mtype, data, s, e in _pieces(b):
            cells.append(meshio.CellBlock(mtype, data))
            for name, v in values.items():
                cell_data[name].append(v[s:e])
            cell_data[_cells.FAMILY].append(families[s:e])
            cell_data[PHYSICAL].append(phys[bi][s:e])
            cell_data[GEOMETRICAL].append(geom[bi][s:e])
            for g, m in members.items():
                cell_sets[g].append(np.flatnonzero(m[s:e]) if m is not None else np.empty(0, dtype=np.int64))
    if not cells:
        cell_data = {}
    return meshio.Mesh(coords, cells, point_data=_cells.point_values(mesh), cell_data=cell_data, cell_sets=cell_sets,
                       field_data=field_data)


def _held(meshio: Any, mtype: str) -> bool:
    """Whether meshio's meshes can hold the cell type: some releases name wedge15 and pyramid13 in
    their VTK and Gmsh maps but cannot make a block of them."""
    try:
        meshio.CellBlock(mtype, np.zeros((0, 1), dtype=np.int64))
    except KeyError:
        return False
    return True


def _cell_list(parts: Any, lens: list[int]) -> bool:
    """Whether a cell set is one list of cell indices per cell block."""
    if not isinstance(parts, (list, tuple)) or len(parts) != len(lens):
        return False
    for p, n in zip(parts, lens):
        if p is None:
            continue
        a = np.asarray(p)
        if a.dtype.kind not in "iu" or (a.size and (a.min() < 0 or a.max() >= n)):
            return False
    return True


def _groups(blocks: list[Block], sets: dict[str, list[Any]], pieces: list[list[int]], lens: list[int]) -> None:
    """Groups from cell sets: each set stands for the families of its cells, so it must hold
    every cell of those families in the block and no other. Gmsh's own sets that are no cell
    lists (meshio's "gmsh:bounding_entities" holds signed entity tags) are left out."""
    for name, parts in sets.items():
        if name.startswith("gmsh:") and not _cell_list(parts, lens):
            continue
        for b, mine in zip(blocks, pieces):
            idx, off = [], 0
            for i in mine:
                if i < len(parts) and parts[i] is not None:
                    p = np.asarray(parts[i])
                    if p.dtype.kind not in "iu" or (p.size and (p.min() < 0 or p.max() >= lens[i])):
                        raise _zentra.InternalError(f"the cell set \"{name}\" refers to cells its block does not have")
                    idx.append(p.astype(np.int64).reshape(-1) + off)
                off += lens[i]
            chosen = np.unique(np.concatenate(idx)) if idx else np.empty(0, dtype=np.int64)
            if len(chosen) == 0:
                continue
            fams = np.unique(b.families[chosen])
            if np.count_nonzero(np.isin(b.families, fams)) != len(chosen):
                raise _zentra.InternalError(
                    f"the cell set \"{name}\" holds only some of the {b.name} cells of a family, which a group of "
                    "families cannot stand for")
            b.groups[name] = fams


def from_meshio(m: Any) -> Any:
    """A new UMesh from a meshio.Mesh: its points, its cells grouped into one block per element
    type (consecutive in cell order), numeric point data as node fields, numeric cell data as
    fields, an integer "family" array as the families, and the cell sets as groups."""
    meshio = _meshio()
    if not isinstance(m, meshio.Mesh):
        raise TypeError(f"argument 'm': expected meshio.Mesh, got {type(m).__name__}")
    points = np.asarray(m.points)
    if points.ndim != 2:
        raise _zentra.InternalError("meshio points must be a two-dimensional array")
    coords = np.ascontiguousarray(points, dtype=np.float64)
    # Our block of each meshio block, in order.
    owner: list[str] = []
    for cb in m.cells:
        t = "PHED" if cb.type.startswith("polyhedron") else TYPE_OF.get(cb.type)
        if t is None:
            raise _zentra.InternalError(f"Unsupported cell type for meshio: {cb.type}")
        owner.append(t)
    order = sorted(set(owner), key=_cells.TYPE_ORDER.index)
    # meshio's field_data names Gmsh's physical groups: name -> [tag, dimension].
    names = {}
    for name, v in (m.field_data or {}).items():
        a = np.asarray(v).reshape(-1)
        if a.size == 2 and a.dtype.kind in "iu":
            names[(int(a[0]), int(a[1]))] = name
    lens = [len(cb.data) for cb in m.cells]
    blocks: list[Block] = []
    per_block: list[list[int]] = []
    for t in order:
        mine = [i for i, o in enumerate(owner) if o == t]
        per_block.append(mine)
        conn = _conn_of(t, [m.cells[i] for i in mine])
        n = sum(lens[i] for i in mine)
        fields, families, geometrical, physical = {}, None, None, None
        for name, arrays in (m.cell_data or {}).items():
            if len(arrays) != len(m.cells):
                raise _zentra.InternalError(
                    f"the cell data \"{name}\" has {len(arrays)} arrays for {len(m.cells)} cell blocks")
            parts = [np.asarray(arrays[i]) for i in mine]
            ints = all(p.dtype.kind in "iu" and p.ndim == 1 for p in parts)
            if name == _cells.FAMILY and ints:
                families = _cells.families_of_cells(np.concatenate(parts)) if parts else np.zeros(0, dtype=U64)
                continue
            # Gmsh's elementary entity is the family, its physical group a group.
            if name == GEOMETRICAL and ints:
                geometrical = _cells.families_of_cells(np.concatenate(parts))
                continue
            if name == PHYSICAL and ints:
                physical = np.concatenate(parts).astype(np.int64)
                continue
            f = [_cells.as_field(name, p) for p in parts]
            kept = [x for x in f if x is not None]
            if len(kept) != len(f):
                continue
            values = np.concatenate(kept) if kept else np.zeros(0)
            if not np.isnan(values).all():
                fields[name] = values
        if families is None:
            families = geometrical if geometrical is not None else np.zeros(n, dtype=U64)
        groups: dict[str, np.ndarray] = {}
        if physical is not None:
            d = _cells.DIM[t]
            for tag in np.unique(physical[physical != 0]).tolist():
                name = names.get((int(tag), d), f"{d}:{tag}")
                fams = np.unique(families[physical == tag])
                groups[name] = np.union1d(groups.get(name, np.zeros(0, dtype=U64)), fams).astype(U64)
        blocks.append(Block(t, conn, families, fields, groups))
    _groups(blocks, m.cell_sets or {}, per_block, lens)
    return _cells.add_point_data(_cells.put_together(coords, blocks), m.point_data)



def _conn_of(t: str, cbs: list[Any]) -> Any:
    """The connectivity of our block of type t from its meshio blocks, in their order."""
    if t == "PHED":
        faces = [np.asarray(f) for cb in cbs for cell in cb.data for f in cell]
        _check_ints(faces)
        face_ends = np.cumsum([len(f) for f in faces], dtype=np.int64)
        cell_face_ends = np.cumsum([len(cell) for cb in cbs for cell in cb.data], dtype=np.int64)
        fp = np.concatenate(faces) if faces else np.zeros(0, dtype=U64)
        return _cells.phed_from_faces(fp, face_ends, cell_face_ends)
    arrays = [np.asarray(cb.data) for cb in cbs]
    _check_ints(arrays)
    if t == "PGON":
        for a in arrays:
            if a.ndim != 2:
                raise _zentra.InternalError("meshio polygon blocks must be two-dimensional arrays")
        data = np.concatenate([a.reshape(-1) for a in arrays]).astype(U64)
        sizes = np.concatenate([np.full(len(a), a.shape[1], dtype=np.int64) for a in arrays])
        return data, np.cumsum(sizes).astype(U64)
    conn = np.concatenate(arrays) if len(arrays) > 1 else arrays[0]
    return _cells.from_vtk_order(t, conn, _cells.FROM_MESHIO)


def _check_ints(arrays: list[np.ndarray]) -> None:
    for a in arrays:
        if a.dtype.kind not in "iu":
            raise _zentra.InternalError(f"meshio cells must hold integers, not {a.dtype}")
        if a.size and a.min() < 0:
            raise _zentra.InternalError(f"meshio cells refer to the negative point {int(a.min())}")
