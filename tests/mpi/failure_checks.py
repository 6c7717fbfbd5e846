"""Distributed calls that must fail on every rank, never hang; run by tests/test_mpi.py under
`mpirun -n N`.

    failure_checks.py raise      every case in turn, each on a watchdog: all ranks must raise
                                 one and the same InternalError; prints the time each took
    failure_checks.py interrupt  SIGINT on the last rank between two exchanges of boundaries()
    failure_checks.py exit       sys.exit(3) on the last rank inside a local step of merge_nodes()
    failure_checks.py lone       gather(None) on the last rank while the others gather on a
                                 duplicate of COMM_WORLD, which that rank cannot reach

The last three must abort the run with a message (the interrupted rank cannot rejoin an exchange
the others are waiting in); each prints "TRIGGER <time>" just before the fault."""

import math
import os
import signal
import sys
import tempfile
import threading
import time

import numpy as np
from _tally import run_main
from mpi4py import MPI

import zentra
from zentra import dist
from zentra.dist import _exchange, _mesh, _ops

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()
last = size - 1
U64 = np.uint64
# Seconds a case may take before the watchdog stops the run: failing together takes milliseconds.
CASE_LIMIT = 30.0


def hexes():
    return zentra.build_cmesh(np.arange(6.0), np.arange(4.0), np.arange(4.0))


def replaced(dm, **changes):
    """A copy of dm whose attributes on the last rank are then set as given, as a user may."""
    out = dist.DistMesh(comm, dm.local, dm.node_ids, dict(dm.cell_ids), dict(dm.ghosts))
    if rank == last:
        for k, v in changes.items():
            setattr(out, k, v)
    return out


def flat(dm):
    """dm with the last rank's coordinates cut to two columns: a mesh of another space dimension."""
    if rank != last:
        return dm
    coords, blocks, _ = zentra._zentra._mesh_parts(dm.local)
    return dist.DistMesh(comm, zentra._zentra._mesh_from_parts(np.ascontiguousarray(coords[:, :2]), blocks),
                         dm.node_ids, dm.cell_ids, dm.ghosts)


def on_last(bad, good):
    return bad if rank == last else good


def cases(dm, folder):
    t = "HEX8"
    ids, gh = dm.cell_ids[t], dm.ghosts[t]
    path = os.path.join(folder, "bad.pvtu")
    return [
        ("gather(None) on one rank", lambda: dist.gather(on_last(None, dm))),
        ("boundaries, outward on one rank", lambda: dm.boundaries(outward=on_last(True, False))),
        ("boundaries, outward not a bool on one rank", lambda: dm.boundaries(outward=on_last("no", False))),
        ("gather of a UMesh on one rank", lambda: dist.gather(on_last(dm.local, dm))),
        ("gather, root per rank", lambda: dist.gather(dm, root=min(rank, 1))),
        ("gather, root not an int on one rank", lambda: dist.gather(dm, root=on_last("0", 0))),
        ("gather, cell_ids without a type on one rank", lambda: dist.gather(replaced(dm, cell_ids={}))),
        ("distribute, root per rank", lambda: dist.distribute(comm, hexes(), root=min(rank, 1))),
        ("distribute, partitioner per rank", lambda: dist.distribute(comm, hexes(), partitioner=on_last("hilbert", "metis"))),
        ("distribute, no communicator on one rank", lambda: dist.distribute(on_last(None, comm), hexes())),
        ("distribute, DistMesh on one rank", lambda: dist.distribute(comm, on_last(dm, None), partitioner="hilbert")),
        ("distribute of a DistMesh, one rank 2-D", lambda: dist.distribute(comm, flat(dm), partitioner="hilbert")),
        ("distribute of a DistMesh, cell_ids short on one rank",
         lambda: dist.distribute(comm, replaced(dm, cell_ids={t: ids[:-1]}), partitioner="hilbert")),
        ("merge_nodes, one rank 2-D", lambda: flat(dm).merge_nodes()),
        ("merge_nodes, NaN eps on one rank", lambda: dm.merge_nodes(on_last(math.nan, 1e-12))),
        ("merge_nodes, NaN eps", lambda: dm.merge_nodes(math.nan)),
        ("merge_nodes, eps per rank", lambda: dm.merge_nodes(1e-12 * (rank + 1))),
        ("merge_nodes, eps not a number on one rank", lambda: dm.merge_nodes(on_last("x", 1e-12))),
        ("boundaries, cell_ids short on one rank", lambda: replaced(dm, cell_ids={t: ids[:-1]}).boundaries()),
        ("boundaries, node_ids long on one rank",
         lambda: replaced(dm, node_ids=np.append(dm.node_ids, U64(10**6))).boundaries()),
        ("connected_components, ghosts long on one rank",
         lambda: replaced(dm, ghosts={t: np.append(gh, False)}).connected_components()),
        ("connected_components, ghosts of another dtype on one rank",
         lambda: replaced(dm, ghosts={t: gh.astype(np.uint8)}).connected_components()),
        ("write_pvtu, ghosts short on one rank", lambda: dist.write_pvtu(comm, replaced(dm, ghosts={t: gh[:-1]}), path)),
        ("write_pvtu, cell_ids of a type without elements on one rank",
         lambda: dist.write_pvtu(comm, replaced(dm, cell_ids={t: ids, "TET4": ids[:1]}), path)),
        ("write_pvtu, one rank 2-D", lambda: dist.write_pvtu(comm, flat(dm), path)),
        ("build_cmesh, axes per rank", lambda: dist.build_cmesh(comm, np.arange(3.0), np.arange(3.0 + rank))),
        ("read, path not a str on one rank", lambda: dist.read(comm, on_last(5, path))),
        ("another call on one rank", lambda: dm.boundaries() if rank == last else dist.gather(dm)),
    ]


def run_raise(folder):
    dm = dist.distribute(comm, hexes() if rank == 0 else None)
    bad = 0
    for name, call in cases(dm, folder):
        comm.Barrier()
        watchdog = threading.Timer(CASE_LIMIT, lambda n=name: (print(f"TIMEOUT rank {rank}: {n}", flush=True),
                                                              os._exit(2)))
        watchdog.start()
        start = time.perf_counter()
        try:
            call()
            msg = None
        except zentra.InternalError as e:
            msg = str(e)
        took = time.perf_counter() - start
        watchdog.cancel()
        every = comm.gather((msg, took), root=0)
        left = comm.bcast(os.listdir(folder) if rank == 0 else None, root=0)
        if rank == 0:
            msgs = {m for m, _ in every}
            ok = None not in msgs and len(msgs) == 1 and not left
            bad += not ok
            print(f"{'ok' if ok else 'FAILED'} {size} ranks: {name}: all raised in {max(w for _, w in every) * 1e3:.1f} ms"
                  f": {sorted(msgs, key=str)}" + (f", files left: {left}" if left else ""), flush=True)
    return bad


def trigger(note):
    print(f"TRIGGER {time.time():.6f} {note}", flush=True)


def run_interrupt():
    dm = dist.distribute(comm, hexes() if rank == 0 else None)
    if rank == last:
        route = _ops._route

        def interrupted(*args, **kwargs):
            trigger("SIGINT")
            signal.raise_signal(signal.SIGINT)
            return route(*args, **kwargs)

        _ops._route = interrupted
    comm.Barrier()
    dm.boundaries()
    print("NOT ABORTED", flush=True)


def run_exit():
    dm = dist.distribute(comm, hexes() if rank == 0 else None)
    if rank == last:
        def leave(self):
            trigger("sys.exit(3)")
            sys.exit(3)

        _mesh.DistMesh._owned = leave
    comm.Barrier()
    dm.merge_nodes()
    print("NOT ABORTED", flush=True)


def run_lone():
    dm = dist.distribute(comm.Dup(), hexes() if rank == 0 else None)
    _exchange._LONE_WAIT = 2.0
    comm.Barrier()
    if rank == last:
        trigger("gather(None)")
    dist.gather(on_last(None, dm))
    print("NOT ABORTED", flush=True)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "raise"
    if mode == "raise":
        folder = comm.bcast(tempfile.mkdtemp(prefix="zentra_fail_") if rank == 0 else None, root=0)
        bad = run_raise(folder)
        if rank == 0:
            print(f"{size} ranks: {bad} failed")
        return 1 if bad else 0
    {"interrupt": run_interrupt, "exit": run_exit, "lone": run_lone}[mode]()
    return 0


if __name__ == "__main__":
    run_main(main)
