"""What a mesh tells about itself and what Python can build and change in it: repr and the
summarised str, the counts and bounds, poly blocks, families and groups, copies and pickles,
paths of any os.PathLike, and the refusal of blocks that do not fit their type."""

import copy
import os
import pathlib
import pickle
import re

import numpy as np
import pytest
from io_meshes import MESHES, SEP, from_document, groups_doc, hex_grid, poly_doc

import zentra
from zentra import InternalError, UMesh

U64 = np.uint64


def u64(*values):
    return np.array(values, dtype=U64)


def arrays_identical(a, b):
    """Same shape, dtype and bytes (NaN payloads and the sign of zero included)."""
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def same_mesh(a, b):
    """Everything a mesh carries, compared by bytes."""
    if not arrays_identical(a.coords(), b.coords()) or a.block_types() != b.block_types():
        return False
    for get in (UMesh.blocks, UMesh.families):
        x, y = get(a), get(b)
        if list(x) != list(y):
            return False
        for k in x:
            xs, ys = (x[k], y[k]) if isinstance(x[k], tuple) else ((x[k],), (y[k],))
            if not all(arrays_identical(p, q) for p, q in zip(xs, ys)):
                return False
    ga, gb = a.groups(), b.groups()
    if {t: {g: v.tolist() for g, v in d.items()} for t, d in ga.items()} != \
            {t: {g: v.tolist() for g, v in d.items()} for t, d in gb.items()}:
        return False
    return a.to_json() == b.to_json()


# --- repr and str ------------------------------------------------------------------------------

REPRS = {
    "tri2d": "<zentra.UMesh: 4 nodes in 2-D, 2 cells (TRI3: 2), fields grad, rho>",
    "hex_grid": "<zentra.UMesh: 18 nodes in 3-D, 4 cells (HEX8: 4)>",
    "mixed3d": "<zentra.UMesh: 8 nodes in 3-D, 9 cells (VERTEX: 2, SEG2: 1, TRI3: 1, QUAD4: 2, TET4: 2, HEX8: 1), "
               "field q>",
    "poly": "<zentra.UMesh: 5 nodes in 3-D, 4 cells (PGON: 2, PHED: 2)>",
    "groups": "<zentra.UMesh: 3 nodes in 3-D, 1 cell (TRI3: 1), field t>",
    "fields": "<zentra.UMesh: 8 nodes in 3-D, 9 cells (VERTEX: 2, SEG2: 1, TRI3: 1, QUAD4: 2, TET4: 2, HEX8: 1), "
              "fields \"name with spaces & <xml>%\", q, v>",
    "empty": "<zentra.UMesh: 0 nodes in 3-D, 0 cells>",
}


@pytest.mark.parametrize("name", REPRS)
def test_repr_is_one_line_summary(name, tmp_path):
    assert repr(MESHES[name](tmp_path)) == REPRS[name]


def test_repr_names_at_most_a_dozen_fields():
    m = UMesh(np.zeros((1, 1)))
    m.add_regular_block("VERTEX", u64(0).reshape(1, 1), {f"f{i:02}": np.zeros(1) for i in range(15)})
    assert repr(m).endswith("fields f00, f01, f02, f03, f04, f05, f06, f07, f08, f09, f10, f11, ... (3 more)>")


def test_str_of_a_million_cells_is_summarised():
    grid = zentra.build_cmesh(np.arange(1001.0), np.arange(1001.0))
    grid.measure_update()
    assert grid.num_cells() == {"QUAD4": 10**6}
    s = str(grid)
    assert len(s) <= 20_000
    # The structure of the full dump, each long array cut to its first and last three rows.
    for part in ["UMeshBase {", "coords: [[0.0, 0.0],\n", " [1.0, 0.0],\n", " ...,\n", " [1000.0, 1000.0]], shape=[1002001, 2]",
                 "QUAD4: ElementBlockBase {", "connectivity: Regular(", "[[0, 1, 1002, 1001],",
                 "[1000998, 1000999, 1002000, 1001999]], shape=[1000000, 4], strides=[4, 1]",
                 '"Measure": [1.0, 1.0, 1.0, ..., 1.0, 1.0, 1.0], shape=[1000000]',
                 "families: [0, 0, 0, ..., 0, 0, 0], shape=[1000000]"]:
        assert part in s, part


@pytest.mark.parametrize("n, full", [(1000, True), (1001, False)])
def test_str_writes_arrays_up_to_a_thousand_values_in_full(n, full):
    m = UMesh(np.arange(float(n)).reshape(n, 1))
    s = str(m)
    assert ("..." not in s) == full
    assert f"{n - 1}.0]], shape=[{n}, 1]" in s
    assert ("[[0.0],\n" in s) and (("[500.0]" in s) == full)


def test_str_summarises_long_groups():
    doc = groups_doc()
    doc["element_blocks"]["TRI3"]["groups"]["many"] = list(range(2000))
    s = str(from_document(doc, pathlib.Path(os.environ.get("TMPDIR", "/tmp"))))
    assert '"many": {0, 1, 2, ..., 1997, 1998, 1999},' in s


# --- counts and bounds -------------------------------------------------------------------------

@pytest.mark.parametrize("name", MESHES)
def test_counts_and_bounds_agree_with_the_arrays(name, tmp_path):
    m = MESHES[name](tmp_path)
    coords = m.coords()
    assert m.num_nodes() == len(coords)
    blocks = m.blocks()
    assert m.num_cells() == {t: len(c[1]) if isinstance(c, tuple) else len(c) for t, c in blocks.items()}
    assert list(m.num_cells()) == list(blocks)
    if len(coords) == 0:
        with pytest.raises(InternalError, match="bounds: the mesh has no nodes"):
            m.bounds()
        return
    low, high = m.bounds()
    assert low.dtype == high.dtype == np.float64
    np.testing.assert_array_equal(low, coords.min(axis=0))
    np.testing.assert_array_equal(high, coords.max(axis=0))


def test_bounds_of_nan_and_infinite_coordinates_are_numpys():
    coords = np.array([[np.nan, 1.0, -np.inf], [2.0, np.nan, 0.0], [-1.0, 3.0, np.inf]])
    low, high = UMesh(coords).bounds()
    np.testing.assert_array_equal(low, coords.min(axis=0))
    np.testing.assert_array_equal(high, coords.max(axis=0))


# --- blocks that do not fit their type are refused -----------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda m: m.add_regular_block("TRI3", u64(0, 1, 2, 3).reshape(1, 4)),
     "Connectivity length does not match the number of nodes for element type TRI3: the TRI3 block was given rows "
     "of 4 nodes, a TRI3 has 3"),
    (lambda m: m.add_regular_block("QUAD4", np.zeros((2, 0), dtype=U64)), "given rows of 0 nodes, a QUAD4 has 4"),
    (lambda m: m.add_regular_block("TRI3", u64(0, 1, 2).reshape(1, 3), {"rho": np.zeros(2)}),
     'the field "rho" of the TRI3 block has 2 rows for 1 elements'),
    (lambda m: m.add_regular_block("TRI3", u64(0, 1, 2).reshape(1, 3), {"rho": np.array(1.0)}),
     'the field "rho" of the TRI3 block has no axis for 1 elements'),
    (lambda m: m.add_poly_block("PGON", u64(0, 1, 2), u64(3), {"rho": np.zeros((3, 2))}),
     'the field "rho" of the PGON block has 3 rows for 1 elements'),
    (lambda m: m.add_poly_block("PGON", u64(0, 1, 2), u64(2)), "the last offset 2 does not equal the data length 3"),
    (lambda m: m.add_poly_block("PGON", u64(0, 1, 2), u64(2, 1, 3)), "offset 1 decreases"),
    (lambda m: m.add_poly_block("PHED", u64(0, 1, 2, SEP, 0, 1), u64(6)),
     "polyhedron 0 of the PHED block does not end with a face separator"),
    (lambda m: m.add_poly_block("TRI3", u64(0, 1, 2), u64(3)),
     "Unsupported element type: TRI3 (add_poly_block takes the types of variable node lists, SPLINE, PGON, PHED"),
    (lambda m: m.add_poly_block("pgon", u64(0, 1, 2), u64(3)), "Unsupported element type: pgon"),
])
def test_a_block_that_does_not_fit_its_type_is_refused(call, message):
    m = UMesh(np.zeros((4, 3)))
    m.add_regular_block("SEG2", u64(0, 1).reshape(1, 2))
    before = m.to_json()
    with pytest.raises(InternalError) as e:
        call(m)
    assert message in str(e.value)
    assert m.to_json() == before


@pytest.mark.parametrize("call, exc, start", [
    (lambda m: m.add_poly_block("PGON", u64(0, 1, 2).astype(np.int64), u64(3)), TypeError, "argument 'data': "),
    (lambda m: m.add_poly_block("PGON", u64(0, 1, 2), u64(3).reshape(1, 1)), TypeError, "argument 'offsets': "),
    (lambda m: m.add_poly_block(3, u64(0, 1, 2), u64(3)), TypeError, "argument 'cell_type': "),
    (lambda m: m.add_poly_block("PGON", u64(0, 1, 2)), TypeError, "argument 'offsets': missing"),
    (lambda m: m.add_poly_block("PGON", u64(0, 1, 2), u64(3), [1.0]), TypeError, "argument 'fields': "),
    (lambda m: m.set_families("SEG2", np.array([1], dtype=np.int64)), TypeError, "argument 'values': "),
    (lambda m: m.set_families("SEG2", u64(1, 2)), InternalError, "the SEG2 block has 1 elements, 2 families were given"),
    (lambda m: m.set_families("TRI3", u64(1)), InternalError, "the mesh has no TRI3 block (its blocks: SEG2)"),
    (lambda m: m.set_families("tri3", u64(1)), InternalError, "Unsupported element type: tri3"),
    (lambda m: m.set_group("SEG2", "g", "12"), TypeError, "argument 'families': "),
    (lambda m: m.set_group("SEG2", "g", [1, -1]), OverflowError, ""),
    (lambda m: m.set_group("SEG2", 5, [1]), TypeError, "argument 'name': "),
    (lambda m: m.set_group("HEX8", "g", [1]), InternalError, "the mesh has no HEX8 block"),
])
def test_argument_failures_of_the_new_methods(call, exc, start):
    m = UMesh(np.zeros((4, 3)))
    m.add_regular_block("SEG2", u64(0, 1).reshape(1, 2))
    before = m.to_json()
    with pytest.raises(exc) as e:
        call(m)
    assert type(e.value) is exc and str(e.value).startswith(start), str(e.value)
    assert m.to_json() == before


# --- poly blocks, families and groups from Python ------------------------------------------------

def test_poly_blocks_built_from_python_equal_the_documents(tmp_path):
    ref = from_document(poly_doc(), tmp_path)
    m = UMesh(ref.coords())
    for t, (data, offsets) in ref.blocks().items():
        assert m.add_poly_block(t, data, offsets, {"f": np.arange(len(offsets), dtype=float)}) is None
        m.set_families(t, ref.families()[t])
        for g, fams in ref.groups()[t].items():
            m.set_group(t, g, fams)
    for t, (data, offsets) in ref.blocks().items():
        got = m.blocks()[t]
        assert arrays_identical(got[0], data) and arrays_identical(got[1], offsets)
    assert {t: {g: v.tolist() for g, v in d.items()} for t, d in m.groups().items()} == \
        {"PGON": {"g": [2], "h": [2, 3]}, "PHED": {}}
    assert m.fields()["f"]["PHED"].tolist() == [0.0, 1.0]
    # A block of a type already present stays as it was, as add_regular_block leaves it.
    m.add_poly_block("PGON", u64(0, 1, 2), u64(3))
    assert m.num_cells()["PGON"] == 2


def test_families_and_groups_read_and_set(tmp_path):
    m = from_document(groups_doc(), tmp_path)
    assert m.families()["TRI3"].tolist() == [4]
    groups = m.groups()
    assert list(groups["TRI3"]) == ["left", 'odd name:\n"x"']
    assert groups["TRI3"]["odd name:\n\"x\""].dtype == U64
    m.set_group("TRI3", "left", np.array([9, 3, 3], dtype=np.int32))  # replaced, as a set
    m.set_group("TRI3", "new", [])
    m.set_families("TRI3", u64(9))
    assert {g: v.tolist() for g, v in m.groups()["TRI3"].items()} == {"left": [3, 9], "new": [], 'odd name:\n"x"': [1, 4]}
    back = from_document(__import__("json").loads(m.to_json()), tmp_path, "again.json")
    assert back.families()["TRI3"].tolist() == [9]
    assert back.groups()["TRI3"]["left"].tolist() == [3, 9]
    # The arrays handed out are copies.
    m.families()["TRI3"][0] = 1
    assert m.families()["TRI3"].tolist() == [9]


def test_setters_take_the_mesh_exclusively():
    m = hex_grid()

    class Index:
        def __index__(self):
            try:
                m.coords()
            except RuntimeError as e:
                self.error = str(e)
            return 1

    probe = Index()
    m.set_group("HEX8", "g", [probe])
    assert probe.error == "Already mutably borrowed"


# --- copies and pickles --------------------------------------------------------------------------

def odd_values_mesh():
    """Coordinates and fields whose bits a text form would not keep: NaN payloads, -0.0, infinities."""
    bits = np.array([0x7FF8000000000123, 0xFFF0000000000001, 0x8000000000000000, 0x7FF0000000000000,
                     0xFFF0000000000000, 0x0000000000000001], dtype=U64)
    m = UMesh(bits.view(np.float64).reshape(2, 3))
    m.add_regular_block("SEG2", u64(0, 1).reshape(1, 2), {"f": bits[:2].view(np.float64).reshape(1, 2)})
    return m


PICKLED = {**MESHES, "odd values": lambda tmp: odd_values_mesh()}


@pytest.mark.parametrize("name", PICKLED)
@pytest.mark.parametrize("how", ["pickle", "pickle protocol 2", "deepcopy", "copy"])
def test_copies_and_pickles_are_exact(name, how, tmp_path):
    m = PICKLED[name](tmp_path)
    twin = {"pickle": lambda: pickle.loads(pickle.dumps(m)),
            "pickle protocol 2": lambda: pickle.loads(pickle.dumps(m, protocol=2)),
            "deepcopy": lambda: copy.deepcopy(m), "copy": lambda: copy.copy(m)}[how]()
    assert type(twin) is UMesh and twin is not m
    assert same_mesh(twin, m)
    # Fields by their bytes, from the state a pickle carries (fields() wants a field on every
    # block of a dimension, which these meshes do not all have).
    for mine, its in zip(m.__reduce__()[2][1], twin.__reduce__()[2][1]):
        assert list(mine[3]) == list(its[3])
        assert all(arrays_identical(mine[3][k], its[3][k]) for k in mine[3])
    # Independent: a change to the copy leaves the original as it was.
    before = m.to_json()
    for t, n in twin.num_cells().items():
        twin.set_families(t, np.full(n, 77, dtype=U64))
        twin.set_group(t, "changed", [77])
    assert m.to_json() == before


def test_a_mesh_inside_a_structure_deep_copies_once():
    m = hex_grid()
    a, b = copy.deepcopy([m, m])
    assert a is b and a is not m


@pytest.mark.parametrize("state, message", [
    ((3, []), "a UMesh pickled in state version 3, this zentra reads 1 and 2"),
    ((1, [("TRI3", u64(0, 1).reshape(1, 2), None, None, None)]),
     "Connectivity length does not match the number of nodes for element type TRI3"),
    ((1, [("SEG2", u64(0, 1).reshape(1, 2), None, None, None)] * 2), "the state holds two SEG2 blocks"),
])
def test_setstate_refuses_what_no_pickle_holds(state, message):
    m = UMesh(np.zeros((2, 3)))
    with pytest.raises(InternalError, match=re.escape(message)):
        m.__setstate__(state)
    assert m.blocks() == {}


def test_setstate_only_fills_a_mesh_without_blocks():
    m = hex_grid()
    with pytest.raises(InternalError, match="__setstate__ fills a mesh without blocks"):
        m.__setstate__(pickle.loads(pickle.dumps(m)).__reduce__()[2])


# --- paths ---------------------------------------------------------------------------------------

class FsPath:
    """A path object of our own: any os.PathLike is a path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("name", MESHES)
@pytest.mark.parametrize("ext", ["json", "yaml", "vtu"])
@pytest.mark.parametrize("wrap", [pathlib.Path, FsPath, lambda p: FsPath(os.fsencode(p))], ids=["Path", "PathLike",
                                                                                                  "bytes-PathLike"])
def test_paths_of_any_pathlike(name, ext, wrap, tmp_path):
    m = MESHES[name](tmp_path)
    path = tmp_path / f"out.{ext}"
    try:
        m.write(str(path))
    except InternalError:
        pytest.skip(f"{name} does not go into .{ext} files")
    expected = UMesh.read(str(path)).to_json()
    path.unlink()
    m.write(wrap(str(path)))
    assert UMesh.read(wrap(str(path))).to_json() == expected


def test_a_path_that_is_no_path_is_refused(tmp_path):
    m = hex_grid()
    for bad in (b"x.json", 3, FsPath(3)):
        with pytest.raises(TypeError, match="^argument 'path': "):
            m.write(bad)
    assert os.listdir(tmp_path) == []


def test_undecodable_file_names_work(tmp_path):
    name = os.fsdecode(b"caf\xe9.json")  # a byte that is no UTF-8: os.listdir gives it back escaped
    hex_grid().write(str(tmp_path / name))
    assert os.listdir(tmp_path) == [name]
    assert UMesh.read(tmp_path / name).num_cells() == {"HEX8": 4}


# --- selections on meshes of the other width ----------------------------------------------------

@pytest.mark.parametrize("selection, coords, message", [
    (zentra.sel.bbox([0, 0, 0], [1, 1, 1]), 2, "sel.bbox tests 3-D points but the mesh's nodes have 2 coordinates; "
                                                 "sel.rect is its 2-D form"),
    (zentra.sel.sphere([0, 0, 0], 1.0), 2, "sel.sphere tests 3-D points but the mesh's nodes have 2 coordinates; "
                                             "sel.circle is its 2-D form"),
    (zentra.sel.rect([0, 0], [1, 1]), 3, "sel.rect tests 2-D points but the mesh's nodes have 3 coordinates; "
                                           "sel.bbox is its 3-D form"),
    (zentra.sel.circle([0, 0], 1.0), 3, "sel.circle tests 2-D points but the mesh's nodes have 3 coordinates; "
                                          "sel.sphere is its 3-D form"),
    (zentra.sel.nbbox([0, 0, 0], [1, 1, 1], True), 2, "Coords should have 3 components.: sel.nbbox tests 3-D points "
                                                        "but the mesh's nodes have 2 coordinates; sel.nrect is its 2-D form"),
    (zentra.sel.ncircle([0, 0], 1.0, False), 3, "Coords should have N components.: sel.ncircle tests 2-D points but "
                                                  "the mesh's nodes have 3 coordinates; sel.nsphere is its 3-D form"),
])
def test_a_selection_of_the_other_width_names_itself_and_its_other_form(selection, coords, message):
    m = zentra.build_cmesh(*[[0.0, 1.0]] * coords)
    with pytest.raises(InternalError) as e:
        m.select(selection)
    assert str(e.value).startswith(message), str(e.value)


def test_messages_are_in_english():
    m = UMesh(np.zeros((3, 4)))
    m.add_regular_block("TRI3", u64(0, 1, 2).reshape(1, 3))
    with pytest.raises(InternalError, match=r"^4 is not a valid space dimension\. .* must be 0, 1, 2 or 3\.$"):
        m.measure()


@pytest.mark.parametrize("coords, blocks, call, message", [
    (np.eye(4, 2), {"TET4": [[0, 1, 2, 3]]}, UMesh.measure, "the measure of TET4 elements in a 2-D space"),
    (np.zeros((21, 3)), {"HEX21": [list(range(21))]}, UMesh.measure_update,
     "the measure of HEX21 elements in a 3-D space"),
    (np.array([[0.0], [1.0]]), {"SEG2": [[0, 1]]}, UMesh.measure, "the measure of SEG2 elements in a 1-D space"),
])
def test_what_is_not_implemented_names_the_type_and_the_operation(coords, blocks, call, message):
    m = UMesh(coords)
    for t, rows in blocks.items():
        m.add_regular_block(t, np.array(rows, dtype=U64))
    with pytest.raises(InternalError) as e:
        call(m)
    assert str(e.value) == "not yet implemented: " + message
