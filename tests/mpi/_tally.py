"""What the MPI check scripts share: counting checks and their failures, the report on rank 0,
and running main so that an exception on one rank aborts every rank rather than leaving the
others waiting in a collective."""

import sys
import traceback

from mpi4py import MPI

import zentra

comm = MPI.COMM_WORLD
failures = []
count = 0


def check(ok, what):
    global count
    count += 1
    if not ok:
        failures.append(what)


def agreed(call):
    """The call fails on every rank with one and the same InternalError."""
    try:
        call()
        msg = None
    except zentra.InternalError as e:
        msg = str(e)
    every = comm.allgather(msg)
    return every[0] is not None and all(m == every[0] for m in every)


def report():
    """Every rank's failures printed on rank 0; the script's exit status there."""
    every = comm.gather(failures, root=0)
    if comm.Get_rank() != 0:
        return 0
    bad = [f for fs in every for f in fs]
    for f in bad:
        print("FAILED", f)
    print(f"{comm.Get_size()} ranks: {count} checks, {len(bad)} failed")
    return 1 if bad else 0


def run_main(main):
    """Runs main; with --sparse on the command line, the exchanges that switch to talking with
    their partners alone on many ranks do so on any number."""
    if "--sparse" in sys.argv[1:]:
        from zentra.dist import _exchange

        _exchange._SPARSE_FROM = 1
    try:
        code = main()
    except BaseException:
        traceback.print_exc()
        sys.stdout.flush()
        comm.Abort(1)
    sys.exit(code)
