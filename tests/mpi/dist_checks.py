"""Every distributed operation against the serial one on the gathered mesh; run by
tests/test_mpi.py under `mpirun -n N`. Prints one line per rank and exits non-zero on a failure
(aborting the whole run, so that a failed rank never leaves the others waiting)."""

import copy
import os
import tempfile

import numpy as np
from _tally import agreed, check, report, run_main
from mpi4py import MPI

import zentra
from zentra import dist
from zentra.dist import _mesh, _ops

comm = MPI.COMM_WORLD
rank, size = comm.Get_rank(), comm.Get_size()
U64 = np.uint64


# ---------------------------------------------------------------------------------------------
# Fixtures, built the same on every rank (only the root's is distributed)

def hexes():
    m = zentra.build_cmesh(np.arange(6.0), np.arange(4.0), [0.0, 0.5, 1.5, 2.0])
    n = len(m.blocks()["HEX8"])
    # Two fields, one of two components, and families with a group.
    m2 = zentra.UMesh(m.coords())
    m2.add_regular_block("HEX8", m.blocks()["HEX8"], {"T": np.arange(n, dtype=float),
                                                      "V": np.arange(2.0 * n).reshape(n, 2)})
    return m2


def surface():
    """Triangles with a SEG2 block on part of their boundary (a lower dimension beside them)."""
    q = zentra.build_cmesh(np.arange(7.0), np.arange(5.0)).blocks()["QUAD4"]
    coords = zentra.build_cmesh(np.arange(7.0), np.arange(5.0)).coords()
    tris = np.concatenate([q[:, [0, 1, 2]], q[:, [0, 2, 3]]])
    m = zentra.UMesh(np.concatenate([coords, np.zeros((len(coords), 1))], axis=1))
    m.add_regular_block("TRI3", tris)
    m.add_regular_block("SEG2", np.array([[0, 1], [1, 2], [2, 3]], dtype=U64))
    return m


def two_pieces(gap, dz=1e-13):
    """Two grids side by side whose facing nodes lie within dz (gap 0) or apart."""
    a = zentra.build_cmesh(np.arange(4.0), np.arange(3.0), np.arange(3.0))
    ca, ba = a.coords(), a.blocks()["HEX8"]
    m = zentra.UMesh(np.concatenate([ca, ca + [3.0 + gap, 0.0, dz]]))
    m.add_regular_block("HEX8", np.concatenate([ba, ba + len(ca)]))
    return m


def chain_cloud():
    """Points whose neighbours lie at 0.9·eps and 1.8·eps: merging depends on the walk order."""
    rng = np.random.default_rng(7)
    base = rng.uniform(0, 10, size=(40, 3))
    pts = np.concatenate([base, base + [0.09, 0, 0], base + [0.18, 0, 0], base + [0.0, 0.05, 0.05]])
    m = zentra.UMesh(pts)
    m.add_regular_block("SEG2", np.arange(len(pts), dtype=U64).reshape(-1, 2))
    return m


def tiny():
    """Two cells: with more ranks than cells some ranks hold nothing."""
    return zentra.build_cmesh([0.0, 1.0, 2.0], [0.0, 1.0], [0.0, 1.0])


def polygons():
    """Quadrangles beside polygons (every other cell of a grid), for the poly paths."""
    g = zentra.build_cmesh(np.arange(6.0), np.arange(5.0))
    q = g.blocks()["QUAD4"]
    coords = np.concatenate([g.coords(), np.zeros((len(g.coords()), 1))], axis=1)
    data = q[1::2].reshape(-1)
    offsets = np.arange(4, len(data) + 1, 4, dtype=U64)
    quads = q[::2]
    return zentra._zentra._mesh_from_parts(coords, [
        ("QUAD4", quads, np.arange(len(quads), dtype=U64), {}, {"odd": np.array([1, 3], dtype=U64)}),
        ("PGON", (data, offsets), np.zeros(len(offsets), dtype=U64), {}, {})])


def prisms():
    """Wedges, each cell with faces of two types (triangles and quadrangles), beside a pyramid."""
    g = zentra.build_cmesh(np.arange(5.0), np.arange(3.0), np.arange(3.0))
    h = g.blocks()["HEX8"]
    m = zentra.UMesh(np.concatenate([g.coords(), [[4.5, 0.5, 0.5]]]))
    m.add_regular_block("WEDGE6", np.concatenate([h[:, [0, 1, 2, 4, 5, 6]], h[:, [0, 2, 3, 4, 6, 7]]]))
    # On the face x = 4 of the last column's first hexahedron.
    m.add_regular_block("PYRA5", np.array([[h[3, 1], h[3, 2], h[3, 6], h[3, 5], len(g.coords())]], dtype=U64))
    return m


CASES = {"hexes": hexes, "surface": surface, "two_pieces": lambda: two_pieces(0.0),
         "apart": lambda: two_pieces(0.5), "tiny": tiny, "polygons": polygons, "prisms": prisms}


# ---------------------------------------------------------------------------------------------
# Comparisons (on the root)

def rows(mesh):
    """Each block's elements as tuples of node lists, in order."""
    out = {}
    for t, c in mesh.blocks().items():
        if isinstance(c, tuple):
            data, ends = c
            starts = np.concatenate([[0], ends[:-1]]).astype(int)
            out[t] = [tuple(data[s:e].tolist()) for s, e in zip(starts, ends.astype(int))]
        else:
            out[t] = [tuple(r) for r in c.tolist()]
    return out


def without_groups(mesh):
    """The mesh document with no groups: VTK files do not hold them."""
    import json

    doc = json.loads(mesh.to_json())
    for b in doc["element_blocks"].values():
        b["groups"] = {}
    return doc


def same_partition(a, b):
    pairs = set(zip(a, b))
    return len(pairs) == len(set(a)) == len(set(b))


kept_count = [0]
_kept = _mesh._kept


def counted_kept(dm, *parts):
    out = _kept(dm, *parts)
    kept_count[0] += out is not None
    return out


_mesh._kept = counted_kept


def same_pieces(a, b):
    return (a.local.to_json() == b.local.to_json() and np.array_equal(a.node_ids, b.node_ids)
            and all(set(x) == set(y) and all(np.array_equal(x[t], y[t]) for t in x)
                    for x, y in ((a.cell_ids, b.cell_ids), (a.ghosts, b.ghosts))))


def gathered_labels(dm, labels):
    parts = comm.gather({t: (dm.cell_ids[t], labels[t]) for t in labels}, root=0)
    if rank:
        return None
    out = {}
    for p in parts:
        for t, (ids, lab) in p.items():
            out.setdefault(t, []).append((ids, lab))
    res = {}
    for t, lst in out.items():
        ids = np.concatenate([x[0] for x in lst])
        lab = np.concatenate([x[1] for x in lst])
        res[t] = lab[np.argsort(ids, kind="stable")]
    return res


def serial_labels(mesh):
    """Component index of each element of the highest dimension, from the serial operation."""
    where = {}
    for k, comp in enumerate(mesh.connected_components()):
        for t, rs in rows(comp).items():
            for r in rs:
                where[(t, r)] = k
    return {t: np.array([where[(t, r)] for r in rs]) for t, rs in rows(mesh).items() if any((t, r) in where for r in rs)}


def run_case(name, make, partitioner, folder):
    mesh = make()
    dm = dist.distribute(comm, mesh if rank == 0 else None, partitioner=partitioner)
    tag = f"{name}/{partitioner}/{size}"
    g = dist.gather(dm)
    if rank == 0:
        check(g.to_json() == mesh.to_json(), f"{tag}: gather")

    b = dist.gather(dm.boundaries())
    if rank == 0:
        sb = mesh.boundaries()
        check({t: sorted(r) for t, r in rows(b).items()} == {t: sorted(r) for t, r in rows(sb).items()},
              f"{tag}: boundaries")
    b = dist.gather(dm.boundaries(outward=True))
    if rank == 0:
        sb = mesh.boundaries_outward()
        check({t: sorted(r) for t, r in rows(b).items()} == {t: sorted(r) for t, r in rows(sb).items()},
              f"{tag}: outward boundaries")

    labels = dm.connected_components()
    # Interface graphs this small are settled whole on every rank; the rounds of hooking that
    # large ones take must give the same labels.
    saved, _ops._SMALL_GRAPH = _ops._SMALL_GRAPH, -1
    try:
        hooked = dm.connected_components()
    finally:
        _ops._SMALL_GRAPH = saved
    check(set(hooked) == set(labels) and all(np.array_equal(hooked[t], labels[t]) for t in labels),
          f"{tag}: components by hooking")
    got = gathered_labels(dm, labels)
    if rank == 0 and name != "polygons":  # the serial operation cannot extract polygons
        want = serial_labels(mesh)
        check(set(got) == set(want) and all(same_partition(got[t].tolist(), want[t].tolist()) for t in want),
              f"{tag}: components")

    for eps in (1e-12, 0.6):
        merged = dist.gather(dm.merge_nodes(eps))
        if rank == 0:
            check(rows(merged) == rows(mesh.merge_nodes(eps)), f"{tag}: merge_nodes({eps})")

    path = os.path.join(folder, f"{name}_{partitioner}.pvtu")
    dist.write_pvtu(comm, dm, path)
    comm.Barrier()
    if rank == 0:
        check(without_groups(zentra.UMesh.read(path)) == without_groups(mesh), f"{tag}: write_pvtu then UMesh.read")
    back = dist.gather(dist.read(comm, path))
    if rank == 0:
        check(without_groups(back) == without_groups(mesh), f"{tag}: dist.read")

    again = dist.distribute(comm, dm, partitioner="hilbert")
    whole = dist.gather(again)
    if rank == 0:
        check(whole.to_json() == mesh.to_json(), f"{tag}: repartition")
    # A repartition that moves nothing may keep the pieces: the same as splitting and joining them.
    again = dist.distribute(comm, again, partitioner="hilbert")
    saved, _mesh._kept = _mesh._kept, lambda dm, *parts: None
    try:
        joined = dist.distribute(comm, again, partitioner="hilbert")
    finally:
        _mesh._kept = saved
    check(same_pieces(again, joined), f"{tag}: repartition of parts that stay")


def run_chain():
    mesh = chain_cloud()
    dm = dist.distribute(comm, mesh if rank == 0 else None, partitioner="hilbert")
    for eps in (0.1, 0.095, 0.2):
        merged = dist.gather(dm.merge_nodes(eps))
        if rank == 0:
            check(rows(merged) == rows(mesh.merge_nodes(eps)), f"chain/{size}: merge_nodes({eps})")


def interleaved(mesh):
    """This rank's piece when element i goes to rank i mod P: every piece spans the whole mesh,
    and a node used by elements of several ranks is held by each of them."""
    coords = np.asarray(mesh.coords())
    ((name, conn),) = mesh.blocks().items()
    conn = np.asarray(conn).astype(np.int64)
    mine = np.arange(rank, len(conn), size)
    nodes = np.unique(conn[mine])
    local = zentra.UMesh(np.ascontiguousarray(coords[nodes]))
    local.add_regular_block(name, np.searchsorted(nodes, conn[mine]).astype(U64))
    return dist.DistMesh(comm, local, nodes.astype(U64), {name: mine.astype(U64)})


def run_interleaved():
    # Pieces that overlap everywhere: no node can be settled at home for lying inside its piece.
    for tag, make, epss in (("chain", chain_cloud, (0.1, 0.095, 0.2)),
                            ("two_pieces", lambda: two_pieces(0.0), (1e-12, 0.6, 0.0, float("inf"))),
                            ("hexes", hexes, (1e-12, 0.6))):
        mesh = make()
        dm = interleaved(mesh)
        for eps in epss:
            merged = dist.gather(dm.merge_nodes(eps))
            if rank == 0:
                want = mesh.merge_nodes(eps)
                same = rows(merged) == rows(want) and all(
                    np.array_equal(np.asarray(merged.coords())[np.asarray(c).astype(np.int64)],
                                   np.asarray(want.coords())[np.asarray(want.blocks()[t]).astype(np.int64)])
                    for t, c in merged.blocks().items())
                check(same, f"interleaved {tag}/{size}: merge_nodes({eps})")


def run_merge_traffic():
    """What merge_nodes sends across grows with the interfaces between pieces, not with the
    pieces: slabs four times as deep send about as much (a coarser grid at most widens the band
    sent around each interface), where sending by volume would send four times as much."""
    if size == 1:
        return
    sent = []
    real = _ops._route

    def counting(comm_, dest, rows_):
        sent[-1] += len(rows_)
        return real(comm_, dest, rows_)

    _ops._route = counting
    try:
        for depth in (16, 64):
            dm = dist.build_cmesh(comm, np.arange(13.0), np.arange(13.0), np.arange(depth * size + 1.0))
            sent.append(0)
            dm.merge_nodes(1e-9)
    finally:
        _ops._route = real
    shallow, deep = (comm.allreduce(n, op=MPI.SUM) for n in sent)
    check(0 < deep < 2.5 * shallow, f"merge traffic/{size}: {shallow} rows sent, {deep} for slabs four times as deep")


def diagonal_beam(cells=96):
    """A beam along the diagonal of a cube, every element with nodes of its own: a mesh that
    fills little of its box."""
    g = zentra.build_cmesh(np.linspace(0, 1, cells + 1), np.linspace(0, 0.05, 3), np.linspace(0, 0.05, 3))
    pts = np.asarray(g.coords())[np.asarray(g.blocks()["HEX8"]).reshape(-1)]
    d = np.array([1.0, 1.0, 1.0]) / np.sqrt(3)
    e1 = np.array([1.0, -1.0, 0.0]) / np.sqrt(2)
    pts = pts[:, :1] * d * np.sqrt(3) + pts[:, 1:2] * e1 + pts[:, 2:3] * np.cross(d, e1)
    m = zentra.UMesh(np.ascontiguousarray(pts))
    m.add_regular_block("HEX8", np.arange(len(pts), dtype=U64).reshape(-1, 8))
    return m


def run_merge_homes():
    """merge_nodes settles nodes at ranks cut from where the nodes are, not from their box: on a
    beam along the box's diagonal no rank takes far more than its share (an even cut of the box
    gave one rank 3.5 times the mean at 4 ranks), and the result is the serial one."""
    mesh = diagonal_beam()
    dm = dist.distribute(comm, mesh if rank == 0 else None, partitioner="hilbert")
    got = []
    real = _ops._route

    def counting(comm_, dest, rows_):
        out = real(comm_, dest, rows_)
        got.append(len(out[0]))
        return out

    _ops._route = counting
    try:
        merged = dist.gather(dm.merge_nodes(1e-9))
    finally:
        _ops._route = real
    if rank == 0:
        check(rows(merged) == rows(mesh.merge_nodes(1e-9)), f"diagonal beam/{size}: merge_nodes")
    most = comm.allgather(max(got, default=0))
    if size > 1:
        check(max(most) <= 1.6 * sum(most) / size, f"diagonal beam/{size}: rows received per rank {most}")


def run_cmesh():
    axes = (np.arange(5.0), np.arange(4.0), np.linspace(0, 1, 7))
    g = dist.gather(dist.build_cmesh(comm, *axes))
    if rank == 0:
        check(g.to_json() == zentra.build_cmesh(*axes).to_json(), f"build_cmesh/{size}")
    g2 = dist.gather(dist.build_cmesh(comm, np.arange(4.0), [0.0, 1.0]))
    if rank == 0:
        check(g2.to_json() == zentra.build_cmesh(np.arange(4.0), [0.0, 1.0]).to_json(), f"build_cmesh 2-D/{size}")


def run_pyvista(folder):
    """PyVista reads our collection: every piece's cells, our ids locating each point."""
    mesh = hexes()
    dm = dist.distribute(comm, mesh if rank == 0 else None, partitioner="metis")
    path = os.path.join(folder, "pv.pvtu")
    dist.write_pvtu(comm, dm, path)
    comm.Barrier()
    if rank == 0:
        import pyvista as pv

        grid = pv.read(path)
        ids = np.asarray(grid.point_data["GlobalNodeIds"])
        check(grid.n_cells == len(mesh.blocks()["HEX8"]), f"pyvista/{size}: cells")
        check(np.array_equal(np.asarray(grid.points), mesh.coords()[ids]), f"pyvista/{size}: points by id")
        cids = np.asarray(grid.cell_data["GlobalCellIds"])
        check(np.array_equal(np.asarray(grid.cell_data["T"]), mesh.fields()["T"]["HEX8"][cids]), f"pyvista/{size}: field")


def run_vtk_ghosts(folder):
    """A collection VTK wrote with a ghost level, read in parallel: ghosts are held but count
    nowhere, and take their owner's component label."""
    mesh = two_pieces(0.5, 0.0)  # VTK's piece filter keeps points as float32
    path = os.path.join(folder, "ghosts.pvtu")
    if rank == 0:
        import vtk

        g = zentra.to_pyvista(mesh)
        g.point_data["GlobalNodeIds"] = np.arange(g.n_points, dtype=np.int64)
        g.cell_data["GlobalCellIds"] = np.arange(g.n_cells, dtype=np.int64)
        extract = vtk.vtkExtractUnstructuredGridPiece()
        extract.SetInputData(g)
        w = vtk.vtkXMLPUnstructuredGridWriter()
        w.SetFileName(path)
        w.SetInputConnection(extract.GetOutputPort())
        w.SetNumberOfPieces(5)
        w.SetStartPiece(0)
        w.SetEndPiece(4)
        w.SetGhostLevel(1)
        w.Write()
    comm.Barrier()
    dm = dist.read(comm, path)
    held = comm.allreduce(sum(int(g.sum()) for g in dm.ghosts.values()))
    check(size == 1 or held > 0, f"vtk ghosts/{size}: ghosts held")
    g = dist.gather(dm)
    b = dist.gather(dm.boundaries())
    labels = dm.connected_components()
    # Ghost copies answer as their owners do.
    everything = comm.gather({t: (dm.cell_ids[t], labels[t]) for t in labels}, root=0)
    if rank == 0:
        check(g.to_json() == mesh.to_json(), f"vtk ghosts/{size}: gather")
        sb = mesh.boundaries()
        check({t: sorted(r) for t, r in rows(b).items()} == {t: sorted(r) for t, r in rows(sb).items()},
              f"vtk ghosts/{size}: boundaries")
        want = serial_labels(mesh)["HEX8"]
        none = (np.zeros(0, U64), np.zeros(0, np.int64))
        ids = np.concatenate([e.get("HEX8", none)[0] for e in everything]).astype(np.int64)
        lab = np.concatenate([e.get("HEX8", none)[1] for e in everything])
        check((lab >= 0).all() and same_partition(lab.tolist(), want[ids].tolist()), f"vtk ghosts/{size}: components")
    # A cell field sent from the owners reaches every ghost, those whose owned cell is on their
    # own rank (five pieces on fewer ranks) included.
    # (A rank given no piece holds no HEX8 block.)
    ids = dm.cell_ids.get("HEX8", np.zeros(0, U64))
    ghost = dm.ghosts.get("HEX8", np.zeros(0, bool))
    local = zentra.UMesh(dm.local.coords())
    local.add_regular_block("HEX8", dm.local.blocks().get("HEX8", np.zeros((0, 8), U64)),
                            {"F": np.where(ghost, np.nan, ids.astype(float))})
    held = type(dm)(comm, local, dm.node_ids, {"HEX8": ids}, {"HEX8": ghost})
    got = held.scatter_forward("F").get("HEX8", np.zeros(0))
    check(np.array_equal(got, ids.astype(float)), f"vtk ghosts/{size}: scatter_forward")


def run_non_manifold():
    """A face held by three elements, two of them on one rank: no boundary, one component."""
    grid = zentra.build_cmesh([0.0, 1.0], [0.0, 1.0], [0.0, 1.0, 2.0, 3.0])
    hexes = grid.blocks()["HEX8"]
    # The middle cell twice: its lower and upper faces are held by three cells each.
    conn = np.concatenate([hexes[:2], hexes[1:2], hexes[2:]])
    mesh = zentra.UMesh(grid.coords())
    mesh.add_regular_block("HEX8", conn)
    split = {1: [[0, 1, 2, 3]], 2: [[0, 1], [2, 3]]}.get(size, [[0, 1], [2], [3]])
    mine = split[rank] if rank < len(split) else []
    rows_ = conn[mine]
    used = np.unique(rows_)
    local = zentra.UMesh(np.ascontiguousarray(grid.coords()[used.astype(int)]))
    local.add_regular_block("HEX8", np.searchsorted(used, rows_).astype(U64).reshape(-1, 8))
    dm = dist.DistMesh(comm, local, used, {"HEX8": np.array(mine, dtype=U64)})
    b = dist.gather(dm.boundaries())
    got = gathered_labels(dm, dm.connected_components())
    if rank == 0:
        sb = mesh.boundaries()
        check({t: sorted(r) for t, r in rows(b).items()} == {t: sorted(r) for t, r in rows(sb).items()},
              f"non-manifold/{size}: boundaries")
        want = serial_labels(mesh)
        check(same_partition(got["HEX8"].tolist(), want["HEX8"].tolist()), f"non-manifold/{size}: components")


def run_failures(folder):
    check(agreed(lambda: dist.distribute(comm, "not a mesh" if rank == 0 else None)), f"failure/{size}: root's bad mesh")
    check(agreed(lambda: dist.distribute(comm, tiny(), partitioner="scotch")), f"failure/{size}: partitioner")
    dm = dist.distribute(comm, tiny() if rank == 0 else None)
    check(agreed(lambda: dist.gather(dm, root=size)), f"failure/{size}: gather root")
    check(agreed(lambda: dist.write_pvtu(comm, dm, os.path.join(folder, "x.vtu"))), f"failure/{size}: not .pvtu")
    # One rank alone holds what the pieces cannot (a node field named as an array they carry):
    # nobody writes, nothing is left.
    local = dm.local
    if rank == size - 1:
        local = copy.copy(dm.local)
        local.add_node_field("GlobalNodeIds", np.zeros(len(dm.node_ids)))
    bad = dist.DistMesh(comm, local, dm.node_ids, dm.cell_ids)
    path = os.path.join(folder, "bad.pvtu")
    check(agreed(lambda: dist.write_pvtu(comm, bad, path)), f"failure/{size}: one rank cannot write")
    comm.Barrier()
    check(not [f for f in os.listdir(folder) if f.startswith("bad")], f"failure/{size}: files left behind")
    if size > 1:
        # Every rank must name the same collection, or rank 0's index would miss the others' pieces.
        check(agreed(lambda: dist.write_pvtu(comm, dm, os.path.join(folder, f"own{rank}.pvtu"))),
              f"failure/{size}: a path per rank")
        comm.Barrier()
        check(not [f for f in os.listdir(folder) if f.startswith("own")], f"failure/{size}: files left after a path per rank")
        # Reading too: rank 0 reads the index for every rank.
        dist.write_pvtu(comm, dm, os.path.join(folder, "one.pvtu"))
        check(agreed(lambda: dist.read(comm, os.path.join(folder, "one.pvtu" if rank == 0 else "other.pvtu"))),
              f"failure/{size}: read with a path per rank")
    check(agreed(lambda: dist.read(comm, os.path.join(folder, "missing.pvtu"))), f"failure/{size}: missing file")
    empty = dist.DistMesh(comm, zentra.UMesh(np.zeros((0, 3))), np.zeros(0, U64), {})
    check(agreed(empty.boundaries), f"failure/{size}: boundaries of nothing")
    # One field of two shapes across the ranks: a repartition cannot join the shares.
    cube = zentra.build_cmesh(np.arange(3.0), np.arange(3.0), np.arange(3.0) + 3 * rank)
    n = len(cube.blocks()["HEX8"])
    shaped = zentra.UMesh(cube.coords())
    shaped.add_regular_block("HEX8", cube.blocks()["HEX8"], {"T": np.zeros((n, 1 + rank % 2))})
    clash = dist.DistMesh(comm, shaped, np.arange(27, dtype=U64) + 27 * rank, {"HEX8": np.arange(n, dtype=U64) + n * rank})
    expect = size == 1 or agreed(lambda: dist.distribute(comm, clash, partitioner="hilbert"))
    check(expect, f"failure/{size}: field shapes differ across ranks")


def run_node_fields(folder):
    """Node fields travel by global node id: distribute, repartition (with ghost layers), write_pvtu
    and read all give back, gathered, the serial mesh's node fields; a rank whose values at a
    shared node differ fails the gather."""
    whole = hexes()
    rng = np.random.default_rng(11)
    whole.add_node_field("s", rng.standard_normal(whole.num_nodes()))
    whole.add_node_field("t", rng.standard_normal((whole.num_nodes(), 3, 3)))
    expected = {k: v.tobytes() for k, v in whole.node_fields().items()}

    def same(m, what, flat=False):
        if rank != 0:
            return
        got = m.node_fields()
        check(list(got) == ["s", "t"] and got["s"].tobytes() == expected["s"] and got["t"].tobytes() == expected["t"]
              and (got["t"].shape[1:] == ((9,) if flat else (3, 3))), f"node fields/{size}: {what}")

    for partitioner in ("metis", "hilbert"):
        dm = dist.distribute(comm, whole if rank == 0 else None, partitioner=partitioner)
        check(all(dm.local.node_fields()[k].tobytes() == whole.node_fields()[k][dm.node_ids.astype(np.int64)].tobytes()
                  for k in ("s", "t")), f"node fields/{size}: {partitioner} pieces hold their nodes' rows")
        same(dist.gather(dm), f"{partitioner} distribute and gather")
        again = dist.distribute(comm, dist.add_ghost_layers(dm, 1), partitioner="hilbert")
        same(dist.gather(again), f"{partitioner} repartition")
    for what, out in (("boundaries", dm.boundaries()), ("merge_nodes", dm.merge_nodes())):
        check(all(out.local.node_fields()[k].tobytes()
                  == whole.node_fields()[k][out.node_ids.astype(np.int64)].tobytes() for k in ("s", "t")),
              f"node fields/{size}: {what} keeps each node's rows")
    path = os.path.join(folder, "nodes.pvtu")
    dist.write_pvtu(comm, dm, path)
    if rank == 0:
        same(zentra.UMesh.read(path), "write_pvtu read serially", flat=True)
    same(dist.gather(dist.read(comm, path)), "write_pvtu read in parallel", flat=True)
    if size > 1:
        # One rank changes the value of a node it shares with another: the gather says so.
        shared = dist.add_ghost_layers(dm, 1)
        if rank == size - 1:
            s = shared.local.node_fields()["s"]
            s[:] = s + 1.0
            shared.local.add_node_field("s", s)
        check(agreed(lambda: dist.gather(shared)), f"node fields/{size}: gather refuses values that differ")


def main():
    folder = comm.bcast(tempfile.mkdtemp(prefix="zentra_mpi_") if rank == 0 else None, root=0)
    for name, make in CASES.items():
        for partitioner in ("metis", "hilbert"):
            run_case(name, make, partitioner, folder)
    run_chain()
    run_interleaved()
    run_merge_traffic()
    run_merge_homes()
    run_cmesh()
    run_pyvista(folder)
    run_vtk_ghosts(folder)
    run_non_manifold()
    run_node_fields(folder)
    run_failures(folder)
    # Pieces cut along the curve stay put: the cases above took the short road at least once.
    check(comm.allreduce(kept_count[0], op=MPI.SUM) > 0, f"repartition/{size}: parts kept")
    return report()


if __name__ == "__main__":
    run_main(main)
