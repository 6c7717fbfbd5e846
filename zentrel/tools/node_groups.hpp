#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zentrel/mesh/ndarray.hpp"

namespace zentrel {

// Receives the groups of find_node_groups: a centre (the node whose query made the group) and
// the nodes it took, ascending. Calls with different parts may run at the same time; the calls
// of one part come one after another, in ascending order of centre.
class NodeGroupSink {
public:
    virtual ~NodeGroupSink() = default;
    // Called once, before any group, with the number of parts.
    virtual void start(std::size_t parts) = 0;
    virtual void group(std::size_t part, std::uint64_t centre, std::span<const std::uint64_t> members) = 0;
};

// The groups of the no-chaining rule over the points `nodes` (ascending node numbers, each below
// the row count of coords, which has D = 2 or 3 columns): each node in ascending order takes
// every node not yet taken within tol2 of it (itself included), and two or more make a group.
//
// The rule is sequential, but a set of points that no other point lies within tol2 of keeps
// its groups when the rule runs on it alone. The points are sorted along the tree's curve and
// cut into cells of at most a few points; a cell whose every point's tolerance box stays inside
// it is such a set, and is settled on its own, all cells at once on several threads. The other
// points (near a cell face, or in a run of one key too long for a cell) together form such a
// set too, and go through the sequential rule with the tree. The groups are the same whatever
// the thread count.
template <std::size_t D>
void find_node_groups(const ArrayF64& coords, std::span<const std::uint64_t> nodes, double tol2, NodeGroupSink& sink);

extern template void find_node_groups<2>(const ArrayF64&, std::span<const std::uint64_t>, double, NodeGroupSink&);
extern template void find_node_groups<3>(const ArrayF64&, std::span<const std::uint64_t>, double, NodeGroupSink&);

}  // namespace zentrel
