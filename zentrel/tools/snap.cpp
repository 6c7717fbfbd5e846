#include "zentrel/tools/snap.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/node_groups.hpp"
#include "zentrel/tools/point_rtree.hpp"
#include "zentrel/tools/scratch_array.hpp"

namespace zentrel {

namespace {

// Nodes per chunk of parallel snapping queries.
constexpr std::size_t kSnapGrain = std::size_t{1} << 14;
// Connectivity entries or nodes per chunk when marking the used nodes.
constexpr std::size_t kMarkGrain = std::size_t{1} << 16;

// The used nodes in ascending order, checked against the coordinates: a mark per node set
// over every connectivity in parallel chunks (the same marks in any order), then the list made
// by chunks of nodes. A number beyond the coordinates fails, naming the largest one.
ScratchArray<std::uint64_t> checked_used_nodes(const UMeshBase& mesh, const char* which) {
    const std::size_t n = mesh.num_nodes();
    ScratchArray<unsigned char> mark = ScratchArray<unsigned char>::zeroed(n);
    std::uint64_t beyond = 0;
    bool any_beyond = false;
    for (const auto& [t, b] : mesh.element_blocks) {
        // A polyhedron's separators delimit its faces; they are not nodes.
        const bool phed = t == ElementType::PHED;
        std::span<const std::uint64_t> values = b.connectivity.is_regular() ? b.connectivity.regular_array().values()
                                                                            : b.connectivity.indirect().data.values();
        const Chunks chunks(values.size(), kMarkGrain);
        std::vector<std::pair<bool, std::uint64_t>> largest(chunks.count(), {false, 0});
        parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
            auto& [any, big] = largest[c];
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint64_t v = values[i];
                if (v < n)
                    std::atomic_ref<unsigned char>(mark[v]).store(1, std::memory_order_relaxed);
                else if (!(phed && v == kFaceSeparator) && (!any || v > big))
                    any = true, big = v;
            }
        });
        for (const auto& [any, big] : largest)
            if (any && (!any_beyond || big > beyond)) beyond = big, any_beyond = true;
    }
    if (any_beyond)
        throw Error(std::string("node ") + std::to_string(beyond) + " used by an element of the " + which +
                    " is out of range: it has " + std::to_string(n) + " nodes");
    const Chunks chunks(n, kMarkGrain);
    std::vector<std::size_t> offset(chunks.count() + 1, 0);
    parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::size_t count = 0;
        for (std::size_t v = begin; v < end; ++v) count += mark[v];
        offset[c + 1] = count;
    });
    for (std::size_t c = 0; c < chunks.count(); ++c) offset[c + 1] += offset[c];
    ScratchArray<std::uint64_t> used = ScratchArray<std::uint64_t>::uninit(offset.back());
    parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::uint64_t* out = used.data() + offset[c];
        for (std::size_t v = begin; v < end; ++v)
            if (mark[v]) *out++ = v;
    });
    return used;
}

std::span<const std::uint64_t> all_of(const ScratchArray<std::uint64_t>& a) { return {a.data(), a.size()}; }

// 2 or 3, or the failure of the space dimension.
std::size_t point_dimension(const UMeshBase& mesh) {
    std::size_t d = mesh.space_dimension();
    if (d == 1) throw Error("Point dimension too small - must be at least 2");
    if (d != 2 && d != 3) throw Error("Could not snap the mesh because of its dimension.");
    return d;
}

template <std::size_t N>
void snap_dim_n(UMeshBase& self, const UMeshBase& reference, double tol2) {
    ScratchArray<std::uint64_t> targets = checked_used_nodes(reference, "reference mesh");
    ScratchArray<std::uint64_t> moved = checked_used_nodes(self, "mesh");
    PointRTree<N> tree(reference.coords, all_of(targets), false);
    targets = {};
    // Queries in fixed chunks on several threads, each chunk with its own search start and its
    // own list of moves; the moves are written after every query has run, so each query reads
    // self's original coordinates (the reference may be self itself) and the result does not
    // depend on the thread count. Targets are the tree's own copy of the reference points.
    const double* in = self.coords.data();
    const Chunks chunks(moved.size(), kSnapGrain);
    struct Move {
        std::uint64_t node;
        const double* target;
    };
    std::vector<std::vector<Move>> parts(chunks.count());
    parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::size_t finger = 0;
        for (std::size_t k = begin; k < end; ++k) {
            const std::uint64_t v = moved[k];
            if (auto r = tree.nearest_within(in + v * N, tol2, finger)) parts[c].push_back({v, r->point});
        }
    });
    bool any = false;
    for (const auto& part : parts) any = any || !part.empty();
    if (!any) return;
    double* out = self.coords.data_mut();
    parallel_for(parts.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
            for (const Move& m : parts[c]) std::copy_n(m.target, N, out + m.node * N);
    });
}

}  // namespace

namespace {

// Every group with its centre, kept per part and put in centre order at the end: the order in
// which the rule, one node after another, appends them.
class GroupList final : public NodeGroupSink {
public:
    void start(std::size_t parts) override { parts_.resize(parts); }
    void group(std::size_t part, std::uint64_t centre, std::span<const std::uint64_t> members) override {
        Part& p = parts_[part];
        p.groups.push_back({centre, p.members.size(), members.size()});
        p.members.insert(p.members.end(), members.begin(), members.end());
    }

    IndirectIndex take() {
        struct Ref {
            std::uint64_t centre;
            const std::uint64_t* members;
            std::size_t size;
        };
        std::vector<Ref> refs;
        std::size_t total = 0;
        for (const Part& p : parts_)
            for (const Group& g : p.groups) {
                refs.push_back({g.centre, p.members.data() + g.first, g.size});
                total += g.size;
            }
        std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) { return a.centre < b.centre; });
        IndirectIndex groups(ArrayU64::uninit({0}), ArrayU64::uninit({0}));
        groups.data.reserve(total);
        for (const Ref& r : refs) groups.push({r.members, r.size});
        return groups;
    }

private:
    struct Group {
        std::uint64_t centre;
        std::size_t first, size;
    };
    struct Part {
        std::vector<Group> groups;
        std::vector<std::uint64_t> members;
    };
    std::vector<Part> parts_;
};

// Node -> smallest node of its group, itself outside any group: what merging redirects.
class FirstOfGroup final : public NodeGroupSink {
public:
    explicit FirstOfGroup(ScratchArray<std::uint64_t>& first) : first_(first) {}
    void start(std::size_t) override {}
    // Groups are disjoint: parts never write the same entry.
    void group(std::size_t, std::uint64_t, std::span<const std::uint64_t> members) override {
        for (std::uint64_t v : members) first_[v] = members[0];
        any_ = true;
    }
    bool any() const { return any_; }

private:
    ScratchArray<std::uint64_t>& first_;
    std::atomic<bool> any_{false};
};

template <std::size_t N>
void check_point_dimension(const UMeshBase& mesh) {
    if (mesh.space_dimension() != N)
        throw Error("expected " + std::to_string(N) + " coordinates per node, the mesh has " +
                    std::to_string(mesh.space_dimension()));
}

// Node numbers of every block redirected through first; polyhedron face separators are beyond
// every node number and stay as they are.
void redirect(UMeshBase& mesh, const ScratchArray<std::uint64_t>& first) {
    const std::size_t n = mesh.num_nodes();
    auto rewrite = [&](std::span<std::uint64_t> values) {
        for (std::uint64_t& v : values)
            if (v < n) v = first[v];
    };
    for (auto& [t, b] : mesh.element_blocks) {
        std::span<std::uint64_t> values = b.connectivity.is_regular() ? b.connectivity.regular_array_mut().values_mut()
                                                                      : b.connectivity.indirect_mut().data.values_mut();
        parallel_for(values.size(), std::size_t{1} << 16,
                     [&](std::size_t begin, std::size_t end) { rewrite(values.subspan(begin, end - begin)); });
    }
}

ScratchArray<std::uint64_t> identity(std::size_t n) {
    ScratchArray<std::uint64_t> first = ScratchArray<std::uint64_t>::uninit(n);
    parallel_for(n, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) first[v] = v;
    });
    return first;
}

template <std::size_t N>
void merge_dim_n(UMeshBase& mesh, double tol2) {
    ScratchArray<std::uint64_t> used = checked_used_nodes(mesh, "mesh");
    check_point_dimension<N>(mesh);
    ScratchArray<std::uint64_t> first = identity(mesh.num_nodes());
    FirstOfGroup sink(first);
    find_node_groups<N>(mesh.coords, all_of(used), tol2, sink);
    if (sink.any()) redirect(mesh, first);
}

}  // namespace

void require_tolerance(double tol) {
    if (std::isnan(tol)) throw Error("the tolerance eps is NaN: no distance is within it or beyond it");
}

template <std::size_t N>
IndirectIndex duplicates_dim_n(const UMeshBase& mesh, double tol2) {
    require_tolerance(tol2);
    ScratchArray<std::uint64_t> used = checked_used_nodes(mesh, "mesh");
    check_point_dimension<N>(mesh);
    GroupList list;
    find_node_groups<N>(mesh.coords, all_of(used), tol2, list);
    return list.take();
}

template IndirectIndex duplicates_dim_n<2>(const UMeshBase&, double);
template IndirectIndex duplicates_dim_n<3>(const UMeshBase&, double);

void renumber_duplicates(UMeshBase& mesh, const IndirectIndex& groups) {
    if (groups.len() == 0) return;
    // Group members are node numbers of this mesh (checked).
    const std::size_t n = mesh.num_nodes();
    ScratchArray<std::uint64_t> first = identity(n);
    for (std::size_t g = 0; g < groups.len(); ++g) {
        std::span<const std::uint64_t> members = groups.item(g);
        for (std::uint64_t v : members) {
            if (v >= n)
                throw Error("group member " + std::to_string(v) + " is out of range: the mesh has " +
                            std::to_string(n) + " nodes");
            first[v] = members[0];
        }
    }
    redirect(mesh, first);
}

void NodeDuplicates::merge_nodes(UMeshBase& self, double tol2) {
    require_tolerance(tol2);
    if (point_dimension(self) == 2)
        merge_dim_n<2>(self, tol2);
    else
        merge_dim_n<3>(self, tol2);
}

void NodeDuplicates::snap_on(UMeshBase& self, const UMeshBase& reference, double tol2) {
    require_tolerance(tol2);
    std::size_t d = point_dimension(self);
    if (reference.space_dimension() != d)
        throw Error("cannot snap a mesh of space dimension " + std::to_string(d) +
                    " onto a reference mesh of space dimension " + std::to_string(reference.space_dimension()));
    if (d == 2)
        snap_dim_n<2>(self, reference, tol2);
    else
        snap_dim_n<3>(self, reference, tol2);
}

}  // namespace zentrel
