/*
 * Labels points by the connected pieces of the graph linking points within eps. All rows go into
 * an R-tree. A depth-first flood from each unlabelled point removes the points within reach of
 * each visited point, gives them the seed's label and pushes them to search in turn. Only 2 and 3
 * coordinates are dispatched, and any other count fails, as a rejected tolerance does.
 */
#include "zentrel/tools/eps_clusters.hpp"

#include <limits>
#include <numeric>
#include <vector>

#include "zentrel/tools/point_rtree.hpp"
#include "zentrel/tools/snap.hpp"

namespace zentrel {

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// Each point is taken out of the tree once: a search from every member of a piece removes the
// members it reaches, which then search in turn.
template <std::size_t D>
ArrayU64 clusters(const ArrayF64& points, double tol2) {
    const std::size_t n = points.extent(0);
    std::vector<std::uint64_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::uint64_t{0});
    PointRTree<D> tree(points, rows);
    ArrayU64 label = ArrayU64::filled({n}, kNone);
    std::uint64_t* lab = label.data_mut();
    std::vector<std::uint64_t> stack, found;
    const double* p = points.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (lab[i] != kNone) continue;
        // Rows are scanned in ascending order, and any lower row of this piece would already have
        // flooded it. So the seed is the piece's first row, and that row becomes its label.
        lab[i] = i;
        stack.assign(1, i);
        while (!stack.empty()) {
            std::uint64_t u = stack.back();
            stack.pop_back();
            found.clear();
            tree.remove_within(p + u * D, tol2, found, u);
            for (std::uint64_t f : found)
                if (lab[f] == kNone) {
                    lab[f] = i;
                    stack.push_back(f);
                }
        }
    }
    return label;
}

}  // namespace

ArrayU64 eps_clusters(const ArrayF64& points, double eps) {
    require_tolerance(eps);
    if (points.ndim() != 2) throw Error("Could not snap the mesh because of its dimension.");
    // Squared, so that squared distances can be compared directly; for example, eps 0.1 gives
    // 0.01.
    const double tol2 = eps * eps;
    switch (points.extent(1)) {
        case 2: return clusters<2>(points, tol2);
        case 3: return clusters<3>(points, tol2);
        case 1: throw Error("Point dimension too small - must be at least 2");
        default: throw Error("Could not snap the mesh because of its dimension.");
    }
}

}  // namespace zentrel
