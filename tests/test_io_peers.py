"""Cross-checks of the VTK files with VTK and meshio: each reads what we write, and we read what
each writes, in every encoding and compressor it offers."""

import json
import os
import subprocess
import sys
import urllib.parse

import numpy as np
import pytest
from io_meshes import SEP, U64, fields_mesh, from_document, mixed3d, poly_doc
from test_io import vtk_kept

import zentra
from zentra import UMesh

vtk = pytest.importorskip("vtk")
meshio = pytest.importorskip("meshio")

HERE = os.path.dirname(os.path.abspath(__file__))
VTK_CODE = {"VERTEX": 1, "SEG2": 3, "TRI3": 5, "PGON": 7, "QUAD4": 9, "TET4": 10, "HEX8": 12, "PHED": 42,
            "SEG3": 21, "TRI6": 22, "QUAD8": 23, "TET10": 24, "QUAD9": 28, "TRI7": 34, "SEG4": 35}
# Our node j of a TET10 is VTK's node TET10_FROM_VTK[j]; every other type has VTK's order.
TET10_FROM_VTK = [0, 1, 2, 3, 4, 6, 7, 5, 8, 9]
TET10_TO_VTK = [0, 1, 2, 3, 4, 7, 5, 6, 8, 9]
NAME_OF = {v: k for k, v in VTK_CODE.items()}


def vtk_read(path, kind):
    out = subprocess.run([sys.executable, os.path.join(HERE, "vtk_peer.py"), kind, str(path)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def faces_of(node_list):
    faces, cur = [], []
    for n in node_list:
        if n == SEP:
            faces.append(cur)
            cur = []
        else:
            cur.append(int(n))
    return faces


def cells_of(mesh):
    """(VTK type, point list or faces) of every element, in the order the writers emit them."""
    out = []
    blocks = mesh.blocks()
    for name in mesh.block_types():
        conn = blocks[name]
        if isinstance(conn, tuple):
            data, offsets = conn
            start = 0
            for end in offsets:
                nodes = [int(x) for x in data[start:end]]
                out.append((VTK_CODE[name], faces_of(nodes) if name == "PHED" else nodes))
                start = end
        else:
            order = TET10_TO_VTK if name == "TET10" else range(conn.shape[1])
            out.extend((VTK_CODE[name], [int(row[i]) for i in order]) for row in conn)
    return out


def cell_data_of(mesh):
    """name -> (components, values over all cells in file order, NaN where a block lacks the
    field), plus the families as "family"."""
    doc = json.loads(mesh.to_json())
    blocks = [doc["element_blocks"][t] for t in mesh.block_types()]
    lens = [b["families"]["dim"][0] for b in blocks]
    comps = {}
    for b in blocks:
        for name, f in b["fields"].items():
            comps[name] = int(np.prod(f["dim"][1:]))
    out = {}
    for name, k in comps.items():
        parts = []
        for b, n in zip(blocks, lens):
            f = b["fields"].get(name)
            parts.append(np.array([np.nan if v is None else v for v in f["data"]], float) if f
                         else np.full(n * k, np.nan))
        out[name] = (k, np.concatenate(parts) if parts else np.zeros(0))
    out["family"] = (1, np.concatenate([np.array(b["families"]["data"], float) for b in blocks]))
    return out


def peer_mesh(tmp_path):
    """Every linear VTK cell type we map, polygons and polyhedra included, with fields and
    families."""
    doc = fields_mesh()
    poly = poly_doc()
    n = len(doc["coords"]["data"]) // 3
    doc["coords"]["data"] += [float(v) + 5.0 for v in poly["coords"]["data"]]
    doc["coords"]["dim"][0] += 5
    for name in ("PGON", "PHED"):
        b = poly["element_blocks"][name]
        data = b["connectivity"]["Poly"]["data"]["data"]
        data[:] = [v if v == SEP else v + n for v in data]
        doc["element_blocks"][name] = b
    doc["element_blocks"]["PHED"]["fields"]["q"] = {"v": 1, "dim": [2], "data": [0.25, -8.0]}
    return from_document(doc, tmp_path)


# --- peers read our files ---------------------------------------------------------------------

def assert_vtk_cell_data(got, mesh):
    expected = cell_data_of(mesh)
    assert sorted(got) == sorted(expected)
    for name, (k, values) in expected.items():
        assert got[name]["type"] == ("long long" if name == "family" else "double")
        assert got[name]["components"] == k
        np.testing.assert_array_equal(np.array(got[name]["values"], float), values)


@pytest.mark.parametrize("ext, kind", [("vtu", "xml"), ("vtk", "legacy")])
def test_vtk_reads_our_files(tmp_path, ext, kind):
    m = peer_mesh(tmp_path)
    p = tmp_path / f"m.{ext}"
    m.write(str(p))
    got = vtk_read(p, kind)
    np.testing.assert_array_equal(np.array(got["points"]), m.coords())
    expected = cells_of(m)
    assert [c["type"] for c in got["cells"]] == [t for t, _ in expected]
    for c, (t, nodes) in zip(got["cells"], expected):
        if t == 42:
            assert c["faces"] == nodes
            assert sorted(c["points"]) == sorted({p for f in nodes for p in f})
        else:
            assert c["points"] == nodes
    assert_vtk_cell_data(got["cell_data"], m)


def test_vtk_sees_triangle_first_then_quads(tmp_path):
    m = UMesh(np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0, 0], [2, 1, 0]], float))
    m.add_regular_block("QUAD4", np.array([[0, 1, 2, 3], [1, 4, 5, 2]], dtype=U64))
    m.add_regular_block("TRI3", np.array([[0, 1, 2]], dtype=U64))
    m.write(str(tmp_path / "m.vtu"))
    r = vtk.vtkXMLUnstructuredGridReader()
    r.SetFileName(str(tmp_path / "m.vtu"))
    r.Update()
    cells = r.GetOutput().GetCells()
    from vtk.util.numpy_support import vtk_to_numpy

    assert vtk_to_numpy(cells.GetOffsetsArray()).tolist() == [0, 3, 7, 11]
    assert vtk_to_numpy(r.GetOutput().GetCellTypes()).tolist() == [5, 9, 9]


MESHIO_NAMES = {"vertex": "VERTEX", "line": "SEG2", "triangle": "TRI3", "quad": "QUAD4", "tetra": "TET4",
                "hexahedron": "HEX8", "line3": "SEG3", "line4": "SEG4", "triangle6": "TRI6", "triangle7": "TRI7",
                "quad8": "QUAD8", "quad9": "QUAD9", "tetra10": "TET10"}


# meshio has no node count for its triangle7 (KeyError on reading one), so TRI7 is left out.
@pytest.mark.parametrize("ext", ["vtu", "vtk"])
@pytest.mark.parametrize("which", ["fields", "quadratic"])
def test_meshio_reads_our_files(tmp_path, ext, which):
    from io_meshes import quadratic_mesh

    m = from_document(fields_mesh(), tmp_path) if which == "fields" else quadratic_mesh(without=("TRI7",))
    p = tmp_path / f"m.{ext}"
    m.write(str(p))
    got = meshio.read(str(p))
    np.testing.assert_array_equal(got.points, m.coords())
    blocks = m.blocks()
    assert [MESHIO_NAMES[c.type] for c in got.cells] == m.block_types()
    for c in got.cells:
        conn = blocks[MESHIO_NAMES[c.type]]
        np.testing.assert_array_equal(c.data, conn[:, TET10_TO_VTK] if c.type == "tetra10" else conn)
    expected = cell_data_of(m)
    # meshio keeps the %XX escapes of legacy names as they stand (VTK decodes them).
    cell_data = {urllib.parse.unquote(k) if ext == "vtk" else k: v for k, v in got.cell_data.items()}
    assert sorted(cell_data) == sorted(expected)
    for name, (k, values) in expected.items():
        flat = np.concatenate([np.asarray(a, float).reshape(len(a), -1) for a in cell_data[name]])
        assert flat.shape[1] == k
        np.testing.assert_array_equal(flat.ravel(), values)


# --- we read the peers' files -----------------------------------------------------------------

def vtk_grid(mesh, float32=False):
    from vtk.util.numpy_support import numpy_to_vtk

    g = vtk.vtkUnstructuredGrid()
    pts = vtk.vtkPoints()
    coords = mesh.coords().astype(np.float32 if float32 else np.float64)
    pts.SetData(numpy_to_vtk(coords, deep=True))
    g.SetPoints(pts)
    for t, nodes in cells_of(mesh):
        if t == 42:
            ids = vtk.vtkIdList()
            ids.InsertNextId(len(nodes))
            for f in nodes:
                ids.InsertNextId(len(f))
                for p in f:
                    ids.InsertNextId(p)
            g.InsertNextCell(42, ids)
        else:
            g.InsertNextCell(t, len(nodes), nodes)
    add_cell_data(g, mesh)
    return g


def add_cell_data(g, mesh):
    """The mesh's fields and families as VTK arrays, plus what a reader must widen (Int32
    material ids, Int8 grades) or skip (strings, bits, point data)."""
    from vtk.util.numpy_support import numpy_to_vtk

    n = g.GetNumberOfCells()
    arrays = {name: values.astype(np.int64) if name == "family" else values.reshape(n, k)
              for name, (k, values) in cell_data_of(mesh).items()}
    arrays["material"] = (np.arange(n) % 3 - 1).astype(np.int32)
    arrays["grade"] = (np.arange(n) % 5 - 2).astype(np.int8)
    for name, values in arrays.items():
        a = numpy_to_vtk(values, deep=True)
        a.SetName(name)
        g.GetCellData().AddArray(a)
    labels = vtk.vtkStringArray()
    labels.SetName("labels")
    bits = vtk.vtkBitArray()
    bits.SetName("bits")
    for j in range(n):
        labels.InsertNextValue(f"cell {j}" + " long" * (j * 20))
        bits.InsertNextValue(j % 2)
    g.GetCellData().AddArray(labels)
    g.GetCellData().AddArray(bits)
    pv = numpy_to_vtk(np.arange(g.GetNumberOfPoints() * 3, dtype=np.float32).reshape(-1, 3), deep=True)
    pv.SetName("point vectors")
    g.GetPointData().AddArray(pv)


def with_material(reference):
    """The document a reader gives for add_cell_data's file of `reference`."""
    doc = vtk_kept(json.loads(reference.to_json()))
    start = 0
    for t in reference.block_types():
        b = doc["element_blocks"][t]
        n = b["families"]["dim"][0]
        b["fields"]["material"] = {"v": 1, "dim": [n], "data": [float(j % 3 - 1) for j in range(start, start + n)]}
        b["fields"]["grade"] = {"v": 1, "dim": [n], "data": [float(j % 5 - 2) for j in range(start, start + n)]}
        b["fields"] = dict(sorted(b["fields"].items()))
        start += n
    return doc["element_blocks"]


def assert_same_cells(ours, reference, coords_as=np.float64, cell_data=True):
    np.testing.assert_array_equal(ours.coords(), reference.coords().astype(coords_as).astype(np.float64))
    assert ours.block_types() == reference.block_types()
    assert cells_of(ours) == cells_of(reference)
    if cell_data:
        assert json.loads(ours.to_json())["element_blocks"] == with_material(reference)


XML_OPTIONS = [("ascii", None, None, 32, "little")] + [
    (mode, encode, comp, header, order)
    for mode, encode in [("binary", None), ("appended", False), ("appended", True)]
    for comp in [None, "zlib", "lz4", "lzma"]
    for header in [32, 64]
    for order in ["little", "big"]
]


@pytest.mark.parametrize("mode, encode, comp, header, order", XML_OPTIONS)
def test_we_read_vtk_xml(tmp_path, mode, encode, comp, header, order):
    ref = peer_mesh(tmp_path)
    w = vtk.vtkXMLUnstructuredGridWriter()
    w.SetInputData(vtk_grid(ref))
    w.SetFileName(str(tmp_path / "peer.vtu"))
    {"ascii": w.SetDataModeToAscii, "binary": w.SetDataModeToBinary, "appended": w.SetDataModeToAppended}[mode]()
    if encode is not None:
        w.SetEncodeAppendedData(encode)
    {None: w.SetCompressorTypeToNone, "zlib": w.SetCompressorTypeToZLib, "lz4": w.SetCompressorTypeToLZ4,
     "lzma": w.SetCompressorTypeToLZMA}[comp]()
    w.SetBlockSize(240)  # several compressed blocks per array
    (w.SetHeaderTypeToUInt32 if header == 32 else w.SetHeaderTypeToUInt64)()
    (w.SetByteOrderToLittleEndian if order == "little" else w.SetByteOrderToBigEndian)()
    assert w.Write() == 1
    assert_same_cells(UMesh.read(str(tmp_path / "peer.vtu")), ref)


def test_we_read_vtk_float32_points(tmp_path):
    ref = peer_mesh(tmp_path)
    for ext, writer in [("vtu", vtk.vtkXMLUnstructuredGridWriter), ("vtk", vtk.vtkUnstructuredGridWriter)]:
        w = writer()
        w.SetInputData(vtk_grid(ref, float32=True))
        w.SetFileName(str(tmp_path / f"peer.{ext}"))
        assert w.Write() == 1
        assert_same_cells(UMesh.read(str(tmp_path / f"peer.{ext}")), ref, coords_as=np.float32)


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("version", [42, 51])
def test_we_read_vtk_legacy(tmp_path, binary, version):
    ref = peer_mesh(tmp_path)
    w = vtk.vtkUnstructuredGridWriter()
    w.SetInputData(vtk_grid(ref))
    w.SetFileName(str(tmp_path / "peer.vtk"))
    (w.SetFileTypeToBinary if binary else w.SetFileTypeToASCII)()
    w.SetFileVersion(version)
    assert w.Write() == 1
    assert_same_cells(UMesh.read(str(tmp_path / "peer.vtk")), ref)


def test_we_read_vtk_files_with_attributes(tmp_path):
    ref = mixed3d()
    g = vtk_grid(ref)
    from vtk.util.numpy_support import numpy_to_vtk

    a = numpy_to_vtk(np.arange(g.GetNumberOfPoints(), dtype=np.float64), deep=True)
    a.SetName("values")
    g.GetPointData().AddArray(a)
    fd = numpy_to_vtk(np.array([1.0, 2.0]), deep=True)
    fd.SetName("meta")
    g.GetFieldData().AddArray(fd)
    for ext, writer in [("vtu", vtk.vtkXMLUnstructuredGridWriter), ("vtk", vtk.vtkUnstructuredGridWriter)]:
        for ascii_mode in [False, True]:
            w = writer()
            w.SetInputData(g)
            w.SetFileName(str(tmp_path / f"peer.{ext}"))
            if ascii_mode:
                (w.SetDataModeToAscii if ext == "vtu" else w.SetFileTypeToASCII)()
            elif ext == "vtk":
                w.SetFileTypeToBinary()
            assert w.Write() == 1
            assert_same_cells(UMesh.read(str(tmp_path / f"peer.{ext}")), ref)


MESHIO_CASES = [("vtu", {"binary": False})] + [
    ("vtu", {"binary": True, "compression": c}) for c in [None, "zlib", "lzma"]
] + [("vtk", {"binary": b, "fmt_version": v}) for b in [False, True] for v in ["4.2", "5.1"]]


@pytest.mark.parametrize("ext, options", MESHIO_CASES)
def test_we_read_meshio(tmp_path, ext, options):
    doc = fields_mesh()
    del doc["element_blocks"]["HEX8"]["fields"]["name with spaces & <xml>%"]  # meshio writes names raw
    ref = from_document(doc, tmp_path)
    blocks = ref.blocks()
    names = {v: k for k, v in MESHIO_NAMES.items()}
    cells = [(names[k], blocks[k].astype(np.int64)) for k in ref.block_types()]
    lens = [len(blocks[k]) for k in ref.block_types()]
    bounds = np.cumsum([0] + lens)
    cell_data = {}
    for name, (k, values) in cell_data_of(ref).items():
        v = values.astype(np.int64) if name == "family" else values.reshape(-1, k) if k > 1 else values
        cell_data[name] = [v[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    material = (np.arange(bounds[-1]) % 3 - 1).astype(np.int32)
    cell_data["material"] = [material[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    grade = (np.arange(bounds[-1]) % 5 - 2).astype(np.int8)
    cell_data["grade"] = [grade[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    p = tmp_path / f"peer.{ext}"
    mesh = meshio.Mesh(ref.coords(), cells, cell_data=cell_data)
    if ext == "vtu":
        meshio.vtu.write(str(p), mesh, **options)
    else:
        meshio.vtk.write(str(p), mesh, **options)
    assert_same_cells(UMesh.read(str(p)), ref)


def vtk_write(writer, data, path):
    w = writer()
    w.SetInputData(data)
    w.SetFileName(str(path))
    w.Write()


def test_unsupported_vtk_cells_and_datasets(tmp_path):
    g = vtk.vtkUnstructuredGrid()
    pts = vtk.vtkPoints()
    pts.SetDataTypeToDouble()
    for k in range(10):
        pts.InsertNextPoint(np.cos(k * np.pi / 2.5), np.sin(k * np.pi / 2.5), k // 5)
    g.SetPoints(pts)
    g.InsertNextCell(vtk.VTK_PENTAGONAL_PRISM, 10, list(range(10)))
    for ext, writer in [("vtu", vtk.vtkXMLUnstructuredGridWriter), ("vtk", vtk.vtkUnstructuredGridWriter)]:
        vtk_write(writer, g, tmp_path / f"prism.{ext}")
        with pytest.raises(zentra.InternalError, match="^Unsupported cell type for VTK: PentagonalPrism$"):
            UMesh.read(str(tmp_path / f"prism.{ext}"))

    sp = vtk.vtkImageData()
    sp.SetDimensions(2, 2, 2)
    vtk_write(vtk.vtkStructuredPointsWriter, sp, tmp_path / "sp.vtk")
    pd = vtk.vtkPolyData()
    pd.SetPoints(pts)
    vtk_write(vtk.vtkXMLPolyDataWriter, pd, tmp_path / "pd.vtu")
    vtk_write(vtk.vtkPolyDataWriter, pd, tmp_path / "pd.vtk")
    sg = vtk.vtkStructuredGrid()
    sg.SetDimensions(1, 1, 1)
    one = vtk.vtkPoints()
    one.InsertNextPoint(0, 0, 0)
    sg.SetPoints(one)
    vtk_write(vtk.vtkXMLStructuredGridWriter, sg, tmp_path / "sg.vtu")
    # The refusal names the kind of data set the file holds, as the file spells it.
    for name, kind in [("sp.vtk", "STRUCTURED_POINTS"), ("pd.vtu", "PolyData"), ("pd.vtk", "POLYDATA"),
                       ("sg.vtu", "StructuredGrid")]:
        with pytest.raises(zentra.InternalError, match=f"^Wrong vtk data type: {kind}$"):
            UMesh.read(str(tmp_path / name))


def test_polyhedra_with_meshio(tmp_path):
    """meshio reads our polyhedra as faces, and we read the polyhedra it writes (its legacy
    reader has no polyhedra, so only .vtu)."""
    doc = poly_doc()
    del doc["element_blocks"]["PGON"]
    m = from_document(doc, tmp_path)
    m.write(str(tmp_path / "p.vtu"))
    got = meshio.read(str(tmp_path / "p.vtu"))
    expected = [nodes for _, nodes in cells_of(m)]
    assert [c.type for c in got.cells] == ["polyhedron4"]
    assert [[f.tolist() for f in cell] for cell in got.cells[0].data] == expected

    faces = [[np.array(f) for f in cell] for cell in expected]
    meshio.vtu.write(str(tmp_path / "peer.vtu"), meshio.Mesh(m.coords(), [("polyhedron4", faces)]))
    assert cells_of(UMesh.read(str(tmp_path / "peer.vtu"))) == cells_of(m)


# --- quadratic cells are the same elements for VTK as for us ----------------------------------

# Our edges of each quadratic type as (end, end, mid-edge node): the linear type's edge table with
# the nodes that follow the corners, one per edge in that order (TRI6 as in its sub-entity table).
TRI_EDGES = [[0, 1, 3], [1, 2, 4], [2, 0, 5]]
QUAD_EDGES = [[0, 1, 4], [1, 2, 5], [2, 3, 6], [3, 0, 7]]
OUR_EDGES = {"SEG3": [], "SEG4": [], "TRI6": TRI_EDGES, "TRI7": TRI_EDGES, "QUAD8": QUAD_EDGES, "QUAD9": QUAD_EDGES,
             "TET10": [[0, 1, 4], [0, 2, 5], [0, 3, 6], [1, 2, 7], [1, 3, 8], [2, 3, 9]]}
TET_FACES = [[0, 1, 2], [1, 2, 3], [2, 3, 0], [3, 0, 1]]  # TET4's faces
DIM = {"SEG3": 1, "SEG4": 1, "TRI6": 2, "TRI7": 2, "QUAD8": 2, "QUAD9": 2, "TET10": 3}


def gauss01(n=16):
    x, w = np.polynomial.legendre.leggauss(n)
    return (x + 1) / 2, w / 2


def reference_points(name):
    """Quadrature points and weights over the reference domain of the type (unit segment,
    triangle, square or tetrahedron), simplices through the collapsed (Duffy) map."""
    x, w = gauss01()
    if DIM[name] == 1:
        return x[:, None], w
    if name.startswith("QUAD"):
        u, v = np.meshgrid(x, x, indexing="ij")
        return np.stack([u.ravel(), v.ravel()], 1), np.outer(w, w).ravel()
    if DIM[name] == 2:
        u, v = np.meshgrid(x, x, indexing="ij")
        return np.stack([u.ravel(), ((1 - u) * v).ravel()], 1), (np.outer(w, w) * (1 - u)).ravel()
    u, v, t = np.meshgrid(x, x, x, indexing="ij")
    pts = np.stack([u.ravel(), ((1 - u) * v).ravel(), ((1 - u) * (1 - v) * t).ravel()], 1)
    return pts, (np.einsum("i,j,k->ijk", w, w, w) * (1 - u) ** 2 * (1 - v)).ravel()


def density(jac, dim):
    """Length, area or volume element of a Jacobian (points x 3 x dim)."""
    if dim == 1:
        return np.linalg.norm(jac[:, :, 0], axis=1)
    if dim == 2:
        return np.linalg.norm(np.cross(jac[:, :, 0], jac[:, :, 1]), axis=1)
    return np.abs(np.linalg.det(jac))


def our_measure(name):
    """Measure of the curved element our nodes describe: the image of the reference domain by
    io_meshes.curved, which every quadratic type reproduces exactly."""
    from io_meshes import curved

    pts, w = reference_points(name)
    h = 1e-6
    jac = np.stack([(curved(pts + h * e) - curved(pts - h * e)) / (2 * h)
                    for e in np.eye(pts.shape[1])], axis=2)
    return float(density(jac, DIM[name]) @ w)


def vtk_measure(cell, points):
    """Measure of a VTK cell through its own shape functions and its own points."""
    name = {21: "SEG3", 35: "SEG4", 22: "TRI6", 34: "TRI7", 23: "QUAD8", 28: "QUAD9", 24: "TET10"}[cell.GetCellType()]
    n, dim = cell.GetNumberOfPoints(), DIM[name]
    x = np.array([points[cell.GetPointId(i)] for i in range(n)])
    pts, w = reference_points(name)
    if dim == 1:  # VTK's cubic line runs over [-1, 1], its quadratic edge over [0, 1]
        pc = cell.GetParametricCoords()
        a, b = min(pc[3 * i] for i in range(n)), max(pc[3 * i] for i in range(n))
        pts, w = a + (b - a) * pts, (b - a) * w
    jac = np.empty((len(pts), 3, dim))
    d = np.zeros(dim * n)
    for q, p in enumerate(pts):
        cell.InterpolateDerivs(list(p) + [0.0] * (3 - dim), d)
        jac[q] = x.T @ d[: dim * n].reshape(dim, n).T
    return float(density(jac, dim) @ w)


@pytest.mark.parametrize("ext", ["vtu", "vtk"])
def test_vtk_sees_our_quadratic_elements(tmp_path, ext):
    from io_meshes import quadratic_mesh

    m = quadratic_mesh()
    p = tmp_path / f"q.{ext}"
    m.write(str(p))
    r = vtk.vtkXMLUnstructuredGridReader() if ext == "vtu" else vtk.vtkUnstructuredGridReader()
    r.SetFileName(str(p))
    r.Update()
    g = r.GetOutput()
    points = np.array([g.GetPoint(i) for i in range(g.GetNumberOfPoints())])
    np.testing.assert_array_equal(points, m.coords())
    blocks = m.blocks()
    assert g.GetNumberOfCells() == len(OUR_EDGES)
    for j, name in enumerate(m.block_types()):
        cell = g.GetCell(j)
        assert cell.GetCellType() == VTK_CODE[name]
        nodes = [int(v) for v in blocks[name][0]]
        assert sorted(cell.GetPointId(i) for i in range(cell.GetNumberOfPoints())) == sorted(nodes)

        def edge_key(ends, mid):
            return frozenset(ends), mid

        vtk_edges = set()
        for k in range(cell.GetNumberOfEdges()):
            e = cell.GetEdge(k)
            ids = [e.GetPointId(i) for i in range(e.GetNumberOfPoints())]
            vtk_edges.add(edge_key(ids[:2], ids[2]))
        assert vtk_edges == {edge_key([nodes[a], nodes[b]], nodes[c]) for a, b, c in OUR_EDGES[name]}
        if name == "TET10":
            mid = {frozenset([nodes[a], nodes[b]]): nodes[c] for a, b, c in OUR_EDGES[name]}
            vtk_faces = set()
            for k in range(cell.GetNumberOfFaces()):
                f = cell.GetFace(k)
                ids = [f.GetPointId(i) for i in range(6)]
                vtk_faces.add(frozenset(edge_key([ids[i], ids[(i + 1) % 3]], ids[3 + i]) for i in range(3)))
            ours = {frozenset(edge_key([nodes[a], nodes[b]], mid[frozenset([nodes[a], nodes[b]])])
                              for a, b in [(f[0], f[1]), (f[1], f[2]), (f[2], f[0])]) for f in TET_FACES}
            assert vtk_faces == ours
        assert vtk_measure(cell, points) == pytest.approx(our_measure(name), rel=1e-8)


def test_we_read_vtk_quadratic_cells(tmp_path):
    """A VTK grid of every quadratic type, written by VTK in both formats, reads back as our
    elements (TET10 reordered) with its cell data."""
    from io_meshes import quadratic_mesh

    ref = quadratic_mesh()
    g = vtk_grid(ref)
    for ext, writer in [("vtu", vtk.vtkXMLUnstructuredGridWriter), ("vtk", vtk.vtkUnstructuredGridWriter)]:
        w = writer()
        w.SetInputData(g)
        w.SetFileName(str(tmp_path / f"peer.{ext}"))
        if ext == "vtk":
            w.SetFileTypeToBinary()  # ASCII legacy files keep 11 digits of the coordinates
        assert w.Write() == 1
        assert_same_cells(UMesh.read(str(tmp_path / f"peer.{ext}")), ref)
