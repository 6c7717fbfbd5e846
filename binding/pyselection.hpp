#pragma once

#include "pyref.hpp"

#include <vector>

#include "zentrel/tools/selector/selection.hpp"

namespace zentra {

// The Python object: one immutable selection tree. The class has no constructor; instances come
// from the `sel` functions, the methods and operators, and Field comparisons.
struct PySelection {
    PyObject_HEAD zentrel::Selection selection;
};

extern PyTypeObject PySelectionType;

// New Selection holding `selection`.
Ref wrap_selection(zentrel::Selection selection);
// The selection of a Selection object, or null for any other object.
const zentrel::Selection* as_selection(PyObject* obj);

// Readies the Selection type (once); false with a Python error set on failure.
bool init_selection_type();

// Appends the methods of Selection (binding/select.cpp: each adds one leaf under "and").
void add_selection_methods(std::vector<PyMethodDef>& methods);

}  // namespace zentra
