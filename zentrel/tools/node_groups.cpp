#include "zentrel/tools/node_groups.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/point_rtree.hpp"

namespace zentrel {

namespace {

// Points of a cell settled on its own: its pairs are all tested, so a cell stays small.
constexpr std::size_t kCellPoints = 16;
// Curve positions per chunk of cells.
constexpr std::size_t kCellGrain = std::size_t{1} << 15;

struct Pending {
    std::uint64_t node;
    std::uint64_t position;
};

// The rule run on the points [s, s + k) of the curve alone: their pairs within tol2 as bit
// masks, in ascending node order, then each node's query as a mask operation.
template <std::size_t D>
void settle_cell(std::span<const double> points, std::span<const std::uint64_t> ids, std::size_t s, std::size_t k,
                 double tol2, std::size_t part, NodeGroupSink& sink) {
    std::size_t order[kCellPoints];
    for (std::size_t a = 0; a < k; ++a) {
        std::size_t b = a;
        for (; b > 0 && ids[s + order[b - 1]] > ids[s + a]; --b) order[b] = order[b - 1];
        order[b] = a;
    }
    std::uint32_t near[kCellPoints];
    for (std::size_t a = 0; a < k; ++a) near[a] = std::uint32_t{1} << a;
    for (std::size_t a = 0; a < k; ++a) {
        const double* p = points.data() + (s + order[a]) * D;
        for (std::size_t b = a + 1; b < k; ++b)
            if (squared_distance<D>(p, points.data() + (s + order[b]) * D) <= tol2) {
                near[a] |= std::uint32_t{1} << b;
                near[b] |= std::uint32_t{1} << a;
            }
    }
    std::uint32_t alive = k == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << k) - 1;
    std::uint64_t members[kCellPoints];
    for (std::size_t a = 0; a < k && alive; ++a) {
        std::uint32_t found = near[a] & alive;
        alive &= ~found;
        if (std::popcount(found) < 2) continue;
        std::size_t m = 0;
        for (; found; found &= found - 1) members[m++] = ids[s + order[std::countr_zero(found)]];
        sink.group(part, ids[s + order[a]], {members, m});
    }
}

}  // namespace

template <std::size_t D>
void find_node_groups(const ArrayF64& coords, std::span<const std::uint64_t> nodes, double tol2, NodeGroupSink& sink) {
    static_assert(kCellPoints <= 32);
    if (!(tol2 >= 0)) {  // NaN: nothing is within it, not even a node itself
        sink.start(0);
        return;
    }
    PointRTree<D> tree(coords, nodes, false);
    const std::size_t n = tree.size();
    const Chunks chunks(n, kCellGrain);
    const std::size_t rest_part = chunks.count();
    sink.start(rest_part + 1);
    const std::span<const std::uint64_t> keys = tree.keys(), ids = tree.ids();
    const std::span<const double> points = tree.points();
    const double reach = PointRTree<D>::reach(tol2);
    // Highest key bit where positions j and j + 1 differ (-1: same key), 64 beyond the ends. A
    // cell of level L is a range whose inner splits are below L and whose edges are at least L.
    auto split = [&](std::size_t j) -> int {
        if (j + 1 >= n) return 64;
        const std::uint64_t x = keys[j] ^ keys[j + 1];
        return x ? 63 - std::countl_zero(x) : -1;
    };
    auto next_key = [&](std::size_t i) {
        while (i > 0 && i < n && keys[i - 1] == keys[i]) ++i;
        return i;
    };
    std::vector<std::vector<Pending>> pending(chunks.count());
    parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        // Chunks start and end where the key changes, so that a run of one key is never cut.
        const std::size_t last = next_key(end);
        for (std::size_t s = next_key(begin), t; s < last; s = t) {
            // The largest cell starting at s with at most kCellPoints points.
            const int left = s == 0 ? 64 : split(s - 1);
            int inner = -1, level = -1;
            std::size_t cell_end = 0;
            for (std::size_t e = s + 1, limit = std::min(s + kCellPoints, last); e <= limit; ++e) {
                if (e > s + 1) inner = std::max(inner, split(e - 2));
                if (inner >= left) break;
                const int edge = std::min(left, split(e - 1));
                if (edge > inner) cell_end = e, level = edge;
            }
            bool closed = cell_end != 0;
            if (closed) {
                t = cell_end;
                double lo[D], hi[D];
                std::copy_n(points.data() + s * D, D, lo);
                std::copy_n(lo, D, hi);
                for (std::size_t i = s + 1; i < t; ++i)
                    for (std::size_t k = 0; k < D; ++k) {
                        lo[k] = std::min(lo[k], points[i * D + k]);
                        hi[k] = std::max(hi[k], points[i * D + k]);
                    }
                closed = tree.reach_inside_cell(lo, hi, reach, static_cast<unsigned>(level));
            } else {  // a run of one key longer than a cell
                for (t = s + 1; t < last && keys[t] == keys[s];) ++t;
            }
            if (closed) {
                if (t - s > 1) settle_cell<D>(points, ids, s, t - s, tol2, c, sink);
            } else {
                for (std::size_t i = s; i < t; ++i) pending[c].push_back({ids[i], i});
            }
        }
    });

    // The points left over: the sequential rule, in ascending node order.
    std::vector<Pending> rest;
    for (auto& part : pending) rest.insert(rest.end(), part.begin(), part.end());
    std::vector<std::vector<Pending>>().swap(pending);
    if (rest.empty()) return;
    std::sort(rest.begin(), rest.end(), [](const Pending& a, const Pending& b) { return a.node < b.node; });
    // A node taken by a centre at exactly its own position would, as a centre, find nothing:
    // everything within tol2 of that position is gone. Such queries are skipped.
    std::vector<bool> spent(coords.extent(0), false);
    std::vector<std::uint64_t> found, coincident;
    const double* c = coords.data();
    for (const Pending& p : rest) {
        if (spent[p.node]) continue;
        found.clear();
        coincident.clear();
        tree.remove_within_at(c + p.node * D, p.position, tol2, found, &coincident);
        for (std::uint64_t w : coincident) spent[w] = true;
        if (found.size() < 2) continue;
        std::sort(found.begin(), found.end());
        sink.group(rest_part, p.node, found);
    }
}

template void find_node_groups<2>(const ArrayF64&, std::span<const std::uint64_t>, double, NodeGroupSink&);
template void find_node_groups<3>(const ArrayF64&, std::span<const std::uint64_t>, double, NodeGroupSink&);

}  // namespace zentrel
