#pragma once

#include "pyref.hpp"

#include "zentrel/mesh/element_ids.hpp"

namespace zentra {

// A dict mapping regular element-type names to one-dimensional uint64 arrays, in the dict's
// order. Not a dict: TypeError naming `name`; a key that is not a str, an unsupported type name
// or a value that is not such an array: InternalError. Indices are not checked against blocks.
zentrel::ElementIds to_element_ids(PyObject* obj, const char* name);

}  // namespace zentra
