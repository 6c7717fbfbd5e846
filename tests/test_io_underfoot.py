"""Files changed by another process while UMesh.read reads them: every read gives a mesh or an
InternalError, and the reading interpreter survives (a mapped file truncated underfoot would
kill it with SIGBUS)."""

import os
import random
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import zentra

READ_SECONDS = 1.0

READER = textwrap.dedent("""
    import sys, time
    import zentra
    path, seconds = sys.argv[1], float(sys.argv[2])
    meshes = errors = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            zentra.UMesh.read(path)
            meshes += 1
        except zentra.InternalError:
            errors += 1
    print(meshes, errors)
""")


def grid(n, shift):
    ax = np.linspace(0.0, 1.0, n + 1)
    m = zentra.build_cmesh(ax + shift, ax, ax)
    return m


def file_bytes(tmp_path, ext, mesh, name):
    p = tmp_path / f"{name}.{ext}"
    mesh.write(str(p))
    return p.read_bytes()


def mutate(path, old, new, until):
    """Truncates, extends and rewrites the file in place, in turns, until the time is up."""
    rng = random.Random(7)
    ops = 0
    while time.monotonic() < until:
        kind = ops % 5
        if kind == 0:
            os.truncate(path, rng.randrange(len(old) + 1))
        elif kind == 1:
            with open(path, "ab") as f:
                f.write(os.urandom(rng.randrange(1, 1 << 16)))
        elif kind in (2, 3):
            # In place, without truncating first: a reader can meet both contents at once.
            with open(path, "r+b") as f:
                f.write(new if kind == 2 else old)
        else:
            with open(path, "wb") as f:
                f.write(old)
        ops += 1
        time.sleep(rng.random() * 0.002)
    return ops


@pytest.mark.parametrize("ext", ["vtu", "vtk", "json"])
def test_reads_survive_a_file_changing_underfoot(tmp_path, ext):
    size = 40 if ext == "json" else 60
    old = file_bytes(tmp_path, ext, grid(size, 0.0), "old")
    new = file_bytes(tmp_path, ext, grid(size, 0.5), "new")
    path = tmp_path / f"mesh.{ext}"
    path.write_bytes(old)
    reader = subprocess.Popen([sys.executable, "-c", READER, str(path), str(READ_SECONDS)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    ops = mutate(str(path), old, new, time.monotonic() + READ_SECONDS)
    out, err = reader.communicate(timeout=120)
    assert reader.returncode == 0, f"reader died with status {reader.returncode}: {err[-500:]}"
    meshes, errors = map(int, out.split())
    assert meshes + errors > 0 and ops > 0

