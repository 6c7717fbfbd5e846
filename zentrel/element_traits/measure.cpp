#include "zentrel/element_traits/measure.hpp"

#include <array>
#include <string>
#include <type_traits>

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
        default: return 0;
    }
}

namespace {

void require_nodes(ElementType type, std::span<const std::uint64_t> nodes) {
    std::size_t need = measure_node_count(type);
    if (nodes.size() < need) throw_short_node_list(type, nodes.size(), need);
}

}  // namespace

namespace {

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
            // In 3D the points are read (and so checked) before giving up, so a bad node number is
            // reported as such rather than hidden behind the missing formula.
            auto p = read(std::integral_constant<std::size_t, 4>{});
            if constexpr (D == 2) return formula::quad4_area(p[0], p[1], p[2], p[3]);
            throw_no_measure(type, D);
        }
        default: throw_no_measure(type, D);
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
