"""boundaries_outward(): the boundary of boundaries(), every face turned out of its cell; checked
against the faces VTK's surface extraction lists for well-oriented cells, and by the divergence
theorem (the outward boundary of a closed mesh encloses the mesh's volume)."""

import numpy as np
import pytest
from conftest import make_mesh as mesh

import zentra
from zentra import _cells

U64 = np.uint64


def flux(coords, faces):
    """A third of the flux of the position through the faces (triangles and bilinear quads)."""
    total = 0.0
    for name, rows in faces.items():
        c = coords[rows.astype(np.int64)]
        if name.startswith("TRI"):
            total += np.einsum("ij,ij->i", c[:, 0], np.cross(c[:, 1], c[:, 2])).sum() / 2
        else:
            e1, e2 = c[:, 1] - c[:, 0], c[:, 3] - c[:, 0]
            f = c[:, 0] - c[:, 1] + c[:, 2] - c[:, 3]
            a = np.cross(e1, e2)
            total += (np.einsum("ij,ij->i", c[:, 0] - f / 4, a)
                      + np.einsum("ij,ij->i", c[:, 0], np.cross(e1 - e2, f)) / 2).sum()
    return total / 3


def hex_block(n=4, seed=1):
    rng = np.random.default_rng(seed)
    axis = np.linspace(0, 1, n + 1).tolist()
    g = zentra.build_cmesh(axis, axis, axis)
    coords = g.coords() + rng.uniform(-0.04, 0.04, g.coords().shape)
    return mesh(coords, HEX8=g.blocks()["HEX8"])


def wedge_block():
    axis = np.linspace(0, 1, 4).tolist()
    g = zentra.build_cmesh(axis, axis)
    quads = g.blocks()["QUAD4"].astype(np.int64)
    tris = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]]).astype(U64)
    flat = zentra.UMesh(g.coords())
    flat.add_regular_block("TRI3", tris)
    return flat.extrude([0.0, 0.5, 1.0])


def gmsh_ball(order):
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize(["-nopopup"])
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.occ.addSphere(0, 0, 0, 1)
        gmsh.model.occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.5)
        gmsh.model.mesh.generate(3)
        gmsh.model.mesh.setOrder(order)
        tags, xyz, _ = gmsh.model.mesh.getNodes()
        _, _, conn = gmsh.model.mesh.getElements(3)
    finally:
        gmsh.finalize()
    index = np.zeros(int(tags.max()) + 1, dtype=U64)
    index[tags.astype(np.int64)] = np.arange(len(tags), dtype=U64)
    n = 4 if order == 1 else 10
    rows = index[conn[0].astype(np.int64)].reshape(-1, n)
    if order == 2:  # gmsh's edges 0-1, 1-2, 2-0, 3-0, 3-2, 3-1; ours 0-1, 0-2, 0-3, 1-2, 1-3, 2-3
        rows = rows[:, [0, 1, 2, 3, 4, 6, 7, 5, 9, 8]]
    return mesh(xyz.reshape(-1, 3), **{"TET4" if order == 1 else "TET10": rows})


def vtk_surface_faces(m):
    """The faces VTK's surface extraction lists, as {frozenset of corners: corner cycle}."""
    pv = pytest.importorskip("pyvista")
    surface = pv.wrap(zentra.to_pyvista(m)).extract_surface(nonlinear_subdivision=0, algorithm="dataset_surface")
    # Points by their coordinates (as the surface keeps them, in single precision): it renumbers them.
    ours = {tuple(p): i for i, p in enumerate(m.coords().astype(np.float32).tolist())}
    ids = [ours[tuple(p)] for p in np.asarray(surface.points, dtype=np.float32).tolist()]
    out = {}
    faces = surface.faces
    at = 0
    while at < len(faces):
        k = faces[at]
        cyc = [int(ids[v]) for v in faces[at + 1:at + 1 + k]]
        out[frozenset(cyc[:3] if k == 6 else cyc[:4] if k in (4, 8, 9) else cyc)] = cyc
        at += k + 1
    return out


def same_turn(a, b):
    """Whether two cycles over the same corners run the same way round."""
    i = b.index(a[0])
    return b[(i + 1) % len(b)] == a[1]


# VTK's wedge lists its faces turned into the cell (its first triangle's normal points to the second):
# no reference for the wedge here, whose faces the divergence test below checks.
@pytest.mark.parametrize("make", [hex_block, lambda: gmsh_ball(1), lambda: gmsh_ball(2)],
                         ids=["hex8", "gmsh-tet4", "gmsh-tet10"])
def test_faces_turn_as_vtk_surface_faces(make):
    m = make()
    for name, values in m.quality("jacobian").items() if "TET10" not in m.num_cells() else ():
        assert (values > 0).all(), name  # cells VTK's way round: its faces point out of them
    ours = m.boundaries_outward()
    plain = m.boundaries()
    assert ours.num_cells() == plain.num_cells()
    theirs = vtk_surface_faces(m)
    total = 0
    for name, rows in ours.blocks().items():
        k = 3 if name.startswith("TRI") else 4
        plain_rows = plain.blocks()[name]
        for row, prow in zip(rows.tolist(), plain_rows.tolist()):
            corners = row[:k]
            assert frozenset(corners) == frozenset(prow[:k])
            assert row[0] == prow[0]  # the first node stays
            assert same_turn(corners, theirs[frozenset(corners)])
            total += 1
    assert total == len(theirs)


@pytest.mark.parametrize("make", [hex_block, wedge_block, lambda: gmsh_ball(1)], ids=["hex8", "wedge6", "tet4"])
def test_outward_boundary_encloses_the_volume(make):
    m = make()
    volume = sum(v.sum() for v in m.measure().values())
    faces = m.boundaries_outward()
    assert flux(faces.coords(), faces.blocks()) == pytest.approx(volume, rel=1e-12)


def test_quadratic_faces_keep_their_edge_nodes_with_their_edges():
    m = gmsh_ball(2)
    ours, plain = m.boundaries_outward().blocks()["TRI6"], m.boundaries().blocks()["TRI6"]
    edges = {}
    for row in plain.tolist():
        for a, b, mid in ((0, 1, 3), (1, 2, 4), (2, 0, 5)):
            edges[frozenset((row[a], row[b]))] = row[mid]
    for row in ours.tolist():
        for a, b, mid in ((0, 1, 3), (1, 2, 4), (2, 0, 5)):
            assert edges[frozenset((row[a], row[b]))] == row[mid]


@pytest.mark.parametrize("name,flip", [("QUAD4", False), ("QUAD4", True), ("TRI3", True)])
def test_edges_run_counter_clockwise_in_the_plane(name, flip):
    axis = np.linspace(0, 1, 4).tolist()
    g = zentra.build_cmesh(axis, axis)
    quads = g.blocks()["QUAD4"].astype(np.int64)
    rows = quads if name == "QUAD4" else np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    if flip:  # cells listed clockwise: their edges still turn counter-clockwise in the plane
        rows = rows[:, ::-1]
    m = mesh(g.coords(), **{name: rows.astype(U64)})
    edges = m.boundaries_outward().blocks()["SEG2"].astype(np.int64)
    c = g.coords()
    # The shoelace over the boundary edges: the enclosed area, positive counter-clockwise.
    area = 0.5 * np.sum(c[edges[:, 0], 0] * c[edges[:, 1], 1] - c[edges[:, 1], 0] * c[edges[:, 0], 1])
    assert area == pytest.approx(1.0, rel=1e-12)


def test_signature_and_refusals():
    from conftest import check_signature
    check_signature(zentra.UMesh.boundaries_outward, "($self, src_dim=None, target_dim=None)")
    with pytest.raises(zentra.InternalError):
        mesh(21, HEX21=[list(range(21))]).boundaries_outward()
    assert _cells.DIM["SEG2"] == 1
