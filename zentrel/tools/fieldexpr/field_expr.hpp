#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zentrel/mesh/dimension.hpp"
#include "zentrel/mesh/field.hpp"
#include "zentrel/mesh/ndarray.hpp"

namespace zentrel {

class UMeshBase;
class TreeText;

enum class BinaryOp : std::uint8_t { Add, Mul, Sub, Div, Pow };
enum class UnaryOp : std::uint8_t { Sin, Sqrt, Square, Cos, Exp, Ln, Log10, Abs, Tan };

std::string_view name_of(BinaryOp op);
std::string_view name_of(UnaryOp op);

class FieldExpr;
// Sub-trees are shared, never copied; shared_ptr's count is atomic, so trees may be read from
// several threads at once (the "or" of selections does).
using FieldExprHandle = std::shared_ptr<const FieldExpr>;

namespace expr {
struct Array {
    ArrayF64 value;
};
struct Field {
    std::string name;
};
// Spelled this way wherever it shows, the textual form included.
struct BinarayExpr {
    BinaryOp op;
    FieldExprHandle left;
    FieldExprHandle right;
};
struct UnaryExpr {
    UnaryOp op;
    FieldExprHandle expr;
};
// Reserved: kept in the model, evaluation fails with "not yet implemented".
struct Centroids {};
struct X {};
struct Y {};
struct Z {};
struct Index {
    FieldExprHandle expr;
    std::vector<std::uint64_t> indices;
};
}  // namespace expr

// Immutable expression tree of a per-element quantity, evaluated against a mesh on demand.
class FieldExpr {
public:
    using Variant = std::variant<expr::Array, expr::Field, expr::BinarayExpr, expr::UnaryExpr, expr::Centroids, expr::X,
                                 expr::Y, expr::Z, expr::Index>;

    explicit FieldExpr(Variant v) : v_(std::move(v)) {}
    static FieldExpr constant(ArrayF64 value) { return FieldExpr(expr::Array{std::move(value)}); }
    static FieldExpr scalar(double value) { return constant(ArrayF64::filled({}, value)); }
    static FieldExpr named(std::string name) { return FieldExpr(expr::Field{std::move(name)}); }
    static FieldExpr binary(BinaryOp op, FieldExpr left, FieldExpr right);
    static FieldExpr unary(UnaryOp op, FieldExpr operand);

    const Variant& variant() const { return v_; }

    // The field of this expression on `mesh`: the types of blocks of `dim` (absent: the dimension
    // of the greatest element type). Arrays are views of mesh or constant storage, or new.
    FieldBase evaluate(const UMeshBase& mesh, std::optional<Dimension> dim = std::nullopt) const;

    // The indented textual form.
    std::string to_string() const;
    void write_text(TreeText& out) const;

private:
    Variant v_;
};

FieldExpr operator+(FieldExpr a, FieldExpr b);
FieldExpr operator-(FieldExpr a, FieldExpr b);
FieldExpr operator*(FieldExpr a, FieldExpr b);
FieldExpr operator/(FieldExpr a, FieldExpr b);

}  // namespace zentrel
