"""Gmsh .msh 4.1 files of a tetrahedral mesh (5 tetrahedra per cube of an N^3 grid; N=60 gives
1.08M) with 20 physical groups: reading and writing, ASCII and binary, zentra against meshio and
against gmsh itself (gmsh.open then getNodes/getElements to read; addNodes/addElements then
gmsh.write to write), and each against the floor: a plain read of the file's bytes, or a plain
write of bytes already made (the peak of that write counts the bytes it is given). Each figure
is the median of ROUNDS interleaved rounds, each run in a fresh process so that its peak resident
memory (above the interpreter with the modules imported and, for a write, the mesh made) is its
own.

    PYTHONPATH=build/dev .venv/bin/python bench/bench_gmsh.py [N] [ROUNDS]
"""

import os
import statistics
import subprocess
import sys
import time

import numpy as np

DIR = "/dev/shm" if os.path.isdir("/dev/shm") else "/tmp"
GROUPS = 20
WORKLOADS: list = []  # a script of its own: bench/run.py has nothing to run here


def tet_mesh(n):
    import zentra
    ax = np.linspace(0.0, 1.0, n + 1)
    grid = zentra.build_cmesh(ax, ax, ax)
    hexes = grid.blocks()["HEX8"]
    split = np.array([[0, 1, 3, 4], [1, 2, 3, 6], [1, 4, 5, 6], [3, 4, 6, 7], [1, 3, 4, 6]])
    tets = hexes[:, split].reshape(-1, 4)
    m = zentra.UMesh(grid.coords())
    m.add_regular_block("TET4", np.ascontiguousarray(tets))
    # Families by slab along x, each its own physical group.
    x = grid.coords()[tets[:, 0], 0]
    fam = np.minimum((x * GROUPS).astype(np.uint64), GROUPS - 1) + 1
    m.set_families("TET4", fam)
    for g in range(1, GROUPS + 1):
        m.set_group("TET4", f"slab{g}", [g])
    return m


def file_of(binary):
    return os.path.join(DIR, f"bench_gmsh_{'bin' if binary else 'ascii'}.msh")


def task(name, binary, m=None):
    """One timed operation; returns seconds. Writers are given the mesh `m`."""
    path = file_of(binary)
    if name == "zentra read":
        import zentra
        t = time.perf_counter()
        zentra.UMesh.read(path)
        return time.perf_counter() - t
    if name == "meshio read":
        import meshio
        t = time.perf_counter()
        meshio.read(path)
        return time.perf_counter() - t
    if name == "gmsh read":
        import gmsh
        gmsh.initialize(interruptible=False)
        gmsh.option.setNumber("General.Terminal", 0)
        t = time.perf_counter()
        gmsh.open(path)
        gmsh.model.mesh.getNodes()
        gmsh.model.mesh.getElements()
        dt = time.perf_counter() - t
        gmsh.finalize()
        return dt
    if name == "bytes read":
        t = time.perf_counter()
        with open(path, "rb") as f:
            f.read()
        return time.perf_counter() - t
    out = os.path.join(DIR, "bench_gmsh_out.msh")
    if name == "bytes write":
        # The floor of a write: the bytes of the file zentra writes, already made, put in a file.
        with open(path, "rb") as f:
            data = f.read()
        t = time.perf_counter()
        with open(out, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        return time.perf_counter() - t
    if name == "zentra write":
        import zentra
        t = time.perf_counter()
        zentra.write_msh(m, out, binary=binary)
        return time.perf_counter() - t
    if name == "meshio write":
        import meshio
        mm = zentra_to_meshio(m)
        t = time.perf_counter()
        meshio.write(out, mm, file_format="gmsh", binary=binary)
        return time.perf_counter() - t
    if name == "gmsh write":
        import gmsh
        gmsh.initialize(interruptible=False)
        gmsh.option.setNumber("General.Terminal", 0)
        coords = m.coords()
        tets = m.blocks()["TET4"]
        fam = m.families()["TET4"]
        t = time.perf_counter()
        gmsh.model.add("m")
        for g in range(1, GROUPS + 1):
            gmsh.model.addDiscreteEntity(3, g)
        gmsh.model.mesh.addNodes(3, 1, np.arange(1, len(coords) + 1), coords.ravel())
        start = 1
        for g in range(1, GROUPS + 1):
            sel = tets[fam == g]
            gmsh.model.mesh.addElementsByType(g, 4, np.arange(start, start + len(sel)), (sel + 1).ravel())
            start += len(sel)
            gmsh.model.addPhysicalGroup(3, [g], name=f"slab{g}")
        gmsh.option.setNumber("Mesh.Binary", int(binary))
        gmsh.write(out)
        dt = time.perf_counter() - t
        gmsh.finalize()
        return dt
    raise ValueError(name)


def zentra_to_meshio(m):
    import zentra
    return zentra.to_meshio(m)


def child(name, binary):
    import meshio  # noqa: F401  (imported before the baseline in every child alike)

    import zentra  # noqa: F401
    try:
        import gmsh  # noqa: F401
    except ImportError:
        pass
    # A writer's mesh is made first: the peak is the write's own.
    m = tet_mesh(int(os.environ["BENCH_N"])) if name.endswith("write") and name != "bytes write" else None
    # The imports' own peak (gmsh's libraries) would hide the task's: the peak is reset first.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = _status("VmRSS")
    dt = task(name, binary, m)
    print(f"{dt} {_status('VmHWM') - base}")


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    raise KeyError(key)


def run(name, binary, n):
    env = dict(os.environ, BENCH_N=str(n))
    r = subprocess.run([sys.executable, __file__, "--child", name, str(int(binary))], env=env,
                       capture_output=True, text=True, check=True)
    dt, peak = r.stdout.split()
    return float(dt), int(peak) / 1024


def main(argv):
    if argv[:1] == ["--child"]:
        child(argv[1], argv[2] == "1")
        return
    n = int(argv[0]) if argv else 60
    rounds = int(argv[1]) if len(argv) > 1 else 5
    import zentra
    m = tet_mesh(n)
    mesh_mb = (m.coords().nbytes + m.blocks()["TET4"].nbytes + m.families()["TET4"].nbytes) / 2**20
    for binary in (False, True):
        zentra.write_msh(m, file_of(binary), binary=binary)
    print(f"{m.num_cells()['TET4']} tetrahedra, {m.num_nodes()} nodes, mesh {mesh_mb:.0f} MB; "
          f"files {os.path.getsize(file_of(False)) / 2**20:.0f} MB ASCII, "
          f"{os.path.getsize(file_of(True)) / 2**20:.0f} MB binary; medians of {rounds} interleaved rounds")
    for kind in ("read", "write"):
        for binary in (False, True):
            names = [f"zentra {kind}", f"meshio {kind}", f"gmsh {kind}", f"bytes {kind}"]
            times = {k: [] for k in names}
            peaks = {k: [] for k in names}
            for _ in range(rounds):
                for k in names:
                    dt, pk = run(k, binary, n)
                    times[k].append(dt)
                    peaks[k].append(pk)
            med = {k: statistics.median(v) for k, v in times.items()}
            enc = "binary" if binary else "ASCII"
            for k in names:
                ratio = "" if k.startswith("zentra") else f"  ({med[k] / med[f'zentra {kind}']:.2f}x zentra's time)"
                print(f"{kind} {enc:6} {k:13} {med[k]:7.2f} s  peak {statistics.median(peaks[k]):6.0f} MB{ratio}")
    for binary in (False, True):
        os.remove(file_of(binary))
    if os.path.exists(os.path.join(DIR, "bench_gmsh_out.msh")):
        os.remove(os.path.join(DIR, "bench_gmsh_out.msh"))


if __name__ == "__main__":
    main(sys.argv[1:])
