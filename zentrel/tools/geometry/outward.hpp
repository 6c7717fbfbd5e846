#pragma once

#include <optional>

#include "zentrel/mesh/dimension.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

// The boundary of compute_submesh_with_n_neighbours (the same faces in the same order), each face
// turned so that its normal points out of the element that holds it: a face whose normal points
// toward that element's centroid (the average of its nodes) has its nodes reversed, keeping its
// first node and its edge and face nodes with their edges. A boundary edge of a 2-D element turns
// counter-clockwise around it: seen from +z in a plane, seen from the side its own normal points to
// in space. Vertices need no turning.
UMeshBase boundaries_outward(const UMeshBase& mesh, std::optional<Dimension> src_dim,
                             std::optional<Dimension> target_dim);

}  // namespace zentrel
