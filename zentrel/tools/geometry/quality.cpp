/*
 * Computes per-element quality metrics for the blocks of a mesh's highest dimension. Each metric
 * is a plain function of an element's corner points, one per element type, gathered by name in the
 * kMetrics table. quality finds the row, picks a function for every block type, and refuses the
 * whole call if any type lacks one. quality_block then gathers each element's corners and applies
 * the function in parallel chunks. Degenerate shapes map to fixed values such as kHuge or 0, and
 * quality_update stores the resulting map as a field named after the metric.
 */
#include "zentrel/tools/geometry/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "zentrel/element_traits/geometry.hpp"
#include "zentrel/element_traits/measure.hpp"
#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/field.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/geometry/quality_formulas.hpp"

namespace zentrel {

namespace {

using V = formula::Vec3<double>;
using formula::cross;
using formula::dot;

// VTK's bounds: a value beyond them stands for "infinite", a length below the small one for
// "none".
constexpr double kTiny = 1.0e-30;
constexpr double kHuge = 1.0e30;
const double kSqrt2 = std::sqrt(2.0);
const double kSqrt3 = std::sqrt(3.0);
const double kSqrt6 = std::sqrt(6.0);
constexpr double kDegrees = 180.0 * 0.3183098861837906715377675267450287;

V sub(const V& a, const V& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V add(const V& a, const V& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V mul(double s, const V& a) { return {s * a.x, s * a.y, s * a.z}; }
V neg(const V& a) { return {-a.x, -a.y, -a.z}; }
double len2(const V& a) { return dot(a, a); }
double len(const V& a) { return std::sqrt(len2(a)); }
// Scales to unit length (a zero vector stays) and returns the length it had.
double normalize(V& a) {
    const double m = len(a);
    if (m != 0.0) a = {a.x / m, a.y / m, a.z / m};
    return m;
}
// Keeps the sign: 5e40 becomes 1e30 and -5e40 becomes -1e30, while 0 goes through the max branch
// unchanged.
double clamp_huge(double v) { return v > 0 ? std::min(v, kHuge) : std::max(v, -kHuge); }
// A zero-length vector gives cosine 0 and so 90 degrees. The clamp keeps rounding just past ±1
// from turning acos into NaN.
double degrees_between(const V& a, const V& b) {
    double cosine = 0.0;
    const double la = len(a), lb = len(b);
    if (la > 0 && lb > 0) cosine = dot(a, b) / (la * lb);
    cosine = std::clamp(cosine, -1.0, 1.0);
    return std::acos(cosine) * 180.0 / std::numbers::pi;
}

// --- triangles -------------------------------------------------------------------------------

double tri_edge_ratio(const V* p) {
    // Ratios are taken on squared lengths and rooted once: an equilateral triangle gives 1, and a
    // 3-4-5 triangle gives sqrt(25/9) = 5/3.
    const double a2 = len2(sub(p[1], p[0])), b2 = len2(sub(p[2], p[1])), c2 = len2(sub(p[0], p[2]));
    const double m2 = std::min({a2, b2, c2}), big2 = std::max({a2, b2, c2});
    if (m2 < kTiny) return kHuge;
    return clamp_huge(std::sqrt(big2 / m2));
}

// Longest edge times perimeter, over twice the area, times sqrt(3)/6. For side 1: sqrt(3)/6 · 1 ·
// 3 / (sqrt(3)/2) = 1.
double tri_aspect_ratio(const V* p) {
    const V a = sub(p[1], p[0]), b = sub(p[2], p[1]), c = sub(p[0], p[2]);
    const double a1 = len(a), b1 = len(b), c1 = len(c);
    const double hm = std::max({a1, b1, c1});
    const double denominator = len(cross(a, b));
    if (denominator < kTiny) return kHuge;
    return clamp_huge(kSqrt3 / 6.0 * hm * (a1 + b1 + c1) / denominator);
}

// Here the kTiny test is on the squared cross product. For side 1: 0.25 · 1 · 3 / (3/4) = 1.
double tri_radius_ratio(const V* p) {
    const V a = sub(p[1], p[0]), b = sub(p[2], p[1]), c = sub(p[0], p[2]);
    const double denominator = len2(cross(a, b));
    if (denominator < kTiny) return kHuge;
    const double a1 = len(a), b1 = len(b), c1 = len(c);
    return clamp_huge(0.25 * a1 * b1 * c1 * (a1 + b1 + c1) / denominator);
}

// The angle opposite the shortest (or longest) side, in degrees; 0 when a side has no length.
double tri_extreme_angle(const V* p, bool largest) {
    // s2 runs from node 0 to node 2, so each angle is taken between two edge vectors that both
    // point into, or both leave, the node opposite the chosen side; this is why s1 is negated for
    // node 1.
    const V s0 = sub(p[1], p[0]), s1 = sub(p[2], p[1]), s2 = sub(p[2], p[0]);
    const double l[3] = {len2(s0), len2(s1), len2(s2)};
    if (l[0] == 0.0 || l[1] == 0.0 || l[2] == 0.0) return 0.0;
    // Ties keep the lower index, because the comparison is strict.
    int side = 0;
    for (int k = 1; k < 3; ++k)
        if (largest ? l[k] > l[side] : l[k] < l[side]) side = k;
    const double angle = side == 0   ? degrees_between(s2, s1)
                         : side == 1 ? degrees_between(s0, s2)
                                     : degrees_between(s0, neg(s1));
    return clamp_huge(angle);
}

// For an equilateral triangle of side 1: (1 + 1 - 0.5) / ((sqrt(3)/2) · sqrt(3)) = 1.5 / 1.5 = 1.
// The value grows as the triangle flattens.
double tri_condition(const V* p) {
    const V v1 = sub(p[1], p[0]), v2 = sub(p[2], p[0]);
    const double area2 = len(cross(v1, v2));
    if (area2 == 0.0) return kHuge;
    return std::min((dot(v1, v1) + dot(v2, v2) - dot(v1, v2)) / (area2 * kSqrt3), kHuge);
}

// The cross product reduces to e0 × e1, twice the area. Scaled by 2/sqrt(3) over the largest
// product of two edge lengths, an equilateral triangle gives 1; tiny edges give 0, not kHuge.
double tri_scaled_jacobian(const V* p) {
    const V e0 = sub(p[1], p[0]), e1 = sub(p[2], p[0]), e2 = sub(p[2], p[1]);
    double jacobian = len(cross(sub(e1, e0), sub(e2, e0)));
    const double l0 = len(e0), l1 = len(e1), l2 = len(e2);
    const double most = std::max(l0 * l1, std::max(l1 * l2, l0 * l2));
    if (most < kTiny) return 0.0;
    jacobian *= 2.0 / kSqrt3;
    return clamp_huge(jacobian / most);
}

// The reciprocal of the condition, so equilateral gives 1. A degenerate triangle, whose condition
// is kHuge, gets 1e-30 rather than 0.
double tri_shape(const V* p) {
    const double condition = tri_condition(p);
    return clamp_huge(condition <= kTiny ? kHuge : 1.0 / condition);
}

// Twice the area, unsigned; collapsed quadrangles use it as their Jacobian.
double tri_area2(const V* p) { return len(cross(sub(p[1], p[0]), sub(p[2], p[0]))); }

// --- quadrangles -----------------------------------------------------------------------------

struct QuadFrame {
    // e[i] runs from node i to node (i + 1) mod 4.
    V e[4];
    double area[4];  // corner normals along the unit normal at the centre
};

// The normal at node i is the cross product of the two edges meeting there. Projecting it on the
// unit normal built from opposite-edge differences gives a signed corner area. A unit square has
// area 1 at every corner; a corner that turns the other way gives a negative one.
QuadFrame quad_frame(const V* p) {
    QuadFrame f;
    for (int i = 0; i < 4; ++i) f.e[i] = sub(p[(i + 1) % 4], p[i]);
    const V n[4] = {cross(f.e[3], f.e[0]), cross(f.e[0], f.e[1]), cross(f.e[1], f.e[2]), cross(f.e[2], f.e[3])};
    V centre = cross(sub(f.e[0], f.e[2]), sub(f.e[1], f.e[3]));
    normalize(centre);
    for (int i = 0; i < 4; ++i) f.area[i] = dot(centre, n[i]);
    return f;
}

// A quadrangle whose last two nodes coincide is measured as the triangle of its first three.
bool collapsed(const V* p) { return p[3].x == p[2].x && p[3].y == p[2].y && p[3].z == p[2].z; }

double quad_edge_ratio(const V* p) {
    const QuadFrame f = quad_frame(p);
    const double l[4] = {len2(f.e[0]), len2(f.e[1]), len2(f.e[2]), len2(f.e[3])};
    const double m2 = std::min({l[0], l[1], l[2], l[3]}), big2 = std::max({l[0], l[1], l[2], l[3]});
    if (m2 < kTiny) return kHuge;
    return clamp_huge(std::sqrt(big2 / m2));
}

// For a unit square: 1 · 4 / (1 + 1 + 1 + 1) = 1.
double quad_aspect_ratio(const V* p) {
    const QuadFrame f = quad_frame(p);
    const double a = len(f.e[0]), b = len(f.e[1]), c = len(f.e[2]), d = len(f.e[3]);
    const double hm = std::max({a, b, c, d});
    return clamp_huge(hm * (a + b + c + d) / (f.area[0] + f.area[1] + f.area[2] + f.area[3]));
}

// Longest of the edges and both diagonals, over the smallest unsigned corner area. For a unit
// square: sqrt(4 · 2) / (2 sqrt(2) · 1) = 1.
double quad_radius_ratio(const V* p) {
    const QuadFrame f = quad_frame(p);
    const double a2 = len2(f.e[0]), b2 = len2(f.e[1]), c2 = len2(f.e[2]), d2 = len2(f.e[3]);
    const double m2 = len2(sub(p[2], p[0])), n2 = len2(sub(p[3], p[1]));
    const double h2 = std::max({a2, b2, c2, d2, m2, n2});
    const double t = std::min({len(cross(f.e[3], f.e[0])), len(cross(f.e[0], f.e[1])), len(cross(f.e[1], f.e[2])),
                               len(cross(f.e[2], f.e[3]))});
    if (t < kTiny) return kHuge;
    return clamp_huge(1.0 / (2.0 * kSqrt2) * std::sqrt((a2 + b2 + c2 + d2) * h2) / t);
}

double quad_extreme_angle(const V* p, bool largest) {
    if (collapsed(p)) return tri_extreme_angle(p, largest);
    const QuadFrame f = quad_frame(p);
    const double l[4] = {len(f.e[0]), len(f.e[1]), len(f.e[2]), len(f.e[3])};
    // A zero-length edge gives the worst value in the direction asked: 0 for the largest angle and
    // 360 for the smallest.
    if (l[0] <= kTiny || l[1] <= kTiny || l[2] <= kTiny || l[3] <= kTiny) return largest ? 0.0 : 360.0;
    double lo = 360.0, hi = 0.0;
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        // Negating e[i] makes both vectors leave node j, so this is the interior angle at node j.
        const double angle = std::acos(-dot(f.e[i], f.e[j]) / (l[i] * l[j]));
        lo = std::min(angle, lo);
        hi = std::max(angle, hi);
    }
    if (!largest) return clamp_huge(lo * 180.0 / std::numbers::pi);
    hi = hi * 180.0 / std::numbers::pi;
    // A negative corner area takes the largest angle as its complement to 360.
    if (f.area[0] < 0 || f.area[1] < 0 || f.area[2] < 0 || f.area[3] < 0) hi = 360 - hi;
    return clamp_huge(hi);
}

// The two axes through the centre (each the sum of two opposite edges), from node 0.
void quad_axes(const V* p, V& x1, V& x2) {
    const V q1 = sub(p[1], p[0]), q2 = sub(p[2], p[0]), q3 = sub(p[3], p[0]);
    // x1 = (p1 - p0) + (p2 - p3) and x2 = (p2 - p1) + (p3 - p0). For a w × h rectangle these are
    // (2w, 0) and (0, 2h).
    x1 = sub(add(q1, q2), q3);
    x2 = sub(add(q2, q3), q1);
}

// Absolute cosine between the unit axes: 0 for a rectangle, rising towards 1 as the shape shears.
// A vanishing axis gives 0.
double quad_skew(const V* p) {
    V x1, x2;
    quad_axes(p, x1, x2);
    if (normalize(x1) < kTiny || normalize(x2) < kTiny) return 0.0;
    return std::min(std::fabs(dot(x1, x2)), kHuge);
}

// Cube of the smaller cosine between opposite corner normals, so a planar quadrangle with all
// corners turning the same way gives 1.
double quad_warpage(const V* p) {
    const QuadFrame f = quad_frame(p);
    V n[4] = {cross(f.e[3], f.e[0]), cross(f.e[0], f.e[1]), cross(f.e[1], f.e[2]), cross(f.e[2], f.e[3])};
    for (V& v : n)
        if (normalize(v) < kTiny) return kTiny;
    return clamp_huge(std::pow(std::min(dot(n[0], n[2]), dot(n[1], n[3])), 3));
}

// The least signed corner area, so one inverted corner makes it negative; a unit square gives 1.
double quad_jacobian(const V* p) {
    if (collapsed(p)) return tri_area2(p);
    const QuadFrame f = quad_frame(p);
    return clamp_huge(std::min(std::min(f.area[0], f.area[1]), std::min(f.area[2], f.area[3])));
}

double quad_scaled_jacobian(const V* p) {
    if (collapsed(p)) return tri_scaled_jacobian(p);
    const QuadFrame f = quad_frame(p);
    const double l[4] = {len(f.e[0]), len(f.e[1]), len(f.e[2]), len(f.e[3])};
    if (l[0] < kTiny || l[1] < kTiny || l[2] < kTiny || l[3] < kTiny) return 0.0;
    double lowest = kHuge;
    // Corner i's edges are e[i] leaving and e[(i + 3) % 4] entering. Its area over their lengths
    // is the sine of the corner angle, which is 1 at a right angle.
    for (int i = 0; i < 4; ++i) lowest = std::min(f.area[i] / (l[i] * l[(i + 3) % 4]), lowest);
    return clamp_huge(lowest);
}

double quad_shape(const V* p) {
    const QuadFrame f = quad_frame(p);
    const double l[4] = {len2(f.e[0]), len2(f.e[1]), len2(f.e[2]), len2(f.e[3])};
    if (l[0] <= kTiny || l[1] <= kTiny || l[2] <= kTiny || l[3] <= kTiny) return 0.0;
    double lowest = kHuge;
    // Corner area over the sum of its squared edge lengths, doubled afterwards. A unit-square
    // corner gives 2 · 1 / 2 = 1.
    for (int i = 0; i < 4; ++i) lowest = std::min(f.area[i] / (l[i] + l[(i + 3) % 4]), lowest);
    lowest *= 2;
    if (lowest < kTiny) lowest = 0;
    return clamp_huge(lowest);
}

double quad_condition(const V* p) {
    if (collapsed(p)) return tri_condition(p);
    const QuadFrame f = quad_frame(p);
    double highest = 0.0;
    for (int i = 0; i < 4; ++i) {
        // xi and eta point from node i towards its next and previous nodes. For a unit square,
        // each corner gives (1 + 1) / 1 = 2, which is halved to 1 at the end.
        const V xi = sub(p[i], p[(i + 1) % 4]), eta = sub(p[i], p[(i + 3) % 4]);
        // A corner area under kHuge's small partner kTiny, including a negative one, makes the
        // whole element kHuge.
        const double c = f.area[i] < kTiny ? kHuge : (dot(xi, xi) + dot(eta, eta)) / f.area[i];
        highest = std::max(highest, c);
    }
    if (highest >= kHuge) return kHuge;
    return highest / 2.0;
}

// --- tetrahedra ------------------------------------------------------------------------------

double tet_edge_ratio(const V* p) {
    // The six edges; all are equal for a regular tetrahedron, which gives 1.
    const double l[6] = {len2(sub(p[1], p[0])), len2(sub(p[2], p[1])), len2(sub(p[0], p[2])),
                         len2(sub(p[3], p[0])), len2(sub(p[3], p[1])), len2(sub(p[3], p[2]))};
    const double m2 = *std::min_element(l, l + 6), big2 = *std::max_element(l, l + 6);
    if (m2 < kTiny) return kHuge;
    return std::min(std::sqrt(big2 / m2), kHuge);
}

// det((p3 - p0), (p0 - p2) x (p1 - p0)): six times the signed volume.
double tet_jacobian(const V* p) { return dot(sub(p[3], p[0]), cross(sub(p[0], p[2]), sub(p[1], p[0]))); }

double tet_scaled_jacobian(const V* p) { return quality_formula::tet4_scaled_jacobian(p[0], p[1], p[2], p[3]); }

double tet_radius_ratio(const V* p) {
    const V s0 = sub(p[1], p[0]), s1 = sub(p[2], p[1]), s2 = sub(p[0], p[2]);
    const V s3 = sub(p[3], p[0]), s4 = sub(p[3], p[1]);
    const V numerator =
        add(add(mul(len2(s3), cross(s2, s0)), mul(len2(s2), cross(s3, s0))), mul(len2(s0), cross(s3, s2)));
    const double areas = (len(cross(s2, s0)) + len(cross(s3, s0)) + len(cross(s4, s1)) + len(cross(s3, s2))) * 0.5;
    // Signed volume. The return uses its square, so an inverted tetrahedron scores as its mirror
    // image does.
    const double volume = dot(s3, cross(s0, sub(p[2], p[0]))) / 6.0;
    if (std::fabs(volume) < kTiny) return kHuge;
    return std::min(len(numerator) * areas / (108 * volume * volume), kHuge);
}

double tet_aspect_ratio(const V* p) {
    const V ab = sub(p[1], p[0]), ac = sub(p[2], p[0]), ad = sub(p[3], p[0]);
    const double det = dot(ab, cross(ac, ad));
    if (std::fabs(det) < kTiny) return kHuge;
    const V bc = sub(p[2], p[1]), bd = sub(p[3], p[1]), cd = sub(p[3], p[2]);
    const double hm = std::sqrt(std::max({len2(ab), len2(bc), len2(ac), len2(ad), len2(bd), len2(cd)}));
    // Each term is twice a face's area. For a regular tetrahedron of edge 1: (sqrt(6)/12) · 1 · 2
    // sqrt(3) / (1/sqrt(2)) = 1.
    const double faces = len(cross(ab, bc)) + len(cross(ab, ad)) + len(cross(ac, ad)) + len(cross(bc, cd));
    return std::min(kSqrt6 / 12.0 * hm * faces / std::fabs(det), kHuge);
}

double tet_min_angle(const V* p) {
    const V ab = sub(p[1], p[0]), ad = sub(p[3], p[0]), bc = sub(p[2], p[1]), cd = sub(p[3], p[2]);
    // The four face normals, each the cross product of two of that face's edges. The result is the
    // least angle between any two of them as oriented here, converted with kDegrees.
    const V abc = cross(ab, bc), abd = cross(ab, ad), acd = cross(ad, cd), bcd = cross(bc, cd);
    const double a = len(abc), b = len(abd), c = len(acd), d = len(bcd);
    const double angles[6] = {std::acos(dot(abc, abd) / (a * b)), std::acos(dot(abc, acd) / (a * c)),
                              std::acos(dot(abc, bcd) / (a * d)), std::acos(dot(abd, acd) / (b * c)),
                              std::acos(dot(abd, bcd) / (b * d)), std::acos(dot(acd, bcd) / (c * d))};
    double lowest = angles[0];
    for (double x : angles) lowest = lowest < x ? lowest : x;
    return std::min(lowest * kDegrees, kHuge);
}

double tet_shape(const V* p) {
    const V e0 = sub(p[1], p[0]), e2 = sub(p[0], p[2]), e3 = sub(p[3], p[0]);
    const double jacobian = dot(e3, cross(e2, e0));
    // This is the same quantity as tet_jacobian, so a flat or inverted tetrahedron scores 0.
    if (jacobian < kTiny) return 0.0;
    const double num = 3 * std::pow(kSqrt2 * jacobian, 2.0 / 3.0);
    const double den =
        1.5 * (dot(e0, e0) + dot(e2, e2) + dot(e3, e3)) - (dot(e0, neg(e2)) + dot(neg(e2), e3) + dot(e3, e0));
    if (den < kTiny) return 0.0;
    return std::min(std::max(num / den, 0.0), kHuge);
}

double tet_condition(const V* p) {
    // c1 to c3 are combinations of three edges from node 0. The result is sqrt(sum of squares ·
    // sum of squared cross products) / (3 det); a det within kTiny of zero gives kHuge, and the
    // sign of det is kept.
    const V s0 = sub(p[1], p[0]), s2 = sub(p[0], p[2]), s3 = sub(p[3], p[0]);
    const V c1 = s0;
    const V c2 = mul(1.0 / kSqrt3, sub(mul(-2.0, s2), s0));
    const V c3 = mul(1.0 / kSqrt6, sub(add(mul(3.0, s3), s2), s0));
    const double term1 = dot(c1, c1) + dot(c2, c2) + dot(c3, c3);
    const double term2 = len2(cross(c1, c2)) + len2(cross(c2, c3)) + len2(cross(c1, c3));
    const double det = dot(c1, cross(c2, c3));
    if (std::fabs(det) <= kTiny) return kHuge;
    return std::sqrt(term1 * term2) / (3.0 * det);
}

double tet_aspect_frobenius(const V& a, const V& b, const V& c, const V& d) {
    const V u = sub(b, a), v = sub(c, a), w = sub(d, a);
    // The determinant is squared before the cube root, so orientation does not change the
    // denominator 3 (2 det²)^(1/3).
    double den = dot(u, cross(v, w));
    den *= den;
    den *= 2.0;
    den = 3.0 * std::pow(den, 1.0 / 3.0);
    if (den < kTiny) return kHuge;
    const double num = 1.5 * (dot(u, u) + dot(v, v) + dot(w, w)) - dot(v, u) - dot(w, u) - dot(w, v);
    return std::min(num / den, kHuge);
}

// --- hexahedra -------------------------------------------------------------------------------

// Edges of a corner: to the next node along each axis of the reference cube, turning so that a
// well-shaped cell has positive determinants.
constexpr int kHexCorner[8][4] = {{0, 1, 3, 4}, {1, 2, 0, 5}, {2, 3, 1, 6}, {3, 0, 2, 7},
                                  {4, 7, 5, 0}, {5, 4, 6, 1}, {6, 5, 7, 2}, {7, 6, 4, 3}};

void hex_corner(const V* p, int k, V& a, V& b, V& c) {
    // The triple product a · (b × c) of these corner edges is the per-corner value used by the
    // Jacobian, shape and condition.
    const int* r = kHexCorner[k];
    a = sub(p[r[1]], p[r[0]]);
    b = sub(p[r[2]], p[r[0]]);
    c = sub(p[r[3]], p[r[0]]);
}

// The three axes through the centre: the sum of the four edges along each, from node 0.
void hex_axes(const V* p, V& x, V& y, V& z) {
    V q[8];
    for (int i = 0; i < 8; ++i) q[i] = sub(p[i], p[0]);
    // x sums the nodes on one side and subtracts those on the other, with node 0 as the origin. A
    // unit cube in make order gives (4, 0, 0), and likewise y and z.
    x = sub(add(add(add(q[1], q[2]), q[5]), q[6]), add(add(q[3], q[4]), q[7]));
    y = sub(add(add(add(q[2], q[3]), q[6]), q[7]), add(add(q[1], q[4]), q[5]));
    z = sub(add(add(add(q[4], q[5]), q[6]), q[7]), add(add(q[1], q[2]), q[3]));
}

// VTK's quirk: the longest of the first six edges (both rings' first three, in make order) over the
// shortest of all twelve.
double hex_edge_ratio(const V* p) {
    constexpr int kEdges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                   {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (int e = 0; e < 12; ++e) {
        const double l = len2(sub(p[kEdges[e][1]], p[kEdges[e][0]]));
        lo = std::min(lo, l);
        // hi reads kEdges entries 0 to 5: the four edges of the first ring and the first two of
        // the second.
        if (e < 6) hi = std::max(hi, l);
    }
    if (lo < kTiny) return kHuge;
    return clamp_huge(std::sqrt(hi / lo));
}

double hex_skew(const V* p) {
    V x, y, z;
    hex_axes(p, x, y, z);
    // Largest absolute cosine between the unit axes, 0 for a box. Unlike quad_skew, a vanishing
    // axis gives kHuge here, not 0.
    if (normalize(x) <= kTiny || normalize(y) <= kTiny || normalize(z) <= kTiny) return kHuge;
    return clamp_huge(std::max({std::fabs(dot(x, y)), std::fabs(dot(x, z)), std::fabs(dot(y, z))}));
}

double hex_jacobian(const V* p) {
    V a, b, c;
    hex_axes(p, a, b, c);
    // Each axis is four times an edge, and 4³ = 64, so the centre value matches a corner's. For a
    // unit cube every term is 1, giving 1.
    double lowest = dot(a, cross(b, c)) / 64.0;
    for (int k = 0; k < 8; ++k) {
        hex_corner(p, k, a, b, c);
        lowest = std::min(lowest, dot(a, cross(b, c)));
    }
    return clamp_huge(lowest);
}

double hex_scaled_jacobian(const V* p) {
    return quality_formula::hex8_scaled_jacobian(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
}

double hex_shape(const V* p) {
    double lowest = kHuge;
    V a, b, c;
    for (int k = 0; k < 8; ++k) {
        hex_corner(p, k, a, b, c);
        const double det = dot(a, cross(b, c));
        if (det <= kTiny) return 0.0;
        // 3 det^(2/3) over the sum of squared corner-edge lengths, so a unit cube corner gives 3 ·
        // 1 / 3 = 1.
        lowest = std::min(lowest, 3.0 * std::pow(det, 2.0 / 3.0) / (len2(a) + len2(b) + len2(c)));
    }
    if (lowest < kTiny) return 0.0;
    return clamp_huge(lowest);
}

// With unit orthogonal edges this gives sqrt(3 · 3) / 1 = 3, hence hex_condition divides by 3. A
// non-positive det gives kHuge.
double corner_condition(const V& a, const V& b, const V& c) {
    const double det = dot(a, cross(b, c));
    if (det <= kTiny) return kHuge;
    const double term1 = dot(a, a) + dot(b, b) + dot(c, c);
    const double term2 = len2(cross(a, b)) + len2(cross(b, c)) + len2(cross(c, a));
    return std::sqrt(term1 * term2) / det;
}

double hex_condition(const V* p) {
    double highest = 0.0;
    V a, b, c;
    for (int k = 0; k < 8; ++k) {
        hex_corner(p, k, a, b, c);
        highest = std::max(highest, corner_condition(a, b, c));
    }
    if (highest >= kHuge) return kHuge;
    return highest / 3.0;
}

// --- wedges ----------------------------------------------------------------------------------

// Corner k: its node, the next node of its triangle, its node across, the other of its triangle.
constexpr int kWedgeCorner[6][4] = {{0, 1, 3, 2}, {1, 2, 4, 0}, {2, 0, 5, 1}, {3, 0, 4, 5}, {4, 1, 5, 3}, {5, 3, 4, 2}};

void wedge_corner(const V* p, int k, V& v1, V& v2, V& v3) {
    const int* r = kWedgeCorner[k];
    // v1 goes to the next node of the corner's triangle, v2 across to the other triangle, and v3
    // to the rest of its own triangle; the callers take v2 · (v1 × v3).
    v1 = sub(p[r[1]], p[r[0]]);
    v2 = sub(p[r[2]], p[r[0]]);
    v3 = sub(p[r[3]], p[r[0]]);
}

double wedge_edge_ratio(const V* p) {
    constexpr int kEdges[9][2] = {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {0, 3}, {1, 4}, {2, 5}};
    // lo and hi start from edge {0,1}, which the loop visits again. A zero edge makes hi/lo either
    // NaN, which becomes kHuge, or infinite, which the final min caps.
    double lo = len2(sub(p[1], p[0])), hi = lo;
    for (const auto& e : kEdges) {
        const double l = len2(sub(p[e[1]], p[e[0]]));
        if (hi <= l) hi = l;
        if (l <= lo) lo = l;
    }
    const double r = std::sqrt(hi / lo);
    if (std::isnan(r)) return kHuge;
    if (r < 1.0) return 1.0;
    return std::min(r, kHuge);
}

double wedge_jacobian(const V* p) {
    double lowest = 0.0;
    V v1, v2, v3;
    for (int k = 0; k < 6; ++k) {
        wedge_corner(p, k, v1, v2, v3);
        const double j = dot(v2, cross(v1, v3));
        // Seeded from corner 0's value rather than 0, so a well-shaped wedge reports its least
        // positive value. It is not scaled.
        lowest = k == 0 ? j : std::min(j, lowest);
    }
    return clamp_huge(lowest);
}

double wedge_scaled_jacobian(const V* p) {
    double lowest = 0.0;
    V v1, v2, v3;
    for (int k = 0; k < 6; ++k) {
        wedge_corner(p, k, v1, v2, v3);
        // Triple product over the product of the three edge lengths. A right wedge with unit
        // equilateral triangles and height 1 gives sqrt(3)/2, and the scaling by 2/sqrt(3) turns
        // that into 1.
        const double j = dot(v2, cross(v1, v3)) / std::sqrt(len2(v1) * len2(v2) * len2(v3));
        lowest = k == 0 ? j : std::min(j, lowest);
    }
    lowest *= 2 / std::sqrt(3.0);
    return clamp_huge(lowest);
}

double wedge_shape(const V* p) {
    double lowest = 1.0;
    V v1, v2, v3;
    for (int k = 0; k < 6; ++k) {
        wedge_corner(p, k, v1, v2, v3);
        const double j = dot(v2, cross(v1, v3));
        // The negated test also catches NaN, so a NaN or non-positive corner scores 0.
        if (!(j > kTiny)) return 0.0;
        // For the right wedge with unit edges, 2j/sqrt(3) = 1, which gives 3 · 1 / 3 = 1.
        const double shape = 3 * std::pow(j * 2.0 / std::sqrt(3.0), 2.0 / 3.0) / (len2(v1) + len2(v2) + len2(v3));
        lowest = std::min(shape, lowest);
    }
    return lowest < kTiny ? 0.0 : lowest;
}

double wedge_condition(const V* p) {
    constexpr int kTets[6][4] = {{0, 1, 2, 3}, {1, 2, 0, 4}, {2, 0, 1, 5}, {3, 5, 4, 0}, {4, 3, 5, 1}, {5, 4, 3, 2}};
    double highest = -std::numeric_limits<double>::infinity();
    // One tetrahedron per node, measured by tet_aspect_frobenius. The worst is divided by 1.16477
    // and then raised to at least 1.
    for (const auto& t : kTets) highest = std::max(highest, tet_aspect_frobenius(p[t[0]], p[t[1]], p[t[2]], p[t[3]]));
    if (highest >= kHuge) return kHuge;
    return std::max(highest / 1.16477, 1.0);
}

// --- pyramids --------------------------------------------------------------------------------

constexpr int kPyraTets[4][4] = {{0, 1, 2, 4}, {0, 2, 3, 4}, {0, 1, 3, 4}, {1, 2, 3, 4}};

// Least signed value over four tetrahedra that all include the apex, node 4. Two split the base
// along diagonal 0-2 and two along 1-3. The result is not clamped.
double pyra_jacobian(const V* p) {
    double j[4];
    for (int t = 0; t < 4; ++t) {
        const V q[4] = {p[kPyraTets[t][0]], p[kPyraTets[t][1]], p[kPyraTets[t][2]], p[kPyraTets[t][3]]};
        j[t] = tet_jacobian(q);
    }
    return std::min(std::min(j[0], j[1]), std::min(j[2], j[3]));
}

// The tetrahedra's least scaled Jacobian, rescaled so that the pyramid of equal edges has 1; a
// pyramid with an inverted part gets 0.
double pyra_scaled_jacobian(const V* p) {
    double lowest = std::numeric_limits<double>::infinity();
    for (const auto& t : kPyraTets) {
        const V q[4] = {p[t[0]], p[t[1]], p[t[2]], p[t[3]]};
        // fmin skips a NaN from one tetrahedron as long as the running value is a number.
        lowest = std::fmin(lowest, tet_scaled_jacobian(q));
    }
    if (lowest <= 0.0) return 0.0;
    const double j = lowest * 2.0 / kSqrt2;
    // Values past 1 are folded back, so 1.2 gives 0.8 and a departure from 1 on either side scores
    // below 1.
    return j < 1.0 ? j : 1.0 - (j - 1.0);
}

double pyra_shape(const V* p) {
    // Starts from the shape of the base, nodes 0 to 3; a base scoring 0 ends the measure.
    const double base = quad_shape(p);
    if (base == 0.0) return 0.0;
    const V centroid = mul(0.25, add(add(add(p[0], p[1]), p[2]), p[3]));
    const V normal = cross(sub(p[1], p[0]), sub(p[3], p[0]));
    const V up = sub(p[4], centroid);
    // Signed height of the apex along the base normal from edges 0-1 and 0-3. The cosine tells how
    // nearly the apex stands over the base centroid.
    double distance = dot(up, normal) / len(normal);
    const double cosine = distance / len(up);
    if (distance <= 0 || cosine <= 0.0) return 0.0;
    // Its longest edge, as VTK reads it: the first two base edges enter by their shorter one.
    const double l[8] = {len2(sub(p[1], p[0])), len2(sub(p[2], p[1])), len2(sub(p[3], p[2])), len2(sub(p[0], p[3])),
                         len2(sub(p[4], p[0])), len2(sub(p[4], p[1])), len2(sub(p[4], p[2])), len2(sub(p[4], p[3]))};
    double longest = std::fmin(l[0], l[1]);
    for (int i = 2; i < 8; ++i) longest = std::fmax(longest, l[i]);
    longest = std::sqrt(longest) * (kSqrt2 / 2.0);
    // Folded so the ratio never exceeds 1: a distance of 2 against 1 gives 0.5, and so does 1
    // against 2.
    distance = distance < longest ? distance / longest : longest / distance;
    return base * cosine * distance;
}

// --- the table ----------------------------------------------------------------------------------

using Metric = double (*)(const V*);

// One function per supported type. nullptr marks a type the metric does not cover, which metric_of
// turns into an Error.
struct MetricRow {
    const char* name;
    Metric tri, quad, tet, hex, wedge, pyra;
};

// These wrappers give the shared extreme-angle functions the one-argument Metric signature that
// the table needs.
double tri_min_angle(const V* p) { return tri_extreme_angle(p, false); }
double tri_max_angle(const V* p) { return tri_extreme_angle(p, true); }
double quad_min_angle(const V* p) { return quad_extreme_angle(p, false); }
double quad_max_angle(const V* p) { return quad_extreme_angle(p, true); }

// Acceptable ranges (VTK's): aspect_ratio [1, 1.3] (TRI3, QUAD4), [1, 3] (TET4); radius_ratio [1,
// 3]; edge_ratio [1, 1.3]; min_angle [30, 60] (TRI3), [45, 90] (QUAD4), [40, 70.5] (TET4, dihedral);
// max_angle [60, 90] / [90, 135]; skew [0, 0.5]; scaled_jacobian [0.5, 1] ([0.3, 1] for TRI3 and
// TET4); shape [0.25, 1] ([0.2, 1] TET4, [0.3, 1] HEX8 and WEDGE6); warpage [0.9, 1]; condition
// [1, 1.3] (TRI3), [1, 4] (QUAD4), [1, 3] (TET4), [1, 8] (HEX8); jacobian has none (a length,
// area or volume scale).
constexpr MetricRow kMetrics[] = {
    {"aspect_ratio", tri_aspect_ratio, quad_aspect_ratio, tet_aspect_ratio, nullptr, nullptr, nullptr},
    {"condition", tri_condition, quad_condition, tet_condition, hex_condition, wedge_condition, nullptr},
    {"edge_ratio", tri_edge_ratio, quad_edge_ratio, tet_edge_ratio, hex_edge_ratio, wedge_edge_ratio, nullptr},
    {"jacobian", nullptr, quad_jacobian, tet_jacobian, hex_jacobian, wedge_jacobian, pyra_jacobian},
    {"max_angle", tri_max_angle, quad_max_angle, nullptr, nullptr, nullptr, nullptr},
    {"min_angle", tri_min_angle, quad_min_angle, tet_min_angle, nullptr, nullptr, nullptr},
    {"radius_ratio", tri_radius_ratio, quad_radius_ratio, tet_radius_ratio, nullptr, nullptr, nullptr},
    {"scaled_jacobian", tri_scaled_jacobian, quad_scaled_jacobian, tet_scaled_jacobian, hex_scaled_jacobian,
     wedge_scaled_jacobian, pyra_scaled_jacobian},
    {"shape", tri_shape, quad_shape, tet_shape, hex_shape, wedge_shape, pyra_shape},
    {"skew", nullptr, quad_skew, nullptr, hex_skew, nullptr, nullptr},
    {"warpage", nullptr, quad_warpage, nullptr, nullptr, nullptr, nullptr},
};

// Exact, case-sensitive linear search; the error lists every name in table order.
const MetricRow& metric_row(std::string_view name) {
    for (const MetricRow& r : kMetrics)
        if (name == r.name) return r;
    throw Error("unknown quality metric \"" + std::string(name) + "\": the metrics are " + quality_metric_names());
}

// Only these six types have columns. Any other type is refused just like a nullptr entry.
Metric metric_of(const MetricRow& row, ElementType type) {
    Metric m = nullptr;
    switch (type) {
        case ElementType::TRI3: m = row.tri; break;
        case ElementType::QUAD4: m = row.quad; break;
        case ElementType::TET4: m = row.tet; break;
        case ElementType::HEX8: m = row.hex; break;
        case ElementType::WEDGE6: m = row.wedge; break;
        case ElementType::PYRA5: m = row.pyra; break;
        default: break;
    }
    if (!m)
        throw Error("the quality metric " + std::string(row.name) + " is not defined for " +
                    std::string(name_of(type)) + " elements");
    return m;
}

// Elements per parallel_for chunk.
constexpr std::size_t kGrain = 16384;

ArrayF64 quality_block(const ElementBlockBase& b, const ArrayF64& coords, Metric metric, std::size_t space) {
    const ElementType t = b.cell_type;
    const std::size_t n = b.len();
    // Only the first k nodes of each element are read; a shorter list raises through
    // throw_short_node_list.
    const std::size_t k = cell_row(t).nodes;
    // Volume types need z. Surface types in a 2-D mesh are measured in the z = 0 plane.
    if (space == 2 && dimension_of(t) == Dimension::D3)
        throw Error("the quality of " + std::string(name_of(t)) + " elements needs 3-D points, the mesh's have 2");
    // Left uninitialised, because each index is written exactly once, by the fast path or by one
    // chunk.
    ArrayF64 out = ArrayF64::uninit({n});
    double* o = out.data_mut();
    // The scaled Jacobians of the large volume blocks run in the measure's lanes.
    if ((metric == tet_scaled_jacobian || metric == hex_scaled_jacobian) && b.connectivity.is_regular() &&
        fill_scaled_jacobian(t, b.connectivity.regular_array(), coords, o))
        return out;
    const NodePoints pts(coords);
    parallel_for(n, kGrain, [&](std::size_t begin, std::size_t end) {
        V p[8];
        // Eight points cover the most nodes any type here has, eight for HEX8.
        for (std::size_t i = begin; i < end; ++i) {
            const auto nodes = b.connectivity.nodes(i);
            if (nodes.size() < k) throw_short_node_list(t, nodes.size(), k);
            bool finite = true;
            for (std::size_t j = 0; j < k; ++j) {
                const double* r = pts.row(nodes[j], space);
                p[j] = {r[0], r[1], space == 3 ? r[2] : 0.0};
                // A non-finite coordinate at any node makes the element NaN without calling the
                // metric.
                finite = finite && std::isfinite(p[j].x) && std::isfinite(p[j].y) && std::isfinite(p[j].z);
            }
            // Bad coordinates give NaN, where VTK's bounds would make a number of them.
            o[i] = finite ? metric(p) : std::numeric_limits<double>::quiet_NaN();
        }
    });
    return out;
}

}  // namespace

// Names joined with ", " in table order.
std::string quality_metric_names() {
    std::string s;
    for (const MetricRow& r : kMetrics) {
        if (!s.empty()) s += ", ";
        s += r.name;
    }
    return s;
}

MeasureMap quality(const UMeshBase& mesh, std::string_view metric) {
    const MetricRow& row = metric_row(metric);
    // Only blocks in the dimension of the greatest element type are measured; lower-dimension
    // blocks are left out of the result.
    auto top = mesh.max_element_type();
    if (!top) throw Error("cannot measure the quality of a mesh without element blocks");
    const Dimension dim = dimension_of(*top);
    // A coordinate array with fewer than two axes gives space 0, which is refused below.
    const std::size_t space = mesh.coords.ndim() < 2 ? 0 : mesh.coords.extent(1);
    // Every type is checked before any is computed, so that a refusal costs nothing.
    std::vector<std::pair<ElementType, Metric>> todo;
    for (const auto& [t, b] : mesh.element_blocks)
        if (dimension_of(t) == dim) todo.emplace_back(t, metric_of(row, t));
    // Checked after the types, so an unknown or unsupported metric is reported first.
    if (space != 2 && space != 3)
        throw Error("the quality of elements needs 2-D or 3-D points, the mesh's have " + std::to_string(space) +
                    " coordinates");
    MeasureMap result;
    for (const auto& [t, m] : todo) result.emplace(t, quality_block(mesh.block(t), mesh.coords, m, space));
    return result;
}

void quality_update(UMeshBase& mesh, std::string_view metric) {
    FieldBase field = FieldBase::new_(quality(mesh, metric));
    // The field is stored under the metric's own name, for example "shape".
    mesh.update_field(std::string(metric), field);
}

}  // namespace zentrel
