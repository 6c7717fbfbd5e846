#include "zentrel/tools/nodes/node_eval.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "zentrel/mesh/parallel.hpp"

namespace zentrel {

namespace {

std::string node_field_names(const UMeshBase& mesh) {
    std::string out;
    for (const auto& [name, _] : mesh.node_fields()) out += (out.empty() ? "\"" : ", \"") + name + "\"";
    return out.empty() ? "none" : out;
}

[[noreturn]] void no_node_field(const UMeshBase& mesh, const std::string& name) {
    throw Error("the mesh has no node field \"" + name + "\" (its node fields: " + node_field_names(mesh) + ")");
}

// Every name the expression reads is a node field; walked with a stack of its own, since a tree
// may be nested far deeper than the call stack allows, and each shared sub-tree once (a chain of
// x = x + x holds 2^depth paths).
void check_names(const FieldExpr& root, const UMeshBase& mesh) {
    std::vector<const FieldExpr*> todo{&root};
    std::unordered_set<const FieldExpr*> seen{&root};
    while (!todo.empty()) {
        const FieldExpr* e = todo.back();
        todo.pop_back();
        if (const auto* f = std::get_if<expr::Field>(&e->variant()); f && !mesh.find_node_field(f->name))
            no_node_field(mesh, f->name);
        const FieldExpr::Children c = e->children();
        for (int i = c.count; i-- > 0;)
            if (seen.insert(c.at[i]).second) todo.push_back(c.at[i]);
    }
}

constexpr std::size_t kGrain = std::size_t{1} << 14;

}  // namespace

ArrayF64 evaluate_on_nodes(const FieldExpr& expr, const UMeshBase& mesh) {
    check_names(expr, mesh);
    const std::size_t n = mesh.num_nodes();
    // The node fields stand as the fields of one block of n vertices, so the expression is
    // evaluated by the one evaluator there is. Its zero connectivity and families are never read
    // (zeros cost no pass).
    UMeshBase nodes;
    ElementBlockBase block = ElementBlockBase::new_regular(ElementType::VERTEX, ArrayU64::zeros({n, 1}));
    block.fields = mesh.node_fields();
    nodes.element_blocks.emplace(ElementType::VERTEX, std::move(block));
    ArrayF64 out = std::move(expr.evaluate(nodes, Dimension::D0)).into_map().at(ElementType::VERTEX);
    if (out.ndim() == 0) return ArrayF64::filled({n}, out.values()[0]);
    if (out.extent(0) != n)
        throw Error("the expression gives " + std::to_string(out.extent(0)) + " rows on a mesh of " +
                    std::to_string(n) + " nodes");
    return out;
}

std::map<ElementType, ArrayF64> cell_mean(const UMeshBase& mesh, const std::string& name) {
    const ArrayF64* field = mesh.find_node_field(name);
    if (!field) no_node_field(mesh, name);
    const std::size_t n = mesh.num_nodes();
    const std::size_t w = field->row_size();
    const double* values = field->data();
    std::map<ElementType, ArrayF64> out;
    for (const auto& [t, b] : mesh.element_blocks) {
        const std::size_t cells = b.len();
        Shape shape = field->shape();
        shape[0] = cells;
        ArrayF64 mean = ArrayF64::uninit(std::move(shape));
        double* dst = mean.data_mut();
        const bool phed = t == ElementType::PHED;
        parallel_for(cells, kGrain, [&](std::size_t first, std::size_t last) {
            std::vector<std::uint64_t> distinct;  // a polyhedron's nodes, once each
            for (std::size_t e = first; e < last; ++e) {
                std::span<const std::uint64_t> nodes = b.connectivity.nodes(e);
                if (phed) {
                    distinct.clear();
                    for (std::uint64_t v : nodes)
                        if (v != kFaceSeparator) distinct.push_back(v);
                    std::sort(distinct.begin(), distinct.end());
                    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
                    nodes = distinct;
                }
                double* row = dst + e * w;
                std::fill_n(row, w, 0.0);
                for (std::uint64_t v : nodes) {
                    if (v >= n)
                        throw Error("a " + std::string(name_of(t)) + " cell refers to node " + std::to_string(v) +
                                    " of a mesh of " + std::to_string(n) + " nodes");
                    const double* src = values + v * w;
                    for (std::size_t j = 0; j < w; ++j) row[j] += src[j];
                }
                const double k =
                    nodes.empty() ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(nodes.size());
                for (std::size_t j = 0; j < w; ++j) row[j] /= k;
            }
        });
        out.emplace(t, std::move(mean));
    }
    return out;
}

}  // namespace zentrel
