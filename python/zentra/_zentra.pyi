# The native module; the package re-exports its public names.
from typing import Any

from . import (Field as Field, InternalError as InternalError, UMesh as UMesh, build_cmesh as build_cmesh,
               get_num_threads as get_num_threads, sel as sel, set_num_threads as set_num_threads)

def _mesh_parts(mesh: UMesh) -> tuple[Any, list[tuple[str, Any, Any, dict[str, Any], dict[str, Any]]], list[tuple[str, int]]]: ...
def _mesh_from_parts(coords: Any, blocks: list[tuple[str, Any, Any, Any, Any]]) -> UMesh: ...
