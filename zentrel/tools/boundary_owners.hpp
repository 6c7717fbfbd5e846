#pragma once

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zentrel/mesh/dimension.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

// The boundary mesh of compute_submesh_with_n_neighbours (same faces, order and orientation)
// together with the element that produced each face: a distributed mesh needs the owner to
// join the pieces of its components across ranks.
struct BoundaryWithOwners {
    UMeshBase faces;
    // Per face type, in the faces' order: the owning element's type code and index, and how many
    // local elements hold the face.
    std::map<ElementType, std::vector<std::uint64_t>> owner_type, owner_index, count;
};

// With `shared` (one mark per node), faces held by several local elements whose nodes are all
// marked come too, once each: other ranks may hold them as well.
BoundaryWithOwners boundary_with_owners(const UMeshBase& mesh, std::optional<Dimension> src_dim,
                                        std::optional<Dimension> target_dim, std::span<const std::uint8_t> shared = {});

}  // namespace zentrel
