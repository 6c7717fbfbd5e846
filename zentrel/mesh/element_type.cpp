/*
 * Maps an element type's name back to the type by comparing it with each table name in turn.
 */
#include "zentrel/mesh/element_type.hpp"

#include <string>

#include "zentrel/mesh/error.hpp"

namespace zentrel {

std::optional<ElementType> try_element_type_from_name(std::string_view name) {
    for (ElementType t : kAllElementTypes)
        if (name_of(t) == name) return t;
    return std::nullopt;
}

ElementType element_type_from_name(std::string_view name) {
    if (auto t = try_element_type_from_name(name)) return *t;
    // Unmatched text is echoed in the message.
    throw Error("Unknown element type: " + std::string(name));
}

}  // namespace zentrel
