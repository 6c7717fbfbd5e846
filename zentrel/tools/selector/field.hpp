#pragma once

#include <cstdint>
#include <variant>

#include "zentrel/mesh/element_ids.hpp"
#include "zentrel/tools/fieldexpr/field_expr.hpp"

namespace zentrel {

class UMeshBase;
class TreeText;

enum class CompareOp : std::uint8_t { Gt, Geq, Lt, Leq, Eq, Neq };

// Keeps the elements whose values of `first` compare with those of `second` (IEEE comparisons:
// a NaN fails everything but Neq). Every value of an element must pass.
template <CompareOp Op>
struct FieldCompare {
    FieldExprHandle first;
    FieldExprHandle second;
};

namespace field_selection {
using Gt = FieldCompare<CompareOp::Gt>;
using Geq = FieldCompare<CompareOp::Geq>;
using Lt = FieldCompare<CompareOp::Lt>;
using Leq = FieldCompare<CompareOp::Leq>;
using Eq = FieldCompare<CompareOp::Eq>;
using Neq = FieldCompare<CompareOp::Neq>;
}  // namespace field_selection

using FieldSelection = std::variant<field_selection::Gt, field_selection::Geq, field_selection::Lt,
                                    field_selection::Leq, field_selection::Eq, field_selection::Neq>;

// Builds the variant of `op` over two shared operands.
FieldSelection make_field_selection(CompareOp op, FieldExprHandle first, FieldExprHandle second);

// Both operands are evaluated on the whole mesh at its highest dimension; then, per element type,
// the array with more axes (the second on a tie) gives the comparison shape, both are broadcast
// to it, and element i passes when every value of its sub-array [i, ...] passes. A comparison
// without axes holds or fails for every element at once. Returns the passing ids of `ids`.
ElementIdsSet select(const FieldSelection& selection, const UMeshBase& mesh, ElementIdsSet ids);

// Same as select on every element of the mesh, without listing them first.
ElementIdsSet select_all(const FieldSelection& selection, const UMeshBase& mesh);

// The payload's part of the indented textual form ("Gt(" ... ")"), without the outer variant.
void write_text(TreeText& out, const FieldSelection& selection);

}  // namespace zentrel
