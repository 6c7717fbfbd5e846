"""Node merging and snapping: the rules, a direct model of the algorithm on random clouds, and
SciPy's cKDTree / MEDCoupling as independent witnesses."""

import math

import numpy as np
import pytest
from conftest import check_signature
from conftest import make_mesh as mesh
from thread_check import assert_thread_count_independent

import zentra

U64 = np.uint64


def snapshot(m):
    return m.coords().tobytes(), {k: v.tobytes() for k, v in m.blocks().items()}, str(m)


# --- a direct model of the algorithm ------------------------------------------------------------


def sq(a, b):
    s = 0.0
    for i, (x, y) in enumerate(zip(a, b)):
        d = x - y
        s = d * d if i == 0 else s + d * d
    return s


def used(m):
    return sorted({int(v) for rows in m.blocks().values() for v in np.ravel(rows)})


def model_groups(coords, used_nodes, tol2):
    alive = np.zeros(len(coords), dtype=bool)
    alive[used_nodes] = True
    groups = []
    for u in used_nodes:
        d = coords - coords[u]
        s = d[:, 0] * d[:, 0]  # summed in the order of sq()
        for k in range(1, coords.shape[1]):
            s = s + d[:, k] * d[:, k]
        found = np.flatnonzero(alive & (s <= tol2))
        alive[found] = False
        if len(found) >= 2:
            groups.append(found.tolist())
    return groups


def model_merge(m, tol2):
    coords = m.coords()
    first = {}
    for g in model_groups(coords, used(m), tol2):
        for v in g:
            first[v] = g[0]
    return {k: np.vectorize(lambda v: first.get(int(v), int(v)), otypes=[U64])(rows) for k, rows in m.blocks().items()}


def model_snap(m, ref, tol2):
    coords, rc = m.coords(), ref.coords()
    targets = used(ref)
    for u in used(m):
        best = None
        for t in targets:
            d = sq(coords[u], rc[t])
            if d <= tol2 and (best is None or d < best[0]):
                best = (d, t)
        if best:
            coords[u] = rc[best[1]]
    return coords


def random_cloud(seed, dim, n):
    """Points on a coarse lattice, so that many pairs lie at exactly the tolerance and some coincide;
    SEG2 elements over most of them, a few nodes left unused."""
    rng = np.random.default_rng(seed)
    coords = rng.integers(0, 6, size=(n, dim)).astype(np.float64) * 0.5
    nodes = rng.permutation(n)[: n - n // 8]
    rows = nodes[: len(nodes) // 2 * 2].reshape(-1, 2)
    return mesh(coords, SEG2=rows)


# --- merging -----------------------------------------------------------------------------------


def test_two_quads_with_separate_nodes_share_the_edge_after_merging():
    m = mesh([[0, 0], [1, 0], [1, 1], [0, 1], [1, 0], [2, 0], [2, 1], [1, 1]], QUAD4=[[0, 1, 2, 3], [4, 5, 6, 7]])
    r = m.merge_nodes()
    assert r.blocks()["QUAD4"].tolist() == [[0, 1, 2, 3], [1, 5, 6, 2]]
    assert r.coords().shape == (8, 2)  # merged-away nodes stay, unreferenced
    assert set(used(r)) == set(range(8)) - {4, 7}


@pytest.mark.parametrize(
    "coords, eps, expected",
    [
        ([[0, 0], [0.5, 0]], 0.5, [[0, 0]]),  # squared distance equal to eps²: inclusive
        ([[0, 0], [math.nextafter(0.5, 1), 0]], 0.5, [[0, 1]]),
        ([[0, 0], [0.5, 0]], -0.5, [[0, 0]]),  # a negative eps acts as its absolute value
        ([[0, 0, 0], [0, 0, 1e-12]], None, [[0, 0]]),  # default: squared tolerance 1e-24
        ([[0, 0, 0], [0, 0, math.nextafter(1e-12, 1)]], None, [[0, 1]]),
        ([[0, 0], [0, 0]], 0.0, [[0, 0]]),  # coincident nodes merge even with eps 0
        ([[0, 0], [5, 0]], math.inf, [[0, 0]]),  # every finite point is within an infinite one
    ],
)
def test_tolerance_bound(coords, eps, expected):
    m = mesh(coords, SEG2=[[0, 1]])
    r = m.merge_nodes() if eps is None else m.merge_nodes(eps)
    assert r.blocks()["SEG2"].tolist() == expected


@pytest.mark.parametrize("nan", [math.nan, -math.nan, np.float64("nan")])
def test_nan_tolerance_is_refused(nan):
    # A NaN compares false with every distance: it would leave every node apart without a word.
    m = mesh([[0, 0], [0, 0]], SEG2=[[0, 1]])
    before = snapshot(m)
    for call in (lambda: m.merge_nodes(nan), lambda: m.snap(m, nan), lambda: m.snap(m, eps=nan)):
        with pytest.raises(zentra.InternalError, match="^the tolerance eps is NaN: "):
            call()
    assert snapshot(m) == before


def test_merging_does_not_chain():
    eps = 1.0
    m = mesh([[0, 0], [0.9, 0], [1.8, 0]], VERTEX=[[0], [1], [2]])
    assert m.merge_nodes(eps).blocks()["VERTEX"].ravel().tolist() == [0, 0, 2]
    # the claimed node B still serves as a centre: it takes C alone, so C cannot join D later
    m = mesh([[0, 0], [0.9, 0], [1.8, 0], [2.4, 0]], VERTEX=[[0], [1], [2], [3]])
    assert m.merge_nodes(eps).blocks()["VERTEX"].ravel().tolist() == [0, 0, 2, 3]


def test_unused_nodes_take_no_part():
    m = mesh([[0, 0], [0, 0], [0, 0]], VERTEX=[[0], [2]])
    assert m.merge_nodes().blocks()["VERTEX"].ravel().tolist() == [0, 0]
    m = mesh([[0, 0], [0, 0], [5, 5]], VERTEX=[[2]])
    ref = mesh([[0, 0], [5, 5.1]], VERTEX=[[0]])  # node 1 of the reference is unused
    assert m.snap(ref, 0.5).coords().tolist() == [[0, 0], [0, 0], [5, 5]]


def test_collapsed_elements_stay():
    r = mesh([[0, 0], [1e-13, 0], [1, 1]], SEG2=[[0, 1], [1, 2]]).merge_nodes()
    assert r.blocks()["SEG2"].tolist() == [[0, 0], [0, 2]]


def test_mesh_without_elements_is_copied_unchanged():
    m = mesh([[0, 0], [0, 0]])
    r = m.merge_nodes()
    assert snapshot(r) == snapshot(m)


def test_nan_coordinates_are_never_merged_or_snapped():
    nan = float("nan")
    m = mesh([[nan, 0], [nan, 0], [0, 0], [0, 0], [math.inf, 0], [math.inf, 0]], VERTEX=[[0], [1], [2], [3], [4], [5]])
    assert m.merge_nodes(1.0).blocks()["VERTEX"].ravel().tolist() == [0, 1, 2, 2, 4, 5]
    ref = mesh([[nan, 0], [0.1, 0]], VERTEX=[[0], [1]])
    out = m.snap(ref, 1.0).coords()
    assert np.isnan(out[:2, 0]).all() and out[2:4].tolist() == [[0.1, 0], [0.1, 0]]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("eps", [0.0, 0.5, 0.75, 1.0, 3.0])
def test_merge_matches_the_model_on_random_clouds(seed, dim, eps):
    m = random_cloud(seed, dim, 60)
    before = snapshot(m)
    r = m.merge_nodes(eps)
    expected = model_merge(m, eps * eps)
    assert {k: v.tolist() for k, v in r.blocks().items()} == {k: v.tolist() for k, v in expected.items()}
    assert r.coords().tobytes() == m.coords().tobytes()
    assert snapshot(m) == before


def test_merge_on_a_large_cloud_with_a_large_tolerance():
    # Every query range is long: the tree answers, and removed subtrees stop being visited.
    rng = np.random.default_rng(7)
    pts = rng.random((3000, 3))
    m = mesh(pts, VERTEX=np.arange(3000).reshape(-1, 1))
    r = m.merge_nodes(0.3)
    expected = model_merge(m, 0.09)
    assert r.blocks()["VERTEX"].tolist() == expected["VERTEX"].tolist()


def cells_cloud(layout, dim, n=3000, eps=2.0**-5):
    """Clouds whose groups reach across the small cells merging settles one by one: sites
    exactly eps apart along every axis, a chain at 0.9 eps, four copies of each site moved by up
    to eps/10 (most inside one cell, some across a face). Node numbers are shuffled."""
    rng = np.random.default_rng(dim)
    if layout == "steps":
        pts = rng.integers(0, 12, (n, dim)) * eps
    elif layout == "chain":
        pts = np.zeros((n, dim))
        pts[:, 0] = np.arange(n) * 0.9 * eps
    else:
        pts = np.repeat(rng.random((n // 4, dim)) * 400 * eps, 4, axis=0)
        pts += rng.uniform(-0.1 * eps, 0.1 * eps, pts.shape)
    used = np.flatnonzero(np.arange(n) % 7 != 3)  # a few nodes take no part
    return mesh(pts[rng.permutation(n)], VERTEX=used.reshape(-1, 1))


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("layout", ["steps", "chain", "copies"])
def test_merge_matches_the_model_across_cells(layout, dim):
    eps = 2.0**-5
    m = cells_cloud(layout, dim, eps=eps)
    r = m.merge_nodes(eps)
    assert r.blocks()["VERTEX"].tolist() == model_merge(m, eps * eps)["VERTEX"].tolist()
    assert_thread_count_independent(lambda: m.merge_nodes(eps))


def test_merge_agrees_with_medcoupling_on_an_exploded_grid():
    mc = pytest.importorskip("medcoupling")
    n = 5
    ax = np.linspace(0, 1, n + 1)
    g = zentra.build_cmesh(ax, ax, ax)
    conn = g.blocks()["HEX8"]
    pts = g.coords()[conn.ravel()] + np.random.default_rng(3).uniform(-1e-9, 1e-9, (conn.size, 3))
    exploded = mesh(pts, HEX8=np.arange(conn.size).reshape(-1, 8))
    r = exploded.merge_nodes(1e-7)
    med = mc.MEDCouplingUMesh("m", 3)
    med.setCoords(mc.DataArrayDouble(pts))
    nodal = np.hstack([np.full((len(conn), 1), mc.NORM_HEXA8), np.arange(conn.size).reshape(-1, 8)]).astype(np.int64)
    med.setConnectivity(mc.DataArrayInt64(nodal.ravel()), mc.DataArrayInt64(np.arange(0, nodal.size + 1, 9)))
    _, _, count = med.mergeNodes(1e-7)
    assert len(used(r)) == count == (n + 1) ** 3
    # every element still sits where it did
    assert np.abs(r.coords()[r.blocks()["HEX8"]] - pts[np.arange(conn.size).reshape(-1, 8)]).max() < 1e-8


# --- snapping ----------------------------------------------------------------------------------


def test_snap_moves_onto_the_nearest_reference_node_within_eps():
    m = mesh([[0.05, 0], [3, 3], [10, 0]], VERTEX=[[0], [1], [2]])
    ref = mesh([[0, 0], [3.05, 3], [2.9, 3], [20, 0]], VERTEX=[[0], [1], [2], [3]])
    before = snapshot(m), snapshot(ref)
    out = m.snap(ref, 0.1)
    assert out.coords().tolist() == [[0, 0], [3.05, 3], [10, 0]]
    assert out.blocks()["VERTEX"].tolist() == m.blocks()["VERTEX"].tolist()
    assert (snapshot(m), snapshot(ref)) == before


def test_snap_ties_go_to_the_smallest_reference_node():
    m = mesh([[0, 0]], VERTEX=[[0]])
    ref = mesh([[1, 0], [0, 1], [-1, 0], [0, -1]], VERTEX=[[3], [2], [1], [0]])
    assert m.snap(ref, 1.0).coords().tolist() == [[1, 0]]
    ref = mesh([[1, 0], [0, 1], [-1, 0], [0, -1]], VERTEX=[[3], [2], [1]])
    assert m.snap(ref, 1.0).coords().tolist() == [[0, 1]]


def test_snap_onto_a_reference_without_elements_changes_nothing():
    m = mesh([[0, 0]], VERTEX=[[0]])
    assert m.snap(mesh([[0, 0.1]]), 1.0).coords().tolist() == [[0, 0]]


def test_snap_with_the_default_eps():
    m = mesh([[0, 0, 1e-12], [0, 0, 2e-12]], VERTEX=[[0], [1]])
    ref = mesh([[0, 0, 0]], VERTEX=[[0]])
    assert m.snap(ref).coords().tolist() == [[0, 0, 0], [0, 0, 2e-12]]


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("dim", [2, 3])
def test_snap_matches_ckdtree(seed, dim):
    spatial = pytest.importorskip("scipy.spatial")
    rng = np.random.default_rng(seed)
    ref_pts = rng.random((400, dim))
    pts = np.vstack([ref_pts[:150] + rng.normal(0, 0.003, (150, dim)), rng.random((250, dim))])
    m = mesh(pts, VERTEX=np.arange(len(pts)).reshape(-1, 1))
    ref = mesh(ref_pts, VERTEX=np.arange(len(ref_pts)).reshape(-1, 1))
    eps = 0.02
    dist, idx = spatial.cKDTree(ref_pts).query(pts, distance_upper_bound=eps)
    expected = np.where(np.isfinite(dist)[:, None], ref_pts[np.minimum(idx, len(ref_pts) - 1)], pts)
    assert np.array_equal(m.snap(ref, eps).coords(), expected)


@pytest.mark.parametrize("seed", range(4))
def test_snap_matches_the_model_on_lattice_clouds(seed):
    m = random_cloud(seed, 2, 50)
    ref = random_cloud(seed + 100, 2, 40)
    # lattice points: many candidates at equal distances, the smallest node number wins
    assert m.snap(ref, 0.75).coords().tolist() == model_snap(m, ref, 0.75 * 0.75).tolist()


# --- failures ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "columns, message",
    [
        (1, "Point dimension too small - must be at least 2"),
        (4, "Could not snap the mesh because of its dimension."),
        (0, "Could not snap the mesh because of its dimension."),
    ],
)
def test_unsupported_space_dimensions(columns, message):
    m = mesh(np.zeros((2, columns)), VERTEX=[[0], [1]])
    ref = mesh(np.zeros((2, columns)), VERTEX=[[0]])
    for call in (lambda: m.merge_nodes(), lambda: m.snap(ref)):
        with pytest.raises(zentra.InternalError) as e:
            call()
        assert str(e.value) == message


def test_reference_of_another_space_dimension():
    m = mesh(np.zeros((2, 3)), VERTEX=[[0], [1]])
    ref = mesh(np.zeros((2, 2)), VERTEX=[[0]])
    with pytest.raises(zentra.InternalError, match="3.*2"):
        m.snap(ref)


@pytest.mark.parametrize("bad_node", [7, 2])  # 2: the first number past the coordinates
@pytest.mark.parametrize("which", ["mesh", "reference"])
def test_node_numbers_beyond_the_coordinates(which, bad_node):
    good = mesh(np.zeros((2, 2)), VERTEX=[[0], [1]])
    bad = mesh(np.zeros((2, 2)), VERTEX=[[0], [bad_node]])
    m, ref = (bad, good) if which == "mesh" else (good, bad)
    before = snapshot(m)
    with pytest.raises(zentra.InternalError, match=f"node {bad_node} "):
        m.snap(ref)
    if which == "mesh":
        with pytest.raises(zentra.InternalError, match=f"node {bad_node} "):
            m.merge_nodes()
    assert snapshot(m) == before


def test_argument_errors():
    m = mesh(np.zeros((2, 2)), VERTEX=[[0], [1]])
    with pytest.raises(TypeError, match="argument 'eps'"):
        m.merge_nodes("x")
    with pytest.raises(TypeError, match="argument 'eps'"):
        m.snap(m, eps=[1.0])
    with pytest.raises(TypeError, match="argument 'reference'"):
        m.snap(np.zeros((2, 2)))
    with pytest.raises(TypeError, match="argument 'reference'"):
        m.snap()


@pytest.mark.parametrize("name, signature", [("merge_nodes", "(self, /, eps=1e-12)"), ("snap", "(self, /, reference, eps=1e-12)")])
def test_signatures(name, signature):
    check_signature(getattr(zentra.UMesh, name), signature.replace("self, /", "$self"))
