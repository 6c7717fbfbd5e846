/*
 * Measures higher-order cells (lengths, areas, volumes) by Gauss quadrature of the map that
 * interpolates their nodes. For each listed type a Rule is built once, when rules() is first
 * called. Each Rule holds the reference node positions taken from the cell table and a monomial
 * interpolation space. It inverts the matrix of space functions evaluated at the nodes to get
 * shape-function coefficients, then tabulates the shape-function derivatives at every quadrature
 * point. isoparametric_measure takes the exact rule or the higher-order root rule and assembles
 * the Jacobian from node coordinates taken relative to the first node. It sums weight times
 * determinant, tangent length or normal length. PYRA13 reuses the HEX20 basis through a gather
 * table that repeats the apex.
 */
#include "zentrel/element_traits/isoparametric.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "zentrel/element_traits/cell_table.hpp"
#include "zentrel/element_traits/measure.hpp"
#include "zentrel/mesh/error.hpp"

namespace zentrel {

namespace {

// Size of the per-call coordinate buffer in isoparametric_measure, which must hold the longest
// node list a rule reads (HEX27 reads 27).
constexpr std::size_t kMaxNodes = 27;

// Points per direction. Jacobian determinants of every map here have degree at most 5 in each
// reference direction (the collapsed rules of simplices add up to 2), which 4 Gauss points
// integrate exactly. Square roots of lengths and areas converge geometrically for cells that are
// not nearly folded: 24 and 16 points per direction hold the relative error of moderately curved
// cells far below 1e-12.
constexpr std::size_t kExactPoints = 4;
// Root rule for one-dimensional types in a 2-D or 3-D space: 24 points on the segment.
constexpr std::size_t kLinePoints = 24;
// Root rule for two-dimensional types in 3-D: 16 per direction, so 256 points on the quadrangle
// and likewise on the collapsed triangle.
constexpr std::size_t kSurfacePoints = 16;

// Gauss-Legendre points and weights on [0, 1], by Newton's iteration on the Legendre polynomial.
void gauss_legendre(std::size_t n, std::vector<double>& x, std::vector<double>& w) {
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Initial guess for the i-th root of P_n on [-1, 1], with i = 0 nearest +1, refined below
        // by Newton's method.
        double z = std::cos(std::numbers::pi * (double(i) + 0.75) / (double(n) + 0.5));
        double dp = 0.0;
        for (int iter = 0; iter < 100; ++iter) {
            double p0 = 1.0, p1 = z;
            // Three-term recurrence: afterwards p1 is P_n(z) and p0 is P_{n-1}(z); for n = 1 the
            // loop does not run, leaving p1 = z and p0 = 1.
            for (std::size_t k = 2; k <= n; ++k) {
                double p2 = ((2.0 * double(k) - 1.0) * z * p1 - (double(k) - 1.0) * p0) / double(k);
                p0 = p1;
                p1 = p2;
            }
            // P_n'(z) from P_n and P_{n-1}; it is kept after the loop because the weight needs it
            // at the converged root.
            dp = double(n) * (z * p1 - p0) / (z * z - 1.0);
            double step = p1 / dp;
            z -= step;
            // Stops once the Newton step falls below 1e-16, or after 100 iterations whatever the
            // step.
            if (std::fabs(step) < 1e-16) break;
        }
        // Maps [-1, 1] onto [0, 1] as (1 - z)/2, so the root nearest +1 becomes the smallest x and
        // the points come out increasing.
        x[i] = 0.5 * (1.0 - z);
        // The usual weight 2/((1 - z²)P'²) halved for an interval of length 1, so the weights sum
        // to 1. Example n = 1: z ≈ 0, dp = 1, giving x = 0.5 and w = 1.
        w[i] = 1.0 / ((1.0 - z * z) * dp * dp);
    }
}

struct RefPoint {
    // Components beyond the shape's dimension stay 0.
    double c[3] = {0, 0, 0};
};

// Corners of each shape on its reference cell, in our (VTK's linear) corner order.
std::vector<RefPoint> corners_of_shape(CellShape s) {
    switch (s) {
        case CellShape::Segment: return {{{0, 0, 0}}, {{1, 0, 0}}};
        case CellShape::Triangle: return {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}};
        case CellShape::Quadrangle: return {{{0, 0, 0}}, {{1, 0, 0}}, {{1, 1, 0}}, {{0, 1, 0}}};
        case CellShape::Tetrahedron: return {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}};
        // Wedge: the triangle at t = 0, then the same triangle at t = 1.
        case CellShape::Wedge: return {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}, {{1, 0, 1}}, {{0, 1, 1}}};
        case CellShape::Hexahedron:
            return {{{0, 0, 0}}, {{1, 0, 0}}, {{1, 1, 0}}, {{0, 1, 0}},
                    {{0, 0, 1}}, {{1, 0, 1}}, {{1, 1, 1}}, {{0, 1, 1}}};
        default: throw Error("no reference cell for this shape");
    }
}

// Mean of the corners listed in `which`. Example: the four corners of the unit square give (0.5,
// 0.5, 0).
RefPoint average(const std::vector<RefPoint>& corners, const std::uint8_t* which, std::size_t count) {
    RefPoint p;
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < 3; ++k) p.c[k] += corners[which[i]].c[k] / double(count);
    return p;
}

// Every node of a type on its reference cell, from the cell table's layout: corners, the nodes of
// each edge of the shape's edge table (evenly spaced from its first corner), one node on each
// quadrangular face of its face table, then the centre.
std::vector<RefPoint> reference_nodes(ElementType type) {
    const CellRow& row = cell_row(type);
    const ShapeRow& shape = shape_row(row.shape);
    const std::vector<RefPoint> corners = corners_of_shape(row.shape);
    std::vector<RefPoint> nodes = corners;
    const std::size_t dim = static_cast<std::size_t>(shape.dim);
    if (row.edge_nodes) {
        static constexpr std::uint8_t kSegment[] = {0, 1};
        // A segment has its single edge 0 -> 1 given here. Other shapes take group 0 of
        // codimension dim - 1, whose rows list two corners per edge.
        const std::uint8_t* edges = dim == 1 ? kSegment : shape.codim[dim - 1].group[0].rows;
        const std::size_t count = dim == 1 ? 1 : shape.codim[dim - 1].group[0].count;
        for (std::size_t e = 0; e < count; ++e)
            for (std::size_t k = 1; k <= row.edge_nodes; ++k) {
                // Evenly spaced along the edge: one edge node gives t = 0.5, two give t = 1/3 and
                // 2/3.
                const double t = double(k) / double(row.edge_nodes + 1);
                const RefPoint& a = corners[edges[2 * e]];
                const RefPoint& b = corners[edges[2 * e + 1]];
                RefPoint p;
                for (std::size_t c = 0; c < 3; ++c) p.c[c] = a.c[c] + t * (b.c[c] - a.c[c]);
                nodes.push_back(p);
            }
    }
    if (row.quad_face_nodes)
        for (std::size_t g = 0; g < shape.codim[1].size; ++g) {
            const CornerGroup& faces = shape.codim[1].group[g];
            if (faces.shape != CellShape::Quadrangle) continue;
            for (std::size_t f = 0; f < faces.count; ++f) nodes.push_back(average(corners, faces.rows + 4 * f, 4));
        }
    if (row.centre) {
        // The centre is the mean of all corners, for example (0.5, 0.5, 0.5) on the hexahedron.
        std::vector<std::uint8_t> all(corners.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
        nodes.push_back(average(corners, all.data(), all.size()));
    }
    // The layout built here must match the node count of the cell table, or the interpolation
    // below would pair the wrong points.
    if (nodes.size() != row.nodes) throw Error("reference nodes disagree with the cell table");
    return nodes;
}

// A function of the interpolation space: a monomial, or (the cubic bubble's part of TRI7) the sum
// of two.
struct SpaceFn {
    // exp[t] holds the exponents of u, v and w in term t, and only the first `terms` entries are
    // used.
    std::array<std::array<std::uint8_t, 3>, 2> exp{};
    std::size_t terms = 1;
};

std::vector<SpaceFn> interpolation_space(ElementType type) {
    std::vector<SpaceFn> fns;
    auto add = [&](std::size_t a, std::size_t b, std::size_t c) {
        SpaceFn f;
        f.exp[0] = {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c)};
        fns.push_back(f);
    };
    using ET = ElementType;
    // Enumerates exponents 0..3 with a varying fastest; this order fixes the column of each
    // function in the matrix that make_rule inverts.
    for (std::size_t c = 0; c <= 3; ++c)
        for (std::size_t b = 0; b <= 3; ++b)
            for (std::size_t a = 0; a <= 3; ++a) {
                // Number of variables squared. HEX20 allows at most one, giving 8 functions with
                // no square plus 3 × 4 with one square, 20 in all.
                const std::size_t twos = (a == 2) + (b == 2) + (c == 2);
                bool in = false;
                switch (type) {
                    case ET::SEG3: in = b == 0 && c == 0 && a <= 2; break;
                    case ET::SEG4: in = b == 0 && c == 0; break;
                    case ET::QUAD4: in = c == 0 && a <= 1 && b <= 1; break;
                    case ET::TRI6:
                    case ET::TRI7: in = c == 0 && a + b <= 2; break;
                    // The nine biquadratic monomials less u²v², so 8 functions for 8 nodes.
                    case ET::QUAD8: in = c == 0 && a <= 2 && b <= 2 && !(a == 2 && b == 2); break;
                    case ET::QUAD9: in = c == 0 && a <= 2 && b <= 2; break;
                    case ET::TET10: in = a + b + c <= 2; break;
                    case ET::HEX20: in = a <= 2 && b <= 2 && c <= 2 && twos <= 1; break;
                    case ET::HEX27: in = a <= 2 && b <= 2 && c <= 2; break;
                    // 6 quadratic triangle monomials times c in {0, 1} make 12, plus the 3 of
                    // degree at most 1 times w², giving 15.
                    case ET::WEDGE15: in = (a + b <= 2 && c <= 1) || (a + b <= 1 && c == 2); break;
                    case ET::WEDGE18: in = a + b <= 2 && c <= 2; break;
                    // Other types get an empty space, which make_rule rejects through its count
                    // check.
                    default: break;
                }
                if (in) add(a, b, c);
            }
    if (type == ElementType::TRI7) {
        // u²v + uv² as one function; with uv already present the space contains the cubic bubble
        // uv(1 - u - v), giving TRI7 seven functions.
        SpaceFn bubble;
        bubble.exp[0] = {2, 1, 0};
        bubble.exp[1] = {1, 2, 0};
        bubble.terms = 2;
        fns.push_back(bubble);
    }
    return fns;
}

double power(double x, std::size_t e) {
    // An exponent of 0 gives 1 even at 0, so constant factors evaluate to 1 at the origin corner.
    double r = 1.0;
    for (std::size_t i = 0; i < e; ++i) r *= x;
    return r;
}

// The function, or its derivative along direction d (d = 3: the function itself).
double evaluate(const SpaceFn& f, const RefPoint& p, std::size_t d) {
    double sum = 0.0;
    for (std::size_t t = 0; t < f.terms; ++t) {
        double v = 1.0;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t e = f.exp[t][k];
            if (k == d) {
                // A factor of degree 0 has zero derivative, so the whole term vanishes.
                if (e == 0) {
                    v = 0.0;
                    break;
                }
                // d/dx x^e = e x^(e-1). Example: u²v along u at (0.5, 2) gives 2 × 0.5 × 2 = 2.
                v *= double(e) * power(p.c[k], e - 1);
            } else {
                v *= power(p.c[k], e);
            }
        }
        sum += v;
    }
    return sum;
}

// The inverse of a small square matrix (row-major), by elimination with partial pivoting.
std::vector<double> inverse(std::vector<double> a, std::size_t n) {
    // The matrix is taken by value and reduced in place alongside an identity that becomes the
    // inverse.
    std::vector<double> inv(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r)
            if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) pivot = r;
        // Throws only when the largest remaining entry in the column is exactly zero.
        if (a[pivot * n + col] == 0.0) throw Error("singular interpolation: the nodes do not fix the space");
        for (std::size_t k = 0; k < n; ++k) {
            std::swap(a[col * n + k], a[pivot * n + k]);
            std::swap(inv[col * n + k], inv[pivot * n + k]);
        }
        const double d = a[col * n + col];
        for (std::size_t k = 0; k < n; ++k) {
            a[col * n + k] /= d;
            inv[col * n + k] /= d;
        }
        // Clears the column in every other row, above as well as below, so no back substitution is
        // needed.
        for (std::size_t r = 0; r < n; ++r) {
            if (r == col) continue;
            const double m = a[r * n + col];
            if (m == 0.0) continue;
            for (std::size_t k = 0; k < n; ++k) {
                a[r * n + k] -= m * a[col * n + k];
                inv[r * n + k] -= m * inv[col * n + k];
            }
        }
    }
    return inv;
}

// Quadrature points and weights of a shape's reference cell, with `n` Gauss points per direction;
// simplices and the wedge's triangle are collapsed squares.
void quadrature(CellShape shape, std::size_t n, std::vector<RefPoint>& pts, std::vector<double>& weights) {
    std::vector<double> x, w;
    gauss_legendre(n, x, w);
    pts.clear();
    weights.clear();
    auto push = [&](double u, double v, double t, double weight) {
        pts.push_back({{u, v, t}});
        weights.push_back(weight);
    };
    // Points are ordered with i fastest. The weights sum to the reference cell's measure: 1 for
    // segment, quadrangle and hexahedron, 1/2 for triangle and wedge, 1/6 for the tetrahedron.
    switch (shape) {
        case CellShape::Segment:
            for (std::size_t i = 0; i < n; ++i) push(x[i], 0, 0, w[i]);
            break;
        case CellShape::Quadrangle:
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t i = 0; i < n; ++i) push(x[i], x[j], 0, w[i] * w[j]);
            break;
        case CellShape::Triangle:
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t i = 0; i < n; ++i) push(x[i], (1 - x[i]) * x[j], 0, w[i] * w[j] * (1 - x[i]));
            break;
        case CellShape::Tetrahedron:
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t i = 0; i < n; ++i) {
                        const double a = 1 - x[i], b = 1 - x[j];
                        // Twice collapsed: the Jacobian of (u, (1-u)s, (1-u)(1-s)r) is
                        // (1-u)²(1-s).
                        push(x[i], a * x[j], a * b * x[k], w[i] * w[j] * w[k] * a * a * b);
                    }
            break;
        case CellShape::Wedge:
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t i = 0; i < n; ++i)
                        push(x[i], (1 - x[i]) * x[j], x[k], w[i] * w[j] * (1 - x[i]) * w[k]);
            break;
        case CellShape::Hexahedron:
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t i = 0; i < n; ++i) push(x[i], x[j], x[k], w[i] * w[j] * w[k]);
            break;
        default: throw Error("no quadrature for this shape");
    }
}

// PYRA13 is measured as a HEX20 whose top corners and top edges' nodes all sit on the apex: node i
// of that hexahedron is node kPyra13AsHex20[i] of the pyramid (the hexahedron's vertical edges
// become the pyramid's edges to the apex).
constexpr std::uint8_t kPyra13AsHex20[] = {0, 1, 2, 3, 4, 4, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 4, 4, 4, 4};

struct Rule {
    std::size_t nodes = 0;  // basis nodes
    std::size_t dim = 0;    // reference dimension
    std::size_t reads = 0;  // length of the node list read
    // Basis node i takes its coordinates from the node list at gather[i]; this is the identity
    // except for PYRA13.
    std::vector<std::uint8_t> gather;
    // One weight per quadrature point, n^dim of them.
    std::vector<double> weight;
    std::vector<double> dn;  // [point][node][direction]
};

std::unique_ptr<Rule> make_rule(ElementType type, std::size_t points) {
    auto rule = std::make_unique<Rule>();
    const ElementType basis = type == ElementType::PYRA13 ? ElementType::HEX20 : type;
    const std::vector<RefPoint> nodes = reference_nodes(basis);
    const std::vector<SpaceFn> space = interpolation_space(basis);
    const std::size_t n = nodes.size();
    if (space.size() != n) throw Error("interpolation space disagrees with the node count");
    // v[i][k] is space function k at node i. Its inverse gives basis functions that are 1 at their
    // own node and 0 at every other node.
    std::vector<double> v(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k) v[i * n + k] = evaluate(space[k], nodes[i], 3);
    const std::vector<double> c = inverse(std::move(v), n);  // basis i = sum_k c[k][i] space[k]
    rule->nodes = n;
    rule->dim = static_cast<std::size_t>(shape_row(basis).dim);
    if (type == ElementType::PYRA13) {
        rule->gather.assign(std::begin(kPyra13AsHex20), std::end(kPyra13AsHex20));
        // The HEX20 basis has 20 nodes, but the gather table points only into the pyramid's 13.
        rule->reads = 13;
    } else {
        for (std::size_t i = 0; i < n; ++i) rule->gather.push_back(static_cast<std::uint8_t>(i));
        rule->reads = n;
    }
    std::vector<RefPoint> qp;
    quadrature(cell_row(basis).shape, points, qp, rule->weight);
    // Example: the HEX20 exact rule tabulates 64 points × 20 nodes × 3 directions = 3840
    // derivatives.
    rule->dn.assign(qp.size() * n * rule->dim, 0.0);
    for (std::size_t q = 0; q < qp.size(); ++q)
        for (std::size_t d = 0; d < rule->dim; ++d) {
            std::vector<double> dfn(n);
            for (std::size_t k = 0; k < n; ++k) dfn[k] = evaluate(space[k], qp[q], d);
            for (std::size_t i = 0; i < n; ++i) {
                double s = 0.0;
                for (std::size_t k = 0; k < n; ++k) s += c[k * n + i] * dfn[k];
                rule->dn[(q * n + i) * rule->dim + d] = s;
            }
        }
    return rule;
}

struct Rules {
    // By type code: the exact rule (the cell fills its space) and the rule for roots.
    std::array<std::unique_ptr<Rule>, kNumElementTypes> exact, root;
    Rules() {
        for (ElementType t : kAllElementTypes) {
            if (!has_isoparametric_measure(t)) continue;
            const std::size_t dim = static_cast<std::size_t>(dimension_of(t));
            // QUAD4 gets no exact rule, because in a 2-D space it is measured by its own formula;
            // one-dimensional types get none either, so a segment type in a 1-D space is reported
            // as having no measure.
            if (dim >= 2 && t != ElementType::QUAD4) exact[code_of(t)] = make_rule(t, kExactPoints);
            // Solid types get no root rule, since dim > space is rejected and dim == space takes
            // the exact rule.
            if (dim <= 2) root[code_of(t)] = make_rule(t, dim == 1 ? kLinePoints : kSurfacePoints);
        }
    }
};

const Rules& rules() {
    // Every rule is built on the first call, and a function-local static is initialised once even
    // under concurrent first calls.
    static const Rules r;
    return r;
}

}  // namespace

bool has_isoparametric_measure(ElementType type) {
    using ET = ElementType;
    switch (type) {
        case ET::SEG3:
        case ET::SEG4:
        case ET::TRI6:
        case ET::TRI7:
        case ET::QUAD4:
        case ET::QUAD8:
        case ET::QUAD9:
        case ET::TET10:
        case ET::HEX20:
        case ET::HEX27:
        case ET::WEDGE15:
        case ET::WEDGE18:
        case ET::PYRA13: return true;
        default: return false;
    }
}

std::size_t isoparametric_node_count(ElementType type) {
    // PYRA13's rule has the 20 HEX20 basis nodes but reads only 13.
    return type == ElementType::PYRA13 ? 13 : cell_row(type).nodes;
}

double isoparametric_measure(ElementType type, std::span<const std::uint64_t> nodes, const NodePoints& pts,
                             std::size_t space) {
    const std::size_t dim = static_cast<std::size_t>(dimension_of(type));
    // A type of higher dimension than the space, or one without isoparametric measure, is rejected
    // before any rule is looked up.
    if (dim > space || !has_isoparametric_measure(type)) throw_no_measure(type, space);
    const Rules& all = rules();
    const Rule* rule = (dim == space ? all.exact : all.root)[code_of(type)].get();
    if (!rule) throw_no_measure(type, space);
    // The length check comes before any read, so a short list throws rather than reading past its
    // end.
    if (nodes.size() < rule->reads) throw_short_node_list(type, nodes.size(), rule->reads);
    // The node's coordinates from the first node, read in connectivity order (so that the first
    // bad node number is the one reported).
    const double* first = pts.row(nodes[0], space);
    // Coordinates are taken relative to the first node, so own[0] is all zeros.
    std::array<std::array<double, 3>, kMaxNodes> own{};
    bool finite = true;
    for (std::size_t i = 0; i < rule->reads; ++i) {
        const double* r = pts.row(nodes[i], space);
        for (std::size_t k = 0; k < space; ++k) {
            own[i][k] = r[k] - first[k];
            finite = finite && std::isfinite(own[i][k]);
        }
    }
    // Any non-finite coordinate gives a quiet NaN at once, with no quadrature.
    if (!finite) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = rule->nodes;
    double sum = 0.0;
    const double* dn = rule->dn.data();
    for (std::size_t p = 0; p < rule->weight.size(); ++p) {
        double j[3][3] = {};  // j[s][d]: derivative of coordinate s along direction d
        for (std::size_t i = 0; i < n; ++i) {
            const double* g = dn + (p * n + i) * rule->dim;
            for (std::size_t s = 0; s < space; ++s)
                for (std::size_t d = 0; d < rule->dim; ++d) j[s][d] += own[rule->gather[i]][s] * g[d];
        }
        double f;
        // Example: a TRI6 with straight edges and corners (0,0), (2,0), (0,1) has determinant 2
        // everywhere; the weights sum to 1/2, so the area is 1.
        if (dim == space) {
            if (dim == 2)
                f = j[0][0] * j[1][1] - j[0][1] * j[1][0];
            else
                f = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) -
                    j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
                    j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
        } else if (dim == 1) {
            // A curve's length element is the length of its tangent, the single Jacobian column.
            double s2 = 0.0;
            for (std::size_t s = 0; s < space; ++s) s2 += j[s][0] * j[s][0];
            f = std::sqrt(s2);
        } else {
            // Cross product of the two tangent columns; its length is the area element of a
            // surface in 3-D.
            const double cx = j[1][0] * j[2][1] - j[2][0] * j[1][1];
            const double cy = j[2][0] * j[0][1] - j[0][0] * j[2][1];
            const double cz = j[0][0] * j[1][1] - j[1][0] * j[0][1];
            f = std::sqrt((cx * cx + cy * cy) + cz * cz);
        }
        sum += rule->weight[p] * f;
    }
    // The absolute value, so a reversed node order gives the same measure; under the root rules
    // every term is already nonnegative.
    return std::fabs(sum);
}

}  // namespace zentrel
