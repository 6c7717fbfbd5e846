#pragma once

#include <map>
#include <string>

#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/fieldexpr/field_expr.hpp"

namespace zentrel {

// The expression evaluated on the nodes, its names being node fields: one array whose first
// axis runs over the nodes (a constant expression is repeated on every node). Fails, naming it,
// on a name that is no node field, and on a result without one row per node.
ArrayF64 evaluate_on_nodes(const FieldExpr& expr, const UMeshBase& mesh);

// Per block, the mean of the node field `name` over each cell's nodes: (cells, trailing shape of
// the field). A polyhedron counts each of its nodes once however many faces list it; a cell
// without nodes gets NaN. Fails on a name that is no node field and on node numbers beyond the
// coordinates.
std::map<ElementType, ArrayF64> cell_mean(const UMeshBase& mesh, const std::string& name);

}  // namespace zentrel
