"""Distributed meshes (zentra.dist).

Under bench/run.py: the serial steps beside their peers, on a 100^3 HEX8 grid (1M cells): the
Hilbert partition against METIS's dual-graph partition (pymetis), and reading a 4-piece .pvtu
collection with global ids (merged into one mesh) against VTK's parallel reader (which appends
the pieces without merging).

`python bench/bench_dist.py --weak [ROUNDS]` is the weak-scaling run: 1 and 2 ranks under mpirun
taking turns, each rank starting from its own slab of 1M HEX8 (dist.build_cmesh), then the
pipeline distribute (a Hilbert repartition, no gathering) + boundaries + connected_components +
add_ghost_layers + scatter_forward + write_pvtu; a repartition of slabs cut across the grid's long side, which moves half the cells
on two ranks; and the root distribution of the whole mesh (METIS and Hilbert) for the cells per
second per rank. Each round also runs two independent processes: two ranks each running the
one-rank pipeline on its own (MPI.COMM_SELF), every step started together, no exchange at all.
Their slowdown against one run alone is what sharing the two cores, the memory bandwidth and
the caches costs: the floor of T(2)/T(1). Every rank runs its core calls on one thread
(zentra.set_num_threads(1)), so that two ranks on two cores do the work of two one-rank runs.
Figures are medians over the rounds of the slowest rank's time, beside its processor time
(which a machine busy with other work inflates less); memory is each rank's peak resident size.
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from harness import Workload

import zentra

N = 100  # cells per axis: 1M HEX8
DIR = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()


class Grid:
    def __init__(self):
        axis = np.arange(N + 1, dtype=float)
        self.mesh = zentra.build_cmesh(axis, axis, axis)
        coords, blocks, _ = zentra._zentra._mesh_parts(self.mesh)
        self.coords, self.blocks = coords, blocks
        self.conn = blocks[0][1]


def hilbert(g):
    from zentra.dist import _pieces

    return _pieces._hilbert_parts(g.coords, g.blocks, 2)


def metis(g):
    from zentra.dist import _pieces

    return _pieces._metis_parts(g.mesh, g.coords, g.blocks, 2)


class Collection:
    """A 4-piece collection of the grid with global ids, written by VTK's parallel writer."""

    def __init__(self):
        import vtk

        g = Grid()
        grid = zentra.to_pyvista(g.mesh)
        grid.point_data["GlobalNodeIds"] = np.arange(grid.n_points, dtype=np.int64)
        grid.cell_data["GlobalCellIds"] = np.arange(grid.n_cells, dtype=np.int64)
        self.folder = tempfile.mkdtemp(dir=DIR)
        self.path = os.path.join(self.folder, "c.pvtu")
        extract = vtk.vtkExtractUnstructuredGridPiece()
        extract.SetInputData(grid)
        w = vtk.vtkXMLPUnstructuredGridWriter()
        w.SetFileName(self.path)
        w.SetInputConnection(extract.GetOutputPort())
        w.SetNumberOfPieces(4)
        w.SetStartPiece(0)
        w.SetEndPiece(3)
        w.SetDataModeToAppended()
        w.SetCompressorTypeToNone()
        w.EncodeAppendedDataOff()
        w.Write()
        import atexit

        atexit.register(shutil.rmtree, self.folder, True)


def vtk_read(c):
    import vtk

    r = vtk.vtkXMLPUnstructuredGridReader()
    r.SetFileName(c.path)
    r.Update()
    return r.GetOutput()


WORKLOADS = [
    Workload("partition 1M HEX8 in 2 (Hilbert vs METIS dual graph)", Grid,
             {"zentra hilbert": hilbert, "METIS (our dual graph, pymetis)": metis}, repeat=3),
    Workload("read .pvtu 1M HEX8 in 4 pieces, merged by ids", Collection,
             {"zentra": lambda c: zentra.UMesh.read(c.path), "VTK (appends, no merge)": vtk_read}, repeat=3),
]


# ---------------------------------------------------------------------------------------------
# Weak scaling under MPI


def _peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def rank_job(out_dir, independent=False):
    """One run of the pipeline on every rank; rank 0 prints the figures as JSON. Independent:
    every rank runs the one-rank pipeline on its own (MPI.COMM_SELF), meeting the others only
    between steps, to time each step's work without any exchange."""
    from mpi4py import MPI

    from zentra import dist

    world = MPI.COMM_WORLD
    comm = MPI.COMM_SELF if independent else world
    rank, size = comm.Get_rank(), comm.Get_size()
    # One thread per rank: the ranks themselves fill the cores, and 1 and 2 ranks do equal work per rank.
    zentra.set_num_threads(1)
    axis = np.arange(N + 1, dtype=float)
    z = np.arange(N * size + 1, dtype=float)
    times, cpu = {}, {}

    def step(name, f):
        world.Barrier()
        t0, c0 = time.perf_counter(), time.process_time()
        r = f()
        times[name] = world.allreduce(time.perf_counter() - t0, op=MPI.MAX)
        # Processor time tells the work of a rank apart from waiting for a share of a busy machine.
        cpu[name] = world.allreduce(time.process_time() - c0, op=MPI.MAX)
        return r

    slab = step("build_cmesh", lambda: dist.build_cmesh(comm, axis, axis, z))
    dm = step("distribute (Hilbert repartition)", lambda: dist.distribute(comm, slab, partitioner="hilbert"))
    slab = None
    step("boundaries", dm.boundaries)
    step("connected_components", dm.connected_components)
    ghosts = step("add_ghost_layers(1)", lambda: dist.add_ghost_layers(dm, 1))
    values = np.zeros(len(ghosts.node_ids))
    step("scatter_forward (first: finds partners)", lambda: ghosts.scatter_forward(values))
    step("scatter_forward", lambda: ghosts.scatter_forward(values))
    ghosts = None
    # One collection for the ranks together; one each for independent runs.
    path = os.path.join(out_dir, f"w{size}_{world.Get_rank()}.pvtu" if independent else f"w{size}.pvtu")
    step("write_pvtu", lambda: dist.write_pvtu(comm, dm, path))
    # The ghost layers have no counterpart on one rank (nothing to hold): they are timed apart.
    apart = ("build_cmesh", "add_ghost_layers(1)", "scatter_forward (first: finds partners)", "scatter_forward")
    pipeline = sum(v for k, v in times.items() if k not in apart)
    peaks = world.gather(_peak_mib(), root=0)
    dm = None
    # Slabs cut across the long side of the grid (one rank: a cube, nothing moves): the Hilbert
    # parts halve that side, so with two ranks half of every slab changes rank.
    x = np.arange(N * size + 1, dtype=float)
    across = dist.build_cmesh(comm, x, axis, axis)
    step("repartition moving half the cells", lambda: dist.distribute(comm, across, partitioner="hilbert"))
    across = None
    # Distribution from a whole mesh held by rank 0.
    whole = zentra.build_cmesh(axis, axis, z) if rank == 0 else None
    for part in ("hilbert", "metis"):
        step(f"distribute from root ({part})", lambda: dist.distribute(comm, whole, partitioner=part))
    world.Barrier()
    if world.Get_rank() == 0:
        for f in os.listdir(out_dir):
            os.unlink(os.path.join(out_dir, f))
        print(json.dumps({"times": times, "cpu": cpu, "pipeline": pipeline, "peaks": peaks, "cells_per_rank": N ** 3}))


def weak(rounds):
    mpirun = shutil.which("mpirun")
    env = dict(os.environ)
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT", "1")
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1")
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [here, env.get("PYTHONPATH", "")] if p)
    out_dir = tempfile.mkdtemp(dir=DIR)
    # "pair": two independent processes (two ranks each running the one-rank pipeline on its own,
    # steps started together, no exchange): what sharing the two cores, the memory bandwidth and
    # the caches costs by itself, the floor of T(2)/T(1).
    runs = {1: [], 2: [], "pair": []}
    try:
        for _ in range(rounds):
            for n in (1, 2, "pair"):
                cmd = [mpirun, "-n", "1" if n == 1 else "2", "--oversubscribe", sys.executable,
                       os.path.abspath(__file__), "--rank-job", out_dir] + (["--independent"] if n == "pair" else [])
                r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=1800)
                if r.returncode != 0:
                    raise SystemExit(r.stdout[-2000:] + r.stderr[-2000:])
                runs[n].append(json.loads(r.stdout.strip().splitlines()[-1]))
    finally:
        shutil.rmtree(out_dir, True)
    med = lambda xs: sorted(xs)[len(xs) // 2]  # noqa: E731
    print(f"weak scaling, {N ** 3} HEX8 per rank, medians of {rounds} interleaved rounds (slowest rank);")
    print("  floor: two independent processes (one-rank runs, each step started together) against one alone")
    steps = [k for k in runs[1][0]["times"] if not k.startswith("distribute from root")]

    def row(name, of):
        t1, t2, tp = (med([of(r) for r in runs[n]]) for n in (1, 2, "pair"))
        print(f"  {name:<36} 1 rank {t1:6.3f} s  2 ranks {t2:6.3f} s  T(2)/T(1) {t2 / t1:5.2f}"
              f"   two independent processes {tp:6.3f} s, floor {tp / t1:5.2f}, ours {t2 / tp:5.2f}")

    for name in steps:
        row(name, lambda r: r["times"][name])
    work = [k for k in steps if k not in ("build_cmesh", "repartition moving half the cells", "add_ghost_layers(1)",
                                          "scatter_forward (first: finds partners)", "scatter_forward")]
    row("pipeline (no ghost layers)", lambda r: r["pipeline"])
    print("  processor time (less inflated by other work on the machine):")
    for name in steps:
        row(name, lambda r: r["cpu"][name])
    row("pipeline", lambda r: sum(r["cpu"][k] for k in work))
    for n in (2, "pair"):
        p = [med([r["peaks"][k] for r in runs[n]]) for k in range(2)]
        label = "2 ranks" if n == 2 else "two independent processes"
        print(f"  peak memory, {label}: {p[0]:.0f} MiB and {p[1]:.0f} MiB, ratio {p[0] / p[1]:.2f}")
    for n in (1, 2):
        for part in ("hilbert", "metis"):
            t = med([r["times"][f"distribute from root ({part})"] for r in runs[n]])
            cells = N ** 3 * n
            print(f"  distribute from root ({part}), {n} rank(s): {cells / t / n:,.0f} cells/s per rank")
        t = med([r["times"]["distribute (Hilbert repartition)"] for r in runs[n]])
        print(f"  Hilbert repartition, {n} rank(s): {N ** 3 / t:,.0f} cells/s per rank")
        t = med([r["pipeline"] for r in runs[n]])
        print(f"  pipeline, {n} rank(s): {N ** 3 / t:,.0f} cells/s per rank")
    t = med([r["times"]["add_ghost_layers(1)"] for r in runs[2]])
    print(f"  add_ghost_layers(1), 2 ranks: {N ** 3 / t:,.0f} cells/s per rank")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--rank-job"]:
        rank_job(sys.argv[2], sys.argv[3:4] == ["--independent"])
    elif sys.argv[1:2] == ["--weak"]:
        weak(int(sys.argv[2]) if len(sys.argv) > 2 else 5)
    else:
        raise SystemExit("usage: bench_dist.py --weak [ROUNDS]  (the serial workloads run from bench/run.py)")
