"""zentra.dist without a root: memory per rank and throughput, under mpirun.

`python bench/bench_dist_scale.py [ROUNDS [MODES]]` runs (MODES: a comma-separated subset of
read,msh,views,root,calls,throughput,merge; all by default), ROUNDS times each (medians printed; the
configurations take turns within a round):
- read: one .vtu of 2M HEX8 read with zentra.dist.read (cell ranges, then METIS on the coarse
  graph) on 2 and 4 ranks: each rank's peak resident memory, the root's against the largest of
  the others';
- msh: the same mesh as one binary Gmsh 4.1 file, read the same way (element ranges, node tags
  found by rendezvous);
- views: that file with a node field of 3 components and a cell field (the measure) as data views ($NodeData,
  $ElementData), each rank reading a share of each view's rows;
- root: the same mesh read whole on rank 0 and split by distribute(..., partitioner="metis"), the
  root's peak against the others' (the wall the two reads above take away);
- calls: the other calls on that mesh once read (repartitions, boundaries, connected_components,
  merge_nodes, add_ghost_layers, write_pvtu), each rank's peak during each call, the root's
  against the largest of the others';
- throughput: a distributed mesh of 250k HEX8 per rank (slabs) repartitioned with METIS on the
  coarse graph on 2, 4 and 6 ranks: cells per second per rank, of a process's second call (its
  first, which also loads METIS and warms the allocator, beside it);
- merge: merge_nodes on 1M nodes serially and on 1M nodes per rank over 2 ranks: the peak memory
  above the mesh per node (a rank's per local node), on a grid (nothing merged) and on slabs whose
  shared faces' nodes are there twice (merged).
On a 2-core machine the runs above 2 ranks are oversubscribed: their times are not scaling
figures, and the memory figures are what they are.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

DIR = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()


def _rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024
    return 0.0


def _reset_peak():
    # Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def job(mode, path):
    from mpi4py import MPI

    import zentra
    from zentra import dist

    zentra.set_num_threads(1)
    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    out = {}
    if mode in ("read", "msh", "views"):
        if mode != "read":
            path = path[:-len(".vtu")] + ("_views" if mode == "views" else "") + ".msh"
        comm.Barrier()
        t0 = time.perf_counter()
        dm = dist.read(comm, path, partitioner="metis")
        t = comm.allreduce(time.perf_counter() - t0, op=MPI.MAX)
        cells = comm.allreduce(len(dm.cell_ids["HEX8"]), op=MPI.SUM)
        out = {"peaks": comm.gather(_rss("VmHWM"), root=0), "time": t, "cells": cells}
    elif mode == "root":
        whole = zentra.UMesh.read(path) if rank == 0 else None
        comm.Barrier()
        t0 = time.perf_counter()
        dm = dist.distribute(comm, whole, partitioner="metis")
        t = comm.allreduce(time.perf_counter() - t0, op=MPI.MAX)
        cells = comm.allreduce(len(dm.cell_ids["HEX8"]), op=MPI.SUM)
        out = {"peaks": comm.gather(_rss("VmHWM"), root=0), "time": t, "cells": cells}
    elif mode == "throughput":
        n = 250_000
        side = int(round(n ** (1 / 3)))
        ax = np.arange(side + 1.0)
        times = []
        for _ in range(2):
            slab = dist.build_cmesh(comm, ax, ax, np.arange(side * size + 1.0))
            comm.Barrier()
            t0 = time.perf_counter()
            dist.distribute(comm, slab, partitioner="metis")
            times.append(comm.allreduce(time.perf_counter() - t0, op=MPI.MAX))
        out = {"time": times[1], "first": times[0], "cells_per_rank": side ** 3}
    elif mode == "merge":
        ax = np.arange(101.0)
        if size == 1:
            m = zentra.build_cmesh(ax, ax, ax)
            nodes = len(m.coords())
            base = _rss("VmRSS")
            _reset_peak()
            m.merge_nodes(1e-9)
            extra = _rss("VmHWM") - base
            out = {"per_node": [extra * 2**20 / nodes]}
        else:
            # About 1M nodes per rank, as in the serial run.
            dm = dist.build_cmesh(comm, ax, ax, np.arange(100.0 * size + 1))
            nodes = len(dm.node_ids)
            base = _rss("VmRSS")
            _reset_peak()
            dm.merge_nodes(1e-9)
            extra = _rss("VmHWM") - base
            out = {"per_node": comm.gather(extra * 2**20 / nodes, root=0)}
    elif mode == "calls":
        # Every call on a mesh already spread (read by ranges): each rank's peak during the call,
        # the peak reset before each.
        dm = dist.read(comm, path, partitioner="metis")
        calls = {"repartition (metis)": lambda: dist.distribute(comm, dm, partitioner="metis"),
                 "repartition (hilbert)": lambda: dist.distribute(comm, dm, partitioner="hilbert"),
                 "boundaries": dm.boundaries, "connected_components": dm.connected_components,
                 "merge_nodes": lambda: dm.merge_nodes(1e-9), "add_ghost_layers(1)": lambda: dist.add_ghost_layers(dm, 1),
                 "write_pvtu": lambda: dist.write_pvtu(comm, dm, os.path.join(os.path.dirname(path), "calls.pvtu"))}
        out = {"calls": {}}
        for name, call in calls.items():
            comm.Barrier()
            _reset_peak()
            r = call()
            del r
            peaks = comm.gather(_rss("VmHWM"), root=0)
            out["calls"][name] = peaks
    elif mode == "merge_dup":
        # Slabs of 1M nodes whose shared faces' nodes are there twice, under distinct ids: the
        # merge renumbers them.
        ax = np.arange(101.0)

        def slab(r):
            return zentra.build_cmesh(ax, ax, np.arange(100.0 * r, 100.0 * (r + 1) + 1))

        if size == 1:
            a, b = slab(0), slab(1)
            m = zentra.UMesh(np.concatenate([a.coords(), b.coords()]))
            m.add_regular_block("HEX8", np.concatenate([a.blocks()["HEX8"], b.blocks()["HEX8"] + len(a.coords())]))
            del a, b
            nodes = len(m.coords())
            base = _rss("VmRSS")
            _reset_peak()
            m.merge_nodes(1e-9)
            out = {"per_node": [(_rss("VmHWM") - base) * 2**20 / nodes]}
        else:
            m = slab(rank)
            nodes = len(m.coords())
            cells = len(m.blocks()["HEX8"])
            dm = dist.DistMesh(comm, m, (np.arange(nodes) + rank * nodes).astype(np.uint64),
                               {"HEX8": (np.arange(cells) + rank * cells).astype(np.uint64)})
            dm.merge_nodes(1e-9)  # the node owners of a mesh made by hand are found once, not measured
            base = _rss("VmRSS")
            _reset_peak()
            dm.merge_nodes(1e-9)
            out = {"per_node": comm.gather((_rss("VmHWM") - base) * 2**20 / nodes, root=0)}
    if rank == 0:
        print(json.dumps(out))


def run(rounds, modes):
    mpirun = shutil.which("mpirun")
    env = dict(os.environ)
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT", "1")
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1")
    folder = tempfile.mkdtemp(dir=DIR)
    path = os.path.join(folder, "m.vtu")
    import zentra

    side = 126  # 2,000,376 HEX8
    ax = np.arange(side + 1.0)
    grid = zentra.build_cmesh(ax, ax, ax)
    grid.write(path)
    zentra.write_msh(grid, path[:-len(".vtu")] + ".msh", version="4.1", binary=True)
    if "views" in modes:
        grid.add_node_field("velocity", grid.coords() * 0.5)
        grid.measure_update()
        zentra.write_msh(grid, path[:-len(".vtu")] + "_views.msh", version="4.1", binary=True)
    del grid
    # "merge" runs both merge cases, serially and on 2 ranks.
    modes = [x for m in modes for x in (("merge", "merge_dup") if m == "merge" else (m,))]
    configs = [(m, p) for m in modes
               for p in ((1, 2) if m.startswith("merge") else (2, 4, 6) if m == "throughput" else (2, 4))]
    got = {c: [] for c in configs}
    try:
        for _ in range(rounds):
            for mode, p in configs:
                r = subprocess.run([mpirun, "-n", str(p), "--oversubscribe", sys.executable, os.path.abspath(__file__),
                                    "--job", mode, path], env=env, capture_output=True, text=True, timeout=3600)
                if r.returncode:
                    raise SystemExit(r.stdout[-3000:] + r.stderr[-3000:])
                got[(mode, p)].append(json.loads(r.stdout.strip().splitlines()[-1]))
    finally:
        shutil.rmtree(folder, True)
    med = lambda xs: sorted(xs)[len(xs) // 2]  # noqa: E731
    print(f"zentra.dist without a root, medians of {rounds} interleaved rounds (2-core machine: runs above 2 ranks "
          "are oversubscribed)")
    what = {"read": "dist.read of a .vtu", "msh": "dist.read of a binary .msh",
            "views": "dist.read of a binary .msh with two data views", "root": "distribute(metis) from rank 0"}
    for mode in [m for m in ("read", "msh", "views", "root") if m in modes]:
        for p in (2, 4):
            runs = got[(mode, p)]
            peaks = [med([r["peaks"][k] for r in runs]) for k in range(p)]
            t = med([r["time"] for r in runs])
            cells = runs[0]["cells"]
            print(f"  {what[mode]}, 2M HEX8 on {p} ranks: peak MiB per rank {[round(x) for x in peaks]}, root / "
                  f"largest other {peaks[0] / max(peaks[1:]):.2f}; {cells / t / p:,.0f} cells/s per rank"
                  f"{' (oversubscribed)' if p > 2 else ''}")
    for p in (2, 4) if "calls" in modes else ():
        runs = got[("calls", p)]
        for name in runs[0]["calls"]:
            peaks = [med([r["calls"][name][k] for r in runs]) for k in range(p)]
            print(f"  {name}, 2M HEX8 on {p} ranks: peak MiB per rank {[round(x) for x in peaks]}, root / largest other "
                  f"{peaks[0] / max(peaks[1:]):.2f}{' (oversubscribed)' if p > 2 else ''}")
    for p in (2, 4, 6) if "throughput" in modes else ():
        runs = got[("throughput", p)]
        t, first = med([r["time"] for r in runs]), med([r["first"] for r in runs])
        n = runs[0]["cells_per_rank"]
        print(f"  repartition with METIS on the coarse graph, {n:,} HEX8 per rank, P={p}: {n / t:,.0f} cells/s per rank"
              f" (the process's first call, loading the libraries: {n / first:,.0f}){' (oversubscribed)' if p > 2 else ''}")
    for mode, what in (("merge", "no node merged"), ("merge_dup", "the shared faces' duplicates merged")):
        if mode not in modes:
            continue
        serial = med([r["per_node"][0] for r in got[(mode, 1)]])
        ranks = [med([r["per_node"][k] for r in got[(mode, 2)]]) for k in range(2)]
        print(f"  merge_nodes peak above the mesh ({what}): serial {serial:.0f} B per node, 2 ranks {max(ranks):.0f} B "
              f"per local node ({max(ranks) / serial:.2f}x)")

if __name__ == "__main__":
    if sys.argv[1:2] == ["--job"]:
        job(sys.argv[2], sys.argv[3])
    else:
        run(int(sys.argv[1]) if len(sys.argv) > 1 else 5,
            sys.argv[2].split(",") if len(sys.argv) > 2 else ["read", "msh", "views", "root", "calls", "throughput", "merge"])
