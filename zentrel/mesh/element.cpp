/*
 * Gives elements a printable identity, group membership through their family, and bounds-checked
 * access to node coordinates.
 */
#include "zentrel/mesh/element.hpp"

namespace zentrel {

std::string ElementId::debug_string() const {
    return "ElementId(" + std::string(name_of(type)) + ", " + std::to_string(index) + ")";
}

bool ElementLike::in_group(std::string_view name) const {
    const GroupMap& g = groups();
    auto it = g.find(std::string(name));
    if (it == g.end()) return false;
    // An element belongs to a group when its family is in that group's family set; an unknown
    // group name gives false.
    return it->second.count(family()) != 0;
}

std::span<const double> coord_row(const ArrayF64& coords, std::uint64_t node) {
    // Coordinates without an axis count as zero nodes, so every node index throws.
    std::size_t n = coords.ndim() == 0 ? 0 : coords.extent(0);
    if (node >= n)
        throw Error("node " + std::to_string(node) + " is out of range: the mesh has " + std::to_string(n) + " nodes");
    return coords.row(node);
}

std::span<const double> Element::node_coords(std::size_t k) const {
    if (k >= nodes_.size())
        throw Error("local node " + std::to_string(k) + " is out of range for " + id_.debug_string());
    return coord_row(*coords_, nodes_[k]);
}

}  // namespace zentrel
