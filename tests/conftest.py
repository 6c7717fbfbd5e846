import inspect
import json
import os
import tempfile

import numpy as np
import pytest

import zentra


@pytest.fixture
def square():
    """Four nodes of the unit square with one TRI3 block carrying a field."""
    m = zentra.UMesh(np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]))
    m.add_regular_block("TRI3", np.array([[0, 1, 2], [0, 2, 3]], dtype=np.uint64), {"rho": np.array([1.0, 2.0])})
    return m


U64 = np.uint64


def _matrix(values, dtype):
    a = np.asarray(values, dtype=dtype)
    return a.reshape(-1, 1) if a.ndim == 1 else a


def make_mesh(coords=None, blocks=None, /, *, nodes=None, **more):
    """A UMesh of `coords` (rows of node coordinates; a number n, or nodes=n: n nodes at the origin
    in 3-D) with one regular block per item of `blocks` and of the other keywords: element type ->
    rows of node numbers (a flat list: one node per row).

    add_regular_block refuses rows of another width than the type's; a mesh with such a block is
    read from a mesh document instead, which takes them, so that the core's own checks of the
    width stay tested."""
    if nodes is not None:
        coords = nodes
    if isinstance(coords, int):
        coords = np.zeros((coords, 3))
    coords = _matrix(coords, np.float64)
    blocks = {name: _matrix(rows, U64) for name, rows in {**(blocks or {}), **more}.items()}
    m = zentra.UMesh(coords)
    try:
        for name, rows in blocks.items():
            m.add_regular_block(name, rows)
    except zentra.InternalError as e:
        if "Connectivity length does not match" not in str(e):
            raise
        return document_mesh(coords, blocks)
    return m


def document_mesh(coords, blocks):
    """The mesh of a document holding `coords` and one regular block per item of `blocks`, as
    given (no check of the rows' width)."""

    def array(a):
        return {"v": 1, "dim": list(a.shape), "data": a.ravel().tolist()}

    doc = {"coords": array(coords), "element_blocks": {
        name: {"cell_type": name, "connectivity": {"Regular": array(rows)}, "fields": {},
               "families": array(np.zeros(len(rows), dtype=U64)), "groups": {}}
        for name, rows in blocks.items()}}
    fd, path = tempfile.mkstemp(suffix=".json")
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(doc, f)
        return zentra.UMesh.read(path)
    finally:
        os.remove(path)


def check_signature(obj, text_signature, doc=None):
    """A builtin's signature as CPython derives it from the docstring: the text signature, what
    inspect.signature makes of it ($self is the positional-only self) and what is left as __doc__."""
    assert obj.__text_signature__ == text_signature
    assert str(inspect.signature(obj)) == text_signature.replace("$self", "self, /")
    assert obj.__doc__ == doc
