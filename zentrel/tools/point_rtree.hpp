#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zentrel/mesh/ndarray.hpp"
#include "zentrel/tools/scratch_array.hpp"

namespace zentrel {

// Squared distance dx² + dy² (+ dz²), summed in that order: the one formula of every
// tolerance test, so that a bound means the same thing wherever it is applied.
template <std::size_t D>
inline double squared_distance(const double* a, const double* b) {
    double s = 0.0;
    for (std::size_t k = 0; k < D; ++k) {
        double d = a[k] - b[k];
        s = k == 0 ? d * d : s + d * d;
    }
    return s;
}

// Static R-tree over D-dimensional points (D = 2 or 3), each tagged with its node number, bulk
// loaded once: the points are sorted along a Morton curve of the bounding box and packed
// kFanout to a leaf, leaves and inner nodes kFanout to a parent, level by level. Children are
// implicit (consecutive ranges), so the tree is a few flat arrays.
//
// A tree query visits a node only when the squared distance from the query point to the node's
// box is within the bound. That distance is computed with the same operations as a point
// distance and floating-point rounding is monotonic, so it never exceeds the distance of any
// point in the box: pruning can never lose a point that the exact test would accept.
//
// Most queries never reach the tree. The Morton key is monotonic in every coordinate, so every
// point within the bound has a key between the keys of the corners of a slightly widened box
// around the query; when that key range holds few points (a small tolerance, the usual case),
// they are tested directly, found by galloping from the previous query's position, which
// consecutive queries of a mesh keep close.
//
// Points with a non-finite coordinate are not stored (their distance to anything is infinite
// or NaN), and a non-finite query point finds nothing.
//
// Written here rather than taken from Boost.Geometry: its packed rtree needed 11 s to load 8M
// points and 29 s for their 8M tolerance queries, where a whole merge here takes under 1 s.
template <std::size_t D>
class PointRTree {
public:
    static constexpr std::size_t kFanout = 16;

    // The rows `nodes` of `coords`; every number must be below coords' row count (the caller
    // checks it). Without rank_inputs, queries cannot name their input (see remove_within).
    PointRTree(const ArrayF64& coords, std::span<const std::uint64_t> nodes, bool rank_inputs = true);

    std::size_t size() const { return size_; }

    // Removes every stored point p with squared_distance(q, p) <= tol2 and appends its node
    // number to out, in no particular order. Removed points are never returned again, and a
    // subtree left without points is no longer visited. When q is the point of nodes[input],
    // passing input lets the query start from where that point was stored. Removed points
    // lying exactly at q are also appended to coincident, when given.
    void remove_within(const double* q, double tol2, std::vector<std::uint64_t>& out,
                       std::size_t input = std::size_t(-1), std::vector<std::uint64_t>* coincident = nullptr);
    // The same for a query point that was stored at a curve position (see points()).
    void remove_within_at(const double* q, std::size_t position, double tol2, std::vector<std::uint64_t>& out,
                          std::vector<std::uint64_t>* coincident = nullptr);

    // The stored points in curve order (D values each), their node numbers and curve keys.
    // Points sharing a prefix of the key bits from bit L up (a cell of level L: L = 0 one cell
    // of the quantisation grid, L = 64 the whole box) are consecutive.
    std::span<const double> points() const { return {points_.data(), size_ * D}; }
    std::span<const std::uint64_t> ids() const { return {ids_.data(), size_}; }
    std::span<const std::uint64_t> keys() const { return {keys_.data(), size_}; }

    // Half the width of a box around a query point holding every point within tol2 of it.
    static double reach(double tol2);
    // Whether the box [lo - reach, hi + reach] lies in the cell of level L that holds lo and hi:
    // then every stored point within the tolerance of a point of [lo, hi] lies in that cell too.
    bool reach_inside_cell(const double* lo, const double* hi, double reach, unsigned level) const;

    struct Nearest {
        std::uint64_t node;
        const double* point;  // the tree's own copy, valid while the tree lives
    };
    // The stored point nearest to q among those with squared_distance <= tol2; among points at
    // exactly the same distance, the smallest node number.
    std::optional<Nearest> nearest_within(const double* q, double tol2) const {
        return nearest_within(q, tol2, finger_);
    }
    // The same with a search start of the caller's: queries from several threads at once, each
    // with its own finger (any value; it follows the queries).
    std::optional<Nearest> nearest_within(const double* q, double tol2, std::size_t& finger) const;

private:
    struct Box {
        double lo[D];
        double hi[D];
    };
    struct Level {
        ScratchArray<Box> boxes;
        ScratchArray<std::uint64_t> alive;  // points left in each node's subtree
        std::size_t size = 0;
    };
    // Sorted positions [begin, end) holding every point that may lie within tol2 of q, or
    // none when that range is too long to scan (the tree answers instead).
    struct Range {
        std::size_t begin = 0, end = 0;
        bool scan = false;
    };
    static constexpr std::size_t kMaxScan = 32;

    std::uint64_t key_of(const double* p) const;
    Range candidates(const double* q, double tol2, std::size_t& finger) const;
    void remove_from(const double* q, double tol2, std::vector<std::uint64_t>& out,
                     std::vector<std::uint64_t>* coincident);

    struct Removal {
        const double* q;
        double tol2;
        std::vector<std::uint64_t>& out;
        std::vector<std::uint64_t>* coincident;
    };
    // Tests the point at a sorted position and removes it when within the bound.
    bool try_remove(std::size_t position, const Removal& r);
    std::size_t remove_in(std::size_t level, std::size_t node, const Removal& r);
    static double box_distance(const Box& b, const double* q);
    void nearest_in(std::size_t level, std::size_t node, const double* q, double& best, std::size_t& best_at,
                    bool& found) const;
    std::size_t children(std::size_t level) const { return level == 0 ? size_ : levels_[level - 1].size; }

    std::size_t size_ = 0;
    ScratchArray<double> points_;  // D values per point, in curve order; a removed point is NaN
    ScratchArray<std::uint64_t> ids_;
    ScratchArray<std::uint64_t> keys_;
    // Sorted position of each input node (kUnranked: not stored); kept for inputs that fit.
    static constexpr std::uint32_t kUnranked = ~std::uint32_t{0};
    ScratchArray<std::uint32_t> rank_;
    double base_[D], scale_[D];
    mutable std::size_t finger_ = 0;  // where the previous query's range began
    std::vector<Level> levels_;       // levels_[0] holds the leaves, levels_.back() the root
};

extern template class PointRTree<2>;
extern template class PointRTree<3>;

}  // namespace zentrel
