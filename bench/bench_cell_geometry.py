"""Volumes and scaled Jacobians of large tetrahedral and hexahedral meshes against the peers.

Targets: measure() of 5M TET4 and of 1M HEX8, and quality("scaled_jacobian") of both, at least 2x
faster than the faster of MEDCoupling's getMeasureField and VTK's vtkCellSizeFilter /
vtkMeshQuality (VTK's threads on every core). Every row is the median of ROUNDS runs, the rows
interleaved (ours, then each peer, round after round). The floor (one pass over the connectivity
and the coordinates it lists) is bench/bench_measure_floor.cpp's, in C++.

    PYTHONPATH=build/dev .venv/bin/python bench/bench_cell_geometry.py [--rounds 7] [--small]
"""

import argparse
import os
import time

import numpy as np

import zentra

TET_OF_HEX = [[0, 1, 3, 7], [0, 3, 2, 7], [0, 2, 6, 7], [0, 6, 4, 7], [0, 4, 5, 7], [0, 5, 1, 7]]


def hex_grid(n, seed=1):
    """n**3 hexahedra of a unit cube, nodes moved at random by up to a fifth of a cell."""
    axis = np.linspace(0, 1, n + 1)
    g = zentra.build_cmesh(axis, axis, axis)
    rng = np.random.default_rng(seed)
    coords = g.coords() + rng.uniform(-0.2 / n, 0.2 / n, g.coords().shape)
    # build_cmesh lists each hexahedron's corners x fastest: (0, 1, 3, 2, 4, 5, 7, 6) in its
    # binary order; the tetrahedra below take that binary order.
    hexes = g.blocks()["HEX8"].astype(np.uint64)
    return coords, hexes


def meshes(small):
    n_tet = 40 if small else 95  # 6 n**3 tetrahedra: 5.1M at 95
    n_hex = 30 if small else 100  # n**3 hexahedra: 1M at 100
    coords, hexes = hex_grid(n_tet)
    binary = hexes[:, [0, 1, 3, 2, 4, 5, 7, 6]]
    tets = np.concatenate([binary[:, t] for t in TET_OF_HEX]).astype(np.uint64)
    tet = zentra.UMesh(coords)
    tet.add_regular_block("TET4", tets)
    coords, hexes = hex_grid(n_hex, 2)
    hexa = zentra.UMesh(coords)
    hexa.add_regular_block("HEX8", hexes)
    return {"TET4": tet, "HEX8": hexa}


def vtk_grid(m, name):
    import vtk
    from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

    conn = m.blocks()[name].astype(np.int64)
    code = {"TET4": 10, "HEX8": 12}[name]
    g = vtk.vtkUnstructuredGrid()
    pts = vtk.vtkPoints()
    pts.SetData(numpy_to_vtk(m.coords(), deep=True))
    g.SetPoints(pts)
    cells = vtk.vtkCellArray()
    offsets = np.arange(0, conn.size + 1, conn.shape[1], dtype=np.int64)
    cells.SetData(numpy_to_vtkIdTypeArray(offsets, deep=True), numpy_to_vtkIdTypeArray(conn.ravel(), deep=True))
    g.SetCells(code, cells)
    return g


def vtk_measure(grid):
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy

    f = vtk.vtkCellSizeFilter()
    f.SetInputData(grid)
    f.SetComputeVertexCount(False)
    f.SetComputeLength(False)
    f.SetComputeArea(False)
    f.Update()
    return vtk_to_numpy(f.GetOutput().GetCellData().GetArray("Volume"))


def vtk_quality(grid, name):
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy

    f = vtk.vtkMeshQuality()
    f.SetInputData(grid)
    if name == "TET4":
        f.SetTetQualityMeasureToScaledJacobian()
    else:
        f.SetHexQualityMeasureToScaledJacobian()
    f.Update()
    return vtk_to_numpy(f.GetOutput().GetCellData().GetArray("Quality"))


def mc_mesh(m, name):
    import medcoupling as mc

    conn = m.blocks()[name].astype(np.int64)
    kind = {"TET4": mc.NORM_TETRA4, "HEX8": mc.NORM_HEXA8}[name]
    e, w = conn.shape
    um = mc.MEDCouplingUMesh("m", 3)
    um.setCoords(mc.DataArrayDouble(np.ascontiguousarray(m.coords())).deepCopy())
    flat = np.column_stack([np.full(e, kind, dtype=np.int64), conn]).ravel()
    index = np.arange(0, e * (w + 1) + 1, w + 1, dtype=np.int64)
    um.setConnectivity(mc.DataArrayInt64(flat).deepCopy(), mc.DataArrayInt64(index).deepCopy())
    return um


def one_thread(fn):
    def run():
        saved = zentra.get_num_threads()
        zentra.set_num_threads(1)
        try:
            return fn()
        finally:
            zentra.set_num_threads(saved)

    return run


def median_times(rows, rounds):
    times = {label: [] for label in rows}
    results = {}
    for r in range(rounds + 1):
        for label, fn in rows.items():
            t0 = time.perf_counter()
            out = fn()
            t1 = time.perf_counter()
            if r:  # the first round warms up
                times[label].append(t1 - t0)
            results[label] = out
    return {label: float(np.median(t)) for label, t in times.items()}, results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--small", action="store_true")
    args = ap.parse_args()
    import vtk

    vtk.vtkSMPTools.SetBackend("STDThread")
    vtk.vtkSMPTools.Initialize(os.cpu_count())
    print(f"zentra threads {zentra.get_num_threads()}, VTK {vtk.vtkSMPTools.GetBackend()} "
          f"{vtk.vtkSMPTools.GetEstimatedNumberOfThreads()} threads; medians of {args.rounds} interleaved runs")
    for name, m in meshes(args.small).items():
        grid = vtk_grid(m, name)
        um = mc_mesh(m, name)
        n = m.num_cells()[name]
        rows = {
            "zentra measure()": lambda: m.measure()[name],
            "zentra measure(), 1 thread": one_thread(lambda: m.measure()[name]),
            "MEDCoupling getMeasureField": lambda: um.getMeasureField(True).getArray().toNumPyArray(),
            "VTK vtkCellSizeFilter": lambda: vtk_measure(grid),
        }
        t, res = median_times(rows, args.rounds)
        ref = res["zentra measure()"]
        for label in rows:
            np.testing.assert_allclose(np.abs(res[label]), ref, rtol=1e-9)
        best = min(t["MEDCoupling getMeasureField"], t["VTK vtkCellSizeFilter"])
        print(f"{n} {name} volumes")
        for label, v in t.items():
            print(f"  {label:30s} {v * 1e3:9.1f} ms")
        ours = min(t["zentra measure()"], t["zentra measure(), 1 thread"])
        print(f"  zentra (its better row) is {best / ours:.1f}x faster than the faster peer")
        rows = {
            "zentra quality()": lambda: m.quality("scaled_jacobian")[name],
            "zentra quality(), 1 thread": one_thread(lambda: m.quality("scaled_jacobian")[name]),
            "VTK vtkMeshQuality": lambda: vtk_quality(grid, name),
        }
        t, res = median_times(rows, args.rounds)
        np.testing.assert_allclose(res["VTK vtkMeshQuality"], res["zentra quality()"], rtol=1e-9, atol=1e-12)
        print(f"{n} {name} scaled Jacobians")
        for label, v in t.items():
            print(f"  {label:30s} {v * 1e3:9.1f} ms")
        ours = min(t["zentra quality()"], t["zentra quality(), 1 thread"])
        print(f"  zentra (its better row) is {t['VTK vtkMeshQuality'] / ours:.1f}x faster than VTK")


if __name__ == "__main__":
    main()
