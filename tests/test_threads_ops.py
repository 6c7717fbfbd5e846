"""Selections, field expressions, merging, snapping and crack give the same bits with 1, 2 and 3
threads, on meshes large enough for several chunks of every parallel loop (and the same failure
when a bad node number sits in a later chunk)."""

import numpy as np
import pytest
from thread_check import assert_thread_count_independent, results_by_thread_count

import zentra
from zentra import Field, sel

U64 = np.uint64
N = 48  # 110,592 hexahedra: several chunks of every loop


def hex_grid(n, seed):
    """A jittered n^3 grid of HEX8 with a scalar field p, a 3-vector u and families."""
    rng = np.random.default_rng(seed)
    s = n + 1
    ax = np.linspace(0.0, 1.0, s)
    z, y, x = np.meshgrid(ax, ax, ax, indexing="ij")
    coords = np.stack([x, y, z], -1).reshape(-1, 3) + rng.uniform(-0.2, 0.2, (s**3, 3)) / n
    c = np.arange(n, dtype=U64)
    base = (c[None, None, :] + s * (c[None, :, None] + s * c[:, None, None])).ravel()
    local = np.array([0, 1, 1 + s, s, s * s, 1 + s * s, 1 + s + s * s, s + s * s], dtype=U64)
    m = zentra.UMesh(coords)
    m.add_regular_block("HEX8", base[:, None] + local[None, :],
                        {"p": rng.random(n**3), "u": rng.random((n**3, 3))})
    return m


def quad_grid(n, seed):
    rng = np.random.default_rng(seed)
    s = n + 1
    ax = np.linspace(0.0, 1.0, s)
    y, x = np.meshgrid(ax, ax, indexing="ij")
    coords = np.stack([x, y], -1).reshape(-1, 2) + rng.uniform(-0.2, 0.2, (s * s, 2)) / n
    c = np.arange(n, dtype=U64)
    base = (c[None, :] + s * c[:, None]).ravel()
    m = zentra.UMesh(coords)
    m.add_regular_block("QUAD4", base[:, None] + np.array([0, 1, 1 + s, s], dtype=U64)[None, :],
                        {"p": rng.random(n * n)})
    return m


@pytest.fixture(scope="module")
def hexes():
    return hex_grid(N, 1)


@pytest.fixture(scope="module")
def quads():
    return quad_grid(400, 2)


def node_ids(m, count, seed):
    return np.sort(np.random.default_rng(seed).choice(len(m.coords()), count, replace=False)).astype(U64)


LO, HI = (0.2, 0.25, 0.3), (0.8, 0.7, 0.75)
SPHERE = sel.sphere((0.5, 0.45, 0.55), 0.3)
HEX_SELECTIONS = {
    "bbox": sel.bbox(LO, HI),
    "sphere": SPHERE,
    "nbbox any": sel.nbbox(LO, HI, False),
    "nbbox all": sel.nbbox(LO, HI, True),
    "nsphere any": sel.nsphere((0.5, 0.5, 0.5), 0.35, False),
    "nsphere all": sel.nsphere((0.5, 0.5, 0.5), 0.35, True),
    "p > c": Field("p") > 0.7,
    "u <= vector": Field("u") <= [0.5, 0.9, 0.6],
    "u * 2 > u + vector": Field("u") * 2 > Field("u") + [0.3, 0.5, 0.7],
    "and": (Field("p") > 0.3) & SPHERE,
    "or": (Field("p") > 0.9) | sel.bbox(LO, HI),
    "xor": SPHERE ^ sel.nbbox(LO, HI, False),
    "diff": sel.nbbox(LO, HI, True) - (Field("p") > 0.5),
    "not": ~SPHERE,
    "ids & sphere": sel.ids({"HEX8": np.arange(0, N**3, 3, dtype=U64)}) & SPHERE,
}


@pytest.mark.parametrize("name", list(HEX_SELECTIONS))
def test_selections_on_hexahedra(hexes, name):
    assert_thread_count_independent(lambda: hexes.select(HEX_SELECTIONS[name]))


@pytest.mark.parametrize(("count", "all_nodes"), [(30, False), (5000, False), (60000, False), (60000, True)])
def test_node_number_selections(hexes, count, all_nodes):
    ids = node_ids(hexes, count, count)
    assert_thread_count_independent(lambda: hexes.select(sel.nids(ids, all_nodes)))


@pytest.mark.parametrize("expr", [
    sel.rect((0.2, 0.3), (0.7, 0.6)), sel.circle((0.5, 0.5), 0.3), sel.nrect((0.2, 0.3), (0.7, 0.6), False),
    sel.ncircle((0.4, 0.5), 0.25, True), Field("p") >= 0.5,
], ids=["rect", "circle", "nrect", "ncircle all", "p >= c"])
def test_selections_on_quadrangles(quads, expr):
    assert_thread_count_independent(lambda: quads.select(expr))


@pytest.mark.parametrize("expr", [Field("p") * 2 + Field("p").square(),
                                  (Field("u") + [1, 2, 3]).sqrt() - Field("u") * 0.5, (Field("p") + 1).ln()],
                         ids=["scalar", "vector broadcast", "log"])
def test_eval(hexes, expr):
    assert_thread_count_independent(lambda: hexes.eval(expr))


def test_eval_update():
    def updated():
        m = hex_grid(24, 3)
        m.eval_update("q", Field("u") * Field("u") * [1.0, -1.0, 2.0])
        return m
    assert_thread_count_independent(updated)


def exploded(n, seed, jitter):
    """Every hexahedron with nodes of its own, copies of the grid's nodes moved by up to `jitter`."""
    g = hex_grid(n, seed)
    conn = g.blocks()["HEX8"]
    coords = g.coords()[conn.ravel()]
    coords += np.random.default_rng(seed).uniform(-jitter, jitter, coords.shape)
    m = zentra.UMesh(coords)
    m.add_regular_block("HEX8", np.arange(conn.size, dtype=U64).reshape(conn.shape))
    return m


@pytest.mark.parametrize("jitter", [0.0, 1e-9])
def test_merge_nodes(jitter):
    m = exploded(20, 4, jitter)
    assert_thread_count_independent(lambda: m.merge_nodes(1e-8))


def test_snap(hexes):
    moved = exploded(20, 5, 1e-4)
    assert_thread_count_independent(lambda: moved.snap(hexes, 0.02))


def test_crack_along_a_plane():
    ax = np.arange(41.0)
    m = zentra.build_cmesh(ax, ax, ax)
    faces = m.descend()
    rows = faces.blocks()["QUAD4"]
    cut = zentra.UMesh(m.coords())
    cut.add_regular_block("QUAD4", rows[np.all(m.coords()[rows][:, :, 2] == 20.0, axis=1)])
    assert_thread_count_independent(lambda: m.crack(cut))


def failure_messages(operation):
    def message():
        try:
            operation()
        except zentra.InternalError as e:
            return str(e)
        return None
    return results_by_thread_count(message)


def test_the_first_bad_node_number_is_reported_whatever_the_thread_count():
    g = hex_grid(40, 6)
    conn = g.blocks()["HEX8"].copy()
    n = len(g.coords())
    conn[50_000, 3] = n + 7  # a later chunk's bad number ...
    conn[30_000, 5] = n + 5  # ... comes after this one in element order
    m = zentra.UMesh(g.coords())
    m.add_regular_block("HEX8", conn)
    for op in [lambda: m.select(sel.nbbox((0, 0, 0), (2, 2, 2), True)), lambda: m.select(sel.sphere((0.5,) * 3, 9.0)),
               lambda: m.select(sel.nids(np.arange(0, n, 2, dtype=U64), False)),
               lambda: m.crack(zentra.UMesh(g.coords()))]:
        messages = failure_messages(op)
        assert messages[0] is not None and str(n + 5) in messages[0], messages[0]
        assert messages == [messages[0]] * 3
