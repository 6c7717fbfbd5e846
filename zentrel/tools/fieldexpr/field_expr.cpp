/*
 * Builds FieldExpr trees, takes them apart without deep recursion, and writes them as indented
 * text. The factories and the four arithmetic operators put each operand behind a shared handle,
 * so one sub-tree can sit under several parents. children() is the one view of a node's sub-trees;
 * tree_extent and the post-order walk both use it. Printing never calls itself per level:
 * text_steps writes a node's own pieces and queues its sub-expressions as later TextSteps steps.
 * to_string first measures depth and node count, lets TreeText refuse an oversized result, and
 * only then writes.
 */
#include "zentrel/tools/fieldexpr/field_expr.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>
#include <vector>

#include "zentrel/tools/dag_walk.hpp"
#include "zentrel/tools/overloaded.hpp"
#include "zentrel/tools/tree_text.hpp"

namespace zentrel {

namespace {

// Indexed by the enum's underlying value, so the order must follow BinaryOp's declaration: Add
// reads index 0 and Pow reads index 4.
constexpr std::array<std::string_view, 5> kBinaryNames = {"Add", "Mul", "Sub", "Div", "Pow"};
// Same rule as for BinaryOp: the order follows UnaryOp, so Tan reads index 8.
constexpr std::array<std::string_view, 9> kUnaryNames = {"Sin", "Sqrt",  "Square", "Cos", "Exp",
                                                         "Ln",  "Log10", "Abs",    "Tan"};

// Moves the node into a new const shared node, which leaves the caller's value moved-from.
FieldExprHandle share(FieldExpr e) { return std::make_shared<const FieldExpr>(std::move(e)); }

}  // namespace

// at() throws std::out_of_range for a value outside the enum instead of reading past the array.
std::string_view name_of(BinaryOp op) { return kBinaryNames.at(static_cast<std::size_t>(op)); }
std::string_view name_of(UnaryOp op) { return kUnaryNames.at(static_cast<std::size_t>(op)); }

FieldExpr FieldExpr::binary(BinaryOp op, FieldExpr left, FieldExpr right) {
    // Copying a FieldExpr copies only its variant, so the children's handles are shared and their
    // trees are not duplicated.
    return FieldExpr(expr::BinarayExpr{op, share(std::move(left)), share(std::move(right))});
}

FieldExpr FieldExpr::unary(UnaryOp op, FieldExpr operand) {
    return FieldExpr(expr::UnaryExpr{op, share(std::move(operand))});
}

// Operands are taken by value, so an lvalue operand is copied, and its children stay shared with
// the original.
FieldExpr operator+(FieldExpr a, FieldExpr b) { return FieldExpr::binary(BinaryOp::Add, std::move(a), std::move(b)); }
FieldExpr operator-(FieldExpr a, FieldExpr b) { return FieldExpr::binary(BinaryOp::Sub, std::move(a), std::move(b)); }
FieldExpr operator*(FieldExpr a, FieldExpr b) { return FieldExpr::binary(BinaryOp::Mul, std::move(a), std::move(b)); }
FieldExpr operator/(FieldExpr a, FieldExpr b) { return FieldExpr::binary(BinaryOp::Div, std::move(a), std::move(b)); }

namespace {

// Name(member), the member written by `member`.
template <class Member>
void one_member_tuple(TreeText& out, const char* name, Member member) {
    // The opening and closing calls must pair around the member, and the member writer writes
    // straight into out between them.
    out.begin_tuple(name);
    out.tuple_member();
    member();
    out.end_member();
    out.end_tuple();
}

// True only for the last owner. A null handle is never sole, so nothing is taken from it.
bool sole(const FieldExprHandle& h) { return h && h.use_count() == 1; }

}  // namespace

// Leaves return count 0. The pointers are borrowed from this node's handles and stay valid only
// while this node lives.
FieldExpr::Children FieldExpr::children() const {
    return std::visit(Overloaded{
                          [](const expr::BinarayExpr& b) {
                              return Children{{b.left.get(), b.right.get()}, 2};
                          },
                          [](const expr::UnaryExpr& u) {
                              return Children{{u.expr.get(), nullptr}, 1};
                          },
                          [](const expr::Index& ix) {
                              return Children{{ix.expr.get(), nullptr}, 1};
                          },
                          [](const auto&) { return Children{}; },
                      },
                      v_);
}

FieldExpr::~FieldExpr() {
    // Moves out of v every child handle that this node is the last owner of; shared children stay
    // with their other owners.
    auto take_sole = [](Variant& v, std::vector<FieldExprHandle>& out) {
        auto take = [&out](FieldExprHandle& h) {
            if (sole(h)) out.push_back(std::move(h));
        };
        std::visit(Overloaded{
                       [&](expr::BinarayExpr& b) {
                           take(b.left);
                           take(b.right);
                       },
                       [&](expr::UnaryExpr& u) { take(u.expr); },
                       [&](expr::Index& ix) { take(ix.expr); },
                       [](auto&) {},
                   },
                   v);
    };
    // An explicit stack replaces recursion. Each popped handle is the last owner, and its sole
    // children are moved onto the stack first, so when it dies at the end of the iteration its own
    // destructor finds only empty handles and goes no deeper.
    std::vector<FieldExprHandle> pending;
    take_sole(v_, pending);
    while (!pending.empty()) {
        FieldExprHandle h = std::move(pending.back());
        pending.pop_back();
        // The last holder: nobody else reads the node any more, so its sub-trees can be moved out
        // before it goes.
        std::atomic_thread_fence(std::memory_order_acquire);
        // Writes through the mutable v_ even though the handle points to const.
        take_sole(h->v_, pending);
    }
}

// Leaves are written at once. An inner node writes its opening now and queues, in order, the
// child, the separator, the next child and the closing, so each closing piece follows the text of
// its child.
void FieldExpr::text_steps(TreeText& out, TextSteps& steps) const {
    auto sub = [&out](const FieldExprHandle& e) {
        // Captures the raw node, not the handle; the root held by write_text keeps every node
        // alive while the steps run.
        return [&out, node = e.get()](TextSteps& s) { node->text_steps(out, s); };
    };
    std::visit(Overloaded{
                   [&](const expr::Array& a) { one_member_tuple(out, "Array", [&] { out.array(a.value); }); },
                   [&](const expr::Field& f) { one_member_tuple(out, "Field", [&] { out.quoted(f.name); }); },
                   [&](const expr::BinarayExpr& b) {
                       out.begin_struct("BinarayExpr");
                       out.member("operator");
                       out.text(name_of(b.op));
                       out.end_member();
                       out.member("left");
                       steps.then(sub(b.left));
                       steps.then([&out](TextSteps&) {
                           out.end_member();
                           out.member("right");
                       });
                       steps.then(sub(b.right));
                       steps.then([&out](TextSteps&) {
                           out.end_member();
                           out.end_struct();
                       });
                   },
                   [&](const expr::UnaryExpr& u) {
                       out.begin_struct("UnaryExpr");
                       out.member("operator");
                       out.text(name_of(u.op));
                       out.end_member();
                       out.member("expr");
                       steps.then(sub(u.expr));
                       steps.then([&out](TextSteps&) {
                           out.end_member();
                           out.end_struct();
                       });
                   },
                   [&](const expr::Centroids&) { out.text("Centroids"); },
                   [&](const expr::X&) { out.text("X"); },
                   [&](const expr::Y&) { out.text("Y"); },
                   [&](const expr::Z&) { out.text("Z"); },
                   [&](const expr::Index& ix) {
                       out.begin_tuple("Index");
                       out.tuple_member();
                       steps.then(sub(ix.expr));
                       steps.then([&out, &ix](TextSteps&) {
                           out.end_member();
                           out.tuple_member();
                           out.begin_list();
                           for (std::uint64_t i : ix.indices) {
                               out.list_item();
                               out.number(i);
                               out.end_member();
                           }
                           out.end_list();
                           out.end_member();
                           out.end_tuple();
                       });
                   },
               },
               v_);
}

void FieldExpr::write_text(TreeText& out) const {
    // Starts the step loop with this node; all nested output comes from steps queued from here.
    TextSteps::run([this, &out](TextSteps& s) { text_steps(out, s); });
}

TreeExtent tree_extent(const FieldExpr& root) {
    // A fresh memo, so measured sub-trees are reused only within this one tree.
    std::unordered_map<const FieldExpr*, TreeExtent> known;
    return tree_extent(root, known);
}

// Each distinct node is walked once, because try_emplace succeeds only the first time an address
// is seen. A shared sub-tree's stored extent is still added under every parent that holds it, so
// nodes are counted as the text repeats them.
TreeExtent tree_extent(const FieldExpr& root, std::unordered_map<const FieldExpr*, TreeExtent>& extent) {
    walk_post_order(
        root, [](const FieldExpr& e) { return e.children(); },
        [&](const FieldExpr& e) { return extent.try_emplace(&e).second; },
        [&](const FieldExpr& e) {
            TreeExtent x;
            const FieldExpr::Children kids = e.children();
            // In post order the children are finished before their parent, so at() finds them. By
            // the header's rule a leaf is 1 deep, so Add of two leaves is 2 deep with 3 nodes.
            for (int i = 0; i < kids.count; ++i) x.add_child(extent.at(kids.at[i]));
            x.close();
            // Overwrites the empty entry that try_emplace placed when the node was first seen.
            extent[&e] = x;
        });
    return extent.at(&root);
}

std::string FieldExpr::to_string() const {
    // Measured before writing, so an over-long text is refused before any of it is built.
    const TreeExtent x = tree_extent(*this);
    TreeText::check_extent(x.depth, x.nodes);
    TreeText t;
    write_text(t);
    return std::move(t).take();
}

}  // namespace zentrel
