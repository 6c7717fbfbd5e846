"""Files as a hostile directory or a busy machine presents them: writes that must not replace what
is no regular file, temporary files left by killed or concurrent writers."""

import os
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from io_meshes import hex_grid, mixed3d

import zentra
from zentra import InternalError, UMesh

ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


def temp_files(folder):
    return sorted(f for f in os.listdir(folder) if f.endswith(".tmp"))


# --- writes never replace what is no regular file ----------------------------------------------

def _fifo(p):
    os.mkfifo(p)


def _socket(p):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(p))
    return s


def _dev_null_link(p):
    os.symlink("/dev/null", p)


def _dir(p):
    os.mkdir(p)


def _fifo_link(p):
    os.mkfifo(p.parent / "fifo")
    os.symlink("fifo", p)


@pytest.mark.parametrize("make, kind, message", [
    (_dev_null_link, stat.S_ISCHR, "it is a character device, not a regular file"),
    (_fifo, stat.S_ISFIFO, "it is a FIFO, not a regular file"),
    (_fifo_link, stat.S_ISFIFO, "it is a FIFO, not a regular file"),
    (_socket, stat.S_ISSOCK, "it is a socket, not a regular file"),
    (_dir, stat.S_ISDIR, "Is a directory"),
])
@pytest.mark.parametrize("ext", ["vtu", "vtk", "json", "yaml"])
def test_write_refuses_what_is_no_regular_file(tmp_path, make, kind, message, ext):
    path = tmp_path / f"out.{ext}"
    keep = make(path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(InternalError, match=message):
        hex_grid().write(str(path))
    assert kind(os.stat(path).st_mode)  # still what it was, link or not
    assert sorted(os.listdir(tmp_path)) == before
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    del keep


def test_write_refuses_a_dangling_link(tmp_path):
    path = tmp_path / "out.vtu"
    os.symlink("nowhere/m.vtu", path)
    with pytest.raises(InternalError, match="symbolic link to a file that does not exist"):
        hex_grid().write(str(path))
    assert os.readlink(path) == "nowhere/m.vtu"
    assert os.listdir(tmp_path) == ["out.vtu"]


def test_write_goes_through_a_link_to_a_file(tmp_path):
    (tmp_path / "data").mkdir()
    target = tmp_path / "data" / "real.vtu"
    hex_grid().write(str(target))
    os.chmod(target, 0o604)
    link = tmp_path / "out.vtu"
    os.symlink("data/real.vtu", link)
    mixed3d().write(str(link))
    assert os.readlink(link) == "data/real.vtu"
    assert UMesh.read(str(target)).to_json() == mixed3d().to_json()
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o604
    assert temp_files(tmp_path) == [] and temp_files(tmp_path / "data") == []


def test_write_refuses_a_planted_temporary_link(tmp_path):
    """The temporary name is fixed: a link planted there must not redirect the write."""
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    os.symlink("victim.txt", tmp_path / "out.vtu.zentra.tmp")
    with pytest.raises(InternalError, match="temporary file .* not a regular file"):
        hex_grid().write(str(tmp_path / "out.vtu"))
    assert victim.read_text() == "keep me"
    assert not (tmp_path / "out.vtu").exists()


def test_write_refuses_a_read_only_file(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root may write any file")
    p = tmp_path / "m.json"
    p.write_text("old")
    os.chmod(p, 0o444)
    with pytest.raises(InternalError, match="Permission denied"):
        hex_grid().write(str(p))
    assert p.read_text() == "old"


def test_stale_temporary_file_is_removed_by_the_next_write(tmp_path):
    p = tmp_path / "m.vtu"
    stale = tmp_path / "m.vtu.zentra.tmp"
    stale.write_bytes(b"half a mesh")
    os.chmod(stale, 0o600)
    old = os.umask(0o022)
    try:
        hex_grid().write(str(p))
    finally:
        os.umask(old)
    assert temp_files(tmp_path) == []
    assert UMesh.read(str(p)).to_json() == hex_grid().to_json()
    # A new file's mode is the umask's, not the stale file's.
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o644


def test_long_names_get_a_hashed_temporary_name(tmp_path):
    name = "m" * (255 - 4) + ".vtu"
    hex_grid().write(str(tmp_path / name))
    assert os.listdir(tmp_path) == [name]


KILLED_WRITER = textwrap.dedent("""
    import sys
    import numpy as np
    import zentra
    ax = np.linspace(0.0, 1.0, 61)
    m = zentra.build_cmesh(ax, ax, ax)
    print("ready", flush=True)
    while True:
        m.write(sys.argv[1])
""")


def test_killed_writer_leaves_one_temporary_file_at_most(tmp_path):
    path = tmp_path / "big.vtu"
    left = []
    for delay in (0.3, 0.45, 0.6, 0.75):
        child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(path)], stdout=subprocess.PIPE, env=ENV)
        assert child.stdout.readline() == b"ready\n"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        left = temp_files(tmp_path)
        assert len(left) <= 1
        if left:
            break
    if not left:
        pytest.skip("the writer was never caught in the middle of a write")
    hex_grid().write(str(path))
    assert temp_files(tmp_path) == []
    assert UMesh.read(str(path)).to_json() == hex_grid().to_json()


def grid(n, shift):
    ax = np.linspace(0.0, 1.0, n + 1)
    return zentra.build_cmesh(ax + shift, ax, ax)


CONCURRENT_WRITER = textwrap.dedent("""
    import sys, time
    import numpy as np
    import zentra
    ax = np.linspace(0.0, 1.0, 21)
    m = zentra.build_cmesh(ax + float(sys.argv[2]), ax, ax)
    end = time.monotonic() + float(sys.argv[3])
    while time.monotonic() < end:
        m.write(sys.argv[1])
""")


@pytest.mark.parametrize("ext", ["vtu", "json"])
def test_concurrent_writers_of_one_file_take_turns(tmp_path, ext):
    """Threads of this process and another process write different meshes to one path: every
    file a reader meets is one of them, whole, and no temporary file stays."""
    path = str(tmp_path / f"m.{ext}")
    meshes = [grid(20, s) for s in (0.0, 1.0, 2.0)]
    wanted = {m.to_json() for m in meshes}
    meshes[0].write(path)
    other = subprocess.Popen([sys.executable, "-c", CONCURRENT_WRITER, path, "2.0", "1.0"], env=ENV)
    end = time.monotonic() + 1.0
    failures = []

    def write(m):
        try:
            while time.monotonic() < end:
                m.write(path)
        except BaseException as e:  # noqa: BLE001
            failures.append(e)

    threads = [threading.Thread(target=write, args=(m,)) for m in meshes[:2]]
    for t in threads:
        t.start()
    reads = 0
    while time.monotonic() < end:
        assert UMesh.read(path).to_json() in wanted
        reads += 1
    for t in threads:
        t.join()
    assert other.wait(timeout=60) == 0
    assert failures == []
    assert reads > 0 and UMesh.read(path).to_json() in wanted
    assert temp_files(tmp_path) == []


def test_private_writer_of_collections(tmp_path):
    """zentra.dist writes its pieces and index through the same writer."""
    write = zentra._zentra._write_file_atomically
    a = np.arange(4, dtype=np.float64)
    path = tmp_path / "x.vtu"
    write(str(path), [b"head", memoryview(a.view(np.uint8)), bytearray(b"tail")])
    assert path.read_bytes() == b"head" + a.tobytes() + b"tail"
    os.mkfifo(tmp_path / "f.vtu")
    with pytest.raises(InternalError, match="FIFO"):
        write(str(tmp_path / "f.vtu"), [b"x"])
    with pytest.raises(TypeError, match="argument 'chunks'"):
        write(str(path), [b"x", 3])
    with pytest.raises(TypeError, match="argument 'chunks'"):
        write(str(path), [a[::2]])
    assert temp_files(tmp_path) == []
