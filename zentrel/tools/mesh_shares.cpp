/*
 * Cuts a mesh's elements into one share per destination and puts received shares back into one
 * mesh. Helpers here also renumber, extend and scan a mesh's nodes. split_mesh counting-sorts each
 * block's rows by destination, then numbers each share's nodes in ascending global id and rewrites
 * its connectivity in those share numbers. join_shares merges the sources' ascending id runs
 * through a heap, so equal ids become one node, and maps each source's share numbers through that
 * merge. PHED face separators pass through every renumbering unchanged. Any other connectivity
 * value at or beyond the node count is an Error, except in joins_unchanged, which answers false.
 */
#include "zentrel/tools/mesh_shares.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <queue>
#include <string>
#include <utility>

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/scratch_array.hpp"

namespace zentrel {

namespace {

// Above any share index or node number, so it marks a stamp or inverse-permutation slot as not yet
// written.
constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();

template <class T>
NdArray<T> gather_rows(const NdArray<T>& a, std::span<const std::uint64_t> rows) {
    Shape shape = a.shape();
    if (shape.empty()) throw Error("an element array has no axis");
    shape[0] = rows.size();
    const std::size_t w = a.row_size();
    NdArray<T> out = NdArray<T>::uninit(std::move(shape));
    T* o = out.data_mut();
    const T* in = a.data();
    for (std::uint64_t r : rows) {
        if (w) std::memcpy(o, in + r * w, w * sizeof(T));
        o += w;
    }
    return out;
}

// Exclusive prefix sums plus a final total: counts {2,0,3} give {0,2,2,5}, so item i's range is
// [s[i], s[i+1]).
std::vector<std::uint64_t> starts_of(const std::vector<std::uint64_t>& counts) {
    std::vector<std::uint64_t> s(counts.size() + 1, 0);
    std::partial_sum(counts.begin(), counts.end(), s.begin() + 1);
    return s;
}

}  // namespace

// Mirrors what the split and join reproduce. Strict ascent rules out repeated ids, which
// join_shares would merge, and out-of-order ids, which it would sort; split_mesh only carries
// nodes some element uses.
bool joins_unchanged(const UMeshBase& mesh, std::span<const std::uint64_t> node_ids) {
    const std::size_t n = mesh.num_nodes();
    if (node_ids.size() != n) return false;
    for (std::size_t i = 1; i < n; ++i)
        if (node_ids[i] <= node_ids[i - 1]) return false;
    ScratchArray<std::uint8_t> used = ScratchArray<std::uint8_t>::zeroed(n);
    std::size_t count = 0;
    for (const auto& [t, blk] : mesh.element_blocks) {
        const bool phed = t == ElementType::PHED;
        for (std::span<const std::uint64_t> nodes : blk.connectivity)
            for (std::uint64_t v : nodes) {
                if (phed && v == kFaceSeparator) continue;
                if (v >= n) return false;
                // count grows only on a node's first sighting, so count == n means every node is
                // listed at least once.
                count += used[v] == 0;
                used[v] = 1;
            }
    }
    return count == n;
}

// Everything is validated before any share is built. part is summed over all blocks and read block
// by block, with `at` walking through it.
MeshShares split_mesh(const UMeshBase& mesh, std::span<const std::uint64_t> node_ids,
                      std::span<const std::uint64_t> part, std::size_t nparts) {
    const std::size_t n = mesh.num_nodes(), d = mesh.space_dimension();
    if (node_ids.size() != n)
        throw Error("the mesh has " + std::to_string(n) + " nodes but " + std::to_string(node_ids.size()) +
                    " node ids");
    if (nparts == 0) throw Error("a mesh is cut into one share at least");
    std::size_t total = 0;
    for (const auto& [t, blk] : mesh.element_blocks) total += blk.len();
    if (part.size() != total)
        throw Error("the mesh has " + std::to_string(total) + " elements but " + std::to_string(part.size()) +
                    " destinations");
    for (std::uint64_t p : part)
        if (p >= nparts) throw Error("destination " + std::to_string(p) + " is not below " + std::to_string(nparts));

    MeshShares out;
    std::vector<const ElementBlockBase*> src;
    std::vector<std::vector<std::uint64_t>> row_start;
    std::size_t at = 0;
    for (const auto& [t, blk] : mesh.element_blocks) {
        // A counting sort of the rows by destination keeps each share's rows ascending.
        BlockShares b;
        b.type = t;
        b.counts.assign(nparts, 0);
        b.node_counts.assign(nparts, 0);
        const std::size_t len = blk.len();
        std::span<const std::uint64_t> p = part.subspan(at, len);
        at += len;
        for (std::uint64_t x : p) ++b.counts[x];
        std::vector<std::uint64_t> start = starts_of(b.counts);
        // Saved before the placement loop advances start, so row_start[b][r] to row_start[b][r+1]
        // stays share r's range within rows.
        row_start.push_back(start);
        b.rows = ArrayU64::uninit({len});
        std::uint64_t* rows = b.rows.data_mut();
        // With p = {1,0,1}: counts {1,2}, start {0,1,3}. Row 0 goes to 1, row 1 to 0, row 2 to 2,
        // giving rows {1,0,2}: share 0 is [0,1), share 1 is [1,3).
        for (std::size_t i = 0; i < len; ++i) rows[start[p[i]]++] = i;
        const bool poly = blk.connectivity.is_poly();
        const std::size_t entries =
            poly ? blk.connectivity.indirect().data.size() : blk.connectivity.regular_array().size();
        // Sized for the block's whole connectivity. Every entry is written once, share after
        // share, so the shares tile it without gaps.
        b.nodes = ArrayU64::uninit({entries});
        // Poly sizes are indexed like rows, in share order, not in the block's order.
        b.sizes = poly ? ArrayU64::uninit({len}) : ArrayU64::uninit({0});
        // Families and fields follow rows' order, so row k of each belongs to the same element as
        // rows[k].
        b.families = gather_rows(blk.families, b.rows.values());
        for (const auto& [name, f] : blk.fields) b.fields.emplace(name, gather_rows(f, b.rows.values()));
        src.push_back(&blk);
        out.blocks.push_back(std::move(b));
    }

    // Nodes in ascending id: the local order when the ids already ascend, else one sort.
    const bool ascending = std::is_sorted(node_ids.begin(), node_ids.end());
    std::vector<std::uint64_t> by_id;
    if (!ascending) {
        by_id.resize(n);
        std::iota(by_id.begin(), by_id.end(), std::uint64_t{0});
        // Stable, so equal ids keep their local order. This is the same tie-break id_less uses, so
        // the scan and the sorts below give one order.
        std::stable_sort(by_id.begin(), by_id.end(),
                         [&](std::uint64_t a, std::uint64_t b) { return node_ids[a] < node_ids[b]; });
    }
    auto id_less = [&](std::uint64_t a, std::uint64_t b) {
        return node_ids[a] != node_ids[b] ? node_ids[a] < node_ids[b] : a < b;
    };
    // stamp[v] == r means node v is already listed for share r. Since r only grows, stamps left by
    // earlier shares never need clearing.
    ScratchArray<std::uint64_t> stamp = ScratchArray<std::uint64_t>::uninit(n);
    std::fill_n(stamp.data(), n, kUnset);
    // A node's number within the share being built; read only for nodes of that share, after they
    // are written.
    ScratchArray<std::uint64_t> local = ScratchArray<std::uint64_t>::uninit(n);
    std::vector<std::uint64_t> used, ids;
    std::vector<double> xyz;
    ids.reserve(n);
    xyz.reserve(n * d);
    out.node_counts.assign(nparts, 0);
    // Each block's fill position in its nodes array; it carries over from one share to the next.
    std::vector<std::size_t> write(out.blocks.size(), 0);
    const double* coords = mesh.coords.data();
    // Shares are built in destination order. Each appends its ids and coordinates, so the combined
    // arrays end up grouped by destination.
    for (std::size_t r = 0; r < nparts; ++r) {
        used.clear();
        for (std::size_t b = 0; b < src.size(); ++b) {
            const ConnectivityBase& c = src[b]->connectivity;
            const bool phed = src[b]->cell_type == ElementType::PHED;
            const std::uint64_t* rows = out.blocks[b].rows.data();
            for (std::uint64_t k = row_start[b][r]; k < row_start[b][r + 1]; ++k)
                for (std::uint64_t v : c.nodes(rows[k])) {
                    if (phed && v == kFaceSeparator) continue;
                    // Checked here, so the renumbering pass below reads local[] only for nodes
                    // already known to be in range.
                    if (v >= n)
                        throw Error("element " + std::to_string(rows[k]) + " refers to node " + std::to_string(v) +
                                    " but the mesh has " + std::to_string(n) + " nodes");
                    if (stamp[v] != r) {
                        stamp[v] = r;
                        used.push_back(v);
                    }
                }
        }
        // A share holding much of the mesh is numbered by one pass over the nodes, a small one by
        // sorting its own nodes: either way no share costs more than its size or the node count.
        if (used.size() * 16 > n) {
            // With n = 1600, a share of 101 nodes takes this scan (1616 > 1600), while one of 100
            // is sorted. The scan visits nodes in id order and keeps the stamped ones.
            used.clear();
            for (std::size_t j = 0; j < n; ++j) {
                std::uint64_t v = ascending ? j : by_id[j];
                if (stamp[v] == r) used.push_back(v);
            }
        } else if (ascending) {
            std::sort(used.begin(), used.end());
        } else {
            std::sort(used.begin(), used.end(), id_less);
        }
        // Position in the id-ordered list is the share number, so share numbers ascend with global
        // id.
        for (std::size_t k = 0; k < used.size(); ++k) {
            local[used[k]] = k;
            ids.push_back(node_ids[used[k]]);
            xyz.insert(xyz.end(), coords + used[k] * d, coords + (used[k] + 1) * d);
        }
        out.node_counts[r] = used.size();
        for (std::size_t b = 0; b < src.size(); ++b) {
            BlockShares& sh = out.blocks[b];
            const ConnectivityBase& c = src[b]->connectivity;
            const bool phed = src[b]->cell_type == ElementType::PHED;
            std::uint64_t* dst = sh.nodes.data_mut();
            // Null for regular blocks. For poly blocks, sizes[k] is indexed by k, the element's
            // position in rows.
            std::uint64_t* sizes = sh.sizes.empty() ? nullptr : sh.sizes.data_mut();
            const std::uint64_t* rows = sh.rows.data();
            const std::size_t before = write[b];
            for (std::uint64_t k = row_start[b][r]; k < row_start[b][r + 1]; ++k) {
                std::span<const std::uint64_t> nodes = c.nodes(rows[k]);
                // Separators are copied as they are; every other entry becomes its node's share
                // number.
                for (std::uint64_t v : nodes) dst[write[b]++] = phed && v == kFaceSeparator ? v : local[v];
                if (sizes) sizes[k] = nodes.size();
            }
            // Entries this share added to the block, which is what a receiver needs to cut the
            // nodes array apart.
            sh.node_counts[r] = write[b] - before;
        }
    }
    out.node_ids = ArrayU64::vector(ids);
    out.coords = ArrayF64::from_values({ids.size(), d}, xyz);
    return out;
}

JoinedShares join_shares(const ArrayU64& node_ids, std::span<const std::uint64_t> node_counts, const ArrayF64& coords,
                         std::vector<BlockInput> blocks) {
    const std::size_t m = node_ids.size(), nsrc = node_counts.size();
    std::vector<std::uint64_t> first(node_counts.begin(), node_counts.end());
    // first[s] is source s's offset into node_ids and coords; the final entry must equal m.
    first = starts_of(first);
    if (first.back() != m)
        throw Error("the shares hold " + std::to_string(m) + " node ids but their counts add up to " +
                    std::to_string(first.back()));
    if (coords.ndim() != 2 || coords.extent(0) != m) throw Error("the shares' coordinates do not match their nodes");
    const std::size_t d = coords.extent(1);
    const std::uint64_t* id = node_ids.data();
    // Non-strict: equal ids inside one run are allowed and collapse to one node in the merge.
    for (std::size_t s = 0; s < nsrc; ++s)
        for (std::uint64_t i = first[s] + 1; i < first[s + 1]; ++i)
            if (id[i] < id[i - 1]) throw Error("the node ids of share " + std::to_string(s) + " do not ascend");

    // The sources' ascending runs merged, equal ids taking the first source's node.
    using Head = std::pair<std::uint64_t, std::size_t>;
    // Min-heap of (next id, source). Pair order breaks ties by source index, so among equal ids
    // the lowest source comes out first.
    std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
    std::vector<std::uint64_t> cursor(first.begin(), first.end() - 1);
    for (std::size_t s = 0; s < nsrc; ++s)
        if (first[s] < first[s + 1]) heads.emplace(id[first[s]], s);
    ScratchArray<std::uint64_t> where = ScratchArray<std::uint64_t>::uninit(m);
    std::vector<std::uint64_t> ids;
    std::vector<double> xyz;
    ids.reserve(m);
    xyz.reserve(m * d);
    const double* c = coords.data();
    while (!heads.empty()) {
        const std::size_t s = heads.top().second;
        heads.pop();
        // A source's run goes on while it stays below the other heads.
        std::uint64_t i = cursor[s];
        // Sources {3,5} and {3,4}: source 0 emits 3 and stops at 5, since (5,0) > (3,1). Source 1
        // maps its 3 onto that node and emits 4. Source 0 then emits 5 with no heads left, giving
        // {3,4,5}.
        for (; i < first[s + 1] && (heads.empty() || Head(id[i], s) < heads.top()); ++i) {
            // Only a new id appends a node, so a repeat from any source keeps the first holder's
            // coordinates.
            if (ids.empty() || ids.back() != id[i]) {
                ids.push_back(id[i]);
                xyz.insert(xyz.end(), c + i * d, c + (i + 1) * d);
            }
            where[i] = ids.size() - 1;
        }
        cursor[s] = i;
        // The rest of the run goes back into the heap, keyed by its next id.
        if (i < first[s + 1]) heads.emplace(id[i], s);
    }

    JoinedShares out;
    out.mesh = UMeshBase(ArrayF64::from_values({ids.size(), d}, xyz));
    for (BlockInput& in : blocks) {
        const std::string type(name_of(in.type));
        const bool poly = is_poly(in.type), phed = in.type == ElementType::PHED;
        if (in.counts.size() != nsrc) throw Error("the " + type + " shares do not come from every source");
        const std::uint64_t len = std::accumulate(in.counts.begin(), in.counts.end(), std::uint64_t{0});
        // Zero for poly blocks; regular rows take the type's node count.
        const std::size_t width = poly ? 0 : num_nodes(in.type).value_or(0);
        if (poly ? in.sizes.size() != len : in.nodes.size() != len * width)
            throw Error("the " + type + " shares' connectivity does not match their " + std::to_string(len) +
                        " elements");
        // Each entry is the end of its element's list, with no leading zero: sizes {3,4} give
        // {3,7}. The last end must equal the entry count.
        ArrayU64 offsets = ArrayU64::uninit({poly ? len : 0});
        std::uint64_t end = 0;
        for (std::uint64_t e = 0; e < (poly ? len : 0); ++e) offsets.data_mut()[e] = end += in.sizes.data()[e];
        if (poly && end != in.nodes.size()) throw Error("the " + type + " shares' sizes do not match their nodes");
        // Regular rows are written straight into the block's array, poly lists in place.
        ArrayU64 rows = ArrayU64::uninit({poly ? 0 : len, width});
        const std::uint64_t* nodes = in.nodes.data();
        std::uint64_t* dst = poly ? in.nodes.data_mut() : rows.data_mut();
        // Poly lists are rewritten in place. Each position k is read before it is overwritten.
        // Regular rows go into a fresh len by width array instead.
        if (poly) nodes = dst;
        std::uint64_t e = 0, k = 0;
        for (std::size_t s = 0; s < nsrc; ++s) {
            e += in.counts[s];
            // e counts the elements through source s, and stop is where their entries end. k
            // carries on across sources because the inputs are concatenated in source order.
            const std::uint64_t stop = poly ? (e ? offsets.data()[e - 1] : 0) : e * width;
            for (; k < stop; ++k) {
                const std::uint64_t v = nodes[k];
                if (phed && v == kFaceSeparator) {
                    dst[k] = v;
                    continue;
                }
                // v is a share number of source s, so it is bounded by that source's node count
                // and translated at first[s] + v.
                if (v >= node_counts[s])
                    throw Error("a " + type + " share refers to node " + std::to_string(v) + " of a share of " +
                                std::to_string(node_counts[s]) + " nodes");
                dst[k] = where[first[s] + v];
            }
        }
        // Families and field lengths are checked only after the connectivity has been translated.
        if (in.families.size() != len) throw Error("the " + type + " shares' families do not match their elements");
        for (const auto& [name, f] : in.fields)
            if (f.ndim() == 0 || f.extent(0) != len)
                throw Error("the field \"" + name + "\" of the " + type + " shares does not match their elements");
        ElementBlockBase b;
        if (poly) {
            // The poly block keeps the in.nodes buffer just rewritten.
            b = ElementBlockBase::new_poly(in.type, std::move(in.nodes), std::move(offsets));
            b.families = std::move(in.families);
            b.fields = std::move(in.fields);
        } else {
            b = ElementBlockBase::new_regular(in.type, std::move(rows), std::move(in.families), std::move(in.fields));
        }
        b.groups = std::move(in.groups);
        // Block types must be unique across the inputs.
        if (!out.mesh.element_blocks.emplace(in.type, std::move(b)).second)
            throw Error("there are two " + type + " blocks");
    }
    out.node_ids = ArrayU64::vector(ids);
    return out;
}

UMeshBase permute_nodes(const UMeshBase& mesh, std::span<const std::uint64_t> perm) {
    const std::size_t n = mesh.num_nodes();
    if (perm.size() != n)
        throw Error("a permutation of " + std::to_string(perm.size()) + " nodes for a mesh of " + std::to_string(n));
    // The inverse permutation: perm {2,0,1} gives new_of {1,2,0}, so an old entry 2 becomes 0.
    ScratchArray<std::uint64_t> new_of = ScratchArray<std::uint64_t>::uninit(n);
    std::fill_n(new_of.data(), n, kUnset);
    for (std::size_t k = 0; k < n; ++k) {
        if (perm[k] >= n)
            throw Error("the node order lists the node " + std::to_string(perm[k]) + ", beyond the mesh's " +
                        std::to_string(n) + " nodes");
        // n entries, each below n and none repeated, so every node is listed exactly once.
        if (new_of[perm[k]] != kUnset)
            throw Error("the node order lists the node " + std::to_string(perm[k]) + " twice");
        new_of[perm[k]] = k;
    }
    UMeshBase out = mesh.map_nodes(perm);
    for (const auto& [t, b] : mesh.element_blocks) {
        ElementBlockBase nb;
        nb.cell_type = t;
        nb.families = b.families;
        nb.fields = b.fields;
        nb.groups = b.groups;
        const bool regular = b.connectivity.is_regular();
        const ArrayU64& from = regular ? b.connectivity.regular_array() : b.connectivity.indirect().data;
        ArrayU64 to = ArrayU64::uninit(from.shape());
        const std::uint64_t* src = from.data();
        std::uint64_t* dst = to.data_mut();
        const bool phed = t == ElementType::PHED;
        std::atomic<bool> bad{false};
        // Chunks of 1<<16 entries each write their own indices. Out-of-range values are copied
        // through and only flagged, then reported after the loop; PHED separators are copied
        // without a flag.
        parallel_for(from.size(), std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint64_t v = src[i];
                if (v < n) {
                    dst[i] = new_of[v];
                } else {
                    dst[i] = v;
                    if (!(phed && v == kFaceSeparator)) bad.store(true, std::memory_order_relaxed);
                }
            }
        });
        if (bad)
            throw Error("the " + std::string(name_of(t)) + " block refers to a node beyond the mesh's " +
                        std::to_string(n) + " nodes");
        nb.connectivity = regular
                              ? ConnectivityBase::regular(std::move(to))
                              : ConnectivityBase::poly(IndirectIndex(std::move(to), b.connectivity.indirect().offsets));
        out.element_blocks.emplace(t, std::move(nb));
    }
    return out;
}

namespace {

// a's rows then b's, as one array of a's row shape.
template <class T>
NdArray<T> stacked(const NdArray<T>& a, const NdArray<T>& b) {
    // Callers make sure both arrays have the same row shape, since only the first extent is
    // adjusted here.
    Shape shape = a.shape();
    shape[0] += b.extent(0);
    NdArray<T> out = NdArray<T>::uninit(shape);
    if (a.size()) std::memcpy(out.data_mut(), a.data(), a.size() * sizeof(T));
    if (b.size()) std::memcpy(out.data_mut() + a.size(), b.data(), b.size() * sizeof(T));
    return out;
}

// NaN rows of a field's row shape, standing for elements from the side that lacks that field.
ArrayF64 unset_rows(std::size_t rows, const Shape& like) {
    Shape shape = like;
    shape[0] = rows;
    return ArrayF64::filled(shape, std::numeric_limits<double>::quiet_NaN());
}

// b's rows follow a's. Both must be regular or both poly, with regular rows of one width.
ElementBlockBase joined(const ElementBlockBase& a, ElementBlockBase b) {
    const std::string type(name_of(a.cell_type));
    ElementBlockBase out;
    out.cell_type = a.cell_type;
    if (a.connectivity.is_regular() != b.connectivity.is_regular())
        throw Error("the " + type + " blocks to join are not both regular or both poly");
    if (a.connectivity.is_regular()) {
        const ArrayU64 &x = a.connectivity.regular_array(), &y = b.connectivity.regular_array();
        if (x.ndim() != 2 || y.ndim() != 2 || x.extent(1) != y.extent(1))
            throw Error("the " + type + " blocks to join have rows of other widths");
        out.connectivity = ConnectivityBase::regular(stacked(x, y));
    } else {
        const IndirectIndex &x = a.connectivity.indirect(), &y = b.connectivity.indirect();
        ArrayU64 offsets = stacked(x.offsets, y.offsets);
        // b's list ends move past a's entries: a has 7 entries with ends {3,7}, b has ends {4},
        // giving {3,7,11}.
        const std::uint64_t shift = x.data.size();
        std::uint64_t* o = offsets.data_mut() + x.offsets.size();
        for (std::size_t i = 0; i < y.offsets.size(); ++i) o[i] += shift;
        out.connectivity = ConnectivityBase::poly(IndirectIndex(stacked(x.data, y.data), std::move(offsets)));
    }
    out.families = stacked(a.families, b.families);
    const std::size_t na = a.len(), nb = b.len();
    for (const auto& [name, f] : a.fields) {
        auto it = b.fields.find(name);
        // Row shapes are compared only when both blocks have the field; a one-sided field takes
        // its own shape for the NaN rows.
        if (it != b.fields.end() && !std::equal(f.shape().begin() + 1, f.shape().end(), it->second.shape().begin() + 1,
                                                it->second.shape().end()))
            throw Error("the field \"" + name + "\" of the " + type + " blocks to join has rows of other shapes");
        out.fields.emplace(name, stacked(f, it != b.fields.end() ? it->second : unset_rows(nb, f.shape())));
    }
    for (auto& [name, f] : b.fields)
        if (!a.fields.count(name)) out.fields.emplace(name, stacked(unset_rows(na, f.shape()), f));
    out.groups = a.groups;
    // Groups of one name unite their family sets.
    for (auto& [name, fams] : b.groups) out.groups[name].insert(fams.begin(), fams.end());
    return out;
}

}  // namespace

UMeshBase append_elements(const UMeshBase& mesh, const ArrayF64& coords, std::vector<ElementBlockBase> more) {
    // Zero when the mesh's coordinates are not 2-D.
    const std::size_t d = mesh.coords.ndim() == 2 ? mesh.coords.extent(1) : 0;
    // A mesh without nodes takes the appended ones' dimension.
    const bool none = mesh.num_nodes() == 0;
    if (coords.size() && !none && (coords.ndim() != 2 || coords.extent(1) != d))
        throw Error("the nodes to append have " + std::to_string(coords.ndim() == 2 ? coords.extent(1) : 0) +
                    " coordinates, the mesh's " + std::to_string(d));
    // No new nodes keeps the mesh's coordinates, and a mesh without nodes takes the new ones.
    // Otherwise the new rows are stacked after the old.
    UMeshBase out(coords.size() ? (none ? coords : stacked(mesh.coords, coords)) : mesh.coords);
    const std::size_t n = out.num_nodes();
    for (const auto& [t, b] : mesh.element_blocks) out.element_blocks.emplace(t, b);
    // Node numbers are checked against n, which includes the appended nodes. A later block of a
    // type joins the result of earlier ones, so several of one type chain.
    for (ElementBlockBase& b : more) {
        for (std::uint64_t v : b.connectivity.is_regular() ? b.connectivity.regular_array().values()
                                                           : b.connectivity.indirect().data.values())
            if (v >= n && !(b.cell_type == ElementType::PHED && v == kFaceSeparator))
                throw Error("an appended " + std::string(name_of(b.cell_type)) + " element refers to node " +
                            std::to_string(v) + " but the mesh has " + std::to_string(n) + " nodes");
        auto it = out.element_blocks.find(b.cell_type);
        if (it == out.element_blocks.end())
            out.element_blocks.emplace(b.cell_type, std::move(b));
        else
            it->second = joined(it->second, std::move(b));
    }
    return out;
}

// Checks every element it reads: a row to skip beyond its block, or a node number beyond the mesh,
// is an Error.
ArrayU64 used_nodes(const UMeshBase& mesh, const std::map<ElementType, ArrayU64>& skip) {
    const std::size_t n = mesh.num_nodes();
    ArrayU64 used = ArrayU64::zeros({n});
    std::uint64_t* mark = used.data_mut();
    for (const auto& [t, b] : mesh.element_blocks) {
        const std::size_t len = b.len();
        std::vector<std::uint8_t> skipped;
        // A type absent from skip, or with an empty list, leaves skipped empty, which reads as
        // skipping nothing.
        if (auto it = skip.find(t); it != skip.end() && it->second.size()) {
            skipped.assign(len, 0);
            for (std::uint64_t r : it->second.values()) {
                if (r >= len)
                    throw Error("the " + std::string(name_of(t)) + " row " + std::to_string(r) +
                                " to leave out is beyond its " + std::to_string(len) + " elements");
                // A row listed twice is simply marked twice.
                skipped[r] = 1;
            }
        }
        const bool phed = t == ElementType::PHED;
        for (std::size_t e = 0; e < len; ++e) {
            if (!skipped.empty() && skipped[e]) continue;
            for (std::uint64_t v : b.connectivity.nodes(e)) {
                if (v < n) {
                    mark[v] = 1;
                } else if (!(phed && v == kFaceSeparator)) {
                    throw Error("a " + std::string(name_of(t)) + " element refers to node " + std::to_string(v) +
                                " but the mesh has " + std::to_string(n) + " nodes");
                }
            }
        }
    }
    return used;
}

}  // namespace zentrel
