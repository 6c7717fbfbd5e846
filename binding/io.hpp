#pragma once

#include "pyref.hpp"

namespace zentra {

// Adds set_read_limit and get_read_limit to the module; false with a Python error set on failure.
bool add_read_limit_functions(PyObject* module);

// Adds the private file helpers of the package (_write_file_atomically, _pvtu_piece_path).
bool add_file_helpers(PyObject* module);

}  // namespace zentra
