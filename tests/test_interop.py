"""Conversions to and from meshio and PyVista in memory: round trips of the I/O test meshes in
both directions, the same arrays as the peer reading our .vtu, refusals and bad input."""

import json
import sys

import io_meshes
import numpy as np
import pytest
from io_meshes import (
    SEP,
    U64,
    cells3d_mesh,
    from_document,
    hex_grid,
    poly_doc,
    quadratic_mesh,
    tri2d,
)
from test_io import vtk_kept

import zentra
from zentra import InternalError, UMesh

meshio = pytest.importorskip("meshio")
pv = pytest.importorskip("pyvista")

# meshio's meshes have no 7-node triangle (refused below)
MESHES = {**io_meshes.MESHES, "quadratic_no_tri7": lambda tmp: quadratic_mesh(without=("TRI7",)),
          "cells3d_meshio_holds": lambda tmp: from_document(cells3d_mesh(without=("WEDGE15", "PYRA13")), tmp)}


def meshio_holds(cell_type):
    """Some meshio releases name wedge15 and pyramid13 in their file maps but cannot hold them."""
    try:
        meshio.CellBlock(cell_type, np.zeros((0, 1), dtype=int))
    except KeyError:
        return False
    return True
PEERS = {
    "meshio": (zentra.to_meshio, zentra.from_meshio, lambda p: meshio.read(str(p))),
    "pyvista": (zentra.to_pyvista, zentra.from_pyvista, lambda p: pv.read(str(p))),
}


# meshio reads no file that mixes polyhedra with other cells, nor, in some releases, one with
# wedge15 or pyramid13 cells
MESHIO_READS = [n for n in MESHES if n not in ("tri2d", "empty", "quadratic", "poly")
                and (n != "cells3d" or meshio_holds("wedge15"))]


def skip_unheld(mesh_name, peer):
    if mesh_name == "quadratic" and peer == "meshio":
        pytest.skip("meshio has no TRI7 (refusal tested below)")
    if mesh_name == "cells3d" and peer == "meshio" and not meshio_holds("wedge15"):
        pytest.skip("this meshio cannot hold wedge15 and pyramid13 (refusal tested below)")


def expected_doc(mesh, peer):
    """What a round trip through the peer keeps: what our VTK files keep, plus, for meshio, the
    groups as far as cells stand for them (family numbers no element carries have no cell)."""
    doc = json.loads(mesh.to_json())
    out = vtk_kept(json.loads(mesh.to_json()))
    for t, b in out["element_blocks"].items():
        src = doc["element_blocks"][t]
        present = set(src["families"]["data"])
        if peer == "meshio":
            kept = {g: [f for f in fams if f in present] for g, fams in src["groups"].items()}
            b["groups"] = {g: fams for g, fams in kept.items() if fams}
    if peer == "pyvista" and out["coords"]["dim"][1] < 3:  # points are 3-D there
        c = np.asarray(out["coords"]["data"], float).reshape(out["coords"]["dim"])
        c = np.concatenate([c, np.zeros((len(c), 3 - c.shape[1]))], axis=1)
        out["coords"] = {"v": 1, "dim": list(c.shape), "data": c.ravel().tolist()}
    return out


@pytest.mark.parametrize("peer", PEERS)
@pytest.mark.parametrize("mesh_name", MESHES)
def test_round_trip_from_zentra(mesh_name, peer, tmp_path):
    skip_unheld(mesh_name, peer)
    to, back, _ = PEERS[peer]
    mesh = MESHES[mesh_name](tmp_path)
    before = mesh.to_json()
    result = back(to(mesh))
    assert mesh.to_json() == before
    assert json.loads(result.to_json()) == expected_doc(mesh, peer)
    # bit-identical field arrays, NaN and -0.0 included
    blocks_in, blocks_out = zentra._zentra._mesh_parts(mesh)[1], zentra._zentra._mesh_parts(result)[1]
    for b_in, b_out in zip(blocks_in, blocks_out, strict=True):
        assert b_in[3].keys() == b_out[3].keys()
        for name, a in b_in[3].items():
            assert a.tobytes() == b_out[3][name].tobytes()


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")


def meshio_cells(m):
    out = []
    for c in m.cells:
        data = [[np.asarray(f).tolist() for f in cell] for cell in c.data] if c.type.startswith("polyhedron") \
            else np.asarray(c.data).tolist()
        out.append((c.type, data))
    return out


@pytest.mark.parametrize("mesh_name", MESHIO_READS)
def test_meshio_arrays_are_those_of_our_vtu(mesh_name, tmp_path):
    mesh = MESHES[mesh_name](tmp_path)
    mesh.write(str(tmp_path / "m.vtu"))
    ours, theirs = zentra.to_meshio(mesh), meshio.read(str(tmp_path / "m.vtu"))
    assert same(ours.points, theirs.points)
    # meshio's VTK reader turns a wedge's triangles round (its Gmsh reader, and we, do not).
    turned = [(t, [[r[i] for i in (0, 2, 1, 3, 5, 4)] for r in d] if t == "wedge" else d) for t, d in meshio_cells(theirs)]
    assert meshio_cells(ours) == turned
    # The Gmsh arrays are for meshio's Gmsh writer: our .vtu files have the families alone.
    assert sorted(k for k in ours.cell_data if not k.startswith("gmsh:")) == sorted(theirs.cell_data)
    for name, arrays in theirs.cell_data.items():
        assert all(same(a, b) for a, b in zip(ours.cell_data[name], arrays, strict=True)), name


@pytest.mark.parametrize("mesh_name", [n for n in MESHES if n not in ("tri2d", "empty")])
def test_pyvista_arrays_are_those_of_our_vtu(mesh_name, tmp_path):
    mesh = MESHES[mesh_name](tmp_path)
    mesh.write(str(tmp_path / "m.vtu"))
    ours, theirs = zentra.to_pyvista(mesh), pv.read(str(tmp_path / "m.vtu"))
    assert same(ours.points, theirs.points)
    assert same(ours.celltypes, theirs.celltypes)
    assert same(ours.cell_offsets, theirs.cell_offsets)
    assert same(ours.cell_connectivity, theirs.cell_connectivity)
    assert same(ours.polyhedron_faces, theirs.polyhedron_faces)
    assert same(ours.polyhedron_face_locations, theirs.polyhedron_face_locations)
    assert sorted(ours.cell_data.keys()) == sorted(theirs.cell_data.keys())
    for name in theirs.cell_data.keys():
        assert same(ours.cell_data[name], theirs.cell_data[name]), name
        assert ours.cell_data[name].dtype == theirs.cell_data[name].dtype


def meshio_copy(m):
    return meshio_cells(m), {k: [np.array(a) for a in v] for k, v in m.cell_data.items()}, np.array(m.points)


@pytest.mark.parametrize("mesh_name", MESHIO_READS)
def test_round_trip_from_meshio(mesh_name, tmp_path):
    """A peer's own mesh (its reading of our file) comes back unchanged, and is not changed."""
    MESHES[mesh_name](tmp_path).write(str(tmp_path / "m.vtu"))
    m = meshio.read(str(tmp_path / "m.vtu"))
    before = meshio_copy(m)
    again = zentra.to_meshio(zentra.from_meshio(m))
    after = meshio_copy(m)
    assert before[0] == after[0] and same(before[2], after[2])
    assert meshio_cells(again) == before[0]
    assert same(again.points, m.points)
    for name, arrays in m.cell_data.items():
        assert all(same(a, b) for a, b in zip(again.cell_data[name], arrays, strict=True))


@pytest.mark.parametrize("mesh_name", [n for n in MESHES if n not in ("tri2d", "empty")])
def test_round_trip_from_pyvista(mesh_name, tmp_path):
    MESHES[mesh_name](tmp_path).write(str(tmp_path / "m.vtu"))
    g = pv.read(str(tmp_path / "m.vtu"))
    before = g.copy(deep=True)
    again = zentra.to_pyvista(zentra.from_pyvista(g))
    assert g == before
    for attr in ("points", "celltypes", "cell_offsets", "cell_connectivity", "polyhedron_faces",
                 "polyhedron_face_locations"):
        assert same(getattr(again, attr), getattr(g, attr)), attr
    for name in g.cell_data.keys():
        assert same(again.cell_data[name], g.cell_data[name]), name


def test_groups_are_cell_sets(tmp_path):
    m = zentra.to_meshio(from_document(poly_doc(), tmp_path))
    # polygons of 4 and 3 nodes, then the two polyhedra of 4 points each
    assert [c.type for c in m.cells] == ["polygon", "polygon", "polyhedron4"]
    assert {k: [a.tolist() for a in v] for k, v in m.cell_sets.items()} == {"g": [[0], [], []], "h": [[0], [0], []]}
    assert [a.tolist() for a in m.cell_data["family"]] == [[2], [3], [1, 0]]


def test_cell_sets_of_a_foreign_mesh_need_whole_families():
    pts = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]])
    cells = [("triangle", np.array([[0, 1, 2], [1, 3, 2]]))]
    whole = meshio.Mesh(pts, cells, cell_data={"family": [np.array([5, 6])]}, cell_sets={"s": [np.array([1])]})
    doc = json.loads(zentra.from_meshio(whole).to_json())
    assert doc["element_blocks"]["TRI3"]["groups"] == {"s": [6]}
    part = meshio.Mesh(pts, cells, cell_sets={"s": [np.array([1])]})  # both cells are family 0
    with pytest.raises(InternalError, match='cell set "s" holds only some'):
        zentra.from_meshio(part)


def test_2d_mesh_gets_z_zero_for_pyvista():
    g = zentra.to_pyvista(tri2d())
    assert same(g.points, [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]])
    assert zentra.to_meshio(tri2d()).points.shape == (4, 2)


def hex21():
    m = UMesh(np.zeros((21, 3)))
    m.add_regular_block("HEX21", np.arange(21, dtype=U64).reshape(1, 21))
    return m


def spline(tmp_path):
    doc = {"coords": {"v": 1, "dim": [3, 3], "data": [0.0] * 9},
           "element_blocks": {"SPLINE": {"cell_type": "SPLINE",
                                         "connectivity": {"Poly": {"data": {"v": 1, "dim": [3], "data": [0, 1, 2]},
                                                                   "offsets": {"v": 1, "dim": [1], "data": [3]}}},
                                         "fields": {}, "families": {"v": 1, "dim": [1], "data": [0]}, "groups": {}}}}
    return from_document(doc, tmp_path)


@pytest.mark.parametrize("peer,label", [("meshio", "meshio"), ("pyvista", "PyVista")])
@pytest.mark.parametrize("make,name", [(lambda tmp: hex21(), "HEX21"), (spline, "SPLINE"),
                                       (lambda tmp: quadratic_mesh(), "TRI7")])
def test_types_the_peer_lacks_are_refused(peer, label, make, name, tmp_path):
    if name == "TRI7" and peer == "pyvista":
        pytest.skip("VTK has TRI7")
    with pytest.raises(InternalError, match=f"^Unsupported element type for {label}: {name}$"):
        PEERS[peer][0](make(tmp_path))


@pytest.mark.parametrize("name", ["WEDGE15", "PYRA13"])
def test_types_this_meshio_cannot_hold_are_refused(name, tmp_path):
    if meshio_holds(name.lower().replace("pyra", "pyramid")):
        pytest.skip("this meshio holds them")
    m = from_document(io_meshes.cells3d_mesh(without=tuple(set(io_meshes.CELLS3D_REF) - {name})), tmp_path)
    with pytest.raises(InternalError, match=f"^Unsupported element type for meshio: {name}$"):
        zentra.to_meshio(m)


@pytest.mark.parametrize("cell,code,n,vtk_name", [("VTK_LAGRANGE_CURVE", 68, 3, "LagrangeCurve")])
def test_peer_types_we_lack_are_refused(cell, code, n, vtk_name):
    pts = np.random.default_rng(0).random((n, 3))
    m = meshio.Mesh(pts, [("triangle", np.array([[0, 1, 2]])), (cell, np.arange(n)[None])])
    with pytest.raises(InternalError, match=f"^Unsupported cell type for meshio: {cell}$"):
        zentra.from_meshio(m)
    grid = pv.UnstructuredGrid(np.array([3, 0, 1, 2, n, *range(n)]), np.array([5, code], dtype=np.uint8), pts)
    with pytest.raises(InternalError, match=f"^Unsupported cell type for VTK: {vtk_name}$"):
        zentra.from_pyvista(grid)


@pytest.mark.parametrize("cells,cell_data,message", [
    ([("triangle", np.array([[0, 1, 7]]))], {}, "refers to node 7 but the mesh has 3 nodes"),
    ([("triangle", np.array([[0, 1, -1]]))], {}, "negative point -1"),
    ([("triangle", np.array([[0.0, 1, 2]]))], {}, "must hold integers"),
    ([("polyhedron3", [[np.array([0, 1, 2]), np.array([0, -1, 2])]])], {}, "negative point -1"),
    ([("triangle", np.array([[0, 1, 2]]))], {"family": [np.array([-2])]}, "negative family -2"),
    ([("triangle", np.array([[0, 1, 2]]))], {"big": [np.array([2**53 + 1])]}, "cannot hold exactly"),
    ([("triangle", np.array([[0, 1, 2]]))], {"rho": [np.array([1.0, 2.0])]}, "has 2 rows for 1 elements"),
    ([("triangle", np.array([[0, 1, 2]]))], {"rho": []}, "has 0 arrays for 1 cell blocks"),
])
def test_bad_meshio_input(cells, cell_data, message):
    m = meshio.Mesh(np.zeros((3, 3)), cells)
    m.cell_data = cell_data  # after construction, which checks some of it
    with pytest.raises(InternalError, match=message):
        zentra.from_meshio(m)


def test_bad_pyvista_input():
    g = pv.UnstructuredGrid({pv.CellType.TRIANGLE: np.array([[0, 1, 2]])}, np.zeros((3, 3)))
    g.GetCells().GetConnectivityArray().SetValue(2, 9)
    with pytest.raises(InternalError, match="refers to point 9 but there are only 3 points"):
        zentra.from_pyvista(g)
    with pytest.raises(InternalError, match="converts data sets .* not a vtkMultiBlockDataSet"):
        zentra.from_pyvista(pv.MultiBlock([pv.Sphere()]))


@pytest.mark.parametrize("make, raw, types", [
    (lambda: pv.Sphere(theta_resolution=6, phi_resolution=5), False, ["TRI3"]),
    (lambda: pv.Plane(i_resolution=2, j_resolution=3), False, ["QUAD4"]),
    (lambda: pv.ImageData(dimensions=(3, 4, 2)).cast_to_structured_grid(), False, ["HEX8"]),
    (lambda: pv.Plane(i_resolution=2, j_resolution=3), True, ["QUAD4"]),
], ids=["polydata", "polydata-quads", "structured", "vtk-polydata"])
def test_other_data_sets_are_cast_to_unstructured_grids(make, raw, types):
    grid = make()
    grid.cell_data["rho"] = np.arange(grid.n_cells, dtype=float)
    m = zentra.from_pyvista(_raw_vtk(grid) if raw else grid)
    ref = grid.cast_to_unstructured_grid()
    assert m.block_types() == types
    np.testing.assert_array_equal(m.coords(), ref.points)
    assert sum(m.num_cells().values()) == grid.n_cells
    np.testing.assert_array_equal(np.concatenate(list(m.fields()["rho"].values())), grid.cell_data["rho"])


def _raw_vtk(dataset):
    """The same data set as a plain VTK object, which PyVista has not wrapped."""
    from vtkmodules.vtkCommonDataModel import vtkPolyData

    raw = vtkPolyData()
    raw.ShallowCopy(dataset)
    return raw


@pytest.mark.parametrize("fn,arg", [(zentra.to_meshio, "mesh"), (zentra.to_pyvista, "mesh"),
                                    (zentra.from_meshio, "m"), (zentra.from_pyvista, "grid")])
def test_wrong_argument_types(fn, arg):
    with pytest.raises(TypeError, match=f"^argument '{arg}': expected"):
        fn(42)


def test_a_mesh_the_files_refuse_is_refused_alike():
    m = UMesh(np.zeros((3, 3)))
    m.add_regular_block("TRI3", np.array([[0, 1, 5]], dtype=U64))
    for to in (zentra.to_meshio, zentra.to_pyvista):
        with pytest.raises(InternalError, match="the TRI3 block refers to node 5 but the mesh has 3 nodes"):
            to(m)
    m = UMesh(np.zeros((3, 3)))
    m.add_regular_block("TRI3", np.array([[0, 1, 2]], dtype=U64), {"family": np.array([1.0])})
    for to in (zentra.to_meshio, zentra.to_pyvista):
        with pytest.raises(InternalError, match="has the name of the families array"):
            to(m)


def test_phed_without_closing_separator_is_refused(tmp_path):
    doc = poly_doc()
    doc["element_blocks"].pop("PGON")
    phed = doc["element_blocks"]["PHED"]["connectivity"]["Poly"]
    phed["data"]["data"][-1] = 3
    with pytest.raises(InternalError, match="does not end with a face separator"):
        zentra.to_pyvista(from_document(doc, tmp_path))
    assert SEP == 2**64 - 1


@pytest.mark.parametrize("peer,package", [("meshio", "meshio"), ("pyvista", "pyvista")])
def test_missing_peer_names_the_package(peer, package, monkeypatch):
    monkeypatch.setitem(sys.modules, package, None)
    with pytest.raises(ImportError, match=f"pip install {package}"):
        PEERS[peer][0](hex_grid())
