"""Files as a hostile directory or a busy machine presents them: writes that must not replace what
is no regular file, temporary files left by killed or concurrent writers, the read limit on
decoded data, and .pvtu pieces named outside the index's folder."""

import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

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
    grows = bytearray(b"x")
    with pytest.raises(TypeError, match="argument 'chunks'"):
        write(str(path), [grows, 3])
    grows.extend(b"y")  # no export of it outlives the call
    with pytest.raises(TypeError, match="argument 'chunks'"):
        write(str(path), [a[::2]])
    assert temp_files(tmp_path) == []


# --- the read limit ------------------------------------------------------------------------------

@pytest.fixture
def read_limit():
    """Restores the process-wide limit the test changes."""
    before = zentra.get_read_limit()
    yield zentra.set_read_limit
    zentra.set_read_limit(before)


def test_read_limit_functions(read_limit):
    assert zentra.set_read_limit.__text_signature__ == "(bytes, /)"
    assert zentra.get_read_limit.__text_signature__ == "()"
    assert "0 or None for no limit" in zentra.set_read_limit.__doc__
    assert zentra.get_read_limit() is None
    read_limit(1 << 40)
    assert zentra.get_read_limit() == 1 << 40
    read_limit(np.int64(5))
    assert zentra.get_read_limit() == 5
    for none in (0, None):
        read_limit(7)
        read_limit(none)
        assert zentra.get_read_limit() is None
    with pytest.raises(ValueError, match="0 or more"):
        read_limit(-1)
    with pytest.raises(OverflowError):
        read_limit(1 << 64)
    for bad in (True, 1.5, "8"):
        with pytest.raises(TypeError, match="bytes must be an int or None"):
            read_limit(bad)
    assert zentra.get_read_limit() is None


def zeros_vtu(blocks, block_bytes=3 << 20):
    """Points of zeros in `blocks` compressed blocks of `block_bytes`: a small file that decodes,
    honestly, to blocks * block_bytes bytes."""
    packed = zlib.compress(bytes(block_bytes), 9)
    npts = blocks * block_bytes // 24
    header = struct.pack(f"<{3 + blocks}Q", blocks, block_bytes, 0, *[len(packed)] * blocks)
    head = (f'<?xml version="1.0"?>\n<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian" '
            f'header_type="UInt64" compressor="vtkZLibDataCompressor">\n<UnstructuredGrid>\n'
            f'<Piece NumberOfPoints="{npts}" NumberOfCells="0">\n<Points>\n'
            f'<DataArray type="Float64" NumberOfComponents="3" format="appended" offset="0"/>\n</Points>\n'
            '</Piece>\n</UnstructuredGrid>\n<AppendedData encoding="raw">\n_')
    return head.encode() + header + packed * blocks + b"\n</AppendedData>\n</VTKFile>\n", npts


def test_honest_expansion_is_read_up_to_the_limit(tmp_path, read_limit):
    data, npts = zeros_vtu(8)  # 24 MiB from about 24 KiB
    path = tmp_path / "zeros.vtu"
    path.write_bytes(data)
    assert len(data) * 100 < npts * 24
    assert UMesh.read(str(path)).coords().shape == (npts, 3)
    read_limit(npts * 24)
    assert UMesh.read(str(path)).coords().shape == (npts, 3)
    read_limit(npts * 24 - 1)
    with pytest.raises(InternalError, match=f"reading the points array would take the decoded data to {npts * 24} "
                                            f"bytes, beyond the read limit of {npts * 24 - 1} bytes"):
        UMesh.read(str(path))


LIMITED_READER = textwrap.dedent("""
    import resource, sys
    import zentra
    zentra.set_read_limit(1 << 20)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        zentra.UMesh.read(sys.argv[1])
        print("read")
    except zentra.InternalError as e:
        print("refused", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, e)
""")


def test_limit_refuses_before_allocating(tmp_path):
    """768 MiB declared by a file of about 800 KiB: refused without the memory ever being taken."""
    data, npts = zeros_vtu(256)
    path = tmp_path / "bomb.vtu"
    path.write_bytes(data)
    out = subprocess.run([sys.executable, "-c", LIMITED_READER, str(path)], env=ENV, capture_output=True, text=True,
                         timeout=120, check=True).stdout.split(maxsplit=2)
    assert out[0] == "refused" and "beyond the read limit of 1048576 bytes" in out[2]
    assert int(out[1]) < 64 * 1024  # KiB of peak memory gained


def _collection(tmp_path, mesh, pieces=2):
    """`mesh` written as `pieces` .vtu pieces of whole blocks of cells and an index naming them."""
    names = []
    for k in range(pieces):
        name = f"p_{k}.vtu"
        mesh.write(str(tmp_path / name))
        names.append(name)
    index = tmp_path / "c.pvtu"
    index.write_text('<VTKFile type="PUnstructuredGrid" version="1.0"><PUnstructuredGrid>'
                     + "".join(f'<Piece Source="{n}"/>' for n in names) + "</PUnstructuredGrid></VTKFile>")
    return index


@pytest.mark.parametrize("ext", ["json", "yaml", "vtk", "vtu", "ascii.vtu", "b64.vtu", "pvtu"])
def test_every_reader_keeps_to_the_limit(tmp_path, read_limit, ext):
    """Every value decoded takes at least a byte of the file, so 8 bytes per byte of the files
    always fits, and a small limit never does; the limit holds per read, not per process."""
    mesh = grid(6, 0.0)
    if ext == "pvtu":
        path = _collection(tmp_path, mesh)
        size = sum(os.path.getsize(tmp_path / f) for f in os.listdir(tmp_path))
    elif ext in ("ascii.vtu", "b64.vtu"):
        vtk = pytest.importorskip("vtk")
        from test_io_peers import vtk_grid

        w = vtk.vtkXMLUnstructuredGridWriter()
        w.SetInputData(vtk_grid(mesh))
        (w.SetDataModeToAscii if ext == "ascii.vtu" else w.SetDataModeToBinary)()
        w.SetCompressorTypeToNone()
        path = tmp_path / f"m.{ext}"
        w.SetFileName(str(path))
        w.Write()
        size = os.path.getsize(path)
    else:
        path = tmp_path / f"m.{ext}"
        mesh.write(str(path))
        size = os.path.getsize(path)
    whole = UMesh.read(str(path)).to_json()
    read_limit(8 * size)
    for _ in range(2):
        assert UMesh.read(str(path)).to_json() == whole
    read_limit(2000)
    with pytest.raises(InternalError, match="beyond the read limit of 2000 bytes"):
        UMesh.read(str(path))


def test_pieces_of_a_collection_share_one_limit(tmp_path, read_limit):
    mesh = grid(6, 0.0)
    index = _collection(tmp_path, mesh, pieces=3)
    piece = os.path.getsize(tmp_path / "p_0.vtu")
    # Each piece decodes to about as many bytes as it has (Float64 and Int64 arrays, 1-byte types).
    read_limit(2 * piece)
    UMesh.read(str(tmp_path / "p_0.vtu"))
    with pytest.raises(InternalError, match=r'piece "p_\d\.vtu": reading the .* beyond the read limit'):
        UMesh.read(str(index))


# --- .pvtu pieces stay in the index's folder -----------------------------------------------------

@pytest.mark.parametrize("source, inside", [
    ("p.vtu", True),
    ("./sub/../p.vtu", True),
    ("sub//q.vtu", True),
    ("../p.vtu", False),
    ("sub/../../p.vtu", False),
    ("ABS", False),
])
def test_pieces_outside_the_folder_are_refused(tmp_path, source, inside):
    folder = tmp_path / "c"
    (folder / "sub").mkdir(parents=True)
    for p in (tmp_path / "p.vtu", folder / "p.vtu", folder / "sub" / "q.vtu"):
        hex_grid().write(str(p))
    if source == "ABS":
        source = str(tmp_path / "p.vtu")
    index = folder / "c.pvtu"
    index.write_text(f'<VTKFile type="PUnstructuredGrid"><PUnstructuredGrid><Piece Source="{source}"/>'
                     "</PUnstructuredGrid></VTKFile>")
    if inside:
        assert UMesh.read(str(index)).to_json() == hex_grid().to_json()
    else:
        with pytest.raises(InternalError, match=f'piece "{source}": the path leads out of the folder of the .pvtu '
                                                r"index .*allow_outside=True"):
            UMesh.read(str(index))


DIST_READER = textwrap.dedent("""
    import sys
    from mpi4py import MPI
    import zentra
    from zentra import dist
    index, allow = sys.argv[1], sys.argv[2] == "1"
    try:
        dm = dist.read(MPI.COMM_SELF, index, allow_outside=allow)
        print("read", len(dm.local.coords()))
    except zentra.InternalError as e:
        print("refused", e)
""")


def test_dist_read_reads_outside_pieces_only_when_allowed(tmp_path):
    pytest.importorskip("mpi4py")
    folder = tmp_path / "c"
    folder.mkdir()
    hex_grid().write(str(tmp_path / "p.vtu"))
    hex_grid().write(str(folder / "q.vtu"))
    index = folder / "c.pvtu"
    index.write_text('<VTKFile type="PUnstructuredGrid"><PUnstructuredGrid><Piece Source="q.vtu"/>'
                     f'<Piece Source="../p.vtu"/><Piece Source="{tmp_path / "p.vtu"}"/></PUnstructuredGrid></VTKFile>')
    n = len(hex_grid().coords())
    runs = {}
    for allow in ("0", "1"):
        runs[allow] = subprocess.run([sys.executable, "-c", DIST_READER, str(index), allow], env=ENV,
                                     capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL).stdout
    assert runs["0"].startswith("refused") and 'piece "../p.vtu": the path leads out of the folder' in runs["0"]
    assert runs["1"].split() == ["read", str(3 * n)]


DIST_WRITER = textwrap.dedent("""
    import sys
    import numpy as np
    from mpi4py import MPI
    import zentra
    from zentra import dist
    ax = np.linspace(0.0, 1.0, 3)
    dm = dist.build_cmesh(MPI.COMM_SELF, ax, ax, ax)
    try:
        dist.write_pvtu(MPI.COMM_SELF, dm, sys.argv[1])
        print("written")
    except zentra.InternalError as e:
        print("refused", e)
""")


def test_dist_writer_refuses_what_is_no_regular_file(tmp_path):
    """write_pvtu goes through the same writer, and its clean-up leaves what it refused alone."""
    pytest.importorskip("mpi4py")
    os.mkfifo(tmp_path / "c_0.vtu")
    index = tmp_path / "c.pvtu"
    run = subprocess.run([sys.executable, "-c", DIST_WRITER, str(index)], env=ENV, capture_output=True, text=True,
                         timeout=120, stdin=subprocess.DEVNULL).stdout
    assert run.startswith("refused") and "it is a FIFO, not a regular file" in run, run
    assert stat.S_ISFIFO(os.lstat(tmp_path / "c_0.vtu").st_mode)
    assert sorted(os.listdir(tmp_path)) == ["c_0.vtu"]
    os.unlink(tmp_path / "c_0.vtu")
    run = subprocess.run([sys.executable, "-c", DIST_WRITER, str(index)], env=ENV, capture_output=True, text=True,
                         timeout=120, stdin=subprocess.DEVNULL).stdout
    assert run.strip() == "written"
    assert len(UMesh.read(str(index)).coords()) == 27
    assert sorted(os.listdir(tmp_path)) == ["c.pvtu", "c_0.vtu"]

