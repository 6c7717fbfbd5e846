/*
 * Turns every face of the boundary from boundary_with_owners so that it faces away from the
 * element that owns it. For each face, the outward direction runs from the owner's node average to
 * the face's corner average. A 2-D face is tested by its Newell normal and an edge by its
 * direction crossed with the owner's normal; a negative dot product reverses its nodes in place.
 * Faces keep their order and their block.
 */
#include "zentrel/tools/geometry/outward.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "zentrel/element_traits/geometry.hpp"
#include "zentrel/element_traits/measure.hpp"
#include "zentrel/mesh/connectivity.hpp"
#include "zentrel/mesh/error.hpp"
#include "zentrel/tools/boundary_owners.hpp"

namespace zentrel {

namespace {

using V = formula::Vec3<double>;

// 2-D points are lifted to z = 0, so both kinds of mesh share the same vector arithmetic.
V point_of(const NodePoints& pts, std::uint64_t node) {
    const double* r = pts.checked_row(node);
    return {r[0], r[1], pts.width() == 3 ? r[2] : 0.0};
}

V sub(const V& a, const V& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// Average of the listed nodes (face separators skipped), from the first.
V centre(std::span<const std::uint64_t> nodes, const NodePoints& pts) {
    V s{0, 0, 0};
    std::size_t count = 0;
    for (std::uint64_t n : nodes) {
        if (n == kFaceSeparator) continue;
        const V p = point_of(pts, n);
        s = {s.x + p.x, s.y + p.y, s.z + p.z};
        ++count;
    }
    // A list with no nodes gives the origin instead of dividing by zero.
    const double c = count ? double(count) : 1.0;
    return {s.x / c, s.y / c, s.z / c};
}

// Twice the vector area of a closed polygon (Newell's normal).
V newell(std::span<const std::uint64_t> corners, const NodePoints& pts) {
    // Fans triangles out from the first corner. For the unit square 0,1,2,3 in the xy-plane, the
    // two cross products sum to (0,0,2): twice the area, along +z for counter-clockwise order.
    V a{0, 0, 0};
    if (corners.empty()) return a;
    const V o = point_of(pts, corners[0]);
    for (std::size_t i = 1; i + 1 < corners.size(); ++i) {
        const V c = formula::cross(sub(point_of(pts, corners[i]), o), sub(point_of(pts, corners[i + 1]), o));
        a = {a.x + c.x, a.y + c.y, a.z + c.z};
    }
    return a;
}

// The node order of a face turned over: corners backwards from the first, then each edge's nodes
// with the edges taken backwards too, then the centre.
void reversed(ElementType type, std::span<std::uint64_t> nodes, std::vector<std::uint64_t>& tmp) {
    // The copy is needed because old positions are read while nodes is being overwritten.
    tmp.assign(nodes.begin(), nodes.end());
    const std::size_t n = nodes.size();
    switch (type) {
        case ElementType::SEG2:
        case ElementType::SEG3: std::swap(nodes[0], nodes[1]); return;
        case ElementType::SEG4:
            std::swap(nodes[0], nodes[1]);
            std::swap(nodes[2], nodes[3]);
            return;
        // A polygon keeps its first node and reverses the rest, so 0,1,2,3,4 becomes 0,4,3,2,1.
        case ElementType::PGON: std::reverse(nodes.begin() + 1, nodes.end()); return;
        default: break;
    }
    const std::size_t k = corners_of(type);
    // Corner i takes old corner k - i, so a triangle 0,1,2 becomes 0,2,1. Nodes past the edge
    // nodes, such as a centre node, keep their place.
    for (std::size_t i = 1; i < k; ++i) nodes[i] = tmp[k - i];
    // Edge i joins corners i and i+1; turned over, edge j joins corners (k - j) and (k - j - 1),
    // which is edge k - 1 - j.
    if (n >= 2 * k)
        for (std::size_t j = 0; j < k; ++j) nodes[k + j] = tmp[k + (k - 1 - j)];
}

}  // namespace

UMeshBase boundaries_outward(const UMeshBase& mesh, std::optional<Dimension> src_dim,
                             std::optional<Dimension> target_dim) {
    BoundaryWithOwners b = boundary_with_owners(mesh, src_dim, target_dim);
    const NodePoints pts(mesh.coords);
    const std::size_t space = pts.width();
    std::vector<std::uint64_t> tmp;
    for (auto& [type, block] : b.faces.element_blocks) {
        const Dimension fdim = dimension_of(type);
        if (fdim == Dimension::D0) continue;
        if (space != 2 && space != 3)
            throw Error("turning faces outward needs 2-D or 3-D points, the mesh's have " + std::to_string(space) +
                        " coordinates");
        const auto& owner_type = b.owner_type.at(type);
        const auto& owner_index = b.owner_index.at(type);
        // A poly type has no fixed corner count; k = 0 takes all of the face's nodes as corners.
        const std::size_t k = is_poly(type) ? 0 : corners_of(type);
        for (std::size_t i = 0; i < block.len(); ++i) {
            const Element owner = mesh.element({static_cast<ElementType>(owner_type[i]), owner_index[i]});
            const auto face = block.connectivity.nodes_mut(i);
            const std::span<const std::uint64_t> corners(face.data(), k ? std::min(k, face.size()) : face.size());
            // Faces are tested against this centre-to-centre direction, not against a normal of
            // the owner's surface.
            const V out = sub(centre(corners, pts), centre(owner.connectivity(), pts));
            double side = 0.0;
            if (fdim == Dimension::D2) {
                side = formula::dot(newell(corners, pts), out);
            } else {
                const V along = sub(point_of(pts, corners[1]), point_of(pts, corners[0]));
                const auto cell = owner.connectivity();
                const std::size_t ck = is_poly(owner.type()) ? cell.size() : corners_of(owner.type());
                // Along × up points to the right of the edge. For along = +x and up = +z it gives
                // −y, so a positive dot product means the owner lies to the left and the edge runs
                // counter-clockwise around it.
                const V up = space == 2 ? V{0, 0, 1} : newell(cell.first(std::min(ck, cell.size())), pts);
                side = formula::dot(formula::cross(along, up), out);
            }
            // A side of exactly zero leaves the face as it was.
            if (side < 0) reversed(type, face, tmp);
        }
    }
    return std::move(b.faces);
}

}  // namespace zentrel
