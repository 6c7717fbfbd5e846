"""The distributed operations under a real MPI: tests/mpi/dist_checks.py compares each with the
serial operation on the gathered mesh, on 1 to 4 ranks (the last with empty ranks),
tests/mpi/owner_checks.py checks node owners, ghost layers, halo exchanges and unused nodes
against the serial mesh on 1 to 6 ranks, and tests/mpi/msh_checks.py reads Gmsh files in
parallel on 1 to 4 ranks, and tests/mpi/failure_checks.py makes every kind of failure on 2 and 3
ranks, none of which may hang."""

import os
import shutil
import signal
import subprocess
import sys

import pytest

pytest.importorskip("mpi4py")
pytest.importorskip("pymetis")
MPIRUN = shutil.which("mpirun")
HERE = os.path.join(os.path.dirname(__file__), "mpi")
pytestmark = pytest.mark.skipif(MPIRUN is None, reason="mpirun is not installed")


def mpi_env():
    env = dict(os.environ)
    # Open MPI refuses root unless told; CI runs as root.
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT", "1")
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def mpirun(ranks, script, *args, timeout):
    """Runs the script on the ranks; a run still going after timeout seconds is killed whole
    (mpirun and every rank: it has its own session) and fails the test as a hang."""
    env = mpi_env()
    launcher = [MPIRUN, "-n", str(ranks), "--oversubscribe"]
    # Under the sanitizers (scripts/sanitized.sh preloads their runtimes) only the ranks carry them:
    # mpirun is Open MPI's own launcher, whose handling of a rank's MPI_Abort reads freed memory
    # (heap-use-after-free in pmix_server_log_fn), which is not ours to find.
    preload = env.pop("LD_PRELOAD", None)
    if preload:
        launcher += ["-x", f"LD_PRELOAD={preload}"]
    p = subprocess.Popen([*launcher, sys.executable, os.path.join(HERE, script), *args], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        pytest.fail(f"{script} {' '.join(args)} on {ranks} ranks still ran after {timeout} s (a hang):\n"
                    + out[-4000:] + err[-4000:])
    return p.returncode, out, err


# "sparse": the exchanges meant for many ranks (partners alone, point to point) run on few.
@pytest.mark.parametrize("ranks,how", [(1, ()), (2, ()), (3, ()), (4, ()), (3, ("--sparse",))])
def test_distributed_equals_serial(ranks, how):
    code, out, err = mpirun(ranks, "dist_checks.py", *how, timeout=300)
    assert code == 0, out[-4000:] + err[-4000:]
    assert f"{ranks} ranks:" in out and ", 0 failed" in out, out[-4000:]


@pytest.mark.parametrize("ranks,how", [(1, ()), (2, ()), (3, ()), (6, ()), (4, ("--sparse",))])
def test_owners_ghosts_and_halos(ranks, how):
    code, out, err = mpirun(ranks, "owner_checks.py", *how, timeout=300)
    assert code == 0, out[-4000:] + err[-4000:]
    assert f"{ranks} ranks:" in out and ", 0 failed" in out, out[-4000:]


@pytest.mark.parametrize("ranks", [1, 2, 3, 4])
def test_gmsh_file_read_in_parallel(ranks):
    pytest.importorskip("gmsh")
    code, out, err = mpirun(ranks, "msh_checks.py", timeout=300)
    assert code == 0, out[-4000:] + err[-4000:]
    assert f"{ranks} ranks:" in out and ", 0 failed" in out, out[-4000:]


@pytest.mark.parametrize("ranks", [2, 3])
def test_failures_raise_on_every_rank(ranks):
    # Each case has its own watchdog inside; the whole run takes a few seconds.
    code, out, err = mpirun(ranks, "failure_checks.py", "raise", timeout=120)
    assert code == 0 and f"{ranks} ranks: 0 failed" in out, out[-6000:] + err[-4000:]


@pytest.mark.parametrize("ranks", [2, 3])
@pytest.mark.parametrize("mode,call,cause,code", [
    ("interrupt", "DistMesh.boundaries", "stopped by KeyboardInterrupt", 1),
    ("exit", "DistMesh.merge_nodes", "stopped by SystemExit: 3", 3),
    ("lone", "gather", "expected DistMesh, got NoneType, and the other ranks did not meet it in COMM_WORLD", 1),
])
def test_stopped_rank_aborts_with_message(ranks, mode, call, cause, code):
    got, out, err = mpirun(ranks, "failure_checks.py", mode, timeout=60)
    assert "TRIGGER" in out and "NOT ABORTED" not in out, out + err
    assert got == code, (got, out, err)
    assert f"zentra.dist.{call}: rank {ranks - 1} of {ranks}: " in err and cause in err, err
    assert "aborting the communicator" in err, err
