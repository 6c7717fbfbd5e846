/*
 * Tests for extrusion, which turns a mesh into one of a higher dimension. `extrude` stacks one
 * copy of the nodes per height and builds each element type's higher form from successive layers,
 * dropping fields, groups and families. `extrude_parallel` translates the section along a path,
 * and `extrude_curv` also turns it to follow the path's direction. The tests check node numbering
 * layer by layer, connectivity, the cases of zero and one layer, validation done before anything
 * is built, and the error text of each path check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "error_of.hpp"
#include "zentrel/tools/extrude.hpp"
#include "zentrel/tools/grid.hpp"

using namespace zentrel;

using test_support::error_of;
using test_support::kNoError;

namespace {

ArrayF64 mat(std::size_t cols, std::vector<double> v) {
    // With zero columns the row count is taken as 0 instead of dividing by zero.
    return ArrayF64::from_values({cols ? v.size() / cols : 0, cols}, std::span<const double>(v));
}
// Unlike `mat`, there is no guard here, so cols must be at least 1.
ArrayU64 conn(std::size_t cols, std::vector<std::uint64_t> v) {
    return ArrayU64::from_values({v.size() / cols, cols}, std::span<const std::uint64_t>(v));
}

// A unit square with a single QUAD4. It carries field f and group g so the tests can check that
// extrusion drops them.
UMeshBase one_quad() {
    UMeshBase m(mat(2, {0, 0, 1, 0, 1, 1, 0, 1}));
    m.add_regular_block(ElementType::QUAD4, conn(4, {0, 1, 2, 3}), FieldMap{{"f", ArrayF64::filled({1}, 2.0)}});
    m.block_mut(ElementType::QUAD4).groups["g"] = {0};
    return m;
}

// Three collinear nodes joined by two segments.
UMeshBase polyline() {
    UMeshBase m(mat(2, {0, 0, 1, 0, 2, 0}));
    m.add_regular_block(ElementType::SEG2, conn(2, {0, 1, 1, 2}));
    return m;
}

// For every block: no fields, no groups, and a family array of zeros as long as the block.
void expect_bare_blocks(const UMeshBase& m) {
    for (const auto& [t, b] : m.element_blocks) {
        SCOPED_TRACE(std::string(name_of(t)));
        EXPECT_TRUE(b.fields.empty());
        EXPECT_TRUE(b.groups.empty());
        EXPECT_EQ(b.families, ArrayU64::filled({b.len()}, 0));
    }
}

void expect_near(const ArrayF64& got, const std::vector<double>& want, double tol = 1e-12) {
    // ASSERT stops the test on a size mismatch before the loop indexes `want`.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got.values()[i], want[i], tol) << "at " << i;
}

}  // namespace

TEST(Extrude, Cross) {
    EXPECT_EQ(cross({1, 0, 0}, {0, 1, 0}), (Point3{0, 0, 1}));
    // (1, 2, 3) × (4, 5, 6) = (2·6 − 3·5, 3·1·4 − 1·6 … ) which works out to (15 − 15 + … );
    // component by component: 2·6 − 3·5 = −3, 3·4 − 1·6 = 6, 1·5 − 2·4 = −3.
    EXPECT_EQ(cross({1, 2, 3}, {4, 5, 6}), (Point3{-3, 6, -3}));
}

TEST(Extrude, StraightLayersAndBlocks) {
    // Four nodes and three heights give 12 nodes. Node i of layer k is numbered 4k + i, so the
    // first hexahedron is {0..3} below and {4..7} above.
    UMeshBase q = extrude(one_quad(), std::vector<double>{0, 1, 2});
    EXPECT_EQ(q.coords.shape(), (Shape{12, 3}));
    EXPECT_EQ(q.block(ElementType::HEX8).connectivity.regular_array(),
              conn(8, {0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 8, 9, 10, 11}));
    // Node 9 is layer 2, node 1, that is (1, 0) at height 2.
    EXPECT_EQ(q.coords.row(9)[0], 1.0);
    EXPECT_EQ(q.coords.row(9)[2], 2.0);
    expect_bare_blocks(q);

    UMeshBase s = extrude(polyline(), std::vector<double>{0, 1});
    // Each layer adds 3 to the node numbers. Segment {0, 1} becomes {0, 1, 4, 3}: the lower pair,
    // then the upper pair reversed, closing the loop.
    EXPECT_EQ(s.block(ElementType::QUAD4).connectivity.regular_array(), conn(4, {0, 1, 4, 3, 1, 2, 5, 4}));

    UMeshBase v(mat(1, {7}));
    v.add_regular_block(ElementType::VERTEX, conn(1, {0}));
    // The 1D vertex at x = 7 gains a height column, giving nodes (7, 0), (7, 2) and (7, 5) joined
    // by two segments.
    UMeshBase vs = extrude(v, std::vector<double>{0, 2, 5});
    EXPECT_EQ(vs.block(ElementType::SEG2).connectivity.regular_array(), conn(2, {0, 1, 1, 2}));
    EXPECT_EQ(vs.coords, mat(2, {7, 0, 7, 2, 7, 5}));
}

TEST(Extrude, ZeroAndOneLayer) {
    UMeshBase src = one_quad();
    // An empty height list gives back a mesh equal to `src.to_shared()`, and its blocks are bare.
    UMeshBase none = extrude(src, std::vector<double>{});
    EXPECT_EQ(none, src.to_shared());
    expect_bare_blocks(none);

    UMeshBase tri(mat(2, {0, 0, 1, 0, 0, 1}));
    tri.add_regular_block(ElementType::TRI3, conn(3, {0, 1, 2}));
    // A single height adds a z column set to 3 to every node but builds no new elements, so TRI3
    // stays as it was.
    UMeshBase one = extrude(tri, std::vector<double>{3.0});
    EXPECT_EQ(one.coords, mat(3, {0, 0, 3, 1, 0, 3, 0, 1, 3}));
    EXPECT_EQ(one.block(ElementType::TRI3).connectivity.regular_array(), conn(3, {0, 1, 2}));
    // Over a layer a triangle becomes a wedge: the lower triangle, then the upper one.
    UMeshBase wedges = extrude(tri, std::vector<double>{0, 1});
    EXPECT_EQ(wedges.block(ElementType::WEDGE6).connectivity.regular_array(), conn(6, {0, 1, 2, 3, 4, 5}));
    expect_bare_blocks(wedges);
    // TRI6 has no higher form, and the call reports this as not implemented.
    UMeshBase tri6(mat(2, {0, 0, 1, 0, 0, 1, 0.5, 0, 0.5, 0.5, 0, 0.5}));
    tri6.add_regular_block(ElementType::TRI6, conn(6, {0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(error_of([&] {
                  extrude(tri6, std::vector<double>{0, 1});
              }),
              "not yet implemented: Extrusion of TRI6 is not implemented yet");

    // A path with no rows or with no columns, and a curvilinear path with no rows, each return the
    // mesh unchanged.
    EXPECT_EQ(extrude_parallel(src, ArrayF64::uninit({0, 3})), src.to_shared());
    EXPECT_EQ(extrude_parallel(src, ArrayF64::uninit({4, 0})), src.to_shared());
    EXPECT_EQ(extrude_curv(src, ArrayF64::uninit({0, 7})), src.to_shared());
}

TEST(Extrude, MixedBlocksMapTogether) {
    UMeshBase m(mat(2, {0, 0, 1, 0, 1, 1, 0, 1}));
    m.add_regular_block(ElementType::SEG2, conn(2, {0, 1}), FieldMap{{"f", ArrayF64::filled({1}, 1.0)}});
    m.add_regular_block(ElementType::QUAD4, conn(4, {0, 1, 2, 3}));
    m.add_regular_block(ElementType::VERTEX, conn(1, {2}));
    // SEG2 becomes QUAD4, QUAD4 becomes HEX8 and VERTEX becomes SEG2. The result lists the new
    // types in the order of the source blocks, so the output SEG2 comes from the vertex.
    UMeshBase r = extrude(m, std::vector<double>{0, 1, 3});
    std::vector<ElementType> types;
    for (const auto& [t, b] : r.element_blocks) types.push_back(t);
    EXPECT_EQ(types, (std::vector<ElementType>{ElementType::SEG2, ElementType::QUAD4, ElementType::HEX8}));
    // Each layer adds 4 to the node numbers: vertex node 2 gives {2, 6} and {6, 10}, and segment
    // {0, 1} gives {0, 1, 5, 4} and {4, 5, 9, 8}.
    EXPECT_EQ(r.block(ElementType::SEG2).connectivity.regular_array(), conn(2, {2, 6, 6, 10}));
    EXPECT_EQ(r.block(ElementType::QUAD4).connectivity.regular_array(), conn(4, {0, 1, 5, 4, 4, 5, 9, 8}));
    expect_bare_blocks(r);
}

TEST(Extrude, StraightGridEqualsThreeAxisGrid) {
    std::vector<double> x{0, 1, 2.5, 4}, y{0, 0.5, 2}, z{-1, 0, 3, 3.5};
    UMeshBase plane = RegularUMeshBuilder().add_axis(x).add_axis(y).build();
    UMeshBase solid = RegularUMeshBuilder().add_axis(x).add_axis(y).add_axis(z).build();
    // Extruding a grid built on two axes by the third axis has to reproduce the same node order
    // and connectivity as building all three axes directly.
    EXPECT_EQ(extrude(plane, z), solid);
}

TEST(Extrude, BadBlocksFailBeforeBuilding) {
    UMeshBase far(mat(2, {0, 0, 1, 0}));
    far.add_regular_block(ElementType::SEG2, conn(2, {0, 5}));
    // The mesh has only two nodes. The message has to begin with the text shown, checked by
    // `rfind` at position 0.
    EXPECT_EQ(error_of([&] { extrude(far, std::vector<double>{0, 1}); }).rfind("node 5 is out of range", 0), 0u);

    UMeshBase narrow(mat(2, {0, 0, 1, 0, 1, 1}));
    // A QUAD4 block given only three columns.
    narrow.add_regular_block(ElementType::QUAD4, conn(3, {0, 1, 2}));
    EXPECT_EQ(error_of([&] {
                  extrude(narrow, std::vector<double>{0, 1});
              }),
              "Connectivity length does not match the number of nodes for element type QUAD4");

    // These lower-level entry points only need to raise some error for the arguments given.
    EXPECT_NE(error_of([&] { extrude_connectivity(one_quad(), 2, ArrayF64::uninit({8, 3})); }), kNoError);
    EXPECT_NE(error_of([&] { extrude_dup_connectivity(polyline(), ElementType::SEG2, 1); }), kNoError);
}

TEST(Extrude, ParallelLayers) {
    UMeshBase m(mat(2, {0, 0, 1, 0, 1, 1, 0, 1}));
    m.add_regular_block(ElementType::QUAD4, conn(4, {0, 1, 2, 3}));
    // Layer 0 is the square at z = 0. The path step (1, 0, 1) moves layer 1 by 1 in x and sets z =
    // 1, so node 0 of layer 1 is (1, 0, 1).
    UMeshBase r = extrude_parallel(m, mat(3, {0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(r.coords, mat(3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 2, 0, 1, 2, 1, 1, 1, 1, 1}));

    // The first path point is the origin of the translation; extra columns are ignored, and
    // columns past the first two are carried unchanged.
    ArrayF64 c = extrude_coords_parallel(mat(3, {1, 2, 9}), mat(5, {10, 20, 0, 4, 99, 13, 25, 0, 6, 99}));
    EXPECT_EQ(c, mat(4, {1, 2, 9, 4, 4, 7, 9, 6}));

    // A 1D mesh follows the path in x, the new column is the path's second coordinate.
    EXPECT_EQ(extrude_coords_parallel(mat(1, {5}), mat(2, {1, 7, 3, 8})), mat(2, {5, 7, 7, 8}));
    // Without input coordinates the new column is the height alone.
    EXPECT_EQ(extrude_coords_parallel(ArrayF64::uninit({2, 0}), mat(1, {4, 6})), mat(1, {4, 4, 6, 6}));

    // A 2D section needs at least three path columns, so a path with only two fails.
    EXPECT_EQ(error_of([&] { extrude_parallel(m, mat(2, {0, 0, 1, 1})); }).rfind("index out of range", 0), 0u);
}

TEST(Extrude, CurvilinearStraightUpIsStraightExtrusion) {
    UMeshBase m = one_quad();
    // A path straight up through z = 0, 1, 2 has to give exactly what height extrusion gives.
    UMeshBase curv = extrude_curv(m, mat(3, {0, 0, 0, 0, 0, 1, 0, 0, 2}));
    EXPECT_EQ(curv, extrude(m, std::vector<double>{0, 1, 2}));
}

TEST(Extrude, CurvilinearQuarterTurnTowardsX) {
    // The section turns about its centroid (0.5, 0.5, 0) from +z to +x, then moves by (1, 0, 0).
    ArrayF64 c = extrude_coords_curvilinear(mat(2, {0, 0, 1, 0, 1, 1, 0, 1}), mat(3, {0, 0, 0, 1, 0, 0}));
    // Section x maps to z (0 → 0.5, 1 → −0.5) while y is kept. Every node of layer 0 has x = 0.5,
    // and layer 1 adds 1 to that.
    expect_near(c, {0.5, 0, 0.5, 0.5, 0, -0.5, 0.5, 1, -0.5, 0.5, 1, 0.5,
                    1.5, 0, 0.5, 1.5, 0, -0.5, 1.5, 1, -0.5, 1.5, 1, 0.5});
}

TEST(Extrude, CurvilinearOppositeDirectionsHalfTurn) {
    // +z then straight down: the half turn about the x axis through the centroid (1, 0.5, 0)
    // maps y to 1 − y and keeps the section in its plane.
    ArrayF64 sec = mat(2, {0, 0, 2, 0, 1, 1.5});
    ArrayF64 c = extrude_coords_curvilinear(sec, mat(3, {0, 0, 0, 0, 0, -1}));
    // Layer 0 is already turned, so both layers hold the flipped section: (1, 1.5) becomes (1,
    // −0.5), at z = 0 and at z = −1.
    expect_near(c, {0, 1, 0, 2, 1, 0, 1, -0.5, 0, 0, 1, -1, 2, 1, -1, 1, -0.5, -1});

    // A path going up and then back down partly: the last step turns by half a turn.
    ArrayF64 back = extrude_coords_curvilinear(sec, mat(3, {0, 0, 0, 0, 0, 1, 0, 0, 0.5}));
    // Layers 0 and 1 keep the section unturned at z = 0 and z = 1. Only layer 2, at z = 0.5, has y
    // flipped: 1.5 becomes −0.5.
    expect_near(back, {0, 0, 0, 2, 0, 0, 1, 1.5, 0, 0, 0, 1, 2, 0, 1, 1, 1.5, 1, 0, 1, 0.5, 2, 1, 0.5, 1, -0.5, 0.5});
}

TEST(Extrude, CurvilinearFailures) {
    ArrayF64 sec = mat(2, {0, 0, 1, 0, 0, 1});
    struct Case {
        const char* what;
        ArrayF64 coords, path;
        std::string prefix;
    };
    std::vector<Case> cases = {
        {"column mismatch", sec, mat(4, {0, 0, 0, 0, 1, 1, 1, 1}),
         "the path of a curvilinear extrusion has 3 columns, the x, y and z of each point; this one has 4"},
        {"not a 2D mesh", mat(3, {0, 0, 0}), mat(4, {0, 0, 0, 0, 1, 1, 1, 1}), "incompatible shapes"},
        {"single point", sec, mat(3, {0, 0, 0}), "cannot sweep along a path of 1 point"},
        {"no node", ArrayF64::uninit({0, 2}), mat(3, {0, 0, 0, 0, 0, 1}), "cannot sweep a section without nodes"},
        {"repeated point", sec, mat(3, {0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 2}),
         "cannot sweep along a path whose points 1 and 2"},
        {"turns straight back", sec, mat(3, {0, 0, 0, 0, 0, 1, 0, 0, 0}),
         "cannot sweep along a path that turns straight back at point 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string e = error_of([&] { extrude_coords_curvilinear(c.coords, c.path); });
        // Each message only has to start with its prefix. The point numbers in the messages count
        // from 0.
        EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << e;
    }
}
