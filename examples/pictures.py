"""The demo's pictures, drawn with matplotlib's Agg backend (no display needed): a 2-D grid
cracked along a line with its two sides coloured apart, and a 3-D grid's boundary coloured by a
field with a selection highlighted."""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402
from mpl_toolkits.mplot3d.art3d import Poly3DCollection  # noqa: E402

import zentra  # noqa: E402

SIZE = (6.4, 4.8)  # inches at 100 dpi: 640 x 480 pixels
DPI = 100


def cracked_grid(directory):
    """An 8 x 4 grid of quadrangles cracked along x = 2 from bottom to top: the two pieces, each
    in its own colour and pulled apart a little so that the opening shows."""
    grid = zentra.build_cmesh(np.linspace(0.0, 4.0, 9), np.linspace(0.0, 2.0, 5))
    line = np.array([[j * 9 + 4, (j + 1) * 9 + 4] for j in range(4)], dtype=np.uint64)
    cut = zentra.UMesh(grid.coords())
    cut.add_regular_block("SEG2", line)
    pieces = grid.crack(cut).connected_components()
    fig, ax = plt.subplots(figsize=SIZE, dpi=DPI)
    for piece, colour in zip(pieces, ["tab:blue", "tab:orange", "tab:green"]):
        xy = piece.coords()
        quads = xy[piece.blocks()["QUAD4"].astype(np.int64)]
        shift = 0.1 if quads[:, :, 0].mean() > 2.0 else -0.1
        ax.add_collection(PolyCollection(quads + [shift, 0.0], facecolors=colour, edgecolors="black"))
    ax.set_xlim(-0.5, 4.5)
    ax.set_ylim(-0.5, 2.5)
    ax.set_aspect("equal")
    ax.set_title(f"cracked along x = 2: {len(pieces)} pieces")
    return _save(fig, directory, "cracked_2d.png")


def boundary_with_selection(directory):
    """The boundary of a 6 x 6 x 6 grid of hexahedra, each face coloured by the distance of its
    centroid from the origin (a field of the mesh), with the faces whose centroids lie in a sphere
    around the corner (1, 0, 1) selected and drawn in red."""
    ax1 = np.linspace(0.0, 1.0, 7)
    skin = zentra.build_cmesh(ax1, ax1, ax1).boundaries()
    xyz = skin.coords()
    conn = skin.blocks()["QUAD4"]
    distance = np.linalg.norm(xyz[conn.astype(np.int64)].mean(axis=1), axis=1)
    faces = zentra.UMesh(xyz)
    faces.add_regular_block("QUAD4", conn, {"distance": distance})
    picked = faces.select(zentra.sel.sphere([1.0, 0.0, 1.0], 0.45))

    # One collection, so that matplotlib sorts all faces by depth: the selected faces are found
    # among the boundary's by their centroids.
    quads = xyz[conn.astype(np.int64)]
    p_quads = picked.coords()[picked.blocks()["QUAD4"].astype(np.int64)]
    chosen = {tuple(c) for c in np.round(p_quads.mean(axis=1), 9)}
    mask = np.array([tuple(c) in chosen for c in np.round(quads.mean(axis=1), 9)])
    values = faces.fields()["distance"]["QUAD4"]
    colours = plt.get_cmap("viridis")(values / values.max())
    colours[mask] = (0.9, 0.1, 0.1, 1.0)
    fig = plt.figure(figsize=SIZE, dpi=DPI)
    ax = fig.add_subplot(projection="3d")
    ax.add_collection3d(Poly3DCollection(quads, facecolors=colours, edgecolors="grey", linewidths=0.3))
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.set_zlim(0, 1)
    ax.set_title(f"boundary coloured by distance; {len(picked.blocks()['QUAD4'])} faces selected")
    return _save(fig, directory, "boundary_3d.png")


def _save(fig, directory, name):
    path = os.path.join(directory, name)
    fig.savefig(path, dpi=DPI)
    plt.close(fig)
    return path
