#include "zentrel/tools/fieldexpr/field_expr.hpp"

#include <array>

#include "zentrel/tools/overloaded.hpp"
#include "zentrel/tools/tree_text.hpp"

namespace zentrel {

namespace {

constexpr std::array<std::string_view, 5> kBinaryNames = {"Add", "Mul", "Sub", "Div", "Pow"};
constexpr std::array<std::string_view, 9> kUnaryNames = {"Sin", "Sqrt",  "Square", "Cos", "Exp",
                                                         "Ln",  "Log10", "Abs",    "Tan"};

FieldExprHandle share(FieldExpr e) { return std::make_shared<const FieldExpr>(std::move(e)); }

}  // namespace

std::string_view name_of(BinaryOp op) { return kBinaryNames.at(static_cast<std::size_t>(op)); }
std::string_view name_of(UnaryOp op) { return kUnaryNames.at(static_cast<std::size_t>(op)); }

FieldExpr FieldExpr::binary(BinaryOp op, FieldExpr left, FieldExpr right) {
    return FieldExpr(expr::BinarayExpr{op, share(std::move(left)), share(std::move(right))});
}

FieldExpr FieldExpr::unary(UnaryOp op, FieldExpr operand) {
    return FieldExpr(expr::UnaryExpr{op, share(std::move(operand))});
}

FieldExpr operator+(FieldExpr a, FieldExpr b) { return FieldExpr::binary(BinaryOp::Add, std::move(a), std::move(b)); }
FieldExpr operator-(FieldExpr a, FieldExpr b) { return FieldExpr::binary(BinaryOp::Sub, std::move(a), std::move(b)); }
FieldExpr operator*(FieldExpr a, FieldExpr b) { return FieldExpr::binary(BinaryOp::Mul, std::move(a), std::move(b)); }
FieldExpr operator/(FieldExpr a, FieldExpr b) { return FieldExpr::binary(BinaryOp::Div, std::move(a), std::move(b)); }

namespace {

// Name(member), the member written by `member`.
template <class Member>
void one_member_tuple(TreeText& out, const char* name, Member member) {
    out.begin_tuple(name);
    out.tuple_member();
    member();
    out.end_member();
    out.end_tuple();
}

// name: value, the value written by `value`.
template <class Value>
void struct_member(TreeText& out, const char* name, Value value) {
    out.member(name);
    value();
    out.end_member();
}

}  // namespace

void FieldExpr::write_text(TreeText& out) const {
    std::visit(Overloaded{
                   [&](const expr::Array& a) { one_member_tuple(out, "Array", [&] { out.array(a.value); }); },
                   [&](const expr::Field& f) { one_member_tuple(out, "Field", [&] { out.quoted(f.name); }); },
                   [&](const expr::BinarayExpr& b) {
                       out.begin_struct("BinarayExpr");
                       struct_member(out, "operator", [&] { out.text(name_of(b.op)); });
                       struct_member(out, "left", [&] { b.left->write_text(out); });
                       struct_member(out, "right", [&] { b.right->write_text(out); });
                       out.end_struct();
                   },
                   [&](const expr::UnaryExpr& u) {
                       out.begin_struct("UnaryExpr");
                       struct_member(out, "operator", [&] { out.text(name_of(u.op)); });
                       struct_member(out, "expr", [&] { u.expr->write_text(out); });
                       out.end_struct();
                   },
                   [&](const expr::Centroids&) { out.text("Centroids"); },
                   [&](const expr::X&) { out.text("X"); },
                   [&](const expr::Y&) { out.text("Y"); },
                   [&](const expr::Z&) { out.text("Z"); },
                   [&](const expr::Index& ix) {
                       out.begin_tuple("Index");
                       out.tuple_member();
                       ix.expr->write_text(out);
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
                   },
               },
               v_);
}

std::string FieldExpr::to_string() const {
    TreeText t;
    write_text(t);
    return std::move(t).take();
}

}  // namespace zentrel
