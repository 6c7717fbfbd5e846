"""Every cell type with a known node layout, through every topological operation: one distorted
cell of each type checked against VTK's own cell (its faces and edges, GetFace/GetEdge), and small
mixed meshes checked against invariants (every interior face reached twice, a closed boundary has
no boundary, the descending mesh does not depend on the order of the cells)."""

import numpy as np
import pytest
from io_meshes import curved

import zentra
from zentra import InternalError, UMesh, sel

vtk = pytest.importorskip("vtk")

U64 = np.uint64

# VTK's cell class of every type that has one; the files map VTK's node order to ours.
VTK_CLASS = {
    "VERTEX": "vtkVertex", "SEG2": "vtkLine", "SEG3": "vtkQuadraticEdge", "SEG4": "vtkCubicLine",
    "TRI3": "vtkTriangle", "TRI6": "vtkQuadraticTriangle", "TRI7": "vtkBiQuadraticTriangle",
    "QUAD4": "vtkQuad", "QUAD8": "vtkQuadraticQuad", "QUAD9": "vtkBiQuadraticQuad",
    "TET4": "vtkTetra", "TET10": "vtkQuadraticTetra", "HEX8": "vtkHexahedron",
    "HEX20": "vtkQuadraticHexahedron", "HEX27": "vtkTriQuadraticHexahedron",
    "WEDGE6": "vtkWedge", "WEDGE15": "vtkQuadraticWedge", "WEDGE18": "vtkBiQuadraticQuadraticWedge",
    "PYRA5": "vtkPyramid", "PYRA13": "vtkQuadraticPyramid",
}
# The types with sub-entities (a vertex has none).
TOPOLOGY = [t for t in VTK_CLASS if t != "VERTEX"]
NEW = ["WEDGE6", "PYRA5", "HEX20", "HEX27", "WEDGE15", "WEDGE18", "PYRA13"]
# Faces of these turn as the hexahedron's: seen from inside (VTK's turn outwards).
INWARD = {"HEX8", "HEX20", "HEX27", "WEDGE6", "WEDGE15", "WEDGE18", "PYRA5", "PYRA13"}


def vtk_cell(name):
    c = getattr(vtk, VTK_CLASS[name])()
    for i in range(c.GetNumberOfPoints()):
        c.GetPointIds().SetId(i, i)
    return c


def ids_of(cell):
    return [cell.GetPointId(i) for i in range(cell.GetNumberOfPoints())]


def vtk_file(tmp_path, cells, points, name="peer.vtu"):
    """An unstructured grid of the given VTK cells written by VTK itself."""
    g = vtk.vtkUnstructuredGrid()
    p = vtk.vtkPoints()
    p.SetDataTypeToDouble()
    for x in points:
        p.InsertNextPoint(*x)
    g.SetPoints(p)
    for c in cells:
        g.InsertNextCell(c.GetCellType(), c.GetPointIds())
    w = vtk.vtkXMLUnstructuredGridWriter()
    w.SetInputData(g)
    w.SetFileName(str(tmp_path / name))
    assert w.Write() == 1
    return tmp_path / name


def read_with_vtk(path):
    r = vtk.vtkXMLUnstructuredGridReader() if str(path).endswith(".vtu") else vtk.vtkUnstructuredGridReader()
    r.SetFileName(str(path))
    r.Update()
    return r.GetOutput()


def one_cell(name, tmp_path):
    """One distorted cell of the type, made by VTK (its parametric corners and mid-nodes through a
    smooth non-affine map) and read from VTK's file."""
    c = vtk_cell(name)
    pc = np.array(c.GetParametricCoords()).reshape(-1, 3)[: c.GetNumberOfPoints()]
    m = UMesh.read(str(vtk_file(tmp_path, [c], curved(pc))))
    assert m.block_types() == [name]
    return m, c


def rows(m):
    return [tuple(int(v) for v in r) for conn in m.blocks().values() for r in conn]


def node_sets(m):
    return sorted(sorted(r) for r in rows(m))


def vtk_subs(cell, dim):
    """VTK's sub-entities of one cell, dim being the sub-entity dimension."""
    if dim == cell.GetCellDimension() - 1 and dim == 2:
        return [ids_of(cell.GetFace(k)) for k in range(cell.GetNumberOfFaces())]
    if dim == 1:
        return [ids_of(cell.GetEdge(k)) for k in range(cell.GetNumberOfEdges())]
    corners = {v for k in range(cell.GetNumberOfEdges()) for v in ids_of(cell.GetEdge(k))[:2]}
    if cell.GetCellDimension() == 1:
        corners = set(ids_of(cell)[:2])
    return [[v] for v in corners]


def cycle_of(face, corners):
    """The corners of a face as a cycle, from its smallest, in its own direction."""
    c = list(face[:corners])
    k = c.index(min(c))
    return tuple(c[k:] + c[:k])


# --- one cell of every type against VTK's own cell --------------------------------------------

@pytest.mark.parametrize("name", TOPOLOGY)
def test_sub_entities_are_vtks(name, tmp_path):
    m, cell = one_cell(name, tmp_path)
    d = cell.GetCellDimension()
    for target in range(d):
        ours = m.descend(d, target)
        assert node_sets(ours) == sorted(sorted(s) for s in vtk_subs(cell, target)), target
        # A single cell owns each of its sub-entities alone.
        assert node_sets(m.boundaries(d, target)) == node_sets(ours)
    if d == 3:
        faces = m.descend()
        vtk_faces = {frozenset(f): f for f in vtk_subs(cell, 2)}
        for face_type, conn in faces.blocks().items():
            k = CORNERS[face_type]
            for r in conn.tolist():
                theirs = vtk_faces[frozenset(r)]
                assert len(theirs) == len(r)
                # the same corner cycle, turned inwards where the type says so
                mine, other = cycle_of(r, k), cycle_of(theirs, k)
                if name in INWARD:
                    other = cycle_of(list(reversed(theirs[:k])), k)
                    assert mine == other, (face_type, r, theirs)
                else:
                    assert mine in (other, cycle_of(list(reversed(theirs[:k])), k))
                # each side's node is VTK's node of that edge
                edges = {frozenset(e[:2]): e[2:] for e in vtk_subs(cell, 1)}
                for i in range(k if len(r) > k else 0):
                    assert [r[k + i]] == edges[frozenset((r[i], r[(i + 1) % k]))]


@pytest.mark.parametrize("ext", ["vtu", "vtk"])
@pytest.mark.parametrize("name", TOPOLOGY)
def test_vtk_reads_our_cell_back(name, ext, tmp_path):
    m, cell = one_cell(name, tmp_path)
    m.write(str(tmp_path / f"ours.{ext}"))
    g = read_with_vtk(tmp_path / f"ours.{ext}")
    assert g.GetNumberOfCells() == 1 and g.GetCellType(0) == cell.GetCellType()
    assert ids_of(g.GetCell(0)) == ids_of(cell)
    np.testing.assert_array_equal(np.array([g.GetPoint(i) for i in range(g.GetNumberOfPoints())]), m.coords())


@pytest.mark.parametrize("name", NEW)
def test_meshio_and_pyvista_hold_our_cell(name, tmp_path):
    meshio = pytest.importorskip("meshio")
    pytest.importorskip("pyvista")
    m, cell = one_cell(name, tmp_path)
    grid = zentra.to_pyvista(m)
    assert grid.GetCellType(0) == cell.GetCellType() and ids_of(grid.GetCell(0)) == ids_of(cell)
    assert zentra.from_pyvista(grid).blocks()[name].tolist() == m.blocks()[name].tolist()
    try:
        meshio.CellBlock(zentra._cells.MESHIO_TYPE[name], np.zeros((0, 1), dtype=int))
    except KeyError:
        # this meshio names the type in its file maps but its meshes cannot hold it
        with pytest.raises(InternalError, match=f"^Unsupported element type for meshio: {name}$"):
            zentra.to_meshio(m)
        return
    # meshio's cells are VTK's cell as PyVista takes them
    import pyvista as pv

    mio = zentra.to_meshio(m)
    g = pv.from_meshio(mio)
    assert g.GetCellType(0) == cell.GetCellType() and ids_of(g.GetCell(0)) == ids_of(cell)
    back = zentra.from_meshio(mio)
    assert back.blocks()[name].tolist() == m.blocks()[name].tolist()
    if name == "WEDGE6":
        return  # meshio's own VTK files turn its wedges round (its Gmsh files do not): see test_gmsh
    # and, written by meshio, for VTK; meshio's reading of that file is our cell again
    meshio.write(str(tmp_path / "mio.vtu"), mio)
    g = read_with_vtk(tmp_path / "mio.vtu")
    assert g.GetCellType(0) == cell.GetCellType() and ids_of(g.GetCell(0)) == ids_of(cell)
    assert zentra.from_meshio(meshio.read(str(tmp_path / "mio.vtu"))).blocks()[name].tolist() == m.blocks()[name].tolist()


# --- small mixed meshes ----------------------------------------------------------------------

def local_table(name, target):
    """Our sub-entities of a type as local positions, in table order (one cell numbered 0..n-1)."""
    n = vtk_cell(name).GetNumberOfPoints()
    m = UMesh(np.zeros((n, 3)))
    m.add_regular_block(name, np.arange(n, dtype=U64).reshape(1, n))
    d = m.descend(3, target)
    return [r for conn in d.blocks().values() for r in conn.tolist()]


def linear_mixed():
    """A 3 x 2 x 2 box: a quadrangle grid with two of its squares cut in triangles, extruded
    (hexahedra and wedges), one hexahedron of the bottom layer then split into six pyramids about
    an added centre, the one on the box's face split again into two tetrahedra."""
    q = UMesh(np.array([[i, j] for j in range(3) for i in range(4)], dtype=float))
    quads = [[i + 4 * j, i + 1 + 4 * j, i + 5 + 4 * j, i + 4 + 4 * j] for j in range(2) for i in range(3)]
    tris = [[0, 1, 5], [0, 5, 4], [6, 7, 11], [6, 11, 10]]
    q.add_regular_block("QUAD4", np.array([quads[k] for k in (1, 2, 3, 4)], dtype=U64))
    q.add_regular_block("TRI3", np.array(tris, dtype=U64))
    m = q.extrude([0.0, 1.0, 2.0])
    coords = m.coords()
    hexes = m.blocks()["HEX8"].tolist()
    h = hexes.pop(3)  # bottom layer, the square at x in [1, 2], y in [1, 2]: its face y = 2 is the box's
    c = len(coords)
    coords = np.vstack([coords, coords[h].mean(axis=0)])
    hex_faces = [[h[a] for a in f] for f in [[0, 1, 2, 3], [0, 3, 7, 4], [0, 4, 5, 1], [1, 5, 6, 2], [2, 6, 7, 3],
                                             [4, 7, 6, 5]]]
    # A pyramid's base turns to its apex: our hexahedron faces turn inwards, so they fit as they are.
    pyras = [f + [c] for f in hex_faces]
    outer = pyras.pop(4)  # the face y = 2
    tets = [[outer[0], outer[1], outer[2], c], [outer[0], outer[2], outer[3], c]]
    out = UMesh(coords)
    for name, conn in [("TET4", tets), ("HEX8", hexes), ("WEDGE6", m.blocks()["WEDGE6"].tolist()), ("PYRA5", pyras)]:
        out.add_regular_block(name, np.array(conn, dtype=U64))
    return out


QUADRATIC = {"TET4": "TET10", "HEX8": "HEX20", "WEDGE6": "WEDGE15", "PYRA5": "PYRA13"}
FULL = {"TET4": "TET10", "HEX8": "HEX27", "WEDGE6": "WEDGE18", "PYRA5": "PYRA13"}


def elevated(m, kinds):
    """The mesh with every cell of the next order: one node in the middle of each edge, of each
    quadrangular face where the type has one (HEX27, WEDGE18) and of the cell (HEX27), shared by
    the cells that share that edge or face."""
    coords = [list(x) for x in m.coords()]
    shared = {}

    def node_at(key, nodes):
        if key not in shared:
            shared[key] = len(coords)
            coords.append(list(np.mean([coords[v] for v in nodes], axis=0)))
        return shared[key]

    blocks = {}
    for name, conn in m.blocks().items():
        to = kinds[name]
        edges = local_table(name, 1)
        faces = [f for f in local_table(name, 2) if len(f) == 4] if to in ("HEX27", "WEDGE18") else []
        out = []
        for cell in conn.tolist():
            r = list(cell)
            r += [node_at(frozenset(cell[a] for a in e), [cell[a] for a in e]) for e in edges]
            r += [node_at(frozenset(cell[a] for a in f), [cell[a] for a in f]) for f in faces]
            if to == "HEX27":
                r.append(node_at(("centre", tuple(cell)), cell))
            out.append(r)
        blocks[to] = out
    q = UMesh(curved(np.array(coords)))
    for name, conn in blocks.items():
        q.add_regular_block(name, np.array(conn, dtype=U64))
    return q


MIXED = {
    "linear": linear_mixed,
    "serendipity": lambda: elevated(linear_mixed(), QUADRATIC),
    "full": lambda: elevated(linear_mixed(), FULL),
}


CORNERS = {"TRI3": 3, "TRI6": 3, "QUAD4": 4, "QUAD8": 4, "QUAD9": 4}


def corner_sets(m):
    return sorted(sorted(r[: CORNERS[t]]) for t, conn in m.blocks().items() for r in conn.tolist())


def cell_faces(m):
    """Every face of every cell, by its corner set."""
    out = []
    for name, conn in m.blocks().items():
        for cell in conn.tolist():
            one = UMesh(np.zeros((max(cell) + 1, 3)))
            one.add_regular_block(name, np.array([cell], dtype=U64))
            out += [frozenset(r[: CORNERS[t]]) for t, c in one.descend().blocks().items() for r in c.tolist()]
    return out


@pytest.mark.parametrize("kind", list(MIXED))
def test_mixed_mesh_invariants(kind):
    m = MIXED[kind]()
    faces, bound = m.descend(), m.boundaries()
    assert len(faces.block_types()) >= 2
    # every face is reached once or twice; the boundary is those reached once: the box's 2 x (6 + 4 + 6)
    # squares, four of them (under and over the wedges) as two triangles, and one beside the tetrahedra
    reached = cell_faces(m)
    counts = {f: reached.count(f) for f in set(reached)}
    assert set(counts.values()) == {1, 2}
    assert len(rows(faces)) == len(counts)
    assert corner_sets(bound) == sorted(sorted(f) for f, n in counts.items() if n == 1)
    assert len(rows(bound)) == 2 * (6 + 4 + 6) + 4 + 1
    # a closed boundary has no boundary
    assert bound.boundaries().blocks() == {}
    # the descending mesh and the boundary do not depend on the order of the cells
    rng = np.random.default_rng(5)
    shuffled = UMesh(m.coords())
    for name, conn in reversed(list(m.blocks().items())):
        shuffled.add_regular_block(name, conn[rng.permutation(len(conn))])
    assert node_sets(shuffled.descend()) == node_sets(faces)
    assert node_sets(shuffled.boundaries()) == node_sets(bound)
    assert node_sets(shuffled.descend(3, 1)) == node_sets(m.descend(3, 1))
    assert node_sets(shuffled.descend(3, 0)) == node_sets(m.descend(3, 0))
    # one piece through faces, edges and nodes
    for link in (None, 1, 0):
        pieces = m.connected_components(link_dim=link)
        assert len(pieces) == 1 and sorted(rows(pieces[0])) == sorted(rows(m))


@pytest.mark.parametrize("kind", ["linear", "serendipity"])
def test_mixed_mesh_matches_vtk_surface(kind, tmp_path):
    """VTK's outer faces of the same grid (written by us, read by VTK) are our boundary. (In the
    full mesh a pyramid's 8-node base meets a hexahedron's 9-node face: one face for us, which
    shares corners and edge nodes, two for VTK, which matches faces by all their nodes.)"""
    m = MIXED[kind]()
    m.write(str(tmp_path / "m.vtu"))
    f = vtk.vtkUnstructuredGridGeometryFilter()
    f.SetInputData(read_with_vtk(tmp_path / "m.vtu"))
    f.PassThroughPointIdsOn()
    f.Update()
    s = f.GetOutput()
    original = s.GetPointData().GetArray(f.GetOriginalPointIdsName())
    theirs = sorted(sorted(int(original.GetValue(i)) for i in ids_of(s.GetCell(j))) for j in range(s.GetNumberOfCells()))
    assert theirs == node_sets(m.boundaries())


@pytest.mark.parametrize("kind", list(MIXED))
def test_crack_splits_the_mixed_mesh(kind):
    """Cut along the plane x = 2 through both layers: wedges and hexahedra on one side, hexahedra,
    pyramids and tetrahedra on the other; the crack separates them."""
    m = MIXED[kind]()
    cut = UMesh(m.coords())
    for name, conn in planar_faces(m, linear_mixed()).items():
        cut.add_regular_block(name, np.array(conn, dtype=U64))
    before = m.connected_components()
    cracked = m.crack(cut)
    assert len(before) == 1
    pieces = cracked.connected_components()
    assert len(pieces) == 2
    assert cracked.coords().shape[0] > m.coords().shape[0]
    assert sorted(rows(m)) != sorted(rows(cracked))
    assert sum(len(rows(p)) for p in pieces) == len(rows(m))


def planar_faces(m, linear):
    """The faces of m whose corners lie on the plane x = 2 of the linear box."""
    on_plane = set(np.flatnonzero(np.isclose(linear.coords()[:, 0], 2.0)).tolist())
    out = {}
    for name, conn in m.descend().blocks().items():
        for r in conn.tolist():
            if set(r[: CORNERS[name]]) <= on_plane:
                out.setdefault(name, []).append(r)
    return out


@pytest.mark.parametrize("kind", list(MIXED))
def test_select_extracts_whole_cells(kind):
    m = MIXED[kind]()
    lo, hi = m.coords().min(axis=0) - 1, m.coords().max(axis=0) + 1
    for s in (sel.bbox(lo, hi), sel.nbbox(lo, hi, True), sel.sphere(lo, 1e9), sel.nsphere(lo, 1e9, False),
              sel.nids(range(len(m.coords())), True), sel.ids({t: np.arange(len(c), dtype=U64)
                                                                for t, c in m.blocks().items()})):
        got = m.select(s)
        assert {t: c.tolist() for t, c in got.blocks().items()} == {t: c.tolist() for t, c in m.blocks().items()}
    assert m.select(sel.nbbox(lo, lo, True)).blocks() == {}


@pytest.mark.parametrize("kind", list(MIXED))
def test_merge_and_snap_rejoin_separated_cells(kind):
    """Every cell with nodes of its own: merging coincident nodes, or snapping them onto the mesh,
    gives the same faces as the mesh."""
    m = MIXED[kind]()
    coords, parts = [], {}
    for name, conn in m.blocks().items():
        for cell in conn.tolist():
            parts.setdefault(name, []).append(list(range(len(coords), len(coords) + len(cell))))
            coords += [m.coords()[v] for v in cell]
    apart = UMesh(np.array(coords))
    for name, conn in parts.items():
        apart.add_regular_block(name, np.array(conn, dtype=U64))
    assert len(rows(apart.boundaries())) == len(rows(apart.descend()))

    def by_position(mesh, sub):
        c = mesh.coords()
        return sorted(sorted(tuple(np.round(c[v], 9)) for v in r) for r in rows(sub))

    # snapping moves the nodes of a slightly shaken copy onto the mesh's; merging then finds them equal
    shaken = UMesh(apart.coords() + np.random.default_rng(3).uniform(-1e-8, 1e-8, apart.coords().shape))
    for name, conn in apart.blocks().items():
        shaken.add_regular_block(name, conn)
    for joined in (apart.merge_nodes(1e-9), shaken.snap(m, 1e-6).merge_nodes(0.0)):
        assert by_position(joined, joined.boundaries()) == by_position(m, m.boundaries())
        assert by_position(joined, joined.descend()) == by_position(m, m.descend())


# --- quadratic faces must agree beyond their corners -------------------------------------------

@pytest.mark.parametrize("kind", ["serendipity", "full"])
@pytest.mark.parametrize("name", ["TET10", "HEX20", "HEX27", "WEDGE15", "WEDGE18", "PYRA13"])
def test_mid_nodes_that_disagree_are_reported_naming_both_cells(name, kind):
    m = MIXED[kind]()
    if name not in m.blocks():
        pytest.skip(f"no {name} in the {kind} mesh")
    blocks = {t: c.copy() for t, c in m.blocks().items()}
    conn = blocks[name]
    # the last cell's first edge node that another cell has too gets a fresh node of its own: the
    # edges and faces around it then no longer agree with their neighbours'
    corners = {"TET10": 4, "HEX20": 8, "HEX27": 8, "WEDGE15": 6, "WEDGE18": 6, "PYRA13": 5}[name]
    edges = {"TET10": 6, "HEX20": 12, "HEX27": 12, "WEDGE15": 9, "WEDGE18": 9, "PYRA13": 8}[name]
    others = {int(v) for t, c in blocks.items() for i, r in enumerate(c) if (t, i) != (name, len(conn) - 1) for v in r}
    pos = next(p for p in range(corners, corners + edges) if int(conn[-1, p]) in others)
    coords = np.vstack([m.coords(), m.coords()[conn[-1, pos]]])
    conn[-1, pos] = len(coords) - 1
    bad = UMesh(coords)
    for t, c in blocks.items():
        bad.add_regular_block(t, c)
    before = {t: c.tolist() for t, c in bad.blocks().items()}
    cell = rf"ElementId\({name}, {len(conn) - 1}\)"
    for call in (lambda: bad.descend(3, 1), lambda: bad.boundaries(3, 1), bad.descend, bad.boundaries,
                 bad.connected_components):
        with pytest.raises(InternalError, match=rf"(ElementId\(\w+, \d+\) and {cell}|{cell} and ElementId).* but not its"):
            call()
    assert {t: c.tolist() for t, c in bad.blocks().items()} == before


def test_linear_and_quadratic_faces_sharing_corners_are_one_face():
    """A TET4 beside a TET10, a HEX8 beside a HEX27: the shared face is one, of the type of the
    first cell in walk order (blocks in type order)."""
    coords = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, -1]], dtype=float)
    m = UMesh(np.vstack([coords, np.zeros((6, 3))]))
    m.add_regular_block("TET4", np.array([[0, 1, 2, 3]], dtype=U64))
    m.add_regular_block("TET10", np.array([[0, 2, 1, 4, 5, 6, 7, 8, 9, 10]], dtype=U64))
    d = m.descend()
    assert {t: len(c) for t, c in d.blocks().items()} == {"TRI3": 4, "TRI6": 3}
    assert len(rows(m.boundaries())) == 6
    assert m.descend(3, 1).block_types() == ["SEG2", "SEG3"]


def test_wrong_width_and_node_numbers_are_reported(tmp_path):
    m = UMesh(np.zeros((6, 3)))
    with pytest.raises(InternalError, match="the WEDGE6 block was given rows of 5 nodes, a WEDGE6 has 6"):
        m.add_regular_block("WEDGE6", np.array([[0, 1, 2, 3, 4]], dtype=U64))
    assert m.block_types() == []
    m.add_regular_block("PYRA5", np.array([[0, 1, 2, 3, 9]], dtype=U64))
    with pytest.raises(InternalError, match="PYRA5 block refers to node 9"):
        m.write(str(tmp_path / "m.vtu"))
    assert list(tmp_path.iterdir()) == []
    cut = UMesh(m.coords())
    cut.add_regular_block("TRI3", np.array([[0, 1, 2]], dtype=U64))
    with pytest.raises(InternalError, match=r"node 9 of element ElementId\(PYRA5, 0\)"):
        m.crack(cut)


# --- the type names -----------------------------------------------------------------------------

@pytest.mark.parametrize("name, nodes", [("WEDGE6", 6), ("PYRA5", 5), ("HEX20", 20), ("HEX27", 27),
                                         ("WEDGE15", 15), ("WEDGE18", 18), ("PYRA13", 13)])
def test_new_names_in_every_door(name, nodes, tmp_path):
    m = UMesh(np.arange(3.0 * nodes).reshape(nodes, 3))
    m.add_regular_block(name, np.arange(nodes, dtype=U64).reshape(1, nodes))
    assert m.block_types() == [name]
    for ext in ("json", "yaml"):
        m.write(str(tmp_path / f"m.{ext}"))
        assert UMesh.read(str(tmp_path / f"m.{ext}")).blocks()[name].tolist() == [list(range(nodes))]
    assert m.select(sel.ids({name: np.array([0], dtype=U64)})).block_types() == [name]


def test_type_order_and_dimensions_come_from_the_table():
    from zentra import _cells

    assert _cells.TYPE_ORDER[:17] == ["VERTEX", "SEG2", "SEG3", "SEG4", "SPLINE", "TRI3", "TRI6", "TRI7", "QUAD4",
                                      "QUAD8", "QUAD9", "PGON", "TET4", "TET10", "HEX8", "HEX21", "PHED"]
    assert _cells.TYPE_ORDER[17:] == NEW
    dims = [_cells.DIM[t] for t in _cells.TYPE_ORDER]
    assert dims == sorted(dims)
    # blocks are listed in that order
    m = UMesh(np.zeros((27, 3)))
    for t in reversed(NEW + ["HEX8", "TET4"]):
        n = _cells.NUM_NODES[t]
        m.add_regular_block(t, np.arange(n, dtype=U64).reshape(1, n))
    assert m.block_types() == ["TET4", "HEX8"] + NEW


# --- meshes made by the gmsh mesher --------------------------------------------------------------

def gmsh_file(tmp_path, kind, order, incomplete=True):
    """A small mixed mesh made by gmsh and saved by it as a legacy VTK file (gmsh writes VTK's cell
    types and node orders): prisms and hexahedra from an extruded square half triangulated ("prisms"),
    or hexahedra under tetrahedra with pyramids between them ("pyramids"), of order 1 or 2 (order 2
    incomplete: 20-node hexahedra, 15-node prisms, 13-node pyramids; complete: 27 and 18 nodes)."""
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add(kind)
        if kind == "prisms":
            g = gmsh.model.geo
            p = [g.addPoint(x, y, 0, 0.5) for x, y in [(0, 0), (1, 0), (1, 1), (0, 1), (2, 0), (2, 1)]]
            ln = [g.addLine(p[a], p[b]) for a, b in [(0, 1), (1, 2), (2, 3), (3, 0), (1, 4), (4, 5), (5, 2)]]
            s1 = g.addPlaneSurface([g.addCurveLoop([ln[0], ln[1], ln[2], ln[3]])])
            s2 = g.addPlaneSurface([g.addCurveLoop([ln[4], ln[5], ln[6], -ln[1]])])
            for c in ln:
                g.mesh.setTransfiniteCurve(c, 3)
            g.mesh.setTransfiniteSurface(s2)
            g.mesh.setRecombine(2, s2)
            g.extrude([(2, s1), (2, s2)], 0, 0, 1, numElements=[2], recombine=True)
            g.synchronize()
        else:
            o = gmsh.model.occ
            o.fragment([(3, o.addBox(0, 0, 0, 1, 1, 1))], [(3, o.addBox(0, 0, 1, 1, 1, 1))])
            o.synchronize()
            low = min(gmsh.model.getEntities(3), key=lambda v: o.getCenterOfMass(*v)[2])
            for c in gmsh.model.getBoundary([low], combined=False, recursive=True):
                if c[0] == 1:
                    gmsh.model.mesh.setTransfiniteCurve(c[1], 3)
            for s in gmsh.model.getBoundary([low], combined=False):
                gmsh.model.mesh.setTransfiniteSurface(abs(s[1]))
                gmsh.model.mesh.setRecombine(2, abs(s[1]))
            gmsh.model.mesh.setTransfiniteVolume(low[1])
            gmsh.option.setNumber("Mesh.MeshSizeMax", 0.6)
        gmsh.model.mesh.generate(3)
        if order == 2:
            gmsh.option.setNumber("Mesh.SecondOrderIncomplete", 1 if incomplete else 0)
            gmsh.model.mesh.setOrder(2)
        path = tmp_path / f"{kind}{order}.vtk"
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return mend_pyramids(path)


def mend_pyramids(path):
    """gmsh writes its 13-node pyramids as VTK's linear pyramid, nodes in its own order: rewritten
    (by VTK) as VTK's quadratic pyramid, each edge node placed where VTK's edge list wants it."""
    g = read_with_vtk(path)
    bad = [j for j in range(g.GetNumberOfCells()) if g.GetCellType(j) == 14 and g.GetCell(j).GetNumberOfPoints() == 13]
    if not bad:
        return path
    edges = [ids_of(vtk_cell("PYRA13").GetEdge(k)) for k in range(8)]
    x = np.array([g.GetPoint(i) for i in range(g.GetNumberOfPoints())])
    out = vtk.vtkUnstructuredGrid()
    out.SetPoints(g.GetPoints())
    for j in range(g.GetNumberOfCells()):
        ids = ids_of(g.GetCell(j))
        t = g.GetCellType(j)
        if j in bad:
            at = {tuple(np.round(x[v], 9)): v for v in ids[5:]}
            ids = ids[:5] + [at[tuple(np.round((x[ids[a]] + x[ids[b]]) / 2, 9))] for a, b, _ in edges]
            t = 27
        out.InsertNextCell(t, len(ids), ids)
    w = vtk.vtkUnstructuredGridWriter()
    w.SetInputData(out)
    w.SetFileName(str(path.with_suffix(".mended.vtk")))
    w.SetFileTypeToBinary()
    assert w.Write() == 1
    return path.with_suffix(".mended.vtk")


GMSH = {
    "prisms": ("prisms", 1, True, {"HEX8", "WEDGE6"}),
    "prisms, order 2 incomplete": ("prisms", 2, True, {"HEX20", "WEDGE15"}),
    "prisms, order 2": ("prisms", 2, False, {"HEX27", "WEDGE18"}),
    "pyramids": ("pyramids", 1, True, {"TET4", "HEX8", "PYRA5"}),
    "pyramids, order 2 incomplete": ("pyramids", 2, True, {"TET10", "HEX20", "PYRA13"}),
}


@pytest.mark.parametrize("case", list(GMSH))
def test_gmsh_meshes(case, tmp_path):
    kind, order, incomplete, volumes = GMSH[case]
    path = gmsh_file(tmp_path, kind, order, incomplete)
    whole = UMesh.read(str(path))
    # gmsh saves the surface and line elements too: the volumes alone
    m = UMesh(whole.coords())
    for name, conn in whole.blocks().items():
        if name in volumes:
            m.add_regular_block(name, conn)
    assert set(m.block_types()) == volumes
    faces, bound = m.descend(), m.boundaries()
    reached = cell_faces(m)
    counts = {f: reached.count(f) for f in set(reached)}
    assert set(counts.values()) == {1, 2} and len(rows(faces)) == len(counts)
    assert corner_sets(bound) == sorted(sorted(f) for f, n in counts.items() if n == 1)
    assert bound.boundaries().blocks() == {}
    assert len(m.connected_components()) == 1
    # VTK's outer faces of the cells' corners (the linear mesh, written by us, read by VTK) are ours
    linear = UMesh(m.coords())
    for name, conn in m.blocks().items():
        low = {"HEX20": "HEX8", "HEX27": "HEX8", "WEDGE15": "WEDGE6", "WEDGE18": "WEDGE6", "PYRA13": "PYRA5",
               "TET10": "TET4"}.get(name, name)
        linear.add_regular_block(low, np.ascontiguousarray(conn[:, : {"HEX8": 8, "WEDGE6": 6, "PYRA5": 5, "TET4": 4}[low]]))
    linear.write(str(tmp_path / "corners.vtu"))
    f = vtk.vtkGeometryFilter()
    f.SetInputData(read_with_vtk(tmp_path / "corners.vtu"))
    f.PassThroughPointIdsOn()
    f.Update()
    s = f.GetOutput()
    original = s.GetPointData().GetArray(f.GetOriginalPointIdsName())
    theirs = sorted(sorted(int(original.GetValue(i)) for i in ids_of(s.GetCell(j))) for j in range(s.GetNumberOfCells()))
    assert theirs == corner_sets(bound)


# --- VTK's pixels and voxels; polygons and polyhedra --------------------------------------------

@pytest.mark.parametrize("dims, name", [((4, 3, 1), "QUAD4"), ((4, 3, 2), "HEX8")])
def test_pixels_and_voxels_read_as_quadrangles_and_hexahedra(dims, name, tmp_path):
    """An image cast to an unstructured grid holds pixels or voxels (corners numbered along the
    axes): they read as the grid build_cmesh makes of the same axes."""
    pv = pytest.importorskip("pyvista")
    grid = pv.ImageData(dimensions=dims).cast_to_unstructured_grid()
    assert set(grid.celltypes.tolist()) == {8 if name == "QUAD4" else 11}
    axes = [np.arange(n, dtype=float) for n in dims if n > 1]
    expected = zentra.build_cmesh(*axes)
    grid.save(str(tmp_path / "image.vtu"))
    grid.save(str(tmp_path / "image.vtk"))
    for m in (zentra.from_pyvista(grid), UMesh.read(str(tmp_path / "image.vtu")), UMesh.read(str(tmp_path / "image.vtk"))):
        assert m.blocks()[name].tolist() == expected.blocks()[name].tolist()
        np.testing.assert_array_equal(m.coords()[:, : len(axes)], expected.coords())
    if name == "QUAD4":
        # a pixel beside a quadrangle: one block, in cell order, each cell in its own node order
        mixed = pv.UnstructuredGrid(np.array([4, 0, 1, 5, 4, 4, 1, 2, 5, 6]), np.array([9, 8], dtype=np.uint8),
                                    grid.points)
        assert zentra.from_pyvista(mixed).blocks()["QUAD4"].tolist() == [[0, 1, 5, 4], [1, 2, 6, 5]]
        mixed.save(str(tmp_path / "mixed.vtu"))
        assert UMesh.read(str(tmp_path / "mixed.vtu")).blocks()["QUAD4"].tolist() == [[0, 1, 5, 4], [1, 2, 6, 5]]


def test_polygons_and_polyhedra_in_every_operation(tmp_path):
    from io_meshes import from_document, poly_doc

    m = from_document(poly_doc(), tmp_path)
    offsets = m.blocks()["PHED"][1]
    # the two polyhedra share the face {0, 1, 2}: one piece through faces, edges and nodes
    doc_mesh = from_document({**poly_doc(), "element_blocks": {"PHED": poly_doc()["element_blocks"]["PHED"]}}, tmp_path,
                             "phed.json")
    for link in (None, 1, 0):
        pieces = doc_mesh.connected_components(link_dim=link)
        assert len(pieces) == 1 and pieces[0].blocks()["PHED"][1].tolist() == offsets.tolist()
    assert len(doc_mesh.descend(3, 1).blocks()["SEG2"]) == 9
    # nodes of one polyhedron only: the tetrahedron's tip and the pyramid's
    assert doc_mesh.boundaries(3, 0).blocks()["VERTEX"].tolist() == [[3], [4]]
    # a crack along the shared face separates them, its three nodes copied once each
    cut = UMesh(m.coords())
    cut.add_regular_block("TRI3", np.array([[0, 1, 2]], dtype=U64))
    cracked = doc_mesh.crack(cut)
    assert len(cracked.coords()) == len(m.coords()) + 3
    assert len(cracked.connected_components()) == 2
    # every face of the second polyhedron that had a cut node now has the copy, each time it is listed
    d2 = cracked.blocks()["PHED"][0][16:]
    assert not set(d2.tolist()) & {0, 1, 2}
    # the polygons: selections and extraction
    lo, hi = [-1, -1, -1], [2, 2, 2]
    for s in (sel.nbbox(lo, hi, True), sel.bbox(lo, hi), sel.nids([0, 1, 2, 3, 4], True)):
        got = m.select(s)
        assert [len(got.blocks()[t][1]) for t in ("PGON", "PHED")] == [2, 2]
    one = m.select(sel.nids([0, 1, 2, 3], True))
    assert one.block_types() == ["PHED"] and one.blocks()["PHED"][1].tolist() == [16]


@pytest.mark.parametrize("name", ["TET10", "HEX20", "WEDGE15", "PYRA13"])
def test_edge_nodes_swapped_on_a_shared_face_are_reported(name):
    """Both cells have the same nodes on the face, but one has two of them on each other's edge."""
    m = MIXED["serendipity"]()
    blocks = {t: c.copy() for t, c in m.blocks().items()}
    conn = blocks[name]
    last = conn[-1].tolist()
    one = UMesh(m.coords())
    one.add_regular_block(name, np.array([last], dtype=U64))
    others = UMesh(m.coords())
    for t, c in blocks.items():
        rest = c[:-1] if t == name else c
        if len(rest):
            others.add_regular_block(t, rest)
    theirs = {frozenset(r[: CORNERS[t]]) for t, c in others.descend().blocks().items() for r in c.tolist()}
    face = next(r for t, c in one.descend().blocks().items() for r in c.tolist() if frozenset(r[: CORNERS[t]]) in theirs)
    k = 3 if len(face) == 6 else 4
    a, b = last.index(face[k]), last.index(face[k + 1])
    conn[-1, a], conn[-1, b] = conn[-1, b], conn[-1, a]
    bad = UMesh(m.coords())
    for t, c in blocks.items():
        bad.add_regular_block(t, c)
    with pytest.raises(InternalError, match=rf"ElementId\({name}, {len(conn) - 1}\).* but not its node on the edge"):
        bad.descend()
