#include <gtest/gtest.h>

#include "topology_fixtures.hpp"
#include "zentrel/tools/crack.hpp"

using namespace topo_test;
using ET = ElementType;

namespace {

// Two rows of three quadrangles; node (i, j) is i + 4 j.
UMeshBase strip() {
    Rows quads;
    for (std::uint64_t j = 0; j < 2; ++j)
        for (std::uint64_t i = 0; i < 3; ++i) quads.push_back({i + 4 * j, i + 1 + 4 * j, i + 5 + 4 * j, i + 4 + 4 * j});
    return mesh_of(12, {{ET::QUAD4, quads}});
}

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

TEST(Crack, PolygonsAreCrackedLikeQuadrangles) {
    // The strip with its quadrangles as polygons: the same cut, the same new nodes.
    UMeshBase m = strip();
    UMeshBase pg(m.coords);
    const ArrayU64& quads = m.block(ET::QUAD4).connectivity.regular_array();
    ArrayU64 offsets = ArrayU64::uninit({quads.extent(0)});
    for (std::size_t i = 0; i < quads.extent(0); ++i) offsets.data_mut()[i] = 4 * (i + 1);
    pg.add_poly_block(ET::PGON, ArrayU64::from_values({quads.size()}, quads.values()), std::move(offsets));
    UMeshBase a = crack(m, full_cut()), b = crack(pg, full_cut());
    EXPECT_EQ(b.num_nodes(), a.num_nodes());
    auto pg_nodes = b.block(ET::PGON).connectivity.indirect().data.values();
    auto quad_nodes = a.block(ET::QUAD4).connectivity.regular_array().values();
    EXPECT_EQ(std::vector<std::uint64_t>(pg_nodes.begin(), pg_nodes.end()),
              std::vector<std::uint64_t>(quad_nodes.begin(), quad_nodes.end()));
    // A polygon away from the cut keeps sharing the receiver's node lists.
    UMeshBase far = m;
    far.add_poly_block(ET::PGON, ArrayU64::from_values({3}, {0, 1, 2}), ArrayU64::from_values({1}, {3}));
    EXPECT_EQ(crack(far, full_cut()).num_nodes(), 16u);
}

TEST(Crack, UnsupportedSourceTypeGivesTheSubentityMessage) {
    UMeshBase m =
        mesh_of(21, {{ET::HEX21, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}}}});
    EXPECT_EQ(error_of([&] { crack(m, mesh_of(21, {{ET::QUAD4, {{0, 1, 2, 3}}}})); }), "not yet implemented");
}

TEST(Crack, NodeCoordinatesAreCopied) {
    UMeshBase m = strip();
    double* c = m.coords.data_mut();
    for (std::size_t v = 0; v < 12; ++v) c[v * 3] = static_cast<double>(v), c[v * 3 + 1] = 0.5 * v;
    UMeshBase r = crack(m, full_cut());
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t a = 0; a < 3; ++a)
            EXPECT_EQ(r.coords.data()[(12 + k) * 3 + a], m.coords.data()[(4 + k) * 3 + a]);
}
