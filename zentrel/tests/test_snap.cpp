/*
 * Checks the point search and node merging tools against brute-force models. PointRTree's
 * nearest_within and remove_within, which take a squared tolerance, are compared with linear scans
 * over random 2D and 3D clouds and with non-finite points. duplicates_dim_n and
 * NodeDuplicates::merge_nodes are checked on coincident nodes in poly blocks, on the data they
 * must leave alone, and against a greedy grouping model over shuffled layouts. snap_on is checked
 * for writing only into its own storage, and every entry for refusing a NaN tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "topology_fixtures.hpp"
#include "zentrel/tools/eps_clusters.hpp"
#include "zentrel/tools/point_rtree.hpp"
#include "zentrel/tools/snap.hpp"

using namespace topo_test;
using ET = ElementType;

namespace {

// Kinds of point cloud generated by cloud below.
enum class Cloud { Lattice, Spread, Cluster };

// Points on a coarse lattice (ties and exact-tolerance distances), spread out, or a cluster a
// million times smaller than the bounding box (one far point), which one Morton cell holds.
template <std::size_t D>
ArrayF64 cloud(std::size_t n, unsigned seed, Cloud kind) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> cell(0, 7);
    std::uniform_real_distribution<double> unit(0.0, 4.0);
    ArrayF64 c = ArrayF64::uninit({n, D});
    for (double& v : c.values_mut())
        v = kind == Cloud::Lattice ? cell(rng) * 0.5 : kind == Cloud::Spread ? unit(rng) : 1.0 + unit(rng) * 1e-6;
    // Only the first coordinate of point 0 moves out to 1e9, stretching the bounding box.
    if (kind == Cloud::Cluster) c.data_mut()[0] = 1e9;
    return c;
}

template <std::size_t D>
void tree_matches_brute_force(Cloud kind, double tol2, unsigned seed) {
    const std::size_t n = 3000;
    ArrayF64 c = cloud<D>(n, seed, kind);
    std::vector<std::uint64_t> nodes;
    // Steps of 1 or 2 give nodes 0, 1, 3, 4, 6, 7, 9, and so on; points left out are used only as
    // queries.
    for (std::uint64_t v = 0; v < n; v += 1 + v % 3) nodes.push_back(v);
    PointRTree<D> tree(c, nodes);
    std::set<std::uint64_t> alive(nodes.begin(), nodes.end());
    // nearest first (the tree is still full), then removal in node order
    for (std::uint64_t q = 0; q < n; q += 7) {
        const double* p = c.data() + q * D;
        std::optional<std::uint64_t> want;
        // Starting at tol2 makes the bound inclusive: a point at exactly tol2 is accepted while
        // nothing has been found yet.
        double best = tol2;
        for (std::uint64_t v : nodes) {
            double d = squared_distance<D>(p, c.data() + v * D);
            // A strictly closer node replaces the best. On a tie the first node in ascending order
            // is kept, which the tree must match.
            if (d < best || (d == best && !want)) best = d, want = v;
        }
        auto got = tree.nearest_within(p, tol2);
        ASSERT_EQ(got ? std::optional<std::uint64_t>(got->node) : std::nullopt, want) << q;
        if (got) {
            // The returned point must address that node's own coordinates.
            ASSERT_TRUE(std::equal(got->point, got->point + D, c.data() + *want * D));
        }
    }
    std::vector<std::uint64_t> got;
    // Every node queries in turn, even one already removed. The expected set is every still-alive
    // node within tol2 inclusive, and those nodes are erased from alive before the next query.
    for (std::uint64_t q : nodes) {
        const double* p = c.data() + q * D;
        std::vector<std::uint64_t> want;
        for (std::uint64_t v : alive)
            if (squared_distance<D>(p, c.data() + v * D) <= tol2) want.push_back(v);
        for (std::uint64_t v : want) alive.erase(v);
        got.clear();
        tree.remove_within(p, tol2, got);
        // The tree's output is sorted before comparing, since the model's list is in ascending
        // order.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << q;
    }
}

}  // namespace

TEST(PointRTree, MatchesBruteForce) {
    // On the 0.5 lattice, squared distances are multiples of 0.25, so tol2 values of 0.25, 0.5 and
    // 1.0 meet ties at exactly the bound.
    for (double tol2 : {0.0, 0.25, 0.5, 1.0, 9.0})
        for (Cloud kind : {Cloud::Lattice, Cloud::Spread}) {
            SCOPED_TRACE(tol2);
            tree_matches_brute_force<2>(kind, tol2, 1);
            tree_matches_brute_force<3>(kind, tol2, 2);
        }
    // These tolerances are near the cluster's own scale, which spans at most 4e-6 per axis.
    for (double tol2 : {0.0, 1e-15, 1e-13, 1e-12}) {
        SCOPED_TRACE(tol2);
        tree_matches_brute_force<2>(Cloud::Cluster, tol2, 3);
        tree_matches_brute_force<3>(Cloud::Cluster, tol2, 4);
    }
}

TEST(PointRTree, SkipsNonFinitePointsAndQueries) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Nodes 1 and 2 have a NaN and an infinite x and are left out, so the tree holds only nodes 0
    // and 3.
    ArrayF64 c = ArrayF64::from_values({4, 2}, {0, 0, nan, 0, inf, 0, 1, 0});
    std::vector<std::uint64_t> nodes{0, 1, 2, 3};
    PointRTree<2> tree(c, nodes);
    EXPECT_EQ(tree.size(), 2u);
    double q[2] = {nan, 0};
    // A NaN query finds nothing, even with an infinite tolerance.
    EXPECT_FALSE(tree.nearest_within(q, inf));
    double o[2] = {0, 0};
    EXPECT_EQ(tree.nearest_within(o, inf)->node, 0u);
    std::vector<std::uint64_t> out;
    // An infinite bound removes both finite nodes.
    tree.remove_within(o, inf, out);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::uint64_t>{0, 3}));
}

TEST(MergeNodes, PolyBlocksAreRenumberedAndSeparatorsKept) {
    // S separates faces in PHED connectivity and must survive renumbering unchanged.
    constexpr std::uint64_t S = kFaceSeparator;
    UMeshBase m = mesh_of(6, {{ET::PGON, {{0, 1, 2}, {3, 4, 5}}}, {ET::PHED, {{3, 4, S, 5, S}}}});
    // nodes 0-2 and 3-5 are pairwise coincident: 3 -> 0, 4 -> 1, 5 -> 2
    double* c = m.coords.data_mut();
    // Sets x to v % 3 for each node, giving nodes v and v + 3 the same x.
    for (std::size_t v = 0; v < 6; ++v) c[v * 3] = static_cast<double>(v % 3);
    // 1e-24 is a squared bound, as duplicates_dim_n is given tol * tol below. The offsets 2, 4, 6
    // are the running ends of three groups of two nodes.
    IndirectIndex groups = duplicates_dim_n<3>(m, 1e-24);
    EXPECT_EQ(std::vector<std::uint64_t>(groups.offsets.values().begin(), groups.offsets.values().end()),
              (std::vector<std::uint64_t>{2, 4, 6}));
    NodeDuplicates::merge_nodes(m, 1e-24);
    // The second PGON row 3, 4, 5 becomes 0, 1, 2; the PHED row keeps its separators in place.
    EXPECT_EQ(blocks_of(m).at(ET::PGON), (Rows{{0, 1, 2}, {0, 1, 2}}));
    EXPECT_EQ(blocks_of(m).at(ET::PHED), (Rows{{0, 1, S, 2, S}}));
}

TEST(MergeNodes, FamiliesFieldsAndGroupsStay) {
    UMeshBase m = mesh_of(3, {{ET::SEG2, {{0, 1}, {1, 2}}}});
    ElementBlockBase& b = m.block_mut(ET::SEG2);
    b.families = ArrayU64::from_values({2}, {4, 5});
    b.groups["g"] = {5};
    b.fields["f"] = ArrayF64::from_values({2}, {1.5, 2.5});
    // A copy taken before merging, to compare the per-element data afterwards.
    ElementBlockBase before = b;
    NodeDuplicates::merge_nodes(m, 1e-24);  // all three nodes coincide at the origin
    const ElementBlockBase& after = m.block(ET::SEG2);
    EXPECT_EQ(after.families, before.families);
    EXPECT_EQ(after.groups, before.groups);
    EXPECT_EQ(after.fields, before.fields);
    // Every node maps to 0, so both segments collapse onto node 0.
    EXPECT_EQ(blocks_of(m).at(ET::SEG2), (Rows{{0, 0}, {0, 0}}));
}

TEST(MergeNodes, NanToleranceIsRefusedByEveryEntry) {
    // Python reaches merge and snap; duplicates_dim_n and the clusters of zentra.dist only the core.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    UMeshBase m = mesh_of(2, {{ET::SEG2, {{0, 1}}}});
    // Snapshot to check that no entry changes the mesh before refusing.
    const UMeshBase before = m;
    const std::string refused = "the tolerance eps is NaN: no distance is within it or beyond it";
    // Returns the Error message, or no failure if the call returns normally.
    auto message = [](auto&& call) {
        try {
            call();
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(message([&] { NodeDuplicates::merge_nodes(m, nan); }), refused);
    EXPECT_EQ(message([&] { NodeDuplicates::snap_on(m, before, nan); }), refused);
    EXPECT_EQ(message([&] { duplicates_dim_n<3>(m, nan); }), refused);
    EXPECT_EQ(message([&] { eps_clusters(m.coords, nan); }), refused);
    // The refused merge and snap calls leave the mesh equal to its snapshot.
    EXPECT_EQ(m, before);
}

TEST(SnapOn, SharesNothingWithTheReference) {
    UMeshBase ref(ArrayF64::from_values({2, 2}, {0.0, 0.0, 1.0, 0.0}));
    ref.add_regular_block(ET::VERTEX, ArrayU64::from_values({2, 1}, {0, 1}));
    UMeshBase self = ref;  // shares the coordinate storage
    // Writing through data_mut must give self its own storage, or these writes would also move
    // ref's nodes.
    double* c = self.coords.data_mut();
    c[0] = 0.05;
    c[2] = 0.97;
    // copy shares storage with self again.
    UMeshBase copy = self;
    NodeDuplicates::snap_on(self, self.view(), 0.01);  // onto itself: every node is its own nearest
    EXPECT_EQ(self.coords, copy.coords);
    NodeDuplicates::snap_on(self, ref, 0.01);
    // After snapping onto ref, both nodes of self hold ref's coordinates.
    EXPECT_EQ(self.coords, ref.coords);
    // copy keeps the moved value, so snapping wrote into self's storage only.
    EXPECT_EQ(copy.coords.values()[0], 0.05);
}

namespace {

// The rule itself: each used node in ascending order takes every untaken node within tol2.
Rows model_groups(const ArrayF64& c, const std::vector<std::uint64_t>& used, double tol2, std::size_t d) {
    // Indexed by node number across all coordinate rows, so unused nodes simply stay false.
    std::vector<bool> taken(c.extent(0), false);
    Rows groups;
    for (std::uint64_t u : used) {
        std::vector<std::uint64_t> found;
        for (std::uint64_t v : used) {
            // Only v is checked for being taken; u may already be taken and still claims its
            // untaken neighbours.
            if (taken[v]) continue;
            double s = d == 2 ? squared_distance<2>(c.data() + u * 2, c.data() + v * 2)
                              : squared_distance<3>(c.data() + u * 3, c.data() + v * 3);
            if (s <= tol2) found.push_back(v);
        }
        for (std::uint64_t v : found) taken[v] = true;
        // Trace: take nodes a < b < c where a-b and b-c are within tol2 but a-c is not. a takes a
        // and b; b then takes c alone, which marks c taken but forms no group.
        if (found.size() >= 2) groups.push_back(found);
    }
    return groups;
}

enum class Layout { Copies, Chain, ExactSteps, Lattice };

// Points whose groups reach across the cells the tree cuts the curve into: four copies of each
// of 500 sites, moved by up to a tenth of eps (most settle inside a cell), chains at 0.9 eps
// (every pair of neighbours within eps, never a pair two apart), sites exactly eps apart along
// every axis (eps a power of two: the distances are exact), and a coarse lattice of many
// coincident points. Node numbers are shuffled, so the order of the centres is not the curve's.
ArrayF64 layout(Layout kind, std::size_t d, std::size_t n, double eps, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> jitter(-0.1 * eps, 0.1 * eps);
    std::uniform_int_distribution<int> site(0, 9);
    std::uniform_real_distribution<double> spread(0.0, 400 * eps);
    // One site per four points plus one spare row, so i / 4 * d + k stays in range for every i.
    std::vector<double> sites(n / 4 * d + d);
    for (double& v : sites) v = spread(rng);
    ArrayF64 c = ArrayF64::uninit({n, d});
    double* p = c.data_mut();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < d; ++k) {
            double& v = p[i * d + k];
            switch (kind) {
                // Copies: four points per site, each moved by at most 0.1 eps per axis.
                case Layout::Copies: v = sites[i / 4 * d + k] + jitter(rng); break;
                // Chain: x steps by 0.9 eps, so neighbours are within eps and points two apart are
                // 1.8 eps away. y is 0.25 and, in 3D, z is 0.
                case Layout::Chain: v = k == 0 ? static_cast<double>(i) * 0.9 * eps : (k == 1 ? 0.25 : 0.0); break;
                // Exact steps use multiples of eps from 0 to 9 eps; the lattice uses multiples of
                // 0.5 from 0 to 4.5.
                case Layout::ExactSteps: v = site(rng) * eps; break;
                case Layout::Lattice: v = site(rng) * 0.5; break;
            }
        }
    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    std::shuffle(perm.begin(), perm.end(), rng);
    ArrayF64 shuffled = ArrayF64::uninit({n, d});
    // Row i of the result is row perm[i] of the layout, so node numbers no longer follow position.
    for (std::size_t i = 0; i < n; ++i) std::copy_n(p + perm[i] * d, d, shuffled.data_mut() + i * d);
    return shuffled;
}

}  // namespace

TEST(MergeNodes, GroupsMatchTheRuleAcrossCells) {
    // 0x1p-6 is 2^-6 = 0.015625.
    const double eps = 0x1p-6;
    for (std::size_t d : {2u, 3u})
        for (Layout kind : {Layout::Copies, Layout::Chain, Layout::ExactSteps, Layout::Lattice})
            for (double tol : {eps, 0.5, 0.0}) {
                SCOPED_TRACE(testing::Message() << d << "D layout " << static_cast<int>(kind) << " eps " << tol);
                const std::size_t n = 2000;
                // Each dimension and layout gets its own seed, d * 10 plus the layout index.
                UMeshBase m(layout(kind, d, n, eps, static_cast<unsigned>(d * 10 + static_cast<int>(kind))));
                std::vector<std::uint64_t> used;
                for (std::uint64_t v = 0; v < n; ++v)
                    if (v % 7 != 3) used.push_back(v);  // a few nodes take no part
                m.add_regular_block(ET::VERTEX, ArrayU64::from_values({used.size(), 1}, used));
                // duplicates_dim_n takes the squared tolerance.
                const double tol2 = tol * tol;
                IndirectIndex got = d == 2 ? duplicates_dim_n<2>(m, tol2) : duplicates_dim_n<3>(m, tol2);
                Rows rows;
                // Each group of the indirect index is copied into a row in the order the index
                // gives, so that order must match the model's too.
                for (std::size_t g = 0; g < got.len(); ++g) rows.emplace_back(got.item(g).begin(), got.item(g).end());
                ASSERT_EQ(rows, model_groups(m.coords, used, tol2, d));
            }
}
