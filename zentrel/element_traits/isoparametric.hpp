#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zentrel/element_traits/geometry.hpp"
#include "zentrel/mesh/element_type.hpp"

namespace zentrel {

// Whether a type is measured through its isoparametric map: the quadratic and cubic types, and
// QUAD4 when its corners leave a plane.
bool has_isoparametric_measure(ElementType type);

// Length, area or volume of one cell by Gauss quadrature of its isoparametric map (the Lagrange or
// serendipity interpolation of its nodes; PYRA13 as the 20-node hexahedron whose top face is
// collapsed onto the apex). Where the cell fills its space the integrand, the Jacobian
// determinant, is a polynomial and the rule is exact for its degree; the result is the absolute
// value of the signed integral, as for TRI3. Lengths and areas in a larger space integrate a
// square root: a rule of high order, no rule being exact. Coordinates are taken from the first
// node, so a cell far from the origin keeps its digits.
double isoparametric_measure(ElementType type, std::span<const std::uint64_t> nodes, const NodePoints& pts,
                             std::size_t space);

// The nodes the isoparametric measure of a type reads (a prefix of its list).
std::size_t isoparametric_node_count(ElementType type);

}  // namespace zentrel
