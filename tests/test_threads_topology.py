"""Topology and geometry operations give the same bits with 1, 2 and 3 threads.

The meshes are random (node numbers shuffled, cells shuffled and thinned) and large enough that
every threaded loop splits into more than three chunks.
"""

import json

import numpy as np
import pytest
from io_meshes import SEP, array_value, block
from thread_check import assert_thread_count_independent

import zentra

U64 = np.uint64
RNG_SEED = 20261212


def shuffled_mesh(coords, blocks, rng, keep=0.9):
    """Node numbers permuted, each block's cells shuffled and a share of them dropped."""
    perm = rng.permutation(len(coords))
    inverse = np.empty_like(perm)
    inverse[perm] = np.arange(len(perm))
    m = zentra.UMesh(coords[perm])
    for name, conn in blocks.items():
        conn = inverse[conn]
        conn = conn[rng.permutation(len(conn))]
        conn = conn[rng.random(len(conn)) < keep]
        m.add_regular_block(name, np.ascontiguousarray(conn, dtype=U64))
    return m


def grid_blocks(n):
    axis = np.linspace(0.0, 1.0, n + 1)
    g = zentra.build_cmesh(*([axis] * 3))
    return g.coords(), g.blocks()["HEX8"]


# Five tetrahedra per hexahedron, alternating with the cell parity so that neighbours share faces.
SPLIT_EVEN = np.array([[1, 0, 2, 5], [3, 0, 7, 2], [4, 0, 5, 7], [6, 2, 7, 5], [0, 2, 5, 7]])
SPLIT_ODD = np.array([[0, 1, 3, 4], [2, 1, 6, 3], [5, 1, 4, 6], [7, 3, 6, 4], [1, 3, 4, 6]])


def split_into_tets(hexes, n):
    i, j, k = np.unravel_index(np.arange(len(hexes)), (n, n, n), order="F")
    local = np.where(((i + j + k) % 2 == 0)[:, None, None], SPLIT_EVEN[None], SPLIT_ODD[None])
    return np.take_along_axis(hexes, local.reshape(len(hexes), -1), axis=1).reshape(-1, 4)


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(RNG_SEED)


@pytest.fixture(scope="module")
def hexes(rng):
    coords, conn = grid_blocks(36)  # 46656 cells, 280k faces, 560k edges
    return shuffled_mesh(coords, {"HEX8": conn}, rng)


@pytest.fixture(scope="module")
def sparse(rng):
    """A grid thinned to a third: hundreds of pieces of every size, searched side by side (small, as
    comparing the pieces writes every piece's coordinates)."""
    coords, conn = grid_blocks(14)
    return shuffled_mesh(coords, {"HEX8": conn}, rng, keep=0.33)


@pytest.fixture(scope="module")
def mixed3d(rng):
    """TET4 and HEX8 blocks side by side, with boundary QUAD4 and TRI3 blocks of lower dimension."""
    coords, conn = grid_blocks(24)
    half = len(conn) // 2
    tets = split_into_tets(conn, 24)[5 * half:]
    return shuffled_mesh(coords, {"HEX8": conn[:half], "TET4": tets, "QUAD4": conn[:500, :4], "TRI3": tets[:300, :3]},
                         rng, keep=0.9)


@pytest.fixture(scope="module")
def surface(rng):
    """QUAD4 and TRI3 in 2D with SEG2 below them, 200k cells: measure splits into many chunks."""
    axis = np.linspace(0.0, 1.0, 321)
    g = zentra.build_cmesh(axis, axis)
    coords = g.coords() + rng.normal(scale=1e-3, size=(len(g.coords()), 2))
    q = g.blocks()["QUAD4"]
    tris = np.vstack([q[::2][:, [0, 1, 2]], q[::2][:, [0, 2, 3]]])
    return shuffled_mesh(coords, {"QUAD4": q[1::2], "TRI3": tris, "SEG2": q[:1000, :2]}, rng, keep=0.95)


@pytest.fixture(scope="module")
def surface3d(surface):
    c = surface.coords()
    m = zentra.UMesh(np.column_stack([c, np.sin(7 * c[:, 0]) * c[:, 1]]))
    m.add_regular_block("TRI3", surface.blocks()["TRI3"])
    m.add_regular_block("SEG2", surface.blocks()["SEG2"])
    return m


@pytest.fixture(scope="module")
def poly(rng, tmp_path_factory):
    """PGON and QUAD4 in 2D space, and PHED beside HEX8, read from a document."""
    coords, conn = grid_blocks(14)
    faces = np.array([[0, 3, 2, 1], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7], [4, 5, 6, 7]])
    order = rng.permutation(len(conn))
    phed_cells, hex_cells = conn[order[: len(conn) // 2]], conn[order[len(conn) // 2:]]
    phed = np.concatenate([phed_cells[:, faces], np.full((len(phed_cells), 6, 1), SEP, dtype=U64)],
                          axis=2).reshape(len(phed_cells), -1)
    axis = np.linspace(0.0, 1.0, 121)
    g = zentra.build_cmesh(axis, axis)
    quads = g.blocks()["QUAD4"][rng.permutation(120 * 120)]
    pgon = [list(map(int, q)) if i % 3 else [int(q[0]), int(q[1]), int(q[2])] for i, q in enumerate(quads[:9000])]
    doc3 = {"coords": array_value(coords),
            "element_blocks": {"HEX8": block("HEX8", hex_cells),
                               "PHED": block("PHED", phed.ravel(), poly_offsets=np.cumsum([30] * len(phed)))}}
    doc2 = {"coords": array_value(g.coords()),
            "element_blocks": {"QUAD4": block("QUAD4", quads[9000:]),
                               "PGON": block("PGON", [v for p in pgon for v in p],
                                             poly_offsets=np.cumsum([len(p) for p in pgon]))}}
    out = []
    for name, doc in (("phed.json", doc3), ("pgon.json", doc2)):
        path = tmp_path_factory.mktemp("poly") / name
        path.write_text(json.dumps(doc))
        out.append(zentra.UMesh.read(str(path)))
    return out


def outcome(op):
    """The result, or the error's type and message: failures must not depend on threads either."""
    def run():
        try:
            return op()
        except BaseException as e:  # InternalError derives from BaseException
            return (type(e).__name__, str(e))
    return run


TOPOLOGY = [
    ("descend", lambda m: m.descend()),
    ("descend to edges", lambda m: m.descend(3, 1)),
    ("descend to vertices", lambda m: m.descend(3, 0)),
    ("boundaries", lambda m: m.boundaries()),
    ("boundary edges of faces", lambda m: m.boundaries(2, 1)),
    ("components", lambda m: m.connected_components()),
    ("components through nodes", lambda m: m.connected_components(link_dim=0)),
    ("components without fields", lambda m: m.connected_components(with_fields=False)),
]


@pytest.mark.parametrize("mesh_name", ["hexes", "mixed3d", "surface", "sparse"])
@pytest.mark.parametrize("op", [op for _, op in TOPOLOGY], ids=[name for name, _ in TOPOLOGY])
def test_topology(request, mesh_name, op):
    m = request.getfixturevalue(mesh_name)
    assert_thread_count_independent(outcome(lambda: op(m)))


@pytest.mark.parametrize("op", [op for _, op in TOPOLOGY], ids=[name for name, _ in TOPOLOGY])
def test_topology_poly(poly, op):
    for m in poly:
        assert_thread_count_independent(outcome(lambda: op(m)))


def test_updates(hexes):
    def run():
        m = hexes.descend()  # a copy to update: faces
        displaced = m.boundaries_update(2, 1)
        return m, displaced
    assert_thread_count_independent(run)


@pytest.mark.parametrize("mesh_name", ["surface", "surface3d", "hexes"])
def test_measure(request, mesh_name):
    m = request.getfixturevalue(mesh_name)
    assert_thread_count_independent(outcome(m.measure))


def test_measure_poly(poly):
    for m in poly:
        assert_thread_count_independent(outcome(m.measure))


@pytest.mark.parametrize("axes", [(700_000,), (900, 300), (60, 50, 40), (1, 1000, 70), (300, 1, 1), (1, 1)])
def test_build_cmesh(axes):
    values = [np.cumsum(np.random.default_rng(k).random(n)) for k, n in enumerate(axes)]
    assert_thread_count_independent(lambda: zentra.build_cmesh(*values))


@pytest.fixture(scope="module")
def section(rng):
    """QUAD4, SEG2 and VERTEX blocks in 2D, 40k cells: one layer alone is several chunks."""
    axis = np.linspace(0.0, 1.0, 201)
    g = zentra.build_cmesh(axis, axis)
    q = g.blocks()["QUAD4"]
    coords = g.coords() + rng.normal(scale=1e-3, size=(len(g.coords()), 2))
    return shuffled_mesh(coords, {"QUAD4": q, "SEG2": q[:5000, :2], "VERTEX": q[:3000, :1]}, rng, keep=0.95)


def helix(points):
    a = np.linspace(0, 4 * np.pi, points)
    return np.column_stack([3 * np.cos(a), 3 * np.sin(a), 1.5 * a])


EXTRUSIONS = [
    ("straight", lambda m: m.extrude(np.cumsum(np.linspace(0.1, 1.0, 7)))),
    ("parallel", lambda m: m.extrude_parallel(np.column_stack([np.linspace(0, 1, 5), np.linspace(0, 2, 5) ** 2,
                                                               np.linspace(0, 3, 5)]))),
    ("curvilinear", lambda m: m.extrude_curv(helix(9))),
    # Down, against the section's normal: the half-turn branch.
    ("curvilinear down", lambda m: m.extrude_curv(np.array([[0, 0, 0], [0, 0, -1], [0.5, 0, -2.0]]))),
]


@pytest.mark.parametrize("op", [op for _, op in EXTRUSIONS], ids=[name for name, _ in EXTRUSIONS])
def test_extrusions(section, op):
    assert_thread_count_independent(outcome(lambda: op(section)))


@pytest.mark.parametrize("source, cell, first, second, op", [
    ("surface", "TRI3", (30000, 1), (90000, 2), lambda m: m.measure()),
    ("section", "QUAD4", (5000, 2), (30000, 0), lambda m: m.extrude([0.0, 1.0])),
], ids=["measure", "extrude"])
def test_reports_the_first_bad_node(request, source, cell, first, second, op):
    # Bad node numbers in two far apart chunks: the error names the first one, as a serial run does.
    mesh = request.getfixturevalue(source)
    conn = mesh.blocks()[cell].copy()
    conn[first] = 123456789
    conn[second] = 987654321
    m = zentra.UMesh(mesh.coords())
    m.add_regular_block(cell, conn)
    assert_thread_count_independent(outcome(lambda: op(m)))
    with pytest.raises(zentra.InternalError, match="123456789"):
        op(m)
