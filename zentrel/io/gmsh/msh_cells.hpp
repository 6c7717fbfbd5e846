#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zentrel/mesh/element_type.hpp"

namespace zentrel::io::msh {

// Our element type of a Gmsh element type number, from the cell table; none for the types we
// have no element of.
std::optional<ElementType> type_of_gmsh(std::int64_t code);
// Gmsh's number for our type, 0 where Gmsh has no such element.
int gmsh_code_of(ElementType t);
// Gmsh's node i of an element is our node order[i]; empty where the orders agree.
std::span<const std::uint8_t> gmsh_order_of(ElementType t);

// "gmsh element type 21 (10-node triangle) is not supported", or "... (unknown) ..." for a
// number Gmsh does not define.
std::string unsupported_gmsh_type(std::int64_t code);

}  // namespace zentrel::io::msh
