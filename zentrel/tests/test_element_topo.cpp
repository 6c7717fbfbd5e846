/*
 * Tests ElementTopo::subentities: the faces, edges or vertices of each element type at a given
 * codimension, as groups of a subentity type and its connectivity. A table pairs each type and
 * codimension with either the expected rows or the exact error message. Further tests cover node
 * lists that are too short, polyhedra described as faces split by kFaceSeparator (with their edges
 * and vertices deduplicated in first-met order), and SortedVecKey, an order-independent key with a
 * hash.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "error_of.hpp"
#include "zentrel/element_traits/element_topo.hpp"
#include "zentrel/element_traits/sorted_vec_key.hpp"
#include "zentrel/element_traits/subentity_table.hpp"
#include "zentrel/mesh/error.hpp"

using namespace zentrel;
using ET = ElementType;
using D = Dimension;
using Rows = std::vector<std::vector<std::uint64_t>>;

namespace {

// Node list 10, 11, 12, ... so that each output entry reveals the local position it came from.
std::vector<std::uint64_t> iota_nodes(std::size_t n) {
    // Example: iota_nodes(3) is {10, 11, 12}.
    std::vector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), 10);
    return v;
}

// Copies each row of a regular or poly connectivity into a vector, so groups can be compared with
// ==.
Rows rows_of(const ConnectivityBase& c) {
    Rows r;
    for (std::size_t i = 0; i < c.len(); ++i) r.emplace_back(c.nodes(i).begin(), c.nodes(i).end());
    return r;
}

// Returns the text that error_of produces for the call; only the string is compared.
std::string message_of(ET t, std::span<const std::uint64_t> nodes, D codim) {
    return test_support::error_of([&] { ElementTopo::subentities(t, nodes, codim); });
}

using Groups = std::vector<std::pair<ET, Rows>>;

// One table entry: an element type, the length of the node list to build, and a codimension.
struct Row {
    ET type;
    std::size_t nodes;
    D codim;
    // either the expected groups of (type, rows), rows as local positions + 10, or the message
    std::variant<Groups, const char*> expected;
};

// These messages are compared verbatim, so their wording, including the differences between them,
// must match the library's strings exactly.
const char* const kSeg = "It is not possible to ask for codim different from D1 on SEG";
const char* const kTri = "It is not possible to ask for codim diff from D1 and D2 on TRI3";
const char* const kQuad = "It is not possible to ask for codim diff from D1 and D2 on QUAD";
const char* const kPgon = "It is not possible to ask for codim diff from D1 or D2 on PGON";
const char* const kTet = "It is not possible to ask for codim diff from D1, D2 or D3 on TET";
const char* const kHex = "It is not possible to ask for codim diff from D1, D2 or D3 on HEX";
const char* const kNyi = "not yet implemented";

// Wraps rows as the single group most element types produce.
Groups one(ET t, Rows r) { return {{t, std::move(r)}}; }

const std::vector<Row>& table() {
    // The table is built once on first call. Rows use local positions + 10. For example, TET10
    // face {10, 11, 12, 14, 17, 15} is corners 0, 1, 2 followed by the side nodes 4 (side 0-1), 7
    // (side 1-2) and 5 (side 2-0), matching its codim-2 rows {10, 11, 14}, {11, 12, 17} and {10,
    // 12, 15}. HEX27 faces end with the face-centre nodes 20 to 25, shown as 30 to 35. A polygon
    // of two nodes gives edges 10-11 and 11-10, and one node gives the closed edge 10-10.
    static const std::vector<Row> t = {
        {ET::SEG2, 2, D::D1, one(ET::VERTEX, {{10}, {11}})},
        {ET::SEG3, 3, D::D1, one(ET::VERTEX, {{10}, {11}})},
        {ET::SEG4, 4, D::D1, one(ET::VERTEX, {{10}, {11}})},
        {ET::SEG2, 2, D::D0, kSeg},
        {ET::SEG3, 3, D::D2, kSeg},
        {ET::SEG4, 4, D::D3, kSeg},
        {ET::TRI3, 3, D::D1, one(ET::SEG2, {{10, 11}, {11, 12}, {12, 10}})},
        {ET::TRI3, 3, D::D2, one(ET::VERTEX, {{10}, {11}, {12}})},
        {ET::TRI6, 6, D::D1, one(ET::SEG3, {{10, 11, 13}, {11, 12, 14}, {12, 10, 15}})},
        {ET::TRI7, 7, D::D1, one(ET::SEG3, {{10, 11, 13}, {11, 12, 14}, {12, 10, 15}})},
        {ET::TRI7, 7, D::D2, one(ET::VERTEX, {{10}, {11}, {12}})},
        {ET::TRI3, 3, D::D0, kTri},
        {ET::TRI6, 6, D::D3, kTri},
        {ET::TRI7, 7, D::D0, kTri},
        {ET::QUAD4, 4, D::D1, one(ET::SEG2, {{10, 11}, {11, 12}, {12, 13}, {13, 10}})},
        {ET::QUAD4, 4, D::D2, one(ET::VERTEX, {{10}, {11}, {12}, {13}})},
        {ET::QUAD4, 4, D::D0, kQuad},
        {ET::QUAD4, 4, D::D3, kQuad},
        {ET::QUAD8, 8, D::D1, one(ET::SEG3, {{10, 11, 14}, {11, 12, 15}, {12, 13, 16}, {13, 10, 17}})},
        {ET::QUAD9, 9, D::D1, one(ET::SEG3, {{10, 11, 14}, {11, 12, 15}, {12, 13, 16}, {13, 10, 17}})},
        {ET::QUAD9, 9, D::D2, one(ET::VERTEX, {{10}, {11}, {12}, {13}})},
        {ET::QUAD8, 8, D::D0, kQuad},
        {ET::PGON, 5, D::D1, one(ET::SEG2, {{10, 11}, {11, 12}, {12, 13}, {13, 14}, {14, 10}})},
        {ET::PGON, 2, D::D1, one(ET::SEG2, {{10, 11}, {11, 10}})},
        {ET::PGON, 1, D::D1, one(ET::SEG2, {{10, 10}})},
        {ET::PGON, 3, D::D2, one(ET::VERTEX, {{10}, {11}, {12}})},
        {ET::PGON, 0, D::D2, one(ET::VERTEX, {})},
        {ET::PGON, 3, D::D0, kPgon},
        {ET::PGON, 3, D::D3, kPgon},
        {ET::TET4, 4, D::D1, one(ET::TRI3, {{10, 11, 12}, {11, 12, 13}, {12, 13, 10}, {13, 10, 11}})},
        {ET::TET4, 4, D::D2, one(ET::SEG2, {{10, 11}, {10, 12}, {10, 13}, {11, 12}, {11, 13}, {12, 13}})},
        {ET::TET4, 4, D::D3, one(ET::VERTEX, {{10}, {11}, {12}, {13}})},
        {ET::TET4, 4, D::D0, kTet},
        // A quadratic face lists its corners as the linear face, then the node of each side.
        {ET::TET10, 10, D::D1,
         one(ET::TRI6,
             {{10, 11, 12, 14, 17, 15}, {11, 12, 13, 17, 19, 18}, {12, 13, 10, 19, 16, 15}, {13, 10, 11, 16, 14, 18}})},
        {ET::TET10, 10, D::D2,
         one(ET::SEG3, {{10, 11, 14}, {10, 12, 15}, {10, 13, 16}, {11, 12, 17}, {11, 13, 18}, {12, 13, 19}})},
        {ET::TET10, 10, D::D0, kTet},
        {ET::HEX8, 8, D::D1,
         one(ET::QUAD4, {{10, 11, 12, 13},
                         {10, 13, 17, 14},
                         {10, 14, 15, 11},
                         {11, 15, 16, 12},
                         {12, 16, 17, 13},
                         {14, 17, 16, 15}})},
        {ET::HEX8, 8, D::D2,
         one(ET::SEG2, {{10, 11},
                        {10, 13},
                        {10, 14},
                        {11, 12},
                        {11, 15},
                        {12, 13},
                        {12, 16},
                        {13, 17},
                        {14, 15},
                        {14, 17},
                        {15, 16},
                        {16, 17}})},
        {ET::HEX8, 8, D::D3, one(ET::VERTEX, {{10}, {11}, {12}, {13}, {14}, {15}, {16}, {17}})},
        {ET::HEX8, 8, D::D0, kHex},
        {ET::HEX20, 20, D::D1,
         one(ET::QUAD8, {{10, 11, 12, 13, 18, 21, 23, 19},
                         {10, 13, 17, 14, 19, 25, 27, 20},
                         {10, 14, 15, 11, 20, 26, 22, 18},
                         {11, 15, 16, 12, 22, 28, 24, 21},
                         {12, 16, 17, 13, 24, 29, 25, 23},
                         {14, 17, 16, 15, 27, 29, 28, 26}})},
        {ET::HEX27, 27, D::D1,
         one(ET::QUAD9, {{10, 11, 12, 13, 18, 21, 23, 19, 30},
                         {10, 13, 17, 14, 19, 25, 27, 20, 31},
                         {10, 14, 15, 11, 20, 26, 22, 18, 32},
                         {11, 15, 16, 12, 22, 28, 24, 21, 33},
                         {12, 16, 17, 13, 24, 29, 25, 23, 34},
                         {14, 17, 16, 15, 27, 29, 28, 26, 35}})},
        {ET::HEX27, 27, D::D2,
         one(ET::SEG3, {{10, 11, 18},
                        {10, 13, 19},
                        {10, 14, 20},
                        {11, 12, 21},
                        {11, 15, 22},
                        {12, 13, 23},
                        {12, 16, 24},
                        {13, 17, 25},
                        {14, 15, 26},
                        {14, 17, 27},
                        {15, 16, 28},
                        {16, 17, 29}})},
        {ET::HEX20, 20, D::D0, kHex},
        // Wedges and pyramids have faces of two types: triangles first.
        {ET::WEDGE6, 6, D::D1,
         Groups{{ET::TRI3, Rows{{10, 11, 12}, {13, 15, 14}}},
                {ET::QUAD4, Rows{{10, 13, 14, 11}, {10, 12, 15, 13}, {11, 14, 15, 12}}}}},
        {ET::WEDGE6, 6, D::D2,
         one(ET::SEG2, {{10, 11}, {10, 12}, {10, 13}, {11, 12}, {11, 14}, {12, 15}, {13, 14}, {13, 15}, {14, 15}})},
        {ET::WEDGE6, 6, D::D3, one(ET::VERTEX, {{10}, {11}, {12}, {13}, {14}, {15}})},
        {ET::WEDGE6, 6, D::D0, "It is not possible to ask for codim diff from D1, D2 or D3 on WEDGE"},
        {ET::WEDGE15, 15, D::D1,
         Groups{{ET::TRI6, Rows{{10, 11, 12, 16, 19, 17}, {13, 15, 14, 23, 24, 22}}},
                {ET::QUAD8, Rows{{10, 13, 14, 11, 18, 22, 20, 16},
                                 {10, 12, 15, 13, 17, 21, 23, 18},
                                 {11, 14, 15, 12, 20, 24, 21, 19}}}}},
        {ET::WEDGE18, 18, D::D1,
         Groups{{ET::TRI6, Rows{{10, 11, 12, 16, 19, 17}, {13, 15, 14, 23, 24, 22}}},
                {ET::QUAD9, Rows{{10, 13, 14, 11, 18, 22, 20, 16, 25},
                                 {10, 12, 15, 13, 17, 21, 23, 18, 26},
                                 {11, 14, 15, 12, 20, 24, 21, 19, 27}}}}},
        {ET::PYRA5, 5, D::D1,
         Groups{{ET::TRI3, Rows{{10, 14, 11}, {10, 13, 14}, {11, 14, 12}, {12, 14, 13}}},
                {ET::QUAD4, Rows{{10, 11, 12, 13}}}}},
        {ET::PYRA5, 5, D::D2,
         one(ET::SEG2, {{10, 11}, {10, 13}, {10, 14}, {11, 12}, {11, 14}, {12, 13}, {12, 14}, {13, 14}})},
        {ET::PYRA13, 13, D::D1,
         Groups{{ET::TRI6, Rows{{10, 14, 11, 17, 19, 15},
                                {10, 13, 14, 16, 22, 17},
                                {11, 14, 12, 19, 21, 18},
                                {12, 14, 13, 21, 22, 20}}},
                {ET::QUAD8, Rows{{10, 11, 12, 13, 15, 18, 20, 16}}}}},
        {ET::PYRA13, 13, D::D3, one(ET::VERTEX, {{10}, {11}, {12}, {13}, {14}})},
        {ET::PYRA5, 5, D::D0, "It is not possible to ask for codim diff from D1, D2 or D3 on PYRA"},
        {ET::PHED, 4, D::D0, "It is not possible to ask for codim diff from D1, D2 or D3 on PHED"},
        {ET::VERTEX, 1, D::D1, kNyi},
        {ET::SPLINE, 3, D::D1, kNyi},
        {ET::HEX21, 21, D::D3, kNyi},
        {ET::HEX21, 21, D::D1, kNyi},
        {ET::VERTEX, 1, D::D0, kNyi},
    };
    return t;
}

}  // namespace

TEST(Subentities, Table) {
    for (const Row& row : table()) {
        // Names the type and codimension in any failure, since all rows run in one test.
        SCOPED_TRACE(std::string(name_of(row.type)) + " codim " + std::to_string(to_uint(row.codim)));
        std::vector<std::uint64_t> nodes = iota_nodes(row.nodes);
        // Error rows are checked only through their message, then skipped.
        if (auto* msg = std::get_if<const char*>(&row.expected)) {
            EXPECT_EQ(message_of(row.type, nodes, row.codim), *msg);
            continue;
        }
        const Groups& groups = std::get<Groups>(row.expected);
        SubentityList s = ElementTopo::subentities(row.type, nodes, row.codim);
        // The group count matters: wedges and pyramids give a triangle group first, then a
        // quadrilateral one.
        ASSERT_EQ(s.size(), groups.size());
        for (std::size_t g = 0; g < groups.size(); ++g) {
            EXPECT_EQ(s[g].first, groups[g].first);
            // Subentities of fixed-size types come back as regular connectivity.
            ASSERT_TRUE(s[g].second.is_regular());
            EXPECT_EQ(rows_of(s[g].second), groups[g].second);
        }
    }
}

TEST(Subentities, ShortNodeListsAreRejected) {
    // Each list is one node short of what its table reads (a polygon needs one node for an edge).
    const std::pair<ET, D> cases[] = {{ET::SEG2, D::D1}, {ET::TRI3, D::D1},   {ET::TRI6, D::D1},  {ET::QUAD4, D::D2},
                                      {ET::TET4, D::D1}, {ET::HEX8, D::D1},   {ET::HEX8, D::D2},  {ET::HEX8, D::D3},
                                      {ET::PGON, D::D1}, {ET::WEDGE6, D::D1}, {ET::HEX20, D::D1}, {ET::PYRA13, D::D2}};
    for (auto [t, codim] : cases) {
        // Fixed-size types need their full node count, num_nodes being dereferenced as present. A
        // polygon edge needs just one node, so an empty list is one short. A codim-2 query on an
        // empty polygon, by contrast, is valid in the table.
        std::size_t needed = t == ET::PGON ? 1 : *num_nodes(t);
        std::vector<std::uint64_t> nodes = iota_nodes(needed - 1);
        std::string m = message_of(t, nodes, codim);
        // Only the substring is checked, so the rest of the message may vary by type.
        EXPECT_NE(m.find("index out of range"), std::string::npos) << name_of(t) << ": " << m;
    }
    // Unsupported codimensions are reported as such even for short lists.
    EXPECT_EQ(message_of(ET::TRI6, iota_nodes(3), D::D3), kTri);
    // A longer row is fine: only the positions of the table are read.
    EXPECT_EQ(rows_of(ElementTopo::subentities(ET::TRI3, iota_nodes(5), D::D1)[0].second),
              (Rows{{10, 11}, {11, 12}, {12, 10}}));
}

TEST(Subentities, PolyhedronFaces) {
    // Faces are the runs of nodes ending at each separator.
    const std::uint64_t S = kFaceSeparator;
    struct Case {
        std::vector<std::uint64_t> nodes;
        Rows faces;
    };
    // Consecutive separators give an empty face, and a lone node with no separator gives one empty
    // face.
    const Case cases[] = {
        {{1, 2, 3, S, 4, 5, 6, 7, S}, {{1, 2, 3}, {4, 5, 6, 7}}},
        {{}, {}},
        {{1, 2, S, S, 3, S}, {{1, 2}, {}, {3}}},
        // without a final separator the last piece loses its last node
        {{1, 2, 3, S, 4, 5, 6}, {{1, 2, 3}, {4, 5}}},
        {{7}, {{}}},
    };
    for (const Case& c : cases) {
        SubentityList s = ElementTopo::subentities(ET::PHED, c.nodes, D::D1);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].first, ET::PGON);
        ASSERT_TRUE(s[0].second.is_poly());
        EXPECT_EQ(rows_of(s[0].second), c.faces);
        // count_polyhedron_faces must agree with the split, including the empty faces.
        EXPECT_EQ(count_polyhedron_faces(c.nodes), c.faces.size());
        // offsets are end positions without a leading zero
        const IndirectIndex& ii = s[0].second.indirect();
        // With end positions only, there is one offset per face.
        EXPECT_EQ(ii.offsets.size(), c.faces.size());
        ii.validate();
    }
}

// Each polyhedron face is walked as a closed loop. Each edge is kept once whatever its direction,
// with the orientation and position of its first meeting. Vertices are likewise kept in first-met
// order.
TEST(Subentities, PolyhedronEdgesAndVerticesAreTheFacesOnesOnceInFirstMetOrder) {
    const std::uint64_t S = kFaceSeparator;
    // A tetrahedron given by its faces, then a polyhedron with a repeated face and an empty one.
    const std::vector<std::uint64_t> tet = {0, 2, 1, S, 0, 1, 3, S, 1, 2, 3, S, 0, 3, 2, S};
    SubentityList e = ElementTopo::subentities(ET::PHED, tet, D::D2);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].first, ET::SEG2);
    // Face 0-2-1 gives 0-2, 2-1 and 1-0. Face 0-1-3 adds only 1-3 and 3-0, since 0-1 is 1-0
    // already met. Face 1-2-3 adds 2-3, and the last face adds nothing.
    EXPECT_EQ(rows_of(e[0].second), (Rows{{0, 2}, {2, 1}, {1, 0}, {1, 3}, {3, 0}, {2, 3}}));
    SubentityList v = ElementTopo::subentities(ET::PHED, tet, D::D3);
    EXPECT_EQ(v[0].first, ET::VERTEX);
    EXPECT_EQ(rows_of(v[0].second), (Rows{{0}, {2}, {1}, {3}}));

    const std::vector<std::uint64_t> odd = {5, 6, S, S, 6, 5, S, 7};
    // Face 5-6 gives 5-6 and its closing 6-5, the same edge once. The empty face adds none, and
    // 6-5 repeats it.
    EXPECT_EQ(rows_of(ElementTopo::subentities(ET::PHED, odd, D::D2)[0].second), (Rows{{5, 6}}));
    // The last piece lacks its separator and so its last node: an empty face.
    EXPECT_EQ(rows_of(ElementTopo::subentities(ET::PHED, odd, D::D3)[0].second), (Rows{{5}, {6}}));
    // No faces, no edges.
    EXPECT_TRUE(rows_of(ElementTopo::subentities(ET::PHED, {}, D::D2)[0].second).empty());
}

TEST(SortedVecKey, EqualityIgnoresOrderButNotLengthOrRepetition) {
    EXPECT_EQ(SortedVecKey({3, 1, 2}), SortedVecKey({2, 3, 1}));
    // Repeated values count: {1, 1, 2} and {1, 2} differ.
    EXPECT_NE(SortedVecKey({1, 1, 2}), SortedVecKey({1, 2}));
    EXPECT_NE(SortedVecKey({1, 2}), SortedVecKey({1, 2, 3}));
    // Permutations of the same values hash equally, as unordered containers need.
    EXPECT_EQ(SortedVecKey({3, 1, 2}).hash(), SortedVecKey({2, 3, 1}).hash());
    std::vector<std::uint64_t> face = {9, 4, 7, 1, 8, 2};
    SortedVecKey big(face);
    // Building the key leaves the caller's vector unsorted; the sorted values live in the key.
    EXPECT_EQ(face, (std::vector<std::uint64_t>{9, 4, 7, 1, 8, 2}));
    EXPECT_EQ(std::vector<std::uint64_t>(big.values().begin(), big.values().end()),
              (std::vector<std::uint64_t>{1, 2, 4, 7, 8, 9}));
    // copies and moves of heap-held keys stay intact
    SortedVecKey copy = big, moved = std::move(big);
    EXPECT_EQ(copy, moved);
    copy = SortedVecKey({5});
    EXPECT_EQ(copy, SortedVecKey({5}));
    std::unordered_set<SortedVecKey> set = {SortedVecKey({1, 2}), SortedVecKey({2, 1}), moved, SortedVecKey({})};
    // {1, 2} and {2, 1} collapse to one entry, leaving it, the nine-value key and the empty key.
    EXPECT_EQ(set.size(), 3u);
}
