#pragma once

#include <optional>

#include "zentrel/mesh/dimension.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

// The elements of dimension src (in walk order: blocks by type, elements by index) as a graph
// in compressed rows, linked when they share a sub-entity of dimension link: the dual graph a
// graph partitioner takes. offsets has one more entry than there are elements.
struct DualGraph {
    ArrayU64 offsets;
    ArrayU64 adjacent;
};
DualGraph dual_graph(const UMeshBase& mesh, std::optional<Dimension> src_dim, std::optional<Dimension> link_dim);

}  // namespace zentrel
