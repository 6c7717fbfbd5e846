/*
 * Resolves the (source, target, codimension) triple: an explicit source is kept, otherwise the
 * source is the dimension of the mesh's greatest element type, and the codimension is the source
 * minus the target.
 */
#include "zentrel/tools/src_target_codim.hpp"

#include "zentrel/mesh/error.hpp"

namespace zentrel {

std::tuple<Dimension, Dimension, Dimension> compute_src_target_codim(const UMeshBase& mesh,
                                                                     std::optional<Dimension> src_dim,
                                                                     std::optional<Dimension> target_dim) {
    Dimension src;
    if (src_dim) {
        src = *src_dim;
    } else {
        std::optional<ElementType> top = mesh.max_element_type();
        if (!top) throw Error("the mesh has no element block, so it has no greatest element type");
        src = dimension_of(*top);
    }
    // Without a target, the codimension is D1: source D3 gives (D3, D2, D1). A D0 source fails in
    // dimension_minus.
    if (!target_dim) return {src, dimension_minus(src, 1), Dimension::D1};
    return {src, *target_dim, dimension_minus(src, to_uint(*target_dim))};
}

}  // namespace zentrel
