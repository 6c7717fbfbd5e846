#include "zentrel/tools/neighbours_csr.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/key_groups.hpp"

namespace zentrel {

namespace {

constexpr std::size_t kNodeGrain = 16384;

template <class Idx>
struct Edge {
    Idx from, to;
};

// Each key adds a star from its first producer to every later one. Without keys the groups
// come in runs from several threads; with keys (whose numbering follows the edges) in one run,
// in order. Every instance after the first of its key adds at most one edge, so run r writes
// its edges from the position of its first instance on: the runs' edges never overlap, and
// untouched scratch pages cost nothing.
template <class Idx>
class StarEdges final : public KeyGroupSink {
public:
    StarEdges(const SubentityWalk& walk, EdgeKeys* keys)
        : KeyGroupSink(true, keys == nullptr), edges(ScratchArray<Edge<Idx>>::uninit(walk.size())), walk_(walk),
          keys_(keys) {}

    void runs(std::span<const std::uint64_t> ends) override {
        begin.assign(ends.size(), 0);
        for (std::size_t r = 1; r < ends.size(); ++r) begin[r] = ends[r - 1];
        end.resize(ends.size());
        for (std::size_t r = 0; r < ends.size(); ++r) end[r].at = begin[r];
    }

    void group_in(std::size_t run, std::span<const std::uint64_t> instances) override {
        if (instances.size() < 2) return;
        std::uint64_t& at = end[run].at;
        Idx first = static_cast<Idx>(walk_.element_of(instances[0]));
        bool any = false;
        for (std::size_t j = 1; j < instances.size(); ++j) {
            Idx other = static_cast<Idx>(walk_.element_of(instances[j]));
            if (other == first) continue;
            edges[at++] = {first, other};
            any = true;
            if (keys_) keys_->key_of_edge.push_back(keys_->key_end.size());
        }
        if (keys_ && any) {
            std::uint64_t buf[SubentityRule::kMaxWidth], e;
            std::span<const std::uint64_t> nodes = walk_.key_nodes(walk_.part_of(instances[0]), instances[0], buf, e);
            std::size_t off = keys_->key_data.size();
            keys_->key_data.insert(keys_->key_data.end(), nodes.begin(), nodes.end());
            std::sort(keys_->key_data.begin() + static_cast<std::ptrdiff_t>(off), keys_->key_data.end());
            keys_->key_end.push_back(keys_->key_data.size());
        }
    }

    // Each run's write position on a cache line of its own: runs on different threads bump
    // theirs for every edge.
    struct alignas(64) End {
        std::uint64_t at = 0;
    };

    ScratchArray<Edge<Idx>> edges;
    std::vector<std::uint64_t> begin;  // per run: its edges are edges[begin .. end.at)
    std::vector<End> end;

private:
    const SubentityWalk& walk_;
    EdgeKeys* keys_;
};

// Writes, at each instance's position, the element across its key: the other producer of a key
// with two, kNoNeighbour for a key with one (or two from the same element). Every instance is in
// one group, so every position is written once, by one thread. A key with more producers does
// not fit a row per instance: `shared` says so, and the slots are then left unfinished.
template <class Idx>
class PairSlots final : public KeyGroupSink {
public:
    explicit PairSlots(const SubentityWalk& walk)
        : KeyGroupSink(true, true), slots(ScratchArray<Idx>::uninit(walk.size())), walk_(walk) {}

    void group_in(std::size_t, std::span<const std::uint64_t> instances) override {
        if (instances.size() > 2) {
            shared.store(true, std::memory_order_relaxed);
            return;
        }
        if (instances.size() == 1) {
            slots[instances[0]] = kNoNeighbour<Idx>;
            return;
        }
        const Idx a = static_cast<Idx>(walk_.element_of(instances[0]));
        const Idx b = static_cast<Idx>(walk_.element_of(instances[1]));
        slots[instances[0]] = a == b ? kNoNeighbour<Idx> : b;
        slots[instances[1]] = a == b ? kNoNeighbour<Idx> : a;
    }

    ScratchArray<Idx> slots;
    std::atomic<bool> shared{false};

private:
    const SubentityWalk& walk_;
};

// Sorts a short row ascending (kNoNeighbour last) and keeps each neighbour once.
template <class Idx>
void tidy_row(Idx* row, std::size_t width) {
    for (std::size_t i = 1; i < width; ++i) {
        const Idx x = row[i];
        std::size_t j = i;
        for (; j > 0 && row[j - 1] > x; --j) row[j] = row[j - 1];
        row[j] = x;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < width && row[i] != kNoNeighbour<Idx>; ++i)
        if (kept == 0 || row[kept - 1] != row[i]) row[kept++] = row[i];
    for (; kept < width; ++kept) row[kept] = kNoNeighbour<Idx>;
}

}  // namespace

template <class Idx>
std::optional<NeighbourRows<Idx>> build_neighbour_rows(const SubentityWalk& walk) {
    // Instances then number the row entries: element e's are e * width onwards. Sub-entities
    // below the facets (a tetrahedron's edges or nodes) are shared by many elements: not tried.
    std::size_t width = 0;
    if (walk.parts().size() != walk.blocks().size()) return std::nullopt;  // a block of several groups
    for (const SubentityWalk::Part& p : walk.parts()) {
        if (p.rule.kind != SubentityRule::Kind::Table || (width && p.rule.count != width)) return std::nullopt;
        if (to_uint(dimension_of(p.rule.type)) + 1 != to_uint(dimension_of(p.element))) return std::nullopt;
        width = p.rule.count;
    }
    if (width == 0 || width > kMaxRowWidth) return std::nullopt;
    PairSlots<Idx> pairs(walk);
    group_by_key(walk, pairs);
    if (pairs.shared.load()) return std::nullopt;
    NeighbourRows<Idx> out;
    out.rows = std::move(pairs.slots);
    out.width = width;
    out.nodes = walk.num_elements();
    parallel_for(out.nodes, kNodeGrain, [&](std::size_t first, std::size_t last) {
        for (std::size_t v = first; v < last; ++v) tidy_row(out.rows.data() + v * width, width);
    });
    return out;
}

template <class Idx>
NeighbourCsr<Idx> build_neighbour_csr(const SubentityWalk& walk, EdgeKeys* keys) {
    StarEdges<Idx> star(walk, keys);
    group_by_key(walk, star);
    const std::uint64_t n = walk.num_elements();

    NeighbourCsr<Idx> g;
    g.nodes = n;
    g.offsets = ScratchArray<Idx>::uninit(n + 1);
    g.offsets[0] = 0;
    // Each share of the elements counts and places the entries of its own lists, reading every
    // edge: no two threads write one list, and each list is filled in edge order.
    const std::uint64_t shares =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(static_cast<std::uint64_t>(num_threads()), n / kNodeGrain));
    const Chunks owners(n, (n + shares - 1) / shares);
    auto for_own_ends = [&](std::size_t lo, std::size_t hi, auto&& f) {
        const Idx base = static_cast<Idx>(lo), span = static_cast<Idx>(hi - lo);
        // With keys there is one run starting at 0, so i numbers the edge.
        for (std::size_t run = 0; run < star.begin.size(); ++run)
            for (std::uint64_t i = star.begin[run]; i < star.end[run].at; ++i) {
                const Edge<Idx> e = star.edges[i];
                if (static_cast<Idx>(e.from - base) < span) f(e.from, e.to, i);
                if (static_cast<Idx>(e.to - base) < span) f(e.to, e.from, i);
            }
    };
    // Each share zeroes, counts and sums its own part of the offsets; the shares' totals then
    // give each part its base, and the first free place of each list.
    std::vector<std::uint64_t> share_base(owners.count() + 1, 0);
    parallel_chunks(owners, [&](std::size_t s, std::size_t lo, std::size_t hi) {
        std::fill(g.offsets.data() + lo + 1, g.offsets.data() + hi + 1, Idx{0});
        for_own_ends(lo, hi, [&](Idx v, Idx, std::uint64_t) { ++g.offsets[v + 1]; });
        Idx sum = 0;
        for (std::size_t v = lo; v < hi; ++v) g.offsets[v + 1] = sum += g.offsets[v + 1];
        share_base[s + 1] = sum;
    });
    for (std::size_t s = 0; s < owners.count(); ++s) share_base[s + 1] += share_base[s];
    ScratchArray<Idx> cursor = ScratchArray<Idx>::uninit(n);
    parallel_chunks(owners, [&](std::size_t s, std::size_t lo, std::size_t hi) {
        const Idx base = static_cast<Idx>(share_base[s]);
        cursor[lo] = base;
        for (std::size_t v = lo; v < hi; ++v) {
            g.offsets[v + 1] += base;
            if (v + 1 < hi) cursor[v + 1] = g.offsets[v + 1];
        }
    });
    g.adjacent = ScratchArray<Idx>::uninit(g.offsets[n]);
    if (keys) g.edge = ScratchArray<Idx>::uninit(g.offsets[n]);
    parallel_chunks(owners, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for_own_ends(lo, hi, [&](Idx v, Idx other, std::uint64_t i) {
            const Idx at = cursor[v]++;
            g.adjacent[at] = other;
            if (keys) g.edge[at] = static_cast<Idx>(i);
        });
    });
    star.edges = {};
    ScratchArray<Idx>& adjacent = g.adjacent;
    ScratchArray<Idx>& edge = g.edge;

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
    // Lists move down over the dropped entries, in order on this thread: moving them from
    // several threads would overwrite lists another thread has not read yet. Links through a
    // single shared face drop nothing, and then nothing moves.
    Idx write = 0;
    for (std::uint64_t v = 0; v < n; ++v) {
        const Idx from = g.offsets[v], len = cursor[v];
        g.offsets[v] = write;
        if (from != write) {
            std::memmove(adjacent.data() + write, adjacent.data() + from, len * sizeof(Idx));
            if (keys) std::memmove(edge.data() + write, edge.data() + from, len * sizeof(Idx));
        }
        write += len;
    }
    g.offsets[n] = write;
    return g;
}

template std::optional<NeighbourRows<std::uint32_t>> build_neighbour_rows<std::uint32_t>(const SubentityWalk&);
template std::optional<NeighbourRows<std::uint64_t>> build_neighbour_rows<std::uint64_t>(const SubentityWalk&);
template NeighbourCsr<std::uint32_t> build_neighbour_csr<std::uint32_t>(const SubentityWalk&, EdgeKeys*);
template NeighbourCsr<std::uint64_t> build_neighbour_csr<std::uint64_t>(const SubentityWalk&, EdgeKeys*);

}  // namespace zentrel
