"""Selections from Python: the sel module, the Selection class and its operators, Field
comparisons, UMesh.select and the element-id conversion."""

import threading

import numpy as np
import pytest
from conftest import check_signature

import zentra
from zentra import Field, InternalError, UMesh, sel

U64 = np.uint64

FUNCTIONS = [
    ("bbox", "(min, max)", None),
    ("circle", "(center, r2)", None),
    ("ids", "(eids)", None),
    ("nbbox", "(min, max, all)", None),
    ("ncircle", "(center, r2, all)", None),
    ("nids", "(ids, all)", None),
    ("nrect", "(min, max, all)", None),
    ("nsphere", "(center, r2, all)", "This method filters upon nodes position."),
    ("rect", "(min, max)", None),
    ("sphere", "(center, r2)", None),
]

P3, Q3, P2, Q2 = [0, 0, 0], [1, 1, 1], [0, 0], [1, 1]
# One valid argument tuple per function, in signature order.
VALID_ARGS = {
    "bbox": (P3, Q3),
    "circle": (P2, 1.0),
    "ids": ({"TRI3": np.array([0], dtype=U64)},),
    "nbbox": (P3, Q3, True),
    "ncircle": (P2, 1.0, False),
    "nids": ([0, 1], True),
    "nrect": (P2, Q2, False),
    "nsphere": (P3, 1.0, True),
    "rect": (P2, Q2),
    "sphere": (P3, 1.0),
}


def mixed_mesh():
    """Unit square as two TRI3 and a QUAD4 beside it, with fields on both blocks."""
    coords = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0], [2.0, 0.0], [2.0, 1.0]])
    m = UMesh(coords)
    m.add_regular_block(
        "TRI3",
        np.array([[0, 1, 2], [0, 2, 3]], dtype=U64),
        {"f": np.array([1.0, 2.0]), "v": np.array([[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]])},
    )
    m.add_regular_block(
        "QUAD4", np.array([[1, 4, 5, 2], [1, 4, 5, 2], [1, 4, 5, 2]], dtype=U64),
        {"f": np.array([3.0, 4.0, 5.0]), "v": np.array([[9.0, 9.0, 9.0], [0.0, 0.0, 0.0], [5.0, 6.0, 7.0]])},
    )
    return m


def ids(**types):
    return sel.ids({t: np.array(v, dtype=U64) for t, v in types.items()})


def kept(mesh, selection):
    """Element ids kept, read back through the per-element field "f" of the extracted mesh."""
    out = mesh.select(selection)
    f = mesh.fields()["f"]
    return {t: [int(np.flatnonzero(f[t] == x)[0]) for x in vals] for t, vals in out.fields().get("f", {}).items()}


# ---- the module and the class ------------------------------------------------------------------


def test_sel_functions_in_registration_order_with_their_signatures():
    names = [n for n, v in vars(sel).items() if callable(v)]
    assert names == [name for name, _, _ in FUNCTIONS]
    for name, signature, doc in FUNCTIONS:
        check_signature(getattr(sel, name), signature, doc)


def test_selection_methods_with_their_signatures():
    cls = type(sel.bbox(P3, Q3))
    for name, signature, doc in FUNCTIONS:
        if name == "ids":
            assert not hasattr(cls, "ids")
            continue
        method = getattr(cls, name)
        assert method.__text_signature__ == "($self, " + signature[1:]
        assert method.__doc__ == doc


def test_selection_class_is_not_a_module_attribute_and_has_no_constructor():
    cls = type(sel.bbox(P3, Q3))
    assert cls.__name__ == "Selection"
    assert not hasattr(zentra, "Selection")
    with pytest.raises(TypeError):
        cls()
    assert UMesh.select.__text_signature__ == "($self, expr, with_fields=True)"
    assert UMesh.select.__doc__ is None


@pytest.mark.parametrize("name", [n for n, _, _ in FUNCTIONS])
def test_every_function_builds_a_selection(name):
    s = getattr(sel, name)(*VALID_ARGS[name])
    assert type(s).__name__ == "Selection"
    if name != "ids":
        chained = sel.ids({}).__getattribute__(name)(*VALID_ARGS[name])
        assert str(chained).splitlines()[:4] == ["BinarayExpr(", "    BinarayExpr {", "        operator: And,",
                                                 "        left: ElementSelection("]


# ---- argument conversion -------------------------------------------------------------------------

BAD_ARGUMENTS = [
    # (function, args, exception, message start or exact message)
    ("bbox", ([0, 0], Q3), ValueError, "expected a sequence of length 3 (got 2)"),
    ("bbox", (P3, [1, 1, 1, 1]), ValueError, "expected a sequence of length 3 (got 4)"),
    ("rect", ([0, 0, 0], Q2), ValueError, "expected a sequence of length 2 (got 3)"),
    ("nsphere", ((0, 0), 1.0, True), ValueError, "expected a sequence of length 3 (got 2)"),
    ("ncircle", (np.zeros(3), 1.0, True), ValueError, "expected a sequence of length 2 (got 3)"),
    ("bbox", (None, Q3), TypeError, "argument 'min': "),
    ("bbox", (P3, 1.0), TypeError, "argument 'max': "),
    ("sphere", ("abc", 1.0), TypeError, "argument 'center': "),
    ("bbox", (P3, [1, "x", 1]), TypeError, "argument 'max': "),
    ("sphere", (P3, "big"), TypeError, "argument 'r2': "),
    ("circle", (P2, None), TypeError, "argument 'r2': "),
    ("nbbox", (P3, Q3, 1), TypeError, "argument 'all': "),
    ("nrect", (P2, Q2, None), TypeError, "argument 'all': "),
    ("nids", ("012", True), TypeError, "argument 'ids': "),
    ("nids", (5, True), TypeError, "argument 'ids': "),
    ("nids", ([0, 1.5], True), TypeError, "argument 'ids': "),
    ("nids", (np.zeros((2, 2), dtype=np.int64), True), TypeError, "argument 'ids': "),
    ("nids", ([0, -1], True), OverflowError, ""),
    ("nids", (np.array([3, -1]), False), OverflowError, ""),
    ("nids", ([0, 1], 0), TypeError, "argument 'all': "),
    ("ids", ([("TRI3", np.zeros(1, dtype=U64))],), TypeError, "argument 'eids': "),
    ("ids", ({"TRI3": np.zeros(1, dtype=np.int64)},), InternalError, "element ids of TRI3"),
    ("ids", ({"TRI3": np.zeros((1, 1), dtype=U64)},), InternalError, "element ids of TRI3"),
    ("ids", ({"TRI3": [0, 1]},), InternalError, "element ids of TRI3"),
    ("ids", ({3: np.zeros(1, dtype=U64)},), InternalError, "element ids: a key must be a str"),
    ("ids", ({"PGON": np.zeros(1, dtype=U64)},), InternalError, "Unsupported element type: PGON"),
    ("ids", ({"tri3": np.zeros(1, dtype=U64)},), InternalError, "Unsupported element type: tri3"),
    ("bbox", (P3,), TypeError, "argument 'max': missing required argument"),
]


@pytest.mark.parametrize("name, args, exc, message", BAD_ARGUMENTS)
def test_bad_arguments(name, args, exc, message):
    with pytest.raises(exc) as e:
        getattr(sel, name)(*args)
    assert str(e.value).startswith(message)
    if exc is ValueError:
        assert str(e.value) == message
    if name != "ids":
        # The method form converts the same way.
        with pytest.raises(exc):
            getattr(sel.ids({}), name)(*args)


@pytest.mark.parametrize(
    "name, args",
    [
        ("nbbox", ((0, 0, 0), np.array([1.0, 1.0, 1.0]), np.True_)),
        ("nrect", (np.array([0, 0], dtype=np.int32), [1, 1], np.bool_(False))),
        ("nids", (np.array([0, 5], dtype=U64), True)),
        ("nids", (np.array([0, 5], dtype=np.int16), True)),
        ("nids", ((), False)),
        ("sphere", ([0, 0, 0], np.float32(2.0))),
        ("bbox", ([1, 1, 1], [0, 0, 0])),  # not validated here: min above max selects nothing later
        ("circle", ([0, 0], -1.0)),
        ("ids", ({},)),
    ],
)
def test_accepted_arguments(name, args):
    assert type(getattr(sel, name)(*args)).__name__ == "Selection"


def test_keyword_arguments():
    assert str(sel.nids(all=False, ids=[3])) == str(sel.nids([3], False))
    assert str(sel.ids(eids={})) == str(sel.ids({}))


# ---- textual form ---------------------------------------------------------------------------------


def test_ids_textual_form():
    s = ids(QUAD4=[2, 0, 2], TRI3=[])
    assert str(s) == "\n".join([
        "ElementSelection(",
        "    InIds(",
        "        ElementIds(",
        "            {",
        "                TRI3: [],",
        "                QUAD4: [",
        "                    2,",
        "                    0,",
        "                    2,",
        "                ],",
        "            },",
        "        ),",
        "    ),",
        ")",
    ])


@pytest.mark.parametrize("op, name", [("__and__", "And"), ("__or__", "Or"), ("__xor__", "Xor"), ("__sub__", "Diff")])
def test_operators_build_combinators_in_written_order(op, name):
    a, b = ids(TRI3=[0]), ids(QUAD4=[1])
    s = getattr(a, op)(b)
    lines = str(s).splitlines()
    assert lines[:3] == ["BinarayExpr(", "    BinarayExpr {", f"        operator: {name},"]
    text = str(s)
    assert text.index("TRI3") < text.index("QUAD4")


def test_invert_and_receivers_unchanged():
    a = ids(TRI3=[0])
    before = str(a)
    lines = str(~a).splitlines()
    assert lines[:3] == ["NotExpr(", "    NotExpr(", "        ElementSelection("]
    a & a, a | a, a ^ a, a - a, ~a
    sel.ids({}).nids([1], True)
    assert str(a) == before


@pytest.mark.parametrize("other", [1, 1.5, None, "TRI3", Field("f"), [1]])
def test_operators_refuse_foreign_operands(other):
    a = ids(TRI3=[0])
    for op in ("__and__", "__or__", "__xor__", "__sub__"):
        assert getattr(a, op)(other) is NotImplemented
    for expr in (lambda: a & other, lambda: other & a, lambda: a | other, lambda: other | a,
                 lambda: a ^ other, lambda: other ^ a, lambda: a - other, lambda: other - a):
        with pytest.raises(TypeError):
            expr()


# ---- evaluation ---------------------------------------------------------------------------------

A = dict(TRI3=[0, 1], QUAD4=[0])
B = dict(TRI3=[1], QUAD4=[2])
COMBINATIONS = [
    ("a & b", lambda a, b: a & b, {"TRI3": [1]}),
    ("a | b", lambda a, b: a | b, {"QUAD4": [0, 2], "TRI3": [0, 1]}),
    ("a ^ b", lambda a, b: a ^ b, {"QUAD4": [0, 2], "TRI3": [0]}),
    ("a - b", lambda a, b: a - b, {"QUAD4": [0], "TRI3": [0]}),
    ("b - a", lambda a, b: b - a, {"QUAD4": [2]}),
    ("~a", lambda a, b: ~a, {"QUAD4": [1, 2]}),
    ("~(a | b)", lambda a, b: ~(a | b), {"QUAD4": [1]}),
    ("~a & b", lambda a, b: ~a & b, {"QUAD4": [2]}),
]


@pytest.mark.parametrize("what, build, expected", COMBINATIONS, ids=[c[0] for c in COMBINATIONS])
def test_combinator_results(what, build, expected):
    m = mixed_mesh()
    assert kept(m, build(ids(**A), ids(**B))) == expected


SELECTIONS = {
    "ids": ids(**A),
    "ids out of range": ids(TRI3=[1, 9], SEG2=[0]),
    "nothing": sel.ids({}),
    "f > 2.5": Field("f") > 2.5,
    "v <= 5": Field("v") <= 5.0,
    "or": ids(TRI3=[0]) | (Field("f") >= 4.0),
    "not": ~ids(QUAD4=[1]),
}


@pytest.mark.parametrize("name", SELECTIONS)
def test_invariants(name):
    m = mixed_mesh()
    s = SELECTIONS[name]
    before = m.to_json()
    everything = {"QUAD4": [0, 1, 2], "TRI3": [0, 1]}
    k, not_k = kept(m, s), kept(m, ~s)
    # A selection and its "not" partition the mesh.
    for t, all_ids in everything.items():
        assert sorted(k.get(t, []) + not_k.get(t, [])) == all_ids
    assert kept(m, s | s) == k
    assert all(v == [] for v in kept(m, s ^ s).values())
    assert m.select(s - s).block_types() == []
    # "and" keeps the same elements whichever operand is cheaper or written first.
    for other in SELECTIONS.values():
        assert kept(m, s & other) == kept(m, other & s)
    assert m.to_json() == before


def test_xor_with_itself_keeps_empty_blocks():
    m = mixed_mesh()
    s = ids(TRI3=[0], QUAD4=[1])
    out = m.select(s ^ s)
    assert out.block_types() == ["TRI3", "QUAD4"]
    assert {t: len(c) for t, c in out.blocks().items()} == {"QUAD4": 0, "TRI3": 0}


def test_select_extracts_in_ascending_order_with_or_without_fields():
    m = mixed_mesh()
    out = m.select(ids(QUAD4=[2, 0, 2]))
    np.testing.assert_array_equal(out.fields()["f"]["QUAD4"], [3.0, 5.0])
    np.testing.assert_array_equal(out.coords(), m.coords())
    assert m.select(ids(QUAD4=[2, 0]), with_fields=False).fields() == {}
    assert m.select(ids(QUAD4=[2, 0]), np.bool_(False)).fields() == {}
    assert m.select(ids(QUAD4=[2, 0]), with_fields=True).fields()["v"]["QUAD4"].shape == (2, 3)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None,), {}, "argument 'expr': "),
        ((Field("f"),), {}, "argument 'expr': "),
        ((), {}, "argument 'expr': "),
        ((sel.ids({}),), {"with_fields": 1}, "argument 'with_fields': "),
        ((sel.ids({}), "yes"), {}, "argument 'with_fields': "),
    ],
)
def test_select_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match="^" + message):
        mixed_mesh().select(*args, **kwargs)


# ---- Field comparisons --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, variant, first",
    [
        (lambda f: f < 2.0, "Lt", "Field("),
        (lambda f: f <= 2.0, "Leq", "Field("),
        (lambda f: f > 2.0, "Gt", "Field("),
        (lambda f: f >= 2.0, "Geq", "Field("),
        (lambda f: 2.0 < f, "Gt", "Field("),
        (lambda f: 2.0 >= f, "Leq", "Field("),
        (lambda f: [1.0, 2.0] > f, "Lt", "Field("),
        (lambda f: f > Field(3.0), "Gt", "Field("),
    ],
)
def test_field_comparisons_build_field_selections(build, variant, first):
    s = build(Field("f"))
    lines = str(s).splitlines()
    assert type(s).__name__ == "Selection"
    assert lines[:3] == ["FieldSelection(", f"    {variant}(", "        " + first]


def test_field_equality_is_identity():
    f = Field("f")
    assert (f == f) is True
    assert (f != f) is False
    assert (f == Field(f)) is False
    assert (f != Field(f)) is True
    assert (f == 1.0) is False


@pytest.mark.parametrize("other", [None, {}, np.zeros((2, 3)), object(), ["a"]])
def test_field_comparison_with_an_unconvertible_value(other):
    with pytest.raises(TypeError, match="^Could not convert to PyField$"):
        Field("f") < other


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda f, v: f > 1.5, {"QUAD4": [0, 1, 2], "TRI3": [1]}),
        (lambda f, v: f <= 3.0, {"QUAD4": [0], "TRI3": [0, 1]}),
        (lambda f, v: 4.0 > f, {"QUAD4": [0], "TRI3": [0, 1]}),
        (lambda f, v: v >= [0.0, 1.0, 2.0], {"QUAD4": [0, 2], "TRI3": [0, 1]}),
        (lambda f, v: v > 0.5, {"QUAD4": [0, 2], "TRI3": [1]}),
        (lambda f, v: f > [2.5], {"QUAD4": [0, 1, 2]}),
        (lambda f, v: f * 2.0 > f + 2.5, {"QUAD4": [0, 1, 2]}),
        (lambda f, v: (f > 1.5) & (v < 8.0), {"QUAD4": [1, 2], "TRI3": [1]}),
    ],
)
def test_field_selection_results(build, expected):
    m = mixed_mesh()
    assert kept(m, build(Field("f"), Field("v"))) == expected


@pytest.mark.parametrize(
    "selection, message",
    [
        (Field("missing") > 0.0, ""),
        (Field("v") > [1.0, 2.0], "operands could not be broadcast together with shapes [2, 3] and [2]"),
        (ids(TRI3=[0]) & (Field("missing") > 0.0), ""),
        ((Field("missing") > 0.0) | ids(TRI3=[0]), ""),
        (ids(TRI3=[0]) | (Field("v") > [1.0, 2.0]), "operands could not be broadcast together"),
    ],
)
def test_field_selection_failures_leave_the_mesh_unchanged(selection, message):
    m = mixed_mesh()
    before = m.to_json()
    with pytest.raises(InternalError) as e:
        m.select(selection)
    assert str(e.value).startswith(message)
    assert m.to_json() == before


def test_or_reports_the_failing_operands_own_message():
    m = mixed_mesh()
    with pytest.raises(InternalError) as alone:
        m.select(Field("missing") > 0.0)
    for s in (ids(TRI3=[0]) | (Field("missing") > 0.0), (Field("missing") > 0.0) | ids(TRI3=[0])):
        with pytest.raises(InternalError) as e:
            m.select(s)
        assert str(e.value) == str(alone.value)


def test_field_selection_matches_numpy_masks():
    rng = np.random.default_rng(7)
    n = 2000
    coords = rng.random((n + 2, 2))
    conn = np.stack([np.arange(n), np.arange(1, n + 1), np.arange(2, n + 2)], axis=1).astype(U64)
    p = rng.normal(size=n)
    p[::97] = np.nan
    u = rng.normal(size=(n, 3))
    m = UMesh(coords)
    m.add_regular_block("TRI3", conn, {"p": p, "u": u})
    cases = [
        (Field("p") > 0.25, p > 0.25),
        (Field("p") <= -0.5, p <= -0.5),
        (Field("u") < [0.5, 0.0, 1.0], np.all(u < [0.5, 0.0, 1.0], axis=1)),
        ((Field("p") > 0.0) | (Field("u") >= 0.0), (p > 0.0) | np.all(u >= 0.0, axis=1)),
        ((Field("p") > 0.0) ^ (Field("u") >= 0.0), (p > 0.0) ^ np.all(u >= 0.0, axis=1)),
        ((Field("p") > 0.0) - (Field("p") > 1.0), (p > 0.0) & ~(p > 1.0)),
        (~(Field("p") > 0.0), ~(p > 0.0)),
    ]
    for s, mask in cases:
        out = m.select(s)
        np.testing.assert_array_equal(out.blocks().get("TRI3", np.zeros((0, 3), U64)), conn[mask])


def test_concurrent_selects_of_one_selection():
    m = mixed_mesh()
    s = (Field("f") > 1.5) | ids(TRI3=[0])
    expected = kept(m, s)
    results, errors = [], []

    def work():
        try:
            for _ in range(50):
                results.append(kept(m, s))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert all(r == expected for r in results)


# ---- node and centroid leaves ---------------------------------------------------------------------


def test_node_ids_textual_form():
    assert str(sel.nids([0], True)).splitlines() == [
        "NodeSelection(",
        "    Ids {",
        "        all: true,",
        "        ids: [",
        "            0,",
        "        ],",
        "    },",
        ")",
    ]
    s = str(sel.bbox([0, 0, 0], [1, 1, 1]))
    assert s.splitlines()[0] == "CentroidSelection(" and "BBox" in s


def test_methods_chain_left_leaning_and_trees():
    s = sel.bbox(P3, Q3).nids([1, 2], False)
    lines = str(s).splitlines()
    assert lines[:4] == ["BinarayExpr(", "    BinarayExpr {", "        operator: And,", "        left: CentroidSelection("]
    right = lines.index("        right: NodeSelection(")
    assert lines[right + 1] == "            Ids {"
    outer = str(s.rect(P2, Q2)).splitlines()
    assert outer[3] == "        left: BinarayExpr("
    assert outer[-3:] == ["        ),", "    },", ")"]


def random_mesh(dim, n_cells, seed):
    """Random points joined into cells of random nodes: TET4 in 3D, TRI3 in 2D."""
    rng = np.random.default_rng(seed)
    coords = rng.random((n_cells, dim))
    coords[::50] = np.round(coords[::50] * 4) / 4  # some points exactly on the test boundaries
    width = dim + 1
    conn = rng.integers(0, len(coords), size=(n_cells, width)).astype(U64)
    m = UMesh(coords)
    m.add_regular_block("TET4" if dim == 3 else "TRI3", conn, {"f": np.arange(n_cells, dtype=float)})
    return m, coords, conn


def selected_rows(m, s):
    return m.select(s).fields()["f"].popitem()[1].astype(int) if m.select(s).fields() else np.array([], int)


@pytest.mark.parametrize("dim", [2, 3])
def test_node_and_centroid_leaves_match_numpy_masks(dim):
    m, coords, conn = random_mesh(dim, 3000, dim)
    lo, hi = np.full(dim, 0.25), np.full(dim, 0.75)
    center, r = np.full(dim, 0.5), 0.25
    box = lambda p: np.all((p >= lo) & (p < hi), axis=-1)  # noqa: E731
    ball = lambda p: np.sum((p - center) ** 2, axis=-1) < r * r  # noqa: E731
    centroids = coords[conn].mean(axis=1)
    node_box, node_ball = box(coords)[conn], ball(coords)[conn]
    ids = np.array([0, 7, 99, 1234, 2999], dtype=U64)
    node_ids = np.isin(conn, ids)
    if dim == 3:
        cases = [(sel.bbox(lo, hi), box(centroids)), (sel.sphere(center, r), ball(centroids)),
                 (sel.nbbox(lo, hi, False), node_box.any(1)), (sel.nbbox(lo, hi, True), node_box.all(1)),
                 (sel.nsphere(center, r, False), node_ball.any(1)), (sel.nsphere(center, r, True), node_ball.all(1))]
    else:
        cases = [(sel.rect(lo, hi), box(centroids)), (sel.circle(center, r), ball(centroids)),
                 (sel.nrect(lo, hi, False), node_box.any(1)), (sel.nrect(lo, hi, True), node_box.all(1)),
                 (sel.ncircle(center, r, False), node_ball.any(1)), (sel.ncircle(center, r, True), node_ball.all(1))]
    cases += [(sel.nids(ids, False), node_ids.any(1)), (sel.nids(ids, True), node_ids.all(1)),
              (sel.nids(list(range(60)), False), np.isin(conn, np.arange(60)).any(1))]
    for s, mask in cases:
        np.testing.assert_array_equal(selected_rows(m, s), np.flatnonzero(mask), err_msg=str(s).splitlines()[1])
        # "not" partitions the mesh, and "or" of a leaf with itself runs both threads on it.
        np.testing.assert_array_equal(selected_rows(m, ~s), np.flatnonzero(~mask))
        np.testing.assert_array_equal(selected_rows(m, s | s), np.flatnonzero(mask))


def test_node_numbers_beyond_the_coordinates():
    m = UMesh(np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]))
    m.add_regular_block("TRI3", np.array([[0, 1, 2], [0, 1, 7]], dtype=U64), {"f": np.array([0.0, 1.0])})
    before = m.to_json()
    for s in (sel.bbox(P3, Q3), sel.nbbox(P3, Q3, True), sel.nsphere(P3, 2.0, False) | ids(TRI3=[0])):
        with pytest.raises(InternalError):
            m.select(s)
    assert m.to_json() == before
    # "and" tests the cheaper operand first, whichever side it is written on: the bad element is
    # filtered out before the node test reaches it.
    big = sel.nbbox([-1, -1, -1], [2, 2, 2], True)
    for s in (ids(TRI3=[0]) & big, big & ids(TRI3=[0])):
        assert kept(m, s) == {"TRI3": [0]}
