"""One Gmsh file read by every rank in part (zentra.dist.read of a .msh): gathered, the mesh
UMesh.read makes of it, on Gmsh-made files with sparse node and element tags, several entities
and physical groups; files read whole on the root (ASCII, data views) alike; bad files fail on
every rank together. Run by tests/test_mpi.py under `mpirun -n N`."""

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


def make_files(folder):
    """The files every rank reads (written by rank 0): name -> path."""
    import gmsh

    out = {}
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    try:
        for name, build in models(gmsh).items():
            for variant in ("dense", "sparse", "all", "ascii", "data", "v22"):
                gmsh.clear()
                gmsh.model.add(name)
                build()
                if variant == "sparse":
                    sparse(gmsh)
                gmsh.option.setNumber("Mesh.MshFileVersion", 2.2 if variant == "v22" else 4.1)
                gmsh.option.setNumber("Mesh.Binary", 0 if variant == "ascii" else 1)
                gmsh.option.setNumber("Mesh.SaveAll", 1 if variant == "all" else 0)
                path = os.path.join(folder, f"{name}_{variant}.msh")
                gmsh.write(path)
                if variant == "data":
                    tags, xyz, _ = gmsh.model.mesh.getNodes()
                    view = gmsh.view.add("T")
                    gmsh.view.addModelData(view, 0, name, "NodeData", np.asarray(tags).tolist(),
                                           np.asarray(xyz).reshape(-1, 3)[:, :1].tolist())
                    gmsh.option.setNumber("PostProcessing.SaveMesh", 0)
                    gmsh.view.write(view, path, append=True)
                out[f"{name}_{variant}"] = path
    finally:
        gmsh.finalize()
    return out


def pack_file(endian, node_tags, elements, truncate=None, size=8):
    """A 4.1 binary file by hand: nodes on one entity, triangles as (tag, three node tags); sizes
    and tags of `size` bytes."""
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
    return out[:truncate] if truncate else out


def main():
    folder = comm.bcast(tempfile.mkdtemp(prefix="zentra_msh_") if rank == 0 else None, root=0)
    files = comm.bcast(make_files(folder) if rank == 0 else None, root=0)
    for name, path in files.items():
        if rank == 0:
            # Binary files without data views are read in ranges, the others whole.
            ranged = _msh.probe(path) is not None
            check(ranged == name.endswith(("_dense", "_sparse", "_all")), f"read {name}: read in ranges {ranged}")
            if name.endswith("_sparse"):
                m = zentra.UMesh.read(path)
                check("gmsh:node_tag" in m.node_fields() and "gmsh:element_tag" in m.fields(), f"{name}: sparse tags")
        for partitioner in ("metis", "hilbert"):
            tag = f"read {name}/{partitioner}/{size}"
            g = dist.gather(dist.read(comm, path, partitioner=partitioner))
            if rank == 0:
                check(g.to_json() == zentra.UMesh.read(path).to_json(), f"{tag}: gather")
    # Made by hand: either byte order, tags out of order, a strip of triangles.
    strip = [(10 + i, 3 * (i + 1), 3 * (i + 2), 3 * (i + 3)) for i in range(40)]
    tags = [3 * (i + 1) for i in range(42)][::-1]
    good = {"little": pack_file("<", tags, strip), "big": pack_file(">", tags, strip),
            "four-byte sizes": pack_file(">", tags, strip, size=4)}
    bad = {"repeated element": pack_file("<", tags, strip[:5] + [(10, 3, 6, 9)] + strip[6:]),
           "missing node": pack_file("<", tags, strip[:-1] + [(90, 3, 6, 4)]),
           "repeated node": pack_file("<", tags[:-1] + [6], strip),
           "truncated": pack_file("<", tags, strip, truncate=-200),
           "node tag 0": pack_file("<", tags[:-1] + [0], strip[1:])}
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
