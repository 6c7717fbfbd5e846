"""Node fields: the model and its Python methods, and the carry table: every operation that
renumbers, copies or moves nodes gives each output node the values of the input node it came from."""

import copy
import json
import pickle

import numpy as np
import pytest
from conftest import make_mesh
from io_meshes import MESHES, from_document, hex_grid, tri2d
from test_io import NOT_IN_VTK, check_round_trip

import zentra
from zentra import sel

U64 = np.uint64


def with_node_fields(m, rng):
    """`m` with three node fields: a scalar holding each node's number, a 3-vector and a 2x2
    tensor of random values, some of them NaN."""
    n = m.num_nodes()
    m.add_node_field("id", np.arange(n, dtype=np.float64))
    vec = rng.standard_normal((n, 3))
    vec[rng.random((n, 3)) < 0.1] = np.nan
    m.add_node_field("vec", vec)
    m.add_node_field("ten", rng.standard_normal((n, 2, 2)))
    return m


def random_quads(rng, nx=5, ny=4):
    """A grid of nx * ny QUAD4 in 2-D with jittered nodes numbered in a random order, two unused
    nodes and the SEG2 boundary of one side."""
    X, Y = np.meshgrid(np.arange(nx + 1.0), np.arange(ny + 1.0))
    pts = np.stack([X.ravel(), Y.ravel()], 1) + rng.uniform(-0.2, 0.2, ((nx + 1) * (ny + 1), 2))
    w = nx + 1
    quads = np.array([[i + w * j, i + 1 + w * j, i + 1 + w * (j + 1), i + w * (j + 1)]
                      for j in range(ny) for i in range(nx)])
    segs = np.array([[i, i + 1] for i in range(nx)])
    perm = rng.permutation(len(pts))  # old number -> new number
    coords = np.empty_like(pts)
    coords[perm] = pts
    coords = np.vstack([coords, [[50.0, 50.0], [60.0, 60.0]]])
    return make_mesh(coords, {"QUAD4": perm[quads], "SEG2": perm[segs]}), perm, w


def check_carried(out, src, m):
    """Each node field of `out` holds, bit for bit, the rows of `m`'s at `src`."""
    before = m.node_fields()
    after = out.node_fields()
    assert list(after) == list(before)
    for name, values in before.items():
        assert after[name].shape == (len(src),) + values.shape[1:]
        assert after[name].tobytes() == values[src].tobytes(), name


def source_by_position(out, m):
    """The input node at each output node's position (the grid's nodes are all apart)."""
    c = m.coords()
    o = out.coords()
    src = np.array([np.flatnonzero((c == row).all(1))[0] for row in o])
    return src


def identity(m):
    return np.arange(m.num_nodes())


def crack_case(m, perm, w):
    cut = make_mesh(m.coords(), {"SEG2": perm[np.array([[w * 2 + i, w * 2 + i + 1] for i in range(w - 1)])]})
    out = m.crack(cut)
    assert out.num_nodes() > m.num_nodes()  # the cut duplicated nodes
    src = source_by_position(out, m)
    assert (src[: m.num_nodes()] == identity(m)).all()
    return [(out, src)]


def merge_case(m, perm, w):
    # A copy of node 3 at node 3's place, used by one element: merged onto node 3.
    c = np.vstack([m.coords(), m.coords()[3:4]])
    twin = zentra.UMesh(c)
    for name, rows in m.blocks().items():
        twin.add_regular_block(name, rows)
    twin.add_regular_block("VERTEX", np.array([[len(c) - 1]], dtype=U64))
    rng = np.random.default_rng(7)
    with_node_fields(twin, rng)
    out = twin.merge_nodes()
    assert out.blocks()["VERTEX"].tolist() == [[3]]
    return [(out, identity(twin), twin)]


def snap_case(m, perm, w):
    ref = zentra.UMesh(m.coords() + 1e-9)
    ref.add_regular_block("VERTEX", np.arange(m.num_nodes(), dtype=U64).reshape(-1, 1))
    out = m.snap(ref, 1e-6)
    assert not np.array_equal(out.coords(), m.coords())  # the nodes moved, their values stayed
    return [(out, identity(m))]


def extrusion(method, along):
    def case(m, perm, w):
        out = getattr(m, method)(along)
        layers = out.num_nodes() // m.num_nodes()
        return [(out, np.tile(identity(m), layers))]

    return case


def update_case(method):
    def case(m, perm, w):
        target = copy.copy(m)
        removed = getattr(target, method)()
        return [(target, identity(m)), (removed, identity(m))]

    return case


CARRY_CASES = {
    "copy": lambda m, p, w: [(copy.copy(m), identity(m))],
    "deepcopy": lambda m, p, w: [(copy.deepcopy(m), identity(m))],
    "pickle": lambda m, p, w: [(pickle.loads(pickle.dumps(m)), identity(m))],
    "select": lambda m, p, w: [(m.select(sel.rect([0.0, 0.0], [2.5, 2.5])), identity(m))],
    "select without fields": lambda m, p, w: [(m.select(sel.rect([0.0, 0.0], [2.5, 2.5]), False), identity(m))],
    "descend": lambda m, p, w: [(m.descend(), identity(m))],
    "boundaries": lambda m, p, w: [(m.boundaries(), identity(m))],
    "descend_update": update_case("descend_update"),
    "boundaries_update": update_case("boundaries_update"),
    "connected_components": lambda m, p, w: [(piece, identity(m)) for piece in m.connected_components()],
    "crack": crack_case,
    "merge_nodes": merge_case,
    "snap": snap_case,
    "extrude": extrusion("extrude", [0.0, 1.0, 3.0]),
    "extrude, no layer": extrusion("extrude", []),
    "extrude, one layer": extrusion("extrude", [2.0]),
    "extrude_parallel": extrusion("extrude_parallel", np.array([[0, 0, 0], [0.5, 0, 1], [1, 0, 2.0]])),
    "extrude_curv": extrusion("extrude_curv", np.array([[0, 0, 0], [0, 0, 1], [1, 0, 2.0]])),
}


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("op", CARRY_CASES)
def test_operation_carries_node_fields(op, seed):
    rng = np.random.default_rng(seed)
    m, perm, w = random_quads(rng)
    if op in ("extrude", "extrude, one layer", "extrude, no layer", "extrude_parallel", "extrude_curv"):
        m = m.select(sel.ids({"QUAD4": np.arange(20, dtype=U64)}))  # the quadrangles only
    with_node_fields(m, rng)
    before = pickle.dumps(m)
    for result in CARRY_CASES[op](m, perm, w):
        out, src, *source = result
        check_carried(out, src, source[0] if source else m)
    assert pickle.dumps(m) == before  # the input is unchanged


# --- the model and its methods -------------------------------------------------------------------


def test_node_fields_added_replaced_removed(square):
    assert square.node_fields() == {}
    t = np.array([1.0, 2.0, np.nan, 4.0])
    square.add_node_field("t", t)
    square.add_node_field("b", np.zeros((4, 3, 3)))
    square.add_node_field("B", np.ones((4, 2)))
    fields = square.node_fields()
    assert list(fields) == ["B", "b", "t"]  # bytewise order
    assert fields["t"].tobytes() == t.tobytes()
    assert fields["b"].shape == (4, 3, 3)
    fields["t"][0] = 99.0  # a copy
    assert square.node_fields()["t"][0] == 1.0
    square.add_node_field("t", np.arange(4.0))
    assert square.node_fields()["t"].tolist() == [0.0, 1.0, 2.0, 3.0]
    square.remove_node_field("b")
    assert list(square.node_fields()) == ["B", "t"]
    with pytest.raises(KeyError):
        square.remove_node_field("b")


def test_node_field_from_any_layout(square):
    values = np.arange(12.0).reshape(3, 4).T  # Fortran order, a view
    square.add_node_field("f", values)
    assert np.array_equal(square.node_fields()["f"], values)
    square.add_node_field("be", np.arange(4.0).astype(">f8"))
    assert square.node_fields()["be"].tolist() == [0.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize(("name", "values", "error", "match"), [
    ("t", np.zeros(3), zentra.InternalError, 'node field "t" has 3 rows for 4 nodes'),
    ("t", np.zeros((5, 2)), zentra.InternalError, "5 rows for 4 nodes"),
    ("t", np.array(1.0), zentra.InternalError, "no first axis"),
    ("t", np.zeros(4, dtype=np.float32), TypeError, "argument 'values'"),
    ("t", [0.0, 1.0, 2.0, 3.0], TypeError, "argument 'values'"),
    ("", np.zeros(4), ValueError, "non-empty name"),
    (3, np.zeros(4), TypeError, "argument 'name'"),
])
def test_bad_node_field_leaves_the_mesh_unchanged(square, name, values, error, match):
    square.add_node_field("kept", np.ones(4))
    before = pickle.dumps(square)
    with pytest.raises(error, match=match):
        square.add_node_field(name, values)
    assert pickle.dumps(square) == before


def test_signatures():
    assert zentra.UMesh.node_fields.__text_signature__ == "($self)"
    assert zentra.UMesh.add_node_field.__text_signature__ == "($self, name, values)"
    assert zentra.UMesh.remove_node_field.__text_signature__ == "($self, name)"


def test_str_repr_and_pickle_show_and_keep_node_fields(square):
    plain = (str(square), repr(square), square.to_json(), pickle.dumps(square))
    square.add_node_field("T", np.array([1.0, 2.0, 3.0, 4.0]))
    square.add_node_field("u v", np.zeros((4, 2)))
    assert repr(square) == '<zentra.UMesh: 4 nodes in 2-D, 2 cells (TRI3: 2), node fields T, "u v", field rho>'
    text = str(square)
    assert text.index("coords") < text.index("node_fields") < text.index("element_blocks")
    assert '"T": [1.0, 2.0, 3.0, 4.0]' in text
    back = pickle.loads(pickle.dumps(square))
    assert str(back) == text
    assert back.node_fields()["u v"].shape == (4, 2)
    # Without node fields, everything is as it was.
    square.remove_node_field("T")
    square.remove_node_field("u v")
    assert (str(square), repr(square), square.to_json(), pickle.dumps(square)) == plain


def test_bad_pickled_node_fields_are_refused(square):
    square.add_node_field("T", np.arange(4.0))
    cls, args, state = square.__reduce__()
    fresh = cls(*args)
    with pytest.raises(zentra.InternalError, match="3 rows for 4 nodes"):
        fresh.__setstate__((state[0], state[1], {"T": np.zeros(3)}))
    assert fresh.blocks() == {} and fresh.node_fields() == {}
    with pytest.raises(TypeError, match="3 items"):
        fresh.__setstate__((state[0], state[1]))


# --- files and peers -----------------------------------------------------------------------------


def add_three(m, rng):
    """A scalar, a 3-vector and a 3x3 tensor per node, with a NaN and an infinity among them."""
    n = m.num_nodes()
    s = rng.standard_normal(n)
    if n:
        s[0] = np.nan
        s[-1] = -np.inf
    m.add_node_field("scalar", s)
    m.add_node_field("vec", rng.standard_normal((n, 3)))
    m.add_node_field("tensor", rng.standard_normal((n, 3, 3)))
    return m


@pytest.mark.parametrize(("name", "fmt"), [(name, fmt) for name in MESHES
                                           for fmt in ["json", "yaml"] + ([] if name in NOT_IN_VTK else ["vtk", "vtu"])])
def test_round_trip_with_node_fields(tmp_path, name, fmt):
    m = add_three(MESHES[name](tmp_path), np.random.default_rng(3))
    back = check_round_trip(m, tmp_path / f"mesh.{fmt}")
    expected = m.node_fields()
    if fmt in ("vtk", "vtu"):
        expected["tensor"] = expected["tensor"].reshape(-1, 9)
    if fmt == "json":  # JSON has no infinity: written as null, read back as NaN
        expected["scalar"] = np.where(np.isfinite(expected["scalar"]), expected["scalar"], np.nan)
    got = back.node_fields()
    assert list(got) == list(expected)
    for k in expected:
        assert got[k].tobytes() == expected[k].tobytes() and got[k].shape == expected[k].shape, k


def test_documents_without_node_fields_are_unchanged(tmp_path):
    m = tri2d()
    assert "node_fields" not in m.to_json()
    m.add_node_field("t", np.arange(4.0))
    doc = json.loads(m.to_json())
    assert list(doc) == ["coords", "element_blocks", "node_fields"]
    assert doc["node_fields"] == {"t": {"v": 1, "dim": [4], "data": [0.0, 1.0, 2.0, 3.0]}}


@pytest.mark.parametrize(("node_fields", "match"), [
    ({"t": {"v": 1, "dim": [3], "data": [1.0, 2.0, 3.0]}}, 'node field "t" of the mesh document has 3 rows for 4'),
    ({"t": {"v": 1, "dim": [], "data": [1.0]}}, "no first axis"),
    ({"": {"v": 1, "dim": [4], "data": [1.0, 2.0, 3.0, 4.0]}}, "needs a name"),
    ({"t": {"v": 1, "dim": [4], "data": [1.0, 2.0]}}, "data and dimension must match"),
])
def test_bad_document_node_fields(tmp_path, node_fields, match):
    doc = json.loads(tri2d().to_json())
    doc["node_fields"] = node_fields
    with pytest.raises(zentra.InternalError, match=match):
        from_document(doc, tmp_path)


def test_node_fields_may_come_first_in_a_document(tmp_path):
    m = tri2d()
    m.add_node_field("t", np.arange(4.0))
    doc = json.loads(m.to_json())
    doc = {"node_fields": doc["node_fields"], **doc}
    assert from_document(doc, tmp_path).to_json() == m.to_json()


VTU_POINT_DATA = """<?xml version="1.0"?>
<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian">
  <UnstructuredGrid>
    <Piece NumberOfPoints="3" NumberOfCells="1">
      <PointData>
        <DataArray type="Int64" Name="i" format="ascii">-3 9007199254740993 7</DataArray>
        <DataArray type="UInt8" Name="u" NumberOfComponents="2" format="ascii">1 2 3 4 5 6</DataArray>
        <DataArray type="Float32" Name="f" format="ascii">0.1 2.5 -1</DataArray>
        <DataArray type="String" Name="s" format="ascii">97 0 98 0 99 0</DataArray>
        {extra}
      </PointData>
      <Points><DataArray type="Float64" NumberOfComponents="3" format="ascii">0 0 0 1 0 0 0 1 0</DataArray></Points>
      <Cells>
        <DataArray type="Int32" Name="connectivity" format="ascii">0 1 2</DataArray>
        <DataArray type="Int32" Name="offsets" format="ascii">3</DataArray>
        <DataArray type="UInt8" Name="types" format="ascii">5</DataArray>
      </Cells>
    </Piece>
  </UnstructuredGrid>
</VTKFile>
"""


def test_vtu_point_data_of_any_numeric_type(tmp_path):
    p = tmp_path / "in.vtu"
    p.write_text(VTU_POINT_DATA.replace("{extra}", ""))
    with pytest.raises(zentra.InternalError, match="cannot hold exactly"):
        zentra.UMesh.read(p)
    p.write_text(VTU_POINT_DATA.replace("{extra}", "").replace("9007199254740993", "9007199254740992"))
    fields = zentra.UMesh.read(p).node_fields()
    assert list(fields) == ["f", "i", "u"]  # the string array is skipped
    assert fields["i"].tolist() == [-3.0, 2.0**53, 7.0]
    assert fields["u"].tolist() == [[1, 2], [3, 4], [5, 6]]
    assert fields["f"].tolist() == [float(np.float32(0.1)), 2.5, -1.0]


def test_short_point_data_is_refused(tmp_path):
    p = tmp_path / "in.vtu"
    extra = '<DataArray type="Float64" Name="short one" format="ascii">1 2</DataArray>'
    p.write_text(VTU_POINT_DATA.replace("{extra}", extra).replace("9007199254740993", "1"))
    with pytest.raises(zentra.InternalError, match='point-data array "short one"'):
        zentra.UMesh.read(p)


def test_node_field_without_values_is_refused_by_vtk(tmp_path):
    m = hex_grid()
    m.add_node_field("e", np.zeros((m.num_nodes(), 0, 3)))
    for ext in ("vtk", "vtu"):
        with pytest.raises(zentra.InternalError, match='node field "e" has no value per node'):
            m.write(tmp_path / f"m.{ext}")
        assert not (tmp_path / f"m.{ext}").exists()
    pytest.importorskip("meshio")
    with pytest.raises(zentra.InternalError, match='node field "e" has no value per node'):
        zentra.to_meshio(m)


@pytest.mark.parametrize("ghost_level", [0, 1])
def test_pvtu_point_data_fused_by_global_id(tmp_path, ghost_level):
    """VTK's parallel writer splits the mesh; nodes shared by pieces are fused by global id."""
    pytest.importorskip("vtk")
    from test_pvtu import grid_mesh, vtk_collection

    mesh = grid_mesh()
    rng = np.random.default_rng(6)
    mesh.add_node_field("T", rng.standard_normal(mesh.num_nodes()))
    mesh.add_node_field("U", rng.standard_normal((mesh.num_nodes(), 3)))
    got = zentra.UMesh.read(vtk_collection(tmp_path, mesh, ghost_level, ids=True))
    assert got.to_json() == mesh.to_json()


def test_meshio_carries_point_data():
    meshio = pytest.importorskip("meshio")
    m = add_three(hex_grid(), np.random.default_rng(1))
    mm = zentra.to_meshio(m)
    assert sorted(mm.point_data) == ["scalar", "tensor", "vec"]
    assert mm.point_data["tensor"].shape == (m.num_nodes(), 9)
    back = zentra.from_meshio(mm)
    for name, values in m.node_fields().items():
        assert back.node_fields()[name].tobytes() == values.tobytes()
    # meshio's own integer point data widens exactly; strings are skipped.
    pts = np.zeros((3, 3))
    peer = meshio.Mesh(pts, [("triangle", np.array([[0, 1, 2]]))],
                       point_data={"k": np.array([1, 2, 3], dtype=np.int32), "tag": np.array(["a", "b", "c"])})
    assert {k: v.tolist() for k, v in zentra.from_meshio(peer).node_fields().items()} == {"k": [1.0, 2.0, 3.0]}


def test_pyvista_carries_point_data():
    pv = pytest.importorskip("pyvista")
    m = add_three(hex_grid(), np.random.default_rng(2))
    grid = zentra.to_pyvista(m)
    assert isinstance(grid, pv.UnstructuredGrid)
    assert grid.point_data["tensor"].shape == (m.num_nodes(), 9)
    assert np.array_equal(grid.point_data["vec"], m.node_fields()["vec"])
    back = zentra.from_pyvista(grid)
    for name, values in m.node_fields().items():
        assert back.node_fields()[name].tobytes() == values.tobytes()


@pytest.mark.parametrize("ext", ["vtu", "vtk"])
def test_vtk_reads_our_point_data(tmp_path, ext):
    pytest.importorskip("vtk")
    from test_io_peers import vtk_read

    m = add_three(hex_grid(), np.random.default_rng(4))
    m.write(tmp_path / f"m.{ext}")
    point_data = vtk_read(tmp_path / f"m.{ext}", "xml" if ext == "vtu" else "legacy")["point_data"]
    assert sorted(point_data) == ["scalar", "tensor", "vec"]
    for name, values in m.node_fields().items():
        got = point_data[name]
        assert got["type"] == "double" and got["components"] == values[0].size
        assert np.array_equal(np.array(got["values"]), values.ravel(), equal_nan=True), name


# --- expressions on nodes ------------------------------------------------------------------------


def test_eval_nodes_and_update(square):
    square.add_node_field("T", np.array([1.0, 4.0, 9.0, np.nan]))
    square.add_node_field("V", np.arange(8.0).reshape(4, 2))
    out = square.eval_nodes(zentra.Field("T").sqrt() * 2.0 + 1.0)
    assert out.tobytes() == (np.sqrt(np.array([1.0, 4.0, 9.0, np.nan])) * 2.0 + 1.0).tobytes()
    assert square.eval_nodes(zentra.Field("V") * 2.0).tolist() == (np.arange(8.0).reshape(4, 2) * 2).tolist()
    assert square.eval_nodes(zentra.Field(3.0)).tolist() == [3.0] * 4
    square.eval_nodes_update("T2", zentra.Field("T").square())
    assert square.node_fields()["T2"][:3].tolist() == [1.0, 16.0, 81.0]
    with pytest.raises(zentra.InternalError, match=r'no node field "rho" \(its node fields: "T", "T2", "V"\)'):
        square.eval_nodes(zentra.Field("rho"))  # a cell field is no node field
    with pytest.raises(TypeError, match="argument 'expr'"):
        square.eval_nodes("T")
    doubled = zentra.Field("T")
    for _ in range(80):  # shared sub-trees: 2**80 paths, 81 nodes
        doubled = doubled + doubled
    assert square.eval_nodes(doubled)[:3].tolist() == [2.0**80, 4 * 2.0**80, 9 * 2.0**80]
    before = pickle.dumps(square)
    with pytest.raises(ValueError, match="non-empty name"):
        square.eval_nodes_update("", zentra.Field("T"))
    assert pickle.dumps(square) == before


def test_cell_mean(tmp_path):
    m = make_mesh([[0.0, 0], [2, 0], [2, 2], [0, 2], [4, 0]], {"TRI3": [[1, 4, 2]], "QUAD4": [[0, 1, 2, 3]], "SEG2": [[0, 4]]})
    m.add_node_field("T", np.array([0.0, 3.0, 6.0, 9.0, 30.0]))
    m.add_node_field("V", np.arange(10.0).reshape(5, 2))
    means = m.cell_mean("T")
    assert list(means) == ["QUAD4", "SEG2", "TRI3"]
    assert means["QUAD4"].tolist() == [4.5]
    assert means["TRI3"].tolist() == [13.0]
    assert means["SEG2"].tolist() == [15.0]
    assert m.cell_mean("V")["QUAD4"].tolist() == [[3.0, 4.0]]
    # A polyhedron counts each node once, however many of its faces list it.
    cube = hex_grid().select(sel.ids({"HEX8": np.array([0], dtype=U64)}))
    rows = cube.blocks()["HEX8"][0].tolist()
    faces = [[rows[i] for i in f] for f in ([0, 1, 2, 3], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7])]
    data = np.array([v for f in faces for v in f + [2**64 - 1]], dtype=U64)
    poly = zentra.UMesh(cube.coords())
    poly.add_poly_block("PHED", data, np.array([len(data)], dtype=U64))
    t = np.arange(float(poly.num_nodes()))
    poly.add_node_field("t", t)
    assert poly.cell_mean("t")["PHED"].tolist() == [t[rows].mean()]
    with pytest.raises(zentra.InternalError, match='no node field "x"'):
        m.cell_mean("x")


def test_pieces_that_disagree_on_a_shared_node_are_refused():
    """Pieces fused by global id must hold the same values at a node they share (as they must the
    same coordinates)."""
    def piece(values):
        m = zentra.UMesh(np.array([[0.0, 0, 0], [1.0, 0, 0]]))
        m.add_regular_block("SEG2", np.array([[0, 1]], dtype=U64))
        m.add_node_field("T", np.array(values))
        return m

    ids = np.array([0, 1], dtype=U64)
    pieces = [(piece([1.0, 2.0]), ids, None, {"SEG2": np.array([0], dtype=U64)}, {}),
              (piece([1.0, 2.0]), ids, None, {"SEG2": np.array([0], dtype=U64)}, {})]
    assert zentra._zentra._merge_pieces(pieces).node_fields()["T"].tolist() == [1.0, 2.0]
    pieces[1] = (piece([1.0, 3.0]),) + pieces[1][1:]
    with pytest.raises(zentra.InternalError, match='global id 1 has other values of the node field "T" in piece 1'):
        zentra._zentra._merge_pieces(pieces)
