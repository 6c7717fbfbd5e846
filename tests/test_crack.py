"""Crack: the strip cases, invariants on cut grids of hexahedra and tetrahedra, the decided rules
for ownership and lower-dimension elements, failures, and MEDCoupling's crackAlong as witness."""

import inspect

import numpy as np
import pytest
from conftest import make_mesh as mesh

import zentra

U64 = np.uint64
SEP = "cut elements should be found in mesh descending_mesh."


def snapshot(m):
    return str(m)


def strip(nx=3):
    """Two rows of nx quadrangles; node (i, j) is i + (nx+1) j."""
    X, Y = np.meshgrid(np.arange(nx + 1.0), np.arange(3.0))
    w = nx + 1
    quads = [[i + w * j, i + 1 + w * j, i + 1 + w * (j + 1), i + w * (j + 1)] for j in range(2) for i in range(nx)]
    return np.stack([X.ravel(), Y.ravel()], 1), quads


def cut_of(m, rows, name="SEG2"):
    return mesh(m.coords(), {name: rows})


def grid3(n):
    ax = np.arange(n + 1.0)
    return zentra.build_cmesh(ax, ax, ax)


# The two alternating five-tetrahedron splits of a hexahedron (by cell parity, so that
# neighbouring cells cut their common face along the same diagonal).
SPLIT_EVEN = np.array([[1, 0, 2, 5], [3, 0, 7, 2], [4, 0, 5, 7], [6, 2, 7, 5], [0, 2, 5, 7]])
SPLIT_ODD = np.array([[0, 1, 3, 4], [2, 1, 6, 3], [5, 1, 4, 6], [7, 3, 6, 4], [1, 3, 4, 6]])


def tet_grid(n):
    g = grid3(n)
    hexes = g.blocks()["HEX8"]
    c = g.coords()[hexes[:, 0]]
    even = (c.sum(axis=1).astype(int) % 2 == 0)[:, None, None]
    local = np.where(even, SPLIT_EVEN[None], SPLIT_ODD[None]).reshape(len(hexes), -1)
    return mesh(g.coords(), {"TET4": np.take_along_axis(hexes, local, axis=1).reshape(-1, 4)})


def plane_cut(m, z, inside=lambda xy: True):
    """The faces of m lying in the plane z = const (restricted to those whose centroid passes `inside`)."""
    faces = m.descend()
    coords = m.coords()
    cut = {}
    for name, rows in faces.blocks().items():
        pts = coords[rows]
        keep = np.all(pts[:, :, 2] == z, axis=1) & np.array([inside(p[:, :2].mean(axis=0)) for p in pts])
        if keep.any():
            cut[name] = rows[keep]
    return mesh(coords, cut)


def single_block(m):
    (name, conn), = m.blocks().items()
    return name, conn


# --- the strip -----------------------------------------------------------------------------------


def test_full_cut_separates_the_rows():
    coords, quads = strip()
    m = mesh(coords, {"QUAD4": quads})
    cut = cut_of(m, [[4, 5], [5, 6], [6, 7]])
    before = snapshot(m), snapshot(cut)
    r = m.crack(cut)
    conn = r.blocks()["QUAD4"]
    assert r.coords().shape == (16, 2)
    # the lower row keeps the cut line's numbers (it holds the smallest ElementIds); the upper
    # row gets 12..15, numbered in the order of the cut nodes
    assert conn.tolist() == [[0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [12, 13, 9, 8], [13, 14, 10, 9], [14, 15, 11, 10]]
    assert not set(conn[:3].ravel()) & set(conn[3:].ravel())
    assert np.array_equal(r.coords()[conn], m.coords()[np.array(quads)])
    assert (snapshot(m), snapshot(cut)) == before


def test_partial_cut_closes_at_its_tip():
    coords, quads = strip()
    m = mesh(coords, {"QUAD4": quads})
    r = m.crack(cut_of(m, [[4, 5], [5, 6]]))
    assert r.coords().shape == (14, 2)
    assert r.blocks()["QUAD4"].tolist() == [[0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [12, 13, 9, 8], [13, 6, 10, 9], [6, 7, 11, 10]]


def test_a_cut_of_boundary_faces_separates_nothing():
    coords, quads = strip()
    m = mesh(coords, {"QUAD4": quads})
    r = m.crack(cut_of(m, [[0, 1], [1, 2], [3, 7]]))
    assert r.coords().tolist() == m.coords().tolist()
    assert r.blocks()["QUAD4"].tolist() == quads


def test_boundary_segments_follow_their_triangle():
    # Two triangles per square of the strip, and the outer boundary as SEG2 elements.
    coords, quads = strip()
    tris = [t for a, b, c, d in quads for t in ([a, b, c], [a, c, d])]
    m = mesh(coords, {"TRI3": tris})
    skin = m.boundaries().blocks()["SEG2"]
    m.add_regular_block("SEG2", skin)
    r = m.crack(cut_of(m, [[4, 5], [5, 6], [6, 7]]))
    out_tris, out_segs = r.blocks()["TRI3"], r.blocks()["SEG2"]
    assert r.coords().shape == (16, 2)  # each cut node is split in two, no more
    for seg in out_segs:
        assert any(set(seg) <= set(t) for t in out_tris), seg
    # the segments still trace the same places
    assert np.array_equal(r.coords()[out_segs], m.coords()[skin])


def test_lower_dimension_element_without_a_holder_is_a_group_of_its_own():
    coords, quads = strip()
    # a segment from the cut node 4 to node 10: no quadrangle holds both
    m = mesh(coords, {"QUAD4": quads, "SEG2": [[4, 10]]})
    r = m.crack(cut_of(m, [[4, 5], [5, 6], [6, 7]]))
    assert r.coords().shape == (17, 2)  # node 4 splits in three
    # the segment holds the smallest ElementId around node 4 and keeps it; the two rows of
    # quadrangles get 12 and 13, in the order of their smallest ElementIds
    assert r.blocks()["SEG2"].tolist() == [[4, 10]]
    assert r.blocks()["QUAD4"][[0, 3], [3, 0]].tolist() == [12, 13]


# --- grids ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["HEX8", "TET4"])
def test_full_plane_cut_of_a_grid(kind):
    n = 4
    m = grid3(n) if kind == "HEX8" else tet_grid(n)
    cut = plane_cut(m, 2.0)
    r = m.crack(cut)
    _, before = single_block(m)
    _, after = single_block(r)
    coords = m.coords()
    plane_nodes = np.flatnonzero(coords[:, 2] == 2.0)
    assert r.coords().shape[0] == len(coords) + len(plane_nodes)
    # new nodes in the order of the cut nodes, at their places
    assert np.array_equal(r.coords()[len(coords):], coords[plane_nodes])
    # every element keeps the positions of its nodes
    assert np.array_equal(r.coords()[after], coords[before])
    below = coords[before].mean(axis=1)[:, 2] < 2.0
    # the lower side holds the smallest ElementIds and keeps its numbers
    assert np.array_equal(after[below], before[below])
    assert not set(after[below].ravel()) & set(after[~below].ravel())
    assert len(r.connected_components(link_dim=0)) == 2
    assert len(m.connected_components(link_dim=0)) == 1


def test_partial_plane_cut_keeps_its_rim():
    m = grid3(4)
    # the faces of z = 2 with x < 2: the crack reaches the boundary x = 0 and stops along x = 2
    cut = plane_cut(m, 2.0, lambda xy: xy[0] < 2)
    r = m.crack(cut)
    coords = m.coords()
    on_cut = (coords[:, 2] == 2.0) & (coords[:, 0] < 2)  # the rim x = 2 is not duplicated
    assert r.coords().shape[0] == len(coords) + on_cut.sum()
    assert len(r.connected_components(link_dim=0)) == 1


# --- failures ------------------------------------------------------------------------------------


def test_cut_of_edges_of_a_volume_mesh():
    m = grid3(2)
    edges = m.descend(3, 1).blocks()["SEG2"]
    with pytest.raises(zentra.InternalError) as e:
        m.crack(mesh(m.coords(), {"SEG2": edges[:3]}))
    assert str(e.value) == SEP


def test_cut_face_that_is_not_in_the_mesh():
    coords, quads = strip()
    m = mesh(coords, {"QUAD4": quads})
    with pytest.raises(zentra.InternalError) as e:
        m.crack(cut_of(m, [[4, 6]]))
    assert str(e.value) == SEP


@pytest.mark.parametrize("cut_blocks", [{}, {"SEG2": np.zeros((0, 2))}])
def test_empty_cut(cut_blocks):
    coords, quads = strip()
    m = mesh(coords, {"QUAD4": quads})
    with pytest.raises(zentra.InternalError, match="greatest element type"):
        m.crack(mesh(coords, cut_blocks))


def test_node_numbers_beyond_the_coordinates():
    coords, quads = strip()
    m = mesh(coords, {"QUAD4": quads})
    with pytest.raises(zentra.InternalError, match="99"):
        m.crack(cut_of(m, [[4, 99]]))
    bad = mesh(coords, {"QUAD4": quads, "VERTEX": [[40]]})
    before = snapshot(bad)
    with pytest.raises(zentra.InternalError, match="40"):
        bad.crack(cut_of(m, [[4, 5]]))
    assert snapshot(bad) == before


def test_argument_errors():
    coords, quads = strip()
    m = mesh(coords, {"QUAD4": quads})
    with pytest.raises(TypeError, match="argument 'cut_mesh'"):
        m.crack(None)
    with pytest.raises(TypeError, match="argument 'cut_mesh'"):
        m.crack()
    assert zentra.UMesh.crack.__text_signature__ == "($self, cut_mesh)"
    assert str(inspect.signature(zentra.UMesh.crack)) == "(self, /, cut_mesh)"


# --- MEDCoupling ---------------------------------------------------------------------------------


def canonical(conn):
    """Node numbers renamed in order of first appearance: equal exactly when two connectivities
    join the same element corners."""
    names = {}
    return [names.setdefault(int(v), len(names)) for v in np.ravel(conn)]


def med_crack(m, cut):
    mc = pytest.importorskip("medcoupling")
    name, conn = single_block(m)
    (cut_name, cut_conn), = cut.blocks().items()
    types = {"QUAD4": mc.NORM_QUAD4, "HEX8": mc.NORM_HEXA8, "TET4": mc.NORM_TETRA4, "SEG2": mc.NORM_SEG2,
             "TRI3": mc.NORM_TRI3}
    dims = {"QUAD4": 2, "HEX8": 3, "TET4": 3}
    coords = mc.DataArrayDouble(m.coords())

    def umesh(dim, rows, t):
        u = mc.MEDCouplingUMesh("m", dim)
        u.setCoords(coords)
        nodal = np.hstack([np.full((len(rows), 1), t), rows]).astype(np.int64)
        u.setConnectivity(mc.DataArrayInt64(nodal.ravel()), mc.DataArrayInt64(np.arange(0, nodal.size + 1, nodal.shape[1])))
        return u

    m0 = umesh(dims[name], conn, types[name])
    desc = m0.buildDescendingConnectivity()[0]
    f = mc.MEDFileUMesh()
    f.setMeshAtLevel(0, m0)
    f.setMeshAtLevel(-1, desc)
    _, ids = desc.areCellsIncludedIn(umesh(dims[name] - 1, cut_conn, types[cut_name]), 2)
    group = ids.deepCopy()
    group.setName("cut")
    f.setGroupsAtLevel(-1, [group])
    f.crackAlong("cut", False)
    out = f.getMeshAtLevel(0)
    width = conn.shape[1] + 1
    return out.getNumberOfNodes(), out.getNodalConnectivity().toNumPyArray().reshape(-1, width)[:, 1:]


@pytest.mark.parametrize(
    "case",
    ["strip full", "strip partial", "hex plane", "hex half plane", "tet plane", "tet half plane"],
)
def test_agrees_with_medcoupling_crack_along(case):
    if case.startswith("strip"):
        coords, quads = strip()
        m = mesh(coords, {"QUAD4": quads})
        cut = cut_of(m, [[4, 5], [5, 6], [6, 7]] if case.endswith("full") else [[4, 5], [5, 6]])
    else:
        m = grid3(3) if case.startswith("hex") else tet_grid(3)
        cut = plane_cut(m, 1.0, (lambda xy: True) if case.endswith(" plane") else (lambda xy: xy[0] < 1.5 and xy[1] < 2))
    nodes, conn = med_crack(m, cut)
    r = m.crack(cut)
    _, ours = single_block(r)
    assert r.coords().shape[0] == nodes
    assert canonical(ours) == canonical(conn)
