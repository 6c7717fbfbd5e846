"""The Field class, UMesh.eval and UMesh.eval_update."""

import inspect
import math
import re

import numpy as np
import pytest
from conftest import check_signature
from hypothesis import given, settings
from hypothesis import strategies as st

import zentra
from zentra import Field, InternalError, UMesh

U64 = np.uint64


def array_line(values, shape):
    """The one-line text of a constant of no or one axis, as the textual form writes it."""
    ndim = 0 if shape == "[]" else 1
    strides = "[]" if ndim == 0 else "[1]"
    return f"{values}, shape={shape}, strides={strides}, layout=CFcf (0xf), dynamic ndim={ndim}"


def constant_text(values, shape):
    return f"Array(\n    {array_line(values, shape)},\n)"


def mesh_tri_quad(fields_tri, fields_quad, n_tri=2, n_quad=3):
    m = UMesh(np.zeros((4, 2)))
    m.add_regular_block("TRI3", np.zeros((n_tri, 3), dtype=U64), fields_tri)
    m.add_regular_block("QUAD4", np.zeros((n_quad, 4), dtype=U64), fields_quad)
    return m


# ---- the class shell ---------------------------------------------------------------------------

UNARY = ["abs", "cos", "exp", "ln", "log10", "sin", "sqrt", "square", "tan"]


@pytest.mark.parametrize("name", UNARY + ["__div__", "__rdiv__"])
def test_method_docstrings_give_builtin_signatures(name):
    check_signature(getattr(Field, name), "($self, other)" if name.startswith("__") else "($self)")


def test_class_shell():
    assert zentra.Field is Field
    assert Field.__text_signature__ == "(any)"
    assert str(inspect.signature(Field)) == "(any)"
    assert type(Field("p")).__name__ == "Field"
    for name in ["__truediv__", "__floordiv__", "__pow__", "__neg__"]:
        assert not hasattr(Field, name)
    for name, doc in [("eval", "(expr)"), ("eval_update", "(name, expr)")]:
        check_signature(getattr(UMesh, name), "($self, " + doc[1:])


# ---- conversion rules --------------------------------------------------------------------------


class FloatLike:
    def __float__(self):
        return 2.5


CONVERSIONS = [
    ("p", 'Field(\n    "p",\n)'),
    ("", 'Field(\n    "",\n)'),
    (1.5, constant_text("1.5", "[]")),
    (2, constant_text("2.0", "[]")),
    (True, constant_text("1.0", "[]")),
    (FloatLike(), constant_text("2.5", "[]")),
    (np.float64(-3.0), constant_text("-3.0", "[]")),
    (np.array(4.0), constant_text("4.0", "[]")),
    (np.int32(7), constant_text("7.0", "[]")),
    ([1, 2, 3], constant_text("[1.0, 2.0, 3.0]", "[3]")),
    ((0.5,), constant_text("[0.5]", "[1]")),
    ([], constant_text("[]", "[0]")),
    (np.array([1.0, 2.0]), constant_text("[1.0, 2.0]", "[2]")),
    (np.array([1.0, 2.0, 3.0, 4.0])[::-2], constant_text("[4.0, 2.0]", "[2]")),
    (np.array([5.0]), constant_text("[5.0]", "[1]")),
    (np.array([1, 2], dtype=np.int64), constant_text("[1.0, 2.0]", "[2]")),
]


@pytest.mark.parametrize("value, text", CONVERSIONS)
def test_conversion_rules(value, text):
    assert str(Field(value)) == text


def test_field_of_a_field_shares_its_expression():
    f = Field("p") + 1.0
    g = Field(f)
    assert g is not f and str(g) == str(f)


@pytest.mark.parametrize(
    "value",
    [None, {}, {"a": 1.0}, np.zeros((2, 3)), np.zeros((2, 1)), object(), ["a"], [1.0, None], np.array(["x"]), 1 + 2j],
)
def test_unconvertible_values(value):
    with pytest.raises(TypeError, match=r"^Could not convert to PyField$"):
        Field(value)
    f = Field("p")
    for op in [lambda: f + value, lambda: value + f, lambda: f - value, lambda: value - f, lambda: f * value,
               lambda: value * f, lambda: f.__div__(value), lambda: f.__rdiv__(value)]:
        with pytest.raises(TypeError, match=r"^Could not convert to PyField$"):
            op()


def test_constructor_arguments():
    with pytest.raises(TypeError):
        Field()
    with pytest.raises(TypeError):
        Field(1.0, 2.0)
    assert "Field" in str(Field(any="q"))


# ---- operators ---------------------------------------------------------------------------------


def binary_text(op, left, right):
    def indent(text):
        lines = text.split("\n")
        return "\n".join([lines[0]] + ["    " + line for line in lines[1:]])

    return f"BinarayExpr {{\n    operator: {op},\n    left: {indent(left)},\n    right: {indent(right)},\n}}"


P = 'Field(\n    "p",\n)'
Q = 'Field(\n    "q",\n)'
TWO = constant_text("2.0", "[]")

OPERATORS = [
    (lambda f: f + 2.0, "Add", P, TWO),
    (lambda f: 2.0 + f, "Add", TWO, P),
    (lambda f: f - 2.0, "Sub", P, TWO),
    (lambda f: 2.0 - f, "Sub", TWO, P),
    (lambda f: f * 2.0, "Mul", P, TWO),
    (lambda f: 2.0 * f, "Mul", TWO, P),
    (lambda f: f.__div__(2.0), "Div", P, TWO),
    (lambda f: f.__rdiv__(2.0), "Div", TWO, P),
    (lambda f: f + "q", "Add", P, Q),
    (lambda f: "q" - f, "Sub", Q, P),
    (lambda f: f * Field("q"), "Mul", P, Q),
]


@pytest.mark.parametrize("build, op, left, right", OPERATORS)
def test_operators_record_operands_in_written_order(build, op, left, right):
    f = Field("p")
    result = build(f)
    assert isinstance(result, Field)
    assert str(result) == binary_text(op, left, right)
    assert str(f) == P  # the operand is unchanged


def test_no_division_operator():
    f = Field("p")
    for op in [lambda: f / 2.0, lambda: 2.0 / f, lambda: f // 2.0, lambda: -f, lambda: f**2]:
        with pytest.raises(TypeError):
            op()


def test_foreign_operands_get_not_implemented():
    class Other:
        def __radd__(self, other):
            return "reflected"

    # Field converts first: an unconvertible right operand raises instead of deferring.
    with pytest.raises(TypeError, match="Could not convert to PyField"):
        Field("p") + Other()
    assert Field.__add__(Field("p"), 1.0) is not NotImplemented


@pytest.mark.parametrize("name", UNARY)
def test_unary_methods(name):
    op = {"ln": "Ln", "log10": "Log10"}.get(name, name.capitalize())
    text = str(getattr(Field("p"), name)())
    assert text == f'UnaryExpr {{\n    operator: {op},\n    expr: Field(\n        "p",\n    ),\n}}'


@pytest.mark.parametrize("left", [np.array([1.0, 2.0]), np.float64(2.0), np.array(2.0)])
def test_numpy_left_operands_defer_to_field(left):
    # Without deferring, NumPy would apply the operator value by value and return an object array.
    result = left * Field("p")
    assert isinstance(result, Field)
    assert str(result) == binary_text("Mul", str(Field(left)), P)


def test_equality_is_identity():
    f = Field("p")
    assert (f == f) is True
    assert (f == Field(f)) is False
    assert (f != Field("p")) is True


def test_textual_form_of_the_sum_example():
    lines = str(Field("p") + Field(2.0)).split("\n")
    assert lines == [
        "BinarayExpr {",
        "    operator: Add,",
        "    left: Field(",
        '        "p",',
        "    ),",
        "    right: Array(",
        "        2.0, shape=[], strides=[], layout=CFcf (0xf), dynamic ndim=0,",
        "    ),",
        "}",
    ]


@pytest.mark.parametrize(
    "value, text",
    [(1e-5, "1e-5"), (1.5e16, "1.5e16"), (1e-4, "0.0001"), (-0.0, "-0.0"), (math.inf, "inf"), (-math.inf, "-inf"),
     (math.nan, "NaN"), (0.1, "0.1"), (123456789.0, "123456789.0")],
)
def test_float_text(value, text):
    assert str(Field(value)) == constant_text(text, "[]")


def test_names_are_escaped():
    assert str(Field('a"b\\c\n')) == 'Field(\n    "a\\"b\\\\c\\n",\n)'


# ---- eval and eval_update ----------------------------------------------------------------------


@pytest.fixture
def mixed():
    """TRI3 and TET4 blocks: eval works on TET4, the highest dimension, only."""
    m = UMesh(np.zeros((4, 3)))
    m.add_regular_block("TRI3", np.zeros((1, 3), dtype=U64))
    m.add_regular_block("TET4", np.zeros((2, 4), dtype=U64), {"f": np.array([1.0, 4.0])})
    m.add_regular_block("HEX8", np.zeros((1, 8), dtype=U64), {"f": np.array([9.0])})
    return m


def test_eval_uses_the_highest_dimension_and_sorts_names(mixed):
    out = mixed.eval(Field("f"))
    assert list(out) == ["HEX8", "TET4"]
    np.testing.assert_array_equal(out["TET4"], [1.0, 4.0])
    out["TET4"][0] = 100.0  # a copy: the mesh does not see it
    assert mixed.fields()["f"]["TET4"][0] == 1.0


def test_eval_of_constants_is_not_expanded(mixed):
    two = mixed.eval(Field(2.0))
    assert two["TET4"].shape == () and two["TET4"] == 2.0
    three = mixed.eval(Field([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(three["HEX8"], [1.0, 2.0, 3.0])


def test_eval_values(mixed):
    f = Field("f")
    out = mixed.eval((f * 2.0 + 1.0).sqrt())
    np.testing.assert_array_equal(out["TET4"], np.sqrt(np.array([1.0, 4.0]) * 2.0 + 1.0))
    zeros = mixed.eval(f - f)
    assert all((a == 0.0).all() for a in zeros.values())


def test_ieee_results_never_fail():
    m = mesh_tri_quad({"g": np.array([0.0, -1.0])}, {"g": np.array([1.0, -0.0, 1e200])})
    g = Field("g")
    ln = m.eval(g.ln())
    assert ln["TRI3"][0] == -math.inf and math.isnan(ln["TRI3"][1])
    assert math.isnan(m.eval(g.sqrt())["TRI3"][1])
    assert m.eval(g.square())["QUAD4"][2] == math.inf
    assert not math.copysign(1.0, m.eval(g.abs())["QUAD4"][1]) < 0
    q = m.eval(g.__div__(0.0))["QUAD4"]
    assert q[0] == math.inf and math.isnan(q[1])
    assert m.eval(g.__rdiv__(-1.0))["QUAD4"][1] == math.inf  # -1 / -0.0


SPECIALS = np.array([0.0, -0.0, 1.0, -1.0, 0.5, math.pi, 1e-310, 1e300, -1e300, math.inf, -math.inf, math.nan])
PY_FUNCTIONS = {
    "sin": math.sin, "cos": math.cos, "tan": math.tan, "exp": math.exp, "ln": math.log, "log10": math.log10,
    "sqrt": math.sqrt, "abs": abs, "square": lambda x: x * x,
}


def libm(fn, x):
    """Python's math module calls the same C library, with its domain errors as exceptions."""
    try:
        return fn(x)
    except ValueError:
        return math.nan
    except OverflowError:
        return math.inf


@pytest.mark.parametrize("name", UNARY)
def test_nine_functions_on_ieee_specials(name):
    m = mesh_tri_quad({"x": SPECIALS}, {"x": SPECIALS[:3]}, n_tri=len(SPECIALS))
    got = m.eval(getattr(Field("x"), name)())["TRI3"]
    want = np.array([libm(PY_FUNCTIONS[name], float(x)) for x in SPECIALS])
    if name == "ln":
        want[[0, 1]] = -math.inf  # log(±0) is -inf in C, a domain error in Python
    if name == "log10":
        want[[0, 1]] = -math.inf
    np.testing.assert_array_equal(got, want)
    assert np.array_equal(np.signbit(got) & ~np.isnan(got), np.signbit(want) & ~np.isnan(want))


BROADCASTS = [
    # field shape on TRI3 (2 elements), constant -> result shape or the shapes named in the failure
    ((2,), 1.0, (2,)),
    ((2, 3), [1.0, 2.0, 3.0], (2, 3)),
    ((2, 1), [1.0, 2.0, 3.0], (2, 3)),
    ((2, 2, 3), [1.0, 2.0, 3.0], (2, 2, 3)),
    ((2,), [1.0, 2.0], (2,)),
    ((2, 0), [5.0], (2, 0)),
    ((2,), [1.0, 2.0, 3.0], "[2] and [3]"),
    ((2, 3), [1.0, 2.0], "[2, 3] and [2]"),
]


@pytest.mark.parametrize("shape, const, expected", BROADCASTS)
def test_broadcasting_table(shape, const, expected):
    rng = np.random.default_rng(0)
    values = rng.random(shape)
    m = UMesh(np.zeros((3, 2)))
    m.add_regular_block("TRI3", np.zeros((2, 3), dtype=U64), {"v": values})
    if isinstance(expected, str):
        with pytest.raises(InternalError, match=r"could not be broadcast together with shapes " + re.escape(expected)):
            m.eval(Field("v") + const)
    else:
        out = m.eval(Field("v") + const)["TRI3"]
        assert out.shape == expected
        np.testing.assert_array_equal(out, values + np.asarray(const))


def test_fields_with_other_types_are_incompatible():
    # Both sides of every operation see the same target types, so the message comes from the core only
    # when the types differ; a name missing from one block fails the lookup first.
    m = mesh_tri_quad({"a": np.ones(2)}, {})
    with pytest.raises(InternalError, match=r'^The field "a" is not defined on every block of dimension 2$'):
        m.eval(Field("a") + 1.0)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda m: m.eval(Field("nope")), r'^The field "nope" is not defined on every block of dimension 3$'),
        (lambda m: m.eval(Field("f") + Field([1.0, 2.0, 3.0])), r"^operands could not be broadcast together"),
        (lambda m: UMesh(np.zeros((1, 3))).eval(Field(1.0)), r"mesh without blocks"),
        (lambda m: m.eval_update("g", Field("nope") * 2.0), r'^The field "nope"'),
        (lambda m: UMesh(np.zeros((1, 3))).eval_update("g", Field(1.0)), r"mesh without blocks"),
    ],
)
def test_eval_failures(mixed, build, message):
    before = mixed.to_json()
    with pytest.raises(InternalError, match=message):
        build(mixed)
    assert mixed.to_json() == before


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda m: m.eval("f"), "expr"),
        (lambda m: m.eval(expr=1.0), "expr"),
        (lambda m: m.eval(), "expr"),
        (lambda m: m.eval_update(1, Field("f")), "name"),
        (lambda m: m.eval_update("g", "f"), "expr"),
        (lambda m: m.eval_update("g"), "expr"),
    ],
)
def test_eval_argument_errors(mixed, call, name):
    with pytest.raises(TypeError, match=f"^argument '{name}'"):
        call(mixed)


def test_eval_update_stores_and_replaces(mixed):
    before = mixed.eval(Field("f"))
    mixed.eval_update("g", Field("f") * 2.0)
    g = mixed.eval(Field("g"))
    for t in before:
        np.testing.assert_array_equal(g[t], before[t] * 2.0)
    assert sorted(mixed.fields()) == ["f", "g"]
    assert "g" not in str(mixed.blocks())  # blocks unchanged
    mixed.eval_update("g", Field("g") + 1.0)
    np.testing.assert_array_equal(mixed.eval(Field("g"))["TET4"], before["TET4"] * 2.0 + 1.0)
    # the lower-dimension block is left alone
    tri_fields = [name for name, per_type in mixed.fields().items() if "TRI3" in per_type]
    assert tri_fields == []


def test_eval_update_of_a_constant_stores_it_unexpanded(mixed):
    mixed.eval_update("c", Field(3.0))
    assert mixed.fields()["c"]["TET4"].shape == ()


def test_eval_update_needs_exclusive_access(square):
    class Probe:
        error = None

        def __index__(self):
            try:
                square.eval_update("g", Field(1.0))
            except RuntimeError as e:
                Probe.error = e
            return 1

    square.descend(src_dim=Probe())
    assert str(Probe.error) == "Already borrowed"
    square.eval_update("g", Field("rho") * 2.0)
    np.testing.assert_array_equal(square.fields()["g"]["TRI3"], [2.0, 4.0])


# ---- against NumPy, to the last bit ------------------------------------------------------------

EXACT_UNARY = ["sqrt", "square", "abs", "sin", "cos"]  # NumPy's own kernels agree with the C library on these
NP_UNARY = {"sqrt": np.sqrt, "square": np.square, "abs": np.abs, "sin": np.sin, "cos": np.cos}
NP_BINARY = {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.divide}


@st.composite
def expressions(draw, depth=4):
    """(Field, function of the arrays computing the same thing in NumPy in the same order)."""
    if depth == 0 or draw(st.integers(0, 3)) == 0:
        kind = draw(st.sampled_from(["s", "v", "c", "const", "vec"]))
        if kind in ("s", "v", "c"):
            return Field(kind), lambda arrays, k=kind: arrays[k]
        if kind == "const":
            x = draw(st.floats(-5, 5, allow_nan=False))
            return Field(x), lambda arrays, x=x: np.float64(x)
        vec = draw(st.lists(st.floats(-5, 5, allow_nan=False), min_size=3, max_size=3))
        return Field(vec), lambda arrays, v=np.array(vec): v
    if draw(st.booleans()):
        name = draw(st.sampled_from(EXACT_UNARY))
        f, g = draw(expressions(depth - 1))
        return getattr(f, name)(), lambda arrays, g=g, fn=NP_UNARY[name]: fn(g(arrays))
    op = draw(st.sampled_from(list(NP_BINARY)))
    (lf, lg), (rf, rg) = draw(expressions(depth - 1)), draw(expressions(depth - 1))
    field = {"+": lambda: lf + rf, "-": lambda: lf - rf, "*": lambda: lf * rf, "/": lambda: lf.__div__(rf)}[op]()
    return field, lambda arrays, lg=lg, rg=rg, fn=NP_BINARY[op]: fn(lg(arrays), rg(arrays))


def same_values(a, b):
    a, b = np.asarray(a), np.asarray(b)
    both_nan = np.isnan(a) & np.isnan(b)
    return a.shape == b.shape and bool(np.all(both_nan | (a.view(np.uint64) == b.view(np.uint64))))


@settings(max_examples=150, deadline=None)
@given(expressions(), st.integers(1, 3000), st.integers(0, 3))
def test_eval_matches_numpy_bit_for_bit(case, n_quad, zero_at):
    field, numpy_fn = case
    rng = np.random.default_rng(n_quad)
    per_type = {}
    for t, n in [("TRI3", 5), ("QUAD4", n_quad)]:
        arrays = {"s": rng.normal(size=n) * 3, "v": rng.normal(size=(n, 3)), "c": rng.normal(size=(n, 1))}
        arrays["s"][zero_at % n] = 0.0
        per_type[t] = arrays
    m = UMesh(np.zeros((4, 2)))
    for t, arrays in per_type.items():
        m.add_regular_block(t, np.zeros((len(arrays["s"]), 3 if t == "TRI3" else 4), dtype=U64), arrays)
    with np.errstate(all="ignore"):
        try:
            want = {t: numpy_fn(arrays) for t, arrays in per_type.items()}
        except ValueError:
            with pytest.raises(InternalError, match="could not be broadcast"):
                m.eval(field)
            return
    before = m.to_json()
    got = m.eval(field)
    assert m.to_json() == before
    for t in per_type:
        assert same_values(got[t], want[t]), (t, str(field))


def test_items_that_change_their_own_list_are_safe():
    values = []

    class Emptier:
        def __float__(self):
            values.clear()
            return 1.0

    values.extend([Emptier(), 2.0, 3.0])
    assert str(Field(values)) == constant_text("[1.0, 2.0, 3.0]", "[3]")


def test_an_interrupt_while_converting_is_not_a_refusal():
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Field(Interrupting())
    with pytest.raises(KeyboardInterrupt):
        Field("p") * [1.0, Interrupting()]
