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

}  // namespace

UMeshBase crack(UMeshBase mesh, const UMeshBase& cut) {
    const std::uint64_t num_nodes = mesh.num_nodes();

    // Cut nodes, and a bit per mesh node saying whether it is one; the rank of a cut node is
    // looked up only for the few region elements.
    std::vector<std::uint64_t> cut_nodes = cut.used_nodes();
    if (!cut_nodes.empty() && cut_nodes.back() >= num_nodes)
        throw Error("node " + std::to_string(cut_nodes.back()) + " of the cut is out of range: the mesh has " +
                    std::to_string(num_nodes) + " nodes");
    std::vector<std::uint8_t> is_cut(num_nodes, 0);
    for (std::uint64_t v : cut_nodes) is_cut[v] = 1;
    // Rank of each cut node in cut_nodes, in an open-addressing table sized by the cut (the
    // region's many lookups then cost a probe or two, not a bisection).
    const std::size_t rank_slots = std::bit_ceil(std::max<std::size_t>(16, cut_nodes.size() * 2));
    const int rank_shift = 64 - std::countr_zero(rank_slots);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranks(rank_slots, {kNoNode, 0});
    auto home = [&](std::uint64_t v) { return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> rank_shift); };
    for (std::size_t k = 0; k < cut_nodes.size(); ++k) {
        std::size_t i = home(cut_nodes[k]);
        while (ranks[i].first != kNoNode) i = (i + 1) & (rank_slots - 1);
        ranks[i] = {cut_nodes[k], k};
    }
    auto cut_rank = [&](std::uint64_t v) -> std::optional<std::size_t> {
        if (v >= num_nodes || !is_cut[v]) return std::nullopt;  // a polyhedron's face separators too
        for (std::size_t i = home(v);; i = (i + 1) & (rank_slots - 1))
            if (ranks[i].first == v) return static_cast<std::size_t>(ranks[i].second);
    };
    auto out_of_range = [&](ElementType t, std::size_t i, std::uint64_t v) {
        return Error("node " + std::to_string(v) + " of element " + ElementId{t, i}.debug_string() +
                     " is out of range: the mesh has " + std::to_string(num_nodes) + " nodes");
    };

    // Region: the elements that use a cut node, the same set as a node selection of the cut
    // nodes with `all` false; a mark per node finds them in one pass. Every node number is
    // checked on the way: new nodes are numbered from the coordinate count up, so a number
    // beyond it would silently come to mean one of them. A regular block is copied in that
    // same pass (the result must own its node lists before the region's are rewritten), in
    // fixed chunks on several threads, each chunk listing its own region elements.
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
    const UMeshBase region = mesh.extract(region_ids, false);  // fields play no part here

    auto [src, target, codim] = compute_src_target_codim(region, std::nullopt, std::nullopt);

    // Faces of the region's source elements with their owners.
    SubentityWalk walk(region, src, codim);
    FaceSink sink(walk);
    group_by_key(walk, sink);
    std::vector<Face>& faces = sink.faces;
    std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.key < b.key; });

    // Cut pairs: the two owners of each cut face that has exactly two.
    bool cut_has_face_dimension = false;
    for (const auto& [t, b] : cut.element_blocks) cut_has_face_dimension |= dimension_of(t) == target;
    std::vector<std::pair<ElementId, ElementId>> cut_pairs;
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
            if (it->owners == 2) cut_pairs.emplace_back(walk.element_id(it->first), walk.element_id(it->second));
        }
    }
    std::vector<Face>().swap(faces);

    NeighboursGraph graph = compute_neighbours_graph(region, std::nullopt, std::nullopt);
    for (const auto& [a, b] : cut_pairs) graph.remove_edge(a, b);

    // Region elements numbered in walk order over all blocks (type, then index): that order is
    // the ElementId order, and the source-dimension elements, the greatest types, come last in
    // the graph's own order.
    std::vector<ElementId> elements;
    for (const auto& [t, b] : region.element_blocks)
        for (std::size_t i = 0; i < b.len(); ++i) elements.emplace_back(t, i);
    const std::size_t num_elements = elements.size();
    std::size_t first_source = num_elements;
    for (std::size_t r = 0; r < num_elements; ++r)
        if (dimension_of(elements[r].type) == src) {
            first_source = r;
            break;
        }

    // Node incidence of the cut nodes: the region elements using each, ascending, once each
    // (counted per occurrence first, so ranges may end before the next one begins).
    auto for_each_cut_rank = [&](std::size_t r, auto&& f) {
        for (std::uint64_t v : region.element(elements[r]).connectivity())
            if (auto k = cut_rank(v)) f(*k);
    };
    std::vector<std::uint64_t> incidence_begin(cut_nodes.size() + 1, 0);
    for (std::size_t r = 0; r < num_elements; ++r)
        for_each_cut_rank(r, [&](std::size_t k) { ++incidence_begin[k + 1]; });
    for (std::size_t k = 0; k < cut_nodes.size(); ++k) incidence_begin[k + 1] += incidence_begin[k];
    std::vector<std::uint64_t> incidence(incidence_begin.back());
    std::vector<std::uint64_t> incidence_end(incidence_begin.begin(), incidence_begin.end() - 1);
    for (std::size_t r = 0; r < num_elements; ++r)
        for_each_cut_rank(r, [&](std::size_t k) {
            std::uint64_t& e = incidence_end[k];
            if (e == incidence_begin[k] || incidence[e - 1] != r) incidence[e++] = r;
        });
    auto incident = [&](std::size_t k) {
        return std::span<const std::uint64_t>(incidence.data() + incidence_begin[k],
                                              incidence.data() + incidence_end[k]);
    };

    // Holder of each lower-dimension element: the first source element, in walk order, that
    // holds all its nodes. It uses any cut node the lower element uses, so the incidence of
    // one of them has it.
    std::vector<std::uint64_t> holder(first_source, std::numeric_limits<std::uint64_t>::max());
    for (std::size_t r = 0; r < first_source; ++r) {
        std::span<const std::uint64_t> nodes = region.element(elements[r]).connectivity();
        std::optional<std::size_t> rank;
        for (std::uint64_t v : nodes)
            if ((rank = cut_rank(v))) break;
        if (!rank) continue;
        for (std::uint64_t s : incident(*rank))
            if (s >= first_source && holds_all(region.element(elements[s]).connectivity(), nodes)) {
                holder[r] = s;
                break;
            }
    }

    // Around each cut node, split its elements into the groups still joined, and give every
    // group but the first a copy of the node.
    std::uint64_t next = num_nodes;
    std::vector<double> new_coords;
    const std::size_t dim = mesh.space_dimension();
    std::vector<std::uint32_t> local(num_elements, kNone);
    LocalSets sets;
    std::vector<std::uint32_t> group_number;
    for (std::size_t k = 0; k < cut_nodes.size(); ++k) {
        const std::uint64_t node = cut_nodes[k];
        std::span<const std::uint64_t> members = incident(k);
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
                const ElementId& e = elements[members[j]];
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
            const double* row = mesh.coords.data() + node * dim;
            for (std::uint32_t g = 1; g < groups; ++g) new_coords.insert(new_coords.end(), row, row + dim);
            next += groups - 1;
        }
        for (std::uint32_t j = 0; j < m; ++j) local[members[j]] = kNone;
    }
    if (dim == 0)
        for (std::uint64_t v = num_nodes; v < next; ++v) mesh.coords.append_row({});
    else if (!new_coords.empty())
        mesh.coords.extend(new_coords);
    return mesh;
}

}  // namespace zentrel
