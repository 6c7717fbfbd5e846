"""Files and documents do not depend on the number of threads: every writer gives the same bytes and
every reader the same mesh with 1, 2 and 3 threads, on data long enough to be cut into many chunks."""

import json

import numpy as np
import pytest
from io_meshes import SEP, block, from_document
from thread_check import assert_thread_count_independent, results_by_thread_count

import zentra


@pytest.fixture(scope="module")
def mesh(tmp_path_factory):
    """A 3-D mesh of some 200k values per array: random coordinates (full-length digits and short
    decimals), special values in a field, several blocks, poly blocks, families and groups."""
    rng = np.random.default_rng(5)
    ax = np.linspace(0.0, 1.0, 41)
    grid = zentra.build_cmesh(ax, ax, ax)
    coords = grid.coords()
    coords[::3] += rng.random((coords[::3].shape[0], 3)) * 1e-3
    coords[::7] *= 1e17
    m = zentra.UMesh(coords)
    hexes = grid.blocks()["HEX8"]
    n = hexes.shape[0]
    p = rng.normal(size=n) * 10.0 ** rng.integers(-30, 30, n)
    p[::1000] = np.nan
    p[1::1000] = np.inf
    p[2::1000] = -np.inf
    p[3::1000] = -0.0
    m.add_regular_block("HEX8", hexes, {"p": p, "v": rng.random((n, 3))})
    m.add_regular_block("TET4", hexes[:5000, :4].copy(), {"p": rng.random(5000), "v": rng.random((5000, 3))})
    tri = hexes[:, :3].copy()
    m.add_regular_block("TRI3", tri, {"p": rng.random(n), "v": rng.random((n, 3))})
    doc = json.loads(m.to_json())
    pgon = hexes[:20000, :5]
    faces = np.array([0, 1, 2, SEP, 0, 1, 3, SEP, 1, 2, 3, SEP, 0, 2, 3, SEP], dtype=np.uint64)
    phed = np.concatenate([np.where(faces == SEP, faces, faces + np.uint64(k)) for k in range(2000)])
    doc["element_blocks"]["PGON"] = block("PGON", pgon.ravel(), poly_offsets=np.arange(5, pgon.size + 1, 5),
                                          families=np.arange(20000) % 4, groups={"g": [1, 3]},
                                          fields={"p": rng.random(20000), "v": rng.random((20000, 3))})
    doc["element_blocks"]["PHED"] = block("PHED", phed, poly_offsets=np.arange(faces.size, phed.size + 1, faces.size),
                                          fields={"p": rng.random(2000), "v": rng.random((2000, 3))})
    m = from_document(doc, tmp_path_factory.mktemp("threads_io"))
    return m


@pytest.mark.parametrize("ext", ["json", "yaml", "vtk", "vtu"])
def test_files_are_written_alike(tmp_path, mesh, ext):
    path = tmp_path / f"m.{ext}"

    def write():
        mesh.write(str(path))
        return path.read_bytes()

    assert_thread_count_independent(write)


@pytest.mark.parametrize("method", ["to_json", "to_json_pretty"])
def test_documents_are_written_alike(mesh, method):
    first, *others = results_by_thread_count(getattr(mesh, method))
    assert len(first) > 10**6
    assert all(first == other for other in others)


@pytest.mark.parametrize("ext", ["json", "yaml", "vtk", "vtu"])
def test_our_files_are_read_alike(tmp_path, mesh, ext):
    path = str(tmp_path / f"m.{ext}")
    mesh.write(path)
    assert_thread_count_independent(lambda: zentra.UMesh.read(path))


def _peer_variants(tmp_path, mesh):
    """The same cells as VTK writes them in each encoding and compression, several blocks per array."""
    vtk = pytest.importorskip("vtk")
    pytest.importorskip("pyvista")
    cells = zentra.UMesh(mesh.coords())
    for t in ("HEX8", "TET4", "TRI3"):
        cells.add_regular_block(t, mesh.blocks()[t])
    grid = zentra.to_pyvista(cells)
    paths = []
    for name, mode, comp in [("ascii", "Ascii", None), ("base64", "Binary", None), ("zlib", "Binary", "ZLib"),
                             ("lz4", "Appended", "LZ4"), ("lzma", "Appended", "LZMA"), ("raw", "Appended", None)]:
        w = vtk.vtkXMLUnstructuredGridWriter()
        w.SetInputData(grid)
        path = str(tmp_path / f"peer_{name}.vtu")
        w.SetFileName(path)
        getattr(w, f"SetDataModeTo{mode}")()
        getattr(w, f"SetCompressorTypeTo{comp or 'None'}")()
        w.SetBlockSize(1 << 14)
        assert w.Write() == 1
        paths.append(path)
    for binary in (False, True):
        w = vtk.vtkUnstructuredGridWriter()
        w.SetInputData(grid)
        path = str(tmp_path / f"peer_{binary}.vtk")
        w.SetFileName(path)
        (w.SetFileTypeToBinary if binary else w.SetFileTypeToASCII)()
        assert w.Write() == 1
        paths.append(path)
    return paths, cells


def test_peer_files_are_read_alike(tmp_path, mesh):
    paths, cells = _peer_variants(tmp_path, mesh)
    for path in paths:
        first, *others = results_by_thread_count(lambda: zentra.UMesh.read(path))
        assert all(first.to_json() == other.to_json() for other in others), path
        assert np.array_equal(first.blocks()["HEX8"], cells.blocks()["HEX8"]), path


def _vtk_grid_file(path, n, writer, settings):
    """An n^3 HEX8 grid written by VTK's `writer` after calling each of `settings` on it."""
    vtk = pytest.importorskip("vtk")
    pytest.importorskip("pyvista")
    ax = np.linspace(0.0, 1.0, n + 1)
    w = getattr(vtk, writer)()
    w.SetInputData(zentra.to_pyvista(zentra.build_cmesh(ax, ax, ax)))
    w.SetFileName(str(path))
    for setting in settings:
        getattr(w, setting)()
    assert w.Write() == 1
    return path


def _error_of(read):
    try:
        read()
    except zentra.InternalError as e:
        return str(e)
    return None


def test_base64_damage_is_reported_alike(tmp_path):
    """A bad character deep inside a long base64 array, where the decoding runs in chunks on every
    core: the same message with 1, 2 and 3 threads, as the first bad group gives it."""
    path = _vtk_grid_file(tmp_path / "b64.vtu", 40, "vtkXMLUnstructuredGridWriter",
                          ["SetDataModeToBinary", "SetCompressorTypeToNone"])
    text = path.read_bytes()
    good = zentra.UMesh.read(str(path))
    assert_thread_count_independent(lambda: zentra.UMesh.read(str(path)))
    start = text.index(b'format="binary"')
    start = text.index(b">", start) + 1
    end = text.index(b"<", start)
    for at, bad in [(start + (end - start) // 2, b"*"), (start + (end - start) * 3 // 4, b"=")]:
        damaged = tmp_path / "damaged.vtu"
        damaged.write_bytes(text[:at] + bad + text[at + 1 :])
        errors = results_by_thread_count(lambda: _error_of(lambda: zentra.UMesh.read(str(damaged))))
        assert errors[0] is not None and "base64" in errors[0]
        assert errors == [errors[0]] * 3
    assert good.blocks()["HEX8"].shape[0] == 40**3


def test_refused_nodes_are_the_first_whatever_the_threads(tmp_path):
    """Nodes out of range in two chunks of a long connectivity: the writers name the first one with
    1, 2 and 3 threads alike."""
    n = 200000
    conn = np.arange(3 * n, dtype=np.uint64).reshape(n, 3) % np.uint64(1000)
    conn[150000, 1] = 1007
    conn[5000, 2] = 1003
    m = zentra.UMesh(np.zeros((1000, 3)))
    m.add_regular_block("TRI3", conn)
    for ext in ("vtu", "vtk"):
        errors = results_by_thread_count(lambda: _error_of(lambda: m.write(str(tmp_path / f"m.{ext}"))))
        assert errors == ["the TRI3 block refers to node 1003 but the mesh has 1000 nodes"] * 3


def test_ascii_vtk_damage_is_reported_alike(tmp_path):
    """Bad and missing numbers deep inside long ASCII arrays of a legacy file, parsed in chunks on
    every core: the message names the first bad token in file order, whatever the threads."""
    path = _vtk_grid_file(tmp_path / "a.vtk", 60, "vtkUnstructuredGridWriter", ["SetFileTypeToASCII"])
    text = path.read_bytes()
    assert_thread_count_independent(lambda: zentra.UMesh.read(str(path)))
    points, cells = text.index(b"POINTS"), text.index(b"CONNECTIVITY")
    mid_points = text.index(b" ", (points + cells) // 2)
    mid_cells = text.index(b" ", cells + (len(text) - cells) // 3)
    cases = [
        (text[:mid_points] + b" 1.5x 2y" + text[mid_points:], 'invalid number "1.5x"'),
        (text[:mid_cells] + b" -3 7z" + text[mid_cells:], 'got "-3"'),
        (text[: (points + cells) // 2], "truncated"),
    ]
    damaged = tmp_path / "damaged.vtk"
    for data, message in cases:
        damaged.write_bytes(data)
        errors = results_by_thread_count(lambda: _error_of(lambda: zentra.UMesh.read(str(damaged))))
        assert message in errors[0]
        assert errors == [errors[0]] * 3
