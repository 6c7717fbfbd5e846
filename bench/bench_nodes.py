"""Node merging, snapping and crack against their peers.

Targets: merge_nodes on a 100^3 HEX8 grid exploded into 8M nodes (exact copies, and copies
perturbed by up to 1e-9) at least 2x faster than SciPy's cKDTree pipeline (query_pairs plus
grouping), VTK's vtkStaticCleanUnstructuredGrid and MEDCoupling's mergeNodes, with a peak within
2x of the mesh; snap of those 8M nodes onto the 1M-node grid at least 2x faster than
cKDTree.query with distance_upper_bound; crack along a full interior plane of 100^3 and 200^3
grids at least 2x faster than MEDCoupling's crackAlong, its time beyond one copy of the mesh
growing with the cut rather than the mesh.

`python bench/bench_nodes.py [substring]` times the workloads interleaved in one process (zentra
and each peer in turn, ROUNDS rounds) and prints medians and the median of the per-round ratios;
`python bench/run.py [--rounds 5] merge` (or snap, crack) runs them through the harness (a process
per implementation and round, with peak memory).
"""

import functools
import statistics
import sys
import time

import numpy as np
from harness import Workload, one_thread

import zentra

N = 100
ROUNDS = 5
EPS_PERTURBED = 1e-8


@functools.cache
def grid(n):
    ax = np.linspace(0.0, 1.0, n + 1)
    return zentra.build_cmesh(ax, ax, ax)


class Exploded:
    """The 100^3 grid with every element given its own 8 nodes, for each peer on first use."""

    def __init__(self, perturb):
        g = grid(N)
        conn = g.blocks()["HEX8"]
        pts = g.coords()[conn.ravel()]
        if perturb:
            pts += np.random.default_rng(0).uniform(-perturb, perturb, pts.shape)
        self.pts = pts
        self.conn = np.arange(len(pts), dtype=np.uint64).reshape(-1, 8)
        self.eps = EPS_PERTURBED if perturb else 1e-12
        self.mesh_bytes = pts.nbytes + self.conn.nbytes

    @functools.cached_property
    def zentra(self):
        m = zentra.UMesh(self.pts)
        m.add_regular_block("HEX8", self.conn)
        return m

    @functools.cached_property
    def reference(self):
        return grid(N)

    @functools.cached_property
    def vtk(self):
        import pyvista as pv

        return pv.UnstructuredGrid({pv.CellType.HEXAHEDRON: self.conn.astype(np.int64)}, self.pts)

    @functools.cached_property
    def med(self):
        import medcoupling as mc

        return med_umesh(self.pts, self.conn, mc.NORM_HEXA8, 3)


def med_umesh(coords, conn, cell_type, dim):
    import medcoupling as mc

    # Deep copies: arrays made from NumPy may borrow its memory.
    m = mc.MEDCouplingUMesh("m", dim)
    m.setCoords(mc.DataArrayDouble(np.ascontiguousarray(coords)).deepCopy())
    e, w = conn.shape
    flat = np.column_stack([np.full(e, cell_type, dtype=np.int64), conn.astype(np.int64)]).ravel()
    m.setConnectivity(mc.DataArrayInt64(flat).deepCopy(), mc.DataArrayInt64(np.arange(0, e * (w + 1) + 1, w + 1)).deepCopy())
    return m


@functools.cache
def exploded(perturb):
    return Exploded(perturb)


# --- peers ---------------------------------------------------------------------------------------


def ckdtree_merge(d):
    """Pairs within eps, grouped by connected components, each node sent to its group's smallest."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components
    from scipy.spatial import cKDTree

    n = len(d.pts)
    pairs = cKDTree(d.pts).query_pairs(d.eps, output_type="ndarray")
    graph = coo_matrix((np.ones(len(pairs), dtype=np.int8), (pairs[:, 0], pairs[:, 1])), shape=(n, n)).tocsr()
    count, labels = connected_components(graph, directed=False)
    first = np.full(count, n)
    np.minimum.at(first, labels, np.arange(n))
    return first[labels][d.conn]


def vtk_static_clean(d):
    import vtk

    f = vtk.vtkStaticCleanUnstructuredGrid()
    f.SetInputData(d.vtk)
    f.ToleranceIsAbsoluteOn()
    f.SetAbsoluteTolerance(d.eps)
    f.Update()
    return f.GetOutput()


def med_merge(d):
    m = d.med.deepCopy()  # mergeNodes works in place; the copy is a few % of its time
    m.mergeNodes(d.eps)
    return m


def ckdtree_snap(d):
    from scipy.spatial import cKDTree

    ref = d.reference.coords()
    dist, idx = cKDTree(ref).query(d.pts, distance_upper_bound=d.eps)
    hit = np.isfinite(dist)
    out = d.pts.copy()
    out[hit] = ref[idx[hit]]
    return out


class Cracked:
    """An n^3 grid and the QUAD4 faces of its plane z = 1/2."""

    def __init__(self, n):
        self.n = n
        self.mesh = grid(n)
        self.coords = self.mesh.coords()
        self.conn = self.mesh.blocks()["HEX8"]
        below = self.coords[self.conn[:, 4], 2] == 0.5  # top face of the layer under the plane
        self.faces = self.conn[below][:, [4, 5, 6, 7]]
        self.cut = zentra.UMesh(self.coords)
        self.cut.add_regular_block("QUAD4", self.faces)
        self.mesh_bytes = self.coords.nbytes + self.conn.nbytes

    @functools.cached_property
    def med_parts(self):
        import medcoupling as mc

        return med_umesh(self.coords, self.conn, mc.NORM_HEXA8, 3), med_umesh(self.coords, self.faces, mc.NORM_QUAD4, 2)


@functools.cache
def cracked(n):
    return Cracked(n)


def med_crack(c):
    import medcoupling as mc

    m0, m1 = c.med_parts
    f = mc.MEDFileUMesh()
    f.setMeshAtLevel(0, m0.deepCopy())
    m1 = m1.deepCopy()
    m1.setCoords(f.getCoords())
    f.setMeshAtLevel(-1, m1)
    group = mc.DataArrayInt64(np.arange(m1.getNumberOfCells(), dtype=np.int64))
    group.setName("cut")
    f.setGroupsAtLevel(-1, [group])
    f.crackAlong("cut", False)
    return f


def plain_copy(c):
    """The floor: one copy of the mesh's bytes."""
    return c.coords.copy(), c.conn.copy()


# --- workloads -----------------------------------------------------------------------------------


def _setup(make, *warm):
    def setup():
        d = make()
        for w in warm:
            getattr(d, w)
        return d

    return setup


def merge_workload(what, perturb):
    """merge_nodes of the exploded grid (at its own eps) against every peer and the copy floor."""
    merge = lambda d: d.zentra.merge_nodes(d.eps)  # noqa: E731
    return Workload(
        f"merge_nodes {N}^3 HEX8 exploded, {what}",
        _setup(lambda: exploded(perturb), "zentra", "vtk", "med"),
        {"zentra": merge,
         "zentra 1 thread": one_thread(merge),
         "cKDTree query_pairs+grouping": ckdtree_merge,
         "vtkStaticCleanUnstructuredGrid": vtk_static_clean,
         "MEDCoupling mergeNodes": med_merge,
         "numpy copy of the mesh (floor)": lambda d: (d.pts.copy(), d.conn.copy())},
        repeat=3, result_bytes=lambda d: d.mesh_bytes)


WORKLOADS = [
    merge_workload("exact copies", 0.0),
    merge_workload("copies perturbed by 1e-9", 1e-9),
    Workload(
        f"snap {N}^3 exploded (8M nodes) onto the grid (1M nodes)",
        _setup(lambda: exploded(1e-9), "zentra", "reference"),
        {"zentra": lambda d: d.zentra.snap(d.reference, d.eps),
         "zentra 1 thread": one_thread(lambda d: d.zentra.snap(d.reference, d.eps)),
         "cKDTree query distance_upper_bound": ckdtree_snap},
        repeat=3, result_bytes=lambda d: d.mesh_bytes),
] + [
    # MEDCoupling takes tens of seconds at 100^3 already (it works on the whole mesh): it is
    # compared there only.
    Workload(
        f"crack {n}^3 HEX8 along the full plane z = 1/2",
        _setup(lambda n=n: cracked(n), *(["med_parts"] if n == 100 else [])),
        {"zentra": lambda c: c.mesh.crack(c.cut),
         "zentra 1 thread": one_thread(lambda c: c.mesh.crack(c.cut)),
         **({"MEDCoupling crackAlong": med_crack} if n == 100 else {}),
         "numpy copy of the mesh (floor)": plain_copy},
        repeat=3, result_bytes=lambda c: c.mesh_bytes)
    for n in (100, 200)
]


def interleaved(only=None):
    """Each workload's implementations timed in turn, ROUNDS times: medians and median ratios."""
    for w in WORKLOADS:
        if only and only not in w.name:
            continue
        data = w.setup()
        labels = list(w.impls)
        for label in labels:  # warm-up
            r = w.impls[label](data)
            del r
        wall = {label: [] for label in labels}
        cpu = {label: [] for label in labels}
        for _ in range(ROUNDS):
            for label in labels:
                t0, c0 = time.perf_counter(), time.process_time()
                r = w.impls[label](data)
                wall[label].append(time.perf_counter() - t0)
                cpu[label].append(time.process_time() - c0)
                del r
        # CPU time (all threads of the process) is printed beside wall time: on a shared,
        # oversubscribed machine it is the steadier measure of the work done.
        print(f"\n{w.name} (medians of {ROUNDS} interleaved runs; ratios zentra/peer per round)")
        for label in labels:
            line = f"  {label:<36}wall {statistics.median(wall[label]) * 1e3:9.1f} ms  cpu {statistics.median(cpu[label]) * 1e3:9.1f} ms"
            if label != labels[0]:
                rw = [a / b for a, b in zip(wall[labels[0]], wall[label])]
                rc = [a / b for a, b in zip(cpu[labels[0]], cpu[label])]
                line += (f"   wall {statistics.median(rw):.3f} ({min(rw):.2f}..{max(rw):.2f})"
                         f"  cpu {statistics.median(rc):.3f} ({min(rc):.2f}..{max(rc):.2f})")
            print(line, flush=True)


if __name__ == "__main__":
    interleaved(sys.argv[1] if len(sys.argv) > 1 else None)
