/*
 * Turns the rule-driven walk over a cell type's local sub-entity tables into owned connectivities
 * with global node numbers: each rule from subentity_rules becomes one (type, connectivity) pair,
 * and the element overload forwards its type and node list.
 */
#include "zentrel/element_traits/element_topo.hpp"

#include "zentrel/element_traits/subentity_table.hpp"

namespace zentrel {

SubentityList ElementTopo::subentities(const Element& element, Dimension codim) {
    return subentities(element.type(), element.connectivity(), codim);
}

SubentityList ElementTopo::subentities(ElementType type, std::span<const std::uint64_t> nodes, Dimension codim) {
    SubentityRules rules = subentity_rules(type, codim);
    // Every rule checks the node count before any output is built, so a short node list fails
    // before anything is built.
    for (const SubentityRule& rule : rules) check_node_count(rule, nodes.size());
    SubentityList out;
    for (const SubentityRule& rule : rules) {
        if (rule.kind == SubentityRule::Kind::PolyhedronFaces) {
            // Polyhedron faces vary in length, so they go into an indirect index rather than
            // fixed-width rows.
            IndirectIndex faces(ArrayU64::uninit({0}), ArrayU64::uninit({0}));
            for_each_subentity(rule, nodes, [&](std::span<const std::uint64_t> face) { faces.push(face); });
            out.emplace_back(rule.type, ConnectivityBase::poly(std::move(faces)));
            continue;
        }
        std::vector<std::uint64_t> values;
        for_each_subentity(rule, nodes, [&](std::span<const std::uint64_t> sub) {
            values.insert(values.end(), sub.begin(), sub.end());
        });
        ArrayU64 rows = ArrayU64::uninit({values.size() / rule.width, rule.width});
        std::copy(values.begin(), values.end(), rows.data_mut());
        out.emplace_back(rule.type, ConnectivityBase::regular(std::move(rows)));
    }
    return out;
}

}  // namespace zentrel
