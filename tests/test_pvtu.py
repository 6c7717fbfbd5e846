"""Reading parallel VTK collections (.pvtu) on one process: VTK's own parallel writer, with and
without ghost levels and global ids, and the failures of inconsistent collections. Our writer
(zentra.dist.write_pvtu) is checked under MPI by tests/mpi/dist_checks.py, PyVista reading it."""

import os

import numpy as np
import pytest

import zentra

vtk = pytest.importorskip("vtk")
pv = pytest.importorskip("pyvista")


def grid_mesh():
    m = zentra.build_cmesh(np.arange(7.0), np.arange(5.0), np.arange(4.0))
    out = zentra.UMesh(m.coords())
    n = len(m.blocks()["HEX8"])
    out.add_regular_block("HEX8", m.blocks()["HEX8"], {"T": np.arange(n, dtype=float)})
    return out


def vtk_collection(tmp_path, mesh, ghost_level, ids, pieces=3, name="c"):
    """The mesh written by vtkXMLPUnstructuredGridWriter, split into pieces by VTK itself."""
    g = zentra.to_pyvista(mesh)
    if ids:
        g.point_data["GlobalNodeIds"] = np.arange(g.n_points, dtype=np.int64)
        g.cell_data["GlobalCellIds"] = np.arange(g.n_cells, dtype=np.int64)
    extract = vtk.vtkExtractUnstructuredGridPiece()
    extract.SetInputData(g)
    w = vtk.vtkXMLPUnstructuredGridWriter()
    path = str(tmp_path / f"{name}.pvtu")
    w.SetFileName(path)
    w.SetInputConnection(extract.GetOutputPort())
    w.SetNumberOfPieces(pieces)
    w.SetStartPiece(0)
    w.SetEndPiece(pieces - 1)
    w.SetGhostLevel(ghost_level)
    assert w.Write() == 1
    return path


def centroids(mesh):
    c = mesh.coords()
    return np.sort(c[mesh.blocks()["HEX8"].astype(np.int64)].mean(axis=1).round(9).view("f8,f8,f8"), axis=0)


@pytest.mark.parametrize("ghost_level", [0, 1, 2])
def test_vtk_collection_with_ids_reads_as_the_mesh(tmp_path, ghost_level):
    mesh = grid_mesh()
    path = vtk_collection(tmp_path, mesh, ghost_level, ids=True)
    if ghost_level:
        # The pieces do overlap: ghost cells are there to be dropped.
        total = sum(pv.read(str(f)).n_cells for f in tmp_path.glob("c_*.vtu"))
        assert total > len(mesh.blocks()["HEX8"])
    got = zentra.UMesh.read(path)
    assert got.to_json() == mesh.to_json()


@pytest.mark.parametrize("ghost_level", [0, 1])
def test_vtk_collection_without_ids_keeps_each_piece_nodes(tmp_path, ghost_level):
    mesh = grid_mesh()
    path = vtk_collection(tmp_path, mesh, ghost_level, ids=False)
    got = zentra.UMesh.read(path)
    # Every cell once (ghosts dropped), each piece's points its own (nothing fused by distance).
    assert np.array_equal(centroids(got), centroids(mesh))
    # The points kept: those of kept cells, and those of no cell that no other piece owns.
    expected = 0
    for f in sorted(tmp_path.glob("c_*.vtu")):
        p = pv.read(str(f))
        ghost = np.asarray(p.cell_data.get("vtkGhostType", np.zeros(p.n_cells))).astype(int) & 1
        ghost_point = np.asarray(p.point_data.get("vtkGhostType", np.zeros(p.n_points))).astype(int) & 1
        conn, ends = np.asarray(p.cell_connectivity), np.asarray(p.cell_offsets)
        use = np.zeros(p.n_points, dtype=int)
        for c in range(p.n_cells):
            nodes = conn[ends[c]:ends[c + 1]]
            use[nodes] = np.maximum(use[nodes], 1 if ghost[c] else 2)
        expected += int(((use == 2) | ((use == 0) & (ghost_point == 0))).sum())
    assert len(got.coords()) == expected
    assert sorted(got.fields()["T"]["HEX8"].tolist()) == list(range(len(mesh.blocks()["HEX8"])))


def test_extension_is_compared_without_case(tmp_path):
    mesh = grid_mesh()
    path = vtk_collection(tmp_path, mesh, 0, ids=True, name="UP")
    upper = str(tmp_path / "UP.PVTU")
    os.rename(path, upper)
    assert zentra.UMesh.read(upper).to_json() == mesh.to_json()


def test_write_refuses_pvtu_naming_the_parallel_writer(tmp_path):
    path = tmp_path / "x.pvtu"
    with pytest.raises(zentra.InternalError, match=r"zentra\.dist\.write_pvtu"):
        grid_mesh().write(str(path))
    assert not path.exists()


def edit(path, old, new):
    text = open(path, encoding="latin-1").read()
    assert old in text
    open(path, "w", encoding="latin-1").write(text.replace(old, new, 1))


@pytest.mark.parametrize("damage, message", [
    (lambda d: os.remove(d / "c_1.vtu"), r'piece "c_1\.vtu"'),
    (lambda d: edit(d / "c.pvtu", "PUnstructuredGrid", "PPolyData"), "Wrong vtk data type"),
    (lambda d: edit(d / "c.pvtu", 'Source="c_2.vtu"', 'Source=""'), "no Source"),
    # Ids on some pieces only cannot be merged.
    (lambda d: edit(d / "c_0.vtu", 'Name="GlobalNodeIds"', 'Name="OtherIds"'), "no global node ids"),
    (lambda d: edit(d / "c.pvtu", "<Piece", "<Piece Source=\"c.pvtu\"/><Piece"), "Wrong vtk data type"),
])
def test_inconsistent_collections_fail(tmp_path, damage, message):
    vtk_collection(tmp_path, grid_mesh(), 1, ids=True)
    damage(tmp_path)
    with pytest.raises(zentra.InternalError, match=message):
        zentra.UMesh.read(str(tmp_path / "c.pvtu"))


def test_same_id_at_two_places_fails(tmp_path):
    """A node id names one node: pieces that disagree on where it lies are refused."""
    mesh = grid_mesh()
    g = zentra.to_pyvista(mesh)
    g.point_data["GlobalNodeIds"] = np.arange(g.n_points, dtype=np.int64)
    a = g.extract_cells(np.arange(0, 40))
    b = g.extract_cells(np.arange(30, g.n_cells))
    b.points = np.asarray(b.points) + 1e-9
    for k, piece in enumerate((a, b)):
        w = vtk.vtkXMLUnstructuredGridWriter()
        w.SetFileName(str(tmp_path / f"p_{k}.vtu"))
        w.SetInputData(piece)
        w.Write()
    (tmp_path / "p.pvtu").write_text('<?xml version="1.0"?><VTKFile type="PUnstructuredGrid" version="1.0">'
                                     '<PUnstructuredGrid><Piece Source="p_0.vtu"/><Piece Source="p_1.vtu"/>'
                                     '</PUnstructuredGrid></VTKFile>')
    with pytest.raises(zentra.InternalError, match="different coordinates"):
        zentra.UMesh.read(str(tmp_path / "p.pvtu"))


def test_hilbert_order_steps_to_a_neighbour():
    """Along the curve, each point of a full 2^k grid is next to the one before it."""
    side = 16
    x, y = np.meshgrid(np.arange(side, dtype=float), np.arange(side, dtype=float))
    pts = np.stack([x.ravel(), y.ravel()], axis=1)
    keys = zentra._zentra._hilbert_keys(pts, np.zeros(2), np.full(2, (1 << 21) - 1.0))
    order = np.argsort(keys)
    assert len(np.unique(keys)) == len(keys)
    steps = np.abs(np.diff(pts[order], axis=0)).sum(axis=1)
    assert (steps == 1).all()


@pytest.mark.parametrize("dim,long_axis", [(2, 0), (2, 1), (3, 0), (3, 1), (3, 2)])
def test_hilbert_order_halves_the_longest_side_first(dim, long_axis):
    """The first half of the curve is the half of the box on one side of its longest side's middle,
    so that two runs of the keys meet across the smallest cut."""
    rng = np.random.default_rng(3)
    pts = rng.uniform(0.0, 1.0, size=(2000, dim))
    pts[:, long_axis] *= 10.0
    pts[np.abs(pts[:, long_axis] - 5.0) < 1e-6, long_axis] += 1e-3
    lo, hi = np.zeros(dim), np.ones(dim)
    hi[long_axis] = 10.0
    keys = zentra._zentra._hilbert_keys(pts, lo, hi)
    first_half = keys < np.uint64(1 << (21 * dim - 1))
    assert np.array_equal(first_half, pts[:, long_axis] < 5.0) or np.array_equal(first_half, pts[:, long_axis] >= 5.0)
