#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "zentrel/mesh/element_ids.hpp"

namespace zentrel {

class UMeshBase;
class TreeText;

// Geometric leaves of selections. Boxes are closed at min and open at max; spheres and circles
// are strict, decided by the robust predicates, and `r2` is used as the radius itself.
namespace centroid_selection {
struct BBox {
    std::array<double, 3> min;
    std::array<double, 3> max;
};
struct Rect {
    std::array<double, 2> min;
    std::array<double, 2> max;
};
struct Sphere {
    std::array<double, 3> center;
    double r2;
};
struct Circle {
    std::array<double, 2> center;
    double r2;
};
}  // namespace centroid_selection

using CentroidSelection = std::variant<centroid_selection::BBox, centroid_selection::Rect, centroid_selection::Sphere,
                                       centroid_selection::Circle>;

// `all`: every node of the element must pass; otherwise one passing node suffices.
namespace node_selection {
struct BBox {
    bool all;
    std::array<double, 3> min;
    std::array<double, 3> max;
};
struct Rect {
    bool all;
    std::array<double, 2> min;
    std::array<double, 2> max;
};
struct Sphere {
    bool all;
    std::array<double, 3> center;
    double r2;
};
struct Circle {
    bool all;
    std::array<double, 2> center;
    double r2;
};
struct Ids {
    bool all;
    std::vector<std::uint64_t> ids;
};
}  // namespace node_selection

using NodeSelection = std::variant<node_selection::BBox, node_selection::Rect, node_selection::Sphere,
                                   node_selection::Circle, node_selection::Ids>;

// Filters: the ids of `ids` whose element passes; a type gets an entry only when one of its ids passes.
ElementIdsSet select(const CentroidSelection& selection, const UMeshBase& mesh, ElementIdsSet ids);
ElementIdsSet select(const NodeSelection& selection, const UMeshBase& mesh, ElementIdsSet ids);
// The same on every element of the mesh, without listing them.
ElementIdsSet select_all(const CentroidSelection& selection, const UMeshBase& mesh);
ElementIdsSet select_all(const NodeSelection& selection, const UMeshBase& mesh);

// The payload's part of the indented textual form ("BBox {" ... "}"), without the outer variant.
void write_text(TreeText& out, const CentroidSelection& selection);
void write_text(TreeText& out, const NodeSelection& selection);

}  // namespace zentrel
