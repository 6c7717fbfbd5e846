#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "zentrel/element_traits/geometry.hpp"
#include "zentrel/element_traits/lane_pair.hpp"
#include "zentrel/mesh/element.hpp"
#include "zentrel/mesh/element_type.hpp"
#include "zentrel/mesh/ndarray.hpp"

namespace zentrel {

// Length or area of one element from its node list. The formula family follows the space the
// caller asks for (2 or 3 coordinates), not the element's own dimension. Types without a
// formula fail with "not yet implemented: ", naming the type and the space; only the nodes a
// formula names are read.
double measure2(ElementType type, std::span<const std::uint64_t> nodes, const ArrayF64& coords);
double measure3(ElementType type, std::span<const std::uint64_t> nodes, const ArrayF64& coords);

inline double measure2(const Element& e) { return measure2(e.type(), e.connectivity(), e.coords()); }
inline double measure3(const Element& e) { return measure3(e.type(), e.connectivity(), e.coords()); }

// How many leading nodes the formula of a type reads; 0 for VERTEX, which reads none.
std::size_t measure_node_count(ElementType type);

// "not yet implemented: the measure of TYPE elements in a N-D space".
[[noreturn]] void throw_no_measure(ElementType type, std::size_t space);
[[noreturn]] void throw_short_node_list(ElementType type, std::size_t have, std::size_t need);

// The formulas, evaluated exactly in the written order (the build forbids contraction), so
// that results are reproducible bit for bit. Written once for points of float64 and for points
// whose coordinates are LanePairs (two elements at once), so both give the same bits. Shared by
// the per-element operations and the block loops of the measure field.
namespace formula {

// The four-lane types pass through these templates only inside functions compiled for them, into
// which the templates are inlined: the note on their calling convention does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <class P>
concept Spatial = requires(const P& p) {
    p.z;
};

template <class P>
auto seg2_length(const P& p0, const P& p1) {
    auto dx = p0.x - p1.x;
    auto dy = p0.y - p1.y;
    if constexpr (Spatial<P>) {
        auto dz = p0.z - p1.z;
        return sqrt_of((dx * dx + dy * dy) + dz * dz);
    } else {
        return sqrt_of(dx * dx + dy * dy);
    }
}

template <class P>
auto tri3_area(const P& p0, const P& p1, const P& p2) {
    auto ax = p1.x - p0.x, ay = p1.y - p0.y;
    auto bx = p2.x - p0.x, by = p2.y - p0.y;
    if constexpr (Spatial<P>) {
        auto az = p1.z - p0.z, bz = p2.z - p0.z;
        auto cx = ay * bz - az * by;
        auto cy = ax * bz - az * bx;
        auto cz = ax * by - ay * bx;
        return sqrt_of(cx * cx + (cz * cz + cy * cy)) * 0.5;
    } else {
        return 0.5 * abs_of(ax * by - ay * bx);
    }
}

// Unsigned shoelace over the cycle p0 p1 p2 p3; a self-crossing quadrangle gets the absolute
// value of its signed sum.
template <class P>
auto quad4_area(const P& p0, const P& p1, const P& p2, const P& p3) {
    auto plus = (p1.x * p2.y + p3.x * p0.y) + (p0.x * p1.y + p2.x * p3.y);
    auto minus = (p1.x * p0.y + p3.x * p2.y) + (p2.x * p1.y + p0.x * p3.y);
    return 0.5 * abs_of(plus - minus);
}

#pragma GCC diagnostic pop

}  // namespace formula

}  // namespace zentrel
