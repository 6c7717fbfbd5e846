/*
 * Builds small test meshes from explicit node rows or unit-spaced grids, reads their blocks back
 * as rows, and models the sub-entity walk directly. mesh_of and blocks_of convert between Blocks
 * and a mesh. model walks every element of dimension src, keys each sub-entity of codimension
 * codim with key_of, and records first-seen sub-entities as the descending mesh and those met once
 * as the boundary.
 */
#pragma once

// Small meshes and a direct model of the sub-entity algorithms, shared by the topology tests.

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "error_of.hpp"
#include "zentrel/element_traits/element_topo.hpp"
#include "zentrel/element_traits/subentity_table.hpp"
#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/grid.hpp"

namespace topo_test {

using test_support::error_of;
using test_support::kNoError;

using namespace zentrel;
using Rows = std::vector<std::vector<std::uint64_t>>;
using Blocks = std::map<ElementType, Rows>;

// Every row must hold exactly width entries, since the flat vector is read as rows.size() rows of
// width values; two triangles {0,1,2},{1,3,2} give a 2x3 array.
inline ArrayU64 rows_array(std::size_t width, const Rows& rows) {
    std::vector<std::uint64_t> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return ArrayU64::from_values({rows.size(), width}, flat);
}

inline UMeshBase mesh_of(std::size_t nodes, const Blocks& blocks) {
    // Every node sits at the origin, so only the connectivity carries information.
    UMeshBase m(ArrayF64::filled({nodes, 3}, 0.0));
    for (const auto& [t, rows] : blocks) {
        if (is_poly(t)) {
            IndirectIndex ii(ArrayU64::uninit({0}), ArrayU64::uninit({0}));
            // Polygon rows may differ in length, so they go through data and offsets rather than a
            // fixed-width array.
            for (const auto& r : rows) ii.push(r);
            m.add_poly_block(t, ii.data, ii.offsets);
        } else {
            m.add_regular_block(t, rows_array(*num_nodes(t), rows));
        }
    }
    return m;
}

inline UMeshBase grid(std::size_t nx, std::size_t ny, std::size_t nz) {
    RegularUMeshBuilder b;
    // An axis of n cells has n+1 unit-spaced coordinates; for example, n = 2 gives 0, 1, 2.
    auto axis = [](std::size_t n) {
        std::vector<double> v(n + 1);
        for (std::size_t i = 0; i <= n; ++i) v[i] = static_cast<double>(i);
        return v;
    };
    b.add_axis(axis(nx));
    // A zero count drops that axis, so grid(3, 0, 0) builds a one-dimensional mesh.
    if (ny) b.add_axis(axis(ny));
    if (nz) b.add_axis(axis(nz));
    return b.build();
}

inline Blocks blocks_of(const UMeshBase& m) {
    Blocks out;
    for (const auto& [t, b] : m.element_blocks) {
        Rows& r = out[t];
        for (std::size_t i = 0; i < b.len(); ++i)
            r.emplace_back(b.connectivity.nodes(i).begin(), b.connectivity.nodes(i).end());
    }
    return out;
}

inline std::vector<std::uint64_t> sorted(std::span<const std::uint64_t> v) {
    std::vector<std::uint64_t> s(v.begin(), v.end());
    std::sort(s.begin(), s.end());
    return s;
}

// The key of a sub-entity: its corners sorted (all its nodes for a polygon), so that a quadratic
// sub-entity and the linear one on the same corners are one.
inline std::vector<std::uint64_t> key_of(ElementType t, std::span<const std::uint64_t> nodes) {
    const std::size_t corners = corners_of(t);
    // All nodes are used when the type reports no corners, or more corners than the nodes given.
    // If corners_of gives 2 for a three-node edge {7, 2, 5}, its key is {2, 7}.
    return sorted(corners && corners <= nodes.size() ? nodes.first(corners) : nodes);
}

// Direct transcription of the walk with an ordered map as the key table.
struct Model {
    Blocks descending, boundary;
};

inline Model model(const UMeshBase& m, Dimension src, Dimension codim) {
    struct Entry {
        std::size_t count = 0;
        ElementType type;
        std::vector<std::uint64_t> nodes;
        std::size_t order;
    };
    // The ordered map keeps each entry at a fixed address, so the pointers in walk_order stay
    // valid as keys are added.
    std::map<std::vector<std::uint64_t>, Entry> seen;
    std::vector<const Entry*> walk_order;
    Model out;
    for (const auto& [t, b] : m.element_blocks) {
        if (dimension_of(t) != src) continue;
        for (std::size_t i = 0; i < b.len(); ++i) {
            for (const auto& [st, conn] : ElementTopo::subentities(t, b.connectivity.nodes(i), codim)) {
                for (std::size_t k = 0; k < conn.len(); ++k) {
                    auto nodes = conn.nodes(k);
                    // A repeated key only raises the count, so the first instance's nodes and
                    // orientation are the ones kept.
                    auto [it, fresh] = seen.try_emplace(key_of(st, nodes));
                    if (fresh) {
                        it->second.type = st;
                        it->second.nodes.assign(nodes.begin(), nodes.end());
                        it->second.order = walk_order.size();
                        walk_order.push_back(&it->second);
                        out.descending[st].push_back(it->second.nodes);
                    }
                    ++it->second.count;
                }
            }
        }
    }
    // Sub-entities met once belong to a single element and form the boundary, in first-seen order.
    for (const Entry* e : walk_order)
        if (e->count == 1) out.boundary[e->type].push_back(e->nodes);
    return out;
}

}  // namespace topo_test
