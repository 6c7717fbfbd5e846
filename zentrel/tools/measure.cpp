#include "zentrel/tools/measure.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "zentrel/element_traits/measure.hpp"
#include "zentrel/mesh/field.hpp"
#include "zentrel/mesh/parallel.hpp"

namespace zentrel {

namespace {

// Elements per chunk: a chunk of the cheapest formula still takes tens of microseconds.
constexpr std::size_t kGrain = 32768;

template <std::size_t D>
using PointOf = std::conditional_t<D == 2, Point2, Point3>;

template <std::size_t D>
PointOf<D> point_at(const double* row) {
    if constexpr (D == 2)
        return {row[0], row[1]};
    else
        return {row[0], row[1], row[2]};
}

// One node of two elements: its coordinates in the lanes of LanePairs.
struct PairPoint2 {
    LanePair x, y;
};
struct PairPoint3 {
    LanePair x, y, z;
};

template <std::size_t D>
std::conditional_t<D == 2, PairPoint2, PairPoint3> pair_at(const double* a, const double* b) {
    if constexpr (D == 2)
        return {LanePair{a[0], b[0]}, LanePair{a[1], b[1]}};
    else
        return {LanePair{a[0], b[0]}, LanePair{a[1], b[1]}, LanePair{a[2], b[2]}};
}

// The first node of a row beyond the coordinates, in connectivity order: the one a reader going
// through the row would stop at.
void check_row(const std::uint64_t* row, std::size_t k, std::uint64_t num_nodes) {
    for (std::size_t j = 0; j < k; ++j)
        if (row[j] >= num_nodes) throw_node_out_of_range(row[j], num_nodes);
}

[[noreturn, gnu::cold, gnu::noinline]] void throw_bad_rows(const std::uint64_t* row, std::size_t stride,
                                                           std::size_t rows, std::size_t k, std::uint64_t num_nodes) {
    for (std::size_t r = 0; r < rows; ++r) check_row(row + r * stride, k, num_nodes);
    throw Error("a node number out of range was not found again");
}

// Rows [begin, end) of a regular block of `stride` nodes a row; formula(p0, p1, ...) of the first K
// nodes as D-points. The block's row and coordinate widths are checked once by the caller, so the
// loop tests node numbers and nothing else. Elements go by two, each formula evaluated on LanePairs
// (the arithmetic and the square root of two elements in one instruction each); a last odd one is
// evaluated alone, giving the same bits.
template <std::size_t D, class Formula, std::size_t... K>
void fill_rows(const std::uint64_t* __restrict conn, std::size_t stride, const double* __restrict xyz,
               std::uint64_t num_nodes, std::size_t begin, std::size_t end, double* __restrict out, Formula formula,
               std::index_sequence<K...>) {
    constexpr std::size_t k = sizeof...(K);
    const std::uint64_t* row = conn + begin * stride;
    std::size_t i = begin;
    for (; i + 2 <= end; i += 2, row += 2 * stride) {
        const std::uint64_t* next = row + stride;
        if (((row[K] >= num_nodes) | ...) | ((next[K] >= num_nodes) | ...))
            throw_bad_rows(row, stride, 2, k, num_nodes);
        const LanePair v = formula(pair_at<D>(xyz + row[K] * D, xyz + next[K] * D)...);
        out[i] = v[0];
        out[i + 1] = v[1];
    }
    if (i < end) {
        if (((row[K] >= num_nodes) | ...)) throw_bad_rows(row, stride, 1, k, num_nodes);
        out[i] = formula(point_at<D>(xyz + row[K] * D)...);
    }
}

template <std::size_t D, std::size_t K, class Formula>
void fill_block(ElementType type, const ArrayU64& conn, const ArrayF64& coords, double* out, Formula formula) {
    const std::size_t rows = conn.extent(0), stride = conn.extent(1);
    if (rows == 0) return;
    if (stride < K) throw_short_node_list(type, stride, K);
    const std::uint64_t num_nodes = coords.extent(0);
    // Each element's value depends on that element alone, so any split gives the same bits.
    parallel_for(rows, kGrain, [&](std::size_t begin, std::size_t end) {
        fill_rows<D>(conn.data(), stride, coords.data(), num_nodes, begin, end, out, formula,
                     std::make_index_sequence<K>{});
    });
}

// The formulas as objects a block loop can call with points of either kind.
struct Seg2Length {
    template <class P>
    auto operator()(const P& a, const P& b) const {
        return formula::seg2_length(a, b);
    }
};
struct Tri3Area {
    template <class P>
    auto operator()(const P& a, const P& b, const P& c) const {
        return formula::tri3_area(a, b, c);
    }
};
struct Quad4Area {
    template <class P>
    auto operator()(const P& a, const P& b, const P& c, const P& d) const {
        return formula::quad4_area(a, b, c, d);
    }
};

// Regular blocks of the types with a formula in a space of D coordinates (the coordinate array is
// (nodes, D)); false for the others, which take the generic path.
template <std::size_t D>
bool fill_regular(ElementType type, const ArrayU64& conn, const ArrayF64& coords, double* out) {
    switch (type) {
        case ElementType::SEG2: fill_block<D, 2>(type, conn, coords, out, Seg2Length{}); return true;
        case ElementType::TRI3: fill_block<D, 3>(type, conn, coords, out, Tri3Area{}); return true;
        case ElementType::QUAD4:
            if constexpr (D == 2) {
                fill_block<D, 4>(type, conn, coords, out, Quad4Area{});
                return true;
            }
            return false;
        default: return false;
    }
}

ArrayF64 measure_block(const ElementBlockBase& b, const ArrayF64& coords, std::size_t space) {
    std::size_t n = b.len();
    if (space == 0) return ArrayF64::filled({n}, 0.0);
    ArrayF64 out = ArrayF64::uninit({n});
    double* o = out.data_mut();
    ElementType t = b.cell_type;
    if (t == ElementType::VERTEX) {
        std::fill_n(o, n, 0.0);
        return out;
    }
    if (b.connectivity.is_regular() && b.connectivity.regular_array().ndim() == 2) {
        const ArrayU64& conn = b.connectivity.regular_array();
        if (space == 2 ? fill_regular<2>(t, conn, coords, o) : fill_regular<3>(t, conn, coords, o)) return out;
    }
    // Poly storage and the types without a formula (which fail on their first element).
    parallel_for(n, kGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            auto nodes = b.connectivity.nodes(i);
            o[i] = space == 2 ? measure2(t, nodes, coords) : measure3(t, nodes, coords);
        }
    });
    return out;
}

}  // namespace

MeasureMap measure(const UMeshBase& mesh) {
    auto top = mesh.max_element_type();
    if (!top) throw Error("cannot measure a mesh without element blocks: it has no greatest element type");
    Dimension dim = dimension_of(*top);
    std::size_t space = mesh.coords.ndim() < 2 ? 0 : mesh.coords.extent(1);
    MeasureMap result;
    for (const auto& [t, b] : mesh.element_blocks) {
        if (dimension_of(t) != dim) continue;
        if (space == 1) throw_not_yet_implemented();
        if (space > 3)
            throw Error(std::to_string(space) +
                        " is not a valid space dimension. Space (coordinates) dimension must be 0, 1, 2 ou 3.");
        result.emplace(t, measure_block(b, mesh.coords, space));
    }
    return result;
}

void measure_update(UMeshBase& mesh) {
    FieldBase field = FieldBase::new_(measure(mesh));
    mesh.update_field("Measure", field);
}

}  // namespace zentrel
