"""No call leaks Python objects: each public operation, failing ones included, repeated many times
leaves the interpreter's traced memory where it was. (What the binding and the core allocate in C++
is checked by the sanitized run's leak detection, scripts/leaks_of_ours.py.)"""

import copy
import gc
import os
import pathlib
import tempfile
import tracemalloc

import numpy as np
import pytest

import zentra
from zentra import Field, InternalError, UMesh, sel


def grid():
    m = zentra.build_cmesh([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 2.0])
    m.eval_update("rho", Field(np.arange(6.0)))
    return m


MESH = grid()
SLAB = MESH.extrude([0.0, 1.0])
FOLDER = tempfile.mkdtemp()
TRI = np.array([[0, 1, 5], [0, 5, 4]], dtype=np.uint64)


def add_block():
    m = UMesh(MESH.coords())
    m.add_regular_block("TRI3", TRI, {"f": np.array([1.0, 2.0])})
    return m


def poly_block():
    m = UMesh(MESH.coords())
    m.add_poly_block("PGON", TRI.ravel(), np.array([3, 6], dtype=np.uint64), {"f": np.array([1.0, 2.0])})
    return m


def unpickled(reduced):
    cls, args, state = reduced
    m = cls(*args)
    m.__setstate__(state)
    return m


def round_trip(ext):
    path = os.path.join(FOLDER, "m." + ext)
    SLAB.write(path)
    return UMesh.read(path)


def fails(call, exc=(InternalError, TypeError, ValueError)):
    def run():
        try:
            call()
        except exc:
            return
        raise AssertionError("no failure")

    return run


CALLS = {
    "build_cmesh": lambda: zentra.build_cmesh([0.0, 1.0, 2.0], [0.0, 1.0]),
    "coords blocks fields": lambda: (MESH.coords(), MESH.blocks(), MESH.fields(), MESH.block_types()),
    "add_regular_block": add_block,
    "to_json": lambda: (MESH.to_json(), MESH.to_json_pretty()),
    "str": lambda: str(MESH),
    "descend boundaries": lambda: (MESH.descend(), MESH.boundaries(), MESH.boundaries(2, 0)),
    "components": lambda: MESH.connected_components(),
    "measure": lambda: MESH.measure(),
    "eval": lambda: MESH.eval(Field("rho") * 2.0 + Field("rho").sqrt()),
    "field text": lambda: str(Field("rho") + Field([1.0, 2.0])),
    "select": lambda: MESH.select((Field("rho") > 2.0) | sel.rect([0.0, 0.0], [1.0, 1.0])),
    "select ids and nodes": lambda: MESH.select(sel.ids({"QUAD4": np.array([1, 3], dtype=np.uint64)}) - sel.nids([0], True)),
    "selection text": lambda: str(~sel.nids([0, 1], False) & sel.circle([1.0, 1.0], 1.0)),
    "merge snap": lambda: (MESH.merge_nodes(1e-9), MESH.snap(MESH, 1e-9)),
    "extrude": lambda: (MESH.extrude([0.0, 1.0]), MESH.extrude_parallel(np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 1.0]]))),
    "crack": lambda: MESH.crack(MESH.descend()),
    "json file": lambda: round_trip("json"),
    "vtu file": lambda: round_trip("vtu"),
    "yaml file": lambda: round_trip("yaml"),
    "msh files": lambda: (round_trip("msh"), zentra.write_msh(SLAB, os.path.join(FOLDER, "b.msh"), version="2.2",
                                                                binary=True), UMesh.read(os.path.join(FOLDER, "b.msh"))),
    "failing msh write": fails(lambda: zentra.write_msh(SLAB, os.path.join(FOLDER, "x.msh"), version="3")),
    "failing eval": fails(lambda: MESH.eval(Field("missing"))),
    "failing select": fails(lambda: MESH.select(Field("missing") > 0.0)),
    "failing read": fails(lambda: UMesh.read(os.path.join(FOLDER, "none.vtu"))),
    "bad arguments": fails(lambda: MESH.extrude("along")),
    "bad block": fails(lambda: UMesh(MESH.coords()).add_regular_block("TRI3", TRI.astype(np.int64))),
    "repr counts bounds": lambda: (repr(MESH), MESH.num_nodes(), MESH.num_cells(), MESH.bounds()),
    "families groups": lambda: (MESH.families(), MESH.groups()),
    "set families and group": lambda: add_block().set_families("TRI3", np.array([1, 2], dtype=np.uint64)) or
    add_block().set_group("TRI3", "g", [1, 2]),
    "add_poly_block": poly_block,
    # Our half of pickling: NumPy's unpickling of the arrays keeps some bytes of its own.
    "copies and pickle state": lambda: (copy.copy(MESH), copy.deepcopy(MESH), unpickled(MESH.__reduce__())),
    "path-like file": lambda: (SLAB.write(pathlib.Path(FOLDER) / "p.json"), UMesh.read(pathlib.Path(FOLDER) / "p.json")),
    "bad poly block": fails(lambda: UMesh(MESH.coords()).add_poly_block("PGON", TRI.ravel(), np.array([2], np.uint64))),
    "bad width": fails(lambda: UMesh(MESH.coords()).add_regular_block("QUAD4", TRI)),
    "bad families": fails(lambda: add_block().set_families("QUAD4", np.zeros(1, np.uint64))),
    "bad state": fails(lambda: UMesh(MESH.coords()).__setstate__((1, [("TRI3", TRI[:, :2], None, None, None)]))),
}


# With the sanitizer's allocator preloaded, NumPy's own str(dtype) keeps ~50 traced bytes a call
# (a loop of nothing else shows it): the interpreter's figures are not level there. The plain run
# checks this; the sanitized run's leak detection covers what the binding and the core allocate.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(UNDER_ASAN, reason="traced memory is not level under the sanitizer's allocator")
@pytest.mark.parametrize("name", list(CALLS))
def test_repeated_calls_keep_memory_level(name):
    call = CALLS[name]
    tracemalloc.start()
    try:
        # Caches, interned names and free lists settle first.
        for _ in range(100):
            call()
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        rounds = 300
        for _ in range(rounds):
            call()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # One object leaked a call (an array, a str, a float) would keep 24 bytes and more a round.
    assert grown < 8 * rounds, f"{name}: {grown} bytes more after {rounds} calls"
