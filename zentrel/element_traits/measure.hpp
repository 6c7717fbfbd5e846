#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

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

// Fails, naming element `index` and one edge, unless the faces of a polyhedron node list close
// and all turn the same way: each edge a -> b of a face is met once, and b -> a once, by the
// faces. `scratch` is reused from one polyhedron to the next.
void check_phed_closed(std::span<const std::uint64_t> nodes, std::size_t index,
                       std::vector<std::array<std::uint64_t, 2>>& scratch);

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

// A value, turned NaN when `probe` (a sum of the coordinate differences) is not finite: an
// infinite coordinate makes a measure undefined, where the formula alone could give infinity.
template <class T>
T undefined_if(T value, T probe) {
    return finite_or_nan(value, probe);
}

template <class P>
auto seg2_length(const P& p0, const P& p1) {
    auto dx = p0.x - p1.x;
    auto dy = p0.y - p1.y;
    if constexpr (Spatial<P>) {
        auto dz = p0.z - p1.z;
        return undefined_if(sqrt_of((dx * dx + dy * dy) + dz * dz), (dx + dy) + dz);
    } else {
        return undefined_if(sqrt_of(dx * dx + dy * dy), dx + dy);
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
        return undefined_if(sqrt_of(cx * cx + (cz * cz + cy * cy)) * 0.5, ((ax + ay) + (bx + by)) + (az + bz));
    } else {
        return undefined_if(0.5 * abs_of(ax * by - ay * bx), (ax + ay) + (bx + by));
    }
}

// Unsigned shoelace over the cycle p0 p1 p2 p3, taken from p0: far from the origin the products
// of absolute coordinates would cancel away the area's digits, while the differences to p0 are
// exact for a small cell. With p0 at the origin the terms are those of the shoelace on absolute
// coordinates (the products with p0's zeros drop out exactly), so such cells keep their bits. A
// self-crossing quadrangle gets the absolute value of its signed sum.
template <class P>
auto quad4_area(const P& p0, const P& p1, const P& p2, const P& p3) {
    auto x1 = p1.x - p0.x, y1 = p1.y - p0.y;
    auto x2 = p2.x - p0.x, y2 = p2.y - p0.y;
    auto x3 = p3.x - p0.x, y3 = p3.y - p0.y;
    auto plus = x1 * y2 + x2 * y3;
    auto minus = x3 * y2 + x2 * y1;
    return undefined_if(0.5 * abs_of(plus - minus), ((x1 + y1) + (x2 + y2)) + (x3 + y3));
}

// Three components of one kind (a double, or a lane vector of them).
template <class T>
struct Vec3 {
    T x, y, z;
};

template <class P>
auto from_first(const P& p, const P& p0) {
    return Vec3<decltype(p.x - p0.x)>{p.x - p0.x, p.y - p0.y, p.z - p0.z};
}

template <class T>
Vec3<T> minus(const Vec3<T>& a, const Vec3<T>& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

template <class T>
Vec3<T> cross(const Vec3<T>& a, const Vec3<T>& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

template <class T>
T sum_of(const Vec3<T>& a) {
    return (a.x + a.y) + a.z;
}

template <class T>
T dot(const Vec3<T>& a, const Vec3<T>& b) {
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

// Six times the signed volume of the tetrahedron (0, a, b, c).
template <class T>
T triple(const Vec3<T>& a, const Vec3<T>& b, const Vec3<T>& c) {
    return dot(a, cross(b, c));
}

template <class P>
auto tet4_volume(const P& p0, const P& p1, const P& p2, const P& p3) {
    auto a = from_first(p1, p0), b = from_first(p2, p0), c = from_first(p3, p0);
    return undefined_if(abs_of(triple(a, b, c)) / 6.0, sum_of(a) + (sum_of(b) + sum_of(c)));
}

// Flux of the position x through the bilinear patch x(u, v) = c0 + u e1 + v e2 + u v f over the
// unit square (c0 c1 c2 c3 in turn; e1 = c1 - c0, e2 = c3 - c0, f = c0 - c1 + c2 - c3), whose
// normal x_u x x_v = A + u (e1 x f) + v (f x e2) is linear: the integral of x . N is, exactly,
// (c0 - f/4) . A + c0 . ((e1 - e2) x f) / 2. A face through the origin (c0 = 0) keeps its
// twist term alone. A triangle's flux is [c0, c1, c2] / 2.
template <bool AtOrigin, class T>
T quad_flux(const Vec3<T>& c0, const Vec3<T>& c1, const Vec3<T>& c2, const Vec3<T>& c3) {
    auto e1 = minus(c1, c0), e2 = minus(c3, c0);
    auto f = minus(minus(c2, c1), e2);
    auto a = cross(e1, e2);
    if constexpr (AtOrigin)
        return dot(f, a) * -0.25;
    else {
        Vec3<T> shifted{c0.x - f.x * 0.25, c0.y - f.y * 0.25, c0.z - f.z * 0.25};
        return dot(shifted, a) + dot(c0, cross(minus(e1, e2), f)) * 0.5;
    }
}

template <class T>
T tri_flux(const Vec3<T>& c0, const Vec3<T>& c1, const Vec3<T>& c2) {
    return triple(c0, c1, c2) * 0.5;
}

// The hexahedron's in closed form: three triple products of differences (the divergence theorem
// over its six bilinear faces, summed and simplified), a twelfth of their sum.
template <class P>
auto hex8_volume(const P& p0, const P& p1, const P& p2, const P& p3, const P& p4, const P& p5, const P& p6,
                 const P& p7) {
    auto q1 = from_first(p1, p0), q2 = from_first(p2, p0), q3 = from_first(p3, p0), q4 = from_first(p4, p0);
    auto q5 = from_first(p5, p0), q6 = from_first(p6, p0), q7 = from_first(p7, p0);
    auto a = triple(minus(minus(q3, q1), minus(q2, q7)), minus(q6, q3), q2);
    auto b = triple(minus(minus(q4, q3), minus(q7, q5)), minus(q6, q4), q7);
    auto c = triple(minus(minus(q1, q4), minus(q5, q2)), minus(q6, q1), q5);
    auto probe = ((sum_of(q1) + sum_of(q2)) + (sum_of(q3) + sum_of(q4))) + ((sum_of(q5) + sum_of(q6)) + sum_of(q7));
    return undefined_if(abs_of((a + b) + c) / 12.0, probe);
}

// Volumes of the cells with straight edges, exact for their (tri)linear maps: by the divergence
// theorem, a third of the flux of the position through the faces of the shape's table (all turned
// the same way), positions taken from node 0 so that the faces through it contribute their twist
// alone and a cell far from the origin keeps its digits.
template <class P>
auto wedge6_volume(const P& p0, const P& p1, const P& p2, const P& p3, const P& p4, const P& p5) {
    using T = decltype(p0.x - p0.x);
    const Vec3<T> o{p0.x - p0.x, p0.y - p0.y, p0.z - p0.z};
    auto q1 = from_first(p1, p0), q2 = from_first(p2, p0), q3 = from_first(p3, p0), q4 = from_first(p4, p0);
    auto q5 = from_first(p5, p0);
    // Faces {0 1 2} and {0 3 4 1}, {0 2 5 3} pass through node 0; {3 5 4} and {1 4 5 2}.
    auto s = quad_flux<true>(o, q3, q4, q1) + quad_flux<true>(o, q2, q5, q3);
    auto t = tri_flux(q3, q5, q4) + quad_flux<false>(q1, q4, q5, q2);
    auto probe = ((sum_of(q1) + sum_of(q2)) + (sum_of(q3) + sum_of(q4))) + sum_of(q5);
    return undefined_if(abs_of(s + t) / 3.0, probe);
}

template <class P>
auto pyra5_volume(const P& p0, const P& p1, const P& p2, const P& p3, const P& p4) {
    // From the apex: the four triangles through it have no flux, the base all of it.
    auto c0 = from_first(p0, p4), c1 = from_first(p1, p4), c2 = from_first(p2, p4), c3 = from_first(p3, p4);
    auto probe = (sum_of(c0) + sum_of(c1)) + (sum_of(c2) + sum_of(c3));
    return undefined_if(abs_of(quad_flux<false>(c0, c1, c2, c3)) / 3.0, probe);
}

// Twice the vector area of the quadrangle p0 p1 p2 p3 (= of its bilinear surface when the corners
// lie in one plane): the diagonals' cross product.
template <class P>
auto quad4_vector_area2(const P& p0, const P& p1, const P& p2, const P& p3) {
    auto q1 = from_first(p1, p0), q2 = from_first(p2, p0), q3 = from_first(p3, p0);
    return cross(q2, minus(q3, q1));
}

#pragma GCC diagnostic pop

}  // namespace formula

}  // namespace zentrel
