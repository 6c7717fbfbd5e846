#include "zentrel/tools/crack.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zentrel/element_traits/subentity_table.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/key_groups.hpp"
#include "zentrel/tools/neighbours_graph.hpp"
#include "zentrel/tools/src_target_codim.hpp"
#include "zentrel/tools/subentity_walk.hpp"

namespace zentrel {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// No node number below the coordinate count (cut nodes are checked against it) is this.
constexpr std::uint64_t kNoNode = std::numeric_limits<std::uint64_t>::max();

// Sorted node set of a face or cut element (its corners), padded; a polygonal face of a
// polyhedron may have more than four, kept apart.
struct Key {
    std::array<std::uint64_t, SubentityRule::kMaxKey> nodes;
    std::vector<std::uint64_t> wide;
    std::size_t len = 0;

    static Key of(std::span<const std::uint64_t> n) {
        Key k;
        k.len = n.size();
        if (k.len > SubentityRule::kMaxKey) {
            k.nodes.fill(0);
            k.wide.assign(n.begin(), n.end());
            std::sort(k.wide.begin(), k.wide.end());
            return k;
        }
        k.nodes.fill(std::numeric_limits<std::uint64_t>::max());
        for (std::size_t i = 0; i < k.len; ++i) {
            std::size_t j = i;
            for (; j > 0 && k.nodes[j - 1] > n[i]; --j) k.nodes[j] = k.nodes[j - 1];
            k.nodes[j] = n[i];
        }
        return k;
    }
    friend bool operator<(const Key& a, const Key& b) {
        if (a.len != b.len) return a.len < b.len;
        return a.len > SubentityRule::kMaxKey ? a.wide < b.wide : a.nodes < b.nodes;
    }
    friend bool operator==(const Key& a, const Key& b) = default;
};

// The key of a cut element: its corners (the nodes of a polygon).
Key cut_key(ElementType t, std::span<const std::uint64_t> nodes) {
    const std::size_t corners = corners_of(t);
    return Key::of(corners && nodes.size() >= corners ? nodes.first(corners) : nodes);
}

// One distinct face of the region: its key, how many source elements have it (counted with
// multiplicity) and the first two of them, as walk positions.
struct Face {
    Key key;
    std::size_t owners = 0;
    std::uint64_t first = 0, second = 0;
};

class FaceSink final : public KeyGroupSink {
public:
    explicit FaceSink(const SubentityWalk& walk) : KeyGroupSink(true), walk_(walk) {}

    void group(std::span<const std::uint64_t> instances) override {
        std::uint64_t buf[SubentityRule::kMaxWidth], element;
        std::span<const std::uint64_t> nodes = walk_.key_nodes(walk_.part_of(instances[0]), instances[0], buf, element);
        faces.push_back({Key::of(nodes), instances.size(), walk_.element_of(instances[0]),
                         instances.size() > 1 ? walk_.element_of(instances[1]) : 0});
    }

    std::vector<Face> faces;

private:
    const SubentityWalk& walk_;
};

// Union-find over the few elements around one node.
struct LocalSets {
    std::vector<std::uint32_t> parent;
    std::uint32_t find(std::uint32_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    }
    void join(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        // The smaller root wins, so a set's root is its first member.
        if (a < b)
            parent[b] = a;
        else if (b < a)
            parent[a] = b;
    }
};

bool holds_all(std::span<const std::uint64_t> outer, std::span<const std::uint64_t> inner) {
    for (std::uint64_t v : inner)
        if (std::find(outer.begin(), outer.end(), v) == outer.end()) return false;
    return true;
}

// The cut's nodes, ascending, with a bit per mesh node saying whether it is one; the rank of a
// cut node is looked up only for the few region elements, in an open-addressing table sized by
// the cut (the region's many lookups then cost a probe or two, not a bisection).
class CutNodes {
public:
    CutNodes(const UMeshBase& cut, std::uint64_t num_nodes) : nodes(cut.used_nodes()), is_cut(num_nodes, 0) {
        if (!nodes.empty() && nodes.back() >= num_nodes)
            throw Error("node " + std::to_string(nodes.back()) + " of the cut is out of range: the mesh has " +
                        std::to_string(num_nodes) + " nodes");
        for (std::uint64_t v : nodes) is_cut[v] = 1;
        const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, nodes.size() * 2));
        shift_ = 64 - std::countr_zero(slots);
        ranks_.assign(slots, {kNoNode, 0});
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            std::size_t i = home(nodes[k]);
            while (ranks_[i].first != kNoNode) i = (i + 1) & (slots - 1);
            ranks_[i] = {nodes[k], k};
        }
    }

    std::optional<std::size_t> rank(std::uint64_t v) const {
        if (v >= is_cut.size() || !is_cut[v]) return std::nullopt;  // a polyhedron's face separators too
        for (std::size_t i = home(v);; i = (i + 1) & (ranks_.size() - 1))
            if (ranks_[i].first == v) return static_cast<std::size_t>(ranks_[i].second);
    }

    std::vector<std::uint64_t> nodes;
    std::vector<std::uint8_t> is_cut;

private:
    std::size_t home(std::uint64_t v) const { return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> shift_); }

    int shift_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranks_;
};

// The region: the elements that use a cut node, the same set as a node selection of the cut
// nodes with `all` false; a mark per node finds them in one pass. Every node number is checked
// on the way: new nodes are numbered from the coordinate count up, so a number beyond it would
// silently come to mean one of them. A regular block is copied in that same pass (the result
// must own its node lists before the region's are rewritten), in fixed chunks on several
// threads, each chunk listing its own region elements.
ElementIds find_region(UMeshBase& mesh, const CutNodes& cut) {
    const std::uint64_t num_nodes = mesh.num_nodes();
    const std::vector<std::uint8_t>& is_cut = cut.is_cut;
    auto out_of_range = [&](ElementType t, std::size_t i, std::uint64_t v) {
        return Error("node " + std::to_string(v) + " of element " + ElementId{t, i}.debug_string() +
                     " is out of range: the mesh has " + std::to_string(num_nodes) + " nodes");
    };
    ElementIds region_ids;
    for (auto& [t, b] : mesh.element_blocks) {
        std::vector<std::uint64_t> list;
        const std::size_t n = b.len();
        if (b.connectivity.is_regular()) {
            const ArrayU64& in = b.connectivity.regular_array();
            const std::size_t w = in.ndim() < 2 ? 0 : in.extent(1);
            if (w == 0 || n == 0) continue;
            ArrayU64 copy = ArrayU64::uninit(in.shape());
            const std::uint64_t* src = in.data();
            std::uint64_t* dst = copy.data_mut();
            const Chunks chunks(n, std::max<std::size_t>(1, (std::size_t{1} << 17) / w));
            std::vector<std::vector<std::uint64_t>> parts(chunks.count());
            parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    const std::uint64_t* row = src + i * w;
                    std::uint64_t* out = dst + i * w;
                    std::uint8_t touches = 0;
                    for (std::size_t j = 0; j < w; ++j) {
                        const std::uint64_t v = row[j];
                        if (v >= num_nodes) throw out_of_range(t, i, v);
                        touches |= is_cut[v];
                        out[j] = v;
                    }
                    if (touches) parts[c].push_back(i);
                }
            });
            for (const auto& part : parts) list.insert(list.end(), part.begin(), part.end());
            // A block the cut does not reach keeps sharing the receiver's storage.
            if (!list.empty()) b.connectivity.regular_array_mut() = std::move(copy);
        } else {
            const bool separators = t == ElementType::PHED;
            for (std::size_t i = 0; i < n; ++i) {
                bool touches = false;
                for (std::uint64_t v : b.connectivity.nodes(i)) {
                    if (v >= num_nodes) {
                        if (separators && v == kFaceSeparator) continue;
                        throw out_of_range(t, i, v);
                    }
                    touches |= is_cut[v] != 0;
                }
                if (touches) list.push_back(i);
            }
        }
        if (!list.empty()) region_ids.ids.emplace(t, std::move(list));
    }
    return region_ids;
}

// The two source elements on either side of each cut element that is a face two of them have,
// found among the region's faces.
std::vector<std::pair<ElementId, ElementId>> cut_pairs(const UMeshBase& region, const UMeshBase& cut, Dimension src,
                                                       Dimension target, Dimension codim) {
    SubentityWalk walk(region, src, codim);
    FaceSink sink(walk);
    group_by_key(walk, sink);
    std::vector<Face>& faces = sink.faces;
    std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.key < b.key; });

    bool cut_has_face_dimension = false;
    for (const auto& [t, b] : cut.element_blocks) cut_has_face_dimension |= dimension_of(t) == target;
    std::vector<std::pair<ElementId, ElementId>> pairs;
    for (const auto& [t, b] : cut.element_blocks) {
        for (std::size_t i = 0; i < b.len(); ++i) {
            const Key key = cut_key(t, b.connectivity.nodes(i));
            auto it = faces.end();
            if (cut_has_face_dimension) {
                it = std::lower_bound(faces.begin(), faces.end(), key,
                                      [](const Face& f, const Key& k) { return f.key < k; });
                if (it != faces.end() && !(it->key == key)) it = faces.end();
            }
            if (it == faces.end()) throw Error("cut elements should be found in mesh descending_mesh.");
            if (it->owners == 2) pairs.emplace_back(walk.element_id(it->first), walk.element_id(it->second));
        }
    }
    return pairs;
}

// The region's elements numbered in walk order over all blocks (type, then index): that order is
// the ElementId order, and the source-dimension elements, the greatest types, come last, in the
// neighbour graph's own order from `first_source` on.
struct RegionElements {
    std::vector<ElementId> ids;
    std::size_t first_source = 0;

    RegionElements(const UMeshBase& region, Dimension src) {
        for (const auto& [t, b] : region.element_blocks)
            for (std::size_t i = 0; i < b.len(); ++i) ids.emplace_back(t, i);
        first_source = ids.size();
        for (std::size_t r = 0; r < ids.size(); ++r)
            if (dimension_of(ids[r].type) == src) {
                first_source = r;
                break;
            }
    }
};

// Node incidence of the cut nodes: the region elements using each, ascending, once each
// (counted per occurrence first, so ranges may end before the next one begins).
class Incidence {
public:
    Incidence(const UMeshBase& region, const RegionElements& elements, const CutNodes& cut)
        : begin_(cut.nodes.size() + 1, 0) {
        auto for_each_cut_rank = [&](std::size_t r, auto&& f) {
            for (std::uint64_t v : region.element(elements.ids[r]).connectivity())
                if (auto k = cut.rank(v)) f(*k);
        };
        const std::size_t n = elements.ids.size();
        for (std::size_t r = 0; r < n; ++r) for_each_cut_rank(r, [&](std::size_t k) { ++begin_[k + 1]; });
        for (std::size_t k = 0; k < cut.nodes.size(); ++k) begin_[k + 1] += begin_[k];
        members_.resize(begin_.back());
        end_.assign(begin_.begin(), begin_.end() - 1);
        for (std::size_t r = 0; r < n; ++r)
            for_each_cut_rank(r, [&](std::size_t k) {
                std::uint64_t& e = end_[k];
                if (e == begin_[k] || members_[e - 1] != r) members_[e++] = r;
            });
    }

    std::span<const std::uint64_t> of(std::size_t k) const {
        return {members_.data() + begin_[k], members_.data() + end_[k]};
    }

private:
    std::vector<std::uint64_t> begin_, end_, members_;
};

// Holder of each lower-dimension element: the first source element, in walk order, that holds
// all its nodes. It uses any cut node the lower element uses, so the incidence of one of them
// has it.
std::vector<std::uint64_t> holders(const UMeshBase& region, const RegionElements& elements, const CutNodes& cut,
                                   const Incidence& incidence) {
    std::vector<std::uint64_t> holder(elements.first_source, std::numeric_limits<std::uint64_t>::max());
    for (std::size_t r = 0; r < elements.first_source; ++r) {
        std::span<const std::uint64_t> nodes = region.element(elements.ids[r]).connectivity();
        std::optional<std::size_t> rank;
        for (std::uint64_t v : nodes)
            if ((rank = cut.rank(v))) break;
        if (!rank) continue;
        for (std::uint64_t s : incidence.of(*rank))
            if (s >= elements.first_source && holds_all(region.element(elements.ids[s]).connectivity(), nodes)) {
                holder[r] = s;
                break;
            }
    }
    return holder;
}

// Around each cut node, splits its elements into the groups still joined, and gives every group
// but the first a copy of the node (its coordinates and node-field values), appended.
void split_cut_nodes(UMeshBase& mesh, const ElementIds& region_ids, const RegionElements& elements, const CutNodes& cut,
                     const Incidence& incidence, const NeighboursGraph& graph,
                     const std::vector<std::uint64_t>& holder) {
    const std::size_t first_source = elements.first_source;
    std::uint64_t next = mesh.num_nodes();
    std::vector<std::uint64_t> copied;  // the node each new node copies, in new-node order
    std::vector<std::uint32_t> local(elements.ids.size(), kNone);
    LocalSets sets;
    std::vector<std::uint32_t> group_number;
    for (std::size_t k = 0; k < cut.nodes.size(); ++k) {
        const std::uint64_t node = cut.nodes[k];
        std::span<const std::uint64_t> members = incidence.of(k);
        const auto m = static_cast<std::uint32_t>(members.size());
        for (std::uint32_t j = 0; j < m; ++j) local[members[j]] = j;
        sets.parent.resize(m);
        for (std::uint32_t j = 0; j < m; ++j) sets.parent[j] = j;
        for (std::uint32_t j = 0; j < m; ++j) {
            std::uint64_t r = members[j];
            if (r >= first_source) {
                graph.for_each_neighbour(r - first_source, [&](std::uint64_t w) {
                    std::uint32_t o = local[w + first_source];
                    if (o != kNone) sets.join(j, o);
                });
            } else if (holder[r] != std::numeric_limits<std::uint64_t>::max() && local[holder[r]] != kNone) {
                sets.join(j, local[holder[r]]);
            }
        }
        // Groups in order of their first member; members are in ElementId order.
        group_number.assign(m, kNone);
        std::uint32_t groups = 0;
        for (std::uint32_t j = 0; j < m; ++j) {
            std::uint32_t root = sets.find(j);
            if (group_number[root] == kNone) group_number[root] = groups++;
        }
        if (groups >= 2) {
            for (std::uint32_t j = 0; j < m; ++j) {
                std::uint32_t g = group_number[sets.find(j)];
                if (g == 0) continue;
                const ElementId& e = elements.ids[members[j]];
                // The node list only: going through element_mut would also detach the block's
                // families, a copy as large as the mesh.
                std::span<std::uint64_t> nodes =
                    mesh.block_mut(e.type).connectivity.nodes_mut(region_ids.ids.at(e.type)[e.index]);
                // A polyhedron lists the node once in each of its faces that has it.
                if (e.type == ElementType::PHED)
                    std::replace(nodes.begin(), nodes.end(), node, next + g - 1);
                else
                    *std::find(nodes.begin(), nodes.end(), node) = next + g - 1;
            }
            copied.insert(copied.end(), groups - 1, node);
            next += groups - 1;
        }
        for (std::uint32_t j = 0; j < m; ++j) local[members[j]] = kNone;
    }
    mesh.append_node_copies(copied);
}

}  // namespace

UMeshBase crack(UMeshBase mesh, const UMeshBase& cut) {
    const CutNodes cut_nodes(cut, mesh.num_nodes());
    const ElementIds region_ids = find_region(mesh, cut_nodes);
    const UMeshBase region = mesh.extract(region_ids, false);  // fields play no part here
    auto [src, target, codim] = compute_src_target_codim(region, std::nullopt, std::nullopt);

    // The pairs first: the region's faces they are found among are freed before the graph is built.
    const auto pairs = cut_pairs(region, cut, src, target, codim);
    NeighboursGraph graph = compute_neighbours_graph(region, std::nullopt, std::nullopt);
    for (const auto& [a, b] : pairs) graph.remove_edge(a, b);

    const RegionElements elements(region, src);
    const Incidence incidence(region, elements, cut_nodes);
    const std::vector<std::uint64_t> holder = holders(region, elements, cut_nodes, incidence);
    split_cut_nodes(mesh, region_ids, elements, cut_nodes, incidence, graph, holder);
    return mesh;
}

}  // namespace zentrel
