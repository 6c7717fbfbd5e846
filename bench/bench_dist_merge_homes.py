"""How evenly merge_nodes spreads the nodes it settles across ranks, for a mesh that fills little
of its box: a beam along the diagonal of a cube, every element with nodes of its own. Prints the
rows each rank receives in the largest exchange of the merge, with the homes cut from a sample of
the nodes' Morton keys (what merge_nodes does) and, for comparison, with the key range of the
whole box cut evenly.

    mpirun -n 4 --oversubscribe .venv/bin/python bench/bench_dist_merge_homes.py
"""

import os
import sys

import numpy as np

WORKLOADS: list = []  # a script of its own, under mpirun: bench/run.py has nothing to run here


def beam(cells=192):
    # The MPI checks' mesh (they check the merge against the serial one), larger.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mpi"))
    from dist_checks import diagonal_beam

    return diagonal_beam(cells)


def received(comm, m, even_cut):
    import zentra.dist as zd
    from zentra.dist import _ops
    sizes = []
    real_route, real_split, real_keys = _ops._route, _ops._key_splitters, _ops._morton_keys
    box = {}

    def route(c, dest, payload, *a, **k):
        r = real_route(c, dest, payload, *a, **k)
        sizes.append(len(r[0]))
        return r

    def keys(cells, top):
        k, kmax = real_keys(cells, top)
        box["kmax"] = kmax
        return k, kmax

    def splitters(c, k, size):
        real_split(c, k, size)
        return np.ceil(np.arange(1, size) * (box["kmax"] + 1) / size).astype(np.int64)

    _ops._route, _ops._morton_keys = route, keys
    if even_cut:
        _ops._key_splitters = splitters
    try:
        dm = zd.distribute(comm, m)
        sizes.clear()
        dm.merge_nodes(1e-9)
    finally:
        _ops._route, _ops._key_splitters, _ops._morton_keys = real_route, real_split, real_keys
    return max(sizes, default=0)


def main():
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    m = beam() if comm.rank == 0 else None
    for name, even in (("sampled splitters", False), ("even cut of the box", True)):
        per = comm.gather(received(comm, m, even), root=0)
        if comm.rank == 0:
            print(f"{name:20s} rows per rank {per}  max/mean {max(per) / (sum(per) / len(per)):.2f}")


if __name__ == "__main__":
    main()
