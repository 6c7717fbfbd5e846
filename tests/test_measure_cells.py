"""Measures of every cell type: reference cells, VTK's cell sizes on straight cells, a quadrature of
VTK's own interpolation on curved ones, far from the origin, and bad coordinates."""

import zlib

import numpy as np
import pytest
from conftest import make_mesh as mesh

import zentra
from zentra import _cells

vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import numpy_to_vtk, vtk_to_numpy  # noqa: E402

U64 = np.uint64
SEP = 2**64 - 1

CURVED = ["SEG3", "SEG4", "TRI6", "TRI7", "QUAD8", "QUAD9", "TET10", "HEX20", "HEX27", "WEDGE15", "WEDGE18",
          "PYRA13"]
STRAIGHT_3D = ["TET4", "PYRA5", "WEDGE6", "HEX8"]
# Reference measure of each type's VTK parametric cell (what the reference nodes below span).
UNIT = {"SEG2": 1.0, "SEG3": 1.0, "SEG4": 2.0, "TRI3": 0.5, "TRI6": 0.5, "TRI7": 0.5, "QUAD4": 1.0, "QUAD8": 1.0,
        "QUAD9": 1.0, "TET4": 1 / 6, "TET10": 1 / 6, "PYRA5": 1 / 3, "PYRA13": 1 / 3, "WEDGE6": 0.5, "WEDGE15": 0.5,
        "WEDGE18": 0.5, "HEX8": 1.0, "HEX20": 1.0, "HEX27": 1.0}


def vtk_param_nodes(name):
    """VTK's parametric coordinates of a type's nodes, in our node order."""
    cell = vtk.vtkGenericCell()
    cell.SetCellType(_cells.VTK_CODE[name])
    n = cell.GetNumberOfPoints()
    pc = np.array(cell.GetParametricCoords()[: 3 * n]).reshape(n, 3)
    if name in ("PYRA5", "PYRA13"):
        pc[4] = [0.5, 0.5, 1.0]  # the apex above the base's centre, not its corner
        if name == "PYRA13":
            pc[9:13] = (pc[[0, 1, 2, 3]] + pc[4]) / 2
    return pc[_cells.FROM_VTK[name]] if name in _cells.FROM_VTK else pc


def one_cell(name, coords):
    n = len(coords)
    return mesh(coords, **{name: [list(range(n))]})


def distorted(name, rng, bend):
    """A random affine image of the reference cell, each node then moved by up to `bend`."""
    pc = vtk_param_nodes(name)
    a = np.eye(3) + rng.uniform(-0.3, 0.3, (3, 3))
    x = pc @ a.T + rng.uniform(-1, 1, 3)
    return x + rng.uniform(-bend, bend, x.shape)


# ------------------------------------------------------------------------------- reference cells

@pytest.mark.parametrize("name", sorted(UNIT))
def test_reference_cells(name):
    pc = vtk_param_nodes(name)
    dim = _cells.DIM[name]
    got = one_cell(name, pc).measure()[name][0]
    assert got == pytest.approx(UNIT[name], rel=1e-13)
    if dim <= 2:  # the same cell in the plane
        assert one_cell(name, pc[:, :2]).measure()[name][0] == pytest.approx(UNIT[name], rel=1e-13)


def test_polygons_and_polyhedra():
    # A unit square as a polygon, in the plane and tilted in space; a unit cube as a polyhedron.
    square = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], float)
    m = zentra.UMesh(square)
    m.add_poly_block("PGON", np.arange(4, dtype=U64), np.array([4], U64))
    assert m.measure()["PGON"].tolist() == [1.0]
    tilt = np.column_stack([square[:, 0], square[:, 1] * 0.6, square[:, 1] * 0.8])
    m = zentra.UMesh(tilt)
    m.add_poly_block("PGON", np.arange(4, dtype=U64), np.array([4], U64))
    assert m.measure()["PGON"][0] == pytest.approx(1.0, rel=1e-15)
    cube = vtk_param_nodes("HEX8")
    faces = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]
    flat = [n for f in faces for n in [*f, SEP]]
    m = zentra.UMesh(cube)
    m.add_poly_block("PHED", np.array(flat, U64), np.array([len(flat)], U64))
    assert m.measure()["PHED"][0] == pytest.approx(1.0, rel=1e-15)
    # A warped cube: the polyhedron fans its faces around their centres, like the HEX8's bilinear
    # faces the same volume (a fan of a bilinear patch about its centre encloses what it does).
    cube[6] += [0.1, 0.2, 0.3]
    m = zentra.UMesh(cube)
    m.add_poly_block("PHED", np.array(flat, U64), np.array([len(flat)], U64))
    m.add_regular_block("HEX8", np.arange(8, dtype=U64)[None])
    got = m.measure()
    assert got["PHED"][0] == pytest.approx(got["HEX8"][0], rel=1e-14)


CUBE_FACES = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]


def phed_mesh(*cells):
    m = zentra.UMesh(vtk_param_nodes("HEX8"))
    flat = [[n for f in faces for n in [*f, SEP]] for faces in cells]
    m.add_poly_block("PHED", np.array(sum(flat, []), U64), np.cumsum([len(f) for f in flat]).astype(U64))
    return m


@pytest.mark.parametrize("faces,edge", [
    (CUBE_FACES[:-1], "the edge 0 -> 3 is met once and 3 -> 0 never"),  # a face missing
    ([CUBE_FACES[0][::-1], *CUBE_FACES[1:]], "the edge 0 -> 1 is met twice and 1 -> 0 never"),  # one turned
    ([*CUBE_FACES, [0, 1, 2, 3]], "the edge 0 -> 1 is met twice and 1 -> 0 once"),  # a face twice
])
def test_phed_closure_check(faces, edge):
    # Unchecked, an open or inconsistent polyhedron gets the divergence formula's value; the check
    # names the cell and an edge, and leaves the mesh without a Measure field.
    m = phed_mesh(CUBE_FACES, faces)
    assert m.measure()["PHED"][0] == 1.0
    with pytest.raises(zentra.InternalError, match=f"the faces of PHED element 1 do not close: {edge}"):
        m.measure(check=True)
    with pytest.raises(zentra.InternalError, match="PHED element 1"):
        m.measure_update(check=True)
    assert "Measure" not in m.fields()
    assert phed_mesh(CUBE_FACES).measure(check=True)["PHED"].tolist() == [1.0]


# ---------------------------------------------------------------------- VTK on straight cells

def vtk_sizes(points, name, cells):
    grid = vtk.vtkUnstructuredGrid()
    p = vtk.vtkPoints()
    pts = points if points.shape[1] == 3 else np.column_stack([points, np.zeros(len(points))])
    p.SetData(numpy_to_vtk(np.ascontiguousarray(pts), deep=True))
    grid.SetPoints(p)
    order = _cells.TO_VTK.get(name)
    for row in cells:
        ids = vtk.vtkIdList()
        for n in (row[order] if order is not None else row):
            ids.InsertNextId(int(n))
        grid.InsertNextCell(_cells.VTK_CODE[name], ids)
    f = vtk.vtkCellSizeFilter()
    f.SetInputData(grid)
    f.Update()
    key = {1: "Length", 2: "Area", 3: "Volume"}[_cells.DIM[name]]
    return vtk_to_numpy(f.GetOutput().GetCellData().GetArray(key))


def random_cells(name, count, rng, bend, space=3):
    blocks = [distorted(name, rng, bend)[:, :space] for _ in range(count)]
    coords = np.concatenate(blocks)
    n = len(blocks[0])
    return coords, np.arange(count * n, dtype=U64).reshape(count, n)


@pytest.mark.parametrize("name,space", [(t, 3) for t in STRAIGHT_3D] + [("TRI3", 3), ("TRI3", 2), ("QUAD4", 2),
                                                                         ("SEG2", 3)])
def test_straight_cells_match_vtk(name, space):
    rng = np.random.default_rng(17)
    coords, cells = random_cells(name, 200, rng, 0.15, space)
    ours = mesh(coords, **{name: cells}).measure()[name]
    np.testing.assert_allclose(ours, vtk_sizes(coords, name, cells), rtol=1e-12)


def test_planar_quads_in_space_match_vtk():
    """Quadrangles in a plane of space (VTK takes their vector area, the bilinear surface's area
    when flat), and a quad surface read with z = 0, which measures as in the plane."""
    rng = np.random.default_rng(4)
    coords, cells = random_cells("QUAD4", 100, rng, 0.15, 2)
    flat = np.column_stack([coords, np.zeros(len(coords))])
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    tilted = flat @ q.T + 100.0
    plane = mesh(coords, QUAD4=cells).measure()["QUAD4"]
    np.testing.assert_array_equal(mesh(flat, QUAD4=cells).measure()["QUAD4"], plane)
    np.testing.assert_allclose(mesh(tilted, QUAD4=cells).measure()["QUAD4"], plane, rtol=1e-11)
    np.testing.assert_allclose(plane, vtk_sizes(flat, "QUAD4", cells), rtol=1e-12)


def test_straight_quadratic_cells_measure_as_their_linear_cells():
    """Nodes on the straight edges' midpoints (and faces' centres) span the linear cell's map."""
    rng = np.random.default_rng(8)
    linear = {"TET10": "TET4", "HEX20": "HEX8", "HEX27": "HEX8", "WEDGE15": "WEDGE6", "WEDGE18": "WEDGE6",
              "PYRA13": "PYRA5", "TRI6": "TRI3", "TRI7": "TRI3", "QUAD8": "QUAD4", "QUAD9": "QUAD4", "SEG3": "SEG2"}
    for name, lin in linear.items():
        corners = len(vtk_param_nodes(lin))
        for _ in range(5):
            x = distorted(lin, rng, 0.1)
            pc = vtk_param_nodes(name)
            # Every node as the linear cell's map of its parametric point.
            cell = vtk.vtkGenericCell()
            cell.SetCellType(_cells.VTK_CODE[lin])
            xv = x[_cells.TO_VTK[lin]] if lin in _cells.TO_VTK else x
            nodes = []
            for p in pc:
                w = [0.0] * corners
                q = p.copy()
                if lin == "PYRA5" and q[2] < 1:  # a point of the pyramid, in its collapsed cube
                    q[:2] = (q[:2] - 0.5 * q[2]) / (1 - q[2])
                cell.InterpolateFunctions(q.tolist(), w)
                nodes.append(np.array(w) @ xv)
            ours = one_cell(name, np.array(nodes)).measure()[name][0]
            assert ours == pytest.approx(one_cell(lin, x).measure()[lin][0], rel=1e-12), name


# -------------------------------------------------------- curved cells: quadrature of VTK's maps

def vtk_reference_measure(name, x, space):
    """The integral over VTK's parametric cell of the Jacobian determinant (or the length or area
    element) of VTK's own interpolation of the nodes, with many Gauss points."""
    code = _cells.VTK_CODE[name]
    cell = vtk.vtkGenericCell()
    cell.SetCellType(code)
    n = cell.GetNumberOfPoints()
    dim = _cells.DIM[name]
    xv = x[_cells.TO_VTK[name]] if name in _cells.TO_VTK else x
    g, w = np.polynomial.legendre.leggauss(60 if dim == 1 else 30 if dim == 2 else 8)
    g, w = (g + 1) / 2, w / 2
    lo = -1.0 if name == "SEG4" else 0.0
    shape = {"SEG3": "line", "SEG4": "line", "TRI6": "tri", "TRI7": "tri", "QUAD8": "square", "QUAD9": "square",
             "TET10": "tet", "HEX20": "cube", "HEX27": "cube", "WEDGE15": "wedge", "WEDGE18": "wedge",
             "PYRA13": "cube"}[name]
    points = []
    if shape == "line":
        points = [((lo + (1 - lo) * a, 0, 0), wa * (1 - lo)) for a, wa in zip(g, w)]
    elif shape == "square":
        points = [((a, b, 0), wa * wb) for a, wa in zip(g, w) for b, wb in zip(g, w)]
    elif shape == "tri":
        points = [((a, (1 - a) * b, 0), wa * wb * (1 - a)) for a, wa in zip(g, w) for b, wb in zip(g, w)]
    elif shape == "tet":
        points = [((a, (1 - a) * b, (1 - a) * (1 - b) * c), wa * wb * wc * (1 - a) ** 2 * (1 - b))
                  for a, wa in zip(g, w) for b, wb in zip(g, w) for c, wc in zip(g, w)]
    elif shape == "wedge":
        points = [((a, (1 - a) * b, c), wa * wb * wc * (1 - a))
                  for a, wa in zip(g, w) for b, wb in zip(g, w) for c, wc in zip(g, w)]
    else:
        points = [((a, b, c), wa * wb * wc) for a, wa in zip(g, w) for b, wb in zip(g, w) for c, wc in zip(g, w)]
    total = 0.0
    d = [0.0] * (3 * n)
    for p, weight in points:
        cell.InterpolateDerivs(list(p), d)
        jac = xv[:, :space].T @ np.array(d).reshape(3, n)[:dim].T  # (space, dim)
        if dim == space:
            total += weight * np.linalg.det(jac)
        else:
            total += weight * np.sqrt(np.linalg.det(jac.T @ jac))
    return abs(total)


CURVED_CASES = [(t, 3) for t in CURVED] + [(t, 2) for t in CURVED if _cells.DIM[t] <= 2]


@pytest.mark.parametrize("name,space", CURVED_CASES, ids=[f"{t}-{s}d" for t, s in CURVED_CASES])
def test_curved_cells_match_a_quadrature_of_vtk_interpolation(name, space):
    rng = np.random.default_rng(zlib.crc32(name.encode()) + space)
    # Lengths and areas in a larger space integrate a square root: moderately curved cells, on which
    # both rules converge far below the tolerance (a cell near folding needs more points than either).
    root = _cells.DIM[name] < space
    for _ in range(4):
        x = distorted(name, rng, 0.03 if root else 0.08)[:, :space]
        ours = one_cell(name, x).measure()[name][0]
        assert ours == pytest.approx(vtk_reference_measure(name, x, space), rel=1e-10)


def test_bilinear_quad_out_of_its_plane():
    rng = np.random.default_rng(2)
    for _ in range(4):
        x = distorted("QUAD4", rng, 0.2)
        ref = vtk_reference_measure_bilinear(x)
        assert one_cell("QUAD4", x).measure()["QUAD4"][0] == pytest.approx(ref, rel=1e-10)


def vtk_reference_measure_bilinear(x):
    g, w = np.polynomial.legendre.leggauss(60)
    g, w = (g + 1) / 2, w / 2
    total = 0.0
    for u, wu in zip(g, w):
        for v, wv in zip(g, w):
            xu = (1 - v) * (x[1] - x[0]) + v * (x[2] - x[3])
            xv = (1 - u) * (x[3] - x[0]) + u * (x[2] - x[1])
            total += wu * wv * np.linalg.norm(np.cross(xu, xv))
    return total


def test_unit_ball_of_curved_tetrahedra_converges():
    """A unit ball meshed by gmsh with second-order tetrahedra: the volume error falls much faster
    than the straight tetrahedra's as the mesh is refined."""
    gmsh = pytest.importorskip("gmsh")
    errors = {}
    for size in (0.8, 0.4):
        gmsh.initialize(["-nopopup"])
        try:
            gmsh.option.setNumber("General.Terminal", 0)
            gmsh.model.occ.addSphere(0, 0, 0, 1)
            gmsh.model.occ.synchronize()
            gmsh.option.setNumber("Mesh.MeshSizeMax", size)
            gmsh.option.setNumber("Mesh.MeshSizeMin", size)
            gmsh.model.mesh.generate(3)
            gmsh.model.mesh.setOrder(2)
            tags, xyz, _ = gmsh.model.mesh.getNodes()
            _, _, conn = gmsh.model.mesh.getElements(3)
        finally:
            gmsh.finalize()
        index = np.zeros(int(tags.max()) + 1, dtype=U64)
        index[tags.astype(np.int64)] = np.arange(len(tags), dtype=U64)
        rows = index[conn[0].astype(np.int64)].reshape(-1, 10)
        # gmsh's 10-node tetrahedron lists edges 0-1, 1-2, 2-0, 3-0, 3-2, 3-1; ours 0-1, 0-2, 0-3, 1-2,
        # 1-3, 2-3.
        ours = rows[:, [0, 1, 2, 3, 4, 6, 7, 5, 9, 8]]
        coords = xyz.reshape(-1, 3)
        curved = mesh(coords, TET10=ours).measure()["TET10"].sum()
        straight = mesh(coords, TET4=ours[:, :4]).measure()["TET4"].sum()
        errors[size] = (abs(curved - 4 * np.pi / 3), abs(straight - 4 * np.pi / 3))
    (c0, s0), (c1, s1) = errors[0.8], errors[0.4]
    assert s1 < s0 / 2.5  # second order in the mesh size
    assert c1 < c0 / 6  # faster
    assert c1 < s1 / 20


# --------------------------------------------------------------------------- far from the origin

def test_quadrangle_far_from_the_origin():
    x0, y0 = 512345.67, 5123456.78
    q = np.array([[x0, y0], [x0 + 0.3, y0], [x0 + 0.3, y0 + 0.2], [x0, y0 + 0.2]])
    got = mesh(q, QUAD4=[[0, 1, 2, 3]]).measure()["QUAD4"][0]
    assert got == pytest.approx(0.06000000005355105, rel=1e-12)
    got3 = mesh(np.column_stack([q, np.zeros(4)]), QUAD4=[[0, 1, 2, 3]]).measure()["QUAD4"][0]
    assert got3 == pytest.approx(0.06000000005355105, rel=1e-12)
    m = zentra.UMesh(q)
    m.add_poly_block("PGON", np.arange(4, dtype=U64), np.array([4], U64))
    assert m.measure()["PGON"][0] == pytest.approx(0.06000000005355105, rel=1e-12)


@pytest.mark.parametrize("name", ["TRI3", "QUAD4", *STRAIGHT_3D, "TET10", "HEX20", "QUAD8", "SEG3"])
def test_every_formula_keeps_its_digits_far_from_the_origin(name):
    rng = np.random.default_rng(6)
    space = 2 if name in ("TRI3", "QUAD4", "QUAD8") else 3
    offset = np.array([512345.67, 5123456.78, 1234.5][:space])
    far_cell = distorted(name, rng, 0.05)[:, :space] * 0.01 + offset
    near_cell = far_cell - offset  # exactly the same cell: these differences are exact
    near = one_cell(name, near_cell).measure()[name][0]
    far = one_cell(name, far_cell).measure()[name][0]
    assert far == pytest.approx(near, rel=1e-12)


# ------------------------------------------------------------------------------------- bad input

@pytest.mark.parametrize("name", ["TRI3", "QUAD4", "TET4", "HEX8", "WEDGE6", "PYRA5", "TET10", "QUAD8"])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_nan_or_infinite_coordinates_give_nan(name, bad):
    x = vtk_param_nodes(name)
    x[-1, 0] = bad
    assert np.isnan(one_cell(name, x).measure()[name][0])


@pytest.mark.parametrize("name", STRAIGHT_3D + ["HEX20", "TET10"])
def test_inverted_cells_keep_an_unsigned_measure(name):
    x = vtk_param_nodes(name)
    x[:, 2] *= -1
    assert one_cell(name, x).measure()[name][0] == pytest.approx(UNIT[name], rel=1e-13)


@pytest.mark.parametrize("name", ["TET4", "HEX8", "TET10", "PYRA5", "WEDGE6", "HEX27"])
def test_volumes_in_the_plane_are_refused(name):
    x = vtk_param_nodes(name)[:, :2]
    with pytest.raises(zentra.InternalError, match=f"not yet implemented: the measure of {name} elements in a 2-D"):
        one_cell(name, x).measure()


def test_types_without_a_node_layout_keep_their_refusal():
    with pytest.raises(zentra.InternalError, match="not yet implemented: the measure of HEX21"):
        mesh(21, HEX21=[list(range(21))]).measure()
