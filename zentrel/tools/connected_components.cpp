#include "zentrel/tools/connected_components.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/neighbours_csr.hpp"
#include "zentrel/tools/scratch_array.hpp"
#include "zentrel/tools/src_target_codim.hpp"
#include "zentrel/tools/subentity_walk.hpp"

namespace zentrel {

namespace {

// The pieces searched side by side are cut into at most this many chunks (bounds depend on the
// number of pieces only).
constexpr std::size_t kComponentChunks = 64;

// Depth-first search from root, appending every element it reaches to order: pop an element,
// skip it if already seen, else mark it, push its unseen neighbours in list order (so the last
// one is visited next) and append it. seen/mark decide where the visited state lives. The search
// is a chain of dependent loads; the lists it visits next are fetched ahead.
template <class Idx, class Seen, class Mark>
void search_from(const NeighbourCsr<Idx>& g, Idx root, std::vector<Idx>& stack, std::vector<Idx>& order, Seen seen,
                 Mark mark) {
    stack.push_back(root);
    while (!stack.empty()) {
        Idx v = stack.back();
        stack.pop_back();
        if (seen(v)) continue;
        mark(v);
        for (Idx i = g.offsets[v]; i < g.offsets[v + 1]; ++i) {
            const Idx u = g.adjacent[i];
            if (seen(u)) continue;
            stack.push_back(u);
            __builtin_prefetch(&g.offsets[u]);
        }
        order.push_back(v);
        if (!stack.empty()) __builtin_prefetch(&g.adjacent[g.offsets[stack.back()]]);
    }
}

// Smallest element of each element's component (union-find linking each root below the smaller
// one, so the labels do not depend on the order of the links), on the calling thread.
template <class Idx>
ScratchArray<Idx> smallest_members(const NeighbourCsr<Idx>& g) {
    const std::uint64_t n = g.num_nodes();
    ScratchArray<Idx> parent = ScratchArray<Idx>::uninit(n);
    for (std::uint64_t v = 0; v < n; ++v) parent[v] = static_cast<Idx>(v);
    auto find = [&](Idx x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (std::uint64_t v = 0; v < n; ++v) {
        Idx rv = find(static_cast<Idx>(v));
        // Lists are ascending and symmetric: each link is met from both ends, once suffices.
        for (Idx i = g.offsets[v]; i < g.offsets[v + 1] && g.adjacent[i] < v; ++i) {
            Idx ru = find(g.adjacent[i]);
            if (ru == rv) continue;
            if (ru < rv) std::swap(ru, rv);
            parent[ru] = rv;
        }
    }
    for (std::uint64_t v = 0; v < n; ++v) parent[v] = find(static_cast<Idx>(v));
    return parent;
}

// The elements of one piece, in search order, grouped by the part (element type) they belong to.
template <class Idx>
ElementIds ids_of(const SubentityWalk& walk, std::span<const Idx> order) {
    // Walk positions map to (type, index) by part; parts are contiguous ranges of positions.
    // Each list is sized before it is filled.
    const auto& parts = walk.parts();
    ElementIds ids;
    if (parts.size() == 1) {
        std::vector<std::uint64_t>& list = ids.ids[parts[0].element];
        list.reserve(order.size());
        for (Idx v : order) list.push_back(v - parts[0].first_element);
        return ids;
    }
    auto part_of = [&](std::uint64_t pos) -> std::size_t {
        auto it = std::upper_bound(parts.begin(), parts.end(), pos,
                                   [](std::uint64_t x, const SubentityWalk::Part& p) { return x < p.first_element; });
        return static_cast<std::size_t>(it - parts.begin()) - 1;
    };
    std::vector<std::size_t> per_part(parts.size(), 0);
    for (Idx v : order) ++per_part[part_of(v)];
    std::vector<std::vector<std::uint64_t>*> lists(parts.size(), nullptr);
    for (std::size_t q = 0; q < parts.size(); ++q)
        if (per_part[q]) {
            lists[q] = &ids.ids[parts[q].element];
            lists[q]->reserve(per_part[q]);
        }
    for (Idx v : order) {
        const std::size_t q = part_of(v);
        lists[q]->push_back(v - parts[q].first_element);
    }
    return ids;
}

// Pieces in the reverse order of their smallest elements; each one searched from its smallest
// element, which is the order of the one-by-one search over the walk. The piece of element 0
// comes last: its search runs beside the labelling of every piece, and when it reaches every
// element (a connected mesh) the labels are not needed. Other pieces are searched side by side,
// each marking only its own elements' labels, so no two threads write one word.
template <class Idx>
std::vector<ElementIds> components_of(const SubentityWalk& walk) {
    NeighbourCsr<Idx> g = build_neighbour_csr<Idx>(walk, nullptr);
    const std::uint64_t n = g.num_nodes();
    if (n == 0) return {};

    std::vector<Idx> first_order;
    ScratchArray<Idx> label;
    std::atomic<bool> all_reached{false};
    auto first_and_labels = [&](std::size_t task) {
        if (task == 0) {
            // One bit per element keeps the discovered set cache resident during the search.
            std::vector<std::uint64_t> discovered((n + 63) / 64, 0);
            std::vector<Idx> stack;
            first_order.reserve(n);
            search_from<Idx>(
                g, Idx{0}, stack, first_order, [&](Idx v) { return (discovered[v >> 6] >> (v & 63)) & 1; },
                [&](Idx v) { discovered[v >> 6] |= std::uint64_t{1} << (v & 63); });
            all_reached.store(first_order.size() == n, std::memory_order_relaxed);
        } else if (!all_reached.load(std::memory_order_relaxed)) {
            label = smallest_members(g);
        }
    };
    run_chunks(2, ChunkBody(first_and_labels));
    if (first_order.size() == n) {
        std::vector<ElementIds> out;
        out.push_back(ids_of<Idx>(walk, first_order));
        return out;
    }

    // The other pieces' smallest elements, descending: the output order.
    std::vector<Idx> roots;
    for (std::uint64_t v = n; v-- > 1;)
        if (label[v] == v) roots.push_back(static_cast<Idx>(v));
    std::vector<ElementIds> out(roots.size() + 1);
    out.back() = ids_of<Idx>(walk, first_order);
    first_order = {};

    // A searched element's label becomes `done`: a value no smallest member can have, as
    // element 0's piece is already searched and its label 0 is never read here.
    constexpr Idx done = 0;
    const Chunks chunks(roots.size(), (roots.size() + kComponentChunks - 1) / kComponentChunks);
    parallel_chunks(chunks, [&](std::size_t, std::size_t first, std::size_t last) {
        std::vector<Idx> stack, order;
        for (std::size_t k = first; k < last; ++k) {
            order.clear();
            search_from<Idx>(
                g, roots[k], stack, order, [&](Idx v) { return label[v] == done; }, [&](Idx v) { label[v] = done; });
            out[k] = ids_of<Idx>(walk, order);
        }
    });
    return out;
}

}  // namespace

std::vector<ElementIds> compute_connected_components(const UMeshBase& mesh, std::optional<Dimension> src_dim,
                                                     std::optional<Dimension> link_dim) {
    auto [src, link, codim] = compute_src_target_codim(mesh, src_dim, link_dim);
    SubentityWalk walk(mesh, src, codim);
    if (fits_u32(walk)) return components_of<std::uint32_t>(walk);
    return components_of<std::uint64_t>(walk);
}

std::vector<UMeshBase> connected_components(const UMeshBase& mesh, std::optional<Dimension> src_dim,
                                            std::optional<Dimension> link_dim, bool with_fields) {
    std::vector<ElementIds> pieces = compute_connected_components(mesh, src_dim, link_dim);
    // Pieces are extracted side by side, each into its own slot.
    std::vector<std::optional<UMeshBase>> slots(pieces.size());
    parallel_for(pieces.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) slots[i].emplace(mesh.extract(pieces[i], with_fields));
    });
    std::vector<UMeshBase> out;
    out.reserve(pieces.size());
    for (std::optional<UMeshBase>& piece : slots) out.push_back(std::move(*piece));
    return out;
}

}  // namespace zentrel
