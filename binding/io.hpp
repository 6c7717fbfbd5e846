#pragma once

#include "pyref.hpp"

namespace zentra {

// Adds the private file helpers of the package (_write_file_atomically); false with a Python error set on
// failure.
bool add_file_helpers(PyObject* module);

}  // namespace zentra
