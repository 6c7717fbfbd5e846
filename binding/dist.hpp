#pragma once

#include "pyref.hpp"

namespace zentra {

// Adds the private helpers of zentra.dist (_merge_pieces, _boundary_owners, _component_labels,
// _hilbert_keys, _split_mesh, _join_shares, ...); false with a Python error set on failure.
bool add_dist_functions(PyObject* module);

}  // namespace zentra
