"""Small meshes shared by the I/O tests, built through the public API only."""

import json

import numpy as np

import zentra

U64 = np.uint64
SEP = 2**64 - 1  # face separator inside a PHED node list


def array_value(a):
    a = np.asarray(a)
    return {"v": 1, "dim": list(a.shape), "data": a.ravel().tolist()}


def block(cell_type, conn, families=None, fields=None, groups=None, poly_offsets=None):
    if poly_offsets is None:
        c = {"Regular": array_value(np.asarray(conn, dtype=U64))}
        n = len(conn)
    else:
        c = {"Poly": {"data": array_value(np.asarray(conn, dtype=U64)),
                      "offsets": array_value(np.asarray(poly_offsets, dtype=U64))}}
        n = len(poly_offsets)
    return {
        "cell_type": cell_type,
        "connectivity": c,
        "fields": {k: array_value(v) for k, v in (fields or {}).items()},
        "families": array_value(np.asarray(families if families is not None else [0] * n, dtype=U64)),
        "groups": groups or {},
    }


def from_document(doc, tmp_path, name="src.json"):
    p = tmp_path / name
    p.write_text(json.dumps(doc))
    return zentra.UMesh.read(str(p))


def tri2d():
    m = zentra.UMesh(np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]))
    m.add_regular_block("TRI3", np.array([[0, 1, 2], [0, 2, 3]], dtype=U64),
                        {"rho": np.array([1.0, 2.5]), "grad": np.array([[1.0, -1e-7], [1e20, 0.1]])})
    return m


def hex_grid():
    return zentra.build_cmesh(np.array([0.0, 1.0, 2.5]), np.array([0.0, 1.0]), np.array([-1.0, 0.0, 2.0]))


def mixed3d():
    pts = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], float)
    m = zentra.UMesh(pts)
    m.add_regular_block("QUAD4", np.array([[0, 1, 2, 3], [4, 5, 6, 7]], dtype=U64), {"q": np.array([1.0, 2.0])})
    m.add_regular_block("TRI3", np.array([[0, 1, 2]], dtype=U64))
    m.add_regular_block("HEX8", np.array([[0, 1, 2, 3, 4, 5, 6, 7]], dtype=U64))
    m.add_regular_block("TET4", np.array([[0, 1, 3, 4], [1, 2, 3, 6]], dtype=U64))
    m.add_regular_block("SEG2", np.array([[0, 7]], dtype=U64))
    m.add_regular_block("VERTEX", np.array([[5], [6]], dtype=U64))
    return m


def poly_doc():
    pts = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]]
    tet_faces = [0, 2, 1, SEP, 0, 1, 3, SEP, 1, 2, 3, SEP, 0, 3, 2, SEP]
    pyr_faces = [1, 2, 4, SEP, 0, 1, 4, SEP, 0, 4, 2, SEP, 0, 2, 1, SEP]
    return {
        "coords": array_value(np.array(pts, float)),
        "element_blocks": {
            "PGON": block("PGON", [0, 1, 4, 2, 1, 3, 4], poly_offsets=[4, 7], families=[2, 3],
                          groups={"g": [2], "h": [2, 3]}),
            "PHED": block("PHED", tet_faces + pyr_faces, poly_offsets=[16, 32], families=[1, 0]),
        },
    }


def phed_doc():
    doc = poly_doc()
    del doc["element_blocks"]["PGON"]
    return doc


def groups_doc():
    d = {
        "coords": array_value(np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])),
        "element_blocks": {
            "TRI3": block("TRI3", [[0, 1, 2]], families=[4], groups={"left": [4], "odd name:\n\"x\"": [1, 4]},
                          fields={"t": np.array([[0.5, -1e300]])}),
        },
    }
    return d


def fields_mesh():
    """Fields of every rank on some blocks only, and families; 3-D so that VTK files hold it."""
    m = mixed3d()
    doc = json.loads(m.to_json())
    blocks = doc["element_blocks"]
    blocks["QUAD4"]["fields"]["v"] = array_value(np.arange(12.0).reshape(2, 2, 3) - 5.5)
    blocks["QUAD4"]["families"] = array_value(np.array([7, 2**62], dtype=U64))
    blocks["TRI3"]["fields"]["q"] = array_value(np.array([-0.0]))
    blocks["TRI3"]["fields"]["v"] = array_value(np.array([[[1e-300, 1e308, -5e-324], [1.5, 2.5, 3.5]]]))
    blocks["HEX8"]["fields"]["name with spaces & <xml>%"] = array_value(np.array([[1.0, 2.0]]))
    blocks["HEX8"]["families"] = array_value(np.array([3], dtype=U64))
    blocks["TET4"]["fields"]["q"] = {"v": 1, "dim": [2], "data": [None, 4.0]}  # one NaN (null), not all
    return doc


# Reference positions of our nodes of each quadratic type: corners as the linear type, then one
# node per edge in the order of the linear type's edge table, then the centre.
QUADRATIC_REF = {
    "SEG3": [[0.0], [1.0], [0.5]],
    "SEG4": [[0.0], [1.0], [1 / 3], [2 / 3]],
    "TRI6": [[0, 0], [1, 0], [0, 1], [0.5, 0], [0.5, 0.5], [0, 0.5]],
    "TRI7": [[0, 0], [1, 0], [0, 1], [0.5, 0], [0.5, 0.5], [0, 0.5], [1 / 3, 1 / 3]],
    "QUAD8": [[0, 0], [1, 0], [1, 1], [0, 1], [0.5, 0], [1, 0.5], [0.5, 1], [0, 0.5]],
    "QUAD9": [[0, 0], [1, 0], [1, 1], [0, 1], [0.5, 0], [1, 0.5], [0.5, 1], [0, 0.5], [0.5, 0.5]],
    "TET10": [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [0.5, 0, 0], [0, 0.5, 0], [0, 0, 0.5],
              [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]],
}


def curved(ref):
    """A smooth, non-affine map of reference points into space: every quadratic element of the
    table reproduces it exactly, so each cell is a curved element with a known shape."""
    r = np.zeros((len(ref), 3))
    r[:, : len(ref[0])] = ref
    x, y, z = r.T
    return np.stack([x + 0.3 * y * y + 0.1 * x * z + 0.2,
                     y + 0.25 * x * x - 0.15 * z * x + 0.1 * z,
                     z + 0.2 * x * y + 0.3 * x * x + 0.05 * y], axis=1)


def quadratic_mesh(without=()):
    """One curved cell of each quadratic type, each with its own nodes, plus a field on two."""
    pts, blocks = [], {}
    for name, ref in QUADRATIC_REF.items():
        if name in without:
            continue
        start = len(pts)
        pts.extend(curved(ref).tolist())
        blocks[name] = np.arange(start, len(pts), dtype=U64).reshape(1, -1)
    m = zentra.UMesh(np.array(pts))
    for name, conn in blocks.items():
        fields = {"p": np.array([float(len(name))])} if name in ("TRI6", "TET10") else None
        m.add_regular_block(name, conn, fields)
    return m


def _mids(corners, pairs):
    c = np.asarray(corners, dtype=float)
    return [list((c[a] + c[b]) / 2) for a, b in pairs]


_HEX = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]
_HEX_EDGES = [(0, 1), (0, 3), (0, 4), (1, 2), (1, 5), (2, 3), (2, 6), (3, 7), (4, 5), (4, 7), (5, 6), (6, 7)]
_WEDGE = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [0, 1, 1]]
_WEDGE_EDGES = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 4), (2, 5), (3, 4), (3, 5), (4, 5)]
_PYRA = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0.5, 0.5, 1]]
_PYRA_EDGES = [(0, 1), (0, 3), (0, 4), (1, 2), (1, 4), (2, 3), (2, 4), (3, 4)]

# Reference positions of our nodes of the wedges, pyramids and hexahedra added after PHED: corners
# as VTK's linear cell, one node per edge in the order of the linear type's edge table, one per
# quadrangular face in the order of its face table, then the centre.
CELLS3D_REF = {
    "WEDGE6": _WEDGE,
    "PYRA5": _PYRA,
    "HEX20": _HEX + _mids(_HEX, _HEX_EDGES),
    "HEX27": _HEX + _mids(_HEX, _HEX_EDGES) + [[0.5, 0.5, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [1, 0.5, 0.5],
                                                [0.5, 1, 0.5], [0.5, 0.5, 1], [0.5, 0.5, 0.5]],
    "WEDGE15": _WEDGE + _mids(_WEDGE, _WEDGE_EDGES),
    "WEDGE18": _WEDGE + _mids(_WEDGE, _WEDGE_EDGES) + [[0.5, 0, 0.5], [0, 0.5, 0.5], [0.5, 0.5, 0.5]],
    "PYRA13": _PYRA + _mids(_PYRA, _PYRA_EDGES),
}


def cells3d_mesh(without=()):
    """One curved cell of each type added after PHED, each with its own nodes, a field on some,
    families and a group on one."""
    pts, blocks = [], {}
    for name, ref in CELLS3D_REF.items():
        if name in without:
            continue
        start = len(pts)
        pts.extend(curved(ref).tolist())
        blocks[name] = np.arange(start, len(pts), dtype=U64).reshape(1, -1)
    m = zentra.UMesh(np.array(pts))
    for name, conn in blocks.items():
        fields = {"p": np.array([float(len(name))]), "v": np.array([[1.5, -2.0]])} if name in ("WEDGE6", "HEX27") else None
        m.add_regular_block(name, conn, fields)
    doc = json.loads(m.to_json())
    if "PYRA5" in doc["element_blocks"]:
        doc["element_blocks"]["PYRA5"]["families"] = array_value(np.array([4], dtype=U64))
        doc["element_blocks"]["PYRA5"]["groups"] = {"tip": [4]}
    return doc


# The meshes the round trips run over, by name; a document is read from a file in the test's tmp_path.
MESHES = {
    "tri2d": lambda tmp: tri2d(),
    "hex_grid": lambda tmp: hex_grid(),
    "mixed3d": lambda tmp: mixed3d(),
    "poly": lambda tmp: from_document(poly_doc(), tmp),
    "phed": lambda tmp: from_document(phed_doc(), tmp),
    "groups": lambda tmp: from_document(groups_doc(), tmp),
    "fields": lambda tmp: from_document(fields_mesh(), tmp),
    "quadratic": lambda tmp: quadratic_mesh(),
    "cells3d": lambda tmp: from_document(cells3d_mesh(), tmp),
    "empty": lambda tmp: zentra.UMesh(np.zeros((0, 3))),
}
