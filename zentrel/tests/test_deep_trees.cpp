/*
 * Checks that expression and selection trees a hundred thousand levels deep evaluate, print and
 * are dropped without recursing per level, by running each case on a thread with a small stack.
 * Printing refuses text that is too long with a message holding "cannot print" and "limit". Shared
 * sub-trees are evaluated once rather than once per path. When several operands of an "or" fail,
 * the message reported is that of the first failing leaf read left to right, at every thread
 * budget tried; budgets are restored after each test.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <exception>
#include <functional>
#include <string>

#include "error_of.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/fieldexpr/evaluate.hpp"
#include "zentrel/tools/fieldexpr/field_expr.hpp"
#include "zentrel/tools/selector/selection.hpp"

using namespace zentrel;
using test_support::error_of;
using test_support::kNoError;
using ET = ElementType;

namespace {

// Runs f on a thread with a 256 KiB stack, far less than one frame per level of the trees below:
// whatever recursed once per node would overflow it.
void on_small_stack(const std::function<void()>& f) {
    // Carries the callable into the thread and any exception out; it lives in this frame, which
    // stays valid because the thread is joined before returning.
    struct Call {
        const std::function<void()>* f;
        std::exception_ptr error;
    } call{&f, nullptr};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 << 10), 0);
    pthread_t thread;
    // Captureless, so it converts to the plain function pointer pthread_create takes; nothing may
    // be thrown across that boundary, so the exception is stored instead.
    auto body = [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        try {
            (*c->f)();
        } catch (...) {
            c->error = std::current_exception();
        }
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &call), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // Rethrown on the calling thread, where error_of can catch it as if f had run there.
    if (call.error) std::rethrow_exception(call.error);
}

// Two QUAD4 with field f = 1, 2.
UMeshBase two_quads() {
    // Six nodes of a 3 by 2 lattice in 2-D; the quads are {0, 1, 4, 3} and {1, 2, 5, 4}, sharing
    // nodes 1 and 4.
    UMeshBase m(ArrayF64::from_values({6, 2}, {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1}));
    FieldMap f{{"f", ArrayF64::vector(std::vector<double>{1, 2})}};
    m.add_regular_block(ET::QUAD4, ArrayU64::from_values({2, 4}, {0, 1, 4, 3, 1, 2, 5, 4}), f);
    return m;
}

Selection quad(std::uint64_t i) {
    return Selection::listed(ElementIds(std::map<ET, std::vector<std::uint64_t>>{{ET::QUAD4, {i}}}));
}

constexpr int kDeep = 100000;

bool refused_as_too_long(const std::string& message) {
    return message.find("cannot print") != std::string::npos && message.find("limit") != std::string::npos;
}

}  // namespace

TEST(DeepTrees, ExpressionsEvaluatePrintAndDropWithoutRecursing) {
    const UMeshBase m = two_quads();
    on_small_stack([&] {
        FieldExpr e = FieldExpr::named("f");
        // Even i wraps in abs, which leaves these positive values alone, odd i adds 1: 50000
        // additions, so f = 1 gives 50001.
        for (int i = 0; i < kDeep; ++i) e = i % 2 ? e + FieldExpr::scalar(1.0) : FieldExpr::unary(UnaryOp::Abs, e);
        const FieldBase v = e.evaluate(m);
        EXPECT_EQ(v.map().at(ET::QUAD4)[0], 1.0 + kDeep / 2);
        EXPECT_EQ(v.map().at(ET::QUAD4)[1], 2.0 + kDeep / 2);
        const FieldBase reference = evaluate_stepwise(e, m);
        EXPECT_EQ(reference.map().at(ET::QUAD4)[1], 2.0 + kDeep / 2);
        EXPECT_TRUE(refused_as_too_long(error_of([&] { (void)e.to_string(); })));
        // A failing leaf at the bottom fails the whole evaluation, with its own message.
        FieldExpr missing = FieldExpr::named("nope");
        for (int i = 0; i < kDeep; ++i) missing = missing * FieldExpr::scalar(2.0);
        EXPECT_NE(error_of([&] { (void)missing.evaluate(m); }).find("\"nope\""), std::string::npos);
    });
}

TEST(DeepTrees, SharedSubExpressionsAreEvaluatedOnceAndRefusedWhenTheirTextExplodes) {
    const UMeshBase m = two_quads();
    on_small_stack([&] {
        // 2^80 nodes once written out, 81 distinct ones.
        FieldExpr e = FieldExpr::named("f");
        // Each step uses the same node as both operands, doubling the value: f = 1 on quad 0
        // becomes 2^80.
        for (int i = 0; i < 80; ++i) e = e + e;
        const FieldBase v = e.evaluate(m);
        EXPECT_EQ(v.map().at(ET::QUAD4)[0], std::ldexp(1.0, 80));
        EXPECT_TRUE(refused_as_too_long(error_of([&] { (void)e.to_string(); })));
        FieldExpr small = FieldExpr::named("f");
        // Three doublings write out only 8 leaves, short enough to print.
        for (int i = 0; i < 3; ++i) small = small + small;
        EXPECT_EQ(error_of([&] { (void)small.to_string(); }), kNoError);
    });
}

TEST(DeepTrees, SelectionsEvaluatePrintAndDropWithoutRecursing) {
    const UMeshBase m = two_quads();
    for (int threads : {1, 2, 5}) {
        const int saved = num_threads();
        set_num_threads(threads);
        on_small_stack([&] {
            Selection nots = quad(0);
            // 100001 negations, an odd count, leave the complement of quad 0, which is {1}.
            for (int i = 0; i < kDeep + 1; ++i) nots = ~nots;
            EXPECT_EQ(select_ids(m, nots).ids.at(ET::QUAD4), std::vector<std::uint64_t>{1});
            EXPECT_TRUE(refused_as_too_long(error_of([&] { (void)nots.to_string(); })));

            Selection ors = quad(0);
            Selection ands = ~quad(1);
            for (int i = 0; i < kDeep; ++i) {
                // The deep operand alternates between right and left; every leaf is quad 0 or quad
                // 1, so the union is {0, 1}.
                ors = i % 2 ? ors | quad(1) : quad(1) | ors;
                ands = i % 2 ? ands & ~quad(1) : (~quad(1)) & ands;
            }
            EXPECT_EQ(select_ids(m, ors).ids.at(ET::QUAD4), (std::vector<std::uint64_t>{0, 1}));
            EXPECT_EQ(select_ids(m, ands).ids.at(ET::QUAD4), std::vector<std::uint64_t>{0});
            Selection diffs = quad(0) | quad(1);
            // Even i applies xor with quad 1 twice, which changes nothing; odd i removes quad 1,
            // so from i = 1 on the set is {0}.
            for (int i = 0; i < kDeep; ++i) diffs = i % 2 ? diffs - quad(1) : diffs ^ Selection(quad(1)) ^ quad(1);
            EXPECT_EQ(select_ids(m, diffs).ids.at(ET::QUAD4), std::vector<std::uint64_t>{0});
        });
        set_num_threads(saved);
    }
}

TEST(DeepTrees, OrFailuresFollowTheOneByOneRuleAtEveryThreadBudget) {
    const UMeshBase m = two_quads();
    // Compares a field of that name against 0; the mesh has only "f", so evaluation fails with a
    // message specific to the name.
    auto fails = [](const char* name) {
        return Selection(make_field_selection(CompareOp::Gt, std::make_shared<const FieldExpr>(FieldExpr::named(name)),
                                              std::make_shared<const FieldExpr>(FieldExpr::scalar(0.0))));
    };
    const std::string a = error_of([&] { select_ids(m, fails("a")); });
    const std::string b = error_of([&] { select_ids(m, fails("b")); });
    // Distinct messages, so each check below tells which operand's failure surfaced.
    ASSERT_NE(a, b);
    const int saved = num_threads();
    for (int threads : {1, 2, 3, 8}) {
        set_num_threads(threads);
        // Both operands fail: the left one's message, at any depth of nesting.
        EXPECT_EQ(error_of([&] { select_ids(m, fails("a") | fails("b")); }), a) << threads;
        EXPECT_EQ(error_of([&] { select_ids(m, (quad(0) | fails("a")) | (quad(1) | fails("b"))); }), a) << threads;
        // Here b is the leftmost failing leaf, three levels down on the right.
        EXPECT_EQ(error_of([&] { select_ids(m, quad(0) | (quad(1) | (fails("b") | fails("a")))); }), b) << threads;
        Selection chain = fails("b");
        for (int i = 0; i < 50; ++i) chain = quad(0) | chain;
        EXPECT_EQ(error_of([&] { select_ids(m, fails("a") | chain); }), a) << threads;
        // The chain's b, buried 50 levels down, still lies left of a, so it wins.
        EXPECT_EQ(error_of([&] { select_ids(m, chain | fails("a")); }), b) << threads;
    }
    set_num_threads(saved);
}

TEST(DeepTrees, SelectionsSharingTheirOperandsEvaluateEachOnce) {
    const UMeshBase m = two_quads();
    const int saved = num_threads();
    for (int threads : {1, 4}) {
        set_num_threads(threads);
        // 2^60 paths from the root to the leaf: as trees they would never finish. The operands of
        // "or", "xor" and "diff" see the same input, and "not" every element.
        Selection ors = quad(0), mixed = quad(1);
        for (int i = 0; i < 60; ++i) {
            ors = ors | ors;
            // Each branch keeps the value: mixed | mixed, mixed - ~mixed and ~~mixed ^ (mixed -
            // mixed) all equal mixed, so it stays {1}.
            mixed = i % 3 == 0 ? mixed | mixed : i % 3 == 1 ? mixed - ~mixed : ~~mixed ^ (mixed - mixed);
        }
        EXPECT_EQ(select_ids(m, ors).ids.at(ET::QUAD4), std::vector<std::uint64_t>{0});
        // {1} & {0} is empty, and the result then has no QUAD4 entry at all.
        EXPECT_EQ(select_ids(m, ~quad(0) & ors).ids, (std::map<ET, std::vector<std::uint64_t>>{}));
        EXPECT_EQ(select_ids(m, (quad(0) | quad(1)) & ors).ids.at(ET::QUAD4), std::vector<std::uint64_t>{0});
        EXPECT_EQ(select_ids(m, mixed).ids.at(ET::QUAD4), std::vector<std::uint64_t>{1});
        EXPECT_EQ(select_ids(m, (quad(0) | quad(1)) - mixed).ids.at(ET::QUAD4), std::vector<std::uint64_t>{0});
    }
    set_num_threads(saved);
}
