#pragma once

// The scaled Jacobians of TET4 and HEX8 with VTK's definitions, written once for points of float64
// and for points whose coordinates are lane vectors (several elements at once), like the measure
// formulas: comparisons pick with selects, so every lane gives the scalar's bits.

#include <array>
#include <cmath>
#include <type_traits>

#include "zentrel/element_traits/lane_pair.hpp"
#include "zentrel/element_traits/measure.hpp"

namespace zentrel::quality_formula {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

inline constexpr double kTiny = 1.0e-30;  // VTK's "no length"
inline constexpr double kHuge = 1.0e30;   // VTK's "infinite"

template <class T>
T splat(double v) {
    if constexpr (std::is_same_v<T, double>)
        return v;
    else
        return T{} + v;
}

template <class T>
T len2(const formula::Vec3<T>& a) {
    return formula::dot(a, a);
}

template <class T>
T clamp_huge(T v) {
    const T huge = splat<T>(kHuge), low = splat<T>(-kHuge), zero = splat<T>(0.0);
    return pick_less(zero, v, pick_less(v, huge, v, huge), pick_less(v, low, low, v));
}

template <class P>
auto diff(const P& a, const P& b) {
    return formula::Vec3<decltype(a.x - b.x)>{a.x - b.x, a.y - b.y, a.z - b.z};
}

template <class P>
auto tet4_scaled_jacobian(const P& p0, const P& p1, const P& p2, const P& p3) {
    using T = decltype(p0.x - p0.x);
    const auto s0 = diff(p1, p0), s1 = diff(p2, p1), s2 = diff(p0, p2);
    const auto s3 = diff(p3, p0), s4 = diff(p3, p1), s5 = diff(p3, p2);
    const T jacobian = formula::dot(s3, formula::cross(s2, s0));
    const T l0 = len2(s0), l1 = len2(s1), l2 = len2(s2), l3 = len2(s3), l4 = len2(s4), l5 = len2(s5);
    T most = l0 * l2 * l3;
    const T a1 = l0 * l1 * l4, a2 = l1 * l2 * l5, a3 = l3 * l4 * l5;
    most = pick_less(most, a1, a1, most);
    most = pick_less(most, a2, a2, most);
    most = pick_less(most, a3, a3, most);
    T product = sqrt_of(most);
    const T size = abs_of(jacobian);
    product = pick_less(product, size, size, product);
    const T value = pick_less(product, splat<T>(kTiny), splat<T>(kHuge), jacobian * std::sqrt(2.0) / product);
    const T probe = ((formula::sum_of(s0) + formula::sum_of(s1)) + formula::sum_of(s3)) + formula::sum_of(s4);
    return finite_or_nan(value, probe);
}

// A hexahedron's twelve edges, and the corners of VTK's scaled Jacobian: node k and its three
// neighbours, each corner's three edges (toward its neighbours) in the order the determinant takes
// them.
inline constexpr int kHexEdge[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                        {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
inline constexpr int kHexCorner[8][4] = {{0, 1, 3, 4}, {1, 2, 0, 5}, {2, 3, 1, 6}, {3, 0, 2, 7},
                                         {4, 7, 5, 0}, {5, 4, 6, 1}, {6, 5, 7, 2}, {7, 6, 4, 3}};

// A corner's edge as one of the twelve, reversed where the edge runs toward the corner.
struct HexArm {
    int edge;
    bool reversed;
};
inline constexpr auto kHexArms = [] {
    std::array<std::array<HexArm, 3>, 8> arms{};
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 12; ++i) {
                if (kHexEdge[i][0] == kHexCorner[k][0] && kHexEdge[i][1] == kHexCorner[k][j + 1])
                    arms[k][j] = {i, false};
                if (kHexEdge[i][1] == kHexCorner[k][0] && kHexEdge[i][0] == kHexCorner[k][j + 1])
                    arms[k][j] = {i, true};
            }
    return arms;
}();

// The least of the scaled determinants at the centre (of the three axes) and at the eight
// corners; any axis or edge without length makes it VTK's infinity. The least is found among the
// signed squares det |det| / (|a|^2 |b|^2 |c|^2), which order the same, so that one square root
// serves the cell. Each edge is formed once: a corner that meets it reversed negates it, which is
// exact (b - a is -(a - b) in IEEE arithmetic), so every corner's value is that of its own
// differences.
template <class P>
auto hex8_scaled_jacobian(const P& p0, const P& p1, const P& p2, const P& p3, const P& p4, const P& p5, const P& p6,
                          const P& p7) {
    using T = decltype(p0.x - p0.x);
    using V = formula::Vec3<T>;
    const V q1 = diff(p1, p0), q2 = diff(p2, p0), q3 = diff(p3, p0), q4 = diff(p4, p0);
    const V q5 = diff(p5, p0), q6 = diff(p6, p0), q7 = diff(p7, p0);
    const V q0{q1.x - q1.x, q1.y - q1.y, q1.z - q1.z};
    auto add = [](const V& a, const V& b) { return V{a.x + b.x, a.y + b.y, a.z + b.z}; };
    const V x = formula::minus(add(add(add(q1, q2), q5), q6), add(add(q3, q4), q7));
    const V y = formula::minus(add(add(add(q2, q3), q6), q7), add(add(q1, q4), q5));
    const V z = formula::minus(add(add(add(q4, q5), q6), q7), add(add(q1, q2), q3));
    const T tiny = splat<T>(kTiny);
    T lowest = splat<T>(kHuge) * splat<T>(kHuge);
    T shortest = splat<T>(kHuge);  // the least squared length met
    auto shorter = [&](const T& l) { shortest = pick_less(l, shortest, l, shortest); };
    auto corner = [&](const V& a, const T& la, const V& b, const T& lb, const V& c, const T& lc) {
        const T det = formula::dot(a, formula::cross(b, c));
        const T square = det * abs_of(det) / ((la * lb) * lc);
        lowest = pick_less(square, lowest, square, lowest);
    };
    const T lx = len2(x), ly = len2(y), lz = len2(z);
    shorter(lx);
    shorter(ly);
    shorter(lz);
    corner(x, lx, y, ly, z, lz);
    const V* q[8] = {&q0, &q1, &q2, &q3, &q4, &q5, &q6, &q7};
    V e[12];
    T le[12];
    for (int i = 0; i < 12; ++i) {
        e[i] = formula::minus(*q[kHexEdge[i][1]], *q[kHexEdge[i][0]]);
        le[i] = len2(e[i]);
        shorter(le[i]);
    }
    auto arm = [&](HexArm a) { return a.reversed ? V{-e[a.edge].x, -e[a.edge].y, -e[a.edge].z} : e[a.edge]; };
    for (const auto& c : kHexArms) corner(arm(c[0]), le[c[0].edge], arm(c[1]), le[c[1].edge], arm(c[2]), le[c[2].edge]);
    const T root = sqrt_of(abs_of(lowest));
    const T scaled = pick_less(lowest, splat<T>(0.0), -root, root);
    const T value = pick_less(tiny, shortest, clamp_huge(scaled), splat<T>(kHuge));
    const T probe = ((formula::sum_of(q1) + formula::sum_of(q2)) + (formula::sum_of(q3) + formula::sum_of(q4))) +
                    ((formula::sum_of(q5) + formula::sum_of(q6)) + formula::sum_of(q7));
    return finite_or_nan(value, probe);
}

#pragma GCC diagnostic pop

}  // namespace zentrel::quality_formula
