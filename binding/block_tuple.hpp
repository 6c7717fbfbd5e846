#pragma once

#include "pyref.hpp"

#include "zentrel/mesh/element_block.hpp"

namespace zentra {

// A block as the tuple (type name, connectivity, families, {field: array}, {group: families}), the
// arrays copied: how the converters' private functions and pickling carry a block.
Ref block_to_tuple(zentrel::ElementType t, const zentrel::ElementBlockBase& b);

// The family numbers of a group, ascending.
zentrel::ArrayU64 family_array(const std::set<std::uint64_t>& families);

// The block of such a tuple (families None: zeros; fields or groups None: none), every array
// checked against the type and the block's length as the document reader checks them; `name` is
// the argument that TypeErrors name. Node numbers are not compared with any coordinates.
zentrel::ElementBlockBase block_from_tuple(PyObject* item, const char* name);

}  // namespace zentra
