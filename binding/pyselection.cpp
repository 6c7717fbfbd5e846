/*
 * The Python Selection type wraps one zentrel Selection, built in place by wrap_selection and
 * destroyed by hand in the dealloc. The operators & | ^ - map to BooleanOp combinations and ~ to
 * negation, and each returns a new Selection, leaving its operands as they were. Operands that are
 * not Selections get NotImplemented. init_selection_type builds the method table once from
 * add_selection_methods, then readies the type; Python code cannot instantiate it directly.
 */
#include "pyselection.hpp"

#include <new>

#include "convert.hpp"
#include "errors.hpp"

namespace zentra {

using zentrel::BooleanOp;
using zentrel::Selection;

namespace {

void selection_dealloc(PyObject* self) {
    reinterpret_cast<PySelection*>(self)->selection.~Selection();
    Py_TYPE(self)->tp_free(self);
}

PyObject* selection_str(PyObject* self) {
    return guarded([&] { return to_pystr(reinterpret_cast<PySelection*>(self)->selection.to_string()).release(); });
}

// a OP b, for Selection operands only: anything else is left to Python (NotImplemented).
template <BooleanOp Op>
PyObject* combine(PyObject* a, PyObject* b) {
    const Selection* left = as_selection(a);
    const Selection* right = as_selection(b);
    // Both operands are checked before any work. In 3 & s, both int and the reflected call get
    // NotImplemented, so Python raises TypeError.
    if (!left || !right) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&] { return wrap_selection(Selection::binary(Op, *left, *right)).release(); });
}

PyObject* invert(PyObject* self) {
    // The pointer is not checked because nb_invert is only called with an operand of this type.
    return guarded([&] { return wrap_selection(Selection::negation(*as_selection(self))).release(); });
}

PyNumberMethods number_methods = {
    .nb_subtract = combine<BooleanOp::Diff>,
    .nb_invert = invert,
    .nb_and = combine<BooleanOp::And>,
    .nb_xor = combine<BooleanOp::Xor>,
    .nb_or = combine<BooleanOp::Or>,
};

}  // namespace

PyTypeObject PySelectionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "zentra.Selection",
    .tp_basicsize = sizeof(PySelection),
    .tp_itemsize = 0,
    .tp_dealloc = selection_dealloc,
    .tp_as_number = &number_methods,
    .tp_str = selection_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc =
        "An element selection for UMesh.select, built with the functions of zentra.sel, the methods "
        "below, the operators & | ^ - ~ and the comparisons of Field.",
};

Ref wrap_selection(Selection selection) {
    PyObject* obj = PySelectionType.tp_alloc(&PySelectionType, 0);
    check_py(obj);
    new (&reinterpret_cast<PySelection*>(obj)->selection) Selection(std::move(selection));
    return Ref(obj);
}

const Selection* as_selection(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, &PySelectionType)) return nullptr;
    return &reinterpret_cast<PySelection*>(obj)->selection;
}

bool init_selection_type() {
    // After one successful call, later calls return at once.
    if (PySelectionType.tp_flags & Py_TPFLAGS_READY) return true;
    // The table is static because the type's tp_methods keeps pointing into its storage after this
    // returns.
    static std::vector<PyMethodDef> methods;
    // The table is filled only while empty, so a retry after a failed PyType_Ready does not append
    // the methods twice.
    if (methods.empty()) {
        add_selection_methods(methods);
        methods.push_back({nullptr, nullptr, 0, nullptr});
    }
    PySelectionType.tp_methods = methods.data();
    return PyType_Ready(&PySelectionType) == 0;
}

}  // namespace zentra
