/*
 * Tests the tools that assemble a distributed mesh. They cover merging pieces by their global node
 * and cell ids, grouping points closer than eps, splitting a mesh into shares and joining them
 * back, permuting nodes, appending element blocks, and marking used nodes. They also cover the id
 * routines that flag repeated ids, group rows by destination, fill buckets and find the lowest
 * vertex of each connected class. Small hand-built meshes (a line of segments, a 3 x 2 grid of
 * triangles and a polygon) give exact expected values, and random inputs are checked against
 * brute-force loops in the tests. Each routine is also given malformed input that must throw
 * Error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "zentrel/io/vtk_io/pvtu_reader.hpp"
#include "zentrel/tools/eps_clusters.hpp"
#include "zentrel/tools/id_routes.hpp"
#include "zentrel/tools/mesh_shares.hpp"

using namespace zentrel;

namespace {

// A piece of the line 0-1-2-3 of SEG2: the segments [first, last) with their node ids.
io::MeshPiece segments(std::uint64_t first, std::uint64_t last) {
    // Example: segments(1, 3) gives n = 2 segments over three nodes at x = 1, 2, 3 with ids 1, 2,
    // 3, and cell ids 1 and 2.
    std::size_t n = last - first;
    ArrayF64 coords = ArrayF64::uninit({n + 1, 2});
    ArrayU64 ids = ArrayU64::uninit({n + 1});
    for (std::size_t k = 0; k <= n; ++k) {
        coords.data_mut()[2 * k] = static_cast<double>(first + k);
        coords.data_mut()[2 * k + 1] = 0.0;
        ids.data_mut()[k] = first + k;
    }
    ArrayU64 conn = ArrayU64::uninit({n, 2});
    ArrayU64 cids = ArrayU64::uninit({n});
    for (std::size_t k = 0; k < n; ++k) {
        // Connectivity numbers nodes locally (0..n) while node_ids hold the global ids, so two
        // pieces share a node only through its id.
        conn.data_mut()[2 * k] = k;
        conn.data_mut()[2 * k + 1] = k + 1;
        cids.data_mut()[k] = first + k;
    }
    io::MeshPiece p;
    p.mesh = UMeshBase(coords);
    p.mesh.add_regular_block(ElementType::SEG2, conn);
    p.node_ids = ids;
    p.cell_ids.emplace(ElementType::SEG2, cids);
    return p;
}

}  // namespace

// The two pieces both hold node ids 1 and 2 and cell id 1, so a correct merge gives four nodes and
// three segments, with segment k running from node k to node k + 1.
TEST(MergePieces, OverlapCountsOnceAndGhostsDrop) {
    // Pieces [0, 2) and [1, 3): segment 1 in both, once as a ghost.
    std::vector<io::MeshPiece> pieces{segments(0, 2), segments(1, 3)};
    // Ghost flags are per cell: {1, 0} marks piece 1's first cell (global id 1) as a ghost and
    // keeps its second (id 2).
    pieces[1].cell_ghosts.emplace(ElementType::SEG2, ArrayU64::from_values({2}, {1, 0}));
    UMeshBase m = io::merge_pieces(pieces);
    EXPECT_EQ(m.num_nodes(), 4u);
    // 6 values are 3 segments of 2 nodes, so the overlapping segment is not duplicated.
    EXPECT_EQ(m.block(ElementType::SEG2).connectivity.regular_array().values().size(), 6u);
    for (std::size_t k = 0; k < 3; ++k) {
        auto nodes = m.block(ElementType::SEG2).connectivity.nodes(k);
        EXPECT_EQ(nodes[0], k);
        EXPECT_EQ(nodes[1], k + 1);
    }
}

TEST(MergePieces, InconsistentPiecesFail) {
    // The same cell id over other nodes.
    std::vector<io::MeshPiece> a{segments(0, 2), segments(1, 3)};
    // Piece 1's second cell, over global nodes 2 and 3, now claims cell id 0, which piece 0 uses
    // for the segment over nodes 0 and 1; merge_pieces must reject the clash.
    a[1].cell_ids[ElementType::SEG2].data_mut()[1] = 0;
    EXPECT_THROW(io::merge_pieces(a), Error);
    // Ids of the wrong length.
    std::vector<io::MeshPiece> b{segments(0, 2)};
    // One id for a piece of three nodes.
    b[0].node_ids = ArrayU64::from_values({1}, {0});
    EXPECT_THROW(io::merge_pieces(b), Error);
    // A node number past the piece's nodes.
    std::vector<io::MeshPiece> c{segments(0, 2)};
    // Flat position 3 is the second node of the second segment; 9 is past the piece's three nodes.
    c[0].mesh.block_mut(ElementType::SEG2).connectivity.regular_array_mut().data_mut()[3] = 9;
    EXPECT_THROW(io::merge_pieces(c), Error);
}

// 400 points drawn uniformly in the cube [0, 3)^3 with a fixed seed, so the run is repeatable and
// dense enough for long chains within eps = 0.3.
TEST(EpsClusters, ChainsJoinAndMatchBruteForce) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 3.0);
    const std::size_t n = 400;
    ArrayF64 pts = ArrayF64::uninit({n, 3});
    for (double& v : pts.values_mut()) v = u(rng);
    const double eps = 0.3;
    ArrayU64 lab = eps_clusters(pts, eps);
    // Brute force: linked pairs share a label, and labels are the first row of their piece.
    for (std::size_t i = 0; i < n; ++i) {
        // A label is never above its own row, and the row it names carries that same label, so
        // every cluster points at one representative row.
        EXPECT_LE(lab[i], i);
        EXPECT_EQ(lab[lab[i]], lab[i]);
        for (std::size_t j = i + 1; j < n; ++j) {
            double d2 = 0;
            for (std::size_t a = 0; a < 3; ++a) {
                double d = pts[i * 3 + a] - pts[j * 3 + a];
                d2 += d * d;
            }
            // The link test is inclusive: a pair at exactly eps counts as linked.
            if (d2 <= eps * eps) {
                EXPECT_EQ(lab[i], lab[j]);
            }
        }
    }
    // Points with a single coordinate column are rejected.
    EXPECT_THROW(eps_clusters(ArrayF64::uninit({2, 1}), 1.0), Error);
}

namespace {

// Shares of one mesh, cut by `part`, joined as one rank receiving all of them would.
JoinedShares through_shares(const UMeshBase& m, const std::vector<std::uint64_t>& ids,
                            const std::vector<std::uint64_t>& part, std::size_t nparts) {
    // Mimics one rank receiving every share: each block share becomes a BlockInput, and all of
    // them go to join_shares with the shared node ids, counts and coordinates.
    MeshShares sh = split_mesh(m, ids, part, nparts);
    std::vector<BlockInput> in;
    for (BlockShares& b : sh.blocks)
        in.push_back({b.type, b.counts, b.nodes, b.sizes, b.families, b.fields, m.block(b.type).groups});
    return join_shares(sh.node_ids, sh.node_counts, sh.coords, std::move(in));
}

// Triangles and a polygon over a 3 x 2 grid of points, with a field.
UMeshBase mixed() {
    // Node n sits at (n % 3, n / 3): nodes 0, 1, 2 on the bottom row and 3, 4, 5 on the top.
    UMeshBase m(ArrayF64::from_values({6, 2}, {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1}));
    m.add_regular_block(ElementType::TRI3, ArrayU64::from_values({3, 3}, {0, 1, 4, 0, 4, 3, 1, 2, 5}),
                        FieldMap{{"T", ArrayF64::from_values({3}, {10, 11, 12})}});
    // One polygon over nodes 1, 5, 4; its offsets hold the single end position 3.
    m.add_poly_block(ElementType::PGON, ArrayU64::from_values({3}, {1, 5, 4}), ArrayU64::from_values({1}, {3}));
    return m;
}

}  // namespace

TEST(MeshShares, SplitThenJoinGivesTheMeshBackInShareOrder) {
    UMeshBase m = mixed();
    // Ids descending: each share still numbers its nodes by ascending id.
    std::vector<std::uint64_t> ids{50, 40, 30, 20, 10, 0};
    // One destination per element in block order: triangles 0, 1, 2 go to shares 2, 0, 2 and the
    // polygon to share 0.
    const std::vector<std::uint64_t> part{2, 0, 2, 0};
    MeshShares sh = split_mesh(m, ids, part, 3);
    // Share 0 (triangle 0-4-3 and polygon 1-5-4) uses nodes 0, 1, 3, 4, 5; share 2 (triangles
    // 0-1-4 and 1-2-5) uses nodes 0, 1, 2, 4, 5. That gives five and five, and nothing for the
    // empty share 1.
    EXPECT_EQ(sh.node_counts, (std::vector<std::uint64_t>{5, 0, 5}));
    EXPECT_EQ(std::vector<std::uint64_t>(sh.node_ids.values().begin(), sh.node_ids.values().begin() + 5),
              (std::vector<std::uint64_t>{0, 10, 20, 40, 50}));
    JoinedShares j = through_shares(m, ids, part, 3);
    // Joining keeps one copy of each id, in ascending order, so joined node n has id 10 n.
    EXPECT_EQ(std::vector<std::uint64_t>(j.node_ids.values().begin(), j.node_ids.values().end()),
              (std::vector<std::uint64_t>{0, 10, 20, 30, 40, 50}));
    // Share 0 (triangle 1) comes first, then share 2 (triangles 0 and 2); each node where its id says.
    const ElementBlockBase& tri = j.mesh.block(ElementType::TRI3);
    auto id_of = [&](std::uint64_t local) { return j.node_ids[local]; };
    const std::vector<std::vector<std::uint64_t>> want{{50, 40, 10}, {50, 10, 20}, {40, 30, 0}};
    // from[e] is the original triangle found at joined position e: share 0's triangle 1 first,
    // then share 2's triangles 0 and 2.
    const std::vector<std::size_t> from{1, 0, 2};
    for (std::size_t e = 0; e < 3; ++e) {
        auto nodes = tri.connectivity.nodes(e);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(id_of(nodes[k]), want[from[e]][k]);
        EXPECT_EQ(tri.fields.at("T")[e], 10.0 + static_cast<double>(from[e]));
    }
    // Joined node n has id 10 n, and in the original mesh that id belongs to node 5 - n, so the
    // coordinates come out reversed.
    for (std::size_t n = 0; n < 6; ++n) EXPECT_EQ(j.mesh.coords.row(n)[0], m.coords.row(5 - n)[0]);
    EXPECT_EQ(j.mesh.block(ElementType::PGON).connectivity.nodes(0).size(), 3u);
}

TEST(MeshShares, BadInputFails) {
    UMeshBase m = mixed();
    std::vector<std::uint64_t> ids{0, 1, 2, 3, 4, 5};
    using V = std::vector<std::uint64_t>;
    EXPECT_THROW(split_mesh(m, ids, V{0, 0, 0}, 1), Error);         // a destination short
    EXPECT_THROW(split_mesh(m, ids, V{0, 0, 0, 1}, 1), Error);      // a destination out of range
    EXPECT_THROW(split_mesh(m, V{0, 1}, V{0, 0, 0, 0}, 1), Error);  // node ids short
    // One share with every element, used below as valid input to corrupt one piece at a time.
    MeshShares sh = split_mesh(m, ids, V{0, 0, 0, 0}, 1);
    auto join = [&](ArrayU64 nodes, std::vector<std::uint64_t> node_counts) {
        // Only the triangle block is passed: three elements, no sizes since the block is regular,
        // its families, and no fields or groups.
        std::vector<BlockInput> in{{ElementType::TRI3, {3}, nodes, {}, sh.blocks[0].families, {}, {}}};
        return join_shares(sh.node_ids, node_counts, sh.coords, std::move(in));
    };
    ArrayU64 bad = sh.blocks[0].nodes;
    // Flat position 4 is the second node of the second triangle; the share has nodes 0 to 5, so 6
    // is out of range.
    bad.data_mut()[4] = 6;  // beyond the share's nodes
    EXPECT_THROW(join(bad, sh.node_counts), Error);
    EXPECT_THROW(join(sh.blocks[0].nodes, {5}), Error);  // counts that do not add up
    ArrayU64 down = sh.node_ids;
    // Swapping the first two ids makes them descend, which join_shares refuses.
    std::swap(down.data_mut()[0], down.data_mut()[1]);
    std::vector<BlockInput> in{{ElementType::TRI3, {3}, sh.blocks[0].nodes, {}, sh.blocks[0].families, {}, {}}};
    EXPECT_THROW(join_shares(down, sh.node_counts, sh.coords, std::move(in)), Error);  // ids not ascending
}

TEST(MeshShares, PermutedNodesKeepEveryElementOnItsPoints) {
    UMeshBase m = mixed();
    m.add_node_field("x", ArrayF64::from_values({6}, {0, 1, 2, 3, 4, 5}));
    // New node k is old node perm[k], so coordinates and node fields are gathered through perm.
    const std::vector<std::uint64_t> perm{4, 0, 5, 2, 1, 3};
    UMeshBase p = permute_nodes(m, perm);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(p.coords.row(k)[0], m.coords.row(perm[k])[0]);
        EXPECT_EQ(p.find_node_field("x")->data()[k], static_cast<double>(perm[k]));
    }
    for (ElementType t : {ElementType::TRI3, ElementType::PGON}) {
        const ElementBlockBase &a = m.block(t), &b = p.block(t);
        ASSERT_EQ(a.len(), b.len());
        for (std::size_t e = 0; e < a.len(); ++e) {
            auto before = a.connectivity.nodes(e), after = b.connectivity.nodes(e);
            ASSERT_EQ(before.size(), after.size());
            // Connectivity is renumbered to the new positions. For example, old triangle 0-1-4
            // becomes 1-4-0, because perm[1] = 0, perm[4] = 1 and perm[0] = 4.
            for (std::size_t k = 0; k < before.size(); ++k) EXPECT_EQ(perm[after[k]], before[k]);
        }
        // Element fields are expected unchanged, since element order is not touched.
        EXPECT_EQ(a.fields, b.fields);
    }
    using V = std::vector<std::uint64_t>;
    EXPECT_THROW(permute_nodes(m, V{0, 1, 2}), Error);           // too short
    EXPECT_THROW(permute_nodes(m, V{0, 1, 2, 3, 4, 4}), Error);  // a node twice
    EXPECT_THROW(permute_nodes(m, V{0, 1, 2, 3, 4, 6}), Error);  // beyond the nodes
}

TEST(MeshShares, AppendedElementsFollowTheMeshsOwn) {
    UMeshBase m = mixed();
    // Group g of the mesh's triangles lists element 1.
    m.block_mut(ElementType::TRI3).groups["g"] = {1};
    // One more node (6) and a triangle and a polygon on it; a field the mesh lacks, a group of its own.
    ElementBlockBase tri = ElementBlockBase::new_regular(ElementType::TRI3, ArrayU64::from_values({1, 3}, {2, 6, 5}));
    // A two-column field U, which the mesh's triangles do not have.
    tri.fields.emplace("U", ArrayF64::from_values({1, 2}, {7, 8}));
    tri.groups["g"] = {4};
    tri.families = ArrayU64::from_values({1}, {4});
    std::vector<ElementBlockBase> more;
    more.push_back(tri);
    more.push_back(ElementBlockBase::new_poly(ElementType::PGON, ArrayU64::from_values({4}, {2, 6, 5, 4}),
                                              ArrayU64::from_values({1}, {4})));
    // The extra coordinate row becomes node 6, after the mesh's six nodes, which is why the
    // appended blocks can already refer to 6.
    UMeshBase out = append_elements(m, ArrayF64::from_values({1, 2}, {3, 0}), more);
    ASSERT_EQ(out.num_nodes(), 7u);
    EXPECT_EQ(out.coords.row(6)[0], 3.0);
    const ElementBlockBase& t = out.block(ElementType::TRI3);
    // The new triangle is appended after the three existing ones, at position 3, with its node
    // numbers kept.
    ASSERT_EQ(t.len(), 4u);
    EXPECT_EQ(std::vector<std::uint64_t>(t.connectivity.nodes(3).begin(), t.connectivity.nodes(3).end()),
              (std::vector<std::uint64_t>{2, 6, 5}));
    EXPECT_EQ(t.fields.at("T")[2], 12.0);
    // A field known to only one side is padded with NaN: T for the appended triangle, U for the
    // three original ones.
    EXPECT_TRUE(std::isnan(t.fields.at("T")[3]));
    EXPECT_TRUE(std::isnan(t.fields.at("U")[0]));
    // U grows to four rows of two columns, so flat index 7 is the appended row's second value.
    EXPECT_EQ(t.fields.at("U").shape(), (Shape{4, 2}));
    EXPECT_EQ(t.fields.at("U")[7], 8.0);
    EXPECT_EQ(t.families[3], 4u);
    // Group entries of the appended block are merged as given: {1} with {4} gives {1, 4}.
    EXPECT_EQ(t.groups.at("g"), (std::set<std::uint64_t>{1, 4}));
    const ElementBlockBase& p = out.block(ElementType::PGON);
    ASSERT_EQ(p.len(), 2u);
    EXPECT_EQ(p.connectivity.nodes(1).size(), 4u);
    // The appended polygon follows the original one, and its second node is the new node 6.
    EXPECT_EQ(p.connectivity.nodes(1)[1], 6u);
    // Nodes beyond the joined mesh, rows of another shape, coordinates of another dimension.
    std::vector<ElementBlockBase> far{
        ElementBlockBase::new_regular(ElementType::TRI3, ArrayU64::from_values({1, 3}, {0, 1, 9}))};
    // Node 9 is past the seven nodes the result would have.
    EXPECT_THROW(append_elements(m, ArrayF64::from_values({1, 2}, {3, 0}), far), Error);
    ElementBlockBase wide = tri;
    wide.fields["T"] = ArrayF64::from_values({1, 2}, {1, 2});
    // T has one column in the mesh but two here.
    EXPECT_THROW(append_elements(m, ArrayF64::from_values({1, 2}, {3, 0}), {wide}), Error);
    // Three coordinates per row against the mesh's two.
    EXPECT_THROW(append_elements(m, ArrayF64::from_values({1, 3}, {3, 0, 0}), {tri}), Error);
}

TEST(MeshShares, UsedNodesLeaveOutTheSkippedRows) {
    UMeshBase m = mixed();  // triangles 0-1-4, 0-4-3, 1-2-5 and the polygon 1-5-4 over six nodes
    auto marks = [](const ArrayU64& a) { return std::vector<std::uint64_t>(a.values().begin(), a.values().end()); };
    // The result holds one flag per node, 1 where some element not skipped lists it.
    EXPECT_EQ(marks(used_nodes(m, {})), (std::vector<std::uint64_t>{1, 1, 1, 1, 1, 1}));
    std::map<ElementType, ArrayU64> skip{{ElementType::TRI3, ArrayU64::from_values({2}, {1, 2})}};
    // Skipping triangles 1 and 2 leaves 0-1-4 and the polygon 1-5-4, so nodes 0, 1, 4 and 5 stay
    // marked.
    EXPECT_EQ(marks(used_nodes(m, skip)), (std::vector<std::uint64_t>{1, 1, 0, 0, 1, 1}));
    skip[ElementType::PGON] = ArrayU64::from_values({1}, {0});
    // Skipping the polygon too leaves only 0-1-4.
    EXPECT_EQ(marks(used_nodes(m, skip)), (std::vector<std::uint64_t>{1, 1, 0, 0, 1, 0}));
    skip[ElementType::PGON] = ArrayU64::from_values({1}, {1});  // beyond the one polygon
    EXPECT_THROW(used_nodes(m, skip), Error);
}

TEST(IdRoutes, MatchBruteForceOnRandomIds) {
    std::mt19937_64 rng(11);
    using V = std::vector<std::uint64_t>;
    // Sizes 0 and 1 cover the empty and single-row edges, and 3000 gives many collisions.
    for (std::size_t n : {0u, 1u, 7u, 3000u}) {
        // Ids drawn from a small range collide often; the top id stands for any value.
        V ids(n), dest(n);
        for (std::size_t i = 0; i < n; ++i) {
            // A quarter of the ids are the largest uint64 value; the rest fall in 0..n, so repeats
            // are common.
            ids[i] = rng() % 4 == 0 ? ~std::uint64_t{0} : rng() % (n + 1);
            dest[i] = rng() % 5;
        }
        std::map<std::uint64_t, std::size_t> seen;
        for (std::uint64_t id : ids) ++seen[id];
        // repeated_ids flags each row whose id occurs more than once anywhere in the list, counted
        // here with a map.
        ArrayU64 rep = repeated_ids(ids);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(rep.data()[i], seen[ids[i]] > 1 ? 1u : 0u) << i;

        // dest_order gives a count per destination and the row indexes grouped by ascending
        // destination, each group in its original row order.
        DestOrder g = dest_order(dest, 5);
        std::size_t at = 0;
        for (std::uint64_t r = 0; r < 5; ++r) {
            V want;
            for (std::size_t i = 0; i < n; ++i)
                if (dest[i] == r) want.push_back(i);
            ASSERT_EQ(g.counts[r], want.size());
            EXPECT_TRUE(std::equal(want.begin(), want.end(), g.order.data() + at));
            at += want.size();
        }

        // Classes of random edges against a propagation of the lowest label to a fixed point.
        V ends(2 * (n / 3));
        for (auto& e : ends) e = 10 * (rng() % (n / 2 + 1));
        // For each distinct vertex in ascending order, lowest holds the smallest vertex connected
        // to it by edges.
        VertexClasses c = lowest_of_classes(ends);
        std::map<std::uint64_t, std::uint64_t> low;
        for (std::uint64_t e : ends) low[e] = e;
        // Repeatedly lowers both ends of every edge to their common minimum until a full pass
        // changes nothing. At that point each vertex holds its component's minimum.
        for (bool moved = true; moved;) {
            moved = false;
            for (std::size_t k = 0; k < ends.size(); k += 2) {
                std::uint64_t m = std::min(low[ends[k]], low[ends[k + 1]]);
                for (std::size_t j : {k, k + 1})
                    if (low[ends[j]] != m) low[ends[j]] = m, moved = true;
            }
        }
        // std::map iterates in ascending key order, which is the order expected of c.vertices.
        ASSERT_EQ(c.vertices.size(), low.size());
        std::size_t i = 0;
        for (auto [v, l] : low) {
            EXPECT_EQ(c.vertices.data()[i], v);
            EXPECT_EQ(c.lowest.data()[i++], l);
        }
    }
}

TEST(IdRoutes, BucketsAndBadInput) {
    using V = std::vector<std::uint64_t>;
    // Buckets of 4 ids from 100: 100..103 -> 0, 104..107 -> 1, 112 -> 3.
    V ids{101, 103, 112, 104};
    // One flag per bucket: bucket 0 holds 101 and 103, bucket 1 holds 104, bucket 2 is empty and
    // bucket 3 holds 112.
    ArrayU64 hits = bucket_hits(ids, 100, 2, 4);
    EXPECT_EQ(V(hits.data(), hits.data() + 4), (V{1, 1, 0, 1}));
    // The counts are per bucket, and rows are kept whose bucket count exceeds 1. Rows 0 and 1
    // (bucket 0, count 2) and row 2 (bucket 3, count 2) stay, while row 3 (bucket 1, count 1) is
    // dropped.
    ArrayU64 rows = ids_in_shared_buckets(ids, 100, 2, V{2, 1, 0, 2});
    EXPECT_EQ(V(rows.data(), rows.data() + rows.size()), (V{0, 1, 2}));
    EXPECT_THROW(bucket_hits(V{99}, 100, 2, 4), Error);   // below the range
    EXPECT_THROW(bucket_hits(V{116}, 100, 2, 4), Error);  // beyond the last bucket
    // A width argument of 64 is rejected.
    EXPECT_THROW(bucket_hits(ids, 100, 64, 4), Error);
    // Two counts do not cover bucket 3, which id 112 needs.
    EXPECT_THROW(ids_in_shared_buckets(ids, 100, 2, V{2, 1}), Error);
    // Destination 3 is out of range for 3 destinations.
    EXPECT_THROW(dest_order(V{0, 3}, 3), Error);
    // An odd length cannot be read as pairs.
    EXPECT_THROW(lowest_of_classes(V{1, 2, 3}), Error);
}

TEST(MeshShares, JoinsUnchangedOnlyWhenSplitAndJoinKeepThePiece) {
    UMeshBase m = mixed();
    using V = std::vector<std::uint64_t>;
    const V ids{0, 1, 2, 3, 4, 5};
    // Ids already ascending, and every node is used by an element.
    EXPECT_TRUE(joins_unchanged(m, ids));
    // What a split and a join would change: the node order, or a node that no element lists.
    EXPECT_FALSE(joins_unchanged(m, V{0, 1, 2, 4, 3, 5}));
    EXPECT_FALSE(joins_unchanged(m, V{0, 1, 2, 3, 3, 5}));
    EXPECT_FALSE(joins_unchanged(m, V{0, 1, 2, 3, 4}));
    UMeshBase spare(ArrayF64::from_values({7, 2}, {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1, 9, 9}));
    for (const auto& [t, blk] : m.element_blocks) spare.element_blocks.emplace(t, blk);
    // Node 6 is listed by no element, so a split and join would drop it.
    EXPECT_FALSE(joins_unchanged(spare, V{0, 1, 2, 3, 4, 5, 6}));
    // Split into one share and joined, the piece is indeed the same.
    MeshShares sh = split_mesh(m, ids, V{0, 0, 0, 0}, 1);
    std::vector<BlockInput> in;
    for (BlockShares& b : sh.blocks)
        in.push_back({b.type, b.counts, b.nodes, b.sizes, b.families, b.fields, m.block(b.type).groups});
    JoinedShares j = join_shares(sh.node_ids, sh.node_counts, sh.coords, std::move(in));
    // The round trip through one share reproduces the mesh exactly, as joins_unchanged predicted
    // for these ids.
    EXPECT_TRUE(j.mesh == m);
}
