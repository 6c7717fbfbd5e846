/*
 * Tests crack on a strip of quadrangles cut along its middle line of nodes. The four cut nodes get
 * copies numbered 12 to 15, so the result has 16 nodes, while block families, groups and fields
 * and the caller's mesh stay as they were. A polygon fails only if it uses a cut node, and an
 * unsupported source type reports "not yet implemented".
 */
#include <gtest/gtest.h>

#include "topology_fixtures.hpp"
#include "zentrel/tools/crack.hpp"

using namespace topo_test;
using ET = ElementType;

namespace {

// Two rows of three quadrangles; node (i, j) is i + 4 j.
UMeshBase strip() {
    // Quads for j = 0 and 1, corners counter-clockwise from (i, j): i = 0, j = 1 gives {4, 5, 9,
    // 8}.
    Rows quads;
    for (std::uint64_t j = 0; j < 2; ++j)
        for (std::uint64_t i = 0; i < 3; ++i) quads.push_back({i + 4 * j, i + 1 + 4 * j, i + 5 + 4 * j, i + 4 + 4 * j});
    return mesh_of(12, {{ET::QUAD4, quads}});
}

// Nodes 4 to 7 lie between the two rows, so each is used by quads above and below the cut.
UMeshBase full_cut() { return mesh_of(12, {{ET::SEG2, {{4, 5}, {5, 6}, {6, 7}}}}); }

}  // namespace

TEST(Crack, FamiliesFieldsAndGroupsStay) {
    UMeshBase m = strip();
    ElementBlockBase& b = m.block_mut(ET::QUAD4);
    b.families = ArrayU64::from_values({6}, {1, 2, 3, 4, 5, 6});
    b.groups["top"] = {4, 5, 6};
    b.fields["f"] = ArrayF64::from_values({6, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    ElementBlockBase before = b;
    UMeshBase r = crack(m, full_cut());
    const ElementBlockBase& after = r.block(ET::QUAD4);
    EXPECT_EQ(after.families, before.families);
    EXPECT_EQ(after.groups, before.groups);
    EXPECT_EQ(after.fields, before.fields);
    EXPECT_EQ(r.num_nodes(), 16u);
    // the argument was taken by value: the caller's mesh is untouched
    EXPECT_EQ(m.block(ET::QUAD4).connectivity, before.connectivity);
}

TEST(Crack, PolyElementsFailOnlyWhenTheyTouchTheCut) {
    UMeshBase m = strip();
    UMeshBase far = m;
    far.add_poly_block(ET::PGON, ArrayU64::from_values({3}, {0, 1, 2}), ArrayU64::from_values({1}, {3}));
    EXPECT_EQ(crack(far, full_cut()).num_nodes(), 16u);
    UMeshBase near = m;
    near.add_poly_block(ET::PGON, ArrayU64::from_values({3}, {4, 5, 9}), ArrayU64::from_values({1}, {3}));
    EXPECT_EQ(error_of([&] { crack(near, full_cut()); }),
              "not yet implemented: cracking PGON element 0, which uses a node of the cut");
}

TEST(Crack, UnsupportedSourceTypeGivesTheSubentityMessage) {
    UMeshBase m = mesh_of(9, {{ET::QUAD8, {{0, 1, 2, 3, 4, 5, 6, 7}}}});
    EXPECT_EQ(error_of([&] { crack(m, mesh_of(9, {{ET::SEG3, {{0, 1, 4}}}})); }), "not yet implemented");
}

TEST(Crack, NodeCoordinatesAreCopied) {
    UMeshBase m = strip();
    double* c = m.coords.data_mut();
    // Distinct x and y per node, so a copy taken from the wrong node would show.
    for (std::size_t v = 0; v < 12; ++v) c[v * 3] = static_cast<double>(v), c[v * 3 + 1] = 0.5 * v;
    UMeshBase r = crack(m, full_cut());
    // Copy k of cut node 4 + k is node 12 + k and carries all three of its coordinates.
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t a = 0; a < 3; ++a)
            EXPECT_EQ(r.coords.data()[(12 + k) * 3 + a], m.coords.data()[(4 + k) * 3 + a]);
}
