/*
 * Formats the errors for a node number past the mesh and for coordinates of the wrong width, and
 * reduces a node list to its 2D or 3D centroid through centroid_of over the coordinate array.
 */
#include "zentrel/element_traits/geometry.hpp"

#include <string>

namespace zentrel {

void throw_node_out_of_range(std::uint64_t node, std::size_t num_nodes) {
    throw Error("node " + std::to_string(node) + " is out of range: the mesh has " + std::to_string(num_nodes) +
                " nodes");
}

void throw_point_width(std::size_t width, std::size_t wanted) {
    throw Error("the mesh's nodes have " + std::to_string(width) + " coordinates each, where this operation reads " +
                std::to_string(wanted) + "D points (" + std::to_string(wanted) + " coordinates each)");
}

// The fixed-size result of centroid_of is copied into the named point type.
Point2 centroid2(std::span<const std::uint64_t> nodes, const ArrayF64& coords) {
    auto c = centroid_of<2>(nodes, NodePoints(coords));
    return {c[0], c[1]};
}

Point3 centroid3(std::span<const std::uint64_t> nodes, const ArrayF64& coords) {
    auto c = centroid_of<3>(nodes, NodePoints(coords));
    return {c[0], c[1], c[2]};
}

}  // namespace zentrel
