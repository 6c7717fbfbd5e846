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

        def Allgather(self, s, r):
            self._tree(self._size(s) * self.Get_size())
            return super().Allgather(s, r)

        def Allgatherv(self, s, r):
            self._tree(self._size(r))  # the whole gathered buffer
            return super().Allgatherv(s, r)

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
    from zentra.dist import _exchange

    zentra.set_num_threads(1)
    # The exchanges as they run on many ranks (partners alone), whatever the few here.
    _exchange._SPARSE_FROM = 1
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

        step("repartition (hilbert)", lambda: dist.distribute(comm, slab, partitioner="hilbert"))
        step("repartition (metis, coarse graph)", lambda: dist.distribute(comm, slab, partitioner="metis"))
        # The other steps on the slabs: each has two neighbours, so that partners beyond them
        # show a choice by hash.
        dm = slab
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
        comm.Barrier()
        if rank == 0:
            os.unlink(path)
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
    print(f"  measured on {RANKS} ranks x {[x * y * z for x, y, z in SIZES]} HEX8 per rank (largest rank); fitted as "
          "k*f(n) + c*P with f(n) = n (volume) or n^(2/3) (interface), whichever fits better")
    n_big, p_big = 1_000_000, 1000
    from scipy.optimize import nnls

    for s in STEPS:
        ns, ps, y, partners, dense = [], [], [], [], False
        for run in runs:
            ns.append(run["n"])
            ps.append(run["P"])
            y.append(max(r[s][0] for r in run["ranks"]))
            partners.append((run["P"], max(r[s][1] for r in run["ranks"])))
            dense |= any(r[s][2] for r in run["ranks"])
        n, p, yy = np.array(ns, float), np.array(ps, float), np.maximum(np.array(y, float), 1.0)
        best = None
        for kind, f in (("volume", n), ("interface", n ** (2 / 3))):
            a = np.stack([f, p], axis=1)
            scale = a.max(axis=0)
            # Relative errors: the small runs count as much as the large ones.
            coef = nnls(a / scale / yy[:, None], np.ones(len(yy)))[0] / scale
            err = float(np.max(np.abs(a @ coef - yy) / yy))
            if best is None or err < best[0]:
                best = (err, kind, coef)
        err, kind, coef = best
        big = (n_big if kind == "volume" else n_big ** (2 / 3)) * coef[0] + p_big * coef[1]
        # A bound that no fit can talk down: the most bytes per cell of any run, for every cell.
        bound = float(max(yy / n)) * n_big
        top_p = max(ps)
        # Partners: every other rank on the most ranks measured, where each has two neighbours,
        # means the step talks to every rank.
        everyone = all(k >= q - 1 for q, k in partners if q == top_p)
        most_partners = max(k for q, k in partners if q == top_p)
        at_big = f"~{p_big - 1} (hash)" if everyone else f"~{most_partners}"
        flag = []
        if max(big, bound) > 2e9:
            flag.append("ABOVE 2 GB")
        if dense:
            flag.append(f"O(P) counts: {8 * p_big} B")
        print(f"  {s:<34} {big / 2**20:7.1f} MiB per rank at 1000 x 1M ({kind}: {coef[0]:.1f} B x f(n) + "
              f"{coef[1]:.0f} B x P; fit within {100 * err:.0f}%), at most {bound / 2**20:.0f} MiB "
              f"({bound / n_big:.0f} B per cell), partners {at_big}  {'; '.join(flag)}")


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
