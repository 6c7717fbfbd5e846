"""Node fields: .vtu with three node fields (a scalar, a 3-vector, a 3x3 tensor per node) on an
n^3 HEX8 grid, written and read by zentra and by VTK, against a plain copy (write) and a plain
read (read) of as many bytes; and select/extract with and without node fields, against the
gather of the kept rows of the node fields.

`python bench/bench_node_fields.py [N] [ROUNDS]` (default 200, 5): medians of ROUNDS interleaved
rounds, the implementations taking turns in one process, printed with their ratios.
"""

import os
import statistics
import sys
import tempfile
import time

import numpy as np

import zentra
from zentra import sel

DIR = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
COMPONENTS = {"scalar": (), "vector": (3,), "tensor": (3, 3)}
WORKLOADS = []  # run on its own: the harness's children would rebuild the 8M-cell grid per figure


def grid(n):
    ax = np.linspace(0.0, 1.0, n + 1)
    m = zentra.build_cmesh(ax, ax, ax)
    rng = np.random.default_rng(1)
    for name, shape in COMPONENTS.items():
        m.add_node_field(name, rng.random((m.num_nodes(),) + shape))
    return m


def vtk_grid(m):
    import vtk
    from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

    g = vtk.vtkUnstructuredGrid()
    p = vtk.vtkPoints()
    p.SetData(numpy_to_vtk(m.coords(), deep=True))
    g.SetPoints(p)
    conn = m.blocks()["HEX8"]
    cells = vtk.vtkCellArray()
    cells.SetData(numpy_to_vtkIdTypeArray(np.arange(0, conn.size + 1, 8, dtype=np.int64), deep=True),
                  numpy_to_vtkIdTypeArray(conn.astype(np.int64).ravel(), deep=True))
    g.SetCells(12, cells)
    keep = []
    for name, values in m.node_fields().items():
        flat = np.ascontiguousarray(values.reshape(len(values), -1))
        keep.append(flat)
        a = numpy_to_vtk(flat, deep=True)
        a.SetName(name)
        g.GetPointData().AddArray(a)
    return g


def settle(nbytes):
    """Writes and frees as much fresh memory as a read takes, so that each implementation starts
    from the same memory: on a virtual machine that hands free memory back to its host, whichever
    ran after the others freed theirs long enough ago would otherwise pay for the host's faults."""
    np.ones(nbytes, dtype=np.uint8)


def medians(impls, rounds, before=None):
    times = {k: [] for k in impls}
    for _ in range(rounds):
        for k, fn in impls.items():
            if before:
                before()
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return {k: statistics.median(v) for k, v in times.items()}


def report(title, t, ref):
    print(title)
    for k, v in t.items():
        print(f"  {k:<34} {v * 1e3:9.1f} ms   {ref}/{k}: {t[ref] / v:.2f}")


def main(n=200, rounds=5):
    import vtk

    m = grid(n)
    g = vtk_grid(m)
    bare = zentra.UMesh(m.coords())
    bare.add_regular_block("HEX8", m.blocks()["HEX8"])
    ours = os.path.join(DIR, f"zentra_nf_{os.getpid()}.vtu")
    ours_bare = os.path.join(DIR, f"zentra_nf_bare_{os.getpid()}.vtu")
    theirs = os.path.join(DIR, f"zentra_nf_vtk_{os.getpid()}.vtu")
    copy = os.path.join(DIR, f"zentra_nf_copy_{os.getpid()}.bin")
    try:
        m.write(ours)
        bare.write(ours_bare)
        size = os.path.getsize(ours)
        same = os.urandom(1 << 20) * (size >> 20) + os.urandom(size & ((1 << 20) - 1))

        def vtk_write():
            w = vtk.vtkXMLUnstructuredGridWriter()
            w.SetInputData(g)
            w.SetFileName(theirs)
            w.SetDataModeToAppended()
            w.SetEncodeAppendedData(False)
            w.SetCompressorTypeToNone()
            w.SetHeaderTypeToUInt64()
            w.Write()

        def plain_write():
            with open(copy, "wb") as f:
                f.write(same)

        def vtk_read():
            r = vtk.vtkXMLUnstructuredGridReader()
            r.SetFileName(ours)
            r.Update()
            return r.GetOutput()

        def plain_read():
            buf = np.empty(size, dtype=np.uint8)
            with open(ours, "rb", buffering=0) as f:
                f.readinto(buf)

        # The floor of a read: the file's bytes into fresh memory as large as the mesh read from it,
        # the rest of which is written too.
        mesh_bytes = (m.coords().nbytes + m.blocks()["HEX8"].nbytes + m.num_cells()["HEX8"] * 8 +
                      sum(v.nbytes for v in m.node_fields().values()))

        def floor_read():
            buf = np.empty(max(mesh_bytes, size), dtype=np.uint8)
            with open(ours, "rb", buffering=0) as f:
                f.readinto(memoryview(buf)[:size])
            buf[size:] = 0

        label = f"{n}^3 HEX8, 3 node fields ({size / 2**20:.0f} MiB .vtu), medians of {rounds} rounds"
        t = medians({"zentra": lambda: m.write(ours), "vtk": vtk_write, "copy of as many bytes": plain_write,
                     "zentra, same grid without node fields": lambda: bare.write(ours_bare)}, rounds)
        report(f"write .vtu {label}:", t, "zentra")
        t = medians({"zentra": lambda: zentra.UMesh.read(ours), "vtk": vtk_read,
                     "plain read of the file's bytes": plain_read,
                     "plain read into the mesh's size": floor_read,
                     "zentra, same grid without node fields": lambda: zentra.UMesh.read(ours_bare)}, rounds,
                    lambda: settle(max(mesh_bytes, size)))
        report(f"read .vtu {label}:", t, "zentra")

        half = sel.bbox([0.0, 0.0, 0.0], [1.0, 1.0, 0.5])
        kept = np.unique(m.select(half).blocks()["HEX8"])
        fields = m.node_fields()
        t = medians({"select, node fields": lambda: m.select(half), "select, bare": lambda: bare.select(half),
                     "gather of the kept rows": lambda: [v[kept] for v in fields.values()]}, rounds)
        report(f"select half of {n}^3 HEX8 (medians of {rounds} rounds):", t, "select, node fields")
    finally:
        for p in (ours, ours_bare, theirs, copy):
            if os.path.exists(p):
                os.remove(p)


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
