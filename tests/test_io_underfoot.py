"""Files changed by another process while UMesh.read reads them: every read gives a mesh or an
InternalError, and the reading interpreter survives (a mapped file truncated underfoot would
kill it with SIGBUS). A file replaced by rename is no change to the reader: it reads the file it
opened, whole."""

import hashlib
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

# Reads for the given seconds; with fingerprints given, counts the meshes that are none of them.
READER = textwrap.dedent("""
    import hashlib, sys, time
    import zentra
    path, seconds, versions = sys.argv[1], float(sys.argv[2]), set(sys.argv[3:])
    meshes = errors = foreign = 0
    first_error = "-"
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            m = zentra.UMesh.read(path)
            meshes += 1
            if versions and hashlib.sha1(m.to_json().encode()).hexdigest() not in versions:
                foreign += 1
        except zentra.InternalError as e:
            errors += 1
            if errors == 1:
                first_error = str(e)
    print(meshes, errors, foreign, first_error)
""")

WRITER = textwrap.dedent("""
    import sys, time
    import numpy as np
    import zentra
    path, seconds = sys.argv[1], float(sys.argv[2])
    ax = np.linspace(0.0, 1.0, 17)
    meshes = [zentra.build_cmesh(ax + shift, ax, ax) for shift in (0.0, 0.5)]
    end = time.monotonic() + seconds
    k = 0
    while time.monotonic() < end:
        meshes[k % 2].write(path)
        k += 1
""")


def grid(n, shift):
    ax = np.linspace(0.0, 1.0, n + 1)
    m = zentra.build_cmesh(ax + shift, ax, ax)
    return m


def fingerprint(mesh):
    return hashlib.sha1(mesh.to_json().encode()).hexdigest()


INDEX = ('<VTKFile type="PUnstructuredGrid" version="1.0"><PUnstructuredGrid>'
         '<Piece Source="mesh_0.vtu"/><Piece Source="mesh_1.vtu"/></PUnstructuredGrid></VTKFile>')


def case(tmp_path, ext, size):
    """(path read, file changed, its old and new bytes, fingerprints of the two meshes read).
    A collection (.pvtu) has its first piece changed; the index and the other piece stay."""
    work, ref = tmp_path / "work", tmp_path / "ref"
    work.mkdir()
    ref.mkdir()
    old, new = grid(size, 0.0), grid(size, 0.5)
    if ext != "pvtu":
        for m, name in ((old, "old"), (new, "new")):
            m.write(str(ref / f"{name}.{ext}"))
        path = work / f"mesh.{ext}"
        changed = path
        versions = {fingerprint(zentra.UMesh.read(str(ref / f"{name}.{ext}"))) for name in ("old", "new")}
    else:
        for m, name in ((old, "old"), (new, "new")):
            m.write(str(ref / f"{name}.vtu"))
        path = work / "mesh.pvtu"
        path.write_text(INDEX)
        grid(size, 2.0).write(str(work / "mesh_1.vtu"))
        changed = work / "mesh_0.vtu"
        versions = set()
        for name in ("new", "old"):
            changed.write_bytes((ref / f"{name}.vtu").read_bytes())
            versions.add(fingerprint(zentra.UMesh.read(str(path))))
    suffix = "vtu" if ext == "pvtu" else ext
    old_bytes, new_bytes = (ref / f"old.{suffix}").read_bytes(), (ref / f"new.{suffix}").read_bytes()
    changed.write_bytes(old_bytes)
    return path, changed, old_bytes, new_bytes, versions


def reader(path, seconds, versions=None):
    args = [sys.executable, "-c", READER, str(path), str(seconds)] + sorted(versions or [])
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def results(proc):
    out, err = proc.communicate(timeout=120)
    # A sanitized run's reports go to files, not to stderr: the status may be all there is.
    assert proc.returncode == 0, f"reader died with status {proc.returncode}: {err[-500:]!r}, printed {out[-200:]!r}"
    meshes, errors, foreign, first_error = out.split(" ", 3)
    return int(meshes), int(errors), int(foreign), first_error.strip()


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


@pytest.mark.parametrize("ext", ["vtu", "vtk", "json", "yaml", "pvtu"])
def test_reads_survive_a_file_changing_underfoot(tmp_path, ext):
    size = 60 if ext in ("vtu", "vtk") else 30
    path, changed, old, new, _ = case(tmp_path, ext, size)
    proc = reader(path, READ_SECONDS)
    ops = mutate(str(changed), old, new, time.monotonic() + READ_SECONDS)
    meshes, errors, _, _ = results(proc)
    assert meshes + errors > 0 and ops > 0


def replace_by_rename(path, old, new, until):
    """Writes each version whole beside the file and renames it over the file, in turns, as
    solvers (and zentra's own writer) do."""
    ops = 0
    beside = f"{path}.next"
    while time.monotonic() < until:
        with open(beside, "wb") as f:
            f.write(new if ops % 2 else old)
        os.replace(beside, path)
        ops += 1
    return ops


@pytest.mark.parametrize("ext", ["vtu", "vtk", "json", "yaml", "pvtu"])
def test_atomic_replacement_never_fails_a_read(tmp_path, ext):
    """A file replaced by rename is never "changed while it was read": every read gives the
    old or the new mesh, whole (for a collection: with the old or the new piece)."""
    path, changed, old, new, versions = case(tmp_path, ext, 16)
    proc = reader(path, READ_SECONDS, versions)
    # The reader starts reading once it has imported zentra: the writer outlasts it.
    ops = replace_by_rename(str(changed), old, new, time.monotonic() + READ_SECONDS + 0.5)
    meshes, errors, foreign, first_error = results(proc)
    assert errors == 0, first_error
    assert foreign == 0 and meshes > 0 and ops > 0


def test_reads_meet_zentra_writers_whole(tmp_path):
    """The same with UMesh.write as the writer, in another process."""
    path, _, _, _, versions = case(tmp_path, "vtu", 16)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(READ_SECONDS + 0.5)],
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    proc = reader(path, READ_SECONDS, versions)
    meshes, errors, foreign, first_error = results(proc)
    assert writer.wait(timeout=120) == 0
    assert errors == 0, first_error
    assert foreign == 0 and meshes > 0
