#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zentrel/element_traits/cell_table.hpp"
#include "zentrel/mesh/connectivity.hpp"
#include "zentrel/mesh/dimension.hpp"
#include "zentrel/mesh/element_type.hpp"

namespace zentrel {

// How one group of sub-entities of one (element type, codimension) pair is read off a node
// list. The tables are the library's local numbering: every produced face, edge or vertex takes
// its node order from them. A sub-entity is identified by its first `corners` nodes (the rest
// are its edge and face nodes), so a quadratic face and the same face of a linear cell are one.
struct SubentityRule {
    using Kind = SubentityKind;
    Kind kind = Kind::Table;
    ElementType element = ElementType::VERTEX;
    ElementType type = ElementType::VERTEX;  // of the sub-entities
    std::uint8_t count = 0;                  // Table: rows
    std::uint8_t width = 0;                  // nodes per sub-entity; 0 for polyhedron faces
    std::uint8_t corners = 0;                // nodes of the key; 0 for polyhedron faces
    std::uint8_t needed = 0;                 // Table: node-list length the rows read up to
    const std::uint8_t* rows = nullptr;      // Table: count * width local positions

    // Nodes of one sub-entity, and of its key.
    static constexpr std::size_t kMaxWidth = 9;
    static constexpr std::size_t kMaxKey = 4;

    // Number of sub-entities of a node list of length n (the polyhedron kinds need the list).
    std::size_t count_for(std::size_t n) const { return kind == Kind::Table ? count : n; }
    // Whether the sub-entities carry nodes beyond their corners.
    bool has_mid_nodes() const { return width > corners; }
};

// The groups of sub-entities of one (element type, codimension) pair, in table order (groups
// by sub-entity type: a wedge's triangles, then its quadrangles).
struct SubentityRules {
    std::size_t size = 0;
    SubentityRule rule[2];
    const SubentityRule* begin() const { return rule; }
    const SubentityRule* end() const { return rule + size; }
};

// The rules of (element type, codim), or Error with the exact message for a pair the tables
// do not cover.
SubentityRules subentity_rules(ElementType element, Dimension codim);

[[noreturn]] void throw_short_node_list(const SubentityRule& rule, std::size_t n);

// Error unless a node list of length n is long enough for every position the rule reads.
inline void check_node_count(const SubentityRule& rule, std::size_t n) {
    std::size_t needed = rule.kind == SubentityRule::Kind::Table          ? rule.needed
                         : rule.kind == SubentityRule::Kind::PolygonEdges ? 1
                                                                          : 0;
    if (n < needed) throw_short_node_list(rule, n);
}

// Faces of a polyhedron node list: calls f(begin, end) with the bounds of each face in the
// list. Each piece ends at a separator, which is dropped; a final piece without one loses its
// last entry just the same.
template <class F>
void for_each_polyhedron_face(std::span<const std::uint64_t> nodes, F&& f) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i] == kFaceSeparator) {
            f(start, i);
            start = i + 1;
        }
    if (start < nodes.size()) f(start, nodes.size() - 1);
}

// Scratch of the polyhedron edge and vertex lists, reused from one polyhedron to the next.
struct PolyhedronScratch {
    std::vector<std::uint64_t> items;  // key words and ordinal of each side or node
    std::vector<std::uint64_t> at;     // its positions in the node list
    std::vector<std::uint64_t> order;
    std::vector<std::uint8_t> first;
};

// Positions in a polyhedron's node list of its distinct edges (two per edge, as first met: face
// by face, each face's sides [i, i+1] and the closing one) or of its distinct nodes (one each,
// in first-met order), appended to out.
void polyhedron_edge_positions(std::span<const std::uint64_t> nodes, std::vector<std::uint64_t>& out,
                               PolyhedronScratch& scratch);
void polyhedron_vertex_positions(std::span<const std::uint64_t> nodes, std::vector<std::uint64_t>& out,
                                 PolyhedronScratch& scratch);

// Calls f(nodes) for each sub-entity of one rule in table order (faces of a polyhedron in list
// order), the nodes in table order. The node list is checked first, so nothing is read past
// its end.
template <class F>
void for_each_subentity(const SubentityRule& rule, std::span<const std::uint64_t> nodes, F&& f) {
    check_node_count(rule, nodes.size());
    using Kind = SubentityRule::Kind;
    std::uint64_t buf[SubentityRule::kMaxWidth];
    switch (rule.kind) {
        case Kind::Table:
            for (std::size_t r = 0; r < rule.count; ++r) {
                const std::uint8_t* row = rule.rows + r * rule.width;
                for (std::size_t j = 0; j < rule.width; ++j) buf[j] = nodes[row[j]];
                f(std::span<const std::uint64_t>(buf, rule.width));
            }
            break;
        case Kind::PolygonEdges:
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                buf[0] = nodes[i];
                buf[1] = nodes[i + 1 == nodes.size() ? 0 : i + 1];
                f(std::span<const std::uint64_t>(buf, 2));
            }
            break;
        case Kind::PolygonVertices:
            for (std::size_t i = 0; i < nodes.size(); ++i) f(nodes.subspan(i, 1));
            break;
        case Kind::PolyhedronFaces:
            for_each_polyhedron_face(nodes, [&](std::size_t b, std::size_t e) { f(nodes.subspan(b, e - b)); });
            break;
        case Kind::PolyhedronEdges:
        case Kind::PolyhedronVertices: {
            std::vector<std::uint64_t> at;
            PolyhedronScratch scratch;
            const bool edges = rule.kind == Kind::PolyhedronEdges;
            if (edges)
                polyhedron_edge_positions(nodes, at, scratch);
            else
                polyhedron_vertex_positions(nodes, at, scratch);
            const std::size_t w = edges ? 2 : 1;
            for (std::size_t i = 0; i < at.size(); i += w) {
                for (std::size_t j = 0; j < w; ++j) buf[j] = nodes[at[i + j]];
                f(std::span<const std::uint64_t>(buf, w));
            }
            break;
        }
        case Kind::Refused:
        case Kind::NotYet: break;
    }
}

// Number of faces of a polyhedron node list, as for_each_subentity produces them.
std::size_t count_polyhedron_faces(std::span<const std::uint64_t> nodes);

}  // namespace zentrel
