/*
 * Builds the walk over the sub-entities of every non-empty block of the source dimension, as one
 * part per sub-entity rule of that block. Each part records where its instances, elements and
 * slots start in the running totals, and keeps pointers into the block's connectivity. Polyhedron
 * parts list their face ranges or node positions up front. Every block is checked as it is
 * reached, and a failure throws before the walk is used.
 */
#include "zentrel/tools/subentity_walk.hpp"

#include <string>

#include "zentrel/mesh/error.hpp"

namespace zentrel {

namespace {

// The offsets must describe items that lie inside data; inconsistent offsets read from a file
// are reported instead of followed.
void check_offsets(const IndirectIndex& ii, ElementType t) {
    // Offsets hold end positions, so each one must be at least the one before it and at most the
    // data size: offsets {3, 7} over 7 values give elements [0, 3) and [3, 7).
    std::uint64_t prev = 0;
    for (std::size_t i = 0; i < ii.offsets.size(); ++i) {
        std::uint64_t end = ii.offsets[i];
        if (end < prev || end > ii.data.size())
            throw Error("invalid offsets in the " + std::string(name_of(t)) + " block: element " + std::to_string(i) +
                        " spans [" + std::to_string(prev) + ", " + std::to_string(end) + ") of " +
                        std::to_string(ii.data.size()) + " values");
        prev = end;
    }
}

}  // namespace

SubentityWalk::SubentityWalk(const UMeshBase& mesh, Dimension src, Dimension codim)
    : node_count_hint_(mesh.num_nodes()) {
    // Blocks are walked one group of sub-entities after the other; all checks come first.
    PolyhedronScratch scratch;
    for (const auto& [t, b] : mesh.element_blocks) {
        if (dimension_of(t) != src) continue;
        std::uint64_t n = b.len();
        // Skipping empty blocks also keeps offsets[n - 1] below in range.
        if (n == 0) continue;
        const SubentityRules rules = subentity_rules(t, codim);
        // The block's first element number is taken before num_elements_ grows at the end of the
        // block.
        blocks_.push_back({t, num_elements_, n});
        // Tables read rows, the variable kinds node lists: a block stored the other way round
        // cannot be walked.
        const bool table = rules.rule[0].kind == SubentityRule::Kind::Table;
        if (table != b.connectivity.is_regular())
            throw Error("the " + std::string(name_of(t)) + " block needs a " + (table ? "regular" : "poly") +
                        " connectivity");
        if (!b.connectivity.is_regular()) check_offsets(b.connectivity.indirect(), t);
        for (const SubentityRule& rule : rules) {
            Part p;
            p.element = t;
            p.rule = rule;
            if (rule.kind == SubentityRule::Kind::Table) {
                unsigned l = 0;
                while ((std::uint64_t{1} << l) < rule.count) ++l;
                p.div_shift = 32 + l;
                p.div_magic = ((std::uint64_t{1} << p.div_shift) + rule.count - 1) / rule.count;
            }
            p.first_instance = size_;
            p.first_element = num_elements_;
            p.num_elements = n;
            p.first_slot = num_slots_;
            // Each part of a block takes n slots, one per element.
            num_slots_ += n;
            mid_nodes_ |= rule.has_mid_nodes();
            using Kind = SubentityRule::Kind;
            if (b.connectivity.is_regular()) {
                const ArrayU64& a = b.connectivity.regular_array();
                p.data = a.data();
                p.width = a.extent(1);
                check_node_count(rule, p.width);
                p.num_instances = n * rule.count;
            } else {
                const IndirectIndex& ii = b.connectivity.indirect();
                p.data = ii.data.data();
                p.offsets = ii.offsets.data();
                std::uint64_t used = ii.offsets[n - 1];
                if (p.polyhedron()) {
                    // A single polyhedron-faces part clears narrow_ for the whole walk.
                    narrow_ &= rule.kind != Kind::PolyhedronFaces;
                    p.element_end.reserve(n);
                    for (std::uint64_t e = 0; e < n; ++e) {
                        std::uint64_t begin = e == 0 ? 0 : p.offsets[e - 1];
                        std::span<const std::uint64_t> list(p.data + begin, p.offsets[e] - begin);
                        std::uint64_t instances = 0;
                        if (rule.kind == Kind::PolyhedronFaces) {
                            // Face ranges are made absolute in data by adding the element's start.
                            for_each_polyhedron_face(list, [&](std::size_t fb, std::size_t fe) {
                                p.face_begin.push_back(begin + fb);
                                p.face_end.push_back(begin + fe);
                            });
                            instances = p.face_begin.size();
                        } else {
                            const std::size_t at = p.positions.size();
                            if (rule.kind == Kind::PolyhedronEdges)
                                polyhedron_edge_positions(list, p.positions, scratch);
                            else
                                polyhedron_vertex_positions(list, p.positions, scratch);
                            for (std::size_t k = at; k < p.positions.size(); ++k) p.positions[k] += begin;
                            // face_begin and positions are never cleared between elements, so
                            // instances is the running total and element_end holds cumulative
                            // ends. Its last entry is the part's instance count.
                            instances = p.positions.size() / rule.width;
                        }
                        p.element_end.push_back(instances);
                    }
                    p.num_instances = p.element_end.back();
                } else {
                    for (std::uint64_t e = 0; e < n; ++e)
                        check_node_count(rule, p.offsets[e] - (e == 0 ? 0 : p.offsets[e - 1]));
                    // Here each connectivity value is an instance, so the count is the total
                    // number of values.
                    p.num_instances = used;
                }
            }
            size_ += p.num_instances;
            // part_starts_ holds each part's first instance, ascending in walk order.
            part_starts_.push_back(p.first_instance);
            parts_.push_back(std::move(p));
        }
        // The element total grows once per block, so all parts of one block share first_element.
        num_elements_ += n;
    }
}

}  // namespace zentrel
