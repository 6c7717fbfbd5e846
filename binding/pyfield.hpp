#pragma once

#include "pyref.hpp"

#include <optional>

#include "zentrel/tools/fieldexpr/field_expr.hpp"

namespace zentra {

// The Python object: one immutable expression tree.
struct PyField {
    PyObject_HEAD zentrel::FieldExpr expr;
};

extern PyTypeObject PyFieldType;

// The conversion rules shared by the constructor, the operators, the division methods and the
// comparisons: a Field, a str (field name), a number or 0-axis float64 array, a 1-axis float64
// array, a sequence of numbers. None when no rule applies (no Python error left set).
std::optional<zentrel::FieldExpr> to_field_expr(PyObject* obj);
// Same, raising TypeError "Could not convert to PyField" when no rule applies.
zentrel::FieldExpr to_field_expr_or_raise(PyObject* obj);

// New Field holding `expr`.
Ref wrap_field(zentrel::FieldExpr expr);

// Readies the Field type; false with a Python error set on failure.
bool init_field_type();

}  // namespace zentra
