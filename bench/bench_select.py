"""Selections on a 200^3 HEX8 grid (8M cells) carrying a scalar field p and a 3-component field u,
extraction included (connectivity and both fields of the kept cells), against the NumPy masks a
user would write, VTK (vtkExtractGeometry with a box or sphere function, vtkThreshold) and
MEDCoupling (getCellsInBoundingBox, getCellIdsLyingOnNodes, buildPartOfMySelf) where they apply.

Semantics differ where the peers test something else: VTK's box and sphere extraction tests the
nodes of a cell (any or all), MEDCoupling's getCellsInBoundingBox the cell's bounding box; they are
listed against the zentra leaf they are closest to.

`python bench/bench_select.py --or-gain` prints what the two threads of "or" save: the time of
`a | b` against the times of `a` and `b` evaluated one after the other, with little to extract.
`python bench/bench_select.py --floor` prints the memory-traffic floor of the extraction: a plain
copy of the kept connectivity and field bytes.
`python bench/bench_select.py --bandwidth` prints, for the selections with a memory pass row, the
bytes each must at least move over its time, against a plain copy of as many bytes, with 1 and 2
threads (medians of 7 interleaved runs).
"""

import functools
import sys
import time

import numpy as np
from harness import Workload, memory_pass, zentra_rows

import zentra
from zentra import Field, sel

N = 200
U64 = np.uint64
LO, HI = (0.25, 0.25, 0.25), (0.75, 0.75, 0.75)
CENTER, RADIUS = (0.5, 0.5, 0.5), 0.3
P_CUT = 0.875
N_IDS = 40_000


class Input:
    """The grid as NumPy arrays; each implementation's own structure is built on first use."""

    def __init__(self):
        s = N + 1
        axis = np.linspace(0.0, 1.0, s)
        k, j, i = np.meshgrid(np.arange(s), np.arange(s), np.arange(s), indexing="ij")
        self.coords = np.stack([axis[i], axis[j], axis[k]], axis=-1).reshape(-1, 3)
        del k, j, i
        c = np.arange(N, dtype=U64)
        base = (c[None, None, :] + s * (c[None, :, None] + s * c[:, None, None])).ravel()
        local = np.array([0, 1, 1 + s, s, s * s, 1 + s * s, 1 + s + s * s, s + s * s], dtype=U64)
        self.conn = base[:, None] + local[None, :]
        del base
        rng = np.random.default_rng(1)
        self.p = rng.random(len(self.conn))
        self.u = rng.random((len(self.conn), 3))
        self.node_ids = np.sort(rng.choice(len(self.coords), N_IDS, replace=False)).astype(U64)

    @functools.cached_property
    def zentra(self):
        m = zentra.UMesh(self.coords)
        m.add_regular_block("HEX8", self.conn, {"p": self.p, "u": self.u})
        return m

    @functools.cached_property
    def vtk(self):
        import pyvista as pv

        g = pv.UnstructuredGrid({pv.CellType.HEXAHEDRON: self.conn.astype(np.int64)}, self.coords)
        g.cell_data["p"] = self.p
        g.cell_data["u"] = self.u
        g.cell_data.active_scalars_name = "p"
        return g

    @functools.cached_property
    def med(self):
        import medcoupling as mc

        n = len(self.conn)
        nodal = np.empty((n, 9), dtype=np.int64)
        nodal[:, 0] = mc.NORM_HEXA8
        nodal[:, 1:] = self.conn
        m = mc.MEDCouplingUMesh("m", 3)
        m.setCoords(mc.DataArrayDouble(self.coords))
        m.setConnectivity(mc.DataArrayInt64(nodal.ravel()), mc.DataArrayInt64(np.arange(0, 9 * n + 1, 9)))
        self.med_p = mc.DataArrayDouble(self.p)
        self.med_u = mc.DataArrayDouble(self.u)
        return m


@functools.cache
def _input():
    return Input()


def _setup(warm):
    def setup():
        d = _input()
        if warm:
            getattr(d, warm)
        return d

    return setup


# ---- NumPy masks, then the extraction by fancy indexing ----------------------------------------


def np_centroids(d):
    # Column by column: the same values as coords[conn].mean(axis=1) without the (n, 8, 3) gather.
    c = d.coords[d.conn[:, 0]]
    for k in range(1, 8):
        c += d.coords[d.conn[:, k]]
    c /= 8.0
    return c


def np_extract(d, mask):
    return d.conn[mask], d.p[mask], d.u[mask]


def np_box_mask(points):
    return np.all((points >= LO) & (points < HI), axis=1)


def np_sphere_mask(points):
    return np.sum((points - CENTER) ** 2, axis=1) < RADIUS * RADIUS


def np_bbox(d):
    return np_extract(d, np_box_mask(np_centroids(d)))


def np_sphere(d):
    return np_extract(d, np_sphere_mask(np_centroids(d)))


def np_nbbox(d, all_nodes):
    inside = np_box_mask(d.coords)[d.conn]
    return np_extract(d, inside.all(axis=1) if all_nodes else inside.any(axis=1))


def np_nids(d):
    return np_extract(d, np.isin(d.conn, d.node_ids).any(axis=1))


def np_field(d):
    return np_extract(d, d.p > P_CUT)


def np_tree(d):
    c = np_centroids(d)
    return np_extract(d, ((d.p > P_CUT) | np_sphere_mask(c)) & np_box_mask(c))


# ---- VTK ----------------------------------------------------------------------------------------


def vtk_geometry(d, function, boundary_cells):
    import vtk

    f = vtk.vtkExtractGeometry()
    f.SetInputData(d.vtk)
    f.SetImplicitFunction(function)
    f.ExtractInsideOn()
    f.SetExtractBoundaryCells(boundary_cells)
    f.Update()
    return f.GetOutput()


def vtk_box(d, boundary_cells):
    import vtk

    box = vtk.vtkBox()
    box.SetBounds(LO[0], HI[0], LO[1], HI[1], LO[2], HI[2])
    return vtk_geometry(d, box, boundary_cells)


def vtk_sphere(d):
    import vtk

    s = vtk.vtkSphere()
    s.SetCenter(*CENTER)
    s.SetRadius(RADIUS)
    return vtk_geometry(d, s, False)


def vtk_threshold(d):
    import vtk

    t = vtk.vtkThreshold()
    t.SetInputData(d.vtk)
    t.SetInputArrayToProcess(0, 0, 0, vtk.vtkDataObject.FIELD_ASSOCIATION_CELLS, "p")
    t.SetLowerThreshold(P_CUT)
    t.SetThresholdFunction(vtk.vtkThreshold.THRESHOLD_UPPER)
    t.Update()
    return t.GetOutput()


# ---- MEDCoupling --------------------------------------------------------------------------------


def med_extract(d, cells):
    return d.med.buildPartOfMySelf(cells, True), d.med_p[cells], d.med_u[cells]


def med_bbox(d):
    return med_extract(d, d.med.getCellsInBoundingBox([LO[0], HI[0], LO[1], HI[1], LO[2], HI[2]], 0.0))


def med_nodes(d, nodes, all_nodes):
    import medcoupling as mc

    return med_extract(d, d.med.getCellIdsLyingOnNodes(mc.DataArrayInt64(nodes), all_nodes))


def med_nbbox(d, all_nodes):
    return med_nodes(d, np.flatnonzero(np_box_mask(d.coords)).astype(np.int64), all_nodes)


# ---- zentra -------------------------------------------------------------------------------------

BBOX = sel.bbox(LO, HI)
SPHERE = sel.sphere(CENTER, RADIUS)
NBBOX_ANY = sel.nbbox(LO, HI, False)
NBBOX_ALL = sel.nbbox(LO, HI, True)
FIELD = Field("p") > P_CUT
TREE = (FIELD | SPHERE) & BBOX


def result_bytes(mask_of):
    def count(d):
        return int(np.count_nonzero(mask_of(d))) * (8 * 8 + 8 + 3 * 8)

    return count


def _centroid_mask(test):
    return lambda d: test(np_centroids(d))


def selecting(name, expr_of, peers, kept):
    """select() of the 8M HEX8 grid: expr_of(d) is the selection, kept(d) the mask of the result."""
    return Workload(f"select({name}) 8M HEX8", _setup("zentra"),
                    {**zentra_rows(lambda d: d.zentra.select(expr_of(d))), **peers},
                    repeat=2, result_bytes=result_bytes(kept))


WORKLOADS = [
    selecting("bbox", lambda d: BBOX,
              {"numpy centroid mask": np_bbox, "MEDCoupling getCellsInBoundingBox": med_bbox},
              _centroid_mask(np_box_mask)),
    selecting("sphere", lambda d: SPHERE,
              {"numpy centroid mask": np_sphere, "vtkExtractGeometry sphere (all nodes)": vtk_sphere},
              _centroid_mask(np_sphere_mask)),
    selecting("nbbox any", lambda d: NBBOX_ANY,
              {"numpy node mask any": lambda d: np_nbbox(d, False),
               "vtkExtractGeometry box +boundary": lambda d: vtk_box(d, True),
               "MEDCoupling LyingOnNodes(False)": lambda d: med_nbbox(d, False)},
              lambda d: np_box_mask(d.coords)[d.conn].any(axis=1)),
    selecting("nbbox all", lambda d: NBBOX_ALL,
              {"numpy node mask all": lambda d: np_nbbox(d, True),
               "vtkExtractGeometry box": lambda d: vtk_box(d, False),
               "MEDCoupling LyingOnNodes(True)": lambda d: med_nbbox(d, True)},
              lambda d: np_box_mask(d.coords)[d.conn].all(axis=1)),
    selecting("nids 40k, any", lambda d: sel.nids(d.node_ids, False),
              {"numpy isin": np_nids,
               "MEDCoupling LyingOnNodes(False)": lambda d: med_nodes(d, d.node_ids.astype(np.int64), False)},
              lambda d: np.isin(d.conn, d.node_ids).any(axis=1)),
    selecting("p > c", lambda d: FIELD, {"numpy mask": np_field, "vtkThreshold": vtk_threshold},
              lambda d: d.p > P_CUT),
    selecting("(p > c | sphere) & bbox", lambda d: TREE, {"numpy masks": np_tree},
              lambda d: ((d.p > P_CUT) | np_sphere_mask(np_centroids(d))) & np_box_mask(np_centroids(d))),
]


# Beside the selections that threads speed up least, a plain copy of the bytes each must at least
# read and write, with 2 threads and with 1: the machine's bandwidth and its own gain from a second
# thread. p > c reads p and copies the kept rows (connectivity, p, u); nbbox reads every
# connectivity row and the coordinates, and copies the kept rows.
_TRAFFIC = {
    "select(p > c) 8M HEX8": lambda d: d.p.nbytes + 2 * result_bytes(lambda d: d.p > P_CUT)(d),
    "select(nbbox all) 8M HEX8": lambda d: d.conn.nbytes + d.coords.nbytes
    + 2 * result_bytes(lambda d: np_box_mask(d.coords)[d.conn].all(axis=1))(d),
}
for _w in WORKLOADS:
    if _w.name in _TRAFFIC:
        _w.impls["memory pass"] = memory_pass(_TRAFFIC[_w.name], 2)
        _w.impls["memory pass 1 thread"] = memory_pass(_TRAFFIC[_w.name], 1)


def _median_time(fn, rounds=7):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def or_gain():
    """a | b against a then b, two leaves of equal cost with little to extract, medians of 7
    interleaved runs, with the default thread count and with one thread (then the two threads of
    "or" are the only ones; with more, each of them also runs its leaf's loops on the pool)."""
    d = _input()
    m = d.zentra
    a = sel.sphere((0.3, 0.3, 0.3), 0.05)
    b = sel.sphere((0.7, 0.7, 0.7), 0.05)
    saved = zentra.get_num_threads()
    cases = [(f"a | b, {n} thread(s)", n, lambda: m.select(a | b, with_fields=False)) for n in (saved, 1)]
    cases += [(f"a then b, {n} thread(s)", n,
               lambda: (m.select(a, with_fields=False), m.select(b, with_fields=False))) for n in (saved, 1)]
    times = {name: [] for name, _, _ in cases}
    try:
        for _ in range(7):
            for name, n, fn in cases:
                zentra.set_num_threads(n)
                t0 = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - t0)
    finally:
        zentra.set_num_threads(saved)
    for name, _, _ in cases:
        print(f"{name:<26} {np.median(times[name]) * 1e3:8.1f} ms")
    one_seq = np.median(times["a then b, 1 thread(s)"])
    print(f'two threads of "or" alone (1 thread setting) save {1 - np.median(times["a | b, 1 thread(s)"]) / one_seq:.0%}'
          f" against a then b on one thread")


def floor():
    """Copy of the kept bytes (connectivity and fields) against zentra's whole select."""
    d = _input()
    m = d.zentra
    for name, s, mask in [("bbox", BBOX, np_box_mask(np_centroids(d))), ("p > c", FIELD, d.p > P_CUT)]:
        idx = np.flatnonzero(mask)
        conn, p, u = d.conn[idx], d.p[idx], d.u[idx]
        dst = [np.empty_like(conn), np.empty_like(p), np.empty_like(u)]
        ours, copy = [], []
        for _ in range(5):
            t0 = time.perf_counter()
            m.select(s)
            ours.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            for src, out in zip((conn, p, u), dst):
                np.copyto(out, src)
            copy.append(time.perf_counter() - t0)
        print(f"{name}: zentra {np.median(ours) * 1e3:.1f} ms, plain copy of the kept bytes "
              f"{np.median(copy) * 1e3:.1f} ms ({np.median(ours) / np.median(copy):.1f}x)")


def bandwidth(rounds=7):
    """Bytes moved per second by zentra and by a plain copy of the same bytes, 1 and 2 threads."""
    from concurrent.futures import ThreadPoolExecutor

    d = _input()
    m = d.zentra
    exprs = {"select(p > c) 8M HEX8": FIELD, "select(nbbox all) 8M HEX8": NBBOX_ALL}
    saved = zentra.get_num_threads()
    pool = ThreadPoolExecutor(2)
    try:
        for name, nbytes_of in _TRAFFIC.items():
            nbytes = nbytes_of(d)
            src = np.ones(nbytes // 16)
            dst = np.empty_like(src)

            def copy(threads):
                cuts = np.linspace(0, len(src), threads + 1).astype(int)
                list(pool.map(lambda ab: np.copyto(dst[ab[0]:ab[1]], src[ab[0]:ab[1]]), zip(cuts[:-1], cuts[1:])))

            cases = {f"zentra {n}t": (n, lambda: m.select(exprs[name])) for n in (1, 2)}
            cases.update({f"copy {n}t": (n, functools.partial(copy, n)) for n in (1, 2)})
            times = {k: [] for k in cases}
            for _ in range(rounds + 1):  # the first round warms up
                for k, (n, fn) in cases.items():
                    zentra.set_num_threads(n)
                    t0 = time.perf_counter()
                    fn()
                    times[k].append(time.perf_counter() - t0)
            med = {k: float(np.median(v[1:])) for k, v in times.items()}
            print(f"{name}: {nbytes / 1e6:.0f} MB read + written at least")
            for k, t in med.items():
                print(f"  {k:<10} {t * 1e3:7.1f} ms  {nbytes / t / 1e9:6.1f} GB/s")
            print(f"  2t/1t: zentra {med['zentra 2t'] / med['zentra 1t']:.2f}, copy {med['copy 2t'] / med['copy 1t']:.2f}")
    finally:
        zentra.set_num_threads(saved)


if __name__ == "__main__":
    if "--or-gain" in sys.argv:
        or_gain()
    if "--floor" in sys.argv:
        floor()
    if "--bandwidth" in sys.argv:
        bandwidth()
