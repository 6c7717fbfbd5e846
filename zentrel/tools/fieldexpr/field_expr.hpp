#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zentrel/mesh/dimension.hpp"
#include "zentrel/mesh/field.hpp"
#include "zentrel/mesh/ndarray.hpp"
#include "zentrel/tools/tree_text.hpp"

namespace zentrel {

class UMeshBase;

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
    FieldExpr(const FieldExpr&) = default;
    FieldExpr(FieldExpr&&) noexcept = default;
    FieldExpr& operator=(const FieldExpr&) = default;
    FieldExpr& operator=(FieldExpr&&) noexcept = default;
    // Takes apart the sub-trees only this node holds in a loop: releasing a chain of a million
    // nodes one inside the other must not recurse once per node.
    ~FieldExpr();
    static FieldExpr constant(ArrayF64 value) { return FieldExpr(expr::Array{std::move(value)}); }
    static FieldExpr scalar(double value) { return constant(ArrayF64::filled({}, value)); }
    static FieldExpr named(std::string name) { return FieldExpr(expr::Field{std::move(name)}); }
    static FieldExpr binary(BinaryOp op, FieldExpr left, FieldExpr right);
    static FieldExpr unary(UnaryOp op, FieldExpr operand);

    const Variant& variant() const { return v_; }

    // The field of this expression on `mesh`: the types of blocks of `dim` (absent: the dimension
    // of the greatest element type). Arrays are views of mesh or constant storage, or new.
    FieldBase evaluate(const UMeshBase& mesh, std::optional<Dimension> dim = std::nullopt) const;

    // Sub-expressions, left to right (the leaves have none).
    struct Children {
        const FieldExpr* at[2] = {nullptr, nullptr};
        int count = 0;
    };
    Children children() const;

    // The indented textual form. Printing does not recurse per level; it fails with an Error when
    // the text would be longer than kMaxTextSize characters (a chain nested some thousands deep
    // already is: the indentation grows with the depth).
    std::string to_string() const;
    void write_text(TreeText& out) const;
    // This node's pieces of text, its sub-expressions queued as steps of their own.
    void text_steps(TreeText& out, TextSteps& steps) const;

private:
    // Mutable only for the destructor, which moves the sub-trees out of a node it holds the last
    // handle of; nothing else changes a node after construction.
    mutable Variant v_;
};

// Nodes on the longest path from the root to a leaf (a leaf alone: 1), and nodes once shared
// sub-trees are counted each time they occur, as the textual form writes them.
TreeExtent tree_extent(const FieldExpr& root);
// The same, with the extents of nodes already measured (shared between several roots) kept in `known`.
TreeExtent tree_extent(const FieldExpr& root, std::unordered_map<const FieldExpr*, TreeExtent>& known);

FieldExpr operator+(FieldExpr a, FieldExpr b);
FieldExpr operator-(FieldExpr a, FieldExpr b);
FieldExpr operator*(FieldExpr a, FieldExpr b);
FieldExpr operator/(FieldExpr a, FieldExpr b);

}  // namespace zentrel
