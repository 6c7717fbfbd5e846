"""Unstructured meshes: element blocks, fields, topology, geometry and mesh files."""

from . import _zentra
from . import dist as dist
from ._gmsh import from_gmsh, write_msh
from ._meshio import from_meshio, to_meshio
from ._pyvista import from_pyvista, to_pyvista
from ._zentra import (
    Field,
    InternalError,
    UMesh,
    build_cmesh,
    get_num_threads,
    get_read_limit,
    release_memory,
    sel,
    set_num_threads,
    set_read_limit,
)

__doc__ = _zentra.__doc__
__all__ = ["Field", "InternalError", "UMesh", "build_cmesh", "from_gmsh", "from_meshio", "from_pyvista",
           "get_num_threads", "get_read_limit", "release_memory", "sel", "set_num_threads", "set_read_limit",
           "to_meshio", "to_pyvista", "write_msh"]
