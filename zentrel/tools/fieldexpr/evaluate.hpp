#pragma once

#include <optional>

#include "zentrel/mesh/dimension.hpp"
#include "zentrel/mesh/field.hpp"
#include "zentrel/tools/fieldexpr/field_expr.hpp"

namespace zentrel {

// Node by node: every inner node becomes a whole field through the field arithmetic before
// its parent is computed. FieldExpr::evaluate gives the same values, bit for bit, in one
// pass over each block; this is the reference it is checked against.
FieldBase evaluate_stepwise(const FieldExpr& expr, const UMeshBase& mesh, std::optional<Dimension> dim = std::nullopt);

}  // namespace zentrel
