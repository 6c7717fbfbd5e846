// libFuzzer target: field expression and selection trees built from the input's bytes, up to 10^5
// levels deep and with shared sub-trees, evaluated on a small mesh. What must hold: no crash, no
// sanitizer report; the fused evaluation equals the node-by-node one (values, or the same message)
// on trees of up to kMaxCompared nodes;
// a selection gives the same ids, or the same message, with one thread and with several; printing
// either succeeds or is refused with an Error.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/fieldexpr/evaluate.hpp"
#include "zentrel/tools/fieldexpr/field_expr.hpp"
#include "zentrel/tools/selector/selection.hpp"

using namespace zentrel;

namespace {

constexpr std::size_t kMaxChain = 100000;
constexpr std::size_t kMaxInput = 65536;
constexpr std::size_t kEvaluated = 4;
// Expressions of at most this many written-out nodes are checked against the node-by-node reference.
constexpr std::size_t kMaxCompared = 20000;
// Chain links one input may build in all, so that every input runs well inside the time limit.
constexpr std::size_t kMaxLinks = 120000;
// Selections are evaluated as trees (a shared operand runs once per occurrence): beyond this many
// written-out nodes an input only builds, prints and drops its trees.
constexpr std::size_t kMaxSelectionNodes = 400000;

// TRI3 (3) and QUAD4 (2) in 2-D with families, a group, per-element fields f (scalar) and v (3-vector).
UMeshBase make_mesh() {
    UMeshBase m(ArrayF64::from_values({5, 2}, {0, 0, 1, 0, 1, 1, 0, 1, 2, 0}));
    FieldMap tf{{"f", ArrayF64::vector(std::vector<double>{1, -2, 0.5})},
                {"v", ArrayF64::from_values({3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8})}};
    auto tri =
        ElementBlockBase::new_regular(ElementType::TRI3, ArrayU64::from_values({3, 3}, {0, 1, 2, 0, 2, 3, 1, 4, 2}),
                                      ArrayU64::vector(std::vector<std::uint64_t>{1, 2, 1}), tf);
    tri.groups["g"] = {1};
    FieldMap qf{{"f", ArrayF64::vector(std::vector<double>{10, 0})},
                {"v", ArrayF64::from_values({2, 3}, {0, 0, 0, 9, 9, 9})}};
    auto quad =
        ElementBlockBase::new_regular(ElementType::QUAD4, ArrayU64::from_values({2, 4}, {0, 1, 2, 3, 1, 4, 2, 3}),
                                      ArrayU64::vector(std::vector<std::uint64_t>{2, 3}), qf);
    m.add_block(std::move(tri));
    m.add_block(std::move(quad));
    return m;
}

class Bytes {
public:
    Bytes(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool more() const { return i_ < n_; }
    std::uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
    // Chain lengths spread evenly over the orders of magnitude, 1 to kMaxChain: most inputs stay
    // quick, some reach the full depth.
    std::size_t count() {
        const std::size_t magnitude = std::size_t{1} << (byte() % 18);
        const std::size_t n = std::min({magnitude + byte(), kMaxChain, links_});
        links_ -= n;
        return n;
    }
    double number() {
        static constexpr double values[] = {0.0, 1.0, -1.0, 2.0, 0.5, 1e308, -1e-310, INFINITY, NAN, 3.0};
        return values[byte() % std::size(values)];
    }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::size_t links_ = kMaxLinks;
};

template <class T>
T pop(std::vector<T>& stack, const T& fallback) {
    if (stack.empty()) return fallback;
    T t = std::move(stack.back());
    stack.pop_back();
    return t;
}

FieldExpr expr_leaf(Bytes& in) {
    switch (in.byte() % 6) {
        case 0: return FieldExpr::named("f");
        case 1: return FieldExpr::named("v");
        case 2: return FieldExpr::named(in.byte() % 2 ? "missing" : "");
        case 3: return FieldExpr::scalar(in.number());
        case 4: {
            std::vector<double> values(in.byte() % 4);
            for (double& x : values) x = in.number();
            return FieldExpr::constant(ArrayF64::vector(values));
        }
        default: {
            static const FieldExpr reserved[] = {FieldExpr(expr::X{}), FieldExpr(expr::Centroids{})};
            return reserved[in.byte() % 2];
        }
    }
}

Selection selection_leaf(Bytes& in, std::vector<FieldExpr>& exprs) {
    const FieldExpr fallback = FieldExpr::named("f");
    switch (in.byte() % 6) {
        case 0: return Selection(ElementSelection(element_selection::Types{{ElementType(in.byte() % 17)}}));
        case 1:
            return Selection::listed(
                ElementIds(std::map<ElementType, std::vector<std::uint64_t>>{{ElementType::TRI3, {in.byte() % 5u}}}));
        case 2: return Selection(GroupSelection(group_selection::IncludeGroup{in.byte() % 2 ? "g" : "h"}));
        case 3: return Selection(GroupSelection(group_selection::ExcludeFamily{in.byte() % 4u}));
        case 4: return Selection(NodeSelection(node_selection::Ids{in.byte() % 2 == 0, {in.byte() % 7u}}));
        default: {
            auto a = std::make_shared<const FieldExpr>(pop(exprs, fallback));
            auto b = std::make_shared<const FieldExpr>(pop(exprs, FieldExpr::scalar(in.number())));
            return Selection(make_field_selection(CompareOp(in.byte() % 6), std::move(a), std::move(b)));
        }
    }
}

std::string outcome(const auto& f) {
    try {
        return f();
    } catch (const Error& e) {
        return std::string("error: ") + e.what();
    }
}

std::string describe(const FieldBase& f) {
    std::string out;
    for (const auto& [t, a] : f.map()) {
        out += std::string(name_of(t)) + ":";
        for (std::size_t s : a.shape()) out += std::to_string(s) + ",";
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Which NaN an operation passes on is the hardware's choice: all NaNs read alike.
            double x = std::isnan(a[i]) ? NAN : a[i];
            char bits[sizeof x];
            std::memcpy(bits, &x, sizeof x);
            out.append(bits, sizeof bits);
        }
    }
    return out;
}

std::string describe(const ElementIds& ids) {
    std::string out;
    for (const auto& [t, list] : ids.ids) {
        out += std::string(name_of(t)) + ":";
        for (std::uint64_t i : list) out += std::to_string(i) + ",";
    }
    return out;
}

// Printing a tree thousands of levels deep writes hundreds of megabytes: trees are printed when
// small, and otherwise only checked to be refused at once when their extent is beyond the limit.
void check_printing(const auto& tree, const TreeExtent& x) {
    bool refused = false;
    try {
        TreeText::check_extent(x.depth, x.nodes);
    } catch (const Error&) {
        refused = true;
    }
    if (!refused && (x.nodes > 20000 || x.depth > 300)) return;
    try {
        (void)tree.to_string();
        if (refused) std::abort();
    } catch (const Error&) {
        if (!refused) std::abort();
    }
}

// Written-out node count of a selection with its expressions, saturating.
std::size_t written_out(const Selection& s) {
    std::size_t total = 0;
    std::vector<const Selection*> stack{&s};
    while (!stack.empty() && total <= kMaxSelectionNodes) {
        const Selection* n = stack.back();
        stack.pop_back();
        ++total;
        if (const auto* f = std::get_if<FieldSelection>(&n->variant()))
            std::visit([&](const auto& c) { total += tree_extent(*c.first).nodes + tree_extent(*c.second).nodes; }, *f);
        const Selection::Children kids = n->children();
        for (int i = 0; i < kids.count; ++i) stack.push_back(kids.at[i]);
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const UMeshBase mesh = make_mesh();
    // Files of every kind are replayed through this target too: what lies beyond the fuzzer's own
    // length limit is not read.
    Bytes in(data, std::min<std::size_t>(size, kMaxInput));
    std::vector<FieldExpr> exprs;
    std::vector<Selection> sels;
    const Selection nothing(ElementSelection(element_selection::Types{}));
    while (in.more()) {
        const std::uint8_t op = in.byte();
        switch (op % 12) {
            case 0: exprs.push_back(expr_leaf(in)); break;
            case 1:
                exprs.push_back(FieldExpr::unary(UnaryOp(in.byte() % 9), pop(exprs, FieldExpr::scalar(1.0))));
                break;
            case 2: {
                FieldExpr b = pop(exprs, FieldExpr::named("f"));
                FieldExpr a = pop(exprs, FieldExpr::scalar(2.0));
                exprs.push_back(FieldExpr::binary(BinaryOp(in.byte() % 5), std::move(a), std::move(b)));
                break;
            }
            case 3: {
                // A chain: one operation applied many times.
                FieldExpr e = pop(exprs, FieldExpr::named("f"));
                const std::uint8_t kind = in.byte();
                const double x = in.number();
                for (std::size_t i = in.count(); i-- > 0;)
                    e = kind % 2 ? FieldExpr::unary(UnaryOp(kind / 2 % 9), std::move(e))
                                 : FieldExpr::binary(BinaryOp(kind / 2 % 5), std::move(e), FieldExpr::scalar(x));
                exprs.push_back(std::move(e));
                break;
            }
            case 4:
                if (!exprs.empty()) exprs.push_back(exprs.back());  // shared
                break;
            case 5: sels.push_back(selection_leaf(in, exprs)); break;
            case 6: sels.push_back(~pop(sels, nothing)); break;
            case 7: {
                Selection b = pop(sels, nothing);
                Selection a = pop(sels, nothing);
                sels.push_back(Selection::binary(BooleanOp(in.byte() % 4), std::move(a), std::move(b)));
                break;
            }
            case 8: {
                Selection s = pop(sels, nothing);
                const std::uint8_t kind = in.byte();
                Selection other = selection_leaf(in, exprs);
                for (std::size_t i = in.count(); i-- > 0;)
                    s = kind % 5 == 4 ? ~std::move(s)
                        : kind & 8    ? Selection::binary(BooleanOp(kind % 4), other, std::move(s))
                                      : Selection::binary(BooleanOp(kind % 4), std::move(s), other);
                sels.push_back(std::move(s));
                break;
            }
            case 9:
                if (!sels.empty()) sels.push_back(sels.back());  // shared
                break;
            case 10: exprs.clear(); break;  // dropped
            default: sels.clear(); break;
        }
    }

    // The last trees built are evaluated: each may share much of the others.
    if (exprs.size() > kEvaluated) exprs.erase(exprs.begin(), exprs.end() - kEvaluated);
    if (sels.size() > kEvaluated) sels.erase(sels.begin(), sels.end() - kEvaluated);
    for (const FieldExpr& e : exprs) {
        const std::string fused = outcome([&] { return describe(e.evaluate(mesh)); });
        // The node-by-node reference is slow on deep trees: those are only evaluated.
        const TreeExtent x = tree_extent(e);
        if (x.nodes <= kMaxCompared && fused != outcome([&] { return describe(evaluate_stepwise(e, mesh)); }))
            std::abort();
        check_printing(e, x);
    }
    for (const Selection& s : sels) {
        check_printing(s, tree_extent(s));
        if (written_out(s) > kMaxSelectionNodes) continue;
        const int saved = num_threads();
        set_num_threads(1);
        const std::string one = outcome([&] { return describe(select_ids(mesh, s)); });
        set_num_threads(3);
        const std::string three = outcome([&] { return describe(select_ids(mesh, s)); });
        set_num_threads(saved);
        if (one != three) std::abort();
    }
    return 0;
}
