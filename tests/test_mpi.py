"""The distributed operations under a real MPI: tests/mpi/dist_checks.py compares each with the
serial operation on the gathered mesh, on 1 to 4 ranks (the last with empty ranks)."""

import os
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("mpi4py")
pytest.importorskip("pymetis")
MPIRUN = shutil.which("mpirun")
SCRIPT = os.path.join(os.path.dirname(__file__), "mpi", "dist_checks.py")


def mpi_env():
    env = dict(os.environ)
    # Open MPI refuses root unless told; CI runs as root.
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT", "1")
    env.setdefault("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


@pytest.mark.skipif(MPIRUN is None, reason="mpirun is not installed")
@pytest.mark.parametrize("ranks", [1, 2, 3, 4])
def test_distributed_equals_serial(ranks):
    r = subprocess.run([MPIRUN, "-n", str(ranks), "--oversubscribe", sys.executable, SCRIPT], env=mpi_env(),
                       capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr[-4000:]
    assert f"{ranks} ranks:" in r.stdout and ", 0 failed" in r.stdout, r.stdout[-4000:]
