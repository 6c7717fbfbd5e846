"""Owners, ghost layers, halo exchanges and unused nodes under a real MPI, each against what the
serial mesh says; run by tests/test_mpi.py under `mpirun -n N`. Prints one line on rank 0 and
exits non-zero on a failure."""

import os
import tempfile

import numpy as np
from _tally import check, report, run_main
from mpi4py import MPI

import zentra
from zentra import dist
from zentra.dist import _exchange

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()
U64 = np.uint64


# ---------------------------------------------------------------------------------------------
# Fixtures (built alike on every rank; only the root's is distributed)


def with_fields(m, name):
    n = len(m.blocks()[name])
    out = zentra.UMesh(m.coords())
    out.add_regular_block(name, m.blocks()[name], {"T": np.arange(n, dtype=float), "V": np.arange(2.0 * n).reshape(n, 2)})
    return out


def hexes():
    return with_fields(zentra.build_cmesh(np.arange(6.0), np.arange(5.0), np.arange(4.0)), "HEX8")


def quads():
    """2-D: a grid in the plane."""
    return with_fields(zentra.build_cmesh(np.arange(9.0), np.arange(7.0)), "QUAD4")


def unused():
    """Triangles over a grid's nodes that leave some nodes unused, and extra nodes far away."""
    g = zentra.build_cmesh(np.arange(6.0), np.arange(5.0))
    q = g.blocks()["QUAD4"][::3]
    extra = np.array([[10.0, 10.0], [-3.0, 2.0], [2.5, 2.5], [7.0, -1.0]])
    m = zentra.UMesh(np.concatenate([g.coords(), extra]))
    m.add_regular_block("TRI3", np.concatenate([q[:, [0, 1, 2]], q[:, [0, 2, 3]]]))
    return m


def mixed():
    """Tetrahedra of a cut grid beside triangles on part of their boundary."""
    g = zentra.build_cmesh(np.arange(5.0), np.arange(4.0), np.arange(3.0))
    h = g.blocks()["HEX8"]
    tets = np.concatenate([h[:, [0, 1, 3, 4]], h[:, [1, 2, 3, 6]], h[:, [1, 3, 4, 6]], h[:, [3, 4, 6, 7]],
                           h[:, [1, 4, 5, 6]]])
    m = zentra.UMesh(g.coords())
    m.add_regular_block("TET4", tets, {"T": np.arange(len(tets), dtype=float)})
    m.add_regular_block("TRI3", h[:4, [0, 1, 3]])
    return m


def points():
    """Tetrahedra with a point element on every node and segments along some diagonals: by face,
    a point on a ghost's far node joins its layer though it touches no node the ranks share."""
    g = zentra.build_cmesh(np.arange(5.0), np.arange(3.0), np.arange(3.0))
    h = g.blocks()["HEX8"]
    m = zentra.UMesh(g.coords())
    m.add_regular_block("TET4", np.concatenate([h[:, [0, 1, 3, 4]], h[:, [1, 2, 3, 6]], h[:, [1, 3, 4, 6]],
                                                h[:, [3, 4, 6, 7]], h[:, [1, 4, 5, 6]]]))
    m.add_regular_block("VERTEX", np.arange(len(g.coords()), dtype=U64).reshape(-1, 1))
    m.add_regular_block("SEG2", h[::2, [1, 6]])
    return m


CASES = {"hexes": hexes, "quads": quads, "unused": unused, "mixed": mixed, "points": points}


# ---------------------------------------------------------------------------------------------
# The serial answers


def conn_rows(mesh, name):
    c = mesh.blocks()[name]
    return [tuple(r) for r in np.asarray(c).tolist()]


def top_dim(mesh):
    dims = {"VERTEX": 0, "SEG2": 1, "TRI3": 2, "QUAD4": 2, "TET4": 3, "HEX8": 3}
    return max(dims[t] for t in mesh.block_types())


def serial_layers(mesh, owned, layers, by):
    """The ghost layers of a set of (type, index) elements of the whole mesh, by breadth-first
    search over the serial adjacency."""
    dims = {"VERTEX": 0, "SEG2": 1, "TRI3": 2, "QUAD4": 2, "TET4": 3, "HEX8": 3}
    top = top_dim(mesh)
    cells = [(t, i) for t in mesh.block_types() for i in range(len(mesh.blocks()[t]))]
    nodes = {c: set(conn_rows(mesh, c[0])[c[1]]) for c in cells}
    tops = [c for c in cells if dims[c[0]] == top]
    if by == "face":
        offsets, adjacent = zentra._zentra._dual_graph(mesh, top, top - 1)
        face_nb = {tops[v]: [tops[int(w)] for w in adjacent[int(offsets[v]):int(offsets[v + 1])]] for v in range(len(tops))}
    held_cells = set(owned)
    held_nodes = set().union(*(nodes[c] for c in owned)) if owned else set()
    previous = set(owned)
    out = []
    for _ in range(layers):
        if by == "node":
            layer = {c for c in cells if c not in held_cells and nodes[c] & held_nodes}
        else:
            layer = {w for v in previous if v in face_nb for w in face_nb[v] if w not in held_cells}
            after = held_nodes.union(*(nodes[c] for c in layer)) if layer else held_nodes
            layer |= {c for c in cells if dims[c[0]] < top and c not in held_cells and nodes[c] <= after}
        out.append(layer)
        held_cells |= layer
        held_nodes = held_nodes.union(*(nodes[c] for c in layer)) if layer else held_nodes
        previous = layer
    return out


def everywhere(dm):
    """Every rank's (node ids, owners, owned cells, ghost cells, ghost rows in global ids) on the root."""
    owned, ghost, rows = set(), set(), {}
    blocks = dm.local.blocks()
    for t, ids in dm.cell_ids.items():
        conn = np.asarray(blocks[t])
        for i, (gid, g) in enumerate(zip(ids.tolist(), dm.ghosts[t].tolist())):
            (ghost if g else owned).add((t, gid))
            rows[(t, gid)] = tuple(dm.node_ids[conn[i]].tolist())
    return comm.gather((dm.node_ids, dm.node_owner, owned, ghost, rows, dm.local.coords()), root=0)


def check_owners(dm, tag):
    owner = dm.node_owner
    k = int((owner == rank).sum())
    check(owner is not None and bool((owner[:k] == rank).all()) and bool((owner[k:] != rank).all()), f"{tag}: owned first")
    check(bool(np.all(np.diff(dm.node_ids[:k].astype(np.float64)) > 0)), f"{tag}: owned by ascending id")
    # Nodes used by this rank's own elements, to check the owner is the lowest such rank.
    used = np.zeros(len(dm.node_ids), dtype=bool)
    for t, c in dm.local.blocks().items():
        g = dm.ghosts[t]
        if isinstance(c, tuple):
            data, ends = c
            k = np.diff(np.concatenate([[0], ends.astype(int)]))
            used[data[np.repeat(~g, k)].astype(int)] = True
        else:
            used[np.asarray(c)[~g].reshape(-1).astype(int)] = True
    every = comm.gather((dm.node_ids, owner, used), root=0)
    if rank == 0:
        lowest_user, lowest_holder, claimed = {}, {}, {}
        for r, (ids, own, u) in enumerate(every):
            for i, o, uu in zip(ids.tolist(), own.tolist(), u.tolist()):
                lowest_holder.setdefault(i, r)
                if uu:
                    lowest_user.setdefault(i, r)
                claimed.setdefault(i, set()).add(o)
                if o == r:
                    claimed[i].add(("owner", r))
        want = {i: lowest_user.get(i, lowest_holder[i]) for i in lowest_holder}
        check(all(claimed[i] - {("owner", want[i])} == {want[i]} for i in want), f"{tag}: one owner, the lowest user")
        check(all(("owner", want[i]) in claimed[i] for i in want), f"{tag}: the owner holds the node")


def check_layers(mesh, dm, layers, by, tag):
    got = everywhere(dm)
    if rank:
        return
    coords = mesh.coords()
    ok_sets, ok_rows = True, True
    for ids, _owner, owned, ghost, rows, xyz in got:
        idx = {(t, i) for t, i in owned}
        want = serial_layers(mesh, sorted(idx), layers, by)
        ok_sets &= ghost == set().union(*want) if want else not ghost
        ok_rows &= all(rows[c] == conn_rows(mesh, c[0])[c[1]] for c in ghost | owned)
        ok_rows &= bool(np.array_equal(xyz, coords[ids.astype(int)]))
    check(ok_sets, f"{tag}: the ghosts are the serial layers")
    check(ok_rows, f"{tag}: ghosts' nodes and coordinates")


def check_scatter(dm, tag):
    ids = dm.node_ids.astype(np.float64)
    owned = dm.node_owner == rank
    values = np.where(owned, ids * 2.0, -1.0)
    out = dm.scatter_forward(values)
    check(np.array_equal(out, ids * 2.0) and np.array_equal(values, np.where(owned, ids * 2.0, -1.0)),
          f"{tag}: scatter_forward of nodes")
    two = np.stack([values, values + 1], axis=1)
    check(np.array_equal(dm.scatter_forward(two), np.stack([ids * 2.0, ids * 2.0 + 1], axis=1)),
          f"{tag}: scatter_forward of two columns")
    # Every copy adds one: each owner learns how many ranks hold its node.
    holders = dm.scatter_reverse(np.ones(len(ids)), "sum")
    every = comm.gather(dm.node_ids, root=0)
    mine = comm.gather((dm.node_ids[owned], holders[owned]), root=0)
    if rank == 0:
        times = {}
        for a in every:
            for i in a.tolist():
                times[i] = times.get(i, 0) + 1
        check(all(times[i] == h for ids_, hs in mine for i, h in zip(ids_.tolist(), hs.tolist())),
              f"{tag}: scatter_reverse sum counts the copies")
    low = dm.scatter_reverse(np.full(len(ids), float(rank)), "min")
    check(bool(np.all(low[owned] == np.where(owned, 0.0, 0)[owned] + low[owned])) and bool(np.all(low[owned] <= rank)),
          f"{tag}: scatter_reverse min")
    # A cell field: the ghosts' values are replaced by their owners'.
    fields = dm.local.fields()
    if "T" in fields or comm.allreduce("T" in fields, op=MPI.LOR):
        truth = {t: v.copy() for t, v in fields.get("T", {}).items()}
        got = dm.scatter_forward("T")
        check(all(np.array_equal(got[t], truth[t]) for t in truth), f"{tag}: scatter_forward of a cell field")


def run(name, make, partitioner, folder):
    mesh = make()
    tag = f"{name}/{partitioner}/{size}"
    dm = dist.distribute(comm, mesh if rank == 0 else None, partitioner=partitioner)
    check_owners(dm, tag)
    g = dist.gather(dm)
    if rank == 0:
        check(g.to_json() == mesh.to_json(), f"{tag}: gather keeps every node")
    for layers, by in ((1, "face"), (2, "face"), (1, "node"), (2, "node")):
        gdm = dist.add_ghost_layers(dm, layers, by)
        t = f"{tag}: {layers} layers by {by}"
        check_owners(gdm, t)
        check_layers(mesh, gdm, layers, by, t)
        check(gdm.ghost_level == layers, f"{t}: ghost level")
        g = dist.gather(gdm)
        if rank == 0:
            check(g.to_json() == mesh.to_json(), f"{t}: gather drops the ghosts")
        check_scatter(gdm, t)
    # A repartition builds the layers again around the elements each rank now owns.
    gdm = dist.add_ghost_layers(dm, 2, "node")
    # Merging across ranks: the ghosts' nodes follow their owners'.
    for eps in (1e-12, 0.6, 1.5):
        merged = gdm.merge_nodes(eps)
        check_owners(merged, f"{tag}: merge_nodes({eps}) with ghosts")
        g = dist.gather(merged)
        if rank == 0:
            check(g.to_json() == mesh.merge_nodes(eps).to_json(), f"{tag}: merge_nodes({eps}) with ghosts")
    again = dist.distribute(comm, gdm, partitioner="hilbert")
    check(again.ghost_level == 2, f"{tag}: repartition keeps the ghost level")
    check_layers(mesh, again, 2, "node", f"{tag}: repartition rebuilds the layers")
    g = dist.gather(again)
    if rank == 0:
        check(g.to_json() == mesh.to_json(), f"{tag}: repartition keeps every node")
    # A mesh in the plane is written with z = 0, as UMesh.write writes it, and read back so.
    path = os.path.join(folder, f"{name}_{partitioner}.pvtu")
    dist.write_pvtu(comm, gdm, path)
    comm.Barrier()
    if rank == 0:
        check_vtk(path, mesh, 2, tag)
    back = dist.read(comm, path)
    check(back.ghost_level == 2, f"{tag}: read takes the ghost level")
    g = dist.gather(back)
    if rank == 0:
        xyz = mesh.coords()
        xyz = np.concatenate([xyz, np.zeros((len(xyz), 3 - xyz.shape[1]))], axis=1)
        check(g.coords().tolist() == xyz.tolist(), f"{tag}: read back keeps every node")


def run_metis_repartition(name, make):
    """METIS on the coarse graph of a distributed mesh: the same mesh, every element once, the
    loads within the tolerance where the weights allow it."""
    mesh = make()
    tag = f"{name}/coarse metis/{size}"
    dm = dist.distribute(comm, mesh if rank == 0 else None, partitioner="hilbert")
    again = dist.distribute(comm, dist.add_ghost_layers(dm, 1), partitioner="metis")
    check_owners(again, tag)
    check(again.ghost_level == 1, f"{tag}: ghost level kept")
    g = dist.gather(again)
    if rank == 0:
        check(g.to_json() == mesh.to_json(), f"{tag}: gather")
    if "T" in mesh.fields():
        # Weighed by a field: element k weighs k + 1, so that later elements count more.
        top = max(mesh.block_types(), key=lambda t: {"TRI3": 2, "QUAD4": 2, "TET4": 3, "HEX8": 3}.get(t, 0))
        wmesh = zentra.UMesh(mesh.coords())
        for t, c in mesh.blocks().items():
            n = len(c)
            wmesh.add_regular_block(t, c, {"w": np.arange(1.0, n + 1) if t == top else np.zeros(n)})
        wdm = dist.distribute(comm, dist.distribute(comm, wmesh if rank == 0 else None, partitioner="hilbert"),
                              partitioner="metis", weights="w", imbalance=0.1)
        loads = comm.allgather(float(sum(v.sum() for v in wdm.local.fields()["w"].values())) if wdm.local.fields() else 0.0)
        total = sum(loads)
        # The coarse graph's aggregates are small here: the tolerance holds up to one of them.
        check(max(loads) <= total / size * 1.1 + total / 32 + 1e-9, f"{tag}: weighed loads {loads}")
        g = dist.gather(wdm)
        if rank == 0:
            check(g.to_json() == wmesh.to_json(), f"{tag}: weighed gather")


def polygons():
    """Quadrangles beside polygons, with families, for the poly path of the range reader."""
    g = zentra.build_cmesh(np.arange(6.0), np.arange(5.0))
    q = g.blocks()["QUAD4"]
    coords = np.concatenate([g.coords(), np.zeros((len(g.coords()), 1))], axis=1)
    data = q[1::2].reshape(-1)
    quads = q[::2]
    return zentra._zentra._mesh_from_parts(coords, [
        ("QUAD4", quads, np.arange(len(quads), dtype=U64) % 3, {"T": np.arange(len(quads), dtype=float)}, {}),
        ("PGON", (data, np.arange(4, len(data) + 1, 4, dtype=U64)), np.ones(len(data) // 4, dtype=U64), {}, {})])


def run_single_file(folder):
    """One .vtu file read by ranges on every rank: the mesh UMesh.read gives, point data
    included, whatever wrote it."""
    import vtk

    def in3d(m):
        if m.coords().shape[1] == 3:
            return m
        coords, blocks, _ = zentra._zentra._mesh_parts(m)
        return zentra._zentra._mesh_from_parts(np.concatenate([coords, np.zeros((len(coords), 1))], axis=1), blocks)

    rng = np.random.default_rng(5)
    for name, make in [*CASES.items(), ("polygons", polygons)]:
        mesh = in3d(make())
        # Point data comes along: a scalar, a vector, a tensor (and, from VTK, integers widened).
        n = mesh.num_nodes()
        mesh.add_node_field("s", rng.standard_normal(n))
        mesh.add_node_field("v", rng.standard_normal((n, 3)))
        mesh.add_node_field("t", rng.standard_normal((n, 3, 3)))
        ours = os.path.join(folder, f"single_{name}.vtu")
        theirs = os.path.join(folder, f"single_{name}_vtk.vtu")
        packed = os.path.join(folder, f"single_{name}_zlib.vtu")
        if rank == 0:
            mesh.write(ours)
            for path, compress in ((theirs, False), (packed, True)):
                w = vtk.vtkXMLUnstructuredGridWriter()
                w.SetFileName(path)
                grid = zentra.to_pyvista(mesh)
                grid.point_data["k"] = np.arange(n, dtype=np.int32) - 7
                w.SetInputData(grid)
                w.SetDataModeToAppended()
                w.EncodeAppendedDataOff()
                if not compress:
                    w.SetCompressorTypeToNone()
                w.Write()
        comm.Barrier()
        for path in (ours, theirs, packed):
            for partitioner in ("metis", "hilbert"):
                tag = f"read {os.path.basename(path)}/{partitioner}/{size}"
                dm = dist.read(comm, path, partitioner=partitioner)
                check_owners(dm, tag)
                g = dist.gather(dm)
                if rank == 0:
                    serial = zentra.UMesh.read(path)
                    if name == "hexes" and path == ours:
                        short_point_data(path, os.path.join(folder, "short.vtu"))
                    check(g.to_json() == serial.to_json(), f"{tag}: gather")
                    check(sorted(serial.node_fields()) == (["k", "s", "t", "v"] if path != ours else ["s", "t", "v"]),
                          f"{tag}: the file's point data {sorted(serial.node_fields())}")


def short_point_data(path, out):
    """A copy of our .vtu whose point-data array "s" declares one value fewer than its points."""
    import re

    data = open(path, "rb").read()
    offset = int(re.search(rb'Name="s"[^>]*offset="(\d+)"', data).group(1))
    start = data.index(b"_", data.index(b"<AppendedData")) + 1 + offset
    declared = int(np.frombuffer(data[start:start + 8], dtype="<u8")[0])
    with open(out, "wb") as f:
        f.write(data[:start] + np.array([declared - 8], dtype="<u8").tobytes() + data[start + 8:])


def check_vtk(path, mesh, level, tag):
    """VTK reads our collection: each piece without its ghost cells, then its points not marked
    DUPLICATEPOINT, count every node once."""
    import re

    import vtk
    from vtk.util.numpy_support import vtk_to_numpy

    text = open(path).read()
    check(re.search(f'GhostLevel="{level}"', text) is not None, f"{tag}: GhostLevel in the index")
    folder = os.path.dirname(path)
    seen, cells, raw = [], 0, []
    for src in re.findall(r'Source="([^"]+)"', text):
        r = vtk.vtkXMLUnstructuredGridReader()
        r.SetFileName(os.path.join(folder, src))
        r.Update()
        piece = r.GetOutput()
        if not piece.GetNumberOfPoints():
            continue
        # The removal drops the marks with the ghosts: the kept points are found by their ids.
        marks = dict(zip(vtk_to_numpy(piece.GetPointData().GetArray("GlobalNodeIds")).tolist(),
                         vtk_to_numpy(piece.GetPointData().GetArray("vtkGhostType")).tolist()))
        raw.append(np.array([i for i, m in marks.items() if not m & 1], dtype=np.int64))
        rg = vtk.vtkRemoveGhosts()
        rg.SetInputData(piece)
        rg.Update()
        out = rg.GetOutput()
        cells += out.GetNumberOfCells()
        if out.GetNumberOfPoints():
            ids = vtk_to_numpy(out.GetPointData().GetArray("GlobalNodeIds"))
            seen.append(np.array([i for i in ids.tolist() if not marks[i] & 1], dtype=np.int64))
    seen = np.concatenate(seen) if seen else np.zeros(0)
    raw = np.concatenate(raw) if raw else np.zeros(0)
    total = sum(len(c) if not isinstance(c, tuple) else len(c[1]) for c in mesh.blocks().values())
    # The removal keeps the points cells use (and, where a piece has no ghost to remove, those
    # no cell uses): each seen once, every used one seen.
    used = np.unique(np.concatenate([np.asarray(c if not isinstance(c, tuple) else c[0]).reshape(-1)
                                     for c in mesh.blocks().values()]))
    check(len(raw) == len(np.unique(raw)) == len(mesh.coords()), f"{tag}: one owned point per node in the pieces")
    check(len(seen) == len(np.unique(seen)) and set(used.tolist()) <= set(seen.tolist()) <= set(range(len(mesh.coords()))),
          f"{tag}: one owned point per used node in VTK")
    check(cells == total, f"{tag}: one real cell per element in VTK")


def run_cmesh():
    axes = (np.arange(4.0), np.arange(3.0), np.linspace(0, 1, 8))
    dm = dist.build_cmesh(comm, *axes)
    check_owners(dm, f"build_cmesh/{size}")
    gdm = dist.add_ghost_layers(dm, 1, "face")
    check_layers(zentra.build_cmesh(*axes), gdm, 1, "face", f"build_cmesh/{size}: 1 layer")


def run_rounds():
    """All-to-alls cut into rounds give what one exchange gives."""
    saved = _exchange._ROUND_BYTES
    _exchange._ROUND_BYTES = 200
    try:
        mesh = hexes()
        dm = dist.distribute(comm, mesh if rank == 0 else None, partitioner="metis")
        again = dist.gather(dist.distribute(comm, dm, partitioner="hilbert"))
        merged = dist.gather(dm.merge_nodes(0.6))
    finally:
        _exchange._ROUND_BYTES = saved
    if rank == 0:
        check(again.to_json() == mesh.to_json(), f"rounds/{size}: repartition")
        check(merged.to_json() == mesh.merge_nodes(0.6).to_json(), f"rounds/{size}: merge_nodes")


def run_every_layer():
    """A count of layers far above the mesh's depth (meaning all of it) ends once a layer is
    empty everywhere, with the layers a search as deep as the mesh has elements finds."""
    mesh = points()
    dm = dist.distribute(comm, mesh if rank == 0 else None, partitioner="hilbert")
    deepest = sum(mesh.num_cells().values())
    for by in ("face", "node"):
        check_layers(mesh, dist.add_ghost_layers(dm, 10**9, by), deepest, by, f"every layer/{size}: by {by}")


def run_failures(folder):
    dm = dist.distribute(comm, tiny_mesh() if rank == 0 else None)

    def agreed(call):
        try:
            call()
            msg = None
        except (zentra.InternalError, TypeError, ValueError) as e:
            msg = str(e)
        every = comm.allgather(msg)
        return every[0] is not None and all(m == every[0] for m in every)

    # A point-data array shorter than its points: the serial reader's error, on every rank.
    short = os.path.join(folder, "short.vtu")
    if rank == 0:
        try:
            zentra.UMesh.read(short)
            check(False, "failure: a short point-data array is read")
        except zentra.InternalError as e:
            check('"s"' in str(e), f"failure: the short array is named: {e}")
    check(agreed(lambda: dist.read(comm, short)), f"failure/{size}: short point-data array")
    check(agreed(lambda: dist.add_ghost_layers(dm, -1)), f"failure/{size}: negative layers")
    check(agreed(lambda: dist.add_ghost_layers(dm, 1, "edge")), f"failure/{size}: unknown adjacency")
    if size > 1:
        check(agreed(lambda: dist.add_ghost_layers(dm, 1 + rank % 2)), f"failure/{size}: layers differ")
    check(agreed(lambda: dm.scatter_forward(np.zeros(len(dm.node_ids) + 1))), f"failure/{size}: rows")
    check(agreed(lambda: dm.scatter_reverse(np.zeros(len(dm.node_ids)), "prod")), f"failure/{size}: op")
    check(agreed(lambda: dm.scatter_forward("missing")), f"failure/{size}: no such field")
    check(agreed(lambda: dist.distribute(comm, dm, partitioner="hilbert", weights="T")), f"failure/{size}: hilbert weights")
    check(agreed(lambda: dist.distribute(comm, dm, partitioner="metis", weights="missing")),
          f"failure/{size}: missing weights")
    check(agreed(lambda: dist.distribute(comm, dm, partitioner="metis", imbalance=-1)), f"failure/{size}: imbalance")


def tiny_mesh():
    return zentra.build_cmesh([0.0, 1.0, 2.0, 3.0], [0.0, 1.0], [0.0, 1.0])


def main():
    folder = comm.bcast(tempfile.mkdtemp(prefix="zentra_own_") if rank == 0 else None, root=0)
    for name, make in CASES.items():
        for partitioner in ("metis", "hilbert"):
            run(name, make, partitioner, folder)
    for name, make in CASES.items():
        run_metis_repartition(name, make)
    run_single_file(folder)
    run_cmesh()
    run_rounds()
    run_every_layer()
    run_failures(folder)
    return report()


if __name__ == "__main__":
    run_main(main)
