#include "zentrel/tools/neighbours_csr.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "zentrel/tools/key_groups.hpp"
#include "zentrel/tools/parallel.hpp"

namespace zentrel {

namespace {

constexpr std::size_t kEdgeGrain = 65536;
constexpr std::size_t kNodeGrain = 16384;

template <class Idx>
class StarEdges final : public KeyGroupSink {
public:
    // Every instance after the first of its key adds at most one edge: the walk size bounds
    // the edge count, and untouched scratch pages cost nothing.
    StarEdges(const SubentityWalk& walk, EdgeKeys* keys)
        : KeyGroupSink(true),
          from(ScratchArray<Idx>::uninit(walk.size())),
          to(ScratchArray<Idx>::uninit(walk.size())),
          walk_(walk),
          keys_(keys) {}

    void group(std::span<const std::uint64_t> instances) override {
        if (instances.size() < 2) return;
        Idx first = static_cast<Idx>(walk_.element_of(instances[0]));
        bool any = false;
        for (std::size_t j = 1; j < instances.size(); ++j) {
            Idx other = static_cast<Idx>(walk_.element_of(instances[j]));
            if (other == first) continue;
            from[count] = first;
            to[count] = other;
            ++count;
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

    ScratchArray<Idx> from, to;
    std::size_t count = 0;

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
    const std::size_t raw = star.count;

    NeighbourCsr<Idx> g;
    g.nodes = n;
    g.offsets = ScratchArray<Idx>::zeroed(n + 1);
    // Entries land in a list in any order (the slots are claimed atomically); each list is then
    // sorted, which makes the result the same whatever the threads did.
    parallel_for(raw, kEdgeGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            std::atomic_ref<Idx>(g.offsets[star.from[r] + 1]).fetch_add(1, std::memory_order_relaxed);
            std::atomic_ref<Idx>(g.offsets[star.to[r] + 1]).fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (std::uint64_t v = 0; v < n; ++v) g.offsets[v + 1] += g.offsets[v];
    ScratchArray<Idx> cursor = ScratchArray<Idx>::uninit(n);
    std::memcpy(cursor.data(), g.offsets.data(), n * sizeof(Idx));
    ScratchArray<Idx> adjacent = ScratchArray<Idx>::uninit(g.offsets[n]);
    ScratchArray<Idx> edge;
    if (keys) edge = ScratchArray<Idx>::uninit(g.offsets[n]);
    parallel_for(raw, kEdgeGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            Idx a = star.from[r], c = star.to[r];
            Idx pa = std::atomic_ref<Idx>(cursor[a]).fetch_add(1, std::memory_order_relaxed);
            Idx pc = std::atomic_ref<Idx>(cursor[c]).fetch_add(1, std::memory_order_relaxed);
            adjacent[pa] = c;
            adjacent[pc] = a;
            if (keys) edge[pa] = edge[pc] = static_cast<Idx>(r);
        }
    });
    star.from = {};
    star.to = {};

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
