#include "zentrel/tools/neighbours_csr.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "zentrel/tools/key_groups.hpp"
#include "zentrel/tools/parallel.hpp"

namespace zentrel {

namespace {

constexpr std::size_t kNodeGrain = 16384;

template <class Idx>
struct Edge {
    Idx from, to;
};

// Each key adds a star from its first producer to every later one. Without keys the groups
// come in runs from several threads, each run's edges kept apart; with keys (whose numbering
// follows the edges) they come in one run, in order.
template <class Idx>
class StarEdges final : public KeyGroupSink {
public:
    StarEdges(const SubentityWalk& walk, EdgeKeys* keys)
        : KeyGroupSink(true, keys == nullptr), walk_(walk), keys_(keys) {}

    void runs(std::size_t count) override { edges.assign(count, {}); }

    void group_in(std::size_t run, std::span<const std::uint64_t> instances) override {
        if (instances.size() < 2) return;
        std::vector<Edge<Idx>>& out = edges[run];
        Idx first = static_cast<Idx>(walk_.element_of(instances[0]));
        bool any = false;
        for (std::size_t j = 1; j < instances.size(); ++j) {
            Idx other = static_cast<Idx>(walk_.element_of(instances[j]));
            if (other == first) continue;
            out.push_back({first, other});
            any = true;
            if (keys_) keys_->key_of_edge.push_back(keys_->key_end.size());
        }
        if (keys_ && any) {
            std::uint64_t buf[SubentityRule::kMaxWidth], e;
            std::span<const std::uint64_t> nodes = walk_.nodes(walk_.part_of(instances[0]), instances[0], buf, e);
            std::size_t off = keys_->key_data.size();
            keys_->key_data.insert(keys_->key_data.end(), nodes.begin(), nodes.end());
            std::sort(keys_->key_data.begin() + static_cast<std::ptrdiff_t>(off), keys_->key_data.end());
            keys_->key_end.push_back(keys_->key_data.size());
        }
    }

    std::vector<std::vector<Edge<Idx>>> edges;  // per run

private:
    const SubentityWalk& walk_;
    EdgeKeys* keys_;
};

}  // namespace

template <class Idx>
NeighbourCsr<Idx> build_neighbour_csr(const SubentityWalk& walk, EdgeKeys* keys) {
    StarEdges<Idx> star(walk, keys);
    group_by_key(walk, star);
    const std::uint64_t n = walk.num_elements();
    const std::vector<std::vector<Edge<Idx>>>& runs = star.edges;

    NeighbourCsr<Idx> g;
    g.nodes = n;
    g.offsets = ScratchArray<Idx>::zeroed(n + 1);
    // Entries land in a list in any order (the slots are claimed atomically); each list is then
    // sorted, which makes the result the same whatever the threads did.
    parallel_for(runs.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t run = first; run < last; ++run)
            for (const Edge<Idx>& edge : runs[run]) {
                std::atomic_ref<Idx>(g.offsets[edge.from + 1]).fetch_add(1, std::memory_order_relaxed);
                std::atomic_ref<Idx>(g.offsets[edge.to + 1]).fetch_add(1, std::memory_order_relaxed);
            }
    });
    for (std::uint64_t v = 0; v < n; ++v) g.offsets[v + 1] += g.offsets[v];
    ScratchArray<Idx> cursor = ScratchArray<Idx>::uninit(n);
    std::memcpy(cursor.data(), g.offsets.data(), n * sizeof(Idx));
    ScratchArray<Idx> adjacent = ScratchArray<Idx>::uninit(g.offsets[n]);
    ScratchArray<Idx> edge;
    if (keys) edge = ScratchArray<Idx>::uninit(g.offsets[n]);
    parallel_for(runs.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t run = first; run < last; ++run) {
            const std::vector<Edge<Idx>>& list = runs[run];
            for (std::size_t r = 0; r < list.size(); ++r) {
                Idx a = list[r].from, c = list[r].to;
                Idx pa = std::atomic_ref<Idx>(cursor[a]).fetch_add(1, std::memory_order_relaxed);
                Idx pc = std::atomic_ref<Idx>(cursor[c]).fetch_add(1, std::memory_order_relaxed);
                adjacent[pa] = c;
                adjacent[pc] = a;
                // With keys there is one run, so r numbers the edge.
                if (keys) edge[pa] = edge[pc] = static_cast<Idx>(r);
            }
        }
    });
    star.edges = {};

    // Sort each list by neighbour and drop repeated pairs within the list; when a pair was
    // linked through several keys, the entry of the last added edge (hence its key) stays.
    // cursor[v] becomes the kept length of list v.
    parallel_for(n, kNodeGrain, [&](std::size_t first, std::size_t last) {
        std::vector<std::pair<Idx, Idx>> scratch;
        for (std::size_t v = first; v < last; ++v) {
            const Idx b = g.offsets[v], e = g.offsets[v + 1];
            Idx write = b;
            if (!keys) {
                std::sort(adjacent.data() + b, adjacent.data() + e);
                for (Idx i = b; i < e; ++i)
                    if (i == b || adjacent[i] != adjacent[i - 1]) adjacent[write++] = adjacent[i];
            } else {
                scratch.clear();
                for (Idx i = b; i < e; ++i) scratch.emplace_back(adjacent[i], edge[i]);
                std::sort(scratch.begin(), scratch.end());
                for (std::size_t i = 0; i < scratch.size(); ++i) {
                    if (i + 1 < scratch.size() && scratch[i + 1].first == scratch[i].first) continue;
                    adjacent[write] = scratch[i].first;
                    edge[write] = scratch[i].second;
                    ++write;
                }
            }
            cursor[v] = write - b;
        }
    });
    // Packed into fresh arrays: moving lists down in place would overwrite lists another chunk
    // has not read yet.
    ScratchArray<Idx> packed_offsets = ScratchArray<Idx>::uninit(n + 1);
    packed_offsets[0] = 0;
    for (std::uint64_t v = 0; v < n; ++v) packed_offsets[v + 1] = packed_offsets[v] + cursor[v];
    g.adjacent = ScratchArray<Idx>::uninit(packed_offsets[n]);
    if (keys) g.edge = ScratchArray<Idx>::uninit(packed_offsets[n]);
    parallel_for(n, kNodeGrain, [&](std::size_t first, std::size_t last) {
        for (std::size_t v = first; v < last; ++v) {
            const Idx from = g.offsets[v], to = packed_offsets[v], len = cursor[v];
            std::memcpy(g.adjacent.data() + to, adjacent.data() + from, len * sizeof(Idx));
            if (keys) std::memcpy(g.edge.data() + to, edge.data() + from, len * sizeof(Idx));
        }
    });
    g.offsets = std::move(packed_offsets);
    return g;
}

template NeighbourCsr<std::uint32_t> build_neighbour_csr<std::uint32_t>(const SubentityWalk&, EdgeKeys*);
template NeighbourCsr<std::uint64_t> build_neighbour_csr<std::uint64_t>(const SubentityWalk&, EdgeKeys*);

}  // namespace zentrel
