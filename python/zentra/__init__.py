"""Unstructured meshes: element blocks, fields, topology, geometry and mesh files."""

from . import _zentra, dist
from ._zentra import Field, InternalError, UMesh, build_cmesh, get_num_threads, sel, set_num_threads
from ._meshio import from_meshio, to_meshio
from ._pyvista import from_pyvista, to_pyvista

__doc__ = _zentra.__doc__
__all__ = ["Field", "InternalError", "UMesh", "build_cmesh", "from_meshio", "from_pyvista", "get_num_threads", "sel",
           "set_num_threads", "to_meshio", "to_pyvista"]
