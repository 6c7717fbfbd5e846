"""Cell quality against VTK's mesh quality filter: every metric on every type VTK defines it for,
on random cells, inverted cells included; the refusals; the stored field and the selection
recipe."""

import numpy as np
import pytest
from conftest import make_mesh as mesh

import zentra
from zentra import _cells

vtk = pytest.importorskip("vtk")
from vtk.util.numpy_support import numpy_to_vtk, vtk_to_numpy  # noqa: E402

U64 = np.uint64
VTK_NAME = {"aspect_ratio": "AspectRatio", "condition": "Condition", "edge_ratio": "EdgeRatio",
            "jacobian": "Jacobian", "max_angle": "MaxAngle", "min_angle": "MinAngle",
            "radius_ratio": "RadiusRatio", "scaled_jacobian": "ScaledJacobian", "shape": "Shape",
            "skew": "Skew", "warpage": "Warpage"}
VTK_TYPE = {"TRI3": "Triangle", "QUAD4": "Quad", "TET4": "Tet", "HEX8": "Hex", "WEDGE6": "Wedge",
            "PYRA5": "Pyramid"}
DEFINED = {
    "TRI3": ["aspect_ratio", "condition", "edge_ratio", "max_angle", "min_angle", "radius_ratio",
             "scaled_jacobian", "shape"],
    "QUAD4": list(VTK_NAME),
    "TET4": ["aspect_ratio", "condition", "edge_ratio", "jacobian", "min_angle", "radius_ratio",
             "scaled_jacobian", "shape"],
    "HEX8": ["condition", "edge_ratio", "jacobian", "scaled_jacobian", "shape", "skew"],
    "WEDGE6": ["condition", "edge_ratio", "jacobian", "scaled_jacobian", "shape"],
    "PYRA5": ["jacobian", "scaled_jacobian", "shape"],
}
CASES = [(t, m) for t, ms in DEFINED.items() for m in ms]
REFERENCE = {
    "TRI3": [[0, 0, 0], [1, 0, 0], [0.5, np.sqrt(3) / 2, 0]],
    "QUAD4": [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]],
    "TET4": [[0, 0, 0], [1, 0, 0], [0.5, np.sqrt(3) / 2, 0], [0.5, np.sqrt(3) / 6, np.sqrt(2 / 3)]],
    "HEX8": [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]],
    "WEDGE6": [[0, 0, 0], [1, 0, 0], [0.5, np.sqrt(3) / 2, 0], [0, 0, 1], [1, 0, 1], [0.5, np.sqrt(3) / 2, 1]],
    "PYRA5": [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0.5, 0.5, np.sqrt(2) / 2]],
}


def vtk_quality(name, metric, coords, cells):
    grid = vtk.vtkUnstructuredGrid()
    p = vtk.vtkPoints()
    pts = coords if coords.shape[1] == 3 else np.column_stack([coords, np.zeros(len(coords))])
    p.SetData(numpy_to_vtk(np.ascontiguousarray(pts, dtype=float), deep=True))
    grid.SetPoints(p)
    for row in cells:
        ids = vtk.vtkIdList()
        for n in row:
            ids.InsertNextId(int(n))
        grid.InsertNextCell(_cells.VTK_CODE[name], ids)
    f = vtk.vtkMeshQuality()
    f.SetInputData(grid)
    getattr(f, f"Set{VTK_TYPE[name]}QualityMeasureTo{VTK_NAME[metric]}")()
    f.Update()
    return vtk_to_numpy(f.GetOutput().GetCellData().GetArray("Quality"))


def random_cells(name, count, rng, bend=0.25):
    ref = np.array(REFERENCE[name], dtype=float)
    blocks = []
    for i in range(count):
        a = np.eye(3) + rng.uniform(-0.4, 0.4, (3, 3))
        if i % 5 == 4:
            a[:, 2] *= -1  # mirrored: an inverted cell
        blocks.append(ref @ a.T + rng.uniform(-bend, bend, ref.shape) + rng.uniform(-5, 5, 3))
    coords = np.concatenate(blocks)
    n = len(ref)
    return coords, np.arange(count * n, dtype=U64).reshape(count, n)


@pytest.mark.parametrize("name,metric", CASES, ids=[f"{t}-{m}" for t, m in CASES])
def test_metric_matches_vtk(name, metric):
    rng = np.random.default_rng(abs(hash((name, metric))) % 2**32)
    coords, cells = random_cells(name, 200, rng)
    ours = mesh(coords, **{name: cells}).quality(metric)[name]
    theirs = vtk_quality(name, metric, coords, cells)
    np.testing.assert_allclose(ours, theirs, rtol=1e-10, atol=1e-12)
    # The regular cell: VTK's reference value for this metric.
    ref = np.array(REFERENCE[name], dtype=float)
    one = np.arange(len(ref), dtype=U64)[None]
    np.testing.assert_allclose(mesh(ref, **{name: one}).quality(metric)[name],
                               vtk_quality(name, metric, ref, one), rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("name", ["TRI3", "QUAD4"])
def test_plane_cells_read_as_in_the_plane_z_0(name):
    rng = np.random.default_rng(3)
    coords, cells = random_cells(name, 50, rng)
    flat = coords.copy()
    flat[:, 2] = 0
    for metric in DEFINED[name]:
        np.testing.assert_array_equal(mesh(flat[:, :2], **{name: cells}).quality(metric)[name],
                                      mesh(flat, **{name: cells}).quality(metric)[name])


@pytest.mark.parametrize("name", ["TET4", "HEX8", "WEDGE6"])
def test_inverted_cells_have_a_negative_scaled_jacobian(name):
    ref = np.array(REFERENCE[name], dtype=float)
    ref[:, 2] *= -1
    one = np.arange(len(ref), dtype=U64)[None]
    m = mesh(ref, **{name: one})
    assert m.quality("scaled_jacobian")[name][0] == pytest.approx(-1.0, rel=1e-12)
    assert m.quality("shape")[name][0] == 0.0


def test_an_inverted_pyramid_scores_0():
    ref = np.array(REFERENCE["PYRA5"], dtype=float)
    ref[4, 2] *= -1
    m = mesh(ref, PYRA5=[list(range(5))])
    assert m.quality("scaled_jacobian")["PYRA5"][0] == 0.0


def test_nan_coordinates_give_nan():
    ref = np.array(REFERENCE["TET4"], dtype=float)
    ref[1, 0] = np.nan
    m = mesh(ref, TET4=[[0, 1, 2, 3]])
    for metric in DEFINED["TET4"]:
        assert np.isnan(m.quality(metric)["TET4"][0]), metric


@pytest.mark.parametrize("blocks,metric,message", [
    (dict(TRI3=[[0, 1, 2]]), "skew", "the quality metric skew is not defined for TRI3 elements"),
    (dict(HEX8=[list(range(8))]), "min_angle", "the quality metric min_angle is not defined for HEX8 elements"),
    (dict(TET10=[list(range(10))]), "shape", "the quality metric shape is not defined for TET10 elements"),
    (dict(TET4=[[0, 1, 2, 3]]), "beauty", "unknown quality metric \"beauty\": the metrics are aspect_ratio, "),
])
def test_refusals_name_the_type_and_the_metric(blocks, metric, message):
    m = mesh(10, **blocks)
    with pytest.raises(zentra.InternalError) as e:
        m.quality(metric)
    assert str(e.value).startswith(message)
    with pytest.raises(TypeError, match="argument 'metric'"):
        m.quality(3)


def test_quality_update_stores_the_field_and_selects_poor_cells(tmp_path):
    rng = np.random.default_rng(9)
    coords, cells = random_cells("TET4", 100, rng, bend=0.4)
    m = mesh(coords, TET4=cells)
    m.quality_update("scaled_jacobian")
    values = m.fields()["scaled_jacobian"]["TET4"]
    np.testing.assert_array_equal(values, m.quality("scaled_jacobian")["TET4"])
    poor = m.select(zentra.Field("scaled_jacobian") < 0.2)
    assert poor.num_cells()["TET4"] == int((values < 0.2).sum()) > 0
    poor.write(str(tmp_path / "poor.vtu"))
    assert zentra.UMesh.read(str(tmp_path / "poor.vtu")).num_cells() == poor.num_cells()
