"""Mesh documents and files: to_json, to_json_pretty, read, write."""

import inspect
import json
import os
import stat

import numpy as np
import pytest
from conftest import check_signature
from io_meshes import (
    MESHES,
    U64,
    array_value,
    block,
    from_document,
    groups_doc,
    hex_grid,
    mixed3d,
    tri2d,
)

from zentra import InternalError, UMesh

SIGNATURES = [
    ("to_json", "to_json($self)\n--\n\n", "(self, /)"),
    ("to_json_pretty", "to_json_pretty($self)\n--\n\n", "(self, /)"),
    ("read", "read(path)\n--\n\n", "(path)"),
    ("write", "write($self, path)\n--\n\n", "(self, /, path)"),
]


@pytest.mark.parametrize("name, doc, signature", SIGNATURES)
def test_docstrings(name, doc, signature):
    method = getattr(UMesh, name)
    check_signature(method, doc.partition("\n--\n\n")[0][len(name):])
    assert str(inspect.signature(method)) == signature


def test_to_json_example():
    m = UMesh(np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]))
    m.add_regular_block("TRI3", np.array([[0, 1, 2]], dtype=U64))
    assert m.to_json() == (
        '{"coords":{"v":1,"dim":[3,2],"data":[0.0,0.0,1.0,0.0,0.0,1.0]},"element_blocks":{"TRI3":'
        '{"cell_type":"TRI3","connectivity":{"Regular":{"v":1,"dim":[1,3],"data":[0,1,2]}},'
        '"fields":{},"families":{"v":1,"dim":[1],"data":[0]},"groups":{}}}}'
    )
    pretty = m.to_json_pretty()
    assert json.loads(pretty) == json.loads(m.to_json())
    assert pretty.startswith('{\n  "coords": {\n    "v": 1,\n    "dim": [\n      3,\n      2\n    ],')
    assert not pretty.endswith("\n")


def test_argument_errors():
    m = hex_grid()
    with pytest.raises(TypeError, match="^argument 'path': "):
        m.write(3)
    with pytest.raises(TypeError, match="^argument 'path': "):
        UMesh.read(b"x.json")
    with pytest.raises(TypeError):
        m.to_json(1)


# --- round trips -------------------------------------------------------------------------------

DOC_FORMATS = ["json", "JSON", "yaml", "Yml"]
VTK_FORMATS = ["vtk", "vtu"]


def vtk_kept(doc):
    """What a VTK file keeps of a mesh document: all but the groups, with every field and node
    field flattened to one row of values per element or node, a single value being no row at all."""
    def flatten(f):
        k = int(np.prod(f["dim"][1:]))
        f["dim"] = [f["dim"][0]] + ([k] if k > 1 else [])

    for b in doc["element_blocks"].values():
        b["groups"] = {}
        for f in b["fields"].values():
            flatten(f)
    for f in doc.get("node_fields", {}).values():
        flatten(f)
    return doc


def check_round_trip(mesh, path):
    """Writes mesh to path, reads it back; mesh must be unchanged and the result equal (VTK files
    lose the groups only)."""
    before = mesh.to_json()
    mesh.write(str(path))
    assert mesh.to_json() == before
    back = UMesh.read(str(path))
    np.testing.assert_array_equal(back.coords(), mesh.coords())
    assert back.block_types() == mesh.block_types()
    for (k1, a), (k2, b) in zip(mesh.blocks().items(), back.blocks().items()):
        assert k1 == k2
        if isinstance(a, tuple):
            np.testing.assert_array_equal(a[0], b[0])
            np.testing.assert_array_equal(a[1], b[1])
        else:
            np.testing.assert_array_equal(a, b)
    if path.suffix in (".vtk", ".vtu"):
        assert json.loads(back.to_json()) == vtk_kept(json.loads(before))
    else:
        assert back.to_json() == before  # fields, families and groups too
    return back


NOT_IN_VTK = {"tri2d"}  # VTK points are 3-D


@pytest.mark.parametrize("name, fmt", [(name, fmt) for name in MESHES
                                       for fmt in DOC_FORMATS + ([] if name in NOT_IN_VTK else VTK_FORMATS)])
def test_round_trip(tmp_path, name, fmt):
    mesh = MESHES[name](tmp_path)
    check_round_trip(mesh, tmp_path / f"mesh.{fmt}")


def test_json_file_is_pretty_document(tmp_path):
    m = from_document(groups_doc(), tmp_path)
    m.write(str(tmp_path / "out.json"))
    text = (tmp_path / "out.json").read_text()
    assert text == m.to_json_pretty()
    assert '"odd name:\\n\\"x\\""' in text


def test_yaml_file_reads_back_non_finite(tmp_path):
    m = UMesh(np.array([[np.nan, np.inf, -np.inf, 1e20]]))
    m.write(str(tmp_path / "m.yaml"))
    text = (tmp_path / "m.yaml").read_text()
    assert ".nan" in text and "-.inf" in text and "1e20" in text
    back = UMesh.read(str(tmp_path / "m.yaml")).coords()
    assert np.isnan(back[0, 0]) and back[0, 1] == np.inf and back[0, 2] == -np.inf


def test_json_null_reads_as_nan(tmp_path):
    m = UMesh(np.array([[np.nan, 2.0]]))
    p = tmp_path / "m.json"
    m.write(str(p))
    assert "null" in p.read_text()
    assert np.isnan(UMesh.read(str(p)).coords()[0, 0])


# --- dispatch and file handling ----------------------------------------------------------------

@pytest.mark.parametrize("name", ["mesh.json.bak", "mesh", ".json", "mesh.txt", "dir.json/mesh", "mesh."])
def test_unsupported_extension(tmp_path, name):
    path = str(tmp_path / name)
    quoted = json.dumps(path)
    with pytest.raises(InternalError, match="Unsupported file extension: " + re_escape(quoted)):
        UMesh.read(path)
    with pytest.raises(InternalError, match="Unsupported file extension: " + re_escape(quoted)):
        hex_grid().write(path)
    assert os.listdir(tmp_path) == []


def re_escape(s):
    import re

    return re.escape(s)


def test_unsupported_extension_escapes_path():
    with pytest.raises(InternalError) as e:
        UMesh.read('a"b\\c\n.txt')
    assert str(e.value).endswith('Unsupported file extension: "a\\"b\\\\c\\n.txt"')


def test_path_with_nul_refused(tmp_path):
    with pytest.raises(InternalError, match="NUL"):
        hex_grid().write(str(tmp_path / "a\0b.json"))
    with pytest.raises(InternalError, match="NUL"):
        UMesh.read(str(tmp_path / "a\0b.json"))
    assert os.listdir(tmp_path) == []


def test_read_device_refused(tmp_path):
    os.symlink("/dev/zero", tmp_path / "zero.json")
    with pytest.raises(InternalError, match="not a regular file"):
        UMesh.read(str(tmp_path / "zero.json"))


def test_read_missing_file(tmp_path):
    with pytest.raises(InternalError, match="No such file or directory"):
        UMesh.read(str(tmp_path / "nothere.json"))


def test_write_io_error_is_raised(tmp_path):
    with pytest.raises(InternalError, match="No such file or directory"):
        hex_grid().write(str(tmp_path / "missing" / "m.json"))


def test_write_is_atomic(tmp_path):
    p = tmp_path / "m.vtk"
    hex_grid().write(str(p))
    good = p.read_bytes()
    m = UMesh(np.zeros((21, 3)))
    m.add_regular_block("HEX21", np.arange(21, dtype=U64).reshape(1, 21))
    with pytest.raises(InternalError, match="Unsupported element type for VTK: HEX21"):
        m.write(str(p))
    assert p.read_bytes() == good
    assert sorted(os.listdir(tmp_path)) == ["m.vtk"]


def test_write_replaces_and_keeps_mode(tmp_path):
    p = tmp_path / "m.json"
    p.write_text("old")
    os.chmod(p, 0o640)
    hex_grid().write(str(p))
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o640
    assert UMesh.read(str(p)).block_types() == ["HEX8"]


def test_new_file_mode_follows_umask(tmp_path):
    old = os.umask(0o027)
    try:
        hex_grid().write(str(tmp_path / "m.yaml"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "m.yaml").st_mode) == 0o640


# --- VTK restrictions --------------------------------------------------------------------------

@pytest.mark.parametrize("ext", VTK_FORMATS)
@pytest.mark.parametrize("columns", [1, 2])
def test_vtk_points_of_fewer_coordinates_get_zeros(tmp_path, ext, columns):
    """VTK points are 3-D: a mesh of one or two coordinates per node is written with zeros for
    the others, as every VTK reader and meshio pad, and reads back with three columns."""
    m = UMesh(tri2d().coords()[:, :columns].copy())
    m.add_regular_block("TRI3", tri2d().blocks()["TRI3"], {"rho": np.array([1.0, 2.5])})
    m.write(str(tmp_path / f"m.{ext}"))
    back = UMesh.read(str(tmp_path / f"m.{ext}"))
    padded = np.zeros((4, 3))
    padded[:, :columns] = m.coords()
    np.testing.assert_array_equal(back.coords(), padded)
    assert back.blocks()["TRI3"].tolist() == m.blocks()["TRI3"].tolist()
    np.testing.assert_array_equal(back.fields()["rho"]["TRI3"], [1.0, 2.5])


@pytest.mark.parametrize("columns", [0, 4])
def test_vtk_points_of_no_or_more_than_three_coordinates_fail(tmp_path, columns):
    m = UMesh(np.zeros((3, columns)))
    m.add_regular_block("TRI3", np.array([[0, 1, 2]], dtype=U64))
    for ext in VTK_FORMATS:
        with pytest.raises(InternalError, match="^Only meshes of 1 to 3 coordinates per node are supported for VTK"):
            m.write(str(tmp_path / f"m.{ext}"))
    assert os.listdir(tmp_path) == []


def test_vtk_unsupported_element_type(tmp_path):
    m = UMesh(np.zeros((21, 3)))
    m.add_regular_block("HEX21", np.arange(21, dtype=U64).reshape(1, 21))
    spline = {"coords": {"v": 1, "dim": [2, 3], "data": [0.0] * 6},
              "element_blocks": {"SPLINE": block("SPLINE", [0, 1], poly_offsets=[2])}}
    for mesh, name in [(m, "HEX21"), (from_document(spline, tmp_path, "../spline.json"), "SPLINE")]:
        for ext in VTK_FORMATS:
            with pytest.raises(InternalError, match=f"^Unsupported element type for VTK: {name}$"):
                mesh.write(str(tmp_path / f"m.{ext}"))
    assert os.listdir(tmp_path) == []


def test_vtk_node_out_of_range_refused(tmp_path):
    m = UMesh(np.zeros((3, 3)))
    m.add_regular_block("TRI3", np.array([[0, 1, 3]], dtype=U64))
    with pytest.raises(InternalError, match="refers to node 3"):
        m.write(str(tmp_path / "m.vtu"))


@pytest.mark.parametrize("ext", ["vtu", "vtk"])
def test_vtk_node_out_of_range_refused_in_a_late_reordered_block(tmp_path, ext):
    # The node numbers are checked as they are written: a bad one far into a block whose nodes
    # VTK orders otherwise (TET10), after a good block, is named (the first of two in its row)
    # and leaves no file.
    m = UMesh(np.zeros((10, 3)))
    m.add_regular_block("TRI3", np.zeros((5, 3), dtype=U64))
    tets = np.tile(np.arange(10, dtype=U64), (20000, 1))
    tets[15000, 9], tets[15000, 4] = 12, 11
    m.add_regular_block("TET10", tets)
    with pytest.raises(InternalError, match="^the TET10 block refers to node 11 but the mesh has 10 nodes$"):
        m.write(str(tmp_path / f"m.{ext}"))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("side,cell", [(1, 0), (2, 7), (64, 0), (64, 150_000), (64, 64**3 - 1)])
def test_vtu_read_node_out_of_range_in_converted_connectivity(tmp_path, side, cell):
    # The Int32 connectivity is checked while it is converted, on all cores for a large array:
    # a node beyond the points anywhere in it still names its cell.
    g = np.arange(side + 1, dtype=np.float64)
    coords = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    ijk = np.stack(np.meshgrid(*(np.arange(side, dtype=U64),) * 3, indexing="ij"), axis=-1).reshape(-1, 3)
    s = side + 1
    a = (ijk[:, 0] * s + ijk[:, 1]) * s + ijk[:, 2]
    corners = [0, s * s, s * s + s, s, 1, s * s + 1, s * s + s + 1, s + 1]
    m = UMesh(coords)
    m.add_regular_block("HEX8", np.stack([a + c for c in corners], axis=1).astype(U64))
    path = tmp_path / "m.vtu"
    m.write(str(path))
    data = bytearray(path.read_bytes())
    head = data[:data.index(b"_", data.index(b'<AppendedData encoding="raw">')) + 1]
    assert b'type="Int32" Name="connectivity"' in head
    offset = int(head.split(b'Name="connectivity" format="appended" offset="')[1].split(b'"')[0])
    at = len(head) + offset + 8 + 4 * (8 * cell + 5)  # past the 8-byte size, node 5 of the cell
    bad = len(coords) + 7
    data[at:at + 4] = np.int32(bad).tobytes()
    path.write_bytes(bytes(data))
    with pytest.raises(InternalError, match=f"cell {cell} refers to point {bad} but there are only {len(coords)} "):
        UMesh.read(str(path))


def test_vtk_keeps_fields_drops_groups(tmp_path):
    m = from_document(groups_doc(), tmp_path)
    back = UMesh.read(str(_write(m, tmp_path / "m.vtu")))
    np.testing.assert_array_equal(back.fields()["t"]["TRI3"], [[0.5, -1e300]])
    assert json.loads(back.to_json())["element_blocks"]["TRI3"]["families"]["data"] == [4]
    assert json.loads(back.to_json())["element_blocks"]["TRI3"]["groups"] == {}


def _with_field(doc_edit):
    doc = json.loads(mixed3d().to_json())
    doc_edit(doc["element_blocks"])
    return doc


def _set(block, key, value):
    def edit(blocks):
        blocks[block][key] = value
    return edit


def _field(block, name, values):
    def edit(blocks):
        blocks[block]["fields"][name] = array_value(np.asarray(values, dtype=float))
    return edit


# Meshes VTK cell data cannot hold, and the message naming why (nothing is written).
CELL_DATA_REFUSALS = [
    (_field("TRI3", "f", [1.0, 2.0]), "^the field \"f\" of the TRI3 block has 2 rows for 1 elements$"),
    (_field("TRI3", "q", [[1.0, 2.0]]),
     "^the field \"q\" has 2 values per element on the TRI3 block but 1 on the QUAD4 block, while a VTK"),
    (_field("TRI3", "e", np.zeros((1, 0))), "^the field \"e\" of the TRI3 block has no value per element"),
    (_field("TRI3", "family", [1.0]), "^the field \"family\" of the TRI3 block has the name of the families array"),
    (_set("TRI3", "families", array_value(np.array([2**63], dtype=U64))),
     "^the family 9223372036854775808 of the TRI3 block does not fit the Int64 family array"),
]


@pytest.mark.parametrize("edit, message", CELL_DATA_REFUSALS)
def test_vtk_cell_data_refusals(tmp_path, edit, message):
    m = from_document(_with_field(edit), tmp_path, "../src.json")
    for ext in VTK_FORMATS:
        with pytest.raises(InternalError, match=message):
            m.write(str(tmp_path / f"m.{ext}"))
    assert os.listdir(tmp_path) == []


def test_vtk_field_names(tmp_path):
    """Names that need escaping in either format come back unchanged; names neither format can
    carry are refused for that format only."""
    names = ["a b", "x&<y>\"z\"", "100%", "tab\tnew\nline", "NULL_ARRAY", "ünïcode"]
    m = UMesh(np.zeros((3, 3)))
    m.add_regular_block("TRI3", np.array([[0, 1, 2]], dtype=U64), {n: np.array([float(i)]) for i, n in enumerate(names)})
    for ext in VTK_FORMATS:
        back = UMesh.read(str(_write(m, tmp_path / f"m.{ext}")))
        assert {k: v["TRI3"].tolist() for k, v in back.fields().items()} == {n: [float(i)] for i, n in enumerate(names)}
    empty = UMesh(np.zeros((3, 3)))
    empty.add_regular_block("TRI3", np.array([[0, 1, 2]], dtype=U64), {"": np.array([1.0])})
    with pytest.raises(InternalError, match="empty name"):
        empty.write(str(tmp_path / "e.vtk"))
    assert UMesh.read(str(_write(empty, tmp_path / "e.vtu"))).fields() == {"": {"TRI3": [1.0]}}
    bell = UMesh(np.zeros((3, 3)))
    bell.add_regular_block("TRI3", np.array([[0, 1, 2]], dtype=U64), {"a\x07": np.array([1.0])})
    with pytest.raises(InternalError, match="control character"):
        bell.write(str(tmp_path / "b.vtu"))
    assert UMesh.read(str(_write(bell, tmp_path / "b.vtk"))).fields() == {"a\x07": {"TRI3": [1.0]}}
    assert not (tmp_path / "e.vtk").exists() and not (tmp_path / "b.vtu").exists()


def _write(m, p):
    m.write(str(p))
    return p


def test_ascii_values_beyond_double_range(tmp_path):
    """Decimal text past the double range reads as the nearest double, in points and cell data."""
    legacy = ("# vtk DataFile Version 5.1\nt\nASCII\nDATASET UNSTRUCTURED_GRID\nPOINTS 1 double\n1e999 -1e999 1e-999\n"
              "CELLS 2 1\nOFFSETS vtktypeint64\n0 1\nCONNECTIVITY vtktypeint64\n0\nCELL_TYPES 1\n1\n"
              "CELL_DATA 1\nSCALARS s double 1\nLOOKUP_TABLE default\n-1e400\n")
    xml = ('<VTKFile type="UnstructuredGrid"><UnstructuredGrid><Piece NumberOfPoints="1" NumberOfCells="1">'
           '<CellData><DataArray type="Float32" Name="s" format="ascii">-1e400</DataArray></CellData>'
           '<Points><DataArray type="Float64" NumberOfComponents="3" format="ascii">1e999 -1e999 1e-999</DataArray>'
           '</Points><Cells><DataArray type="Int64" Name="connectivity" format="ascii">0</DataArray>'
           '<DataArray type="Int64" Name="offsets" format="ascii">1</DataArray>'
           '<DataArray type="UInt8" Name="types" format="ascii">1</DataArray></Cells></Piece></UnstructuredGrid>'
           '</VTKFile>')
    for name, text in [("a.vtk", legacy), ("a.vtu", xml)]:
        (tmp_path / name).write_text(text)
        m = UMesh.read(str(tmp_path / name))
        np.testing.assert_array_equal(m.coords(), [[np.inf, -np.inf, 0.0]])
        np.testing.assert_array_equal(m.fields()["s"]["VERTEX"], [-np.inf])
