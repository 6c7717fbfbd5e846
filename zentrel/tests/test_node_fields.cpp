/*
 * Tests per-node fields of UMeshBase: adding them with checks on extent and name, gathering nodes
 * with map_nodes, sharing storage through same_nodes, and growing every field with
 * append_node_copies. The three_nodes fixture carries a scalar, a 2x2 tensor and a zero-width
 * field, so each operation is checked on a first axis of length 3 with different trailing shapes.
 * Failing calls are observed through error_of, and a saved copy confirms they leave the mesh
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "error_of.hpp"
#include "zentrel/mesh/umesh.hpp"

using namespace zentrel;

using test_support::error_of;
using test_support::kNoError;

namespace {

// Three nodes in 2-D; "t" a scalar, "v" a 2x2 tensor and "e" no value per node.
UMeshBase three_nodes() {
    // Nodes are (0,0), (1,0) and (0,1).
    UMeshBase m(ArrayF64::from_values({3, 2}, {0, 0, 1, 0, 0, 1}));
    m.add_node_field("t", ArrayF64::from_values({3}, {10, 11, 12}));
    m.add_node_field("v", ArrayF64::from_values({3, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // Shape {3,0} holds no values, so its uninitialised contents never matter.
    m.add_node_field("e", ArrayF64::uninit({3, 0}));
    return m;
}

}  // namespace

TEST(NodeFields, AddRefusesWrongExtentAndEmptyName) {
    UMeshBase m = three_nodes();
    // A copy to show that the refused calls below change nothing.
    const UMeshBase before = m;
    // Two rows on a three-node mesh.
    EXPECT_NE(error_of([&] { m.add_node_field("t", ArrayF64::from_values({2}, {1, 2})); }), kNoError);
    // An array with an empty shape has no first axis to match the node count.
    EXPECT_NE(error_of([&] { m.add_node_field("s", ArrayF64::from_values({}, {1})); }), kNoError);
    EXPECT_NE(error_of([&] { m.add_node_field("", ArrayF64::from_values({3}, {1, 2, 3})); }), kNoError);
    EXPECT_EQ(m, before);
    EXPECT_NE(error_of([&] { m.append_coord(std::vector<double>{2, 2}); }), kNoError);
    EXPECT_EQ(m, before);
    // True the first time, when the field is found; false once it is gone.
    EXPECT_TRUE(m.remove_node_field("e"));
    EXPECT_FALSE(m.remove_node_field("e"));
}

TEST(NodeFields, MapTakesRowsWithDuplicatesAndChecksSources) {
    const UMeshBase m = three_nodes();
    // Output node i takes source node from[i], and repeats are allowed.
    const std::vector<std::uint64_t> from{2, 0, 2};
    UMeshBase out = m.map_nodes(from);
    // Only nodes are gathered; elements are not carried over.
    EXPECT_TRUE(out.element_blocks.empty());
    EXPECT_EQ(out.coords, ArrayF64::from_values({3, 2}, {0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(*out.find_node_field("t"), ArrayF64::from_values({3}, {12, 10, 12}));
    // Each node's 2x2 block moves as one row: node 2 gives 8 to 11, node 0 gives 0 to 3.
    EXPECT_EQ(*out.find_node_field("v"), ArrayF64::from_values({3, 2, 2}, {8, 9, 10, 11, 0, 1, 2, 3, 8, 9, 10, 11}));
    EXPECT_EQ(out.find_node_field("e")->shape(), (Shape{3, 0}));
    const std::vector<std::uint64_t> beyond{0, 3};
    // Source 3 is past the last of the three nodes.
    EXPECT_NE(error_of([&] { m.map_nodes(beyond); }), kNoError);
    // Given coordinates stand for the gathered ones and must match the map's length.
    UMeshBase layered = m.map_nodes(from, ArrayF64::from_values({3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(layered.coords.shape(), (Shape{3, 3}));
    EXPECT_EQ(*layered.find_node_field("t"), ArrayF64::from_values({3}, {12, 10, 12}));
    // Two coordinate rows against a map of length 3.
    EXPECT_NE(error_of([&] { m.map_nodes(from, ArrayF64::uninit({2, 3})); }), kNoError);
}

TEST(NodeFields, SameNodesSharesAndAppendCopies) {
    UMeshBase m = three_nodes();
    UMeshBase same = m.same_nodes();
    // Coordinates and fields share storage with the original.
    EXPECT_TRUE(same.coords.shares_storage_with(m.coords));
    EXPECT_TRUE(same.find_node_field("t")->shares_storage_with(*m.find_node_field("t")));
    const std::vector<std::uint64_t> from{1, 1};
    m.append_node_copies(from);
    EXPECT_EQ(m.num_nodes(), 5u);
    // Two copies of node 1 append 11 twice after 10, 11, 12.
    EXPECT_EQ(*m.find_node_field("t"), ArrayF64::from_values({5}, {10, 11, 12, 11, 11}));
    EXPECT_EQ(m.find_node_field("e")->shape(), (Shape{5, 0}));
    EXPECT_NO_THROW(m.check_node_fields());
    // The shared copy saw none of it.
    EXPECT_EQ(same.num_nodes(), 3u);
    EXPECT_EQ(same.find_node_field("t")->size(), 3u);
    // Nodes without coordinates (space dimension 0) are copied too.
    UMeshBase bare(ArrayF64::uninit({2, 0}));
    bare.add_node_field("t", ArrayF64::from_values({2}, {5, std::nan("")}));
    bare.append_node_copies(std::vector<std::uint64_t>{1});
    EXPECT_EQ(bare.coords.shape(), (Shape{3, 0}));
    // The copied NaN value comes through unchanged.
    EXPECT_TRUE(std::isnan(bare.find_node_field("t")->values()[2]));
    // Node 7 does not exist; the failed call must not add a node.
    EXPECT_NE(error_of([&] { bare.append_node_copies(std::vector<std::uint64_t>{7}); }), kNoError);
    EXPECT_EQ(bare.num_nodes(), 3u);
}
