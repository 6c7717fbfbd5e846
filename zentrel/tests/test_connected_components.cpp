#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "topology_fixtures.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/connected_components.hpp"
#include "zentrel/tools/neighbours_graph.hpp"

using namespace topo_test;
using ET = ElementType;
using D = Dimension;
using Ids = std::map<ET, std::vector<std::uint64_t>>;

namespace {

std::vector<Ids> pieces(const UMeshBase& m, std::optional<D> src = {}, std::optional<D> link = {}) {
    std::vector<Ids> out;
    for (const ElementIds& e : compute_connected_components(m, src, link)) out.push_back(e.ids);
    return out;
}

// Disjoint copies of a mesh side by side: node numbers shifted per copy.
UMeshBase copies(const UMeshBase& m, std::size_t k) {
    Blocks all;
    for (const auto& [t, rows] : blocks_of(m))
        for (std::size_t c = 0; c < k; ++c)
            for (auto r : rows) {
                for (auto& v : r) v += c * m.num_nodes();
                all[t].push_back(r);
            }
    return mesh_of(k * m.num_nodes(), all);
}

}  // namespace

TEST(Components, PiecesComeInReverseOrderOfTheirFirstElement) {
    UMeshBase m = mesh_of(7, {{ET::TRI3, {{0, 1, 2}, {2, 1, 3}, {4, 5, 6}}}});
    EXPECT_EQ(pieces(m), (std::vector<Ids>{{{ET::TRI3, {2}}}, {{ET::TRI3, {0, 1}}}}));
    // the lone triangle first in the walk: its piece is last
    UMeshBase m2 = mesh_of(7, {{ET::TRI3, {{4, 5, 6}, {0, 1, 2}, {2, 1, 3}}}});
    EXPECT_EQ(pieces(m2), (std::vector<Ids>{{{ET::TRI3, {1, 2}}}, {{ET::TRI3, {0}}}}));
}

TEST(Components, LinkDimension) {
    UMeshBase touching = mesh_of(5, {{ET::TRI3, {{0, 1, 2}, {2, 3, 4}}}});
    EXPECT_EQ(pieces(touching).size(), 2u);
    EXPECT_EQ(pieces(touching, {}, D::D0), (std::vector<Ids>{{{ET::TRI3, {0, 1}}}}));
    EXPECT_EQ(error_of([&] { pieces(touching, {}, D::D2); }),
              "It is not possible to ask for codim diff from D1 and D2 on TRI3");
    // only the source dimension takes part
    UMeshBase mixed = mesh_of(8, {{ET::TRI3, {{0, 1, 4}, {5, 6, 7}}}, {ET::TET4, {{0, 1, 2, 3}}}});
    EXPECT_EQ(pieces(mixed), (std::vector<Ids>{{{ET::TET4, {0}}}}));
    EXPECT_EQ(pieces(mixed, D::D2), (std::vector<Ids>{{{ET::TRI3, {1}}}, {{ET::TRI3, {0}}}}));
    EXPECT_TRUE(pieces(touching, D::D3).empty());
    // a triangle and a quadrangle sharing an edge form one piece with both types
    UMeshBase tq = mesh_of(5, {{ET::TRI3, {{0, 1, 2}}}, {ET::QUAD4, {{2, 1, 3, 4}}}});
    EXPECT_EQ(pieces(tq), (std::vector<Ids>{{{ET::TRI3, {0}}, {ET::QUAD4, {0}}}}));
}

TEST(Components, DepthFirstOrderWithinAPiece) {
    // 2 x 2 quadrangles: 0 touches 1 and 2, 3 touches 1 and 2. From 0, neighbours 1 then 2 are
    // pushed, 2 is popped first, then 3, then 1.
    EXPECT_EQ(pieces(grid(2, 2, 0)), (std::vector<Ids>{{{ET::QUAD4, {0, 2, 3, 1}}}}));
    // a chain walked from its first element even when that element is in the middle of it
    UMeshBase chain = mesh_of(5, {{ET::SEG2, {{2, 3}, {1, 2}, {3, 4}, {0, 1}}}});
    EXPECT_EQ(pieces(chain), (std::vector<Ids>{{{ET::SEG2, {0, 2, 1, 3}}}}));
}

TEST(Components, CountOfDisjointCopies) {
    for (std::size_t k : {1u, 2u, 5u}) {
        UMeshBase m = copies(grid(3, 2, 2), k);
        std::vector<Ids> p = pieces(m);
        ASSERT_EQ(p.size(), k);
        for (std::size_t c = 0; c < k; ++c) {
            // the copy whose elements come last in the walk is first
            const auto& ids = p[c].at(ET::HEX8);
            ASSERT_EQ(ids.size(), 12u);
            EXPECT_EQ(ids.front(), (k - 1 - c) * 12);
            EXPECT_EQ(*std::min_element(ids.begin(), ids.end()), ids.front());
        }
        EXPECT_EQ(pieces(m, {}, D::D0).size(), k);
    }
}

TEST(Components, MeshesCarryFieldsOnRequest) {
    UMeshBase m = mesh_of(7, {{ET::TRI3, {{0, 1, 2}, {4, 5, 6}, {2, 1, 3}}}});
    m.block_mut(ET::TRI3).fields["f"] = ArrayF64::from_values({3}, {10, 11, 12});
    m.block_mut(ET::TRI3).families = ArrayU64::from_values({3}, {4, 4, 4});
    std::vector<UMeshBase> with = connected_components(m, {}, {}, true);
    ASSERT_EQ(with.size(), 2u);
    EXPECT_EQ(with[0].block(ET::TRI3).fields.at("f"), ArrayF64::from_values({1}, {11}));
    EXPECT_EQ(with[1].block(ET::TRI3).fields.at("f"), ArrayF64::from_values({2}, {10, 12}));
    EXPECT_EQ(with[1].block(ET::TRI3).families, ArrayU64::filled({2}, 0));
    EXPECT_TRUE(with[1].coords.shares_storage_with(m.coords));
    for (const UMeshBase& piece : connected_components(m, {}, {}, false))
        EXPECT_TRUE(piece.block(ET::TRI3).fields.empty());
    UMeshBase pg = mesh_of(6, {{ET::PGON, {{0, 1, 2, 3}, {4, 5, 0}, {2, 1, 5}}}});
    EXPECT_EQ(pieces(pg).size(), 2u);
    std::vector<UMeshBase> pg_pieces = connected_components(pg, {}, {}, true);
    ASSERT_EQ(pg_pieces.size(), 2u);
    EXPECT_EQ(pg_pieces[0].block(ET::PGON).connectivity.nodes(0)[0], 4u);
    EXPECT_EQ(pg_pieces[1].block(ET::PGON).len(), 2u);
}

// The pieces as the one-by-one search finds them: elements linked through a shared sorted key
// (a star from its first producer), neighbour lists ascending, a search from every element not
// yet reached in walk order, pushing neighbours in list order; pieces reversed at the end.
std::vector<Ids> model_pieces(const UMeshBase& m, D link) {
    std::vector<ElementId> ids;
    std::map<std::vector<std::uint64_t>, std::vector<std::size_t>> owners;
    for (const auto& [t, b] : m.element_blocks)
        for (std::size_t i = 0; i < b.len(); ++i) {
            for (const auto& [st, c] :
                 ElementTopo::subentities(t, b.connectivity.nodes(i), dimension_from_uint(2 - to_uint(link))))
                for (std::size_t k = 0; k < c.len(); ++k) owners[key_of(st, c.nodes(k))].push_back(ids.size());
            ids.emplace_back(t, i);
        }
    std::vector<std::set<std::size_t>> adjacent(ids.size());
    for (const auto& [k, o] : owners)
        for (std::size_t j : o)
            if (j != o[0]) {
                adjacent[o[0]].insert(j);
                adjacent[j].insert(o[0]);
            }
    std::vector<bool> seen(ids.size(), false);
    std::vector<Ids> out;
    for (std::size_t root = 0; root < ids.size(); ++root) {
        if (seen[root]) continue;
        Ids piece;
        std::vector<std::size_t> stack{root};
        while (!stack.empty()) {
            std::size_t v = stack.back();
            stack.pop_back();
            if (seen[v]) continue;
            seen[v] = true;
            for (std::size_t u : adjacent[v])
                if (!seen[u]) stack.push_back(u);
            piece[ids[v].type].push_back(ids[v].index);
        }
        out.push_back(piece);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// A connected mesh's piece is copied while it is searched, and by the search's thread once it
// ends; it must be exactly the extraction of the piece's elements, fields of every shape
// included, and a field too short to extract must fail as the extraction does. The grid spans
// two publications of the search and a few dozen copy steps.
TEST(Components, ConnectedPieceIsTheExtractionOfItsElements) {
    UMeshBase m = grid(48, 40, 40);
    const std::size_t n = m.block(ET::HEX8).len();
    auto values = [](std::size_t count) {
        std::vector<double> v(count);
        for (std::size_t i = 0; i < count; ++i) v[i] = 0.5 * static_cast<double>(i);
        return v;
    };
    auto& fields = m.block_mut(ET::HEX8).fields;
    fields["s"] = ArrayF64::from_values({n}, values(n));
    fields["v"] = ArrayF64::from_values({n, 3}, values(3 * n));
    fields["t"] = ArrayF64::from_values({n, 2, 2}, values(4 * n));
    fields["e"] = ArrayF64::from_values({n, 0}, values(0));
    UMeshBase short_field = m;
    short_field.block_mut(ET::HEX8).fields["short"] = ArrayF64::from_values({n - 1}, values(n - 1));
    const int saved = num_threads();
    for (int threads : {1, 2, 3}) {
        set_num_threads(threads);
        for (bool with_fields : {true, false}) {
            const std::vector<ElementIds> ids = compute_connected_components(m, {}, {});
            ASSERT_EQ(ids.size(), 1u);
            EXPECT_EQ(connected_components(m, {}, {}, with_fields),
                      std::vector<UMeshBase>{m.extract(ids[0], with_fields)});
        }
        const std::string failure =
            error_of([&] { short_field.extract(compute_connected_components(short_field, {}, {})[0], true); });
        EXPECT_NE(failure, kNoError);
        EXPECT_EQ(error_of([&] { connected_components(short_field, {}, {}, true); }), failure);
    }
    set_num_threads(saved);
}

// Small meshes, and sparse ones large enough to have hundreds of pieces of every size, which
// are searched side by side.
// The pieces of a 2-D mesh linked through nodes and through edges, with 1, 2 and 3 threads,
// are the one-by-one search's.
void expect_model_pieces(const UMeshBase& m, int round) {
    if (m.element_blocks.empty()) return;
    for (D link : {D::D0, D::D1}) {
        const std::vector<Ids> want = model_pieces(m, link);
        const int saved = num_threads();
        for (int threads : {1, 2, 3}) {
            set_num_threads(threads);
            EXPECT_EQ(pieces(m, D::D2, link), want) << "round " << round << ", " << threads << " threads";
        }
        set_num_threads(saved);
    }
}

TEST(Components, MatchTheOneByOneSearchOnRandomMeshes) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 40; ++round) {
        const bool large = round % 4 == 3;
        std::uint64_t nodes = large ? 400 + rng() % 400 : 6 + rng() % 30;
        Blocks blocks;
        for (ET t : {ET::TRI3, ET::QUAD4, ET::PGON}) {
            std::size_t n = rng() % (large ? 300 : 10);
            for (std::size_t i = 0; i < n; ++i) {
                std::vector<std::uint64_t> r(t == ET::PGON ? 1 + rng() % 5 : *num_nodes(t));
                for (auto& v : r) v = rng() % nodes;
                blocks[t].push_back(r);
            }
        }
        expect_model_pieces(mesh_of(nodes, blocks), round);
    }
}

// Grids of quadrilaterals or of triangles (TRI3, or TRI3 and TRI6 with midside nodes shared
// along grid edges), with cells left out and rows shuffled; each key then links at most one pair,
// and the neighbour rows come straight from the key groups. Extras on nodes of their own: a
// triangle and its twin (three shared edges, one neighbour), a quadrilateral repeating an edge
// (not its own neighbour), and a fin (three triangles on one edge, which rows cannot hold).
TEST(Components, MatchTheOneByOneSearchOnGridsWithGaps) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 24; ++round) {
        const std::uint64_t nx = 2 + rng() % 12, ny = 2 + rng() % 12;
        const std::uint64_t corners = (nx + 1) * (ny + 1), horizontal = nx * (ny + 1), vertical = (nx + 1) * ny;
        auto corner = [&](std::uint64_t i, std::uint64_t j) { return i + (nx + 1) * j; };
        auto h_mid = [&](std::uint64_t i, std::uint64_t j) { return corners + i + nx * j; };
        auto v_mid = [&](std::uint64_t i, std::uint64_t j) { return corners + horizontal + j + ny * i; };
        auto diagonal = [&](std::uint64_t i, std::uint64_t j) { return corners + horizontal + vertical + i + nx * j; };
        std::uint64_t nodes = corners + horizontal + vertical + nx * ny;
        const int kind = round % 3;  // QUAD4, TRI3 + TRI6, TRI3
        Blocks blocks;
        auto triangle = [&](std::vector<std::uint64_t> corners3, std::vector<std::uint64_t> mids) {
            if (kind == 1 && rng() % 2) {
                corners3.insert(corners3.end(), mids.begin(), mids.end());
                blocks[ET::TRI6].push_back(corners3);
            } else {
                blocks[ET::TRI3].push_back(corners3);
            }
        };
        for (std::uint64_t j = 0; j < ny; ++j)
            for (std::uint64_t i = 0; i < nx; ++i) {
                if (rng() % 5 == 0) continue;
                const std::uint64_t a = corner(i, j), b = corner(i + 1, j), c = corner(i + 1, j + 1),
                                    d = corner(i, j + 1);
                if (kind == 0) {
                    blocks[ET::QUAD4].push_back({a, b, c, d});
                    continue;
                }
                triangle({a, b, c}, {h_mid(i, j), v_mid(i + 1, j), diagonal(i, j)});
                triangle({a, c, d}, {diagonal(i, j), h_mid(i, j + 1), v_mid(i, j)});
            }
        const std::uint64_t x = nodes;
        if (kind == 2 && round % 2) {
            blocks[ET::TRI3].push_back({x, x + 1, x + 2});
            blocks[ET::TRI3].push_back({x + 1, x, x + 2});
            nodes += 3;
        }
        if (kind == 0 && round % 2) {
            blocks[ET::QUAD4].push_back({x, x + 1, x, x + 2});
            nodes += 3;
        }
        if (kind == 2 && round % 4 == 0) {
            for (std::uint64_t k = 0; k < 3; ++k) blocks[ET::TRI3].push_back({x + 3, x + 4, x + 5 + k});
            nodes = x + 8;
        }
        for (auto& [t, rows] : blocks) std::shuffle(rows.begin(), rows.end(), rng);
        expect_model_pieces(mesh_of(nodes, blocks), round);
    }
}

TEST(NeighboursGraph, NodesEdgesKeysAndRemoval) {
    UMeshBase two = grid(2, 1, 1);
    NeighboursGraph g = compute_neighbours_graph(two, {}, D::D0);
    ASSERT_EQ(g.num_nodes(), 2u);
    // the two hexahedra share four nodes but are linked once
    EXPECT_EQ(g.num_edges(), 1u);
    ASSERT_EQ(g.adjacent(0).size(), 1u);
    SortedVecKey key = g.edge_key(g.adjacent(0)[0].edge);
    ASSERT_EQ(key.size(), 1u);
    const std::vector<std::uint64_t> shared = {1, 4, 7, 10};
    EXPECT_TRUE(std::count(shared.begin(), shared.end(), key.values()[0]));

    UMeshBase m = mesh_of(8, {{ET::TRI3, {{0, 1, 2}, {7, 6, 5}, {2, 1, 3}, {1, 4, 3}}}});
    NeighboursGraph t = compute_neighbours_graph(m, {}, {});
    EXPECT_EQ(t.nodes(), (std::vector<ElementId>{{ET::TRI3, 0}, {ET::TRI3, 1}, {ET::TRI3, 2}, {ET::TRI3, 3}}));
    EXPECT_EQ(t.neighbours({ET::TRI3, 2}), (std::vector<ElementId>{{ET::TRI3, 0}, {ET::TRI3, 3}}));
    EXPECT_TRUE(t.neighbours({ET::TRI3, 1}).empty());
    EXPECT_EQ(t.edge_key(t.adjacent(0)[0].edge), SortedVecKey({1, 2}));
    EXPECT_TRUE(t.remove_edge({ET::TRI3, 2}, {ET::TRI3, 0}));
    EXPECT_FALSE(t.remove_edge({ET::TRI3, 0}, {ET::TRI3, 2}));
    EXPECT_EQ(t.neighbours({ET::TRI3, 2}), (std::vector<ElementId>{{ET::TRI3, 3}}));
    EXPECT_TRUE(t.neighbours({ET::TRI3, 0}).empty());
    EXPECT_EQ(t.num_edges(), 1u);
    EXPECT_FALSE(t.node_index({ET::QUAD4, 0}));
    EXPECT_FALSE(t.node_index({ET::TRI3, 4}));
}

TEST(Components, SameResultWhateverTheNodeNumbering) {
    UMeshBase g = copies(grid(2, 2, 1), 3);
    Blocks big_blocks;
    for (const auto& [t, rows] : blocks_of(g))
        for (auto r : rows) {
            for (auto& v : r) v = (v << 40) + 3;
            big_blocks[t].push_back(r);
        }
    UMeshBase big = mesh_of(g.num_nodes(), big_blocks);
    for (std::optional<D> link : {std::optional<D>{}, std::optional<D>{D::D0}, std::optional<D>{D::D1}})
        EXPECT_EQ(pieces(big, {}, link), pieces(g, {}, link));
}
