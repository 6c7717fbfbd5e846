#include "zentrel/tools/snap.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/point_rtree.hpp"
#include "zentrel/tools/scratch_array.hpp"

namespace zentrel {

namespace {

// Nodes per chunk of parallel snapping queries.
constexpr std::size_t kSnapGrain = std::size_t{1} << 14;

// The used nodes, checked against the coordinates (used_nodes lists numbers beyond them last).
std::vector<std::uint64_t> checked_used_nodes(const UMeshBase& mesh, const char* which) {
    std::vector<std::uint64_t> used = mesh.used_nodes();
    if (!used.empty() && used.back() >= mesh.num_nodes())
        throw Error(std::string("node ") + std::to_string(used.back()) + " used by an element of the " + which +
                    " is out of range: it has " + std::to_string(mesh.num_nodes()) + " nodes");
    return used;
}

// 2 or 3, or the failure of the space dimension.
std::size_t point_dimension(const UMeshBase& mesh) {
    std::size_t d = mesh.space_dimension();
    if (d == 1) throw Error("Point dimension too small - must be at least 2");
    if (d != 2 && d != 3) throw Error("Could not snap the mesh because of its dimension.");
    return d;
}

template <std::size_t N>
void snap_dim_n(UMeshBase& self, const UMeshBase& reference, double tol2) {
    std::vector<std::uint64_t> targets = checked_used_nodes(reference, "reference mesh");
    std::vector<std::uint64_t> moved = checked_used_nodes(self, "mesh");
    PointRTree<N> tree(reference.coords, targets);
    std::vector<std::uint64_t>().swap(targets);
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

template <std::size_t N>
IndirectIndex duplicates_dim_n(const UMeshBase& mesh, double tol2) {
    std::vector<std::uint64_t> used = checked_used_nodes(mesh, "mesh");
    if (mesh.space_dimension() != N)
        throw Error("expected " + std::to_string(N) + " coordinates per node, the mesh has " +
                    std::to_string(mesh.space_dimension()));
    PointRTree<N> tree(mesh.coords, used);
    // The used nodes as marks from here on, a bit each instead of a number each.
    std::vector<bool> is_used(mesh.num_nodes(), false);
    for (std::uint64_t v : used) is_used[v] = true;
    const std::size_t num_used = used.size();
    std::vector<std::uint64_t>().swap(used);  // `= {}` would keep the capacity
    // Groups hold each node at most once: the data never outgrows the used nodes.
    IndirectIndex groups(ArrayU64::uninit({0}), ArrayU64::uninit({0}));
    groups.data.reserve(num_used);
    std::vector<std::uint64_t> found, coincident;
    const double* c = mesh.coords.data();
    // A node claimed by a centre at exactly its own position would, as a centre, find nothing:
    // everything within tol2 of that position is gone. Such queries are skipped.
    std::vector<bool> spent(mesh.num_nodes(), false);
    for (std::uint64_t v = 0, j = 0; j < num_used; ++v) {
        if (!is_used[v]) continue;
        const std::uint64_t input = j++;
        if (spent[v]) continue;
        found.clear();
        coincident.clear();
        tree.remove_within(c + v * N, tol2, found, input, &coincident);
        for (std::uint64_t w : coincident) spent[w] = true;
        if (found.size() < 2) continue;
        std::sort(found.begin(), found.end());
        groups.push(found);
    }
    return groups;
}

template IndirectIndex duplicates_dim_n<2>(const UMeshBase&, double);
template IndirectIndex duplicates_dim_n<3>(const UMeshBase&, double);

void renumber_duplicates(UMeshBase& mesh, const IndirectIndex& groups) {
    if (groups.len() == 0) return;
    // Node -> first node of its group, as a flat table over the coordinates: one lookup per
    // connectivity entry. Group members are node numbers of this mesh (checked).
    const std::size_t n = mesh.num_nodes();
    ScratchArray<std::uint64_t> first = ScratchArray<std::uint64_t>::uninit(n);
    for (std::size_t v = 0; v < n; ++v) first[v] = v;
    for (std::size_t g = 0; g < groups.len(); ++g) {
        std::span<const std::uint64_t> members = groups.item(g);
        if (members.empty()) continue;
        for (std::uint64_t v : members) {
            if (v >= n)
                throw Error("group member " + std::to_string(v) + " is out of range: the mesh has " +
                            std::to_string(n) + " nodes");
            first[v] = members[0];
        }
    }
    // Polyhedron face separators are beyond every node number and stay as they are.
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

void NodeDuplicates::merge_nodes(UMeshBase& self, double tol2) {
    IndirectIndex groups =
        point_dimension(self) == 2 ? duplicates_dim_n<2>(self, tol2) : duplicates_dim_n<3>(self, tol2);
    renumber_duplicates(self, groups);
}

void NodeDuplicates::snap_on(UMeshBase& self, const UMeshBase& reference, double tol2) {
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
