#pragma once

#include "pyref.hpp"

namespace zentra {

// Adds the private functions of the package's converters (_mesh_parts, _mesh_from_parts);
// false with a Python error set on failure.
bool add_interop_functions(PyObject* module);

}  // namespace zentra
