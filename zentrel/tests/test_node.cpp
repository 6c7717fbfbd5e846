/*
 * Tests element selection by node position, node numbers and centroids on small hand-built meshes.
 * The helpers build meshes from flat coordinate lists and connectivity rows. They hand every
 * element id of every block to select through all_ids, then flatten the returned ElementIdsSet
 * into a map of sorted ids per element type for comparison. Two fixtures are shared: a 3-D unit
 * square of two triangles, and a 2-D strip holding vertices, segments (one degenerate), an empty
 * polygon and a triangular polygon. Further cases cover coordinate-width mismatches, out-of-range
 * node numbers, filtering of a partial input set and the text form of each selection.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "error_of.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/selector/node.hpp"
#include "zentrel/tools/tree_text.hpp"

using namespace zentrel;
namespace ns = node_selection;
namespace cs = centroid_selection;

namespace {

using Rows = std::vector<std::vector<std::uint64_t>>;
using Picked = std::map<ElementType, std::vector<std::uint64_t>>;

// The row count is v.size() / width with integer division, so v must hold whole rows; for example,
// 12 values at width 3 give a 4x3 array.
ArrayF64 coords_of(std::size_t width, const std::vector<double>& v) {
    return ArrayF64::from_values({v.size() / width, width}, std::span<const double>(v));
}

void add_rows(UMeshBase& m, ElementType t, std::size_t width, const Rows& rows) {
    // Rows are concatenated in row-major order, and the block shape is rows.size() x width, so
    // every row must have exactly width entries.
    std::vector<std::uint64_t> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    m.add_regular_block(t, ArrayU64::from_values({rows.size(), width}, std::span<const std::uint64_t>(flat)));
}

void add_poly(UMeshBase& m, ElementType t, const Rows& rows) {
    // Starts from empty data and offset arrays and pushes each row in turn, so an empty row
    // becomes a polygon with no nodes, as strip needs.
    IndirectIndex ii(ArrayU64::uninit({0}), ArrayU64::uninit({0}));
    for (const auto& r : rows) ii.push(r);
    m.add_poly_block(t, ii.data, ii.offsets);
}

// Builds the full input set: ids 0 to len-1 for each block, already in order, which is what
// from_sorted expects.
ElementIdsSet all_ids(const UMeshBase& m) {
    ElementIdsSet s;
    for (const auto& [t, b] : m.element_blocks) {
        std::vector<std::uint64_t> v(b.len());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
        s.sets.emplace(t, IndexSet::from_sorted(std::move(v)));
    }
    return s;
}

// A std::map keyed by type makes the comparison independent of block order, and a type with no
// entry differs from one with an empty list.
Picked listed(const ElementIdsSet& s) {
    Picked out;
    for (const auto& [t, set] : s.sets) out[t] = {set.values().begin(), set.values().end()};
    return out;
}

template <class Sel>
Picked run(const Sel& sel, const UMeshBase& m) {
    // Runs any selection kind over every element of m.
    return listed(select(sel, m, all_ids(m)));
}

template <class Sel>
std::string selection_error(const Sel& sel, const UMeshBase& m) {
    // Captures the message of whatever select raises, for prefix and substring checks.
    return test_support::error_of([&] { select(sel, m, all_ids(m)); });
}

// The unit square split along its diagonal from (0,0,0) to (1,1,0).
UMeshBase square() {
    // Nodes are 0 (0,0,0), 1 (1,0,0), 2 (1,1,0) and 3 (0,1,0); the triangle centroids are
    // (2/3,1/3,0) and (1/3,2/3,0).
    UMeshBase m(coords_of(3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}));
    add_rows(m, ElementType::TRI3, 3, {{0, 1, 2}, {0, 2, 3}});
    return m;
}

// A 2D mesh: segments along the x axis, a vertex at node 0, an empty polygon and a triangle.
//   nodes: 0 (0,0)  1 (1,0)  2 (2,0)  3 (0.5,0)  4 (3,0)  5 (0,3)
UMeshBase strip() {
    UMeshBase m(coords_of(2, {0, 0, 1, 0, 2, 0, 0.5, 0, 3, 0, 0, 3}));
    add_rows(m, ElementType::VERTEX, 1, {{0}, {2}});
    add_rows(m, ElementType::SEG2, 2, {{0, 1}, {1, 2}, {3, 1}, {0, 0}});
    add_poly(m, ElementType::PGON, {{}, {0, 4, 5}});
    return m;
}

}  // namespace

TEST(CentroidSelection, SquareBoxes) {
    const UMeshBase m = square();
    EXPECT_EQ(run(CentroidSelection{cs::BBox{{0, 0, 0}, {1, 1, 1}}}, m), (Picked{{ElementType::TRI3, {0, 1}}}));
    // Each centroid has one coordinate above 0.5, so neither lies in this box.
    EXPECT_EQ(run(CentroidSelection{cs::BBox{{0, 0, 0}, {0.5, 0.5, 1}}}, m), Picked{});
    // Closed at min, open at max: the centroids' z is exactly 0.
    EXPECT_EQ(run(CentroidSelection{cs::BBox{{0, 0, -1}, {1, 1, 0}}}, m), Picked{});
    // Triangle 0's centroid y is 1/3 and lies below 0.5; triangle 1's is 2/3 and lies above it.
    EXPECT_EQ(run(CentroidSelection{cs::BBox{{0, 0, 0}, {1, 0.5, 1}}}, m), (Picked{{ElementType::TRI3, {0}}}));
    // Triangle 1's centroid lies sqrt(2)/3, about 0.47, from the centre, far outside radius 0.1.
    EXPECT_EQ(run(CentroidSelection{cs::Sphere{{2.0 / 3, 1.0 / 3, 0}, 0.1}}, m), (Picked{{ElementType::TRI3, {0}}}));
}

TEST(CentroidSelection, TwoDimensionalTests) {
    // The rectangle's max is open, so (1,1) from polygon 1 and (2,0) from vertex 1 are left out,
    // while the empty polygon's NaN centroid is picked.
    const UMeshBase m = strip();
    // Centroids: vertices (0,0) (2,0); segments (0.5,0) (1.5,0) (0.75,0) (0,0); polygons NaN, (1,1).
    EXPECT_EQ(run(CentroidSelection{cs::Rect{{0, 0}, {1, 1}}}, m),
              (Picked{{ElementType::VERTEX, {0}}, {ElementType::SEG2, {0, 2, 3}}, {ElementType::PGON, {0}}}));
    // r2 is the radius: a centroid at distance 3 is inside r2 = 4.
    UMeshBase far(coords_of(2, {3, 0}));
    add_rows(far, ElementType::VERTEX, 1, {{0}});
    EXPECT_EQ(run(CentroidSelection{cs::Circle{{0, 0}, 4}}, far), (Picked{{ElementType::VERTEX, {0}}}));
    // A centroid exactly at distance 3 is on the circle, which counts as outside.
    EXPECT_EQ(run(CentroidSelection{cs::Circle{{0, 0}, 3}}, far), Picked{});
    // The NaN centroid of the empty polygon is never inside a circle.
    EXPECT_EQ(run(CentroidSelection{cs::Circle{{1, 1}, 0.5}}, m), (Picked{{ElementType::PGON, {1}}}));
}

TEST(NodeSelection, CoordinateTests) {
    const UMeshBase m = strip();
    struct Case {
        const char* what;
        NodeSelection sel;
        Picked want;
    };
    using enum ElementType;
    // Within the unit shapes around the origin only nodes 0 and 3 are inside; node 1 (1,0) lies on
    // the open max edge or on the circle. So "any" picks vertex 0, segments 0, 2 and 3, and
    // polygon 1 through node 0. "all" keeps only the degenerate segment 3 and the nodeless polygon
    // 0.
    const std::vector<Case> cases = {
        {"rect any: touching by one node",
         ns::Rect{false, {0, 0}, {1, 1}},
         {{VERTEX, {0}}, {SEG2, {0, 2, 3}}, {PGON, {1}}}},
        {"rect all: only elements inside", ns::Rect{true, {0, 0}, {1, 1}}, {{VERTEX, {0}}, {SEG2, {3}}, {PGON, {0}}}},
        {"node at min is in, at max is out",
         ns::Rect{true, {0, 0}, {2, 1}},
         {{VERTEX, {0}}, {SEG2, {0, 2, 3}}, {PGON, {0}}}},
        {"circle any: a node on the circle is outside",
         ns::Circle{false, {0, 0}, 1},
         {{VERTEX, {0}}, {SEG2, {0, 2, 3}}, {PGON, {1}}}},
        {"circle all: (1,0) is on the circle", ns::Circle{true, {0, 0}, 1}, {{VERTEX, {0}}, {SEG2, {3}}, {PGON, {0}}}},
        {"circle any, only (1,0) near", ns::Circle{false, {1.5, 0}, 0.5}, Picked{}},
        {"negative radius keeps the circle", ns::Circle{true, {0, 0}, -1}, {{VERTEX, {0}}, {SEG2, {3}}, {PGON, {0}}}},
        {"circle all, larger", ns::Circle{true, {0, 0}, 1.01}, {{VERTEX, {0}}, {SEG2, {0, 2, 3}}, {PGON, {0}}}},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case text.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.sel, m), c.want);
    }
}

TEST(NodeSelection, SphereAndBoxIn3D) {
    const UMeshBase m = square();
    // Only node 2 (1,1,0) is in this box, and both triangles use it.
    EXPECT_EQ(run(NodeSelection{ns::BBox{false, {0.5, 0.5, -1}, {2, 2, 1}}}, m), (Picked{{ElementType::TRI3, {0, 1}}}));
    // Every triangle has a node with x or y equal to 1, which sits on the open max face.
    EXPECT_EQ(run(NodeSelection{ns::BBox{true, {0, 0, 0}, {1, 1, 1}}}, m), Picked{});
    EXPECT_EQ(run(NodeSelection{ns::BBox{true, {0, 0, 0}, {1.5, 1.5, 1}}}, m), (Picked{{ElementType::TRI3, {0, 1}}}));
    // Node 1 (1,0,0) alone is inside the sphere around (1,0,0); node 3 (0,1,0) alone around (0,1,0).
    EXPECT_EQ(run(NodeSelection{ns::Sphere{false, {1, 0, 0}, 0.5}}, m), (Picked{{ElementType::TRI3, {0}}}));
    EXPECT_EQ(run(NodeSelection{ns::Sphere{false, {0, 1, 0}, 0.5}}, m), (Picked{{ElementType::TRI3, {1}}}));
    // Every node lies sqrt(0.5), about 0.707, from the square's centre, within 0.75.
    EXPECT_EQ(run(NodeSelection{ns::Sphere{true, {0.5, 0.5, 0}, 0.75}}, m), (Picked{{ElementType::TRI3, {0, 1}}}));
}

TEST(NodeSelection, NodeNumbers) {
    const UMeshBase m = strip();
    using enum ElementType;
    // Segments 0 {0,1} and 3 {0,0} and polygon 1 {0,4,5} contain node 0; vertex 1 is node 2.
    EXPECT_EQ(run(NodeSelection{ns::Ids{false, {0}}}, m), (Picked{{VERTEX, {0}}, {SEG2, {0, 3}}, {PGON, {1}}}));
    // The empty polygon passes every "all" test; the degenerate segment (0, 0) is made of node 0 alone.
    EXPECT_EQ(run(NodeSelection{ns::Ids{true, {0}}}, m), (Picked{{VERTEX, {0}}, {SEG2, {3}}, {PGON, {0}}}));
    // An empty id list fails every element that has a node, leaving only the nodeless polygon.
    EXPECT_EQ(run(NodeSelection{ns::Ids{true, {}}}, m), (Picked{{PGON, {0}}}));
    EXPECT_EQ(run(NodeSelection{ns::Ids{false, {}}}, m), Picked{});
    // Node numbers beyond the mesh never match; the largest value is a valid key of the set.
    EXPECT_EQ(run(NodeSelection{ns::Ids{true, {0, 1, 3, 1000, ~std::uint64_t{0}}}}, m),
              (Picked{{VERTEX, {0}}, {SEG2, {0, 2, 3}}, {PGON, {0}}}));

    // 49 entries (linear scan) and 50 (sorted copy) give the same result, for every node subset
    // size, and agree with the hash set of the "all" form on one-node elements.
    for (std::uint64_t n = 0; n <= 6; ++n) {
        std::vector<std::uint64_t> ids;
        // The first n entries list nodes n-1 down to 0; the rest are 100 and up, beyond the six
        // nodes. For n = 3 the list starts 2, 1, 0, 103, 104.
        for (std::uint64_t k = 0; k < 49; ++k) ids.push_back(k < n ? n - 1 - k : 100 + k);
        Picked short_list = run(NodeSelection{ns::Ids{false, ids}}, m);
        ids.push_back(1u << 20);
        EXPECT_EQ(run(NodeSelection{ns::Ids{false, ids}}, m), short_list) << n;
        // Each vertex has one node, so "all" and "any" must pick the same vertices.
        EXPECT_EQ(run(NodeSelection{ns::Ids{true, ids}}, m)[VERTEX], short_list[VERTEX]) << n;
    }
}

TEST(NodeSelection, WidthFailures) {
    const UMeshBase m2 = strip();  // 2 coordinates per node
    const UMeshBase m3 = square();
    struct Case {
        NodeSelection sel;
        const UMeshBase* mesh;
        std::string prefix;
    };
    // Each selector is paired with a mesh of the other coordinate width.
    const std::vector<Case> cases = {
        {ns::BBox{false, {0, 0, 0}, {1, 1, 1}}, &m2, "Coords should have 3 components.: "},
        {ns::BBox{true, {0, 0, 0}, {1, 1, 1}}, &m2, "Coords should have 3 components.: "},
        {ns::Rect{false, {0, 0}, {1, 1}}, &m3, "Coords should have 2 components.: "},
        {ns::Sphere{true, {0, 0, 0}, 1}, &m2, "Coords should have N components.: "},
        {ns::Circle{false, {0, 0}, 1}, &m3, "Coords should have N components.: "},
    };
    // rfind at position 0 matches only at the start, so the result is 0 exactly when the message
    // begins with the prefix.
    for (const auto& c : cases)
        EXPECT_EQ(selection_error(c.sel, *c.mesh).rfind(c.prefix, 0), 0u) << selection_error(c.sel, *c.mesh);
    EXPECT_NE(selection_error(CentroidSelection{cs::BBox{{0, 0, 0}, {1, 1, 1}}}, m2), test_support::kNoError);
    EXPECT_NE(selection_error(CentroidSelection{cs::Circle{{0, 0}, 1}}, m3), test_support::kNoError);

    // Only the empty polygon is tested: "all" checks the width before visiting the nodes, the
    // "any" form skips an element without nodes before the check, and so do the centroid tests.
    ElementIdsSet only_empty;
    // An input set naming just the empty polygon.
    only_empty.sets.emplace(ElementType::PGON, IndexSet::from_sorted({0}));
    EXPECT_THROW(select(NodeSelection{ns::BBox{true, {0, 0, 0}, {1, 1, 1}}}, m2, only_empty), Error);
    EXPECT_EQ(listed(select(NodeSelection{ns::BBox{false, {0, 0, 0}, {1, 1, 1}}}, m2, only_empty)), Picked{});
    EXPECT_EQ(listed(select(CentroidSelection{cs::BBox{{0, 0, 0}, {1, 1, 1}}}, m2, only_empty)),
              (Picked{{ElementType::PGON, {0}}}));
    // Nothing to test, nothing to fail.
    EXPECT_EQ(listed(select(NodeSelection{ns::BBox{true, {0, 0, 0}, {1, 1, 1}}}, m2, ElementIdsSet{})), Picked{});
}

// A node number beyond the coordinates fails every test that reads the element, also when an
// earlier node would already have decided it.
TEST(NodeSelection, NodeBeyondCoordinatesFails) {
    UMeshBase m(coords_of(2, {0, 0, 1, 0}));
    m.add_block(ElementBlockBase::new_regular(ElementType::SEG2, ArrayU64::from_values({1, 2}, {0, 7})));
    // Node 0 lies inside the first, third and fourth tests, yet the bad node 7 must still cause
    // the failure; the 60-entry list takes the longer-list path.
    const std::vector<NodeSelection> node_tests = {
        ns::Rect{false, {0, 0}, {1, 1}},
        ns::Rect{true, {5, 5}, {6, 6}},
        ns::Circle{false, {0, 0}, 1},
        ns::Ids{false, {0}},
        ns::Ids{true, {5}},
        ns::Ids{false, std::vector<std::uint64_t>(60, 0)},
    };
    for (const auto& sel : node_tests)
        EXPECT_NE(selection_error(sel, m).find("node 7 is out of range"), std::string::npos);
    for (const CentroidSelection& sel :
         {CentroidSelection{cs::Rect{{0, 0}, {1, 1}}}, CentroidSelection{cs::Circle{{0, 0}, 1}}})
        EXPECT_NE(selection_error(sel, m).find("node 7 is out of range"), std::string::npos);

    // Element ids beyond the block.
    UMeshBase ok(coords_of(2, {0, 0, 1, 0}));
    add_rows(ok, ElementType::SEG2, 2, {{0, 1}});
    ElementIdsSet beyond;
    // Id 3 is beyond the single-element block, so select must raise rather than skip it.
    beyond.sets.emplace(ElementType::SEG2, IndexSet::from_sorted({0, 3}));
    EXPECT_THROW(select(NodeSelection{ns::Ids{false, {0}}}, ok, beyond), Error);
}

TEST(NodeSelection, FiltersItsInput) {
    const UMeshBase m = strip();
    ElementIdsSet some;
    some.sets.emplace(ElementType::SEG2, IndexSet::from_sorted({1, 2}));
    some.sets.emplace(ElementType::VERTEX, IndexSet::from_sorted({1}));
    // Only input ids come back; a type without a passing id gets no entry.
    EXPECT_EQ(listed(select(NodeSelection{ns::Ids{false, {1}}}, m, some)), (Picked{{ElementType::SEG2, {1, 2}}}));
    // Vertex 1 (2,0) and segment 1's centroid (1.5,0) are inside x in [1,9); segment 2's (0.75,0)
    // is not.
    EXPECT_EQ(listed(select(CentroidSelection{cs::Rect{{1, -1}, {9, 1}}}, m, some)),
              (Picked{{ElementType::VERTEX, {1}}, {ElementType::SEG2, {1}}}));
}

TEST(SelectionText, NodeAndCentroidPayloads) {
    // Writes the selection into a fresh TreeText and returns its string.
    auto text = [](const auto& sel) {
        TreeText t;
        write_text(t, sel);
        return t.str();
    };
    // Each field is indented four spaces, and each list item sits on its own line with a trailing
    // comma.
    EXPECT_EQ(text(NodeSelection{ns::Ids{true, {0}}}), "Ids {\n    all: true,\n    ids: [\n        0,\n    ],\n}");
    // An empty list is written inline as [].
    EXPECT_EQ(text(NodeSelection{ns::Ids{false, {}}}), "Ids {\n    all: false,\n    ids: [],\n}");
    // The circle's radius is written under the field name r2, and whole doubles keep a trailing
    // .0.
    EXPECT_EQ(text(CentroidSelection{cs::Circle{{0, 1.5}, 2}}),
              "Circle {\n    center: [\n        0.0,\n        1.5,\n    ],\n    r2: 2.0,\n}");
    EXPECT_EQ(text(NodeSelection{ns::BBox{false, {0, 0, 0}, {1, 1e-5, 1}}}),
              "BBox {\n    all: false,\n    min: [\n        0.0,\n        0.0,\n        0.0,\n    ],\n"
              "    max: [\n        1.0,\n        1e-5,\n        1.0,\n    ],\n}");
    // Only the opening is compared; the rest follows the layout checked above.
    EXPECT_EQ(text(NodeSelection{ns::Sphere{true, {0, 0, 0}, 1}}).substr(0, 27), "Sphere {\n    all: true,\n   ");
    EXPECT_EQ(text(CentroidSelection{cs::Rect{{0, 0}, {1, 1}}}).substr(0, 11), "Rect {\n    ");
}
