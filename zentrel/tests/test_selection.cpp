/*
 * Checks how selections are evaluated on small meshes: element, group, family, field, node and
 * centroid leaves, and the and, or, xor, difference and not combinators built from them. Helpers
 * in the anonymous namespace wrap each leaf kind into a Selection and run select_ids. They keep
 * either the per-type id map or, through failure, the text of a raised Error. Tests also pin the
 * cost classes, the message an or reports when its operands fail, the to_string form, and that
 * select_all agrees with select over every listed element id.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>

#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/fieldexpr/field_expr.hpp"
#include "zentrel/tools/selector/selection.hpp"

using namespace zentrel;
using ET = ElementType;
using Ids = std::map<ET, std::vector<std::uint64_t>>;

namespace {

// Lays the flat values out as rows of width columns, so rows(3, nine values) is a 3 x 3 array
// holding one element's nodes per row.
ArrayU64 rows(std::size_t width, std::initializer_list<std::uint64_t> v) {
    return ArrayU64::from_values({v.size() / width, width}, v);
}

// Three TRI3 (families 1, 2, 1; field f = 1, 2, 3) and two QUAD4 (families 2, 3; f = 10, 20).
// Group "g" holds family 1 on the TRI3 block and family 3 on the QUAD4 block.
UMeshBase mixed() {
    // Five nodes in 2D, read row by row; the blocks below reference only nodes 0 to 4.
    UMeshBase m(ArrayF64::from_values({5, 2}, {0, 0, 1, 0, 1, 1, 0, 1, 2, 0}));
    // Per-element fields: f holds one value per TRI3 and v a row of three values each, (0, 1, 2),
    // (3, 4, 5) and (6, 7, 8), which the component tests compare against.
    FieldMap tf{{"f", ArrayF64::vector(std::vector<double>{1, 2, 3})},
                {"v", ArrayF64::from_values({3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8})}};
    auto tri = ElementBlockBase::new_regular(ET::TRI3, rows(3, {0, 1, 2, 0, 2, 3, 1, 4, 2}),
                                             ArrayU64::vector(std::vector<std::uint64_t>{1, 2, 1}), tf);
    // The group lists families, not element ids: family 1 picks TRI3 elements 0 and 2.
    tri.groups["g"] = {1};
    // QUAD4 v rows are (0, 0, 0) and (9, 9, 9), so a per-component test on them passes for all of
    // the components or for none.
    FieldMap qf{{"f", ArrayF64::vector(std::vector<double>{10, 20})},
                {"v", ArrayF64::from_values({2, 3}, {0, 0, 0, 9, 9, 9})}};
    auto quad = ElementBlockBase::new_regular(ET::QUAD4, rows(4, {0, 1, 2, 3, 1, 4, 2, 3}),
                                              ArrayU64::vector(std::vector<std::uint64_t>{2, 3}), qf);
    // Family 3 is held only by QUAD4 element 1, so on that block group g is that one element.
    quad.groups["g"] = {3};
    m.add_block(std::move(tri));
    m.add_block(std::move(quad));
    return m;
}

Selection types(std::vector<ET> t) { return Selection(ElementSelection(element_selection::Types{std::move(t)})); }
Selection in_ids(Ids ids) {
    // std::in_place_index<1> builds the variant's second alternative, the InIds one, directly
    // instead of deducing it from the argument.
    return Selection(ElementSelection(std::in_place_index<1>, element_selection::InIds{ElementIds(std::move(ids))}));
}
Selection dims(std::vector<Dimension> d) {
    return Selection(ElementSelection(element_selection::Dimensions{std::move(d)}));
}
Selection group(GroupSelection g) { return Selection(std::move(g)); }

// Field selections hold their operands as shared pointers to const expressions, so each operand is
// wrapped here.
FieldExprHandle handle(FieldExpr e) { return std::make_shared<const FieldExpr>(std::move(e)); }
Selection compare(CompareOp op, FieldExpr a, FieldExpr b) {
    return Selection(make_field_selection(op, handle(std::move(a)), handle(std::move(b))));
}
Selection field_gt(const std::string& name, double value) {
    return compare(CompareOp::Gt, FieldExpr::named(name), FieldExpr::scalar(value));
}

// Drops everything but the per-type map, so tests compare plain std::map values and an absent type
// shows as a missing key.
Ids selected(const UMeshBase& m, const Selection& s) { return select_ids(m, s).ids; }

// On Linux each thread of the process has one entry under /proc/self/task, so counting the entries
// gives the live thread count.
std::size_t threads_of_this_process() {
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Only Error is caught; any other exception escapes the test. The string no failure marks a
// successful evaluation so it can be compared with real messages.
std::string failure(const UMeshBase& m, const Selection& s) {
    try {
        select_ids(m, s);
    } catch (const Error& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace

TEST(Selection, ElementLeaves) {
    UMeshBase m = mixed();
    // QUAD4 has two elements, so both ids come back under one key and TRI3 gets no entry at all.
    EXPECT_EQ(selected(m, types({ET::QUAD4})), (Ids{{ET::QUAD4, {0, 1}}}));
    // An empty type list and a type absent from the mesh both give an empty map, not keys with
    // empty lists.
    EXPECT_EQ(selected(m, types({})), Ids{});
    EXPECT_EQ(selected(m, types({ET::TET4})), Ids{});
    // TRI3 and QUAD4 are both two-dimensional, so D2 takes every element of the mixed mesh.
    EXPECT_EQ(selected(m, dims({Dimension::D2})), (Ids{{ET::TRI3, {0, 1, 2}}, {ET::QUAD4, {0, 1}}}));
    EXPECT_EQ(selected(m, dims({Dimension::D0, Dimension::D3})), Ids{});
    // Listed ids come back sorted and once; ids beyond a block or of an absent type are dropped.
    EXPECT_EQ(selected(m, in_ids({{ET::TRI3, {2, 0, 2, 7}}, {ET::TET4, {0}}})), (Ids{{ET::TRI3, {0, 2}}}));
}

TEST(Selection, TypeFilterOnAnotherTypeSelectsNothing) {
    // Four nodes all at the origin; only the block's type matters here.
    UMeshBase m(ArrayF64::filled({4, 2}, 0.0));
    m.add_regular_block(ET::QUAD4, rows(4, {0, 1, 2, 3}));
    ElementIds kept = select_ids(m, types({ET::TRI3}));
    EXPECT_TRUE(kept.ids.empty());
    // Extracting an empty id set yields a mesh with no element blocks, not an empty QUAD4 block.
    EXPECT_TRUE(m.extract(kept, true).element_blocks.empty());
}

TEST(Selection, GroupAndFamilyLeaves) {
    UMeshBase m = mixed();
    using namespace group_selection;
    struct Case {
        GroupSelection g;
        Ids expected;
    };
    // Worked from the fixture: families are TRI3 (1, 2, 1) and QUAD4 (2, 3). Including g takes
    // TRI3 0 and 2 and QUAD4 1, and excluding g keeps the rest. An unknown group or family
    // includes nothing, while excluding it keeps every element.
    const Case cases[] = {
        {IncludeGroup{"g"}, {{ET::TRI3, {0, 2}}, {ET::QUAD4, {1}}}},
        {ExcludeGroup{"g"}, {{ET::TRI3, {1}}, {ET::QUAD4, {0}}}},
        {IncludeGroup{"nowhere"}, {}},
        {ExcludeGroup{"nowhere"}, {{ET::TRI3, {0, 1, 2}}, {ET::QUAD4, {0, 1}}}},
        {IncludeFamily{2}, {{ET::TRI3, {1}}, {ET::QUAD4, {0}}}},
        {ExcludeFamily{2}, {{ET::TRI3, {0, 2}}, {ET::QUAD4, {1}}}},
        {IncludeFamily{9}, {}},
    };
    // The selection's text is streamed on failure to tell the cases apart.
    for (const Case& c : cases) EXPECT_EQ(selected(m, group(c.g)), c.expected) << group(c.g).to_string();
}

TEST(Selection, CombinatorResults) {
    UMeshBase m = mixed();
    // a is TRI3 {0, 1} plus QUAD4 {0}; b has no QUAD4 key, which decides where empty or missing
    // entries appear below.
    Selection a = in_ids({{ET::TRI3, {0, 1}}, {ET::QUAD4, {0}}});
    Selection b = in_ids({{ET::TRI3, {1, 2}}});
    const Ids all{{ET::TRI3, {0, 1, 2}}, {ET::QUAD4, {0, 1}}};
    // Only TRI3 1 is in both; QUAD4 0 is only in a, so the intersection has no QUAD4 key.
    EXPECT_EQ(selected(m, a & b), (Ids{{ET::TRI3, {1}}}));
    EXPECT_EQ(selected(m, a | b), (Ids{{ET::TRI3, {0, 1, 2}}, {ET::QUAD4, {0}}}));
    EXPECT_EQ(selected(m, b | a), (Ids{{ET::TRI3, {0, 1, 2}}, {ET::QUAD4, {0}}}));
    EXPECT_EQ(selected(m, a ^ b), (Ids{{ET::TRI3, {0, 2}}, {ET::QUAD4, {0}}}));
    EXPECT_EQ(selected(m, a - b), (Ids{{ET::TRI3, {0}}, {ET::QUAD4, {0}}}));
    EXPECT_EQ(selected(m, b - a), (Ids{{ET::TRI3, {2}}}));
    // Not is taken against the whole mesh: TRI3 has 0 to 2 and QUAD4 has 0 to 1, leaving TRI3 2
    // and QUAD4 1.
    EXPECT_EQ(selected(m, ~a), (Ids{{ET::TRI3, {2}}, {ET::QUAD4, {1}}}));

    // With itself: "or" is the operand, "xor" leaves an empty entry per type, "diff" no entry.
    EXPECT_EQ(selected(m, a | a), selected(m, a));
    // Xor keeps a key for every type present in an operand even when its list ends empty, while
    // the difference on the next line drops the key.
    EXPECT_EQ(selected(m, a ^ a), (Ids{{ET::TRI3, {}}, {ET::QUAD4, {}}}));
    EXPECT_EQ(selected(m, a - a), Ids{});
    // "not" of everything is nothing; of nothing, the input unchanged.
    EXPECT_EQ(selected(m, ~types({ET::TRI3, ET::QUAD4})), Ids{});
    EXPECT_EQ(selected(m, ~types({})), all);
    // The inner selection of "not" sees the whole mesh, not the ids that reach it.
    EXPECT_EQ(selected(m, types({ET::TRI3}) & ~in_ids({{ET::QUAD4, {0}}, {ET::TRI3, {0}}})), (Ids{{ET::TRI3, {1, 2}}}));
}

TEST(Selection, CostClasses) {
    // Element and group leaves are class 0, and field, centroid and node leaves class 1. Any
    // combinator or not is class 2, even over class-0 operands.
    EXPECT_EQ(types({}).cost_class(), 0);
    EXPECT_EQ(group(group_selection::IncludeFamily{0}).cost_class(), 0);
    EXPECT_EQ(field_gt("f", 0).cost_class(), 1);
    EXPECT_EQ(Selection(CentroidSelection(centroid_selection::Rect{})).cost_class(), 1);
    EXPECT_EQ(Selection(NodeSelection(node_selection::Ids{})).cost_class(), 1);
    EXPECT_EQ((types({}) & types({})).cost_class(), 2);
    EXPECT_EQ((~types({})).cost_class(), 2);
}

TEST(Selection, AndKeepsTheSameElementsWhicheverOperandIsCheaper) {
    UMeshBase m = mixed();
    // The operands span classes 0, 1 and 2, so every pairing puts a cheaper and a costlier side on
    // either hand.
    const Selection operands[] = {types({ET::TRI3}), field_gt("f", 1.5), in_ids({{ET::TRI3, {0, 2}}, {ET::QUAD4, {1}}}),
                                  group(group_selection::IncludeGroup{"g"}), types({ET::QUAD4}) | field_gt("f", 2.5)};
    for (const Selection& x : operands)
        for (const Selection& y : operands) {
            // Trace for types TRI3 and f above 1.5: f is 1, 2, 3 on TRI3 and 10, 20 on QUAD4. The
            // field keeps TRI3 {1, 2} and both QUAD4, and the and leaves TRI3 {1, 2}.
            Ids xy = selected(m, x & y), yx = selected(m, y & x);
            EXPECT_EQ(xy, yx);
            // Same as the intersection of the two selections.
            ElementIdsSet expected(select_ids(m, x));
            // The reference is the set intersection of each operand evaluated alone on the whole
            // mesh.
            expected.intersection(ElementIdsSet(select_ids(m, y)));
            EXPECT_EQ(xy, ElementIds(expected).ids);
        }
}

TEST(Selection, OrRaisesTheFailingOperandsOwnMessageAfterBothThreads) {
    UMeshBase m = mixed();
    // A missing field and a broadcast failure are captured first, so the or cases below can be
    // told apart by their message.
    const std::string missing = failure(m, field_gt("nope", 0));
    const std::string bad_shape = failure(m, compare(CompareOp::Lt, FieldExpr::named("v"),
                                                     FieldExpr::constant(ArrayF64::vector(std::vector<double>{1, 2}))));
    ASSERT_NE(missing, "no failure");
    ASSERT_NE(bad_shape, "no failure");
    // The two messages must differ, or the left-versus-right checks would pass whichever side
    // raised.
    ASSERT_NE(missing, bad_shape);
    Selection fine = types({ET::TRI3});
    Selection fails_missing = field_gt("nope", 0);
    Selection fails_shape =
        compare(CompareOp::Lt, FieldExpr::named("v"), FieldExpr::constant(ArrayF64::vector(std::vector<double>{1, 2})));
    EXPECT_EQ(failure(m, fails_missing | fine), missing);
    EXPECT_EQ(failure(m, fine | fails_missing), missing);
    // Both sides fail: the left one's message, deterministically.
    EXPECT_EQ(failure(m, fails_missing | fails_shape), missing);
    EXPECT_EQ(failure(m, fails_shape | fails_missing), bad_shape);
    // Nested pairs of threads, a failure deep on the right.
    EXPECT_EQ(failure(m, (fine | fine) | (fine | (fine | fails_shape))), bad_shape);
    // Many evaluations in a row: every pair of threads is joined, none is left running.
    const std::size_t threads = threads_of_this_process();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(failure(m, fine | fails_missing), missing);
    EXPECT_EQ(threads_of_this_process(), threads);
    // After the failures, nested ors over succeeding operands still return the union of TRI3 and
    // QUAD4.
    EXPECT_EQ(selected(m, (fine | types({ET::QUAD4})) | fine), (Ids{{ET::TRI3, {0, 1, 2}}, {ET::QUAD4, {0, 1}}}));
}

TEST(FieldSelection, SixComparisons) {
    UMeshBase m(ArrayF64::filled({3, 2}, 0.0));
    // Four identical TRI3 elements with f values 1, 2, 3 and NaN. NaN fails every ordered
    // comparison and Eq, so element 3 is kept only by Neq.
    m.add_regular_block(ET::TRI3, rows(3, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}),
                        FieldMap{{"f", ArrayF64::vector(std::vector<double>{1, 2, 3, std::nan("")})}});
    using V = std::vector<std::uint64_t>;
    struct Case {
        CompareOp op;
        double value;
        V kept;
    };
    const Case cases[] = {
        {CompareOp::Gt, 1.5, {1, 2}},  {CompareOp::Geq, 2.0, {1, 2}}, {CompareOp::Lt, 2.0, {0}},
        {CompareOp::Leq, 2.0, {0, 1}}, {CompareOp::Eq, 2.0, {1}},     {CompareOp::Neq, 2.0, {0, 2, 3}},
    };
    for (const Case& c : cases) {
        Ids got = selected(m, compare(c.op, FieldExpr::named("f"), FieldExpr::scalar(c.value)));
        // The operator's integer value names the failing case.
        EXPECT_EQ(got, (Ids{{ET::TRI3, c.kept}})) << static_cast<int>(c.op);
    }
    // +0.0 equals -0.0; infinities are ordinary values.
    EXPECT_EQ(selected(m, compare(CompareOp::Eq, FieldExpr::scalar(0.0), FieldExpr::scalar(-0.0))),
              (Ids{{ET::TRI3, {0, 1, 2, 3}}}));
    // 1, 2 and 3 are below infinity but NaN is not, so element 3 drops out.
    EXPECT_EQ(selected(m, compare(CompareOp::Lt, FieldExpr::named("f"),
                                  FieldExpr::scalar(std::numeric_limits<double>::infinity()))),
              (Ids{{ET::TRI3, {0, 1, 2}}}));
}

TEST(FieldSelection, ComponentsAndBroadcasting) {
    UMeshBase m = mixed();
    // Wraps a list as a one-axis constant of shape [k]. Traces with v rows TRI3 (0,1,2), (3,4,5),
    // (6,7,8) and QUAD4 (0,0,0), (9,9,9): v > 2.5 keeps TRI3 1, 2 and QUAD4 1. v >= (3,4,6) fails
    // TRI3 1 on 5 >= 6, and (3,4,6) > v holds only for the all-low rows. f + 7.5 <= 4f needs f >=
    // 2.5, so it keeps TRI3 2 and both QUAD4.
    auto constant = [](std::vector<double> v) { return FieldExpr::constant(ArrayF64::vector(v)); };
    // Every component must pass: a 0-axis constant against all of them ...
    EXPECT_EQ(selected(m, compare(CompareOp::Gt, FieldExpr::named("v"), FieldExpr::scalar(2.5))),
              (Ids{{ET::TRI3, {1, 2}}, {ET::QUAD4, {1}}}));
    // ... a three-value constant against each component in turn.
    EXPECT_EQ(selected(m, compare(CompareOp::Geq, FieldExpr::named("v"), constant({3, 4, 6}))),
              (Ids{{ET::TRI3, {2}}, {ET::QUAD4, {1}}}));
    // Constant first: the comparison keeps its written order.
    EXPECT_EQ(selected(m, compare(CompareOp::Gt, constant({3, 4, 6}), FieldExpr::named("v"))),
              (Ids{{ET::TRI3, {0}}, {ET::QUAD4, {0}}}));
    // A one-value list broadcasts like a number, on blocks of any size.
    EXPECT_EQ(selected(m, compare(CompareOp::Gt, FieldExpr::named("f"), constant({2.5}))),
              (Ids{{ET::TRI3, {2}}, {ET::QUAD4, {0, 1}}}));
    // Two fields of the mesh, value by value.
    EXPECT_EQ(selected(m, compare(CompareOp::Leq, FieldExpr::named("f") + FieldExpr::scalar(7.5),
                                  FieldExpr::named("f") * FieldExpr::scalar(4))),
              (Ids{{ET::TRI3, {2}}, {ET::QUAD4, {0, 1}}}));
}

TEST(FieldSelection, Failures) {
    // v on the TRI3 block has shape [3, 3], and the message quotes that whole-block shape against
    // the constant's [2].
    UMeshBase m = mixed();
    // Three components against two values, and four values per element against five.
    EXPECT_EQ(failure(m, compare(CompareOp::Gt, FieldExpr::named("v"),
                                 FieldExpr::constant(ArrayF64::vector(std::vector<double>{1, 2})))),
              "operands could not be broadcast together with shapes [3, 3] and [2]");
    // Field a has four values and b five, on a block built from four connectivity rows; the
    // message again quotes both array shapes.
    UMeshBase n(ArrayF64::filled({3, 2}, 0.0));
    n.add_regular_block(ET::TRI3, rows(3, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}),
                        FieldMap{{"a", ArrayF64::filled({4}, 1.0)}, {"b", ArrayF64::filled({5}, 1.0)}});
    EXPECT_EQ(failure(n, compare(CompareOp::Eq, FieldExpr::named("a"), FieldExpr::named("b"))),
              "operands could not be broadcast together with shapes [4] and [5]");
    // The field is evaluated on every block, also those the other operand of "and" removes.
    UMeshBase p = mixed();
    // f is dropped from QUAD4 only. The and still fails, because its field operand is evaluated on
    // every block regardless of what types TRI3 keeps.
    p.block_mut(ET::QUAD4).fields.erase("f");
    EXPECT_NE(failure(p, types({ET::TRI3}) & field_gt("f", 0)), "no failure");
    // Without blocks there is nothing to evaluate on.
    EXPECT_NE(failure(UMeshBase(ArrayF64::filled({1, 2}, 0.0)), field_gt("f", 0)), "no failure");
}

TEST(FieldSelection, RowsOfEveryRank) {
    UMeshBase m(ArrayF64::filled({3, 2}, 0.0));
    FieldMap f;
    // Each row has zero values, so no value of this uninitialised array is ever read.
    f.emplace("empty_rows", ArrayF64::uninit({2, 0}));
    // Element i is the whole sub-array [i, ...]: 2 x 2 values each.
    f.emplace("cube", ArrayF64::from_values({2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 0}));
    // Both elements reuse the same three nodes; only the fields matter here.
    m.add_regular_block(ET::TRI3, rows(3, {0, 1, 2, 0, 1, 2}), f);
    // With zero values per element no component can fail, so even > 1e300 keeps both elements.
    EXPECT_EQ(selected(m, compare(CompareOp::Gt, FieldExpr::named("empty_rows"), FieldExpr::scalar(1e300))),
              (Ids{{ET::TRI3, {0, 1}}}));
    // Element 0 holds 1 to 4 and element 1 holds 5, 6, 7, 0. The 0 fails > 0.5, while every value
    // is below 8. Against (1, 0) each pair passes, so both elements are kept.
    EXPECT_EQ(selected(m, compare(CompareOp::Gt, FieldExpr::named("cube"), FieldExpr::scalar(0.5))),
              (Ids{{ET::TRI3, {0}}}));
    EXPECT_EQ(selected(m, compare(CompareOp::Lt, FieldExpr::named("cube"), FieldExpr::scalar(8.0))),
              (Ids{{ET::TRI3, {0, 1}}}));
    // A per-component bound broadcast over both outer axes of each element.
    EXPECT_EQ(selected(m, compare(CompareOp::Geq, FieldExpr::named("cube"),
                                  FieldExpr::constant(ArrayF64::vector(std::vector<double>{1, 0})))),
              (Ids{{ET::TRI3, {0, 1}}}));
    // Two constants: one comparison that holds for every element or for none.
    EXPECT_EQ(selected(m, compare(CompareOp::Lt, FieldExpr::scalar(1), FieldExpr::scalar(2))),
              (Ids{{ET::TRI3, {0, 1}}}));
    // Because the comparison is false for every element, the result has no TRI3 key at all, unlike
    // the true case above, which lists both ids.
    EXPECT_EQ(selected(m, compare(CompareOp::Gt, FieldExpr::scalar(1), FieldExpr::scalar(2))), Ids{});
}

TEST(Selection, TextualForm) {
    // Debug text: four-space indents and a trailing comma after every item, even the last.
    EXPECT_EQ(types({ET::TRI3, ET::HEX8}).to_string(),
              "ElementSelection(\n    Types(\n        [\n            TRI3,\n            HEX8,\n        ],\n    ),\n)");
    EXPECT_EQ(dims({}).to_string(), "ElementSelection(\n    Dimensions(\n        [],\n    ),\n)");
    // Ids is a std::map, so TRI3 is printed before QUAD4 in key order, not in the order written.
    EXPECT_EQ(in_ids({{ET::QUAD4, {3}}, {ET::TRI3, {}}}).to_string(),
              "ElementSelection(\n    InIds(\n        ElementIds(\n            {\n                TRI3: [],\n"
              "                QUAD4: [\n                    3,\n                ],\n            },\n        ),\n"
              "    ),\n)");
    // The quote inside the group name is escaped with a backslash in the text.
    EXPECT_EQ(group(group_selection::ExcludeGroup{"a\"b"}).to_string(),
              "GroupSelection(\n    ExcludeGroup(\n        \"a\\\"b\",\n    ),\n)");
    EXPECT_EQ(group(group_selection::IncludeFamily{7}).to_string(),
              "GroupSelection(\n    IncludeFamily(\n        7,\n    ),\n)");
    // Combinators print their node name twice, once for the outer form and once for the inner
    // value. The binary form lists operator, left and right.
    EXPECT_EQ((~dims({Dimension::D1}) - types({})).to_string(),
              "BinarayExpr(\n"
              "    BinarayExpr {\n"
              "        operator: Diff,\n"
              "        left: NotExpr(\n"
              "            NotExpr(\n"
              "                ElementSelection(\n"
              "                    Dimensions(\n"
              "                        [\n"
              "                            D1,\n"
              "                        ],\n"
              "                    ),\n"
              "                ),\n"
              "            ),\n"
              "        ),\n"
              "        right: ElementSelection(\n"
              "            Types(\n"
              "                [],\n"
              "            ),\n"
              "        ),\n"
              "    },\n"
              ")");
    // A scalar constant prints as a zero-dimensional array with an empty shape.
    EXPECT_EQ(field_gt("p", 2.0).to_string(),
              "FieldSelection(\n    Gt(\n        Field(\n            \"p\",\n        ),\n        Array(\n"
              "            2.0, shape=[], strides=[], layout=CFcf (0xf), dynamic ndim=0,\n        ),\n    ),\n)");
}

TEST(Selection, EveryElementWithoutListingThemGivesTheSameResult) {
    UMeshBase m = mixed();
    // Empty SEG2 and SEG3 blocks add types that have no elements, so empty blocks go through every
    // selection too.
    m.add_block(ElementBlockBase::new_empty(ET::SEG2));
    m.add_block(ElementBlockBase::new_empty(ET::SEG3));
    // in_ids lists TRI3 5, beyond the three TRI3 elements, and QUAD4 with no ids.
    const Selection leaves[] = {
        types({ET::TRI3, ET::SEG2}),
        dims({Dimension::D1, Dimension::D2}),
        in_ids({{ET::TRI3, {5, 1}}, {ET::SEG2, {0}}}),
        in_ids({{ET::QUAD4, {}}}),
        group(group_selection::IncludeGroup{"g"}),
        group(group_selection::ExcludeFamily{1}),
        field_gt("f", 1.5),
        compare(CompareOp::Neq, FieldExpr::scalar(1), FieldExpr::scalar(2)),
    };
    // Every leaf and its not, plus for each ordered pair an and, an or, a xor with a negated right
    // side and a difference with a negated left side: 8 + 8 × 33 = 272 selections.
    std::vector<Selection> all(std::begin(leaves), std::end(leaves));
    for (const Selection& a : leaves) {
        all.push_back(~a);
        for (const Selection& b : leaves) {
            all.push_back(a & b);
            all.push_back(a | b);
            all.push_back(a ^ ~b);
            all.push_back(~a - b);
        }
    }
    // ASSERT stops at the first mismatching selection and prints its text.
    for (const Selection& s : all) ASSERT_EQ(select_all(s, m), select(s, m, all_element_ids(m))) << s.to_string();
}

TEST(Selection, NodeLeavesOnALargeMeshGiveTheSameResultAsOnEveryListedId) {
    // More elements than one slice of ids given to a node or centroid leaf at once.
    const std::size_t n = (std::size_t{1} << 21) + 1000;
    std::vector<double> xyz(3 * n);
    // Only x varies, i / n in [0, 1); y and z stay 0 from the vector's zero fill.
    for (std::size_t i = 0; i < n; ++i) xyz[3 * i] = static_cast<double>(i) / static_cast<double>(n);
    UMeshBase m(ArrayF64::from_values({n, 3}, xyz));
    std::vector<std::uint64_t> nodes(n);
    std::iota(nodes.begin(), nodes.end(), std::uint64_t{0});
    // One VERTEX per node, so element i's only node is node i.
    m.add_regular_block(ET::VERTEX, ArrayU64::from_values({n, 1}, nodes));
    // A small SEG2 block on nodes 0 to 7 adds a second type.
    m.add_regular_block(ET::SEG2, rows(2, {0, 1, 5, 7, 1, 2}));
    // The node id list includes 2n, which no node has.
    const Selection leaves[] = {
        Selection(NodeSelection(node_selection::Ids{false, {0, 5, n - 1, 2 * n}})),
        Selection(NodeSelection(node_selection::BBox{true, {0.1, -1, -1}, {0.7, 1, 1}})),
        Selection(CentroidSelection(centroid_selection::BBox{{0.5, -1, -1}, {2, 1, 1}})),
    };
    for (const Selection& s : leaves) {
        ElementIdsSet expected = select(s, m, all_element_ids(m));
        EXPECT_EQ(select_all(s, m), expected);
        // The result is not empty, so the check cannot pass merely because both sides select
        // nothing.
        EXPECT_FALSE(expected.sets.empty());
    }
}
