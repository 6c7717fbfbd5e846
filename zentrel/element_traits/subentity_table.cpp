/*
 * Turns the static sub-entity tables into SubentityRule values and handles the polyhedron cases
 * that need the node list itself. subentity_rules looks up the (element, codim) entry and throws
 * for pairs it cannot serve. For polygon and polyhedron kinds it returns one rule with no rows.
 * Polyhedron edges and vertices are deduplicated by firsts_in_order, which both position functions
 * feed through a PolyhedronScratch. They fill items and at, and the helper fills order and first;
 * each call clears or resizes these first, so one scratch serves many polyhedra.
 */
#include "zentrel/element_traits/subentity_table.hpp"

#include <algorithm>
#include <string>

#include "zentrel/mesh/error.hpp"

namespace zentrel {

SubentityRules subentity_rules(ElementType element, Dimension codim) {
    const SubentityDef& d = kSubentities.def[code_of(element)][to_uint(codim)];
    SubentityRules out;
    switch (d.kind) {
        case SubentityKind::NotYet: throw Error("not yet implemented");
        case SubentityKind::Refused: {
            const ShapeRow& s = shape_row(element);
            // The wording of each shape's message is historical: kept as callers know it.
            const std::string family(s.family);
            // The wording depends on the shape's dimension; a 2D shape with zero corners gets "or"
            // instead of "and".
            if (s.dim == Dimension::D1)
                throw Error("It is not possible to ask for codim different from D1 on " + family);
            if (s.dim == Dimension::D2)
                throw Error("It is not possible to ask for codim diff from D1 " +
                            std::string(s.corners == 0 ? "or" : "and") + " D2 on " + family);
            throw Error("It is not possible to ask for codim diff from D1, D2 or D3 on " + family);
        }
        case SubentityKind::Table:
            out.size = d.size;
            for (std::size_t g = 0; g < d.size; ++g) {
                const SubentityGroupDef& gd = d.group[g];
                // The rows point into the shared pool at the group's offset, and the group's
                // corners become the key length.
                out.rule[g] = {SubentityKind::Table, element,  static_cast<ElementType>(gd.type),   gd.count, gd.width,
                               gd.corners,           d.needed, kSubentities.pool.data() + gd.offset};
            }
            return out;
        default: {
            const bool faces = d.kind == SubentityKind::PolyhedronFaces;
            // Width is 2 for edges, 1 for vertices and 0 for polyhedron faces, and corners equals
            // width, so has_mid_nodes is false for these kinds.
            const std::uint8_t w = faces ? 0
                                   : d.kind == SubentityKind::PolygonEdges || d.kind == SubentityKind::PolyhedronEdges
                                       ? 2
                                       : 1;
            out.size = 1;
            out.rule[0] = {d.kind, element, static_cast<ElementType>(d.type), 0, w, w, 0, nullptr};
            return out;
        }
    }
}

void throw_short_node_list(const SubentityRule& rule, std::size_t n) {
    // Besides Table, the only kind check_node_count can reject is PolygonEdges, whose requirement
    // is 1.
    std::size_t needed = rule.kind == SubentityKind::Table ? rule.needed : 1;
    throw Error("index out of range: the sub-entities of " + std::string(name_of(rule.element)) + " read " +
                std::to_string(needed) + " nodes, the element has " + std::to_string(n));
}

std::size_t count_polyhedron_faces(std::span<const std::uint64_t> nodes) {
    std::size_t faces = 0;
    for (std::uint64_t v : nodes) faces += v == kFaceSeparator;
    // A trailing piece without a separator is a face too, as in for_each_polyhedron_face:
    // {1,2,3,S,4,5,6} gives 1 + 1 = 2. Empty pieces between adjacent separators also count.
    if (!nodes.empty() && nodes.back() != kFaceSeparator) ++faces;
    return faces;
}

namespace {

// Keeps, of the items (key, ordinal, ...) of `stride` words, the first of each key in ordinal
// order: sorts by key then ordinal, marks the first of each run, and calls keep(ordinal) for
// the marked ones in ordinal order.
template <class Keep>
void firsts_in_order(PolyhedronScratch& scratch, std::size_t key_words, std::size_t n, Keep keep) {
    const std::size_t stride = key_words + 1;
    const std::vector<std::uint64_t>& items = scratch.items;
    std::vector<std::uint64_t>& order = scratch.order;
    std::vector<std::uint8_t>& first = scratch.first;
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    auto less = [&](std::uint64_t a, std::uint64_t b) {
        const std::uint64_t* x = items.data() + a * stride;
        const std::uint64_t* y = items.data() + b * stride;
        for (std::size_t k = 0; k < stride; ++k)
            if (x[k] != y[k]) return x[k] < y[k];
        return false;
    };
    // The sort compares the whole item, ordinal included, so within a run of equal keys the
    // smallest ordinal comes first; a stable sort is not needed.
    std::sort(order.begin(), order.end(), less);
    first.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t* x = items.data() + order[i] * stride;
        const std::uint64_t* y = i ? items.data() + order[i - 1] * stride : nullptr;
        // Only the key words are compared with the previous sorted item.
        if (!y || !std::equal(x, x + key_words, y)) first[x[key_words]] = 1;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (first[i]) keep(i);
}

}  // namespace

void polyhedron_edge_positions(std::span<const std::uint64_t> nodes, std::vector<std::uint64_t>& out,
                               PolyhedronScratch& scratch) {
    // Each side as (smaller node, larger node, ordinal), with its two positions kept apart.
    std::vector<std::uint64_t>& items = scratch.items;
    std::vector<std::uint64_t>& at = scratch.at;
    items.clear();
    at.clear();
    for_each_polyhedron_face(nodes, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            // The last side closes the face: with b = 4 and e = 7 the sides are (4,5), (5,6) and
            // (6,4).
            const std::size_t j = i + 1 == e ? b : i + 1;
            const std::uint64_t x = nodes[i], y = nodes[j];
            // Storing min then max makes both directions one key: sides 7→3 and 3→7 both become
            // (3,7).
            items.push_back(std::min(x, y));
            items.push_back(std::max(x, y));
            // The ordinal is the count of sides so far, because at gets two entries per side.
            items.push_back(at.size() / 2);
            at.push_back(i);
            at.push_back(j);
        }
    });
    firsts_in_order(scratch, 2, at.size() / 2, [&](std::size_t k) {
        // The two positions keep the order in which that side's ends were met; they are not
        // sorted.
        out.push_back(at[2 * k]);
        out.push_back(at[2 * k + 1]);
    });
}

void polyhedron_vertex_positions(std::span<const std::uint64_t> nodes, std::vector<std::uint64_t>& out,
                                 PolyhedronScratch& scratch) {
    std::vector<std::uint64_t>& items = scratch.items;
    std::vector<std::uint64_t>& at = scratch.at;
    items.clear();
    at.clear();
    for_each_polyhedron_face(nodes, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            items.push_back(nodes[i]);
            items.push_back(at.size());
            at.push_back(i);
        }
    });
    // With one key word per node, out gets each distinct node's first position.
    firsts_in_order(scratch, 1, at.size(), [&](std::size_t k) { out.push_back(at[k]); });
}

}  // namespace zentrel
