"""What a user writes, as the guide and the README show it: every line must check."""

import copy
import os
import pathlib
import pickle
import tempfile

import numpy as np

import zentra
from zentra import sel

grid = zentra.build_cmesh([0.0, 1.0, 2.0], [0.0, 1.0, 2.0])
quads = grid.blocks()["QUAD4"]
coords = grid.coords()
mesh = zentra.UMesh(np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]))
mesh.add_regular_block("TRI3", np.array([[0, 1, 2], [0, 2, 3]], dtype=np.uint64), {"rho": np.array([1.0, 3.0])})
copy_of_grid = zentra.UMesh(grid.coords())
copy_of_grid.add_regular_block("QUAD4", grid.blocks()["QUAD4"])
poly = zentra.UMesh(coords)
poly.add_poly_block("PGON", np.array([0, 1, 4, 3, 1, 2, 5], dtype=np.uint64), np.array([4, 7], dtype=np.uint64))
data, offsets = poly.blocks()["PGON"]
rho: np.ndarray = mesh.fields()["rho"]["TRI3"]
area = mesh.measure()["TRI3"].sum()
mesh.measure_update()
edges = grid.descend()
n_edges = len(edges.blocks()["SEG2"])
outline = grid.boundaries().blocks()["SEG2"].shape
pieces = grid.connected_components()
cut = zentra.UMesh(coords)
cut.add_regular_block("SEG2", np.array([[1, 4], [4, 7]], dtype=np.uint64))
cracked = grid.crack(cut)
own = zentra.UMesh(coords[quads.ravel()])
own.add_regular_block("QUAD4", np.arange(16, dtype=np.uint64).reshape(4, 4))
merged = own.merge_nodes(eps=1e-9)
moved = zentra.UMesh(coords + 1e-9)
moved.add_regular_block("QUAD4", quads)
snapped = moved.snap(grid, eps=1e-6)
slab = grid.extrude([0.0, 0.5, 1.0])
picked = slab.select(zentra.sel.nbbox([0, 0, 0], [1, 1, 1], all=False).sphere([0, 0, 0], r2=4.0))
curved = grid.extrude_curv(np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 1.0]]))
f = zentra.Field("rho")
values = mesh.eval(f * 2.0 + f.square() - 1 + f.sqrt().__div__(2.0))
mesh.eval_update("half", f.__div__(2.0))
chosen = (zentra.Field("rho") > 2.0) | sel.rect([0.0, 0.0], [0.5, 0.5])
kept = mesh.select(chosen & ~sel.nrect([0.0, 0.0], [1.5, 1.5], True), with_fields=False)
nodes: int = grid.num_nodes()
cells: dict[str, int] = grid.num_cells()
low, high = grid.bounds()
families = grid.families()["QUAD4"]
grid.set_families("QUAD4", np.array([1, 1, 2, 2], dtype=np.uint64))
grid.set_group("QUAD4", "left", [1])
left = grid.groups()["QUAD4"]["left"]
folder = tempfile.mkdtemp()
slab.write(os.path.join(folder, "slab.vtu"))
back = zentra.UMesh.read(pathlib.Path(folder) / "slab.vtu")
same = pickle.loads(pickle.dumps(slab)).to_json() == copy.deepcopy(slab).to_json()
print(repr(slab), str(slab)[:10])
m = zentra.to_meshio(slab)
cell_types = [c.type for c in m.cells]
g = zentra.to_pyvista(mesh)
n_cells: int = g.n_cells
again = zentra.from_pyvista(g)
from_m = zentra.from_meshio(m)
zentra.set_num_threads(2)
threads: int = zentra.get_num_threads()
try:
    mesh.add_regular_block("PGON", quads)
except zentra.InternalError as e:
    message = str(e)
