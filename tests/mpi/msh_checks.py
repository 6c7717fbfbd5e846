"""One Gmsh file read by every rank in part (zentra.dist.read of a .msh): gathered, the mesh
UMesh.read makes of it, on Gmsh-made files with sparse node and element tags, several entities,
physical groups and data views; files read whole on the root (ASCII, 2.2) alike; bad files fail
on every rank together. Run by tests/test_mpi.py under `mpirun -n N`."""

import os
import shutil
import struct
import tempfile

import numpy as np
from _tally import agreed, check, report, run_main
from mpi4py import MPI

import zentra
from zentra import dist
from zentra.dist import _msh

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()


def models(g):
    """Gmsh models: several volumes with surfaces and named and unnamed groups, a 2-D plate with a
    hole and lines, second-order tetrahedra, extruded hexahedra and prisms side by side."""
    def volumes(order):
        def build():
            g.model.occ.addBox(0, 0, 0, 1, 1, 1)
            g.model.occ.addBox(1, 0, 0, 1, 1, 1)
            g.model.occ.fragment([(3, 1)], [(3, 2)])
            g.model.occ.synchronize()
            g.model.addPhysicalGroup(3, [1], name="left")
            g.model.addPhysicalGroup(3, [2], name="right")
            g.model.addPhysicalGroup(2, [1, 2, 3])
            g.option.setNumber("Mesh.MeshSizeMax", 0.35)
            g.model.mesh.generate(3)
            if order == 2:
                g.model.mesh.setOrder(2)
        return build

    def plate():
        g.model.occ.addRectangle(0, 0, 0, 2, 1, 1)
        g.model.occ.addDisk(1, 0.5, 0, 0.2, 0.2, 2)
        g.model.occ.cut([(2, 1)], [(2, 2)])
        g.model.occ.synchronize()
        g.model.addPhysicalGroup(2, [1], name="plate")
        g.model.addPhysicalGroup(1, [1, 2], name="sides")
        g.model.addPhysicalGroup(1, [5])
        g.option.setNumber("Mesh.MeshSizeMax", 0.15)
        g.model.mesh.generate(2)

    def slabs():
        g.model.occ.addRectangle(0, 0, 0, 1, 1, 1)
        g.model.occ.addRectangle(1, 0, 0, 1, 1, 2)
        g.model.occ.fragment([(2, 1)], [(2, 2)])
        g.model.occ.synchronize()
        g.model.mesh.setTransfiniteSurface(1)
        g.model.mesh.setRecombine(2, 1)
        g.model.occ.extrude([(2, 1), (2, 2)], 0, 0, 1, [4], recombine=True)
        g.model.occ.synchronize()
        g.model.addPhysicalGroup(3, [1, 2], name="slab")
        g.model.addPhysicalGroup(2, [1], name="floor")
        g.option.setNumber("Mesh.MeshSizeMax", 0.3)
        g.model.mesh.generate(3)

    return {"volumes": volumes(1), "volumes2": volumes(2), "plate": plate, "slabs": slabs}


def sparse(g):
    """Node and element tags renumbered to sparse ones, not in file order."""
    tags, _, _ = g.model.mesh.getNodes()
    tags = np.asarray(tags)
    g.model.mesh.renumberNodes(tags.tolist(), (7 + 3 * (len(tags) - np.argsort(np.argsort(tags)))).tolist())
    _, etags, _ = g.model.mesh.getElements()
    every = np.concatenate([np.asarray(e) for e in etags])
    g.model.mesh.renumberElements(every.tolist(), (1000 + 5 * np.arange(len(every))[::-1]).tolist())


def add_views(g, model, path, every):
    """Data views appended to the file: a scalar on every node and, at a later step of the same
    name, a vector on every other node, in reverse order; a scalar on a third of the elements of
    the highest dimension and on a few lower ones, one of them twice (the later counts). Saved
    elements only, unless `every` (the file holds all of them)."""
    tags, xyz, _ = g.model.mesh.getNodes()
    tags, xyz = np.asarray(tags), np.asarray(xyz).reshape(-1, 3)
    node = g.view.add("T")
    g.view.addModelData(node, 0, model, "NodeData", tags.tolist(), xyz[:, :1].tolist())
    g.view.addModelData(node, 3, model, "NodeData", tags[::-2].tolist(), xyz[::-2].tolist(), numComponents=3)
    dims = [d for d in range(4) if len(g.model.mesh.getElements(d)[1])]
    top = np.concatenate([np.asarray(t) for t in g.model.mesh.getElements(dims[-1])[1]])
    low = np.concatenate([np.asarray(t) for d in dims[:-1] for t in g.model.mesh.getElements(d)[1]] or [np.zeros(0)])
    picked = np.concatenate([top[::3], low[:5], top[:1]]) if every else top[::3]
    values = np.sin(picked) + np.arange(len(picked))
    cell = g.view.add("E")
    g.view.addModelData(cell, 0, model, "ElementData", picked.tolist(), values.reshape(-1, 1).tolist())
    g.option.setNumber("PostProcessing.SaveMesh", 0)
    g.view.write(node, path, append=True)
    g.view.write(cell, path, append=True)


def make_files(folder):
    """The files every rank reads (written by rank 0): name -> path."""
    import gmsh

    out = {}
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    try:
        for name, build in models(gmsh).items():
            for variant in ("dense", "sparse", "all", "ascii", "data", "sparse_data", "v22"):
                gmsh.clear()
                gmsh.model.add(name)
                build()
                if variant.startswith("sparse"):
                    sparse(gmsh)
                gmsh.option.setNumber("Mesh.MshFileVersion", 2.2 if variant == "v22" else 4.1)
                gmsh.option.setNumber("Mesh.Binary", 0 if variant == "ascii" else 1)
                gmsh.option.setNumber("Mesh.SaveAll", 1 if variant in ("all", "sparse_data") else 0)
                path = os.path.join(folder, f"{name}_{variant}.msh")
                gmsh.write(path)
                if variant.endswith("data"):
                    add_views(gmsh, name, path, every=variant == "sparse_data")
                out[f"{name}_{variant}"] = path
    finally:
        gmsh.finalize()
    return out


def pack_file(endian, node_tags, elements, truncate=None, size=8, views=()):
    """A 4.1 binary file by hand: nodes on one entity, triangles as (tag, three node tags); sizes
    and tags of `size` bytes; data views (kind, name, step, rows of a tag then values)."""
    def pack(fmt, *v):
        return struct.pack(endian + (fmt.replace("Q", "I") if size == 4 else fmt), *v)
    n = len(node_tags)
    out = f"$MeshFormat\n4.1 1 {size}\n".encode() + pack("i", 1) + b"\n$EndMeshFormat\n"
    out += b"$Entities\n" + pack("4Q", 0, 0, 1, 0) + pack("i", 5) + pack("6d", 0, 0, 0, 1, 1, 0)
    out += pack("Q", 1) + pack("i", 2) + pack("Q", 0) + b"\n$EndEntities\n"
    out += b"$Nodes\n" + pack("4Q", 1, n, min(node_tags), max(node_tags)) + pack("3i", 2, 5, 0) + pack("Q", n)
    out += pack(f"{n}Q", *node_tags) + pack(f"{3 * n}d", *np.arange(3.0 * n)) + b"\n$EndNodes\n"
    out += b"$Elements\n" + pack("4Q", 1, len(elements), 1, len(elements)) + pack("3i", 2, 5, 2)
    out += pack("Q", len(elements)) + b"".join(pack("4Q", *e) for e in elements) + b"\n$EndElements\n"
    for kind, name, step, rows in views:
        comps = len(rows[0]) - 1
        out += f'${kind}\n1\n"{name}"\n1\n0.5\n3\n{step}\n{comps}\n{len(rows)}\n'.encode()
        out += b"".join(pack("i" + "d" * comps, *r) for r in rows) + f"\n$End{kind}\n".encode()
    return out[:truncate] if truncate else out


def main():
    folder = comm.bcast(tempfile.mkdtemp(prefix="zentra_msh_") if rank == 0 else None, root=0)
    files = comm.bcast(make_files(folder) if rank == 0 else None, root=0)
    for name, path in files.items():
        if rank == 0:
            # Binary 4.1 files are read in ranges, the others whole.
            ranged = _msh.probe(path) is not None
            check(ranged == name.endswith(("_dense", "_sparse", "_all", "_data")), f"read {name}: read in ranges {ranged}")
            m = zentra.UMesh.read(path)
            if "_sparse" in name:
                check("gmsh:node_tag" in m.node_fields() and "gmsh:element_tag" in m.fields(), f"{name}: sparse tags")
            if name.endswith("_data"):
                check({"T", "T@1"} <= set(m.node_fields()) and "E" in m.fields(), f"{name}: views as fields")
        for partitioner in ("metis", "hilbert"):
            tag = f"read {name}/{partitioner}/{size}"
            g = dist.gather(dist.read(comm, path, partitioner=partitioner))
            if rank == 0:
                check(g.to_json() == zentra.UMesh.read(path).to_json(), f"{tag}: gather")
    # Made by hand: either byte order, tags out of order, a strip of triangles.
    strip = [(10 + i, 3 * (i + 1), 3 * (i + 2), 3 * (i + 3)) for i in range(40)]
    tags = [3 * (i + 1) for i in range(42)][::-1]
    views = [("NodeData", "p", 2, [(t, t / 3, -t) for t in tags[::3]]), ("NodeData", "p", 1, [(6, 1.5, 2.5)]),
             ("ElementData", "q", 0, [(10 + i, 0.25 * i) for i in range(0, 40, 7)] + [(10, 7.0)])]
    good = {"little": pack_file("<", tags, strip), "big": pack_file(">", tags, strip),
            "four-byte sizes": pack_file(">", tags, strip, size=4),
            "views, big": pack_file(">", tags, strip, size=4, views=views),
            "views, little": pack_file("<", tags, strip, views=views)}
    bad = {"repeated element": pack_file("<", tags, strip[:5] + [(10, 3, 6, 9)] + strip[6:]),
           "missing node": pack_file("<", tags, strip[:-1] + [(90, 3, 6, 4)]),
           "repeated node": pack_file("<", tags[:-1] + [6], strip),
           "truncated": pack_file("<", tags, strip, truncate=-200),
           "node tag 0": pack_file("<", tags[:-1] + [0], strip[1:]),
           "view tag 0": pack_file("<", tags, strip, views=[("NodeData", "p", 0, [(3, 1.0), (0, 2.0)])]),
           "view of a missing node": pack_file("<", tags, strip, views=[("NodeData", "p", 0, [(3, 1.0), (4, 2.0)])]),
           "view of a missing element": pack_file("<", tags, strip, views=[("ElementData", "q", 0, [(9, 1.0)])])}
    for what, data in {**good, **bad}.items():
        path = os.path.join(folder, what.replace(" ", "_") + ".msh")
        if rank == 0:
            with open(path, "wb") as f:
                f.write(data)
        comm.Barrier()
        if rank == 0:
            check(_msh.probe(path) is not None or what == "truncated", f"read {what}: read in ranges")
        if what in good:
            g = dist.gather(dist.read(comm, path))
            if rank == 0:
                check(g.to_json() == zentra.UMesh.read(path).to_json(), f"read {what}/{size}: gather")
        else:
            if rank == 0:
                try:
                    zentra.UMesh.read(path)
                    check(False, f"read {what}: the serial reader accepts it")
                except zentra.InternalError:
                    pass
            check(agreed(lambda: dist.read(comm, path)), f"read {what}/{size}: fails on every rank")
    comm.Barrier()
    if rank == 0:
        shutil.rmtree(folder, True)
    return report()


if __name__ == "__main__":
    run_main(main)
