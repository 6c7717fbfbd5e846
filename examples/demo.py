"""A tour of zentra on built-in data: a Cartesian grid built and inspected, then taken through
topology, geometry and files."""

import os
import tempfile

import numpy as np

import zentra


def main():
    # A 4 x 3 grid of quadrangles on uneven axes: nodes are numbered x fastest, then y.
    x = np.array([0.0, 0.5, 1.5, 3.0, 5.0])
    y = np.array([0.0, 1.0, 2.5, 4.5])
    grid = zentra.build_cmesh(x, y)
    coords = grid.coords()
    quads = grid.blocks()["QUAD4"]
    print(f"grid: {coords.shape[0]} nodes in {coords.shape[1]}D, blocks {grid.block_types()}")
    print(f"QUAD4 connectivity {quads.shape}, first cell {quads[0].tolist()}, last cell {quads[-1].tolist()}")

    # The same nodes with a second block: every quadrangle split into two triangles, with a field.
    mesh = zentra.UMesh(coords)
    mesh.add_regular_block("QUAD4", quads, {"rank": np.arange(len(quads), dtype=np.float64)})
    tris = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    mesh.add_regular_block("TRI3", tris, {"rank": np.arange(len(tris), dtype=np.float64)})
    print(f"mesh: blocks {mesh.block_types()}, dict order {list(mesh.blocks())}")
    print(f"mesh: {mesh!r}, bounds {[b.tolist() for b in mesh.bounds()]}")

    # Geometry: cell measures, stored as the field "Measure".
    mesh.measure_update()
    for name, per_type in mesh.fields().items():
        for etype, values in per_type.items():
            print(f"field {name!r} on {etype}: {values.size} values, sum {values.sum():g}")

    # Field expressions: trees built in Python, evaluated by the core in one pass over each block.
    # Division is the method __div__: the class has no "/" operator.
    density = (zentra.Field("rank") + 1.0).__div__(zentra.Field("Measure"))
    mesh.eval_update("density", density.sqrt())
    values = mesh.eval(zentra.Field("density").square() * 2.0)
    print(f"2 * density^2 = 2 (rank + 1) / Measure on {sorted(values)}: "
          f"QUAD4 first values {np.round(values['QUAD4'][:3], 3).tolist()}")

    # Topology of the grid: its edges, its boundary, and the pieces of a grid with a gap.
    edges = grid.descend()
    boundary = grid.boundaries()
    print(f"grid edges: {len(edges.blocks()['SEG2'])}, boundary edges: {len(boundary.blocks()['SEG2'])}")
    two = zentra.UMesh(coords)
    two.add_regular_block("QUAD4", quads[[0, 1, 10, 11]])
    print(f"cells 0, 1, 10, 11 form {len(two.connected_components())} connected components")

    # Selections: a field test "and" a box on the centroids, evaluated by the core, kept as a new mesh.
    wide = (zentra.Field("Measure") > 1.0) & zentra.sel.rect([0.0, 0.0], [3.0, 4.5])
    picked = mesh.select(wide)
    print(f"cells of measure > 1 with centroid in [0, 3) x [0, 4.5): "
          f"{ {t: len(c) for t, c in picked.blocks().items()} }")

    # Crack along the line y = 1 from the boundary x = 0 to x = 3: the cut's nodes are duplicated,
    # except its tip, around which the cells stay connected.
    cut = zentra.UMesh(coords)
    cut.add_regular_block("SEG2", np.array([[5, 6], [6, 7], [7, 8]], dtype=np.uint64))
    cracked = grid.crack(cut)
    print(f"cracked: {len(cracked.coords())} nodes (was {len(coords)}), "
          f"{len(cracked.connected_components())} connected component(s)")

    # Merging nodes: every quadrangle with nodes of its own, then the copies merged back. The
    # coordinate array keeps its length; the cells refer to one node per position again.
    own = zentra.UMesh(coords[quads.ravel()])
    own.add_regular_block("QUAD4", np.arange(quads.size, dtype=np.uint64).reshape(quads.shape))
    merged = own.merge_nodes()
    used = len(np.unique(merged.blocks()["QUAD4"]))
    print(f"merge_nodes: cells on {quads.size} separate nodes now share {used}, "
          f"{len(merged.connected_components())} connected component(s)")

    # Extrusion into three layers of hexahedra.
    slab = grid.extrude([0.0, 0.5, 1.0, 2.0])
    print(f"extruded: {slab.block_types()} with {len(slab.blocks()['HEX8'])} cells, "
          f"{len(slab.boundaries().blocks()['QUAD4'])} boundary faces")

    # Files: a VTU file and a JSON document, read back.
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("slab.vtu", "slab.json"):
            path = os.path.join(tmp, name)
            slab.write(path)
            back = zentra.UMesh.read(path)
            same = np.array_equal(back.blocks()["HEX8"], slab.blocks()["HEX8"])
            print(f"{name}: {os.path.getsize(path)} bytes, read back identical: {same}")
    print(f"JSON document of a one-segment mesh: {zentra.build_cmesh([0.0, 1.0]).to_json()}")

    # Failures of the core arrive as zentra.InternalError with the core's message.
    try:
        mesh.add_regular_block("PGON", tris)
    except zentra.InternalError as e:
        print(f"refused: {e}")

    print()
    print("structure of a one-cell grid:")
    print(zentra.build_cmesh([0.0, 1.0], [0.0, 1.0]))

    # Pictures of a crack and of a selection, where matplotlib is installed (the package does not need it).
    try:
        import pictures
    except ImportError as e:
        print(f"\nno pictures: {e}")
        return
    out = os.path.join(tempfile.gettempdir(), "zentra-demo")
    os.makedirs(out, exist_ok=True)
    print()
    print(f"picture: {pictures.cracked_grid(out)}")
    print(f"picture: {pictures.boundary_with_selection(out)}")


if __name__ == "__main__":
    main()
