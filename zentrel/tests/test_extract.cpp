/*
 * Tests for element id lists and sets, and for the mesh operations that use them: `extract`,
 * `used_nodes` and `update`. The helpers build row-major id tables, meshes that have only nodes,
 * and sets built from per-type id lists. An `ElementIds` list becomes an `ElementIdsSet` that is
 * sorted and free of repeats, and the set can be narrowed in place by `intersection` or
 * `difference`. `extract` copies the listed rows in list order and shares the source coordinates.
 * `update` swaps in another mesh's blocks and hands back the blocks it replaced.
 */
#include <gtest/gtest.h>

#include "error_of.hpp"
#include "zentrel/mesh/element_ids.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/umesh.hpp"

using namespace zentrel;
using test_support::error_of;
using ET = ElementType;

namespace {

// The row count is `v.size() / width`, so width 3 with nine values gives a 3×3 table.
ArrayU64 rows(std::size_t width, std::initializer_list<std::uint64_t> v) {
    return ArrayU64::from_values({v.size() / width, width}, v);
}

// Every node has two zero coordinates, and the mesh has no element blocks.
UMeshBase nodes_mesh(std::size_t n) { return UMeshBase(ArrayF64::filled({n, 2}, 0.0)); }

// The list passes through `ElementIds` before becoming a set, so repeated ids collapse exactly as
// the first test checks.
ElementIdsSet set_of(std::map<ET, std::vector<std::uint64_t>> m) { return ElementIdsSet(ElementIds(std::move(m))); }

std::vector<std::uint64_t> values(const IndexSet& s) { return {s.values().begin(), s.values().end()}; }

}  // namespace

// The list {2, 0, 2} becomes {0, 2}. QUAD4 has no ids but still keeps an empty entry, which is why
// two sets are expected. Turning the set back into a list gives the ascending values.
TEST(ElementIds, ListToSetCollapsesRepetitionsAndKeepsEmptyTypes) {
    ElementIdsSet s = set_of({{ET::TRI3, {2, 0, 2}}, {ET::QUAD4, {}}});
    ASSERT_EQ(s.sets.size(), 2u);
    EXPECT_EQ(values(s.sets.at(ET::TRI3)), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_TRUE(s.sets.at(ET::QUAD4).empty());
    EXPECT_EQ(ElementIds(s).ids.at(ET::TRI3), (std::vector<std::uint64_t>{0, 2}));
}

// The order check reads long lists in chunks: a fault at a chunk's last pair must still be seen.
TEST(ElementIds, SortedListsAreCheckedAcrossChunks) {
    constexpr std::size_t n = 200'000;
    // The thread count is a global setting, so it is saved here and restored at the end; a later
    // test would otherwise run with 3 threads.
    const int saved = num_threads();
    std::vector<std::uint64_t> ascending(n);
    // Even values leave a gap of 2, so `v[at + 1] + 1` further down is larger than its right
    // neighbour and strictly out of order.
    for (std::size_t i = 0; i < n; ++i) ascending[i] = 2 * i;
    for (int threads : {1, 2, 3}) {
        set_num_threads(threads);
        EXPECT_EQ(values(IndexSet::from_sorted(ascending)), ascending);
        // Position 0 is the first pair and n − 2 the last. With 65'535 the faulty pair is at
        // indices 65'535 and 65'536; with 65'536 it is one step later.
        for (std::size_t at : {std::size_t{0}, std::size_t{65'535}, std::size_t{65'536}, n - 2}) {
            std::vector<std::uint64_t> v = ascending;
            // For example, at = 0 gives {0, 0, 4, …}, and the expected set drops the second 0 to
            // give {0, 4, …}.
            v[at + 1] = v[at];  // a repetition
            std::vector<std::uint64_t> expected = v;
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at) + 1);
            EXPECT_EQ(values(IndexSet::from_sorted(v)), expected) << at;
            v = ascending;
            // At = 0 gives {3, 2, 4, …}, which is not ascending, so `from_sorted` has to agree
            // with the general `from_values`.
            v[at] = v[at + 1] + 1;  // a descent
            EXPECT_EQ(values(IndexSet::from_sorted(v)), values(IndexSet::from_values(v))) << at;
        }
    }
    set_num_threads(saved);
}

// Both operations change the left set in place. A type that only the left operand has is dropped
// by intersection but kept whole by difference, even when it is empty. A type in both operands
// whose result is empty is removed.
TEST(ElementIds, IntersectionAndDifference) {
    struct Case {
        std::map<ET, std::vector<std::uint64_t>> a, b, intersection, difference;
    };
    const Case cases[] = {
        {{{ET::TRI3, {0, 1}}, {ET::QUAD4, {3}}},
         {{ET::TRI3, {1, 5}}},
         {{ET::TRI3, {1}}},
         {{ET::TRI3, {0}}, {ET::QUAD4, {3}}}},
        {{{ET::TRI3, {0}}}, {{ET::TRI3, {1}}}, {}, {{ET::TRI3, {0}}}},
        {{{ET::TRI3, {0}}}, {{ET::TRI3, {0}}}, {{ET::TRI3, {0}}}, {}},
        // types only in the other operand are never added
        {{{ET::TRI3, {4}}}, {{ET::SEG2, {4}}}, {}, {{ET::TRI3, {4}}}},
        // an empty set present in both is dropped by either operation
        {{{ET::TRI3, {}}, {ET::SEG2, {}}}, {{ET::TRI3, {}}}, {}, {{ET::SEG2, {}}}},
    };
    for (const Case& c : cases) {
        ElementIdsSet i = set_of(c.a);
        i.intersection(set_of(c.b));
        EXPECT_EQ(i, set_of(c.intersection));
        ElementIdsSet d = set_of(c.a);
        d.difference(set_of(c.b));
        EXPECT_EQ(d, set_of(c.difference));
    }
}

// Six nodes and three triangles. Families 7, 8, 9 and group g are set so the test can see that
// extraction resets them.
TEST(Extract, RowsFieldsAndFamiliesInListOrder) {
    UMeshBase m = nodes_mesh(6);
    m.add_regular_block(ET::TRI3, rows(3, {0, 1, 2, 1, 2, 3, 3, 4, 5}),
                        FieldMap{{"f", ArrayF64::from_values({3, 2}, {0, 1, 10, 11, 20, 21})}});
    m.block_mut(ET::TRI3).families = ArrayU64::from_values({3}, {7, 8, 9});
    m.block_mut(ET::TRI3).groups["g"] = {7};
    m.add_regular_block(ET::SEG2, rows(2, {0, 5}));

    // HEX8 has no block and is ignored, and SEG2 is not listed, so only TRI3 remains. Rows come
    // out in list order: row 2 {3, 4, 5}, then row 0 {0, 1, 2}.
    UMeshBase e = m.extract(ElementIds({{ET::TRI3, {2, 0}}, {ET::HEX8, {0}}}), true);
    EXPECT_TRUE(e.coords.shares_storage_with(m.coords));
    // Nodes are not renumbered, so all six stay even though every node is still used.
    EXPECT_EQ(e.num_nodes(), 6u);
    ASSERT_EQ(e.element_blocks.size(), 1u);
    const ElementBlockBase& b = e.block(ET::TRI3);
    EXPECT_EQ(b.connectivity.regular_array(), rows(3, {3, 4, 5, 0, 1, 2}));
    EXPECT_EQ(b.families, ArrayU64::from_values({2}, {0, 0}));
    EXPECT_TRUE(b.groups.empty());
    // Field rows follow the same list: row 2 {20, 21}, then row 0 {0, 1}.
    EXPECT_EQ(b.fields.at("f"), ArrayF64::from_values({2, 2}, {20, 21, 0, 1}));

    // With false, fields are left out. A repeated id copies its row twice, and a listed type with
    // no ids still yields a block of length 0.
    UMeshBase nf = m.extract(ElementIds({{ET::TRI3, {1, 1}}, {ET::SEG2, {}}}), false);
    EXPECT_EQ(nf.block(ET::TRI3).connectivity.regular_array(), rows(3, {1, 2, 3, 1, 2, 3}));
    EXPECT_TRUE(nf.block(ET::TRI3).fields.empty());
    EXPECT_EQ(nf.block(ET::SEG2).len(), 0u);
}

TEST(Extract, FailuresLeaveNoResult) {
    UMeshBase m = nodes_mesh(4);
    m.add_regular_block(ET::TRI3, rows(3, {0, 1, 2}));
    m.add_poly_block(ET::PGON, ArrayU64::from_values({4}, {0, 1, 2, 3}), ArrayU64::from_values({1}, {4}));
    const UMeshBase before = m;
    // TRI3 has one element, so id 1 is out of range. The call throws, and the copy taken before
    // shows that m itself was not touched.
    EXPECT_THROW(m.extract(ElementIds({{ET::TRI3, {1}}}), true), Error);
    EXPECT_EQ(m, before);
}

TEST(Extract, PolyBlocksGiveTheListedNodeLists) {
    UMeshBase m = nodes_mesh(6);
    // The offsets are end positions, so the elements are {0, 1, 2}, {3, 4, 5} and {2, 3, 1}.
    m.add_poly_block(ET::PGON, ArrayU64::from_values({9}, {0, 1, 2, 3, 4, 5, 2, 3, 1}),
                     ArrayU64::from_values({3}, {3, 6, 9}));
    m.block_mut(ET::PGON).fields.emplace("f", ArrayF64::from_values({3}, {1.0, 2.0, 3.0}));
    // The list {2, 0, 2} yields {2, 3, 1}, {0, 1, 2}, {2, 3, 1}, and the offsets are rebuilt as 3,
    // 6, 9.
    UMeshBase e = m.extract(ElementIds({{ET::PGON, {2, 0, 2}}}), true);
    const IndirectIndex& ii = e.block(ET::PGON).connectivity.indirect();
    EXPECT_EQ(ii.data, ArrayU64::from_values({9}, {2, 3, 1, 0, 1, 2, 2, 3, 1}));
    EXPECT_EQ(ii.offsets, ArrayU64::from_values({3}, {3, 6, 9}));
    EXPECT_EQ(e.block(ET::PGON).fields.at("f"), ArrayF64::from_values({3}, {3.0, 1.0, 3.0}));
    EXPECT_EQ(e.block(ET::PGON).families, ArrayU64::filled({3}, 0));
    // Id 3 is past the three polygons. The error text only has to contain "out of bounds".
    EXPECT_NE(error_of([&] {
                  m.extract(ElementIds({{ET::PGON, {3}}}), true);
              }).find("out of bounds"),
              std::string::npos);
}

TEST(UsedNodes, DistinctAscending) {
    UMeshBase m = nodes_mesh(10);
    EXPECT_TRUE(m.used_nodes().empty());
    m.add_regular_block(ET::TRI3, rows(3, {5, 2, 9}));
    EXPECT_EQ(m.used_nodes(), (std::vector<std::uint64_t>{2, 5, 9}));
    // Numbers beyond the coordinates still count; a polyhedron's face separators do not.
    const std::uint64_t S = ~std::uint64_t{0};
    m.add_poly_block(ET::PHED, ArrayU64::from_values({8}, {2, 12, 3, S, 40, 12, 3, S}),
                     ArrayU64::from_values({1}, {8}));
    // Nodes 12 and 40 lie beyond the ten coordinates, the repeated 2, 3 and 12 are merged, and S
    // is left out.
    EXPECT_EQ(m.used_nodes(), (std::vector<std::uint64_t>{2, 3, 5, 9, 12, 40}));
}

// TRI3 has dimension 2, while SEG2 and SEG3 have dimension 1. `other` brings only a SEG2 block, so
// all blocks of dimension 1 are swapped for it.
TEST(Update, ReplacesBlocksOfTheProducedDimensions) {
    UMeshBase m = nodes_mesh(4);
    m.add_regular_block(ET::TRI3, rows(3, {0, 1, 2}));
    m.add_regular_block(ET::SEG2, rows(2, {0, 1}), FieldMap{{"f", ArrayF64::from_values({1}, {3.0})}});
    m.add_regular_block(ET::SEG3, rows(3, {0, 1, 3}));
    UMeshBase other(ArrayF64::filled({1, 2}, 5.0));
    other.add_regular_block(ET::SEG2, rows(2, {2, 3, 3, 0}));

    // The returned mesh holds the replaced SEG2 (still carrying field f) and SEG3, on the same
    // coordinates as m.
    std::optional<UMeshBase> old = m.update(std::move(other));
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->coords.shares_storage_with(m.coords));
    ASSERT_EQ(old->element_blocks.size(), 2u);
    EXPECT_EQ(old->block(ET::SEG2).fields.at("f"), ArrayF64::from_values({1}, {3.0}));
    EXPECT_EQ(old->block(ET::SEG3).len(), 1u);
    // m keeps its own four nodes and does not take the single node of `other`.
    EXPECT_EQ(m.num_nodes(), 4u);
    ASSERT_EQ(m.element_blocks.size(), 2u);
    EXPECT_EQ(m.block(ET::TRI3).len(), 1u);
    EXPECT_EQ(m.block(ET::SEG2).connectivity.regular_array(), rows(2, {2, 3, 3, 0}));

    UMeshBase vertices = nodes_mesh(4);
    vertices.add_regular_block(ET::VERTEX, rows(1, {3}));
    // No block of dimension 0 was there to replace, so the VERTEX block is added and nothing is
    // returned. A mesh without blocks changes nothing and also returns nothing.
    EXPECT_FALSE(m.update(std::move(vertices)));
    EXPECT_EQ(m.element_blocks.size(), 3u);
    EXPECT_FALSE(m.update(nodes_mesh(4)));
    EXPECT_EQ(m.element_blocks.size(), 3u);
}
