"""Gmsh files both ways: round trips of every encoding, Gmsh itself and meshio as the peers that
say whether our files and our reading of theirs are right, the model in memory, and meshio's
Gmsh meshes through from_meshio/to_meshio."""

import json
import os

import numpy as np
import pytest
from io_meshes import MESHES, cells3d_mesh, from_document, hex_grid, mixed3d, quadratic_mesh, tri2d

import zentra
from zentra import InternalError, UMesh

U64 = np.uint64
ENCODINGS = [("4.1", False), ("4.1", True), ("2.2", False), ("2.2", True)]
IDS = ["41-ascii", "41-binary", "22-ascii", "22-binary"]

# Our node i of each type sits where Gmsh's node order[i]... checked against Gmsh's own reference
# elements below; these are the types Gmsh has.
GMSH_TYPES = ["VERTEX", "SEG2", "SEG3", "SEG4", "TRI3", "TRI6", "QUAD4", "QUAD8", "QUAD9", "TET4", "TET10",
              "HEX8", "HEX20", "HEX27", "WEDGE6", "WEDGE15", "WEDGE18", "PYRA5", "PYRA13"]


def write(mesh, path, version, binary):
    zentra.write_msh(mesh, path, version=version, binary=binary)
    return path


def fields_flat(mesh):
    """Fields with one row per element: Gmsh views hold k values per element, so a field of shape
    (n, a, b) comes back as (n, a*b) and one of (n, 1) as (n,)."""
    out = {}
    for t, _, families, fields, _ in zentra._zentra._mesh_parts(mesh)[1]:
        for name, a in fields.items():
            out[(name, t)] = a.reshape(len(families), -1)
    return out


def assert_same(a, b, groups=True):
    np.testing.assert_array_equal(a.coords(), b.coords())
    assert a.block_types() == b.block_types()
    for t, conn in a.blocks().items():
        np.testing.assert_array_equal(conn, b.blocks()[t])
    for t, f in a.families().items():
        np.testing.assert_array_equal(f, b.families()[t])
    if groups:
        ga, gb = a.groups(), b.groups()
        assert {t: {k: v.tolist() for k, v in g.items()} for t, g in ga.items()} == \
            {t: {k: v.tolist() for k, v in g.items()} for t, g in gb.items()}
    fa, fb = fields_flat(a), fields_flat(b)
    assert fa.keys() == fb.keys()
    for k in fa:
        assert fa[k].tobytes() == fb[k].tobytes(), k
    na, nb = nodes_flat(a), nodes_flat(b)
    assert na.keys() == nb.keys()
    for k in na:
        assert na[k].tobytes() == nb[k].tobytes(), k


def nodes_flat(mesh):
    """Node fields with one row per node, as fields_flat."""
    return {name: a.reshape(len(a), int(np.prod(a.shape[1:]))) for name, a in mesh.node_fields().items()}


def add_node_fields(m):
    """A scalar with the values text most easily loses (negative zero, the smallest subnormal, the
    largest double), a vector and a 3x3 tensor per node."""
    n = len(m.coords())
    s = np.linspace(-1.0, 1.0, n) / 3
    s[: min(n, 3)] = [-0.0, 5e-324, np.finfo(float).max][: min(n, 3)]
    m.add_node_field("T", s)
    m.add_node_field("velocity", np.arange(3.0 * n).reshape(n, 3) / 7)
    m.add_node_field("stress", np.arange(9.0 * n).reshape(n, 3, 3) * -1e-200)
    return m


def grouped_mesh():
    """Two volumes and their boundary faces, families as entities and groups as physical groups
    (one family in two groups, a group named like an unnamed Gmsh group), a field and a vector."""
    m = hex_grid()
    doc = json.loads(m.to_json())
    hexes = doc["element_blocks"]["HEX8"]
    n = hexes["connectivity"]["Regular"]["dim"][0]
    hexes["families"] = {"v": 1, "dim": [n], "data": [1 + (i % 2) for i in range(n)]}
    hexes["groups"] = {"left": [1], "all": [1, 2], "3:7": [2]}
    hexes["fields"] = {"rho": {"v": 1, "dim": [n], "data": [0.5 * i - 1e-300 for i in range(n)]},
                       "u": {"v": 1, "dim": [n, 3], "data": [float(i) for i in range(3 * n)]}}
    return doc


def gmsh_meshes(tmp_path):
    """The table's meshes Gmsh can hold, and more with families and groups."""
    out = {name: MESHES[name](tmp_path) for name in ("tri2d", "hex_grid", "mixed3d", "empty")}
    # Gmsh keeps one order of a shape per entity (it drops the elements of another): the blocks
    # of family 0 get families apart.
    out["quadratic"] = quadratic_mesh(without=("TRI7",))
    out["cells3d"] = from_document(cells3d_mesh(), tmp_path, "c3.json")
    for m in (out["quadratic"], out["cells3d"]):
        for i, t in enumerate(m.block_types()):
            if not m.families()[t].any():
                m.set_families(t, np.full(m.num_cells()[t], 10 + i, dtype=U64))
    out["grouped"] = from_document(grouped_mesh(), tmp_path, "g.json")
    add_node_fields(out["grouped"])
    add_node_fields(out["quadratic"])
    out["tri2d_nodal"] = add_node_fields(tri2d())
    return out


@pytest.mark.parametrize("version,binary", ENCODINGS, ids=IDS)
def test_round_trip(tmp_path, version, binary):
    for name, m in gmsh_meshes(tmp_path).items():
        before = m.to_json()
        p = write(m, tmp_path / f"{name}.msh", version, binary)
        back = UMesh.read(p)
        assert m.to_json() == before
        # 2.2 has no entities: a group of a family no element has is not kept.
        assert_same(m, back)
    # A node field of no nodes too (Gmsh itself drops such an empty view).
    m = UMesh(np.zeros((0, 3)))
    m.add_node_field("T", np.zeros(0))
    assert_same(m, UMesh.read(write(m, tmp_path / "e.msh", version, binary)))


def test_write_is_41_ascii_and_extension_any_case(tmp_path):
    m = mixed3d()
    m.write(tmp_path / "m.MSH")
    text = (tmp_path / "m.MSH").read_text()
    assert text.startswith("$MeshFormat\n4.1 0 8\n$EndMeshFormat\n")
    assert_same(m, UMesh.read(tmp_path / "m.MSH"))


@pytest.mark.parametrize("name", ["PGON", "PHED", "TRI7", "HEX21"])
def test_types_gmsh_lacks_are_refused(tmp_path, name):
    from io_meshes import phed_doc, poly_doc
    if name in ("PGON", "PHED"):
        m = from_document(poly_doc() if name == "PGON" else phed_doc(), tmp_path)
    elif name == "TRI7":
        m = quadratic_mesh()
    else:
        m = UMesh(np.zeros((21, 3)))
        m.add_regular_block(name, np.arange(21 if name == "HEX21" else 2, dtype=U64).reshape(1, -1))
    for version, binary in ENCODINGS:
        p = tmp_path / "x.msh"
        with pytest.raises(InternalError, match=f"Unsupported element type for MSH: {name}"):
            zentra.write_msh(m, p, version=version, binary=binary)
        assert not p.exists()


@pytest.mark.parametrize("kwargs,error,message", [
    ({"version": "3.0"}, InternalError, 'the MSH version "3.0" cannot be written'),
    ({"version": 4.1}, TypeError, "argument 'version'"),
    ({"binary": "yes"}, TypeError, "argument 'binary'"),
])
def test_write_msh_arguments(tmp_path, kwargs, error, message):
    with pytest.raises(error, match=message):
        zentra.write_msh(tri2d(), tmp_path / "x.msh", **kwargs)


def test_write_refuses_what_gmsh_cannot_hold(tmp_path):
    doc = grouped_mesh()
    doc["element_blocks"]["HEX8"]["groups"] = {'say "hi"': [1]}
    with pytest.raises(InternalError, match="holds a double quote or a line break"):
        from_document(doc, tmp_path).write(tmp_path / "x.msh")
    m = tri2d()
    m.add_node_field("a\nb", np.zeros(len(m.coords())))
    with pytest.raises(InternalError, match="holds a double quote or a line break"):
        m.write(tmp_path / "x.msh")
    doc = grouped_mesh()
    doc["element_blocks"]["HEX8"]["families"]["data"][0] = 2**31
    with pytest.raises(InternalError, match="above 2147483647, the largest Gmsh entity tag"):
        from_document(doc, tmp_path).write(tmp_path / "x.msh")
    assert not (tmp_path / "x.msh").exists()


@pytest.mark.parametrize("constant,rows", [(2.0, "no axis"), ([1.0, 2.0, 3.0], "3 rows")])
def test_write_refuses_a_cell_field_without_a_row_per_element(tmp_path, constant, rows):
    # A constant evaluated onto the mesh is stored as it is; its rows were read past its end.
    ax = np.arange(41.0)
    m = zentra.build_cmesh(ax, ax, ax)
    m.eval_update("p", zentra.Field(constant))
    for version, binary in ENCODINGS:
        with pytest.raises(InternalError, match=f'the field "p" of the HEX8 block has {rows} for 64000 elements'):
            zentra.write_msh(m, tmp_path / "x.msh", version=version, binary=binary)
        assert not (tmp_path / "x.msh").exists()


SPARSE = """$MeshFormat
2.2 0 8
$EndMeshFormat
$PhysicalNames
2
1 4 "edge"
2 9 "face"
$EndPhysicalNames
$Nodes
4
10 0 0 0
20 1 0 0
30 1 1 0
5 0 1 0
$EndNodes
$Elements
4
7 2 2 9 3 10 20 30
3 2 2 9 3 10 30 5
100 1 2 4 2 10 20
7 2 2 0 3 10 20 30
$EndElements
$ElementData
1
"T"
1
0.5
3
1
1
1
3 2.5
$EndElementData
$ElementData
1
"T"
1
0.25
3
0
1
2
3 1.5
7 -1
$EndElementData
$NodeData
1
"p"
0
3
1
1
2
5 4.5
10 -2
$EndNodeData
$NodeData
1
"p"
0
3
0
3
1
20 7 8 9
$EndNodeData
"""


def test_sparse_tags_repeated_elements_and_steps(tmp_path):
    p = tmp_path / "s.msh"
    p.write_text(SPARSE)
    m = UMesh.read(p)
    # Nodes renumbered in file order; the repeated element 7 is one triangle.
    np.testing.assert_array_equal(m.blocks()["TRI3"], [[0, 1, 2], [0, 2, 3]])
    np.testing.assert_array_equal(m.blocks()["SEG2"], [[0, 1]])
    np.testing.assert_array_equal(m.families()["TRI3"], [3, 3])
    assert {k: v.tolist() for k, v in m.groups()["TRI3"].items()} == {"face": [3]}
    assert {k: v.tolist() for k, v in m.groups()["SEG2"].items()} == {"edge": [2]}
    f = fields_flat(m)
    np.testing.assert_array_equal(f[("gmsh:element_tag", "TRI3")].ravel(), [7, 3])
    np.testing.assert_array_equal(f[("gmsh:element_tag", "SEG2")].ravel(), [100])
    # Steps in step order: step 0 is "T", step 1 "T@1"; elements a view leaves out are NaN.
    np.testing.assert_array_equal(f[("T", "TRI3")].ravel(), [-1, 1.5])
    np.testing.assert_array_equal(f[("T@1", "TRI3")].ravel(), [np.nan, 2.5])
    assert ("T", "SEG2") not in f
    # The same for node views; the sparse node tags are kept.
    nodal = m.node_fields()
    assert nodal.keys() == {"gmsh:node_tag", "p", "p@1"}
    np.testing.assert_array_equal(nodal["gmsh:node_tag"], [10, 20, 30, 5])
    np.testing.assert_array_equal(nodal["p"], [[np.nan] * 3, [7, 8, 9], [np.nan] * 3, [np.nan] * 3])
    np.testing.assert_array_equal(nodal["p@1"], [-2, np.nan, np.nan, 4.5])
    # Written back they are node fields like any other, and the tags 1..n.
    for version, binary in ENCODINGS:
        back = UMesh.read(write(m, tmp_path / "back.msh", version, binary))
        assert_same(m, back)


def test_space_dimension_kept(tmp_path):
    for version, binary in ENCODINGS:
        m = tri2d()
        back = UMesh.read(write(m, tmp_path / "t.msh", version, binary))
        assert back.coords().shape == (4, 2)
        one = UMesh(np.array([[0.0], [1.0]]))
        one.add_regular_block("SEG2", np.array([[0, 1]], dtype=U64))
        assert UMesh.read(write(one, tmp_path / "o.msh", version, binary)).coords().shape == (2, 1)


def msh41_binary(endian):
    """A 4.1 binary file of one triangle on surface 5 in physical group 2, in either byte order."""
    import struct

    def pack(fmt, *v):
        return struct.pack(endian + fmt, *v)
    out = b"$MeshFormat\n4.1 1 8\n" + pack("i", 1) + b"\n$EndMeshFormat\n"
    out += b"$Entities\n" + pack("4Q", 0, 0, 1, 0) + pack("i", 5) + pack("6d", 0, 0, 0, 1, 1, 0)
    out += pack("Q", 1) + pack("i", 2) + pack("Q", 0) + b"\n$EndEntities\n"
    out += b"$Nodes\n" + pack("4Q", 1, 3, 1, 3) + pack("3i", 2, 5, 0) + pack("Q", 3) + pack("3Q", 1, 2, 3)
    out += pack("9d", 0, 0, 0, 1, 0, 0, 0, 1, 0.5) + b"\n$EndNodes\n"
    out += b"$Elements\n" + pack("4Q", 1, 1, 1, 1) + pack("3i", 2, 5, 2) + pack("Q", 1) + pack("4Q", 1, 1, 3, 2)
    out += b"\n$EndElements\n"
    return out


@pytest.mark.parametrize("endian", ["<", ">"])
def test_binary_either_byte_order(tmp_path, endian):
    p = tmp_path / "b.msh"
    p.write_bytes(msh41_binary(endian))
    m = UMesh.read(p)
    np.testing.assert_array_equal(m.coords(), [[0, 0, 0], [1, 0, 0], [0, 1, 0.5]])
    np.testing.assert_array_equal(m.blocks()["TRI3"], [[0, 2, 1]])
    np.testing.assert_array_equal(m.families()["TRI3"], [5])
    assert {k: v.tolist() for k, v in m.groups()["TRI3"].items()} == {"2:2": [5]}


# --- Gmsh itself ------------------------------------------------------------------------------

@pytest.fixture
def gmsh():
    g = pytest.importorskip("gmsh")
    g.initialize(interruptible=False)
    g.option.setNumber("General.Terminal", 0)
    yield g
    g.finalize()


def gmsh_view(g):
    """What Gmsh holds after gmsh.open: node coordinates by tag, each type's elements as node
    coordinates in Gmsh's order, entities, and physical groups with names and entities."""
    tags, xyz, _ = g.model.mesh.getNodes()
    where = dict(zip(np.asarray(tags).tolist(), np.asarray(xyz).reshape(-1, 3).tolist()))
    elems = {}
    for d, e in g.model.getEntities():
        for code, _, nodes in zip(*g.model.mesh.getElements(d, e)):
            elems.setdefault(int(code), []).extend([where[t] for t in np.asarray(nodes).tolist()])
    phys = {}
    for d, t in g.model.getPhysicalGroups():
        name = g.model.getPhysicalName(d, t) or f"{d}:{t}"
        ents = sorted(np.asarray(g.model.getEntitiesForPhysicalGroup(d, t)).tolist())
        if ents:  # a group of no entity (Gmsh keeps its name) holds no element either
            phys[(d, name)] = ents
    return elems, phys, sorted(g.model.getEntities())


def gmsh_node_data(g):
    """Gmsh's node views after gmsh.open: name -> one row per node, in node tag order."""
    out = {}
    for v in g.view.getTags():
        kind, tags, data, _, comps = g.view.getModelData(v, 0)
        if kind != "NodeData":
            continue
        rows = np.asarray(data, dtype=float).reshape(len(tags), comps)
        out[g.view.option.getString(v, "Name")] = rows[np.argsort(tags, kind="stable")]
    return out


def our_view(m):
    """The same from our mesh: elements in Gmsh's node order."""
    from zentra import _cells
    xyz = m.coords()
    if xyz.shape[1] < 3:
        xyz = np.hstack([xyz, np.zeros((len(xyz), 3 - xyz.shape[1]))])
    elems, phys, ents = {}, {}, set()
    for t, conn in m.blocks().items():
        order = _cells.TO_GMSH.get(t)
        c = conn if order is None else conn[:, order]
        elems[_cells.GMSH_CODE[t]] = xyz[c.reshape(-1)].tolist()
        d = _cells.DIM[t]
        ents.update((d, int(f)) for f in m.families()[t])
        for name, fams in m.groups()[t].items():
            phys[(d, name)] = sorted(set(phys.get((d, name), [])) | set(fams.tolist()))
    return elems, phys, ents


def _type_of(code):
    from zentra import _cells
    return _cells.TYPE_OF_GMSH[code]


def sorted_rows(points, k):
    return sorted(map(tuple, np.asarray(points).reshape(-1, 3 * k).tolist()))


@pytest.mark.parametrize("version,binary", ENCODINGS, ids=IDS)
def test_gmsh_reads_our_files(tmp_path, gmsh, version, binary):
    for name, m in gmsh_meshes(tmp_path).items():
        p = write(m, tmp_path / f"{name}.msh", version, binary)
        gmsh.clear()
        gmsh.open(str(p))
        elems, phys, ents = gmsh_view(gmsh)
        ours_e, ours_p, ours_ents = our_view(m)
        assert elems.keys() == ours_e.keys(), name
        for code in elems:
            # Gmsh lists elements entity by entity: compare them as sets of rows.
            k = len(ours_e[code]) // max(1, len(m.blocks()[_type_of(code)]))
            assert sorted_rows(elems[code], k) == sorted_rows(ours_e[code], k), f"{name} type {code}"
        if version == "4.1":
            assert ours_ents <= set(ents), name
            assert phys == ours_p, name
        tags, _, _ = gmsh.model.mesh.getNodes()
        assert len(tags) == len(m.coords())
        theirs, ours = gmsh_node_data(gmsh), nodes_flat(m)
        assert theirs.keys() == ours.keys(), name
        for k in ours:
            assert theirs[k].tobytes() == ours[k].tobytes(), (name, k)


def gmsh_models(g):
    """Tutorial-like models: 2-D with a hole, several volumes, order 2, recombined quads,
    extruded prisms (and hexahedra), each with physical groups, meshed by Gmsh."""
    def plate():
        g.model.occ.addRectangle(0, 0, 0, 2, 1, 1)
        g.model.occ.addDisk(1, 0.5, 0, 0.2, 0.2, 2)
        g.model.occ.cut([(2, 1)], [(2, 2)])
        g.model.occ.synchronize()
        g.model.addPhysicalGroup(2, [1], name="plate")
        g.model.addPhysicalGroup(1, [1, 2], name="sides")
        g.model.addPhysicalGroup(1, [5])
        g.option.setNumber("Mesh.MeshSizeMax", 0.3)
        g.model.mesh.generate(2)

    def volumes(order=1):
        def build():
            g.model.occ.addBox(0, 0, 0, 1, 1, 1)
            g.model.occ.addBox(1, 0, 0, 1, 1, 1)
            g.model.occ.fragment([(3, 1)], [(3, 2)])
            g.model.occ.synchronize()
            g.model.addPhysicalGroup(3, [1], name="left")
            g.model.addPhysicalGroup(3, [2], name="right")
            g.model.addPhysicalGroup(2, [1, 2, 3])
            g.option.setNumber("Mesh.MeshSizeMax", 0.6)
            g.model.mesh.generate(3)
            if order == 2:
                g.model.mesh.setOrder(2)
        return build

    def quads(order=1, incomplete=0):
        def build():
            g.model.occ.addRectangle(0, 0, 0, 1, 1)
            g.model.occ.synchronize()
            g.model.mesh.setTransfiniteSurface(1)
            g.model.mesh.setRecombine(2, 1)
            g.model.addPhysicalGroup(2, [1], name="square")
            g.option.setNumber("Mesh.MeshSizeMax", 0.25)
            g.option.setNumber("Mesh.SecondOrderIncomplete", incomplete)
            g.model.mesh.generate(2)
            if order == 2:
                g.model.mesh.setOrder(2)
        return build

    def extruded(recombine, order=1, incomplete=0):
        def build():
            g.model.occ.addRectangle(0, 0, 0, 1, 1)
            g.model.occ.synchronize()
            if recombine:
                g.model.mesh.setTransfiniteSurface(1)
                g.model.mesh.setRecombine(2, 1)
            g.model.occ.extrude([(2, 1)], 0, 0, 1, [3], recombine=True)
            g.model.occ.synchronize()
            g.model.addPhysicalGroup(3, [1], name="slab")
            g.option.setNumber("Mesh.MeshSizeMax", 0.4)
            g.option.setNumber("Mesh.SecondOrderIncomplete", incomplete)
            g.model.mesh.generate(3)
            if order == 2:
                g.model.mesh.setOrder(2)
        return build

    return {"plate": plate, "volumes": volumes(), "volumes2": volumes(2), "quads": quads(), "quads9": quads(2),
            "quads8": quads(2, 1), "prisms": extruded(False), "prisms18": extruded(False, 2),
            "prisms15": extruded(False, 2, 1), "hexes": extruded(True), "hexes27": extruded(True, 2),
            "hexes20": extruded(True, 2, 1)}


@pytest.mark.parametrize("version,binary", ENCODINGS, ids=IDS)
def test_we_read_gmsh_files(tmp_path, gmsh, version, binary):
    for name, build in gmsh_models(gmsh).items():
        gmsh.clear()
        gmsh.model.add(name)
        build()
        gmsh.option.setNumber("Mesh.MshFileVersion", float(version))
        gmsh.option.setNumber("Mesh.Binary", int(binary))
        p = tmp_path / f"{name}.msh"
        gmsh.write(str(p))
        m = UMesh.read(p)
        from_model = zentra.from_gmsh()
        # Every element of the model, to the last bit: what from_gmsh holds.
        gmsh.option.setNumber("Mesh.SaveAll", 1)
        gmsh.option.setNumber("Mesh.Binary", 1)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        whole = tmp_path / f"{name}_all.msh"
        gmsh.write(str(whole))
        gmsh.option.setNumber("Mesh.SaveAll", 0)
        gmsh.clear()
        gmsh.open(str(p))
        elems, phys, ents = gmsh_view(gmsh)
        ours_e, ours_p, _ = our_view(m)
        assert elems.keys() == ours_e.keys(), name
        for code in elems:
            np.testing.assert_array_equal(elems[code], ours_e[code], err_msg=f"{name} type {code}")
        assert phys == ours_p, name
        # The model in memory is the mesh of its file.
        assert_same(from_model, UMesh.read(whole))


@pytest.mark.parametrize("version,binary", ENCODINGS, ids=IDS)
def test_node_views_of_gmsh(tmp_path, gmsh, version, binary):
    """Node-based views: the model's in memory (from_gmsh) and as Gmsh writes them into a file
    (steps, a step on some nodes only, three components)."""
    gmsh.model.add("p")
    gmsh_models(gmsh)["plate"]()
    tags, _, _ = gmsh.model.mesh.getNodes()
    tags = np.asarray(tags)
    temp = gmsh.view.add("temperature")
    gmsh.view.addHomogeneousModelData(temp, 0, "p", "NodeData", tags, tags * 0.25)
    gmsh.view.addHomogeneousModelData(temp, 1, "p", "NodeData", tags[::2], -tags[::2] / 8.0)
    u = gmsh.view.add("u")
    gmsh.view.addHomogeneousModelData(u, 0, "p", "NodeData", tags, np.repeat(tags, 3) * 0.5, numComponents=3)
    gmsh.option.setNumber("Mesh.MshFileVersion", float(version))
    gmsh.option.setNumber("Mesh.Binary", int(binary))
    gmsh.option.setNumber("PostProcessing.SaveMesh", 0)
    p = tmp_path / "p.msh"
    gmsh.write(str(p))
    for v in (temp, u):
        gmsh.view.write(v, str(p), append=True)
    m = UMesh.read(p)
    # (Gmsh's text has 16 digits: the values are exact in them, the coordinates are not.)
    assert nodes_flat(zentra.from_gmsh()).keys() == nodes_flat(m).keys()
    for k, a in nodes_flat(zentra.from_gmsh()).items():
        assert a.tobytes() == nodes_flat(m)[k].tobytes(), k
    f = m.node_fields()
    index = {t: i for i, t in enumerate(f.get("gmsh:node_tag", np.arange(1, len(tags) + 1)).astype(int))}
    rows = np.array([index[t] for t in tags])
    np.testing.assert_array_equal(f["temperature"][rows], tags * 0.25)
    np.testing.assert_array_equal(f["temperature@1"][rows[::2]], -tags[::2] / 8.0)
    assert np.isnan(f["temperature@1"][rows[1::2]]).all()
    np.testing.assert_array_equal(f["u"][rows], np.repeat(tags, 3).reshape(-1, 3) * 0.5)


def test_from_gmsh_keeps_sparse_node_tags(tmp_path, gmsh):
    p = tmp_path / "s.msh"
    # Gmsh overflows its buffer on steps of one view with different component counts (a memory
    # checker sees it write past the first step's): its steps get one each here.
    p.write_text(SPARSE.replace("\n0\n3\n1\n20 7 8 9\n", "\n0\n1\n1\n20 7\n"))
    gmsh.open(str(p))
    model, ours = zentra.from_gmsh(), UMesh.read(p)

    def by_tag(m, name):
        tags = m.node_fields()["gmsh:node_tag"].astype(int).tolist()
        return dict(zip(tags, m.coords().tolist())), dict(zip(tags, m.node_fields()[name].tolist()))
    # (Gmsh lists its nodes entity by entity, so the order may differ: the tags say which is which.)
    np.testing.assert_equal(by_tag(model, "p@1"), by_tag(ours, "p@1"))


# gmsh's getElementProperties frees with delete what it allocated with new[]: the sanitized run's
# allocator stops there, in gmsh's library, so the check runs in the plain build.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="gmsh's own allocation fault")
def test_node_orders_are_gmsh_reference_elements(gmsh):
    """Each type's nodes, placed where Gmsh's reference element puts them and reordered by the
    cell table, land where our own layout puts them: corners, edge nodes along our edge table."""
    from io_meshes import CELLS3D_REF, QUADRATIC_REF

    from zentra import _cells
    ref = {**QUADRATIC_REF, **CELLS3D_REF}
    for t in ["SEG3", "TRI6", "QUAD8", "QUAD9", "TET10", "HEX20", "HEX27", "WEDGE6", "WEDGE15", "WEDGE18", "PYRA5",
              "PYRA13"]:
        _, dim, _, n, loc, _ = gmsh.model.mesh.getElementProperties(_cells.GMSH_CODE[t])
        g = np.asarray(loc).reshape(n, dim)
        ours = np.asarray(ref[t], dtype=float)
        # Gmsh's reference elements span [-1, 1] where ours span [0, 1] (quadrangles, hexahedra, the
        # wedge's axis, the pyramid's base): map our corners affinely onto Gmsh's and compare all.
        order = _cells.TO_GMSH.get(t, np.arange(n))
        corners = {"SEG": 2, "TRI": 3, "QUA": 4, "TET": 4, "HEX": 8, "WED": 6, "PYR": 5}[t[:3]]
        ours_h = np.hstack([ours, np.ones((n, 1))])
        a, *_ = np.linalg.lstsq(ours_h[order[:corners]], g[:corners], rcond=None)
        mapped = ours_h @ a
        np.testing.assert_allclose(mapped[order], g, atol=1e-12, err_msg=t)
        # A mirror would fit too: the map must keep the cell's orientation.
        if ours.shape[1] == dim:
            assert np.linalg.det(a[:dim]) > 0, t


# The linear cell of each 3-D type's corners.
CORNERS = {"TET4": ("TET4", 4), "TET10": ("TET4", 4), "HEX8": ("HEX8", 8), "HEX20": ("HEX8", 8),
           "HEX27": ("HEX8", 8), "WEDGE6": ("WEDGE6", 6), "WEDGE15": ("WEDGE6", 6), "WEDGE18": ("WEDGE6", 6),
           "PYRA5": ("PYRA5", 5), "PYRA13": ("PYRA5", 5)}


def corner_jacobians(m):
    """The scaled Jacobian of each 3-D cell's corners as a linear cell: negative when turned
    inside out (a mirrored node order)."""
    out = {}
    for t, conn in m.blocks().items():
        if t in CORNERS:
            linear, k = CORNERS[t]
            c = UMesh(m.coords())
            c.add_regular_block(linear, np.ascontiguousarray(conn[:, :k]))
            out[t] = c.quality("scaled_jacobian")[linear]
    return out


@pytest.mark.parametrize("name", ["prisms", "prisms15", "prisms18", "hexes", "hexes20", "hexes27", "volumes",
                                  "volumes2"])
def test_gmsh_cells_keep_their_orientation(tmp_path, gmsh, name):
    """Gmsh's cells are positive to us, read from its file, from its model or through meshio,
    and ours positive to Gmsh: the wedges were mirrored both ways."""
    meshio = pytest.importorskip("meshio")
    gmsh.model.add(name)
    gmsh_models(gmsh)[name]()
    p = tmp_path / "m.msh"
    gmsh.write(str(p))
    ours = UMesh.read(p)
    seen = [("read", ours), ("from_gmsh", zentra.from_gmsh())]
    if name in ("prisms", "hexes", "volumes"):
        seen.append(("from_meshio", zentra.from_meshio(meshio.read(p))))
    for how, m in seen:
        jac = corner_jacobians(m)
        assert jac, how
        for t, sj in jac.items():
            assert (sj > 0).all(), (how, t, sj.min())
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return  # Gmsh's quality code frees with delete what it allocated with new[] (as above)
    q = tmp_path / "ours.msh"
    zentra.write_msh(ours, q, version="4.1", binary=True)
    gmsh.clear()
    gmsh.open(str(q))
    for code, tags in zip(*gmsh.model.mesh.getElements(3)[:2]):
        assert (np.asarray(gmsh.model.mesh.getElementQualities(tags, "minSJ")) > 0).all(), code


# --- meshio -----------------------------------------------------------------------------------

@pytest.mark.parametrize("version,binary", ENCODINGS, ids=IDS)
def test_meshio_reads_our_files(tmp_path, version, binary):
    meshio = pytest.importorskip("meshio")
    doc = grouped_mesh()
    if version == "2.2":
        # 2.2 repeats an element per further group it is in, which meshio cannot read.
        del doc["element_blocks"]["HEX8"]["groups"]["all"]
    m = add_node_fields(from_document(doc, tmp_path))
    p = write(m, tmp_path / "g.msh", version, binary)
    theirs = meshio.read(p)
    np.testing.assert_array_equal(theirs.points, m.coords())
    ours = nodes_flat(m)
    # (meshio adds its own "gmsh:dim_tags" to 4.1's point data.)
    assert {k for k in theirs.point_data if not k.startswith("gmsh:")} == ours.keys()
    for k, a in ours.items():
        assert np.asarray(theirs.point_data[k]).reshape(len(a), -1).tobytes() == a.tobytes(), k
    assert [c.type for c in theirs.cells] == ["hexahedron"] * len(theirs.cells)
    np.testing.assert_array_equal(np.concatenate([c.data for c in theirs.cells]), m.blocks()["HEX8"])
    np.testing.assert_array_equal(np.concatenate(theirs.cell_data["gmsh:geometrical"]), m.families()["HEX8"])


def test_from_meshio_of_gmsh_files(tmp_path, gmsh):
    meshio = pytest.importorskip("meshio")
    build = gmsh_models(gmsh)["volumes"]
    gmsh.model.add("v")
    build()
    for version in ("4.1", "2.2"):
        gmsh.option.setNumber("Mesh.MshFileVersion", float(version))
        gmsh.option.setNumber("Mesh.Binary", 0)
        p = tmp_path / f"v{version}.msh"
        gmsh.write(str(p))
        ours = UMesh.read(p)
        via = zentra.from_meshio(meshio.read(p))
        assert via.block_types() == ours.block_types()
        for t in ours.block_types():
            np.testing.assert_array_equal(via.families()[t], ours.families()[t])
            assert {k: v.tolist() for k, v in via.groups()[t].items()} == \
                {k: v.tolist() for k, v in ours.groups()[t].items()}
        assert "gmsh:physical" not in via.fields() and "gmsh:geometrical" not in via.fields()


def test_to_meshio_keeps_groups_through_meshio_gmsh(tmp_path):
    meshio = pytest.importorskip("meshio")
    m = from_document(grouped_mesh(), tmp_path)
    # One family in two groups: meshio's cells carry one physical tag each, so only the first
    # group by name ("3:7" then "all" then "left") reaches the .msh; the families all do.
    mm = zentra.to_meshio(m)
    p = tmp_path / "m.msh"
    # (meshio's ASCII writer prints NumPy 2's scalar reprs into cell data: binary it is.)
    meshio.write(p, mm, file_format="gmsh22", binary=True)
    back = UMesh.read(p)
    np.testing.assert_array_equal(back.families()["HEX8"], m.families()["HEX8"])
    assert set(back.groups()["HEX8"]) <= set(m.groups()["HEX8"])
    again = zentra.from_meshio(mm)
    assert_same(m, again, groups=False)
    assert {k: v.tolist() for k, v in again.groups()["HEX8"].items()} == \
        {k: v.tolist() for k, v in m.groups()["HEX8"].items()}


def test_from_gmsh_needs_a_model():
    g = pytest.importorskip("gmsh")
    if g.isInitialized():
        g.finalize()
    with pytest.raises(InternalError, match="gmsh is not initialized"):
        zentra.from_gmsh()


def big_sparse_msh(binary):
    """A 4.1 file several times the reader's window: tags 1..k at first and sparse after, so that
    the tags are only found to matter far into the file; two entities of triangles."""
    import struct
    n, e = 20000, 30000
    node_tags = np.where(np.arange(n) < 10000, np.arange(n) + 1, 2 * np.arange(n) + 7).astype(np.uint64)
    xyz = np.stack([np.arange(n), np.arange(n) % 7, np.zeros(n)], axis=1).astype(float)
    idx = (np.arange(e)[:, None] + np.arange(3)) % n
    elem_tags = np.where(np.arange(e) < 10000, np.arange(e) + 1, 3 * np.arange(e) + 50).astype(np.uint64)
    half = e // 2
    out = [b"$MeshFormat\n4.1 %d 8\n" % binary]
    if binary:
        out.append(struct.pack("<i", 1) + b"\n")
    out.append(b"$EndMeshFormat\n$Nodes\n")
    if binary:
        out.append(struct.pack("<4Q", 1, n, 1, int(node_tags.max())) + struct.pack("<3i", 2, 1, 0) + struct.pack("<Q", n))
        out += [node_tags.astype("<u8").tobytes(), xyz.astype("<f8").tobytes(), b"\n"]
    else:
        out.append(b"1 %d 1 %d\n2 1 0 %d\n" % (n, node_tags.max(), n))
        out.append("".join(f"{t}\n" for t in node_tags).encode())
        out.append("".join(f"{x} {y} {z}\n" for x, y, z in xyz.tolist()).encode())
    out.append(b"$EndNodes\n$Elements\n")
    rows = np.concatenate([elem_tags[:, None], node_tags[idx]], axis=1)
    if binary:
        out.append(struct.pack("<4Q", 2, e, 1, int(elem_tags.max())))
        for ent, part in ((1, rows[:half]), (2, rows[half:])):
            out += [struct.pack("<3i", 2, ent, 2) + struct.pack("<Q", len(part)), part.astype("<u8").tobytes()]
        out.append(b"\n")
    else:
        out.append(b"2 %d 1 %d\n" % (e, elem_tags.max()))
        for ent, part in ((1, rows[:half]), (2, rows[half:])):
            out.append(b"2 %d 2 %d\n" % (ent, len(part)))
            out.append("".join(" ".join(map(str, r)) + "\n" for r in part).encode())
    out.append(b"$EndElements\n")
    return b"".join(out), node_tags, xyz, idx, elem_tags, half


@pytest.mark.parametrize("binary", [0, 1], ids=["ascii", "binary"])
def test_file_beyond_the_window_with_tags_sparse_late(tmp_path, binary):
    data, node_tags, xyz, idx, elem_tags, half = big_sparse_msh(binary)
    p = tmp_path / "big.msh"
    p.write_bytes(data)
    m = UMesh.read(p)
    np.testing.assert_array_equal(m.coords(), xyz)
    np.testing.assert_array_equal(m.blocks()["TRI3"], idx)
    np.testing.assert_array_equal(m.families()["TRI3"], [1] * half + [2] * (len(idx) - half))
    np.testing.assert_array_equal(m.node_fields()["gmsh:node_tag"], node_tags)
    np.testing.assert_array_equal(fields_flat(m)[("gmsh:element_tag", "TRI3")].ravel(), elem_tags)
    # A node tag the section does not list, far into the file, is named with its element.
    if not binary:
        last = f"\n{elem_tags[-1]} {node_tags[idx[-1, 0]]} ".encode()
        assert data.count(last) == 1
        p.write_bytes(data.replace(last, f"\n{elem_tags[-1]} 10002 ".encode()))
        with pytest.raises(zentra.InternalError, match=f"the element {elem_tags[-1]} names the node 10002, which"):
            UMesh.read(p)
