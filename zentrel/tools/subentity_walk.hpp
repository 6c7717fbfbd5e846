#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "zentrel/element_traits/subentity_table.hpp"
#include "zentrel/mesh/element.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

__extension__ typedef unsigned __int128 WideProduct;

// Every sub-entity of codimension codim of every element of dimension src, numbered in walk
// order: blocks in type order, then each block's groups of sub-entities (a wedge's triangles,
// then its quadrangles), elements in index order, sub-entities in table order. Two instances of
// one key always come from groups of one corner count, so for them this is the walk of the
// elements. Building it checks every element (type, codimension, node-list length, offsets), so
// the algorithms that read it afterwards cannot fail half-way. Instances are decoded
// arithmetically from the mesh's own arrays; nothing is stored per instance except for the
// sub-entities of polyhedra.
//
// An instance has its nodes (the table's row) and its key nodes (the row's corners): keys match
// sub-entities, nodes make them.
class SubentityWalk {
public:
    struct Part {
        ElementType element = ElementType::VERTEX;
        SubentityRule rule;
        std::uint64_t first_instance = 0;
        std::uint64_t num_instances = 0;
        std::uint64_t first_element = 0;  // walk position of the block's element 0
        std::uint64_t num_elements = 0;
        std::uint64_t first_slot = 0;            // see num_slots
        const std::uint64_t* data = nullptr;     // regular rows, or the poly data array
        std::size_t width = 0;                   // regular row width
        const std::uint64_t* offsets = nullptr;  // poly: end offset of each element
        // Polyhedra: the end instance of each element; faces: bounds of each face in data; edges
        // and vertices: the positions in data of each one's nodes (rule.width each).
        std::vector<std::uint64_t> element_end, face_begin, face_end, positions;
        // Table: local / count as a multiply and shift (exact below 2^32), the hot decode step.
        std::uint64_t div_magic = 0;
        unsigned div_shift = 0;
        bool regular() const { return offsets == nullptr; }
        bool polyhedron() const {
            return rule.kind == SubentityRule::Kind::PolyhedronFaces ||
                   rule.kind == SubentityRule::Kind::PolyhedronEdges ||
                   rule.kind == SubentityRule::Kind::PolyhedronVertices;
        }

        std::uint64_t element_of_local(std::uint64_t local) const {
            if (local >> 32) return local / rule.count;
            return static_cast<std::uint64_t>((static_cast<WideProduct>(local) * div_magic) >> div_shift);
        }
    };

    // One block of the walk: its elements are at walk positions first .. first + count.
    struct Block {
        ElementType type;
        std::uint64_t first = 0, count = 0;
    };

    SubentityWalk(const UMeshBase& mesh, Dimension src, Dimension codim);

    std::uint64_t size() const { return size_; }
    std::uint64_t num_elements() const { return num_elements_; }
    const std::vector<Part>& parts() const { return parts_; }
    const std::vector<Block>& blocks() const { return blocks_; }
    // Node count to size per-node tables by: the coordinate count. Node numbers read from the
    // data are not checked against it; users fold larger ones into range.
    std::uint64_t node_count_hint() const { return node_count_hint_; }
    // Whether every key has at most SubentityRule::kMaxKey nodes.
    bool narrow() const { return narrow_; }
    // Whether some sub-entity has nodes beyond its corners (a quadratic face or edge).
    bool has_mid_nodes() const { return mid_nodes_; }

    const Part& part_of(std::uint64_t instance) const {
        if (parts_.size() == 1) return parts_[0];
        auto it = std::upper_bound(part_starts_.begin(), part_starts_.end(), instance);
        return parts_[static_cast<std::size_t>(it - part_starts_.begin()) - 1];
    }

    // Nodes of one instance in table order, gathered into buf (kMaxWidth entries) or pointing
    // into the mesh. Sets element to its block's element index.
    std::span<const std::uint64_t> nodes(const Part& p, std::uint64_t instance, std::uint64_t* buf,
                                         std::uint64_t& element) const {
        return gather(p, instance, buf, element, p.rule.width);
    }
    // The same, only the key nodes (the first rule.corners of a table row).
    std::span<const std::uint64_t> key_nodes(const Part& p, std::uint64_t instance, std::uint64_t* buf,
                                             std::uint64_t& element) const {
        return gather(p, instance, buf, element, p.rule.corners);
    }

    // Key nodes of an instance of a narrow walk as four words, the unused ones set to pad;
    // returns the node count. Keeps the hot grouping loop in registers.
    std::size_t narrow_nodes(const Part& p, std::uint64_t instance, std::uint64_t pad, std::uint64_t (&k)[4]) const {
        if (p.rule.kind == SubentityRule::Kind::Table) {
            std::uint64_t local = instance - p.first_instance;
            std::uint64_t element = p.element_of_local(local);
            std::uint64_t r = local - element * p.rule.count;
            const std::uint64_t* row = p.data + element * p.width;
            const std::uint8_t* loc = p.rule.rows + r * p.rule.width;
            const std::size_t w = p.rule.corners;
            k[0] = row[loc[0]];
            k[1] = w > 1 ? row[loc[1]] : pad;
            k[2] = w > 2 ? row[loc[2]] : pad;
            k[3] = w > 3 ? row[loc[3]] : pad;
            return w;
        }
        std::uint64_t buf[SubentityRule::kMaxWidth], element;
        std::span<const std::uint64_t> n = key_nodes(p, instance, buf, element);
        for (std::size_t j = 0; j < 4; ++j) k[j] = j < n.size() ? n[j] : pad;
        return n.size();
    }

    // Walk position of the element that produced an instance.
    std::uint64_t element_of(std::uint64_t instance) const {
        const Part& p = part_of(instance);
        return p.first_element + local_element(p, instance - p.first_instance);
    }

    // Element id at a walk position.
    ElementId element_id(std::uint64_t position) const {
        auto it = std::upper_bound(blocks_.begin(), blocks_.end(), position,
                                   [](std::uint64_t x, const Block& b) { return x < b.first; });
        const Block& b = *(it - 1);
        return {b.type, position - b.first};
    }

    // f(instance, key nodes) for every instance of one part in walk order; nodes are valid
    // during the call.
    template <class F>
    void walk_part(const Part& p, F&& f) const {
        walk_part_range(p, 0, p.num_elements, f);
    }

    // The same for the block's elements [first, last) only.
    template <class F>
    void walk_part_range(const Part& p, std::uint64_t first, std::uint64_t last, F&& f) const {
        if (first >= last) return;
        std::uint64_t buf[SubentityRule::kMaxWidth];
        using Kind = SubentityRule::Kind;
        if (p.rule.kind == Kind::Table) {
            // A fixed width lets the gather unroll: this loop runs once per sub-entity.
            const bool linear = p.rule.width == p.rule.corners;
            switch (p.rule.corners) {
                case 1: linear ? walk_table<1, 1>(p, first, last, f) : walk_table<1, 0>(p, first, last, f); break;
                case 2: linear ? walk_table<2, 2>(p, first, last, f) : walk_table<2, 0>(p, first, last, f); break;
                case 3: linear ? walk_table<3, 3>(p, first, last, f) : walk_table<3, 0>(p, first, last, f); break;
                case 4: linear ? walk_table<4, 4>(p, first, last, f) : walk_table<4, 0>(p, first, last, f); break;
                default: {
                    const std::size_t count = p.rule.count, width = p.rule.width, key = p.rule.corners;
                    std::uint64_t inst = p.first_instance + first * count;
                    for (std::uint64_t e = first; e < last; ++e) {
                        const std::uint64_t* row = p.data + e * p.width;
                        for (std::size_t r = 0; r < count; ++r, ++inst) {
                            const std::uint8_t* loc = p.rule.rows + r * width;
                            for (std::size_t j = 0; j < key; ++j) buf[j] = row[loc[j]];
                            f(inst, std::span<const std::uint64_t>(buf, key));
                        }
                    }
                }
            }
        } else if (p.polyhedron()) {
            const std::uint64_t b = first == 0 ? 0 : p.element_end[first - 1], e = p.element_end[last - 1];
            std::uint64_t element = 0;
            for (std::uint64_t i = b; i < e; ++i)
                f(p.first_instance + i, gather(p, p.first_instance + i, buf, element, 0));
        } else {
            // Polygon edges and vertices: one instance per entry of the node lists.
            std::uint64_t inst = p.first_instance + (first == 0 ? 0 : p.offsets[first - 1]);
            for (std::uint64_t e = first; e < last; ++e) {
                std::uint64_t begin = e == 0 ? 0 : p.offsets[e - 1];
                for_each_subentity(p.rule, std::span<const std::uint64_t>(p.data + begin, p.offsets[e] - begin),
                                   [&](std::span<const std::uint64_t> sub) { f(inst++, sub); });
            }
        }
    }

    // W key nodes per instance; S the row stride of the table when known (0: read it). A
    // callback that takes them also gets the part, the element's row and the sub-entity's local
    // positions, to read its other nodes while the row is at hand.
    template <std::size_t W, std::size_t S, class F>
    void walk_table(const Part& p, std::uint64_t first, std::uint64_t last, F& f) const {
        std::uint64_t buf[W];
        const std::size_t count = p.rule.count;
        const std::size_t stride = S ? S : p.rule.width;
        std::uint64_t inst = p.first_instance + first * count;
        for (std::uint64_t e = first; e < last; ++e) {
            const std::uint64_t* row = p.data + e * p.width;
            const std::uint8_t* loc = p.rule.rows;
            for (std::size_t r = 0; r < count; ++r, ++inst, loc += stride) {
                for (std::size_t j = 0; j < W; ++j) buf[j] = row[loc[j]];
                if constexpr (std::is_invocable_v<F&, std::uint64_t, std::span<const std::uint64_t, W>, const Part&,
                                                  const std::uint64_t*, const std::uint8_t*>)
                    f(inst, std::span<const std::uint64_t, W>(buf, W), p, row, loc);
                else
                    f(inst, std::span<const std::uint64_t, W>(buf, W));
            }
        }
    }

    template <class F>
    void walk(F&& f) const {
        for (const Part& p : parts_) walk_part(p, f);
    }

    // The parts' elements one after the other: slot s of part p is its element s - p.first_slot.
    // A block of several groups has each element in as many slots; with one group per block the
    // slots are the walk positions.
    std::uint64_t num_slots() const { return num_slots_; }

    // f(instance, key nodes) for the instances of the slots [first, last), in instance order: a
    // share of the walk for one thread.
    template <class F>
    void walk_slots(std::uint64_t first, std::uint64_t last, F&& f) const {
        for (const Part& p : parts_) {
            const std::uint64_t pb = p.first_slot, pe = p.first_slot + p.num_elements;
            if (pe <= first || pb >= last) continue;
            walk_part_range(p, std::max(first, pb) - pb, std::min(last, pe) - pb, f);
        }
    }

private:
    // The block's element index of a part's instance.
    std::uint64_t local_element(const Part& p, std::uint64_t local) const {
        using Kind = SubentityRule::Kind;
        if (p.rule.kind == Kind::Table) return p.element_of_local(local);
        if (p.polyhedron())
            return static_cast<std::uint64_t>(std::upper_bound(p.element_end.begin(), p.element_end.end(), local) -
                                              p.element_end.begin());
        return static_cast<std::uint64_t>(std::upper_bound(p.offsets, p.offsets + p.num_elements, local) - p.offsets);
    }

    // The first `take` nodes of an instance (all of them for the variable kinds; 0 asks for
    // those without a table).
    std::span<const std::uint64_t> gather(const Part& p, std::uint64_t instance, std::uint64_t* buf,
                                          std::uint64_t& element, std::size_t take) const {
        std::uint64_t local = instance - p.first_instance;
        using Kind = SubentityRule::Kind;
        switch (p.rule.kind) {
            case Kind::Table: {
                element = p.element_of_local(local);
                std::uint64_t r = local - element * p.rule.count;
                const std::uint64_t* row = p.data + element * p.width;
                const std::uint8_t* loc = p.rule.rows + r * p.rule.width;
                for (std::size_t j = 0; j < take; ++j) buf[j] = row[loc[j]];
                return {buf, take};
            }
            case Kind::PolygonEdges: {
                // Each polygon has as many edges as nodes: the instance is a position in data.
                element = local_element(p, local);
                std::uint64_t begin = element == 0 ? 0 : p.offsets[element - 1];
                buf[0] = p.data[local];
                buf[1] = p.data[local + 1 == p.offsets[element] ? begin : local + 1];
                return {buf, 2};
            }
            case Kind::PolygonVertices: element = local_element(p, local); return {p.data + local, 1};
            case Kind::PolyhedronFaces:
                element = local_element(p, local);
                return {p.data + p.face_begin[local], p.face_end[local] - p.face_begin[local]};
            case Kind::PolyhedronEdges:
            case Kind::PolyhedronVertices: {
                element = local_element(p, local);
                const std::size_t w = p.rule.width;
                for (std::size_t j = 0; j < w; ++j) buf[j] = p.data[p.positions[local * w + j]];
                return {buf, w};
            }
            default: return {};
        }
    }

    std::vector<Part> parts_;
    std::vector<Block> blocks_;
    std::vector<std::uint64_t> part_starts_;
    std::uint64_t size_ = 0;
    std::uint64_t num_elements_ = 0;
    std::uint64_t num_slots_ = 0;
    std::uint64_t node_count_hint_ = 0;
    bool narrow_ = true;
    bool mid_nodes_ = false;
};

}  // namespace zentrel
