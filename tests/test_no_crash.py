"""No call crashes the interpreter: random small meshes, malformed ones included, go through every
public method. Each outcome is a result or a documented exception, and the receiver of a call that
failed (or only reads) is left exactly as it was.

The meshes include node numbers beyond the coordinates, empty blocks, zero-row and zero-column
arrays, 0- to 4-column coordinates, NaN and infinite values, field arrays whose first extent is not
the number of elements, and documents read from files whose poly blocks have offsets and PHED node
lists without face separators, whose "cell_type" differs from the block's key, and whose families
do not match the number of elements.

A method is driven by one row of DRIVERS: the strategy of its arguments and the call. A row whose
method does not exist yet is skipped, so methods that arrive later only need a row here.
"""

import copy
import json
import operator
import os
import pickle
import tempfile
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zentra
from zentra import InternalError, UMesh

# The documented exceptions: argument conversion (TypeError, ValueError, OverflowError) and every
# core failure (InternalError). MemoryError or RuntimeError from a small single-threaded call would
# be a fault: an unchecked size or a borrow left behind.
DOCUMENTED = (TypeError, ValueError, OverflowError, InternalError)

# A longer hunt: ZENTRA_EXAMPLES=2000 pytest tests/test_no_crash.py
EXAMPLES = int(os.environ.get("ZENTRA_EXAMPLES", "60"))
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

U64 = np.uint64
SEP = 2**64 - 1
NAMES = ["VERTEX", "SEG2", "SEG3", "SEG4", "SPLINE", "TRI3", "TRI6", "TRI7", "QUAD4", "QUAD8", "QUAD9", "PGON",
         "TET4", "TET10", "HEX8", "HEX21", "PHED", "WEDGE6", "PYRA5", "HEX20", "HEX27", "WEDGE15", "WEDGE18", "PYRA13"]
NODES = {"VERTEX": 1, "SEG2": 2, "SEG3": 3, "SEG4": 4, "TRI3": 3, "TRI6": 6, "TRI7": 7, "QUAD4": 4, "QUAD8": 8,
         "QUAD9": 9, "TET4": 4, "TET10": 10, "HEX8": 8, "HEX21": 21, "WEDGE6": 6, "PYRA5": 5, "HEX20": 20, "HEX27": 27,
         "WEDGE15": 15, "WEDGE18": 18, "PYRA13": 13}
POLY = {"SPLINE", "PGON", "PHED"}
FIELD_NAMES = ["rho", "u", "é"]

values = st.one_of(st.floats(-4, 4), st.sampled_from([0.0, -0.0, 1.0, np.nan, np.inf, -np.inf, 1e300, 5e-324]))


def float_array(draw, shape):
    n = int(np.prod(shape)) if len(shape) else 1
    return np.array(draw(st.lists(values, min_size=n, max_size=n)), dtype=float).reshape(shape)


def node_numbers(nnodes):
    """Mostly valid node numbers, sometimes just beyond the coordinates or far beyond."""
    valid = st.integers(0, max(nnodes - 1, 0))
    beyond = st.one_of(st.integers(nnodes, nnodes + 3), st.sampled_from([2**31, 2**32 + 1, 2**63, SEP - 1, SEP]))
    return st.one_of(valid, valid, valid, beyond) if nnodes else beyond


def layout(draw, a):
    """The same values, sometimes Fortran-ordered or as a strided view."""
    kind = draw(st.sampled_from(["c", "c", "f", "strided"]))
    if kind == "f":
        return np.asfortranarray(a)
    if kind == "strided" and a.ndim >= 1:
        wide = np.repeat(a, 2, axis=0)
        return wide[::2]
    return a


@st.composite
def coords_arrays(draw, max_nodes=6):
    n = draw(st.integers(0, max_nodes))
    dim = draw(st.integers(0, 4))
    return layout(draw, float_array(draw, (n, dim)))


@st.composite
def connectivities(draw, name, nnodes):
    rows = draw(st.integers(0, 3))
    width = NODES.get(name, 3)
    cols = draw(st.one_of(st.just(width), st.just(width), st.integers(0, 9)))
    data = draw(st.lists(node_numbers(nnodes), min_size=rows * cols, max_size=rows * cols))
    return layout(draw, np.array(data, dtype=U64).reshape(rows, cols))


@st.composite
def field_maps(draw, rows):
    out = {}
    for name in draw(st.lists(st.sampled_from(FIELD_NAMES), max_size=2, unique=True)):
        first = draw(st.one_of(st.just(rows), st.just(rows), st.integers(0, 4)))
        extra = draw(st.lists(st.integers(0, 3), max_size=2))
        out[name] = layout(draw, float_array(draw, (first, *extra)))
    return out


@st.composite
def built_meshes(draw):
    """A mesh made through the constructor and add_regular_block (failed additions included)."""
    m = UMesh(draw(coords_arrays()))
    n = m.coords().shape[0]
    for _ in range(draw(st.integers(0, 3))):
        name = draw(st.sampled_from(list(NODES) + ["PGON", "tri3"]))
        conn = draw(connectivities(name, n))
        fields = draw(st.one_of(st.none(), field_maps(conn.shape[0])))
        try:
            m.add_regular_block(name, conn, fields)
        except InternalError:
            pass
    return m


def array_value(a):
    a = np.asarray(a)
    return {"v": 1, "dim": list(a.shape), "data": a.ravel().tolist()}


@st.composite
def poly_connectivities(draw, nnodes):
    items = draw(st.integers(0, 3))
    data = draw(st.lists(st.one_of(node_numbers(nnodes), st.just(SEP)), max_size=14))
    if draw(st.booleans()):
        # Well-formed end offsets: non-decreasing and ending at the data length.
        cuts = sorted(draw(st.lists(st.integers(0, len(data)), min_size=max(items - 1, 0), max_size=max(items - 1, 0))))
        offsets = cuts + [len(data)] if items else []
    else:
        offsets = draw(st.lists(st.one_of(st.integers(0, len(data) + 2), st.just(SEP)), max_size=3))
    return {"Poly": {"data": array_value(np.array(data, dtype=U64)),
                     "offsets": array_value(np.array(offsets, dtype=U64))}}, len(offsets)


@st.composite
def documents(draw):
    """A mesh document as the readers accept it: nothing in it is checked against anything else."""
    coords = draw(coords_arrays())
    n = coords.shape[0]
    blocks = {}
    for key in draw(st.lists(st.sampled_from(NAMES), max_size=3, unique=True)):
        # Mostly what the reader accepts; sometimes a cell type that differs from the key, or a
        # connectivity form that does not suit the type, which it must refuse.
        cell_type = key if draw(st.integers(0, 9)) else draw(st.sampled_from(NAMES))
        regular = cell_type not in POLY
        if draw(st.integers(0, 9)) == 0:
            regular = not regular
        if regular:
            conn_array = draw(connectivities(cell_type, n))
            conn, count = {"Regular": array_value(conn_array)}, conn_array.shape[0]
        else:
            conn, count = draw(poly_connectivities(n))
        fam_count = count if draw(st.integers(0, 9)) else draw(st.integers(0, 4))
        families = draw(st.lists(st.integers(0, 3), min_size=fam_count, max_size=fam_count))
        groups = {g: sorted(set(draw(st.lists(st.integers(0, 3), max_size=3))))
                  for g in draw(st.lists(st.sampled_from(["g", "h"]), max_size=2, unique=True))}
        fields = {k: array_value(v) for k, v in draw(field_maps(count)).items()}
        blocks[key] = {"cell_type": cell_type, "connectivity": conn, "fields": fields,
                       "families": array_value(np.array(families, dtype=U64)), "groups": groups}
    # Non-finite values have no JSON form; YAML carries them.
    return {"coords": array_value(np.nan_to_num(coords, nan=0.5, posinf=7.0, neginf=-7.0)), "element_blocks": blocks}


def read_document(doc):
    fd, path = tempfile.mkstemp(suffix=".json")
    with os.fdopen(fd, "w") as f:
        json.dump(doc, f, ensure_ascii=False)
    try:
        return UMesh.read(path)
    finally:
        os.remove(path)


@st.composite
def meshes(draw):
    if draw(st.integers(0, 2)) == 0:
        try:
            return read_document(draw(documents()))
        except InternalError:
            pass  # a document the reader refuses; the mesh is then built instead
    return draw(built_meshes())


dims = st.one_of(st.none(), st.integers(0, 4), st.just(-1))


def small_axis():
    return st.one_of(st.lists(values, max_size=4), st.lists(values, max_size=4).map(np.array),
                     st.sampled_from([[], [0.0], "ab", None, [1, "x"]]))


@st.composite
def along_arrays(draw):
    rows, cols = draw(st.integers(0, 4)), draw(st.sampled_from([0, 1, 2, 3, 3, 4]))
    return layout(draw, float_array(draw, (rows, cols)))


def paths(suffixes=("json", "yaml", "yml", "vtk", "vtu", "JSON", "txt", "")):
    return st.sampled_from(suffixes)


# --- selections and field expressions, for the methods that take them -----------------------------

def has(obj, *names):
    return all(hasattr(obj, n) for n in names)


def sel_module():
    return getattr(zentra, "sel", None)


def points(n):
    return st.one_of(st.lists(values, min_size=n, max_size=n), st.lists(values, max_size=4))


@st.composite
def field_exprs(draw, depth=2):
    leaf = draw(st.one_of(st.sampled_from(FIELD_NAMES + ["missing"]), values,
                          st.lists(values, min_size=1, max_size=4)))
    f = zentra.Field(leaf)
    for _ in range(draw(st.integers(0, depth))):
        op = draw(st.sampled_from(["+", "-", "*", "div", "rdiv", "unary"]))
        other = draw(st.one_of(st.sampled_from(FIELD_NAMES), values, st.lists(values, min_size=1, max_size=3)))
        if op == "+":
            f = f + other
        elif op == "-":
            f = other - f if draw(st.booleans()) else f - other
        elif op == "*":
            f = f * other
        elif op == "div":
            f = f.__div__(other)
        elif op == "rdiv":
            f = f.__rdiv__(other)
        else:
            fn = draw(st.sampled_from(["abs", "cos", "exp", "ln", "log10", "sin", "sqrt", "square", "tan"]))
            f = getattr(f, fn)()
    return f


@st.composite
def selection_leaves(draw):
    sel = sel_module()
    makers = []
    for name in ["bbox", "sphere"]:
        if hasattr(sel, name):
            makers.append(lambda name=name: getattr(sel, name)(draw(points(3)), draw(points(3)) if name == "bbox"
                                                               else draw(values)))
    for name in ["rect", "circle"]:
        if hasattr(sel, name):
            makers.append(lambda name=name: getattr(sel, name)(draw(points(2)), draw(points(2)) if name == "rect"
                                                               else draw(values)))
    for name, n in [("nbbox", 3), ("nsphere", 3), ("nrect", 2), ("ncircle", 2)]:
        if hasattr(sel, name):
            second = (lambda n=n: draw(points(n))) if name in ("nbbox", "nrect") else (lambda: draw(values))
            makers.append(lambda name=name, n=n, second=second: getattr(sel, name)(draw(points(n)), second(),
                                                                                  draw(st.booleans())))
    if hasattr(sel, "nids"):
        makers.append(lambda: sel.nids(draw(st.lists(node_numbers(4), max_size=4)), draw(st.booleans())))
    if hasattr(sel, "ids"):
        makers.append(lambda: sel.ids({draw(st.sampled_from(NAMES + ["tri3"])):
                                       np.array(draw(st.lists(node_numbers(3), max_size=3)), dtype=U64)}))
    if has(zentra, "Field"):
        compare = st.sampled_from([operator.lt, operator.le, operator.gt, operator.ge])
        makers.append(lambda: draw(compare)(draw(field_exprs(1)), draw(field_exprs(1))))
    if not makers:
        pytest.skip("no selection constructors yet")
    try:
        return draw(st.sampled_from(makers))()
    except (TypeError, ValueError, OverflowError, zentra.InternalError):
        # A constructor refusing its arguments, as documented: the property is about evaluation.
        return sel.nids([], False)


@st.composite
def selections(draw, depth=2):
    s = draw(selection_leaves())
    for _ in range(draw(st.integers(0, depth))):
        op = draw(st.sampled_from(["&", "|", "^", "-", "~"]))
        if op == "~":
            s = ~s
            continue
        t = draw(selection_leaves())
        s = {"&": s & t, "|": s | t, "^": s ^ t, "-": s - t}[op]
    return s


# --- the drivers -----------------------------------------------------------------------------------

@dataclass
class Driver:
    name: str
    # Draws the arguments of one call, given the receiver.
    args: Callable
    # Makes the call; returns its result.
    call: Callable
    mutates: bool = False
    # Whether the method exists in this build.
    available: Callable[[], bool] = field(default=lambda: True)


def no_args(m, draw):
    return ()


def method(name):
    return lambda m, *a: getattr(m, name)(*a)


def write_then_read(m, suffix):
    d = tempfile.mkdtemp()
    path = os.path.join(d, "m." + suffix if suffix else "m")
    try:
        m.write(path)
        return UMesh.read(path) if os.path.exists(path) else None
    finally:
        if os.path.exists(path):
            os.remove(path)
        os.rmdir(d)


def update_args(m, draw):
    return (draw(dims), draw(dims))


@st.composite
def poly_block_args(draw, nnodes):
    """Arguments of add_poly_block: sometimes sound, often not."""
    name = draw(st.sampled_from(["PGON", "PHED", "SPLINE", "TRI3", "x"]))
    poly, _ = draw(poly_connectivities(nnodes))
    data = np.array(poly["Poly"]["data"]["data"], dtype=U64)
    offsets = np.array(poly["Poly"]["offsets"]["data"], dtype=U64)
    fields = draw(st.one_of(st.none(), field_maps(len(offsets))))
    return name, data, offsets, fields


def block_type_names(m):
    return st.sampled_from(m.block_types() + ["TRI3", "PHED", "x"])


def integer_lists():
    return st.one_of(st.lists(st.integers(0, 2**64 - 1), max_size=4), st.just([-1]), st.just("12"),
                     st.just(np.array([3, 1], dtype=np.int32)))


def family_arrays():
    return st.one_of(st.lists(st.integers(0, 2**64 - 1), max_size=4).map(lambda v: np.array(v, dtype=U64)),
                     st.just(np.zeros(2, dtype=np.int64)), st.just(np.zeros((1, 1), dtype=U64)))


def umesh_method(name):
    return lambda: hasattr(UMesh, name)


DRIVERS = [
    Driver("str", no_args, lambda m: str(m)),
    Driver("coords", no_args, method("coords")),
    Driver("block_types", no_args, method("block_types")),
    Driver("blocks", no_args, method("blocks")),
    Driver("fields", no_args, method("fields")),
    Driver("to_json", no_args, method("to_json")),
    Driver("to_json_pretty", no_args, method("to_json_pretty")),
    Driver("write_read", lambda m, draw: (draw(paths()),), write_then_read),
    Driver("add_regular_block",
           lambda m, draw: (draw(st.sampled_from(list(NODES) + ["PHED", "x"])),
                            draw(st.one_of(connectivities("TRI3", m.coords().shape[0]),
                                           st.just(np.zeros((1, 3), dtype=np.int64)), st.just(np.zeros(3, U64)))),
                            draw(st.one_of(st.none(), field_maps(2), st.just({"a": [1.0]}), st.just({1: np.ones(1)})))),
           method("add_regular_block"), mutates=True),
    Driver("repr", no_args, lambda m: repr(m)),
    Driver("num_nodes", no_args, method("num_nodes")),
    Driver("num_cells", no_args, method("num_cells")),
    Driver("bounds", no_args, method("bounds")),
    Driver("families", no_args, method("families")),
    Driver("groups", no_args, method("groups")),
    Driver("add_poly_block", lambda m, draw: draw(poly_block_args(m.coords().shape[0])), method("add_poly_block"),
           mutates=True),
    Driver("set_families", lambda m, draw: (draw(block_type_names(m)), draw(family_arrays())), method("set_families"),
           mutates=True),
    Driver("set_group", lambda m, draw: (draw(block_type_names(m)), draw(st.sampled_from(["g", "", "é"])),
                                         draw(integer_lists())), method("set_group"), mutates=True),
    Driver("copies", no_args, lambda m: [copy.copy(m), copy.deepcopy(m), pickle.loads(pickle.dumps(m))]),
    Driver("descend", update_args, method("descend")),
    Driver("boundaries", update_args, method("boundaries")),
    Driver("descend_update", update_args, method("descend_update"), mutates=True),
    Driver("boundaries_update", update_args, method("boundaries_update"), mutates=True),
    Driver("connected_components",
           lambda m, draw: (draw(dims), draw(dims), draw(st.sampled_from([True, False, np.bool_(True), 1]))),
           method("connected_components")),
    Driver("measure", no_args, method("measure")),
    Driver("measure_update", no_args, method("measure_update"), mutates=True),
    Driver("extrude", lambda m, draw: (draw(small_axis()),), method("extrude")),
    Driver("extrude_parallel", lambda m, draw: (draw(along_arrays()),), method("extrude_parallel")),
    Driver("extrude_curv", lambda m, draw: (draw(along_arrays()),), method("extrude_curv")),
    # Methods that take another mesh, an expression or a selection.
    Driver("merge_nodes", lambda m, draw: (draw(st.sampled_from([0.0, 1e-12, 0.5, 10.0, -1.0, np.nan, np.inf])),),
           method("merge_nodes"), available=umesh_method("merge_nodes")),
    Driver("snap", lambda m, draw: (draw(meshes()), draw(st.sampled_from([1e-12, 0.5, -1.0, np.nan, np.inf]))),
           method("snap"), available=umesh_method("snap")),
    Driver("crack", lambda m, draw: (draw(st.one_of(meshes(), st.just(None))),),
           lambda m, cut: m.crack(cut if cut is not None else m.boundaries()), available=umesh_method("crack")),
    Driver("crack_descending", no_args, lambda m: m.crack(m.descend()), available=umesh_method("crack")),
    Driver("select", lambda m, draw: (draw(selections()), draw(st.booleans())), method("select"),
           available=lambda: hasattr(UMesh, "select") and sel_module() is not None),
    Driver("eval", lambda m, draw: (draw(field_exprs()),), method("eval"),
           available=lambda: hasattr(UMesh, "eval") and hasattr(zentra, "Field")),
    Driver("eval_update", lambda m, draw: (draw(st.sampled_from(FIELD_NAMES + ["new"])), draw(field_exprs())),
           method("eval_update"), mutates=True,
           available=lambda: hasattr(UMesh, "eval_update") and hasattr(zentra, "Field")),
]


def exercise(result):
    """Reads a result through: a mesh that came out broken shows here, or under the sanitizers."""
    if isinstance(result, UMesh):
        str(result)
        json.loads(result.to_json())
        result.blocks()
        try:
            result.fields()
        except InternalError as e:
            assert "is not carried by every block" in str(e)
    elif isinstance(result, (list, tuple)):
        for r in result:
            exercise(r)
    elif isinstance(result, dict):
        for v in result.values():
            exercise(v)


@pytest.mark.parametrize("driver", DRIVERS, ids=[d.name for d in DRIVERS])
@SETTINGS
@given(data=st.data())
def test_no_crash(driver, data):
    if not driver.available():
        pytest.skip(f"{driver.name} is not in this build")
    m = data.draw(meshes(), label="mesh")
    args = driver.args(m, data.draw)
    before = str(m)
    try:
        result = driver.call(m, *args)
    except DOCUMENTED:
        assert str(m) == before, "a failed call changed its receiver"
        return
    if not driver.mutates:
        assert str(m) == before, "a read-only call changed its receiver"
    exercise(result)
    # The receiver stays usable whatever happened to it.
    exercise(m)


@SETTINGS
@given(axes=st.lists(small_axis(), max_size=4))
def test_build_cmesh_no_crash(axes):
    try:
        result = zentra.build_cmesh(*axes)
    except DOCUMENTED:
        return
    exercise(result)


@pytest.mark.parametrize("make", [
    lambda: np.zeros(3), lambda: np.zeros((2, 2), dtype=np.int64), lambda: np.zeros((1, 1, 1)), lambda: None,
    lambda: [[0.0, 1.0]], lambda: np.zeros((0, 0)), lambda: np.zeros((3, 0)), lambda: np.zeros((0, 4)),
    lambda: np.full((2, 4), np.nan),
], ids=["1d", "int64", "3d", "none", "list", "0x0", "3x0", "0x4", "nan4"])
def test_constructor_arguments(make):
    try:
        m = UMesh(make())
    except DOCUMENTED:
        return
    exercise(m)


class ClearsList:
    """A number whose conversion empties the list holding it."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        self.owner.clear()
        return 1.0


class LyingLength:
    """A sequence that reports three items and yields two."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i < 2:
            return float(i)
        raise IndexError(i)


def clearing_list():
    items = []
    items.extend([ClearsList(items)] + [float(i) for i in range(500)])
    return items


def point_makers():
    sel = sel_module()
    return [getattr(sel, n) for n in ["bbox", "nbbox"] if hasattr(sel, n)]


@pytest.mark.parametrize("make", [clearing_list, LyingLength], ids=["list-cleared", "lying-length"])
def test_sequences_that_change_or_lie_while_converted(make):
    assert zentra.build_cmesh(make()).coords().shape[0] in (2, 501)
    m = zentra.build_cmesh([0.0, 1.0])
    assert m.extrude(make()).coords().shape[0] in (4, 1002)
    for f in point_makers():
        with pytest.raises(DOCUMENTED):
            args = (make(), [1.0, 1.0, 1.0]) + ((True,) if f.__name__.startswith("n") else ())
            f(*args)


# Run in a child process: a crash there fails the test instead of ending the whole run.
FIELD_FROM_CLEARED_LIST = """
import zentra
items = []
class ClearsList:
    def __float__(self):
        items.clear()
        return 1.0
# Large enough that the freed item array goes back to the system at once.
items.extend([ClearsList()] + [float(i) for i in range(200000)])
try:
    zentra.Field(items)
except TypeError:
    pass
"""


@pytest.mark.skipif(not hasattr(zentra, "Field"), reason="no Field in this build")
def test_field_from_a_list_emptied_while_converted():
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", FIELD_FROM_CLEARED_LIST], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]


def test_fields_dict_changed_while_converted():
    # Large field arrays are copied without the GIL, so another thread may change the dict while
    # it is converted. The mesh then gets the fields the dict held before, or after, or the call
    # fails: never a mixture (walking the dict on through the change gave "s" beside the fields
    # that replaced it).
    import threading

    big = np.zeros((1, 8 << 20))  # 64 MiB: a copy long enough for the other thread to run
    before = {"s": np.zeros(1), "a": big} | {k: np.zeros(1) for k in "bcdefghij"}
    refused = 0
    for _ in range(10):
        fields = dict(before)
        go = threading.Event()

        def change(d=fields):
            go.wait()
            del d["s"]
            d.update({f"n{i}": np.zeros(1) for i in range(10)})  # enough to resize the table

        t = threading.Thread(target=change)
        t.start()
        m = UMesh(np.zeros((1, 2)))
        go.set()
        try:
            m.add_regular_block("VERTEX", np.zeros((1, 1), dtype=U64), fields)
        except RuntimeError as e:
            assert str(e) == "argument 'fields': dictionary changed while it was converted"
            assert m.block_types() == []
            refused += 1
        else:
            assert set(m.fields()) in (set(before), set(fields))
        t.join()
        if refused:
            break
    assert refused


def columns_mesh(columns, block):
    conn = {"VERTEX": [[0]], "SEG2": [[0, 1]], "TRI3": [[0, 1, 2]], "QUAD4": [[0, 1, 2, 3]]}[block]
    m = UMesh(np.arange(4.0 * columns).reshape(4, columns) % 3)
    m.add_regular_block(block, np.array(conn, dtype=U64))
    return m


@pytest.mark.parametrize("columns", range(5))
def test_no_assertion_text_reaches_python(columns):
    # A width mismatch between a mesh and what an operation reads is the user's, and is said so:
    # the checks written as assertions once answered "assertion failed: ...".
    sel = sel_module()
    calls = []
    for block in ("VERTEX", "SEG2", "TRI3", "QUAD4"):
        m = columns_mesh(columns, block)
        calls += [lambda m=m: m.extrude([0.0, 1.0]), lambda m=m: m.measure()]
        for k in range(6):
            path = np.arange(2.0 * k).reshape(2, k)
            calls += [lambda m=m, p=path: m.extrude_parallel(p), lambda m=m, p=path: m.extrude_curv(p)]
        for name, args in (("bbox", ([0, 0, 0], [1, 1, 1])), ("rect", ([0, 0], [1, 1])), ("sphere", ([0, 0, 0], 1.0)),
                           ("circle", ([0, 0], 1.0))):
            if hasattr(sel, name):
                calls.append(lambda m=m, s=getattr(sel, name)(*args): m.select(s))
    for call in calls:
        try:
            call()
        except DOCUMENTED as e:
            assert "assertion" not in str(e), str(e)
