/*
 * Tests for the mesh document formats: compact and indented JSON, YAML, the number and integer
 * formatters, and the UTF-8 scanner. The helpers build small meshes along with the compact JSON
 * expected for them. Most tests write a mesh with to_json, to_json_pretty or to_yaml, then either
 * compare the exact text or read it back with read_json or read_yaml and compare meshes. The error
 * tables take the triangle's own output and change one substring, so each case breaks exactly one
 * rule. Randomized checks with fixed seeds compare each fast path against the general one.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "error_of.hpp"
#include "zentrel/io/document_writer.hpp"
#include "zentrel/io/json_reader.hpp"
#include "zentrel/io/number_format.hpp"
#include "zentrel/io/text_position.hpp"
#include "zentrel/io/yaml_reader.hpp"

using namespace zentrel;
using namespace zentrel::io;
using test_support::error_of;
using test_support::kNoError;

namespace {

// A single TRI3 element over three 2-D nodes. Its compact JSON is spelled out in CompactExample,
// and with_tri and yaml_tri edit that same text, so their search patterns depend on this exact
// output.
UMeshBase triangle_mesh() {
    // Coordinates are a 3×2 array: three nodes with an x and a y each.
    UMeshBase m(ArrayF64::from_values({3, 2}, {0.0, 0.0, 1.0, 0.0, 0.0, 1.0}));
    m.add_regular_block(ElementType::TRI3, ArrayU64::from_values({1, 3}, {0, 1, 2}));
    return m;
}

// Coordinates only, as one row of values and no blocks, so the written document is just coords
// plus an empty element_blocks, matching coords_json.
UMeshBase coords_mesh(std::initializer_list<double> values) {
    return UMeshBase(ArrayF64::from_values({1, values.size()}, values));
}

// Builds the compact JSON that to_json gives for coords_mesh, with the values passed in as already
// formatted text. For example, data "0.1" with n = 1 gives
// {"coords":{"v":1,"dim":[1,1],"data":[0.1]},"element_blocks":{}}.
std::string coords_json(const std::string& data, std::size_t n) {
    return "{\"coords\":{\"v\":1,\"dim\":[1," + std::to_string(n) + "],\"data\":[" + data + "]},\"element_blocks\":{}}";
}

// A mesh using every part of the document: regular and poly blocks, fields of several ranks,
// families, groups, names that need escaping or quoting.
UMeshBase rich_mesh() {
    // The last node mixes a tiny value, a negative one and one near the top of the double range,
    // so both decimal and exponent notation appear in the coordinates.
    UMeshBase m(ArrayF64::from_values({5, 3}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1.5e-7, -2.25, 1e300}));
    FieldMap f;
    f["rho"] = ArrayF64::from_values({2}, {0.5, -1.0});
    // A field name holding a quote and a newline must be escaped in JSON and quoted in YAML to
    // read back unchanged. The rank-2 field has one row per quad.
    f["vec \"q\"\n"] = ArrayF64::from_values({2, 2}, {1, 2, 3, 4});
    m.add_regular_block(ElementType::QUAD4, ArrayU64::from_values({2, 4}, {0, 1, 2, 3, 1, 2, 3, 4}), f);
    m.add_regular_block(ElementType::SEG2, ArrayU64::from_values({1, 2}, {0, 4}));
    // Polygon connectivity stores both node lists back to back. Each offset is the end of one
    // element, so 3 closes the first polygon (0,1,2) and 7 closes the second (1,2,3,4).
    m.add_poly_block(ElementType::PGON, ArrayU64::vector(std::vector<std::uint64_t>{0, 1, 2, 1, 2, 3, 4}),
                     ArrayU64::vector(std::vector<std::uint64_t>{3, 7}));
    // The all-ones value follows each three-node list in the polyhedron data. A single offset of
    // 16 spans all sixteen entries as one element, and the largest uint64 must also survive
    // formatting and parsing.
    std::uint64_t S = std::numeric_limits<std::uint64_t>::max();
    m.add_poly_block(ElementType::PHED,
                     ArrayU64::vector(std::vector<std::uint64_t>{0, 1, 2, S, 0, 1, 3, S, 1, 2, 3, S, 0, 2, 3, S}),
                     ArrayU64::vector(std::vector<std::uint64_t>{16}));
    auto& q = m.block_mut(ElementType::QUAD4);
    // One family per element. The "families length" error case shows that a count that differs
    // from the element count is refused.
    q.families = ArrayU64::vector(std::vector<std::uint64_t>{3, 7});
    q.groups["left"] = {3};
    q.groups["all"] = {3, 7};
    // Group names that read as a number ("123") or a boolean ("true") check that they come back as
    // strings. An empty group must survive too.
    q.groups["123"] = {};
    m.block_mut(ElementType::PGON).families = ArrayU64::vector(std::vector<std::uint64_t>{1, 2});
    m.block_mut(ElementType::PHED).groups["true"] = {0};
    return m;
}

}  // namespace

TEST(DocumentWriter, CompactExample) {
    // The expected text shows that a block given no families still writes one family 0 per
    // element: dim [1], data [0].
    EXPECT_EQ(to_json(triangle_mesh()),
              "{\"coords\":{\"v\":1,\"dim\":[3,2],\"data\":[0.0,0.0,1.0,0.0,0.0,1.0]},\"element_blocks\":{\"TRI3\":"
              "{\"cell_type\":\"TRI3\",\"connectivity\":{\"Regular\":{\"v\":1,\"dim\":[1,3],\"data\":[0,1,2]}},"
              "\"fields\":{},\"families\":{\"v\":1,\"dim\":[1],\"data\":[0]},\"groups\":{}}}}");
    // A mesh with zero nodes writes an empty data list but keeps its dimensions, [0,2].
    EXPECT_EQ(to_json(UMeshBase(ArrayF64::uninit({0, 2}))),
              "{\"coords\":{\"v\":1,\"dim\":[0,2],\"data\":[]},\"element_blocks\":{}}");
}

TEST(DocumentWriter, PrettyLayout) {
    UMeshBase m(ArrayF64::from_values({1, 1}, {2.5}));
    // An empty poly block has zero-length data and offsets, and its families are still written,
    // with dim [0].
    m.add_poly_block(ElementType::PGON, ArrayU64::uninit({0}), ArrayU64::uninit({0}));
    m.block_mut(ElementType::PGON).groups["g"] = {4};
    // Indented layout: two spaces per level, ": " after each key, and each array item on its own
    // line, while empty arrays and objects stay as [] and {}.
    EXPECT_EQ(to_json_pretty(m), R"({
  "coords": {
    "v": 1,
    "dim": [
      1,
      1
    ],
    "data": [
      2.5
    ]
  },
  "element_blocks": {
    "PGON": {
      "cell_type": "PGON",
      "connectivity": {
        "Poly": {
          "data": {
            "v": 1,
            "dim": [
              0
            ],
            "data": []
          },
          "offsets": {
            "v": 1,
            "dim": [
              0
            ],
            "data": []
          }
        }
      },
      "fields": {},
      "families": {
        "v": 1,
        "dim": [
          0
        ],
        "data": []
      },
      "groups": {
        "g": [
          4
        ]
      }
    }
  }
})");
}

// Blocks are written in element-type order rather than the order they were added: QUAD4 is added
// first, yet TRI3 comes before it in the text.
TEST(DocumentWriter, BlocksInTypeOrder) {
    UMeshBase m(ArrayF64::uninit({0, 2}));
    m.add_regular_block(ElementType::QUAD4, ArrayU64::uninit({0, 4}));
    m.add_regular_block(ElementType::TRI3, ArrayU64::uninit({0, 3}));
    std::string s = to_json(m);
    EXPECT_LT(s.find("\"TRI3\""), s.find("\"QUAD4\""));
}

// One value with the exact text expected for it in JSON and in YAML.
struct NumberCase {
    double value;
    const char* json;
    const char* yaml;
};

class NumberFormat : public ::testing::TestWithParam<NumberCase> {};

// JSON is checked as the whole document. YAML is checked only for the item line "\n    - value\n",
// which is the value as an entry of the coords data sequence.
TEST_P(NumberFormat, JsonAndYaml) {
    const NumberCase& c = GetParam();
    UMeshBase m = coords_mesh({c.value});
    EXPECT_EQ(to_json(m), coords_json(c.json, 1));
    std::string y = to_yaml(m);
    EXPECT_NE(y.find(std::string("\n    - ") + c.yaml + "\n"), std::string::npos) << y;
}

// The table pins the rules. Integral values get ".0". Decimal notation holds from 1e-5 up to 1e15,
// and exponent notation starts at 1e-6 and 1e16. JSON exponents keep "+" (1e+20) while YAML drops
// it (1e20). Digits are the shortest that read back exactly, as in 0.30000000000000004. Non-finite
// values become null in JSON and .nan, .inf or -.inf in YAML.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberFormat,
    ::testing::Values(
        NumberCase{0.1, "0.1", "0.1"}, NumberCase{1e20, "1e+20", "1e20"}, NumberCase{3, "3.0", "3.0"},
        NumberCase{1e-5, "0.00001", "0.00001"}, NumberCase{1e-6, "1e-6", "1e-6"},
        NumberCase{1.5e-7, "1.5e-7", "1.5e-7"}, NumberCase{1e15, "1000000000000000.0", "1000000000000000.0"},
        NumberCase{1e16, "1e+16", "1e16"}, NumberCase{123456.789, "123456.789", "123456.789"},
        NumberCase{-0.0, "-0.0", "-0.0"}, NumberCase{0.0, "0.0", "0.0"}, NumberCase{100, "100.0", "100.0"},
        NumberCase{-2.5e-300, "-2.5e-300", "-2.5e-300"},
        NumberCase{1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308"},
        NumberCase{5e-324, "5e-324", "5e-324"}, NumberCase{0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        NumberCase{std::nan(""), "null", ".nan"}, NumberCase{std::numeric_limits<double>::infinity(), "null", ".inf"},
        NumberCase{-std::numeric_limits<double>::infinity(), "null", "-.inf"}));

TEST(DocumentWriter, StringEscapes) {
    UMeshBase m(ArrayF64::uninit({0, 1}));
    m.add_poly_block(ElementType::PGON, ArrayU64::uninit({0}), ArrayU64::uninit({0}));
    // The explicit length of 14 keeps the \x01 byte and the rest of the name in the string.
    m.block_mut(ElementType::PGON).groups[std::string("a\"\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 14)] = {};
    std::string s = to_json(m);
    EXPECT_NE(s.find(R"("a\"\\/\b\f\n\r\t\u0001\u001f)"
                     "\x7f\xc3\xa9\":[]"),
              std::string::npos)
        << s;
}

// Every way a mesh is written reads back to the same mesh, and writing does not touch it.
TEST(DocumentRoundTrip, AllForms) {
    // The four meshes include the mesh with zero nodes of zero dimensions, the smallest possible
    // input.
    for (const UMeshBase& m :
         {triangle_mesh(), rich_mesh(), UMeshBase(ArrayF64::uninit({0, 2})), UMeshBase(ArrayF64::uninit({0, 0}))}) {
        // A copy taken before writing shows that none of the three writers changes the mesh.
        UMeshBase before = m;
        std::string compact = to_json(m), pretty = to_json_pretty(m), yaml = to_yaml(m);
        EXPECT_EQ(m, before);
        EXPECT_EQ(read_json(compact), m);
        EXPECT_EQ(read_json(pretty), m);
        // The YAML text is printed on failure, since YAML mismatches are hard to see from the
        // meshes alone.
        EXPECT_EQ(read_yaml(yaml), m) << yaml;
        // JSON is also YAML.
        EXPECT_EQ(read_yaml(compact), m);
        // Writing what was read gives the same bytes again, so each form is a fixed point of read
        // then write.
        EXPECT_EQ(to_json(read_json(compact)), compact);
        EXPECT_EQ(to_json_pretty(read_json(pretty)), pretty);
        EXPECT_EQ(to_yaml(read_yaml(yaml)), yaml);
    }
}

TEST(DocumentRoundTrip, NonFiniteValues) {
    // -1.0 / 0.0 is negative infinity in IEEE arithmetic.
    UMeshBase m = coords_mesh({std::nan(""), std::numeric_limits<double>::infinity(), -1.0 / 0.0, 1.0});
    UMeshBase y = read_yaml(to_yaml(m));
    EXPECT_TRUE(std::isnan(y.coords[0]));
    EXPECT_EQ(y.coords[1], std::numeric_limits<double>::infinity());
    EXPECT_EQ(y.coords[2], -std::numeric_limits<double>::infinity());
    // The JSON writer stores every non-finite value as null, read back as NaN.
    UMeshBase j = read_json(to_json(m));
    // Only the three non-finite entries are checked as NaN. The finite last one must come back
    // exact.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(j.coords[i]));
    EXPECT_EQ(j.coords[3], 1.0);
}

TEST(DocumentReader, AcceptedVariants) {
    std::string tri = to_json(triangle_mesh());
    struct Case {
        const char* name;
        std::string text;
    };
    // A block with its members in reverse order, its array members shuffled, and an unknown member
    // "extra" holding nested values that the reader must skip.
    const std::string block =
        R"({"groups":{},"families":{"data":[0],"dim":[1],"v":1},"fields":{},)"
        R"("connectivity":{"Regular":{"data":[0,1,2],"v":1,"dim":[1,3]}},"cell_type":"TRI3","extra":[{"a":null}]})";
    // The second case uses arrays in place of objects, with members in written order: coords is
    // [v, dim, data], a block is [cell_type, connectivity, fields, families, groups], and the root
    // is [coords, element_blocks].
    for (const Case& c : {
             // The coords data mixes integer literals with 1.0, so integers are accepted where
             // doubles are stored.
             Case{"members in any order", R"({"element_blocks":{"TRI3":)" + block +
                                              R"(},"coords":{"data":[0,0,1,0,0,1.0],"dim":[3,2],"v":1}})"},
             Case{"list forms",
                  R"([[1,[3,2],[0,0,1,0,0,1]],{"TRI3":["TRI3",{"Regular":[1,[1,3],[0,1,2]]},{},[1,[1],[0]],{}]}])"},
             Case{"extra root member", R"({"x":{"deep":[[[true,false,"s",-1.5e3]]]},)" + tri.substr(1)},
         }) {
        EXPECT_EQ(read_json(c.text), triangle_mesh()) << c.name;
        // Each JSON text is also given to the YAML reader, which must accept it as flow YAML.
        EXPECT_EQ(read_yaml(c.text), triangle_mesh()) << c.name;
    }
    // Whitespace around the document, including CR LF, is accepted.
    EXPECT_EQ(read_json(" \n\t" + tri + " \r\n"), triangle_mesh());
}

TEST(DocumentReader, YamlSpecifics) {
    // Covers what only YAML has: a version directive, document start and end markers, plain keys,
    // the !Regular tag that picks the connectivity variant, the !!int tag, plain numbers such as
    // "1.", ".0e0" and "+1", and .NaN.
    const char* yaml = R"(%YAML 1.1
---
coords: {v: 1, dim: [3, 2], data: [0, 0, 1., 0, .0e0, +1]}
element_blocks:
  TRI3:
    cell_type: "TRI3"
    connectivity: !Regular
      v: !!int 1
      dim: [1, 3]
      data: [0, 1, 2]
    fields: {"f": {v: 1, dim: [1], data: [.NaN]}}
    families: {v: 1, dim: [1], data: [0]}
    groups: {g: [5, 1]}
...
)";
    UMeshBase m = read_yaml(yaml);
    const auto& b = m.block(ElementType::TRI3);
    EXPECT_EQ(m.coords, triangle_mesh().coords);
    EXPECT_TRUE(std::isnan(b.fields.at("f")[0]));
    // The group is written as [5, 1] but compares equal to the set {1, 5}, so its order in the
    // text does not matter.
    EXPECT_EQ(b.groups.at("g"), (std::set<std::uint64_t>{1, 5}));
}

struct BadDoc {
    const char* name;
    std::string text;
    // An empty fragment matches any message and only requires that the text is refused.
    std::string message;  // fragment the error must contain
};

class BadJson : public ::testing::TestWithParam<BadDoc> {};

// Replaces the first occurrence only. For example, "\"dim\":[3,2]" first appears in coords, so the
// coords array is the one changed. The EXPECT_NE reports a pattern that the writer no longer
// produces.
std::string with_tri(const std::string& from, const std::string& to) {
    std::string s = to_json(triangle_mesh());
    std::size_t p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return s.replace(p, from.size(), to);
}

TEST_P(BadJson, Refused) {
    const BadDoc& c = GetParam();
    std::string msg = error_of([&] { read_json(c.text); });
    ASSERT_NE(msg, kNoError) << c.name << ": accepted";
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.name << ": " << msg;
    // Every JSON error must carry a position, which PositionIsLineAndColumn checks in full.
    EXPECT_NE(msg.find(" at line "), std::string::npos) << c.name << ": " << msg;
}

// Worth noting: in "size overflow", 4294967296 × 4294967296 is 2^64, which wraps to 0 in 64 bits,
// yet the text must still be refused as a size mismatch. "deep nesting" puts 2000 brackets inside
// an ignored member, so the depth limit also applies to skipped values. "bad offsets" gives an
// empty connectivity object, which must have exactly one member.
INSTANTIATE_TEST_SUITE_P(
    Table, BadJson,
    ::testing::Values(
        BadDoc{"version", with_tri("{\"v\":1,\"dim\":[3,2]", "{\"v\":2,\"dim\":[3,2]"), "unknown array version: 2"},
        BadDoc{"size", with_tri("\"dim\":[3,2]", "\"dim\":[2,2]"), "data and dimension must match in size"},
        BadDoc{"size overflow", with_tri("\"dim\":[3,2]", "\"dim\":[4294967296,4294967296]"),
               "data and dimension must match in size"},
        BadDoc{"rank", with_tri("\"dim\":[3,2]", "\"dim\":[6]"), "rank 2"},
        BadDoc{"missing groups", with_tri(",\"groups\":{}", ""), "missing member \"groups\""},
        BadDoc{"duplicate member", with_tri("\"groups\":{}", "\"groups\":{},\"groups\":{}"),
               "duplicate member \"groups\""},
        BadDoc{"array extra member", with_tri("{\"v\":1,\"dim\":[3,2]", "{\"w\":0,\"v\":1,\"dim\":[3,2]"),
               "unknown member \"w\""},
        BadDoc{"type name", with_tri("\"cell_type\":\"TRI3\"", "\"cell_type\":\"Tri3\""),
               "\"Tri3\", expected one of VERTEX"},
        BadDoc{"block key", with_tri("{\"TRI3\":", "{\"TRI9\":"), "TRI9"},
        BadDoc{"cell type mismatch", with_tri("\"cell_type\":\"TRI3\"", "\"cell_type\":\"QUAD4\""), "cell_type QUAD4"},
        BadDoc{"negative node", with_tri("[0,1,2]", "[0,-1,2]"), "unsigned integer"},
        BadDoc{"fractional node", with_tri("[0,1,2]", "[0,1.0,2]"), "unsigned integer"},
        BadDoc{"string number", with_tri("[0,1,2]", "[0,\"1\",2]"), "unsigned integer"},
        BadDoc{"null node", with_tri("[0,1,2]", "[0,null,2]"), "unsigned integer"},
        BadDoc{"families length", with_tri("\"dim\":[1],\"data\":[0]", "\"dim\":[2],\"data\":[0,0]"),
               "2 families for 1"},
        BadDoc{"poly for regular",
               with_tri("{\"Regular\":{\"v\":1,\"dim\":[1,3],\"data\":[0,1,2]}}",
                        "{\"Poly\":{\"data\":{\"v\":1,\"dim\":[3],\"data\":[0,1,2]},"
                        "\"offsets\":{\"v\":1,\"dim\":[1],\"data\":[3]}}}"),
               "Regular connectivity"},
        BadDoc{"variant", with_tri("\"Regular\"", "\"Irregular\""), "Irregular"},
        BadDoc{"trailing garbage", to_json(triangle_mesh()) + " x", "trailing"},
        BadDoc{"second document", to_json(triangle_mesh()) + "{}", "trailing"},
        BadDoc{"truncated", to_json(triangle_mesh()).substr(0, 60), ""},
        BadDoc{"unterminated string", to_json(triangle_mesh()).substr(0, 120), ""}, BadDoc{"empty", "", ""},
        BadDoc{"scalar root", "12", "expected"},
        BadDoc{"invalid utf8", with_tri("\"cell_type\":\"TRI3\"", "\"cell_type\":\"TRI3\xff\""), "UTF-8"},
        BadDoc{"malformed skipped value", with_tri("\"groups\":{}", "\"groups\":{},\"x\":[1,,2]"), ""},
        BadDoc{"bad escape in skipped value", with_tri("\"groups\":{}", "\"groups\":{},\"x\":\"\\q\""), ""},
        BadDoc{"deep nesting",
               with_tri("\"groups\":{}", "\"groups\":{},\"x\":" + std::string(2000, '[') + std::string(2000, ']')),
               "nesting"},
        BadDoc{"bad offsets", with_tri("{\"Regular\":{\"v\":1,\"dim\":[1,3],\"data\":[0,1,2]}}", "{}"),
               "single member"}));

TEST(JsonReader, PositionIsLineAndColumn) {
    std::string pretty = to_json_pretty(triangle_mesh());
    std::size_t p = pretty.find("\"v\": 1");
    pretty.replace(p, 6, "\"v\": 7");
    // On that line the 7 stands at column 10 counting from 1, so column 11 is just past the
    // number.
    EXPECT_EQ(error_of([&] { read_json(pretty); }), "unknown array version: 7 at line 3 column 11");
}

class BadYaml : public ::testing::TestWithParam<BadDoc> {};

// Unlike the JSON table, YAML messages are not required to carry a position.
TEST_P(BadYaml, Refused) {
    const BadDoc& c = GetParam();
    std::string msg = error_of([&] { read_yaml(c.text); });
    ASSERT_NE(msg, kNoError) << c.name << ": accepted";
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.name << ": " << msg;
}

std::string yaml_tri(const std::string& from, const std::string& to) {
    std::string s = to_yaml(triangle_mesh());
    std::size_t p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from << " in " << s;
    return s.replace(p, from.size(), to);
}

// YAML-only refusals: anchors and aliases; tags anywhere other than on connectivity; a second
// document; a quoted scalar where a number belongs; and .inf where an unsigned integer is needed.
INSTANTIATE_TEST_SUITE_P(
    Table, BadYaml,
    ::testing::Values(BadDoc{"version", yaml_tri("v: 1", "v: 2"), "unknown array version: 2"},
                      BadDoc{"alias", yaml_tri("coords:\n", "coords: &a\n") + "x: *a\n", "anchors"},
                      BadDoc{"unknown tag", yaml_tri("!Regular", "!Irregular"), "!Irregular"},
                      BadDoc{"tag elsewhere", yaml_tri("fields: {}", "fields: !Regular {}"), "unexpected tag"},
                      BadDoc{"two documents", to_yaml(triangle_mesh()) + "---\n{}\n", "several YAML documents"},
                      BadDoc{"quoted number", yaml_tri("v: 1", "v: \"1\""), "quoted"},
                      BadDoc{"missing groups", yaml_tri("    groups: {}\n", ""), "missing member \"groups\""},
                      BadDoc{"empty", "", "empty YAML document"}, BadDoc{"syntax", "key: value: bad\n", "invalid YAML"},
                      BadDoc{"invalid utf8", yaml_tri("TRI3", "TRI\xff"), "invalid YAML"},
                      BadDoc{"deep nesting", "x: " + std::string(1500, '[') + std::string(1500, ']') + "\n", "nesting"},
                      BadDoc{"inf in unsigned place", yaml_tri("v: 1", "v: .inf"), "unsigned integer"}));

// The fast path for short decimals must give exactly the general shortest-digits text.
TEST(NumberFormat, FastPathAgreesWithGeneralFormatting) {
    // The fixed seed makes any failing value reproducible.
    std::mt19937_64 rng(7);
    std::vector<double> values = {
        1.1, 1.1e3, 1.1e6, 1.1e9, 1.1e12, 1.1e15, 8546371.425, 1e-5, 4503599627370496.0, 0.1 + 0.2, 1e15 - 1};
    for (int i = 0; i < 300000; ++i) {
        double p10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e9, 1e12, 1e15, 1e17};
        // A random mantissa of 0 to 64 bits divided by a power of ten gives short decimals such as
        // 123.45. Its neighbours one step up and down have long digit strings, which stresses the
        // edge of the fast path.
        std::uint64_t m = rng() >> (rng() % 64);
        double v = static_cast<double>(m) / p10[rng() % 11];
        values.push_back(v);
        values.push_back(std::nextafter(v, 0.0));
        values.push_back(std::nextafter(v, 1e300));
        // An integer of up to 53 bits scaled by 2^0 to 2^-79 is an exact binary fraction with a
        // long decimal expansion.
        values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)));
    }
    for (double t : {1.1, 1.1e3, 1.1e6, 1.1e9, 1.1e12, 1.1e15, 1e-5})
        for (int k = -3; k <= 3; ++k) values.push_back(t * (1 + k * 1e-16));
    for (double v : values) {
        for (double s : {v, -v}) {
            char fast[64], general[64];
            std::string a(fast, write_f64_json(fast, s)), b(general, write_f64_json_general(general, s));
            // The value is printed in hexfloat so that a failure shows its exact bits.
            ASSERT_EQ(a, b) << std::hexfloat << s;
        }
    }
}

// Integers are written in place after counting their digits: every width, at and around each
// power of ten, agrees with the standard conversion.
TEST(NumberFormat, IntegersAgreeWithToChars) {
    std::mt19937_64 rng(11);
    // The extremes, and both sides of the 32-bit boundary.
    std::vector<std::uint64_t> values = {0, std::numeric_limits<std::uint64_t>::max(), 0xFFFFFFFFull, 0x100000000ull};
    // The loop stops at max/10 so that p * 10 cannot overflow. The last p is 1e18, and 1e19 - 1
    // still fits, since the maximum is about 1.8e19.
    for (std::uint64_t p = 1; p <= std::numeric_limits<std::uint64_t>::max() / 10; p *= 10)
        for (std::uint64_t v : {p - 1, p, p + 1, p * 10 - 1}) values.push_back(v);
    for (int i = 0; i < 200000; ++i) values.push_back(rng() >> (rng() % 64));
    for (std::uint64_t v : values) {
        char ours[32], ref[32];
        std::string a(ours, write_u64(ours, v)), b(ref, std::to_chars(ref, ref + 32, v).ptr);
        ASSERT_EQ(a, b);
        // decimal_digits must equal the to_chars length, for example 1 for 0, 2 for 99 and 3 for
        // 100.
        ASSERT_EQ(decimal_digits(v), static_cast<int>(b.size())) << v;
    }
}

// ASCII is skipped eight bytes at a time: a bad byte is found at every offset within a word, after
// valid multi-byte characters as after plain text.
TEST(TextPosition, FirstInvalidUtf8AtEveryAlignment) {
    // Prefixes of 2-, 3- and 4-byte characters shift where the ASCII run starts relative to each
    // eight-byte word.
    for (std::string prefix : {"", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text = prefix + std::string(at, 'a');
            // With no invalid byte, the result is the full length of the text.
            EXPECT_EQ(first_invalid_utf8(text + std::string(9, 'b')), text.size() + 9);
            // Bad sequences: a lone 0xff, an overlong encoding of NUL, an encoded UTF-16 surrogate
            // (U+D800), and a 3-byte sequence cut short. The result must be the offset where the
            // bad sequence starts.
            for (std::string bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82"})
                EXPECT_EQ(first_invalid_utf8(text + bad + std::string(at, 'z')), text.size()) << at;
        }
    }
}

// A kept text formats long integer lists straight into its final memory after measuring them; a
// file streams them through chunks. Both must give the same bytes, compact and indented.
TEST(DocumentWriter, MeasuredListsMatchStreamedOnes) {
    std::mt19937_64 rng(12);
    const std::size_t n = 100000;
    std::vector<double> xyz(3 * n);
    // Multiples of 1/8 below 125 are exact in binary and have short decimal forms.
    for (double& v : xyz) v = static_cast<double>(rng() % 1000) / 8;
    UMeshBase m(ArrayF64::from_values({n, 3}, std::span<const double>(xyz)));
    std::vector<std::uint64_t> conn(4 * n);
    for (auto& c : conn) c = rng() % n;
    m.add_regular_block(ElementType::TET4, ArrayU64::from_values({n, 4}, std::span<const std::uint64_t>(conn)));
    std::vector<std::uint64_t> fams(n);
    // Shifting by a random amount gives families of every digit count.
    for (auto& f : fams) f = rng() >> (rng() % 64);
    m.block_mut(ElementType::TET4).families = ArrayU64::vector(fams);
    for (bool pretty : {false, true}) {
        std::string streamed;
        {
            // The sink appends each chunk the buffer hands over, giving the streamed path.
            OutputBuffer out([&](const char* p, std::size_t k) { streamed.append(p, k); });
            write_json(out, m, pretty);
            // flush hands over the last partial chunk, and the inner scope ends the buffer before
            // the comparison.
            out.flush();
        }
        ASSERT_EQ(pretty ? to_json_pretty(m) : to_json(m), streamed);
    }
}

// read_yaml reads the writer's layout on its own and hands everything else to libyaml: on any
// text, edited documents included, both give the same mesh or the same message.
TEST(DocumentReader, YamlLayoutReadingAgreesWithLibyaml) {
    // Maps a reader's result to its compact JSON or to "error: " plus the message, so meshes and
    // messages can be compared as plain strings.
    auto outcome = [](auto&& read, const std::string& text) -> std::string {
        try {
            return to_json(read(text));
        } catch (const Error& e) {
            return std::string("error: ") + e.what();
        }
    };
    UMeshBase big(ArrayF64::from_values({4, 3}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
    FieldMap f;
    f["p"] = ArrayF64::from_values({1, 2}, {std::nan(""), -std::numeric_limits<double>::infinity()});
    big.add_regular_block(ElementType::TET4, ArrayU64::from_values({1, 4}, {0, 1, 2, 3}), f);
    std::vector<std::string> docs = {to_yaml(triangle_mesh()), to_yaml(rich_mesh()), to_yaml(big),
                                     to_yaml(UMeshBase(ArrayF64::uninit({0, 2})))};
    // Short edits that mean something in YAML: indentation, sequence and mapping marks, comments,
    // tabs, CR, tags, flow brackets, quotes, number pieces, null forms, document markers, anchors,
    // aliases, complex keys and non-ASCII text.
    const std::string edits[] = {" ",   "  ", "\n", "\n\n", "-",        "- ",         ":",     ": ",    "#",
                                 " #x", "\t", "\r", "x",    "!Poly",    "!!str ",     "{}",    "[]",    "'",
                                 "\"",  ".",  "+",  "e5",   "null",     "~",          "---\n", "...\n", "&a ",
                                 "*a",  "? ", "1",  "-1",   "\xc3\xa9", "null\n  - 1"};
    std::mt19937_64 rng(11);
    int cases = 0, accepted = 0;
    for (const std::string& doc : docs) {
        // The unedited documents must agree before any edits are tried.
        ASSERT_EQ(outcome(read_yaml, doc), outcome(read_yaml_general, doc));
        for (int k = 0; k < 1500; ++k) {
            std::string t = doc;
            // Each case applies one or two random edits at random positions.
            for (int n = 1 + static_cast<int>(rng() % 2); n > 0; --n) {
                std::size_t at = rng() % (t.size() + 1);
                switch (rng() % 3) {
                    case 0: t.insert(at, edits[rng() % std::size(edits)]); break;
                    case 1: t.erase(at, 1 + rng() % 3); break;
                    default:
                        // Whole lines moved, dropped or doubled change the nesting.
                        std::size_t a = t.rfind('\n', at == 0 ? 0 : at - 1), b = t.find('\n', at);
                        a = a == std::string::npos ? 0 : a + 1;
                        b = b == std::string::npos ? t.size() : b + 1;
                        std::string line = t.substr(a, b - a);
                        if (rng() % 2)
                            t.insert(a, line);
                        else
                            t.erase(a, b - a);
                }
            }
            std::string o = outcome(read_yaml, t);
            ASSERT_EQ(o, outcome(read_yaml_general, t)) << t;
            // Counts edited texts that still read, so the test checks that accepted results agree
            // as well as failures.
            if (o.rfind("error", 0) != 0 && t != doc) ++accepted;
            ++cases;
        }
    }
    // Four documents with 1500 edited texts each make 6000 cases.
    EXPECT_EQ(cases, 6000);
    EXPECT_GT(accepted, 50);  // edits that still read are compared too, not only failures
}
