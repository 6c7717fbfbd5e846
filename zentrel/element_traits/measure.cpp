#include "zentrel/element_traits/measure.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>

#include "zentrel/element_traits/isoparametric.hpp"
#include "zentrel/element_traits/subentity_table.hpp"
#include "zentrel/mesh/connectivity.hpp"
#include "zentrel/mesh/error.hpp"

namespace zentrel {

void throw_no_measure(ElementType type, std::size_t space) {
    throw Error("not yet implemented: the measure of " + std::string(name_of(type)) + " elements in a " +
                std::to_string(space) + "-D space");
}

void throw_short_node_list(ElementType type, std::size_t have, std::size_t need) {
    throw Error("index out of range: a " + std::string(name_of(type)) + " element lists " + std::to_string(have) +
                " nodes, its measure reads " + std::to_string(need));
}

std::size_t measure_node_count(ElementType type) {
    switch (type) {
        case ElementType::SEG2: return 2;
        case ElementType::TRI3: return 3;
        case ElementType::QUAD4: return 4;
        case ElementType::TET4: return 4;
        case ElementType::PYRA5: return 5;
        case ElementType::WEDGE6: return 6;
        case ElementType::HEX8: return 8;
        default: return has_isoparametric_measure(type) ? isoparametric_node_count(type) : 0;
    }
}

namespace {

std::string times(std::ptrdiff_t n) {
    return n == 0 ? "never" : n == 1 ? "once" : n == 2 ? "twice" : std::to_string(n) + " times";
}

}  // namespace

void check_phed_closed(std::span<const std::uint64_t> nodes, std::size_t index,
                       std::vector<std::array<std::uint64_t, 2>>& scratch) {
    scratch.clear();
    for_each_polyhedron_face(nodes, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) scratch.push_back({nodes[i], nodes[i + 1 < end ? i + 1 : begin]});
    });
    std::sort(scratch.begin(), scratch.end());
    for (auto run = scratch.begin(); run != scratch.end();) {
        auto next = std::upper_bound(run, scratch.end(), *run);
        const std::array<std::uint64_t, 2> back{(*run)[1], (*run)[0]};
        auto [lo, hi] = std::equal_range(scratch.begin(), scratch.end(), back);
        const auto ahead = next - run, behind = hi - lo;
        if (ahead != 1 || behind != 1)
            throw Error("the faces of PHED element " + std::to_string(index) + " do not close: the edge " +
                        std::to_string(back[1]) + " -> " + std::to_string(back[0]) + " is met " + times(ahead) +
                        " and " + std::to_string(back[0]) + " -> " + std::to_string(back[1]) + " " + times(behind) +
                        " (closed faces turned the same way meet each edge once each way)");
        run = next;
    }
}

namespace {

void require_nodes(ElementType type, std::span<const std::uint64_t> nodes) {
    std::size_t need = measure_node_count(type);
    if (nodes.size() < need) throw_short_node_list(type, nodes.size(), need);
}

}  // namespace

namespace {

// A polygon's area from its first node: in the plane, the shoelace of the fan from that node; in
// space, the length of its vector area (Newell's normal), which for a polygon in one plane is its
// area and otherwise the area of its projection on the plane that normal defines. Fewer than three
// nodes enclose nothing.
template <std::size_t D>
double pgon_measure(std::span<const std::uint64_t> nodes, const NodePoints& pts) {
    if (nodes.size() < 3) {
        for (std::uint64_t n : nodes) pts.row(n, D);
        return 0.0;
    }
    const double* o = pts.row(nodes[0], D);
    const double* prev = pts.row(nodes[1], D);
    if constexpr (D == 2) {
        double sum = 0.0;
        for (std::size_t i = 2; i < nodes.size(); ++i) {
            const double* r = pts.row(nodes[i], D);
            sum += (prev[0] - o[0]) * (r[1] - o[1]) - (prev[1] - o[1]) * (r[0] - o[0]);
            prev = r;
        }
        return formula::undefined_if(0.5 * std::fabs(sum), sum);
    } else {
        formula::Vec3<double> a{0.0, 0.0, 0.0};
        for (std::size_t i = 2; i < nodes.size(); ++i) {
            const double* r = pts.row(nodes[i], D);
            formula::Vec3<double> u{prev[0] - o[0], prev[1] - o[1], prev[2] - o[2]};
            formula::Vec3<double> v{r[0] - o[0], r[1] - o[1], r[2] - o[2]};
            auto c = formula::cross(u, v);
            a = {a.x + c.x, a.y + c.y, a.z + c.z};
            prev = r;
        }
        return formula::undefined_if(std::sqrt(formula::dot(a, a)) * 0.5, formula::sum_of(a));
    }
}

// A polyhedron's volume by the divergence theorem: a third of the flux of the position (taken from
// its first node) through its faces, each split into triangles around the average of its nodes,
// so that a face out of its plane counts as the fan that closes it. Faces must all turn the same
// way; a list whose faces do not close gives the flux's value all the same.
double phed_volume(std::span<const std::uint64_t> nodes, const NodePoints& pts) {
    const double* o = nullptr;
    for (std::uint64_t n : nodes)
        if (n != kFaceSeparator) {
            o = pts.row(n, 3);
            break;
        }
    if (!o) return 0.0;
    double flux = 0.0;
    for_each_polyhedron_face(nodes, [&](std::size_t begin, std::size_t end) {
        if (end <= begin) return;
        formula::Vec3<double> c{0.0, 0.0, 0.0};
        for (std::size_t i = begin; i < end; ++i) {
            const double* r = pts.row(nodes[i], 3);
            c = {c.x + (r[0] - o[0]), c.y + (r[1] - o[1]), c.z + (r[2] - o[2])};
        }
        const double count = double(end - begin);
        c = {c.x / count, c.y / count, c.z / count};
        auto at = [&](std::size_t i) {
            const double* r = pts.checked_row(nodes[i]);
            return formula::Vec3<double>{r[0] - o[0], r[1] - o[1], r[2] - o[2]};
        };
        for (std::size_t i = begin; i < end; ++i) flux += formula::tri_flux(c, at(i), at(i + 1 < end ? i + 1 : begin));
    });
    return formula::undefined_if(std::fabs(flux) / 3.0, flux);
}

// The formula of a type in a space of D coordinates. Points are read in connectivity order, so a
// list with several bad node numbers reports its first.
template <std::size_t D>
double measure_in(ElementType type, std::span<const std::uint64_t> nodes, const ArrayF64& coords) {
    using P = std::conditional_t<D == 2, Point2, Point3>;
    const NodePoints pts(coords);
    auto read = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        require_nodes(type, nodes);
        std::array<P, K> p;
        for (std::size_t k = 0; k < K; ++k) {
            const double* r = pts.row(nodes[k], D);
            if constexpr (D == 2)
                p[k] = {r[0], r[1]};
            else
                p[k] = {r[0], r[1], r[2]};
        }
        return p;
    };
    switch (type) {
        case ElementType::VERTEX: return 0.0;
        case ElementType::SEG2: {
            auto p = read(std::integral_constant<std::size_t, 2>{});
            return formula::seg2_length(p[0], p[1]);
        }
        case ElementType::TRI3: {
            auto p = read(std::integral_constant<std::size_t, 3>{});
            return formula::tri3_area(p[0], p[1], p[2]);
        }
        case ElementType::QUAD4: {
            auto p = read(std::integral_constant<std::size_t, 4>{});
            if constexpr (D == 2) {
                return formula::quad4_area(p[0], p[1], p[2], p[3]);
            } else {
                // Corners in one plane (exactly: a surface read with z = 0 among them) make the
                // bilinear surface's normal one direction, its area the vector area's length.
                auto q1 = formula::from_first(p[1], p[0]), q2 = formula::from_first(p[2], p[0]);
                auto q3 = formula::from_first(p[3], p[0]);
                // In a plane z = constant, the plane's own formula: the same bits as without z.
                if (q1.z == 0.0 && q2.z == 0.0 && q3.z == 0.0)
                    return formula::quad4_area(Point2{p[0].x, p[0].y}, Point2{p[1].x, p[1].y}, Point2{p[2].x, p[2].y},
                                               Point2{p[3].x, p[3].y});
                if (formula::triple(q1, q2, q3) == 0.0) {
                    auto a = formula::quad4_vector_area2(p[0], p[1], p[2], p[3]);
                    return formula::undefined_if(std::sqrt(formula::dot(a, a)) * 0.5, formula::sum_of(a));
                }
                return isoparametric_measure(type, nodes, pts, D);
            }
        }
        case ElementType::PGON: return pgon_measure<D>(nodes, pts);
        case ElementType::TET4: {
            if constexpr (D == 2) {
                throw_no_measure(type, D);
            } else {
                auto p = read(std::integral_constant<std::size_t, 4>{});
                return formula::tet4_volume(p[0], p[1], p[2], p[3]);
            }
        }
        case ElementType::PYRA5: {
            if constexpr (D == 2) {
                throw_no_measure(type, D);
            } else {
                auto p = read(std::integral_constant<std::size_t, 5>{});
                return formula::pyra5_volume(p[0], p[1], p[2], p[3], p[4]);
            }
        }
        case ElementType::WEDGE6: {
            if constexpr (D == 2) {
                throw_no_measure(type, D);
            } else {
                auto p = read(std::integral_constant<std::size_t, 6>{});
                return formula::wedge6_volume(p[0], p[1], p[2], p[3], p[4], p[5]);
            }
        }
        case ElementType::HEX8: {
            if constexpr (D == 2) {
                throw_no_measure(type, D);
            } else {
                auto p = read(std::integral_constant<std::size_t, 8>{});
                return formula::hex8_volume(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
            }
        }
        case ElementType::PHED: {
            if constexpr (D == 2) {
                throw_no_measure(type, D);
            } else {
                return phed_volume(nodes, pts);
            }
        }
        default:
            if (has_isoparametric_measure(type)) return isoparametric_measure(type, nodes, pts, D);
            throw_no_measure(type, D);
    }
}

}  // namespace

double measure2(ElementType type, std::span<const std::uint64_t> nodes, const ArrayF64& coords) {
    return measure_in<2>(type, nodes, coords);
}

double measure3(ElementType type, std::span<const std::uint64_t> nodes, const ArrayF64& coords) {
    return measure_in<3>(type, nodes, coords);
}

}  // namespace zentrel
