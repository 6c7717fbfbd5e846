/*
 * Checks the element measures (length, area, volume), the centroids and the per-type measure
 * fields against hand-computed values, expected error messages and exact floating-point bits. The
 * single-element functions measure2, measure3, centroid2 and centroid3 serve as the reference: the
 * block-wide measure, measure_update and quality calls must match them value for value. The lane
 * width chosen through set_measure_lanes is process-wide state, so the parameterised fixture sets
 * it before each case and restores Widest afterwards. Errors are checked by message prefix through
 * error_of, so only the start of each message is fixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "error_of.hpp"
#include "zentrel/element_traits/geometry.hpp"
#include "zentrel/element_traits/measure.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/geometry/quality.hpp"
#include "zentrel/tools/geometry/quality_formulas.hpp"
#include "zentrel/tools/measure.hpp"

using namespace zentrel;

using test_support::error_of;
using test_support::kNoError;

namespace {

// Builds a row-major coordinate array of v.size()/width rows, each width wide; pts(5, {}) gives
// zero rows that are still five columns wide.
ArrayF64 pts(std::size_t width, std::vector<double> v) {
    return ArrayF64::from_values({v.size() / width, width}, std::span<const double>(v));
}

// One row of the measure table: the space width picks measure2 or measure3, and either an exact
// value or an error-message prefix is expected.
struct MeasureCase {
    const char* what;
    ElementType type;
    std::size_t space;
    std::vector<double> coords;
    std::vector<std::uint64_t> nodes;
    // Compared with EXPECT_DOUBLE_EQ, so the value has to be exact within a few ulps, e.g. seg2 3d
    // from (1,2,3) to (3,5,9) is sqrt(4+9+36) = 7.
    double value;              // used when message is empty
    std::string message = "";  // prefix of the expected failure
};

}  // namespace

TEST(ElementMeasure, Table) {
    // Orientation never changes the sign: clockwise tri3 and reversed quad4 give the same positive
    // value. The self-crossing quad (0,0),(1,1),(1,0),(0,1) has shoelace terms 0, -1, 1, 0, which
    // sum to 0. The slanted triangle has edge cross product (1,1,1), so its area is sqrt(3)/2. In
    // the bad-node quad the node check wins over the missing formula. A two-entry node list for
    // TRI3 fails with an index error and not a node error.
    const std::vector<MeasureCase> cases = {
        {"vertex 2d", ElementType::VERTEX, 2, {7, 8}, {0}, 0.0},
        {"vertex 3d, node never read", ElementType::VERTEX, 3, {7, 8, 9}, {99}, 0.0},
        {"seg2 2d", ElementType::SEG2, 2, {0, 0, 3, 4}, {0, 1}, 5.0},
        {"seg2 3d", ElementType::SEG2, 3, {1, 2, 3, 3, 5, 9}, {0, 1}, 7.0},
        {"seg2 coincident", ElementType::SEG2, 2, {1, 1}, {0, 0}, 0.0},
        {"tri3 2d ccw", ElementType::TRI3, 2, {0, 0, 2, 0, 0, 3}, {0, 1, 2}, 3.0},
        {"tri3 2d cw", ElementType::TRI3, 2, {0, 0, 2, 0, 0, 3}, {0, 2, 1}, 3.0},
        {"tri3 collinear 2d", ElementType::TRI3, 2, {0, 0, 1, 1, 2, 2}, {0, 1, 2}, 0.0},
        {"tri3 collinear 3d", ElementType::TRI3, 3, {0, 0, 0, 1, 1, 1, 3, 3, 3}, {0, 1, 2}, 0.0},
        {"tri3 3d in plane", ElementType::TRI3, 3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, 0.5},
        {"tri3 3d slanted", ElementType::TRI3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2}, std::sqrt(3.0) / 2},
        {"quad4 unit", ElementType::QUAD4, 2, {0, 0, 1, 0, 1, 1, 0, 1}, {0, 1, 2, 3}, 1.0},
        {"quad4 reversed", ElementType::QUAD4, 2, {0, 0, 1, 0, 1, 1, 0, 1}, {3, 2, 1, 0}, 1.0},
        {"quad4 self-crossing", ElementType::QUAD4, 2, {0, 0, 1, 1, 1, 0, 0, 1}, {0, 1, 2, 3}, 0.0},
        {"quad4 3d flat", ElementType::QUAD4, 3, {0, 0, 0, 2, 0, 0, 2, 1, 0, 0, 1, 0}, {0, 1, 2, 3}, 2.0},
        {"quad4 3d bad node is reported first",
         ElementType::QUAD4,
         3,
         {0, 0, 0},
         {0, 0, 0, 5},
         0,
         "node 5 is out of range"},
        {"pgon 2d", ElementType::PGON, 2, {0, 0, 1, 0, 1, 1}, {0, 1, 2}, 0.5},
        {"tet4 3d", ElementType::TET4, 3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3}, 1.0 / 6},
        {"tet4 2d", ElementType::TET4, 2, {0, 0}, {0, 0, 0, 0}, 0, "not yet implemented"},
        {"hex8 2d", ElementType::HEX8, 2, {0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, "not yet implemented"},
        {"seg3 2d", ElementType::SEG3, 2, {0, 0, 2, 0, 1, 0}, {0, 1, 2}, 2.0},
        {"hex21 3d", ElementType::HEX21, 3, {0, 0, 0}, std::vector<std::uint64_t>(21, 0), 0, "not yet implemented"},
        {"node beyond coords", ElementType::TRI3, 2, {0, 0, 1, 0}, {0, 1, 2}, 0, "node 2 is out of range"},
        {"short node list", ElementType::TRI3, 2, {0, 0, 1, 0}, {0, 1}, 0, "index out of range"},
    };
    for (const MeasureCase& c : cases) {
        SCOPED_TRACE(c.what);
        ArrayF64 coords = pts(c.space, c.coords);
        // The lambda is run again on the error path so that the full message can be printed when
        // the prefix does not match.
        auto run = [&] { return c.space == 2 ? measure2(c.type, c.nodes, coords) : measure3(c.type, c.nodes, coords); };
        if (c.message.empty()) {
            EXPECT_DOUBLE_EQ(run(), c.value);
        } else {
            // rfind(message, 0) only matches at position 0, so this is a prefix check; the rest of
            // the message may carry details.
            EXPECT_EQ(error_of(run).rfind(c.message, 0), 0u) << error_of(run);
        }
    }
}

// A mesh whose width differs from the one the function reads must be refused, never read through
// its first two columns or past the end of its rows.
TEST(ElementMeasure, WidthIsCheckedNeverTruncated) {
    ArrayF64 c3 = pts(3, {0, 0, 0, 3, 4, 0});
    ArrayF64 c2 = pts(2, {0, 0, 3, 4});
    std::vector<std::uint64_t> seg{0, 1};
    const std::string two = "the mesh's nodes have 3 coordinates each, where this operation reads 2D points";
    const std::string three = "the mesh's nodes have 2 coordinates each, where this operation reads 3D points";
    EXPECT_EQ(error_of([&] { measure2(ElementType::SEG2, seg, c3); }).rfind(two, 0), 0u);
    EXPECT_EQ(error_of([&] { measure3(ElementType::SEG2, seg, c2); }).rfind(three, 0), 0u);
    EXPECT_EQ(error_of([&] { centroid2(seg, c3); }).rfind(two, 0), 0u);
}

// EXPECT_EQ and not a tolerance: the result has to equal the one grouping spelled out here, bit
// for bit.
TEST(ElementMeasure, ExactEvaluationOrder) {
    // Values where the grouping of the sums changes the last bits: the shoelace must group
    // (x1 y2 + x3 y0) + (x0 y1 + x2 y3) and likewise for the other sum.
    double x0 = 0.1, y0 = 1e8 + 0.3, x1 = 1e8 + 0.7, y1 = 0.2, x2 = 3.3, y2 = 1e-8, x3 = 0.9, y3 = 7.1;
    ArrayF64 c = pts(2, {x0, y0, x1, y1, x2, y2, x3, y3});
    // plus and minus are the two halves of the quad shoelace over nodes 0..3; the area is half the
    // absolute difference.
    double plus = (x1 * y2 + x3 * y0) + (x0 * y1 + x2 * y3);
    double minus = (x1 * y0 + x3 * y2) + (x2 * y1 + x0 * y3);
    std::vector<std::uint64_t> q{0, 1, 2, 3};
    EXPECT_EQ(measure2(ElementType::QUAD4, q, c), 0.5 * std::fabs(plus - minus));

    // Chosen so that the other groupings of the squared sum differ in the last bit.
    double a[3] = {0.0004210135874302673, 0.45090861743229205, 0.0002414202850978431};
    double b[3] = {0.0008450189016970556, 910.7644182793333, 806.4873663355711};
    ArrayF64 t = pts(3, {0, 0, 0, a[0], a[1], a[2], b[0], b[1], b[2]});
    // These are the components of the cross product of the two edges from the origin; cy has its
    // sign flipped from the usual one, which does not matter because it is squared.
    double cx = a[1] * b[2] - a[2] * b[1], cy = a[0] * b[2] - a[2] * b[0], cz = a[0] * b[1] - a[1] * b[0];
    std::vector<std::uint64_t> tri{0, 1, 2};
    // The squares have to be summed as cx² + (cz² + cy²) and then halved after the square root.
    EXPECT_EQ(measure3(ElementType::TRI3, tri, t), std::sqrt(cx * cx + (cz * cz + cy * cy)) * 0.5);
}

// The centroid is the plain mean of the listed node numbers, so a repeated node is counted twice:
// x = (0+3+0+0)/4 = 0.75.
TEST(ElementCentroid, PlainAverageOfListedNodes) {
    ArrayF64 c2 = pts(2, {0, 0, 3, 0, 0, 3});
    std::vector<std::uint64_t> repeated{0, 1, 2, 0};
    EXPECT_EQ(centroid2(repeated, c2), (Point2{0.75, 0.75}));
    ArrayF64 c3 = pts(3, {0, 0, 0, 2, 0, 0, 0, 4, 6});
    std::vector<std::uint64_t> tri{0, 1, 2};
    // The mean of (0,0,0), (2,0,0), (0,4,6) is (2/3, 4/3, 2).
    EXPECT_EQ(centroid3(tri, c3), (Point3{2.0 / 3, 4.0 / 3, 2.0}));

    // No nodes: 0/0 in each component, and no row (nor width) is looked at.
    ArrayF64 wrong_width = pts(5, {});
    // An empty list divides zero by zero, so a width-5 array that matches neither function is
    // never checked.
    Point2 e2 = centroid2({}, wrong_width);
    Point3 e3 = centroid3({}, wrong_width);
    EXPECT_TRUE(std::isnan(e2.x) && std::isnan(e2.y));
    EXPECT_TRUE(std::isnan(e3.x) && std::isnan(e3.y) && std::isnan(e3.z));

    // Node 3 is past the three rows of c2.
    std::vector<std::uint64_t> bad{0, 3};
    EXPECT_EQ(error_of([&] { centroid2(bad, c2); }).rfind("node 3 is out of range", 0), 0u);
}

// The Element overloads read the element's own connectivity; the 2×2 square has centroid (1,1) and
// area 4.
TEST(ElementCentroid, ThroughElementView) {
    UMeshBase m(pts(2, {0, 0, 2, 0, 2, 2, 0, 2}));
    m.add_regular_block(ElementType::QUAD4, ArrayU64::from_values({1, 4}, {0, 1, 2, 3}));
    Element e = m.element({ElementType::QUAD4, 0});
    EXPECT_EQ(centroid2(e), (Point2{1, 1}));
    EXPECT_EQ(measure2(e), 4.0);
}

// The measure field: which blocks, which space, which message.
namespace {

// Two unit quads on a 3×2 grid of nodes plus two lower-dimension SEG2 edges, used to check that
// only the highest dimension is measured.
UMeshBase unit_squares_with_edges() {
    UMeshBase m(pts(2, {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1}));
    m.add_regular_block(ElementType::QUAD4, ArrayU64::from_values({2, 4}, {0, 1, 4, 3, 1, 2, 5, 4}));
    m.add_regular_block(ElementType::SEG2, ArrayU64::from_values({2, 2}, {0, 1, 1, 2}));
    return m;
}

}  // namespace

TEST(MeasureField, OnlyTopDimensionBlocks) {
    MeasureMap r = measure(unit_squares_with_edges());
    ASSERT_EQ(r.size(), 1u);
    // Each quad, e.g. nodes 0,1,4,3 = (0,0),(1,0),(1,1),(0,1), has area 1.
    EXPECT_EQ(r.at(ElementType::QUAD4), ArrayF64::from_values({2}, {1.0, 1.0}));
}

TEST(MeasureField, SpaceDimensionRules) {
    // Zero columns: zeros for any top type, even one without a formula.
    UMeshBase none(ArrayF64::uninit({3, 0}));
    none.add_poly_block(ElementType::PHED, ArrayU64::from_values({3}, {0, 1, 2}), ArrayU64::from_values({1}, {3}));
    EXPECT_EQ(measure(none).at(ElementType::PHED), ArrayF64::from_values({1}, {0.0}));

    UMeshBase line(pts(1, {0, 1}));
    // The 1-D SEG2 case fails even with zero elements, so the check is made per block before any
    // element is read.
    line.add_regular_block(ElementType::SEG2, ArrayU64::uninit({0, 2}));
    EXPECT_EQ(error_of([&] { measure(line); }), "not yet implemented: the measure of SEG2 elements in a 1-D space");

    UMeshBase wide(pts(4, {0, 0, 0, 0}));
    wide.add_regular_block(ElementType::VERTEX, ArrayU64::from_values({1, 1}, {0}));
    EXPECT_EQ(error_of([&] { measure(wide); }),
              "4 is not a valid space dimension. Space (coordinates) dimension must be 0, 1, 2 or 3.");

    // A mesh with coordinates but no element blocks must fail.
    EXPECT_NE(error_of([&] { measure(UMeshBase(pts(2, {0, 0}))); }), kNoError);
}

TEST(MeasureField, PolyStoredSegmentsAndBadRows) {
    UMeshBase m(pts(2, {0, 0, 3, 4, 6, 8}));
    // Poly offsets are end offsets: {2,4} splits the data into (0,1) and (1,2), each 5 long (a
    // 3-4-5 triangle).
    m.add_poly_block(ElementType::SEG2, ArrayU64::from_values({4}, {0, 1, 1, 2}), ArrayU64::from_values({2}, {2, 4}));
    EXPECT_EQ(measure(m).at(ElementType::SEG2), ArrayF64::from_values({2}, {5.0, 5.0}));

    UMeshBase bad(pts(2, {0, 0, 1, 0}));
    bad.add_regular_block(ElementType::TRI3, ArrayU64::from_values({1, 3}, {0, 1, 7}));
    EXPECT_EQ(error_of([&] { measure(bad); }).rfind("node 7 is out of range", 0), 0u);

    // A TRI3 block two nodes wide is read past its row and reports an index error, not a node
    // error.
    UMeshBase narrow(pts(2, {0, 0, 1, 0}));
    narrow.add_regular_block(ElementType::TRI3, ArrayU64::from_values({1, 2}, {0, 1}));
    EXPECT_EQ(error_of([&] { measure(narrow); }).rfind("index out of range", 0), 0u);
}

TEST(MeasureField, UpdateStoresOnTopBlocksOnly) {
    UMeshBase m = unit_squares_with_edges();
    // Running it twice must still leave one Measure field with the same values.
    measure_update(m);
    measure_update(m);
    EXPECT_EQ(m.block(ElementType::QUAD4).fields.at("Measure"), ArrayF64::from_values({2}, {1.0, 1.0}));
    EXPECT_TRUE(m.block(ElementType::SEG2).fields.empty());

    // A failing measure leaves the mesh as it was.
    UMeshBase surf(pts(2, {0, 0, 1, 0, 0, 1, 1, 1}));
    surf.add_regular_block(ElementType::TET4, ArrayU64::from_values({1, 4}, {0, 1, 2, 3}));
    // Copy taken before the call, to prove that a failed update changes nothing.
    UMeshBase before = surf;
    EXPECT_EQ(error_of([&] { measure_update(surf); }),
              "not yet implemented: the measure of TET4 elements in a 2-D space");
    EXPECT_EQ(surf, before);
}

// The block loops measure one, two, four or eight elements at a time (the widest the processor has by
// default, streaming large results); each path must give the value of the per-element formula,
// bit for bit, whatever the position (counts that leave a last group short, results not aligned
// for streaming), the row stride (wider rows than the formula reads) and the magnitude of the
// coordinates.
std::string lanes_name(const ::testing::TestParamInfo<MeasureLanes>& info) {
    // Indexed by the enumerator's integer value, so the order here has to follow the MeasureLanes
    // declaration, with Widest first.
    static const char* const names[] = {"Widest", "One", "Two", "Four", "FourStreaming", "Eight", "EightStreaming"};
    return names[static_cast<int>(info.param)];
}

// Runs each case once per lane width, skipping widths the processor cannot run.
class EveryLaneWidth : public ::testing::TestWithParam<MeasureLanes> {
protected:
    void SetUp() override {
        if (!measure_lanes_supported(GetParam())) GTEST_SKIP() << "this processor lacks those lanes";
        set_measure_lanes(GetParam());
    }
    // The lane width is global, so it is restored to the default for the tests that follow.
    void TearDown() override { set_measure_lanes(MeasureLanes::Widest); }
};

INSTANTIATE_TEST_SUITE_P(MeasureField, EveryLaneWidth,
                         ::testing::Values(MeasureLanes::Widest, MeasureLanes::One, MeasureLanes::Two,
                                           MeasureLanes::Four, MeasureLanes::FourStreaming, MeasureLanes::Eight,
                                           MeasureLanes::EightStreaming),
                         lanes_name);

// Fixed seeds make every run draw the same meshes.
TEST_P(EveryLaneWidth, BlockLoopsMatchThePerElementFormulas) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    // NaN, both infinities, a huge value, the smallest subnormal and negative zero, which bit
    // comparison tells apart from +0.
    const double specials[] = {std::nan(""), INFINITY, -INFINITY, 1e300, 5e-324, -0.0};
    // Counts 1, 3, 101 and 1002 leave a short last group for widths 2, 4 and 8; for example 1002
    // mod 8 = 2 and 101 mod 8 = 5.
    for (std::size_t elements : {1, 3, 101, 1002})
        for (std::size_t space : {2, 3})
            for (auto [type, width] : {std::pair{ElementType::SEG2, 2},
                                       {ElementType::TRI3, 3},
                                       {ElementType::QUAD4, 5},
                                       {ElementType::TET4, 4},
                                       {ElementType::PYRA5, 5},
                                       {ElementType::WEDGE6, 7},
                                       {ElementType::HEX8, 8}}) {
                // QUAD4 in 3-D and volume types in 2-D are left out of this sweep.
                if (type == ElementType::QUAD4 && space == 3) continue;
                if (dimension_of(type) == Dimension::D3 && space == 2) continue;
                // Row widths above the node count (QUAD4 5, WEDGE6 7) test the row stride, since
                // the extra nodes are never read.
                const std::size_t nodes = 50;
                std::vector<double> c(nodes * space);
                for (std::size_t i = 0; i < c.size(); ++i)
                    c[i] = i % 23 == 5 ? specials[i % 6] : normal(rng) * std::pow(10.0, double(i % 9) * 40 - 160);
                std::vector<std::uint64_t> conn(elements * width);
                for (auto& n : conn) n = rng() % nodes;
                UMeshBase m(pts(space, c));
                m.add_regular_block(type, ArrayU64::from_values({elements, std::size_t(width)}, conn));
                const ArrayF64 got = measure(m).at(type);
                for (std::size_t e = 0; e < elements; ++e) {
                    // The reference reads the same wide row, so it sees exactly the nodes the
                    // block loop uses.
                    std::span<const std::uint64_t> row(conn.data() + e * width, width);
                    const double want = space == 2 ? measure2(type, row, m.coords) : measure3(type, row, m.coords);
                    // memcmp compares bits, so NaNs compare and -0.0 differs from +0.0.
                    ASSERT_EQ(std::memcmp(&got.data()[e], &want, sizeof want), 0) << name_of(type) << " element " << e;
                }
            }
}

// The scaled Jacobians of TET4 and HEX8 blocks run in the same lanes: each path gives the
// per-element formula's bits, specials included.
TEST_P(EveryLaneWidth, ScaledJacobianLanesMatchTheFormula) {
    // Same scheme for quality(m, "scaled_jacobian"), in 3-D only, with the formula fed the node
    // coordinates straight from c.
    std::mt19937_64 rng(23);
    std::normal_distribution<double> normal;
    const double specials[] = {std::nan(""), INFINITY, -INFINITY, 1e300, 5e-324, -0.0};
    for (std::size_t elements : {1, 5, 1003})
        for (auto [type, width] : {std::pair{ElementType::TET4, 4}, {ElementType::HEX8, 8}}) {
            const std::size_t nodes = 60;
            std::vector<double> c(nodes * 3);
            // About one coordinate in 37 is a special value, the rest standard normal.
            for (std::size_t i = 0; i < c.size(); ++i) c[i] = i % 37 == 5 ? specials[i % 6] : normal(rng);
            std::vector<std::uint64_t> conn(elements * width);
            for (auto& n : conn) n = rng() % nodes;
            UMeshBase m(pts(3, c));
            m.add_regular_block(type, ArrayU64::from_values({elements, std::size_t(width)}, conn));
            const ArrayF64 got = quality(m, "scaled_jacobian").at(type);
            for (std::size_t e = 0; e < elements; ++e) {
                // Sized for the largest case, HEX8; TET4 fills only the first four.
                formula::Vec3<double> p[8];
                for (int j = 0; j < width; ++j) {
                    const double* r = c.data() + conn[e * width + j] * 3;
                    p[j] = {r[0], r[1], r[2]};
                }
                const double want =
                    type == ElementType::TET4
                        ? quality_formula::tet4_scaled_jacobian(p[0], p[1], p[2], p[3])
                        : quality_formula::hex8_scaled_jacobian(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
                ASSERT_EQ(std::memcmp(&got.data()[e], &want, sizeof want), 0) << name_of(type) << " element " << e;
            }
        }
}

// Where infinities and NaNs meet, the sign of a NaN follows the operand order the compiler picks;
// the paths must still agree with the two-lane loop (the one every x86-64 processor runs).
TEST_P(EveryLaneWidth, SameBitsAsTwoLanesWhereNaNsMeet) {
    std::mt19937_64 rng(5);
    // Only specials and a few finite values, so infinities and NaNs of both signs meet in most
    // elements.
    const double specials[] = {std::nan(""), -std::nan(""), INFINITY, -INFINITY, 0.0, 3.0, 1e300, -1e-300};
    for (std::size_t space : {2, 3})
        for (auto [type, width] : {std::pair{ElementType::SEG2, 2},
                                   {ElementType::TRI3, 3},
                                   {ElementType::QUAD4, 4},
                                   {ElementType::TET4, 4},
                                   {ElementType::HEX8, 8}}) {
            if (type == ElementType::QUAD4 && space == 3) continue;
            if (dimension_of(type) == Dimension::D3 && space == 2) continue;
            // 4003 elements leave a remainder for every group width.
            const std::size_t nodes = 40, elements = 4003;
            std::vector<double> c(nodes * space);
            for (double& v : c) v = specials[rng() % 8];
            std::vector<std::uint64_t> conn(elements * width);
            for (auto& n : conn) n = rng() % nodes;
            UMeshBase m(pts(space, c));
            m.add_regular_block(type, ArrayU64::from_values({elements, std::size_t(width)}, conn));
            const ArrayF64 got = measure(m).at(type);
            // The reference is the same mesh measured with two lanes; the fixture's width is put
            // back right after.
            set_measure_lanes(MeasureLanes::Two);
            const ArrayF64 want = measure(m).at(type);
            set_measure_lanes(GetParam());
            ASSERT_EQ(std::memcmp(got.data(), want.data(), elements * sizeof(double)), 0) << name_of(type);
        }
}

// A bad node number is reported as the serial walk meets it, whichever element of a group holds
// it: first element, then first node.
TEST_P(EveryLaneWidth, FirstBadNodeIsReported) {
    // Only nodes 0, 1 and 2 exist, so 5, 7, 8 and 99 are all out of range.
    const ArrayF64 coords = pts(3, {0, 0, 0, 1, 0, 0, 0, 1, 0});
    // Rows wider than the formula reads: the extra node is never read, so never checked.
    for (std::size_t width : {3, 4}) {
        auto block = [&](std::size_t bad) {
            // Every node is 1, valid, unless changed below.
            std::vector<std::uint64_t> conn(9 * width, 1);
            // With width 4, node 99 sits in the unread fourth column and must never cause an
            // error.
            for (std::size_t e = 0; e < 9 && width > 3; ++e) conn[e * width + 3] = 99;
            if (bad < 9) {
                // Element bad holds 8 then 7, and the next element starts with 5. The message must
                // name 8: the earliest element, then the earliest node in it, even when a later
                // lane in the same group also fails.
                conn[bad * width + 1] = 8;
                conn[bad * width + 2] = 7;
                if (bad + 1 < 9) conn[(bad + 1) * width] = 5;
            }
            UMeshBase m(coords);
            m.add_regular_block(ElementType::TRI3, ArrayU64::from_values({9, width}, conn));
            return error_of([&] { measure(m); });
        };
        // Nine elements put the bad one at each position within groups of 2, 4 and 8.
        for (std::size_t bad = 0; bad < 9; ++bad) EXPECT_EQ(block(bad).rfind("node 8 is out of range", 0), 0u) << bad;
        EXPECT_EQ(block(9), kNoError) << width;
    }
    // No nodes at all: every node number is beyond them.
    UMeshBase empty(pts(3, {}));
    empty.add_regular_block(ElementType::TRI3, ArrayU64::from_values({8, 3}, std::vector<std::uint64_t>(24, 0)));
    EXPECT_EQ(error_of([&] { measure(empty); }).rfind("node 0 is out of range", 0), 0u);
}

TEST(MeasureField, LanesTheProcessorLacksAreRefused) {
    for (MeasureLanes lanes :
         {MeasureLanes::Four, MeasureLanes::FourStreaming, MeasureLanes::Eight, MeasureLanes::EightStreaming})
        if (!measure_lanes_supported(lanes)) {
            // Each width the processor lacks must be refused when set, not silently replaced.
            EXPECT_NE(error_of([&] { set_measure_lanes(lanes); }), kNoError);
        }
    // Two lanes must be reported as supported.
    EXPECT_TRUE(measure_lanes_supported(MeasureLanes::Two));
}
