"""Descending meshes and boundaries of the cell types beyond tetrahedra and hexahedra: a 2-D
triangulation (a 100 x 100 grid of squares cut in two) extruded over 50 layers into 1M WEDGE6,
and an 80 x 80 x 78 grid of 500k HEX20 (each edge's middle node shared), against MEDCoupling's
descending connectivity and skin and VTK's surface filter; beside them the HEX8 grids of the same
cell counts, whose time per cell the new types are measured against.

`python bench/bench_cells.py` prints the times per cell of one run, each type against HEX8."""

import functools
import sys
import time

import numpy as np
from harness import Workload, zentra_rows

import zentra

U64 = np.uint64


def wedge_mesh():
    n, layers = 100, 50
    axis = np.linspace(0.0, 1.0, n + 1)
    quads = zentra.build_cmesh(axis, axis)
    q = quads.blocks()["QUAD4"]
    tris = np.concatenate([q[:, [0, 1, 2]], q[:, [0, 2, 3]]])
    m = zentra.UMesh(quads.coords())
    m.add_regular_block("TRI3", np.ascontiguousarray(tris))
    return m.extrude(np.linspace(0.0, 1.0, layers + 1))


def hex_grid(nx, ny, nz):
    return zentra.build_cmesh(np.linspace(0, 1, nx + 1), np.linspace(0, 1, ny + 1), np.linspace(0, 1, nz + 1))


def hex20_mesh(nx, ny, nz):
    """The grid's hexahedra with a node in the middle of every edge, numbered after the corners:
    edges along x, then along y, then along z."""
    g = hex_grid(nx, ny, nz)
    corners = g.coords()
    i, j, k = (a.ravel() for a in np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij"))
    # build_cmesh numbers cells with x fastest
    order = np.lexsort((i, j, k))
    i, j, k = i[order], j[order], k[order]
    nc = len(corners)
    ex, ey = nx * (ny + 1) * (nz + 1), (nx + 1) * ny * (nz + 1)

    def x_edge(a, b, c):
        return nc + a + nx * (b + (ny + 1) * c)

    def y_edge(a, b, c):
        return nc + ex + a + (nx + 1) * (b + ny * c)

    def z_edge(a, b, c):
        return nc + ex + ey + a + (nx + 1) * (b + (ny + 1) * c)

    # The middle nodes in the order of our HEX8 edges: 0-1, 0-3, 0-4, 1-2, 1-5, 2-3, 2-6, 3-7, 4-5,
    # 4-7, 5-6, 6-7.
    mids = np.stack([x_edge(i, j, k), y_edge(i, j, k), z_edge(i, j, k), y_edge(i + 1, j, k), z_edge(i + 1, j, k),
                     x_edge(i, j + 1, k), z_edge(i + 1, j + 1, k), z_edge(i, j + 1, k), x_edge(i, j, k + 1),
                     y_edge(i, j, k + 1), y_edge(i + 1, j, k + 1), x_edge(i, j + 1, k + 1)], axis=1)
    conn = np.concatenate([g.blocks()["HEX8"], mids.astype(U64)], axis=1)
    # middle node coordinates: the mean of each edge's ends
    gx, gy, gz = (np.linspace(0, 1, n + 1) for n in (nx, ny, nz))
    px = np.stack(np.meshgrid((gx[:-1] + gx[1:]) / 2, gy, gz, indexing="ij"), -1).transpose(2, 1, 0, 3).reshape(-1, 3)
    py = np.stack(np.meshgrid(gx, (gy[:-1] + gy[1:]) / 2, gz, indexing="ij"), -1).transpose(2, 1, 0, 3).reshape(-1, 3)
    pz = np.stack(np.meshgrid(gx, gy, (gz[:-1] + gz[1:]) / 2, indexing="ij"), -1).transpose(2, 1, 0, 3).reshape(-1, 3)
    m = zentra.UMesh(np.concatenate([corners, px, py, pz]))
    m.add_regular_block("HEX20", np.ascontiguousarray(conn))
    return m


MAKERS = {
    "1M WEDGE6": wedge_mesh,
    "1M HEX8": lambda: hex_grid(100, 100, 100),
    "500k HEX20": lambda: hex20_mesh(80, 80, 78),
    "500k HEX8": lambda: hex_grid(80, 80, 78),
}


class Input:
    """One mesh, converted for each peer on first use (outside the timed runs), in VTK's node order
    (MEDCoupling's is VTK's for these types)."""

    def __init__(self, label):
        self.zentra = MAKERS[label]()
        (self.name, conn), = self.zentra.blocks().items()
        self.conn = zentra._cells.to_vtk_order(self.name, conn).astype(np.int64)
        self.coords = self.zentra.coords()

    @functools.cached_property
    def med(self):
        import medcoupling as mc

        t = {"WEDGE6": mc.NORM_PENTA6, "HEX8": mc.NORM_HEXA8, "HEX20": mc.NORM_HEXA20}[self.name]
        n, w = self.conn.shape
        nodal = np.empty((n, w + 1), dtype=np.int64)
        nodal[:, 0] = t
        nodal[:, 1:] = self.conn
        m = mc.MEDCouplingUMesh("m", 3)
        m.setCoords(mc.DataArrayDouble(np.ascontiguousarray(self.coords)))
        m.setConnectivity(mc.DataArrayInt64(nodal.ravel()), mc.DataArrayInt64(np.arange(0, (w + 1) * n + 1, w + 1)))
        return m

    @functools.cached_property
    def vtk(self):
        import pyvista as pv

        return pv.UnstructuredGrid({zentra._cells.VTK_CODE[self.name]: self.conn}, self.coords)


@functools.cache
def _input(label):
    return Input(label)


def _setup(label, warm):
    def setup():
        d = _input(label)
        getattr(d, warm)
        return d

    return setup


def vtk_surface(d):
    # PyVista's geometry filter refuses quadratic cells; its dataset-surface filter takes them
    # (their faces kept whole, not subdivided).
    if d.name == "HEX20":
        return d.vtk.extract_surface(pass_pointid=False, pass_cellid=False, nonlinear_subdivision=0,
                                     algorithm="dataset_surface")
    return d.vtk.extract_surface(pass_pointid=False, pass_cellid=False, algorithm="geometry")


def workloads(label):
    med, vtk = _setup(label, "med"), _setup(label, "vtk")
    return [
        Workload(f"descend() {label}", med,
                 {**zentra_rows(lambda d: d.zentra.descend()),
                  "MEDCoupling buildDescendingConnectivity": lambda d: d.med.buildDescendingConnectivity()}, repeat=3),
        Workload(f"boundaries() {label}", med,
                 {**zentra_rows(lambda d: d.zentra.boundaries()),
                  "MEDCoupling computeSkin": lambda d: d.med.computeSkin()}, repeat=3),
        Workload(f"boundaries() {label}, VTK", vtk,
                 {**zentra_rows(lambda d: d.zentra.boundaries()), "pyvista extract_surface": vtk_surface}, repeat=3),
    ]


WORKLOADS = [w for label in MAKERS for w in workloads(label)]


def per_cell(rounds=5):
    """Time per cell of descend() and boundaries() for each mesh, medians of interleaved rounds,
    and each new type against the HEX8 grid of its cell count."""
    inputs = {label: MAKERS[label]() for label in MAKERS}
    ops = {"descend()": lambda m: m.descend(), "boundaries()": lambda m: m.boundaries()}
    times = {(label, op): [] for label in inputs for op in ops}
    for _ in range(rounds):
        for label, m in inputs.items():
            for op, f in ops.items():
                f(m)
                t0 = time.perf_counter()
                f(m)
                times[label, op].append(time.perf_counter() - t0)
    cells = {label: sum(len(c) for c in m.blocks().values()) for label, m in inputs.items()}
    med = {key: float(np.median(v)) / cells[key[0]] for key, v in times.items()}
    for op in ops:
        for label, ref in [("1M WEDGE6", "1M HEX8"), ("500k HEX20", "500k HEX8")]:
            print(f"{op:<14} {label:<11} {med[label, op] * 1e9:6.1f} ns/cell, {ref} {med[ref, op] * 1e9:6.1f} ns/cell:"
                  f" {med[label, op] / med[ref, op]:.2f}x")


if __name__ == "__main__":
    per_cell(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
