#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "zentrel/element_traits/cell_table.hpp"
#include "zentrel/mesh/dimension.hpp"

namespace zentrel {

// ElementType, its codes, count and dimensions come from the cell table.

constexpr std::string_view name_of(ElementType t) { return cell_row(t).name; }

// Every name of the table; fails with Error on any other text (case-sensitive).
ElementType element_type_from_name(std::string_view name);
std::optional<ElementType> try_element_type_from_name(std::string_view name);

// Fixed node count of a regular type; none for SPLINE, PGON and PHED.
constexpr std::optional<std::size_t> num_nodes(ElementType t) {
    if (is_poly(t)) return std::nullopt;
    return cell_row(t).nodes;
}

}  // namespace zentrel
