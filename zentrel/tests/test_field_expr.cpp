/*
 * Tests for field arithmetic and field expressions. Fields map element types to arrays and combine
 * under a broadcasting rule, and `broadcast_shapes` gives the result shape or an error.
 * `FieldExpr` trees print as indented text and evaluate against a mesh's block fields at a chosen
 * or default dimension. Two evaluators are cross-checked: `evaluate_stepwise` uses the
 * node-by-node arithmetic, while `evaluate` does one pass. On random trees they must give
 * bit-identical results and the same first error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "topology_fixtures.hpp"
#include "zentrel/mesh/field_arith.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/fieldexpr/evaluate.hpp"
#include "zentrel/tools/fieldexpr/field_expr.hpp"
#include "zentrel/tools/tree_text.hpp"

using namespace zentrel;
using test_support::error_of;

namespace {

ArrayF64 arr(Shape shape, std::initializer_list<double> v) { return ArrayF64::from_values(std::move(shape), v); }

// Builds a field from pairs of element type and array, through `FieldBase::new_`.
FieldBase field(std::initializer_list<std::pair<ElementType, ArrayF64>> items) {
    FieldBase::Map m;
    for (const auto& [t, a] : items) m.emplace(t, a);
    return FieldBase::new_(std::move(m));
}

// Every value bit for bit, except that any two NaNs match: which operand's NaN an operation
// passes on when both are NaN is the hardware's (and the compiler's operand order) choice.
bool same_bits(const ArrayF64& a, const ArrayF64& b) {
    // Shapes are compared first, so the loop indexes both arrays within range. `memcmp` tells −0.0
    // from 0.0, which `==` would not.
    if (a.shape() != b.shape()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
    return true;
}

bool same_bits(const FieldBase& a, const FieldBase& b) {
    // Equal sizes are checked first, so j never runs past its end while i walks a's entries.
    if (a.map().size() != b.map().size()) return false;
    for (auto i = a.map().begin(), j = b.map().begin(); i != a.map().end(); ++i, ++j)
        if (i->first != j->first || !same_bits(i->second, j->second)) return false;
    return true;
}

// TRI3 (n elements) and QUAD4 (m elements) blocks carrying the given fields, and a TET-free mesh.
UMeshBase mesh_with(std::size_t n, std::size_t m, const FieldMap& tri, const FieldMap& quad) {
    // Four zero nodes and connectivity of all zeros: only the block lengths and fields matter
    // here.
    UMeshBase mesh(ArrayF64::filled({4, 2}, 0.0));
    mesh.add_regular_block(ElementType::TRI3, ArrayU64::filled({n, 3}, 0), tri);
    mesh.add_regular_block(ElementType::QUAD4, ArrayU64::filled({m, 4}, 0), quad);
    return mesh;
}

}  // namespace

TEST(Broadcast, ShapeTable) {
    struct Case {
        Shape a, b, out;
    };
    // Trailing axes line up, and an axis of 1 stretches. So {4, 1} with {3} gives {4, 3}, the
    // scalar {} takes the other shape, and {0} with {1} gives {0}.
    for (const Case& c : std::vector<Case>{{{4}, {4}, {4}},
                                           {{4, 3}, {3}, {4, 3}},
                                           {{4, 1}, {3}, {4, 3}},
                                           {{}, {2, 5}, {2, 5}},
                                           {{0}, {1}, {0}},
                                           {{1, 0}, {3, 1}, {3, 0}},
                                           {{3}, {3, 3}, {3, 3}}})
        EXPECT_EQ(broadcast_shapes(c.a, c.b), c.out);
    EXPECT_EQ(error_of([] { broadcast_shapes({4}, {5}); }),
              "operands could not be broadcast together with shapes [4] and [5]");
    EXPECT_EQ(error_of([] {
                  // Trailing axes 3 and 5 differ and neither is 1, so the shapes do not broadcast.
                  broadcast_shapes({5, 3}, {5});
              }),
              "operands could not be broadcast together with shapes [5, 3] and [5]");
}

TEST(FieldArith, OperatorsKeepTheLeftOperandFirstAndBroadcast) {
    FieldBase a = field({{ElementType::TRI3, arr({2}, {1, 2})}, {ElementType::QUAD4, arr({3}, {3, 4, 5})}});
    // Each value of `two` has shape {}, so it broadcasts over every element.
    FieldBase two = field({{ElementType::TRI3, arr({}, {2})}, {ElementType::QUAD4, arr({}, {2})}});
    EXPECT_EQ((a - two).map().at(ElementType::QUAD4), arr({3}, {1, 2, 3}));
    // The left operand comes first: 2 − {1, 2} = {1, 0}, and 2 / {1, 2} = {2, 1}.
    EXPECT_EQ((two - a).map().at(ElementType::TRI3), arr({2}, {1, 0}));
    EXPECT_EQ((two / a).map().at(ElementType::TRI3), arr({2}, {2, 1}));
    FieldBase v = field({{ElementType::TRI3, arr({2, 3}, {1, 1, 1, 2, 2, 2})}});
    FieldBase s = field({{ElementType::TRI3, arr({3}, {1, 10, 100})}});
    // The shape {3} repeats for each of the two rows: {1, 1, 1} · {1, 10, 100}, then {2, 2, 2} ·
    // {1, 10, 100}.
    EXPECT_EQ((v * s).map().at(ElementType::TRI3), arr({2, 3}, {1, 10, 100, 2, 20, 200}));
    FieldBase z = field({{ElementType::TRI3, arr({2}, {1.0, -1.0})}});
    FieldBase zero = field({{ElementType::TRI3, arr({}, {0.0})}});
    ArrayF64 q = (z / zero).map().at(ElementType::TRI3);
    // IEEE division by zero gives 1 / 0 = inf and −1 / 0 = −inf, and 0 / 0 further down gives NaN.
    EXPECT_EQ(q[0], INFINITY);
    EXPECT_EQ(q[1], -INFINITY);
    EXPECT_TRUE(std::isnan((zero / zero).map().at(ElementType::TRI3)[0]));
}

TEST(FieldArith, IncompatibleTypesAndShapes) {
    FieldBase tri = field({{ElementType::TRI3, arr({2}, {1, 2})}});
    FieldBase both = field({{ElementType::TRI3, arr({2}, {1, 2})}, {ElementType::QUAD4, arr({1}, {3})}});
    // The operands must have the same element types. The message lists each operand's types in
    // operand order.
    EXPECT_EQ(error_of([&] { tri + both; }),
              "Fields with element types [TRI3], [TRI3, QUAD4] are not compatible for operation");
    EXPECT_EQ(error_of([&] { map_zip(both, tri, [](double x, double y) { return std::pow(x, y); }); }),
              "Fields with element types [TRI3, QUAD4], [TRI3] are not compatible for operation");
    FieldBase five = field({{ElementType::TRI3, arr({5}, {1, 2, 3, 4, 5})}});
    EXPECT_EQ(error_of([&] { tri* five; }), "operands could not be broadcast together with shapes [2] and [5]");
}

TEST(FieldArith, MapvKeepsShapesAndTypes) {
    FieldBase f = field({{ElementType::TRI3, arr({2, 2}, {-0.0, 1e200, -4, 9})}});
    FieldBase sq = mapv(f, [](double x) { return x * x; });
    EXPECT_EQ(sq.map().at(ElementType::TRI3).shape(), (Shape{2, 2}));
    // 1e200 squared overflows to infinity, while the shape {2, 2} is kept.
    EXPECT_EQ(sq.map().at(ElementType::TRI3)[1], INFINITY);
    FieldBase ab = mapv(f, [](double x) { return std::fabs(x); });
    // `fabs(-0.0)` clears the sign bit.
    EXPECT_FALSE(std::signbit(ab.map().at(ElementType::TRI3)[0]));
}

TEST(FieldExpr, TextualForm) {
    FieldExpr sum = FieldExpr::named("p") + FieldExpr::scalar(2.0);
    // The expected text is matched exactly, including the four-space indentation and the trailing
    // commas.
    EXPECT_EQ(sum.to_string(),
              "BinarayExpr {\n"
              "    operator: Add,\n"
              "    left: Field(\n"
              "        \"p\",\n"
              "    ),\n"
              "    right: Array(\n"
              "        2.0, shape=[], strides=[], layout=CFcf (0xf), dynamic ndim=0,\n"
              "    ),\n"
              "}");
    FieldExpr index(expr::Index{std::make_shared<const FieldExpr>(expr::X{}), {0, 12}});
    // Index lists print one entry per line, and an empty list prints as [].
    EXPECT_EQ(index.to_string(), "Index(\n    X,\n    [\n        0,\n        12,\n    ],\n)");
    FieldExpr empty(expr::Index{std::make_shared<const FieldExpr>(expr::Centroids{}), {}});
    EXPECT_EQ(empty.to_string(), "Index(\n    Centroids,\n    [],\n)");
    EXPECT_EQ(FieldExpr::constant(arr({2, 2}, {1, 2, 3, 4})).to_string(),
              "Array(\n    [[1.0, 2.0],\n     [3.0, 4.0]], shape=[2, 2], strides=[2, 1], layout=Cc (0x5), dynamic "
              "ndim=2,\n)");
}

TEST(FieldExpr, FloatText) {
    // Integral values gain ".0". 1e-5 switches to exponent form while 0.0001 does not, and 1e15 is
    // written out in full while 1.5e16 uses an exponent.
    for (auto [x, text] :
         std::vector<std::pair<double, std::string>>{{2.0, "2.0"},
                                                     {-0.0, "-0.0"},
                                                     {1e-5, "1e-5"},
                                                     {0.0001, "0.0001"},
                                                     {1.5e16, "1.5e16"},
                                                     {1e15, "1000000000000000.0"},
                                                     {0.1, "0.1"},
                                                     {INFINITY, "inf"},
                                                     {-INFINITY, "-inf"},
                                                     {NAN, "NaN"},
                                                     {1.7976931348623157e308, "1.7976931348623157e308"},
                                                     {-2.5e-300, "-2.5e-300"}})
        EXPECT_EQ(format_float(x), text) << text;
}

TEST(FieldExpr, LeavesAreViewsAndConstantsAreNotExpanded) {
    UMeshBase mesh = mesh_with(2, 3, {{"f", arr({2}, {1, 2})}}, {{"f", arr({3}, {3, 4, 5})}});
    FieldBase f = FieldExpr::named("f").evaluate(mesh);
    // A named leaf shares storage with the block's own array instead of copying it.
    EXPECT_TRUE(f.map().at(ElementType::TRI3).shares_storage_with(mesh.block(ElementType::TRI3).fields.at("f")));
    FieldBase c = FieldExpr::constant(arr({3}, {1, 2, 3})).evaluate(mesh);
    // A constant evaluates to one entry per block, here 2, each holding the given array.
    EXPECT_EQ(c.map().size(), 2u);
    EXPECT_EQ(c.map().at(ElementType::QUAD4), arr({3}, {1, 2, 3}));
}

TEST(FieldExpr, DimensionResolutionAndFailures) {
    UMeshBase mesh(ArrayF64::filled({4, 3}, 0.0));
    mesh.add_regular_block(ElementType::TRI3, ArrayU64::filled({1, 3}, 0));
    mesh.add_regular_block(ElementType::TET4, ArrayU64::filled({2, 4}, 0), FieldMap{{"f", arr({2}, {7, 8})}});
    // The default dimension here is 3, the highest present, so only TET4 is used and TRI3's lack
    // of f does not matter.
    FieldBase f = FieldExpr::named("f").evaluate(mesh);
    ASSERT_EQ(f.map().size(), 1u);
    EXPECT_TRUE(f.map().count(ElementType::TET4));
    EXPECT_EQ(error_of([&] { FieldExpr::named("f").evaluate(mesh, Dimension::D2); }),
              "The field \"f\" is not defined on every block of dimension 2");
    // No block has dimension 1, so the result would be empty, and that is an error.
    EXPECT_EQ(error_of([&] { FieldExpr::scalar(1).evaluate(mesh, Dimension::D1); }), "A field should not be empty.");
    EXPECT_EQ(error_of([] { FieldExpr::scalar(1).evaluate(UMeshBase()); }),
              "Cannot evaluate a field expression on a mesh without blocks: there is no dimension to evaluate at");
}

TEST(FieldExpr, ReservedVariantsFailEvenNested) {
    UMeshBase mesh = mesh_with(1, 1, {{"f", arr({1}, {1})}}, {{"f", arr({1}, {1})}});
    auto x = [] { return FieldExpr(expr::X{}); };
    // X, Y, Z, Centroids, Index, and a product with X nested under Sqrt all have to fail the same
    // way in both evaluators.
    for (const FieldExpr& e : {x(), FieldExpr(expr::Y{}), FieldExpr(expr::Z{}), FieldExpr(expr::Centroids{}),
                               FieldExpr(expr::Index{std::make_shared<const FieldExpr>(FieldExpr::named("f")), {0}}),
                               FieldExpr::named("f") * FieldExpr::unary(UnaryOp::Sqrt, x())}) {
        EXPECT_EQ(error_of([&] { e.evaluate(mesh); }), "not yet implemented");
        EXPECT_EQ(error_of([&] { evaluate_stepwise(e, mesh); }), "not yet implemented");
    }
}

TEST(FieldExpr, FirstFailureIsTheOneTheStepwiseOrderMeets) {
    UMeshBase mesh = mesh_with(2, 2, {{"f", arr({2}, {1, 2})}}, {{"f", arr({2}, {1, 2})}});
    // The left operand fails to broadcast before the right operand's missing name is looked up.
    FieldExpr e = (FieldExpr::named("f") + FieldExpr::constant(arr({3}, {1, 2, 3}))) + FieldExpr::named("missing");
    // Both evaluators have to report the same first error.
    EXPECT_EQ(error_of([&] { evaluate_stepwise(e, mesh); }), error_of([&] { e.evaluate(mesh); }));
    EXPECT_EQ(error_of([&] { e.evaluate(mesh); }), "operands could not be broadcast together with shapes [2] and [3]");
}

// The one-pass evaluator against the node-by-node field arithmetic, bit for bit, on random trees
// whose leaves broadcast every way the chunked pass handles (same shape, one value, a trailing
// pattern, a stretched inner axis) and across chunk boundaries.
TEST(FieldExpr, OnePassIsBitIdenticalToNodeByNode) {
    // A fixed seed makes the random trees repeatable within one build.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    auto random_array = [&](Shape shape) {
        ArrayF64 a = ArrayF64::uninit(shape);
        for (double& v : a.values_mut()) v = value(rng);
        // Arrays of more than three values get a zero at index 1, which exercises division by zero
        // and the logarithm of zero.
        if (a.size() > 3) a.values_mut()[1] = 0.0;  // division by zero and logarithms of zero
        return a;
    };
    for (int round = 0; round < 21; ++round) {
        // The sizes cycle through seven values, with 1023, 1024 and 1025 around 1024, and k cycles
        // from 1 to 4.
        const std::size_t n = std::vector<std::size_t>{1, 3, 5, 1023, 1024, 1025, 2500}[round % 7];
        const std::size_t k = 1 + round % 4;
        // s has one value per element, v has k per element, and c has a single column that
        // stretches against v. Quad blocks get n + 2 rows, so the two blocks differ in length.
        FieldMap tri{{"s", random_array({n})}, {"v", random_array({n, k})}, {"c", random_array({n, 1})}};
        FieldMap quad{{"s", random_array({n + 2})}, {"v", random_array({n + 2, k})}, {"c", random_array({n + 2, 1})}};
        UMeshBase mesh = mesh_with(n, n + 2, tri, quad);
        std::vector<FieldExpr> leaves = {FieldExpr::named("s"),
                                         FieldExpr::named("v"),
                                         FieldExpr::named("c"),
                                         FieldExpr::scalar(value(rng)),
                                         FieldExpr::constant(random_array({k})),
                                         FieldExpr::constant(random_array({1, k}))};
        // A branch stops at depth 0 or with one chance in four. Otherwise it makes a unary node
        // one time in three and a binary node the rest of the time, drawing the first 9 `UnaryOp`
        // or first 5 `BinaryOp` values. The two calls to `grow` are arguments, so which draws
        // first is up to the compiler.
        std::function<FieldExpr(int)> grow = [&](int depth) -> FieldExpr {
            if (depth == 0 || rng() % 4 == 0) return leaves[rng() % leaves.size()];
            if (rng() % 3 == 0) return FieldExpr::unary(static_cast<UnaryOp>(rng() % 9), grow(depth - 1));
            return FieldExpr::binary(static_cast<BinaryOp>(rng() % 5), grow(depth - 1), grow(depth - 1));
        };
        for (int t = 0; t < 12; ++t) {
            FieldExpr e = grow(5);
            std::string expected, got;
            std::optional<FieldBase> a, b;
            // Errors are compared as text before any result is used. An empty expected message
            // together with a matching one means the one-pass result is also there to dereference.
            try {
                a = evaluate_stepwise(e, mesh);
            } catch (const Error& err) {
                expected = err.what();
            }
            try {
                b = e.evaluate(mesh);
            } catch (const Error& err) {
                got = err.what();
            }
            ASSERT_EQ(expected, got) << e.to_string();
            if (a) {
                ASSERT_TRUE(same_bits(*a, *b)) << e.to_string();
            }
        }
    }
}

TEST(FieldExpr, SharedSubtreesAndSubtraction) {
    UMeshBase mesh = mesh_with(3, 1, {{"f", arr({3}, {1.5, -2, 1e300})}}, {{"f", arr({1}, {4})}});
    FieldExpr f = FieldExpr::named("f");
    // Both operands are the same leaf, so every value, 1e300 included, gives exactly 0.
    FieldExpr zero = f - f;
    FieldBase zeros = zero.evaluate(mesh);
    for (const auto& [t, a] : zeros.map())
        for (double v : a.values()) EXPECT_EQ(v, 0.0);
    FieldExpr ln = FieldExpr::unary(UnaryOp::Ln, FieldExpr::constant(arr({2}, {0.0, -1.0})));
    // ln(0) is −inf and ln(−1) is NaN.
    ArrayF64 l = ln.evaluate(mesh).map().at(ElementType::TRI3);
    EXPECT_EQ(l[0], -INFINITY);
    EXPECT_TRUE(std::isnan(l[1]));
}
