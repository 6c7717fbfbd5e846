"""Files and documents: .vtu and .vtk against meshio and VTK on a 200^3 HEX8 grid (8M cells,
uncompressed binary for all), bare and with three fields (a scalar, a 3-vector, a scalar; our
files add the families), writing against a plain copy of as many bytes to the same place, and
the JSON document on a 1M-node grid against orjson and json on the equivalent dict, and the
YAML reading in MB/s. Every zentra row has a "zentra 1 thread" row beside it (the default is every
core available).

`python bench/bench_io.py --interleaved [ROUNDS]` times the writes, with fields and bare, in one
process, zentra (all threads and one), VTK, meshio and the plain copy taking turns, and prints
the median of each and their ratios.

`python bench/bench_io.py --reads [ROUNDS] [--before BUILD_DIR]` times the reads of our .vtu and
.vtk files (the bare grid plus its families) and their peak memory, each read in a fresh process
so that its peak is its own: zentra (all threads and one), an earlier build of zentra when given,
VTK's readers and a plain read of the file's bytes into one buffer (the floor), taking turns in
every round.
"""

import atexit
import itertools
import json
import os
import tempfile

import numpy as np
from harness import LazyInputs, Workload, one_thread

import zentra

# A RAM-backed directory where there is one: the page cache's writeback makes timings on a real
# disk swing by 3x from run to run, which drowns the differences between the writers.
DIR = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
N_BIG = 200
N_JSON = 100  # 101^3 nodes


FIELD_COMPONENTS = {"pressure": 1, "velocity": 3, "temperature": 1}


class Lazy(LazyInputs):
    def __init__(self, n, ext=None, fields=False):
        super().__init__()
        self.n, self.ext, self.with_fields = n, ext, fields
        atexit.register(self._remove_files)

    def _remove_files(self):
        # The files are as large as the mesh and the directory may be memory: never leave them.
        for p in [self.path, self._cache.get("file")]:
            if p and os.path.exists(p):
                os.remove(p)

    @property
    def mesh(self):
        def build():
            ax = np.linspace(0.0, 1.0, self.n + 1)
            m = zentra.build_cmesh(ax, ax, ax)
            if not self.with_fields:
                return m
            with_fields = zentra.UMesh(m.coords())
            with_fields.add_regular_block("HEX8", m.blocks()["HEX8"], self.fields)
            return with_fields

        return self._get("mesh", build)

    @property
    def fields(self):
        def build():
            n = self.n**3
            rng = np.random.default_rng(1)
            return {k: rng.random((n, c) if c > 1 else n) for k, c in FIELD_COMPONENTS.items()}

        return self._get("fields", build) if self.with_fields else {}

    @property
    def arrays(self):
        return self._get("arrays", lambda: (self.mesh.coords(), self.mesh.blocks()["HEX8"]))

    @property
    def meshio_mesh(self):
        import meshio

        pts, conn = self.arrays
        return self._get("meshio", lambda: meshio.Mesh(pts, [("hexahedron", conn.astype(np.int64))],
                                                       cell_data={k: [v] for k, v in self.fields.items()}))

    @property
    def vtk_grid(self):
        def build():
            import vtk
            from vtk.util.numpy_support import numpy_to_vtk, numpy_to_vtkIdTypeArray

            pts, conn = self.arrays
            g = vtk.vtkUnstructuredGrid()
            p = vtk.vtkPoints()
            p.SetData(numpy_to_vtk(pts, deep=True))
            g.SetPoints(p)
            cells = vtk.vtkCellArray()
            offsets = np.arange(0, conn.size + 1, 8, dtype=np.int64)
            cells.SetData(numpy_to_vtkIdTypeArray(offsets, deep=True),
                          numpy_to_vtkIdTypeArray(conn.astype(np.int64).ravel(), deep=True))
            g.SetCells(12, cells)
            for k, v in self.fields.items():
                a = numpy_to_vtk(v, deep=False)
                a.SetName(k)
                g.GetCellData().AddArray(a)
            return g

        return self._get("vtk", build)

    @property
    def path(self):
        return os.path.join(DIR, f"zentra_bench_{os.getpid()}.{self.ext}")

    @property
    def our_file(self):
        """Our file of the mesh, for the readers and for the size of the plain copy."""
        def build():
            p = os.path.join(DIR, f"zentra_bench_src_{os.getpid()}.{self.ext}")
            self.mesh.write(p)
            return p

        return self._get("file", build)

    @property
    def same_bytes(self):
        return self._get("bytes", lambda: os.urandom(1 << 20) * (os.path.getsize(self.our_file) >> 20))


def mesh_bytes(d):
    pts, conn = d.arrays
    return pts.nbytes + conn.nbytes + conn.shape[0] * 8  # coordinates, connectivity, families


def _copy(d):
    with open(d.path, "wb") as f:
        f.write(d.same_bytes)


def _vtk_xml_writer(d):
    import vtk

    w = vtk.vtkXMLUnstructuredGridWriter()
    w.SetInputData(d.vtk_grid)
    w.SetFileName(d.path)
    w.SetDataModeToAppended()
    w.SetEncodeAppendedData(False)
    w.SetCompressorTypeToNone()
    w.SetHeaderTypeToUInt64()
    w.Write()


def _vtk_legacy_writer(d):
    import vtk

    w = vtk.vtkUnstructuredGridWriter()
    w.SetInputData(d.vtk_grid)
    w.SetFileName(d.path)
    w.SetFileTypeToBinary()
    w.Write()


def _vtk_read(cls):
    def read(d):
        import vtk

        r = getattr(vtk, cls)()
        r.SetFileName(d.our_file)
        r.Update()
        return r.GetOutput()

    return read


def _meshio_vtu_write(d):
    import meshio

    meshio.vtu.write(d.path, d.meshio_mesh, binary=True, compression=None)


def _meshio_vtk_write(d):
    import meshio

    meshio.vtk.write(d.path, d.meshio_mesh, binary=True)


def _meshio_read(d):
    import meshio

    return meshio.read(d.our_file)


def _zentra_write(d):
    d.mesh.write(d.path)


def _zentra_read(d):
    return zentra.UMesh.read(d.our_file)


def _read_bytes(d):
    return mesh_bytes(d) + os.path.getsize(d.our_file)


def _read_file_bytes(d):
    buf = np.empty(os.path.getsize(d.our_file), dtype=np.uint8)
    with open(d.our_file, "rb", buffering=0) as f:
        f.readinto(buf)
    return buf


def _file_workloads(ext, vtk_writer, vtk_reader, meshio_writer):
    setup = lambda: Lazy(N_BIG, ext)  # noqa: E731
    with_fields = lambda: Lazy(N_BIG, ext, fields=True)  # noqa: E731
    return [
        Workload(f"write .{ext} 200^3 HEX8 with 3 fields", with_fields,
                 {"zentra": _zentra_write, "zentra 1 thread": one_thread(_zentra_write), "meshio": meshio_writer,
                  "vtk": vtk_writer, "copy of as many bytes": _copy},
                 repeat=3),
        Workload(f"write .{ext} 200^3 HEX8", setup,
                 {"zentra": _zentra_write, "zentra 1 thread": one_thread(_zentra_write), "meshio": meshio_writer,
                  "vtk": vtk_writer, "copy of as many bytes": _copy},
                 repeat=3),
        Workload(f"read .{ext} 200^3 HEX8 (memory: x of mesh)", setup,
                 {"zentra": _zentra_read, "zentra 1 thread": one_thread(_zentra_read), "meshio": _meshio_read,
                  "vtk": _vtk_read(vtk_reader), "plain read of the file's bytes": _read_file_bytes},
                 repeat=3, result_bytes=mesh_bytes),
    ]


class JsonData(Lazy):
    @property
    def text(self):
        return self._get("text", self.mesh.to_json)

    @property
    def as_dict(self):
        return self._get("dict", lambda: json.loads(self.text))

    @property
    def our_file(self):
        def build():
            p = os.path.join(DIR, f"zentra_bench_src_{os.getpid()}.{self.ext or 'json'}")
            if self.ext == "yaml":
                self.mesh.write(p)
            else:
                with open(p, "w") as f:
                    f.write(self.text)
            return p

        return self._get("file", build)


class PeerFile(Lazy):
    """A file VTK wrote with the given writer settings (inline base64 .vtu, ASCII .vtk): the readers
    decode or parse its arrays in chunks on every core."""

    def __init__(self, n, ext, settings):
        super().__init__(n, ext)
        self.settings = settings

    @property
    def our_file(self):
        def build():
            import vtk

            p = os.path.join(DIR, f"zentra_bench_peer_{os.getpid()}.{self.ext}")
            w = vtk.vtkXMLUnstructuredGridWriter() if self.ext == "vtu" else vtk.vtkUnstructuredGridWriter()
            w.SetInputData(self.vtk_grid)
            w.SetFileName(p)
            for setting in self.settings:
                getattr(w, setting)()
            w.Write()
            return p

        return self._get("file", build)


def _peer_file_workload(name, ext, settings, vtk_reader):
    return Workload(f"read {name} 100^3 HEX8 written by VTK (memory: x of mesh)",
                    lambda: PeerFile(100, ext, settings),
                    {"zentra": _zentra_read, "zentra 1 thread": one_thread(_zentra_read),
                     "vtk": _vtk_read(vtk_reader)},
                    repeat=3, result_bytes=mesh_bytes)


def _json_size_mb():
    ax = np.linspace(0.0, 1.0, N_JSON + 1)
    m = zentra.build_cmesh(ax, ax, ax)
    return len(m.to_json()) / 1e6, len(m.to_json_pretty()) / 1e6


def _yaml_size_mb():
    ax = np.linspace(0.0, 1.0, N_YAML + 1)
    p = os.path.join(DIR, f"zentra_bench_size_{os.getpid()}.yaml")
    zentra.build_cmesh(ax, ax, ax).write(p)
    size = os.path.getsize(p) / 1e6
    os.remove(p)
    return size


def _orjson_dumps(d):
    import orjson

    return orjson.dumps(d.as_dict)


def _orjson_dumps_indented(d):
    import orjson

    return orjson.dumps(d.as_dict, option=orjson.OPT_INDENT_2)


def _orjson_loads(d):
    import orjson

    return orjson.loads(d.text)


def _text_bytes(d):
    return len(d.text)


def _json_path(d):
    return os.path.join(DIR, f"zentra_bench_{os.getpid()}.json")


def _zentra_write_json(d):
    d.mesh.write(_json_path(d))


def _orjson_write_json(d):
    import orjson

    with open(_json_path(d), "wb") as f:
        f.write(orjson.dumps(d.as_dict, option=orjson.OPT_INDENT_2))


def _copy_json_bytes(d):
    with open(_json_path(d), "wb") as f:
        f.write(d._get("pretty bytes", lambda: d.mesh.to_json_pretty().encode()))


class JsonFileData(JsonData):
    def _remove_files(self):
        super()._remove_files()
        if os.path.exists(_json_path(self)):
            os.remove(_json_path(self))


N_YAML = 60  # 61^3 nodes
_MB, _MB_PRETTY = _json_size_mb()
_MB_YAML = _yaml_size_mb()

WORKLOADS = (
    _file_workloads("vtu", _vtk_xml_writer, "vtkXMLUnstructuredGridReader", _meshio_vtu_write)
    + _file_workloads("vtk", _vtk_legacy_writer, "vtkUnstructuredGridReader", _meshio_vtk_write)
    + [
        _peer_file_workload("base64 .vtu", "vtu", ["SetDataModeToBinary", "SetCompressorTypeToNone"],
                            "vtkXMLUnstructuredGridReader"),
        _peer_file_workload("ASCII .vtk", "vtk", ["SetFileTypeToASCII"], "vtkUnstructuredGridReader"),
        Workload(f"to_json 101^3 nodes ({_MB:.0f} MB of text; MB/s = {_MB:.0f} / time; memory: x of the text)",
                 lambda: JsonData(N_JSON),
                 {"zentra": lambda d: d.mesh.to_json(), "zentra 1 thread": one_thread(lambda d: d.mesh.to_json()),
                  "orjson.dumps(dict)": _orjson_dumps, "json.dumps(dict)": lambda d: json.dumps(d.as_dict)},
                 result_bytes=_text_bytes),
        Workload(f"to_json_pretty 101^3 nodes ({_MB_PRETTY:.0f} MB of text; memory: x of the compact text)",
                 lambda: JsonData(N_JSON),
                 {"zentra": lambda d: d.mesh.to_json_pretty(),
                  "zentra 1 thread": one_thread(lambda d: d.mesh.to_json_pretty()),
                  "orjson.dumps(dict, OPT_INDENT_2)": _orjson_dumps_indented},
                 result_bytes=_text_bytes),
        Workload(f"write .json 101^3 nodes ({_MB_PRETTY:.0f} MB of indented text)", lambda: JsonFileData(N_JSON),
                 {"zentra": _zentra_write_json, "zentra 1 thread": one_thread(_zentra_write_json),
                  "orjson.dumps(dict, OPT_INDENT_2) to a file": _orjson_write_json,
                  "copy of as many bytes": _copy_json_bytes}),
        Workload(f"read .json 101^3 nodes ({_MB:.0f} MB; memory: x of mesh + file)", lambda: JsonData(N_JSON),
                 {"zentra": _zentra_read, "zentra 1 thread": one_thread(_zentra_read),
                  "orjson.loads(text)": _orjson_loads, "json.loads(text)": lambda d: json.loads(d.text)},
                 result_bytes=_read_bytes),
        Workload(f"read .yaml 61^3 nodes ({_MB_YAML:.0f} MB; MB/s = {_MB_YAML:.0f} / time; memory: x of mesh + file)",
                 lambda: JsonData(N_YAML, "yaml"),
                 {"zentra": _zentra_read, "zentra 1 thread": one_thread(_zentra_read)},
                 result_bytes=_read_bytes),
    ]
)


def interleaved(rounds=7):
    """Medians of the writes with fields, the implementations taking turns in one process so that
    the machine's load falls on all of them alike. Besides the wall time, the CPU time (user and
    system) of each write: on a shared machine it is less swayed by other processes."""
    import statistics
    import time

    threads = zentra.get_num_threads()
    for (ext, vtk_writer, meshio_writer), fields in itertools.product(
            [("vtu", _vtk_xml_writer, _meshio_vtu_write), ("vtk", _vtk_legacy_writer, _meshio_vtk_write)], [True, False]):
        impls = {"zentra": _zentra_write, "zentra 1 thread": _zentra_write, "vtk": vtk_writer, "meshio": meshio_writer,
                 "copy of as many bytes": _copy}
        d = Lazy(N_BIG, ext, fields=fields)
        d.same_bytes  # noqa: B018 (builds our file once, for its size)
        d.vtk_grid  # noqa: B018
        d.meshio_mesh  # noqa: B018
        wall = {k: [] for k in impls}
        cpu = {k: [] for k in impls}
        for _ in range(rounds):
            for k, fn in impls.items():
                zentra.set_num_threads(1 if k == "zentra 1 thread" else threads)
                t0, c0 = time.perf_counter(), time.process_time()
                fn(d)
                wall[k].append(time.perf_counter() - t0)
                cpu[k].append(time.process_time() - c0)
        w = {k: statistics.median(v) for k, v in wall.items()}
        c = {k: statistics.median(v) for k, v in cpu.items()}
        size = os.path.getsize(d.our_file)
        zentra.set_num_threads(threads)
        what = "with 3 fields" if fields else "bare"
        print(f"write .{ext} 200^3 HEX8 {what} ({size / 2**20:.0f} MiB), medians of {rounds} rounds:")
        for k in impls:
            print(f"  {k:<24} wall {w[k] * 1e3:8.1f} ms  cpu {c[k] * 1e3:8.1f} ms   "
                  f"zentra/{k}: wall {w['zentra'] / w[k]:.2f}, cpu {c['zentra'] / c[k]:.2f}")
        d._remove_files()
        del d


# One read after a warm-up, in a fresh interpreter that holds nothing else: wall and CPU seconds
# (user and system: on a loaded machine less swayed by the other processes) and peak resident
# KiB above the resident size before it.
_READ_CHILD = """
import json, os, sys, time
import numpy as np
impl, path = sys.argv[1], sys.argv[2]

def kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

def read():
    if impl == "floor":
        buf = np.empty(os.path.getsize(path), dtype=np.uint8)
        with open(path, "rb", buffering=0) as f:
            f.readinto(buf)
        return buf
    if impl == "zentra 1 thread":
        import zentra
        zentra.set_num_threads(1)
        return zentra.UMesh.read(path)
    if impl == "vtk":
        import vtk
        r = vtk.vtkXMLUnstructuredGridReader() if path.endswith(".vtu") else vtk.vtkUnstructuredGridReader()
        r.SetFileName(path)
        r.Update()
        return r.GetOutput()
    import zentra
    return zentra.UMesh.read(path)

result = read()
del result
# A first read in a process: the blocks zentra kept from the warm-up go back to the system.
if "zentra" in sys.modules:
    sys.modules["zentra"].release_memory()
base = kib("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
t0, c0 = time.perf_counter(), time.process_time()
result = read()
dt, cpu = time.perf_counter() - t0, time.process_time() - c0
print(json.dumps({"seconds": dt, "cpu": cpu, "peak_kib": kib("VmHWM") - base}))
"""


def interleaved_reads(rounds=5, before=None):
    import statistics
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    ours = os.environ.get("PYTHONPATH", "")
    impls = {"zentra": ours, "zentra 1 thread": ours, "vtk": ours, "floor": ours}
    if before:
        impls = {"zentra": ours, "zentra 1 thread": ours, "zentra before": before, "vtk": ours, "floor": ours}
    for ext in ("vtu", "vtk"):
        d = Lazy(N_BIG, ext)
        path = d.our_file
        mesh_mib = mesh_bytes(d) / 2**20
        size_mib = os.path.getsize(path) / 2**20
        d._cache.pop("mesh", None)
        d._cache.pop("arrays", None)
        secs = {k: [] for k in impls}
        cpus = {k: [] for k in impls}
        peaks = {k: [] for k in impls}
        for _ in range(rounds):
            for k, pythonpath in impls.items():
                impl = "zentra" if k in ("zentra", "zentra before") else k
                env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, pythonpath]))
                out = subprocess.run([sys.executable, "-c", _READ_CHILD, impl, path], env=env,
                                     capture_output=True, text=True, check=True)
                r = json.loads(out.stdout.strip().splitlines()[-1])
                secs[k].append(r["seconds"])
                cpus[k].append(r["cpu"])
                peaks[k].append(r["peak_kib"] / 1024)
        t = {k: statistics.median(v) for k, v in secs.items()}
        c = {k: statistics.median(v) for k, v in cpus.items()}
        m = {k: statistics.median(v) for k, v in peaks.items()}
        print(f"read .{ext} 200^3 HEX8 (file {size_mib:.0f} MiB, mesh {mesh_mib:.0f} MiB), medians of {rounds} "
              "interleaved rounds:")
        for k in impls:
            print(f"  {k:<14} wall {t[k] * 1e3:7.1f} ms  x vtk {t[k] / t['vtk']:5.2f}  x floor {t[k] / t['floor']:5.2f}"
                  f"   cpu {c[k] * 1e3:7.1f} ms  x vtk {c[k] / c['vtk']:5.2f}  x floor {c[k] / c['floor']:5.2f}"
                  f"   peak {m[k]:5.0f} MiB = {m[k] / mesh_mib:4.2f} x mesh")
        d._remove_files()


if __name__ == "__main__":
    import sys

    if sys.argv[1:2] == ["--interleaved"]:
        interleaved(int(sys.argv[2]) if len(sys.argv) > 2 else 7)
    elif sys.argv[1:2] == ["--reads"]:
        args = sys.argv[2:]
        before = None
        if "--before" in args:
            i = args.index("--before")
            before = args[i + 1]
            del args[i : i + 2]
        interleaved_reads(int(args[0]) if args else 5, before)
