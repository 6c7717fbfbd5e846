#include "pyfield.hpp"

#include "numpy_api.hpp"

#include <new>
#include <string>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "pyselection.hpp"

namespace zentra {

using zentrel::BinaryOp;
using zentrel::FieldExpr;
using zentrel::UnaryOp;

namespace {

constexpr const char* kNotConvertible = "Could not convert to PyField";

bool is_field(PyObject* obj) { return PyObject_TypeCheck(obj, &PyFieldType); }
const FieldExpr& expr_of(PyObject* obj) { return reinterpret_cast<PyField*>(obj)->expr; }

bool is_f64_array(PyObject* obj, int ndim) {
    if (!PyArray_Check(obj)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(a) != ndim) return false;
    PyArray_Descr* f64 = PyArray_DescrFromType(NPY_FLOAT64);
    bool same = PyArray_EquivTypes(PyArray_DESCR(a), f64);
    Py_DECREF(f64);
    return same;
}

// A float through the interpreter's own conversion (__float__, then __index__); none otherwise.
// An interrupt or an exhausted memory is not a refusal of the value: it goes on up.
std::optional<double> as_float(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) throw PyErrorSet{};
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

std::optional<FieldExpr> from_sequence(PyObject* obj) {
    if (!PySequence_Check(obj)) return std::nullopt;
    // A tuple of our own: an item's __float__ may change a list it belongs to, which would free
    // the items of the list we walk.
    Ref items_tuple(PySequence_Tuple(obj));
    if (!items_tuple) {
        PyErr_Clear();
        return std::nullopt;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(items_tuple.get());
    PyObject** items = &PyTuple_GET_ITEM(items_tuple.get(), 0);
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto v = as_float(items[i]);
        if (!v) return std::nullopt;
        values.push_back(*v);
    }
    return FieldExpr::constant(zentrel::ArrayF64::vector(values));
}

FieldExpr combine(BinaryOp op, PyObject* a, PyObject* b) {
    return FieldExpr::binary(op, to_field_expr_or_raise(a), to_field_expr_or_raise(b));
}

// a op b in written order; NotImplemented when neither side is a Field.
PyObject* binary_slot(BinaryOp op, PyObject* a, PyObject* b) {
    if (!is_field(a) && !is_field(b)) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&]() -> PyObject* { return wrap_field(combine(op, a, b)).release(); });
}

PyObject* field_add(PyObject* a, PyObject* b) { return binary_slot(BinaryOp::Add, a, b); }
PyObject* field_sub(PyObject* a, PyObject* b) { return binary_slot(BinaryOp::Sub, a, b); }
PyObject* field_mul(PyObject* a, PyObject* b) { return binary_slot(BinaryOp::Mul, a, b); }

constexpr Params<1> div_params{"__div__", {"other"}, 1};
PyObject* field_div(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [other] = div_params.parse(args, nargs, kwnames);
        return wrap_field(combine(BinaryOp::Div, self, other)).release();
    });
}

constexpr Params<1> rdiv_params{"__rdiv__", {"other"}, 1};
PyObject* field_rdiv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto [other] = rdiv_params.parse(args, nargs, kwnames);
        return wrap_field(combine(BinaryOp::Div, other, self)).release();
    });
}

template <UnaryOp Op>
PyObject* unary_method(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return wrap_field(FieldExpr::unary(Op, expr_of(self))).release(); });
}

// The unary methods take no argument: a parameter list of a name only.
template <UnaryOp Op>
PyMethodDef unary(const char* name) {
    return method<unary_method<Op>>(Params<0>{name, {}, 0});
}

PyObject* field_alloc(PyTypeObject* type, FieldExpr expr) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) throw PyErrorSet{};
    new (&reinterpret_cast<PyField*>(self)->expr) FieldExpr(std::move(expr));
    return self;
}

constexpr Params<1> new_params{"Field", {"any"}, 1};
PyObject* field_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto [any] = new_params.parse_tuple(args, kwargs);
        return field_alloc(type, to_field_expr_or_raise(any));
    });
}

void field_dealloc(PyObject* self) {
    reinterpret_cast<PyField*>(self)->expr.~FieldExpr();
    Py_TYPE(self)->tp_free(self);
}

PyObject* field_str(PyObject* self) {
    return guarded([&]() -> PyObject* { return to_pystr(expr_of(self).to_string()).release(); });
}

// <, <=, >, >= build field-value selections (self first; Python swaps a reflected comparison, so
// 2.0 < f arrives here as f > 2.0). == and != are left to Python: object identity.
PyObject* field_richcompare(PyObject* self, PyObject* other, int op) {
    zentrel::CompareOp cmp;
    switch (op) {
        case Py_LT: cmp = zentrel::CompareOp::Lt; break;
        case Py_LE: cmp = zentrel::CompareOp::Leq; break;
        case Py_GT: cmp = zentrel::CompareOp::Gt; break;
        case Py_GE: cmp = zentrel::CompareOp::Geq; break;
        default: Py_RETURN_NOTIMPLEMENTED;
    }
    return guarded([&]() -> PyObject* {
        auto first = std::make_shared<const FieldExpr>(expr_of(self));
        auto second = std::make_shared<const FieldExpr>(to_field_expr_or_raise(other));
        return wrap_selection(zentrel::Selection(zentrel::make_field_selection(cmp, first, second))).release();
    });
}

PyNumberMethods field_number = {
    .nb_add = field_add,
    .nb_subtract = field_sub,
    .nb_multiply = field_mul,
};

std::vector<PyMethodDef>& field_methods() {
    static std::vector<PyMethodDef> m{
        method<field_div>(div_params),    method<field_rdiv>(rdiv_params), unary<UnaryOp::Abs>("abs"),
        unary<UnaryOp::Cos>("cos"),       unary<UnaryOp::Exp>("exp"),      unary<UnaryOp::Ln>("ln"),
        unary<UnaryOp::Log10>("log10"),   unary<UnaryOp::Sin>("sin"),      unary<UnaryOp::Sqrt>("sqrt"),
        unary<UnaryOp::Square>("square"), unary<UnaryOp::Tan>("tan"),      {nullptr, nullptr, 0, nullptr},
    };
    return m;
}

}  // namespace

PyTypeObject PyFieldType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "zentra.Field",
    .tp_basicsize = sizeof(PyField),
    .tp_itemsize = 0,
    .tp_dealloc = field_dealloc,
    .tp_as_number = &field_number,
    .tp_str = field_str,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = field_richcompare,
    .tp_new = field_new,
};

std::optional<FieldExpr> to_field_expr(PyObject* obj) {
    if (is_field(obj)) return expr_of(obj);
    if (PyUnicode_Check(obj)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
        // A str the codec refuses (lone surrogates) is not a usable field name.
        if (!s) {
            PyErr_Clear();
            return std::nullopt;
        }
        return FieldExpr::named(std::string(s, static_cast<std::size_t>(n)));
    }
    if (is_f64_array(obj, 0)) return FieldExpr::constant(to_array_f64(obj, "any", 0));
    if (auto v = as_float(obj)) return FieldExpr::scalar(*v);
    if (is_f64_array(obj, 1)) return FieldExpr::constant(to_array_f64(obj, "any", 1));
    return from_sequence(obj);
}

FieldExpr to_field_expr_or_raise(PyObject* obj) {
    auto e = to_field_expr(obj);
    if (!e) raise(PyExc_TypeError, kNotConvertible);
    return std::move(*e);
}

Ref wrap_field(FieldExpr expr) { return Ref(field_alloc(&PyFieldType, std::move(expr))); }

bool init_field_type() {
    PyFieldType.tp_methods = field_methods().data();
    if (!PyFieldType.tp_doc) PyFieldType.tp_doc = detail::keep_doc(new_params.text_signature(false));
    if (PyType_Ready(&PyFieldType) < 0) return false;
    // NumPy operands defer to the reflected operators, so that `array * field` builds an
    // expression in written order instead of an object array of one Field per value.
    if (PyDict_SetItemString(PyFieldType.tp_dict, "__array_ufunc__", Py_None) < 0) return false;
    PyType_Modified(&PyFieldType);
    return true;
}

}  // namespace zentra
