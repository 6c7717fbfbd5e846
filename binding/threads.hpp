#pragma once

#include "pyref.hpp"

namespace zentra {

// Adds set_num_threads, get_num_threads and release_memory to the module; false with a Python
// error set on failure.
bool add_thread_functions(PyObject* module);

}  // namespace zentra
