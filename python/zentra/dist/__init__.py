"""zentra.dist: one mesh spread over the ranks of an MPI communicator.

Each rank holds a piece of the mesh as an ordinary UMesh (``dm.local``) and the global ids of its
nodes and elements; every heavy step is a core call on the local piece, and the ranks talk through
mpi4py's buffer calls on NumPy arrays. Every function here is collective: all ranks of the
communicator call it, and a failure on any rank raises the same InternalError on all of them.
Each call first checks its arguments on every rank and agrees on them (the same root, path, eps,
axes and partitioner everywhere, meshes of one space dimension, a DistMesh whose node_ids,
cell_ids and ghosts match its local mesh) before anything is exchanged. What cannot be agreed
on, an interrupt (KeyboardInterrupt, SystemExit) or a fault on one rank between two exchanges,
aborts the communicator with a message on stderr rather than leave the other ranks waiting.
"""

from ._ghosts import add_ghost_layers
from ._mesh import DistMesh, build_cmesh, distribute, gather
from ._pvtu import read, write_pvtu

__all__ = ["DistMesh", "add_ghost_layers", "build_cmesh", "distribute", "gather", "read", "write_pvtu"]
