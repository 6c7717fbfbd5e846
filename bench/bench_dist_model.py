"""The road to 10^9 cells: what each step of zentra.dist sends, measured and extrapolated.

`python bench/bench_dist_model.py` runs the steps under mpirun on 2 to 6 ranks (oversubscribed on
a small machine: only counts are taken here, no timings) through a counting communicator, which
records per rank and step the bytes each rank sends (all-to-alls by their counts, point-to-point
messages, and its share of the reductions and gathers) and the ranks it sends to. Each step's
bytes per rank are then fitted as a*n + b*n^(2/3) + c*P + d (n cells per rank, n^(2/3) the size of
a piece's interface, P ranks) by least squares over the runs, the fit is checked against every
run, and the model prints each step's bytes and partners per rank at 1,000 ranks x 1M cells.
Partners of a step that routes by hash (a rendezvous at the rank chosen from an id) grow with P;
a step that exchanges counts with every rank (an all-to-all of P integers) holds O(P) memory:
both are flagged.

Also `--quality`: the cut of METIS on the coarse graph against METIS on the whole dual graph."""

import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile

import numpy as np

SIZES = [(12, 12, 12), (20, 20, 20), (28, 28, 28)]  # cells per rank: slabs of these
RANKS = [2, 3, 4, 6]
STEPS = ["repartition (hilbert)", "repartition (metis, coarse graph)", "add_ghost_layers(1)", "scatter_forward",
         "boundaries", "connected_components", "merge_nodes", "read .vtu by ranges"]


def counting_comm(base):
    """A communicator that counts what this rank sends, per step."""
    from mpi4py import MPI

    class Counting(MPI.Intracomm):
        step = "setup"
        sent: dict = {}
        to: dict = {}
        dense: dict = {}

        def _note(self, nbytes, dests):
            s = Counting.step
            Counting.sent[s] = Counting.sent.get(s, 0) + int(nbytes)
            Counting.to.setdefault(s, set()).update(int(d) for d in dests if d != self.Get_rank())

        def _tree(self, nbytes):
            # A reduction or broadcast: about log2(P) messages of the buffer per rank.
            p = self.Get_size()
            hops = max(1, int(np.ceil(np.log2(max(p, 2)))))
            self._note(nbytes * hops, [])

        @staticmethod
        def _size(buf):
            if isinstance(buf, (list, tuple)):
                buf = buf[0]
            return np.asarray(buf).nbytes if buf is not None and not isinstance(buf, type(MPI.IN_PLACE)) else 0

        def Alltoallv(self, s, r):
            counts = np.asarray(s[1])
            self._note(int(counts.sum()), np.flatnonzero(counts))
            return super().Alltoallv(s, r)

        def Ialltoallv(self, s, r):
            counts = np.asarray(s[1])
            self._note(int(counts.sum()), np.flatnonzero(counts))
            return super().Ialltoallv(s, r)

        def Alltoall(self, s, r):
            # Counts for every rank: O(P) memory whatever is sent.
            Counting.dense[Counting.step] = True
            self._note(self._size(s), range(self.Get_size()))
            return super().Alltoall(s, r)

        def Send(self, buf, dest, tag=0):
            self._note(self._size(buf), [dest])
            return super().Send(buf, dest, tag)

        def Isend(self, buf, dest, tag=0):
            self._note(self._size(buf), [dest])
            return super().Isend(buf, dest, tag)

        def send(self, obj, dest, tag=0):
            self._note(len(pickle.dumps(obj, protocol=5)), [dest])
            return super().send(obj, dest, tag)

        def issend(self, obj, dest, tag=0):
            self._note(len(pickle.dumps(obj, protocol=5)), [dest])
            return super().issend(obj, dest, tag)

        def Allreduce(self, s, r=None, op=MPI.SUM):
            self._tree(self._size(r if s is MPI.IN_PLACE else s))
            return super().Allreduce(s, r, op)

        def allreduce(self, obj, op=MPI.SUM):
            self._tree(16)
            return super().allreduce(obj, op)

        def Iallreduce(self, s, r=None, op=MPI.SUM):
            self._tree(self._size(r if s is MPI.IN_PLACE else s))
            return super().Iallreduce(s, r, op)

        def Exscan(self, s, r, op=MPI.SUM):
            self._tree(self._size(s))
            return super().Exscan(s, r, op)

        def bcast(self, obj, root=0):
            self._tree(len(pickle.dumps(obj, protocol=5)) if self.Get_rank() == root else 0)
            return super().bcast(obj, root)

        def allgather(self, obj):
            self._tree(len(pickle.dumps(obj, protocol=5)) * self.Get_size())
            return super().allgather(obj)

        def gather(self, obj, root=0):
            self._note(len(pickle.dumps(obj, protocol=5)), [root])
            return super().gather(obj, root)

        def Gatherv(self, s, r, root=0):
            self._note(self._size(s), [root])
            return super().Gatherv(s, r, root)

        def Scatterv(self, s, r, root=0):
            if self.Get_rank() == root and s is not None:
                self._note(self._size(s), range(self.Get_size()))
            return super().Scatterv(s, r, root)

    return Counting(base.Dup())


def rank_job(out):
    from mpi4py import MPI

    import zentra
    from zentra import dist

    zentra.set_num_threads(1)
    world = MPI.COMM_WORLD
    comm = counting_comm(world)
    cls = type(comm)
    rank, size = comm.Get_rank(), comm.Get_size()
    results = []
    folder = comm.bcast(tempfile.mkdtemp() if rank == 0 else None)
    for nx, ny, nz in SIZES:
        # Slabs across the long side: a repartition moves most cells.
        x = np.arange(nx * size + 1, dtype=float)
        slab = dist.build_cmesh(comm, np.arange(ny + 1.0), np.arange(nz + 1.0), x)
        cells = nx * ny * nz
        cls.sent, cls.to, cls.dense = {}, {}, {}

        def step(name, f):
            cls.step = name
            out_ = f()
            cls.step = "between"
            return out_

        dm = step("repartition (hilbert)", lambda: dist.distribute(comm, slab, partitioner="hilbert"))
        step("repartition (metis, coarse graph)", lambda: dist.distribute(comm, slab, partitioner="metis"))
        g = step("add_ghost_layers(1)", lambda: dist.add_ghost_layers(dm, 1))
        g.scatter_forward(np.zeros(len(g.node_ids)))  # the partners are found once, not counted here
        step("scatter_forward", lambda: g.scatter_forward(np.zeros(len(g.node_ids))))
        step("boundaries", dm.boundaries)
        step("connected_components", dm.connected_components)
        step("merge_nodes", lambda: dm.merge_nodes(1e-9))
        path = os.path.join(folder, f"m{cells}.vtu")
        whole = dist.gather(dm)
        if rank == 0:
            whole.write(path)
        comm.Barrier()
        step("read .vtu by ranges", lambda: dist.read(comm, path, partitioner="hilbert"))
        mine = {s: (cls.sent.get(s, 0), len(cls.to.get(s, ())), bool(cls.dense.get(s, False))) for s in STEPS}
        every = world.gather(mine, root=0)
        if rank == 0:
            results.append({"P": size, "n": cells, "ranks": every})
    if rank == 0:
        shutil.rmtree(folder, True)
        with open(out, "w") as f:
            json.dump(results, f)


def model():
    mpirun = shutil.which("mpirun")
    env = dict(os.environ)
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT", "1")
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1")
    runs = []
    for p in RANKS:
        with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as t:
            out = t.name
        r = subprocess.run([mpirun, "-n", str(p), "--oversubscribe", sys.executable, os.path.abspath(__file__),
                            "--rank-job", out], env=env, capture_output=True, text=True, timeout=3600)
        if r.returncode:
            raise SystemExit(r.stdout[-3000:] + r.stderr[-3000:])
        with open(out) as f:
            runs += json.load(f)
        os.unlink(out)
    print("zentra.dist: bytes sent and partners per rank per step (counting communicator, oversubscribed runs)")
    print(f"  measured on {RANKS} ranks x {[a * b * c for a, b, c in SIZES]} HEX8 per rank; "
          "fit bytes = a*n + b*n^(2/3) + c*P + d (largest rank)")
    n_big, p_big = 1_000_000, 1000
    for s in STEPS:
        rows, y, partners, dense = [], [], [], False
        for run in runs:
            n, p = run["n"], run["P"]
            most = max(r[s][0] for r in run["ranks"])
            rows.append([n, n ** (2 / 3), p, 1.0])
            y.append(most)
            partners.append((p, max(r[s][1] for r in run["ranks"])))
            dense |= any(r[s][2] for r in run["ranks"])
        a = np.array(rows)
        from scipy.optimize import nnls

        # Non-negative terms: no step sends less as the mesh or the ranks grow.
        scale = a.max(axis=0)
        coef = nnls(a / scale, np.array(y, dtype=float))[0] / scale
        fit = a @ coef
        err = float(np.max(np.abs(fit - y) / np.maximum(y, 1)))
        predicted = float(np.array([n_big, n_big ** (2 / 3), p_big, 1.0]) @ coef)
        # Partners: all the others on the most ranks measured means the step talks to every rank
        # (slabs in a row: a neighbour exchange has two partners).
        top_p = max(p for p, _ in partners)
        everyone = all(k >= p - 1 for p, k in partners if p == top_p)
        per_cell = y[-1] / rows[-1][0]
        most_partners = max(k for _, k in partners)
        at_big = f"~{p_big - 1} (grows with P)" if everyone else f"~{most_partners}"
        flag = []
        if predicted > 2e9:
            flag.append("ABOVE 2 GB")
        if dense:
            flag.append("O(P) counts (8 bytes per rank)")
        if everyone:
            flag.append("partners by hash: O(P)")
        print(f"  {s:<34} {predicted / 2**20:8.1f} MiB per rank at 1000 x 1M, partners {at_big:<18} "
              f"(fit within {100 * err:.0f}% of the runs; measured {per_cell:.0f} B per cell at n={rows[-1][0]:.0f}, "
              f"P={runs[-1]['P']}; a={coef[0]:.0f} b={coef[1]:.0f} c={coef[2]:.0f})  {'; '.join(flag)}")


def quality():
    """The edge cut (faces between parts) of the coarse-graph METIS against METIS on the whole
    dual graph, and their largest load over the even share."""
    import zentra
    from zentra.dist import _pieces

    n = 100
    ax = np.arange(n + 1.0)
    mesh = zentra.build_cmesh(ax, ax, ax)
    offsets, adjacent = zentra._zentra._dual_graph(mesh, 3, 2)
    src = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets.astype(np.int64)))
    coords, blocks, _ = zentra._zentra._mesh_parts(mesh)

    def cut(part):
        return int((part[src] != part[adjacent.astype(np.int64)]).sum() // 2)

    print(f"partition quality, {n ** 3} HEX8 (faces cut, largest part over an even share):")
    for p in (4, 16, 64):
        whole = _pieces._metis_parts(mesh, coords, blocks, p)[0]
        hilbert = _pieces._hilbert_parts(coords, blocks, p)[0]
        print(f"  P={p:<3} METIS whole graph {cut(whole):>8}  ({np.bincount(whole).max() * p / len(whole):.3f})   "
              f"Hilbert {cut(hilbert):>8}  ({np.bincount(hilbert).max() * p / len(hilbert):.3f})")
    print("  coarse-graph METIS: run `mpirun -n P python bench/bench_dist_model.py --coarse-cut` (P ranks)")


def coarse_cut():
    from mpi4py import MPI

    import zentra
    from zentra import dist

    comm = MPI.COMM_WORLD
    rank, p = comm.Get_rank(), comm.Get_size()
    n = 100
    ax = np.arange(n + 1.0)
    slab = dist.build_cmesh(comm, ax, ax, ax)
    dm = dist.distribute(comm, slab, partitioner="metis")
    parts = comm.gather(dm.cell_ids["HEX8"], root=0)
    if rank == 0:
        part = np.empty(n ** 3, dtype=np.int64)
        for r, ids in enumerate(parts):
            part[ids.astype(np.int64)] = r
        mesh = zentra.build_cmesh(ax, ax, ax)
        offsets, adjacent = zentra._zentra._dual_graph(mesh, 3, 2)
        src = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets.astype(np.int64)))
        c = int((part[src] != part[adjacent.astype(np.int64)]).sum() // 2)
        print(f"  P={p:<3} coarse-graph METIS {c:>8}  ({np.bincount(part).max() * p / len(part):.3f})")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--rank-job"]:
        rank_job(sys.argv[2])
    elif sys.argv[1:2] == ["--quality"]:
        quality()
    elif sys.argv[1:2] == ["--coarse-cut"]:
        coarse_cut()
    else:
        model()
