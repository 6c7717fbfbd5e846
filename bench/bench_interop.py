"""Interop: the 200^3 HEX8 grid (8M cells) converted to and from meshio and PyVista in memory,
against writing and reading our .vtu (uncompressed binary, in a RAM-backed directory) and a
plain copy of the mesh's arrays (the floor any conversion that copies pays)."""

import atexit
import os
import tempfile

import numpy as np
from harness import LazyInputs, Workload

import zentra

DIR = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
N = 200


class Lazy(LazyInputs):
    def __init__(self):
        super().__init__()
        self.path = os.path.join(DIR, f"zentra_bench_interop_{os.getpid()}.vtu")
        atexit.register(lambda: os.path.exists(self.path) and os.remove(self.path))

    @property
    def mesh(self):
        ax = np.linspace(0.0, 1.0, N + 1)
        return self._get("mesh", lambda: zentra.build_cmesh(ax, ax, ax))

    @property
    def arrays(self):
        return self._get("arrays", lambda: (self.mesh.coords(), self.mesh.blocks()["HEX8"]))

    @property
    def meshio_mesh(self):
        return self._get("meshio", lambda: zentra.to_meshio(self.mesh))

    @property
    def grid(self):
        return self._get("pyvista", lambda: zentra.to_pyvista(self.mesh))

    @property
    def our_file(self):
        def build():
            self.mesh.write(self.path)
            return self.path

        return self._get("file", build)


def _copy(d):
    coords, conn = d.arrays
    return coords.copy(), conn.copy()


def _write(d):
    d.mesh.write(d.path)


def _read(d):
    return zentra.UMesh.read(d.our_file)


def _to(name, fn):
    return Workload(f"interop: {name} of 200^3 HEX8 (8M cells)", Lazy,
                    {name: lambda d: fn(d.mesh), "zentra .vtu write": _write, "copy of the arrays": _copy},
                    repeat=3)


def _from(name, fn, source):
    return Workload(f"interop: {name} of 200^3 HEX8 (8M cells)", Lazy,
                    {name: lambda d: fn(source(d)), "zentra .vtu read": _read, "copy of the arrays": _copy},
                    repeat=3)


WORKLOADS = [
    _to("to_meshio", zentra.to_meshio),
    _from("from_meshio", zentra.from_meshio, lambda d: d.meshio_mesh),
    _to("to_pyvista", zentra.to_pyvista),
    _from("from_pyvista", zentra.from_pyvista, lambda d: d.grid),
]
