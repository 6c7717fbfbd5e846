/*
 * Reads a .pvtu index and each of its .vtu pieces, and merges them into one mesh. read_pvtu
 * resolves every piece path first, then reads each piece with the side arrays from
 * pvtu_side_request. piece_from_vtu lifts the global ids and ghost marks off the mesh into a
 * MeshPiece. merge_pieces marks which cells and points each piece keeps, and merges points by
 * global node id or concatenates them when there are none. It then copies node fields and builds
 * one block per element type with merge_block, which removes duplicate cells by global cell id.
 * Each PieceView's node_map, filled by the node merge, renumbers node fields and connectivity.
 */
#include "zentrel/io/vtk_io/pvtu_reader.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "zentrel/io/file_access.hpp"
#include "zentrel/io/vtk_io/vtk_cells.hpp"
#include "zentrel/mesh/connectivity.hpp"

namespace zentrel::io {

namespace {

// Marks, in node_map, a piece's point that is not in the merged mesh.
constexpr std::uint64_t kDropped = std::numeric_limits<std::uint64_t>::max();

std::string piece_name(std::size_t p) { return "piece " + std::to_string(p); }

// What one piece contributes, in its own numbering.
struct PieceView {
    const UMeshBase* mesh = nullptr;
    // Null when the piece has no global node ids.
    const ArrayU64* node_ids = nullptr;
    std::array<const ArrayU64*, kNumElementTypes> cell_id{};  // per block, when cell ids
    // Per type code, 1 for each cell of that block not marked as a duplicate ghost.
    std::array<std::vector<std::uint8_t>, kNumElementTypes> kept;
    std::vector<std::uint64_t> node_map;  // local -> merged, kDropped
};

// Calls f(node) on every node number of the block (a polyhedron's face separators are none).
template <class F>
void for_each_node(const ElementBlockBase& b, std::size_t i, F&& f) {
    for (std::uint64_t n : b.connectivity.nodes(i))
        if (b.cell_type != ElementType::PHED || n != kFaceSeparator) f(n);
}

// Which of the piece's points stay: those of a kept cell, and the free points it owns.
std::vector<std::uint8_t> kept_points(const PieceView& v, const MeshPiece& piece, std::size_t p) {
    const UMeshBase& m = piece.mesh;
    std::size_t n = m.num_nodes();
    // 0: no cell, 1: only ghost cells, 2: a kept cell
    std::vector<std::uint8_t> use(n, 0);
    // use keeps the strongest mark over all cells touching a node, so a node shared by a ghost
    // cell and a kept cell ends at 2.
    for (const auto& [t, b] : m.element_blocks) {
        const auto& kept = v.kept[code_of(t)];
        for (std::size_t i = 0; i < b.len(); ++i) {
            std::uint8_t u = kept[i] ? 2 : 1;
            for_each_node(b, i, [&](std::uint64_t node) {
                // Node numbers are range-checked here, before merge_block indexes node_map with
                // them.
                if (node >= n)
                    throw Error(piece_name(p) + ": a " + std::string(name_of(t)) + " cell refers to node " +
                                std::to_string(node) + " of " + std::to_string(n));
                use[node] = std::max(use[node], u);
            });
        }
    }
    const ArrayU64* ghosts = piece.node_ghosts ? &*piece.node_ghosts : nullptr;
    std::vector<std::uint8_t> keep(n);
    // Kept: points of a kept cell, and points used by no cell unless they carry the
    // duplicate-point mark. Points used only by ghost cells (use 1) are dropped.
    for (std::size_t k = 0; k < n; ++k)
        keep[k] = use[k] == 2 || (use[k] == 0 && !(ghosts && ((*ghosts)[k] & kDuplicatePoint)));
    return keep;
}

// Ids are dense when they number at most about twice the entries: a table indexed by id then
// replaces the sort (the usual case: ids count the nodes or cells of the whole mesh).
bool dense(std::uint64_t max_id, std::size_t entries) {
    // For example, 1000 entries allow ids below 2 × 1000 + 1024 = 3024; a table of max_id + 1
    // slots then stays within a small multiple of the entries.
    return max_id < 2 * static_cast<std::uint64_t>(entries) + 1024;
}

// The first piece's point speaks for each id; later ones must lie at the same place.
bool merge_nodes_by_table(std::vector<PieceView>& views, const std::vector<std::vector<std::uint8_t>>& keep,
                          std::size_t dim, ArrayF64& coords) {
    // Returns false, leaving coords and node_map untouched, when no point is kept or the ids are
    // too sparse; merge_nodes_by_id then sorts instead.
    std::size_t total = 0;
    std::uint64_t max_id = 0;
    for (std::size_t p = 0; p < views.size(); ++p)
        for (std::size_t k = 0; k < keep[p].size(); ++k)
            if (keep[p][k]) {
                ++total;
                max_id = std::max(max_id, (*views[p].node_ids)[k]);
            }
    if (total == 0 || !dense(max_id, total)) return false;
    // first_piece records which piece first gave each id, and at buffers that piece's coordinates,
    // indexed by id.
    constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> first_piece(max_id + 1, kUnseen);
    std::vector<double> at(static_cast<std::size_t>(max_id + 1) * dim);
    for (std::size_t p = 0; p < views.size(); ++p) {
        const double* src = views[p].mesh->coords.data();
        for (std::size_t k = 0; k < keep[p].size(); ++k) {
            if (!keep[p][k]) continue;
            std::uint64_t id = (*views[p].node_ids)[k];
            double* slot = at.data() + id * dim;
            // Repeats are compared bitwise with memcmp, so 0.0 and -0.0 differ.
            if (first_piece[id] == kUnseen) {
                first_piece[id] = static_cast<std::uint32_t>(p);
                std::copy(src + k * dim, src + (k + 1) * dim, slot);
            } else if (std::memcmp(src + k * dim, slot, dim * sizeof(double)) != 0) {
                throw Error("the node of global id " + std::to_string(id) + " lies at different coordinates in " +
                            piece_name(first_piece[id]) + " and " + piece_name(p));
            }
        }
    }
    // Merged numbers follow ascending id and skip ids no piece kept; for example, ids {7, 2, 7}
    // give 2→0 and 7→1.
    std::vector<std::uint64_t> merged_of(max_id + 1);
    std::size_t distinct = 0;
    for (std::uint64_t id = 0; id <= max_id; ++id)
        if (first_piece[id] != kUnseen) merged_of[id] = distinct++;
    coords = ArrayF64::uninit({distinct, dim});
    double* out = coords.data_mut();
    for (std::uint64_t id = 0; id <= max_id; ++id)
        if (first_piece[id] != kUnseen)
            std::copy(at.data() + id * dim, at.data() + (id + 1) * dim, out + merged_of[id] * dim);
    // Every kept point gets its merged number; dropped points stay kDropped.
    for (std::size_t p = 0; p < views.size(); ++p)
        for (std::size_t k = 0; k < keep[p].size(); ++k)
            if (keep[p][k]) views[p].node_map[k] = merged_of[(*views[p].node_ids)[k]];
    return true;
}

// A node or an element of one piece, by its global id.
struct PieceItem {
    std::uint64_t id;
    std::uint32_t piece;
    std::uint64_t local;
};

void merge_nodes_by_id(std::vector<PieceView>& views, const std::vector<std::vector<std::uint8_t>>& keep,
                       std::size_t dim, ArrayF64& coords) {
    // For sparse ids, falls back to a stable sort of (id, piece, local) triples. The numbering
    // matches the table path: ascending id, with the first piece's coordinates.
    if (merge_nodes_by_table(views, keep, dim, coords)) return;
    std::vector<PieceItem> all;
    std::size_t total = 0;
    for (const auto& k : keep) total += static_cast<std::size_t>(std::count(k.begin(), k.end(), 1));
    all.reserve(total);
    for (std::size_t p = 0; p < views.size(); ++p)
        for (std::size_t k = 0; k < keep[p].size(); ++k)
            if (keep[p][k]) all.push_back({(*views[p].node_ids)[k], static_cast<std::uint32_t>(p), k});
    // Ties in piece order, so the first piece's point speaks for the node.
    std::stable_sort(all.begin(), all.end(), [](const PieceItem& a, const PieceItem& b) { return a.id < b.id; });
    std::size_t distinct = 0;
    // Counts the distinct ids in the sorted list to size coords.
    for (std::size_t i = 0; i < all.size(); ++i) distinct += i == 0 || all[i].id != all[i - 1].id;
    coords = ArrayF64::uninit({distinct, dim});
    double* out = coords.data_mut();
    std::size_t merged = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const PieceItem& e = all[i];
        const double* src = views[e.piece].mesh->coords.data() + e.local * dim;
        if (i == 0 || e.id != all[i - 1].id) {
            std::copy(src, src + dim, out + merged * dim);
            ++merged;
        } else if (std::memcmp(src, out + (merged - 1) * dim, dim * sizeof(double)) != 0) {
            throw Error("the node of global id " + std::to_string(e.id) + " lies at different coordinates in " +
                        piece_name(all[i - 1].piece) + " and " + piece_name(e.piece));
        }
        // The first and every repeated instance map to the same merged node.
        views[e.piece].node_map[e.local] = merged - 1;
    }
}

void merge_nodes_in_order(std::vector<PieceView>& views, const std::vector<std::vector<std::uint8_t>>& keep,
                          std::size_t dim, ArrayF64& coords) {
    // Without global ids nothing is shared: kept points are concatenated piece by piece, so a
    // point on the boundary of two pieces appears twice.
    std::size_t total = 0;
    for (const auto& k : keep) total += static_cast<std::size_t>(std::count(k.begin(), k.end(), 1));
    coords = ArrayF64::uninit({total, dim});
    double* out = coords.data_mut();
    std::size_t merged = 0;
    for (std::size_t p = 0; p < views.size(); ++p) {
        const double* src = views[p].mesh->coords.data();
        for (std::size_t k = 0; k < keep[p].size(); ++k)
            if (keep[p][k]) {
                std::copy(src + k * dim, src + (k + 1) * dim, out + merged * dim);
                views[p].node_map[k] = merged++;
            }
    }
}

// Node fields of the merged mesh: each merged node takes the values of the first piece that
// keeps it, as its coordinates do; a later piece must hold the same values (bit for bit, as the
// coordinates). Every piece must carry the same fields, of one shape per node.
void merge_node_fields(const std::vector<PieceView>& views, const std::vector<MeshPiece>& pieces, UMeshBase& mesh) {
    // Checks, against piece 0, that each piece has exactly the same node field names with the same
    // row sizes, before writing anything.
    if (pieces.empty()) return;
    const FieldMap& first = pieces[0].mesh.node_fields();
    for (std::size_t p = 1; p < pieces.size(); ++p) {
        const FieldMap& mine = pieces[p].mesh.node_fields();
        for (const auto& [name, a] : mine)
            if (!first.count(name)) throw Error(piece_name(p) + " has the node field \"" + name + "\", piece 0 not");
        for (const auto& [name, a] : first) {
            auto it = mine.find(name);
            if (it == mine.end()) throw Error("piece 0 has the node field \"" + name + "\", " + piece_name(p) + " not");
            if (it->second.row_size() != a.row_size())
                throw Error("the node field \"" + name + "\" has " + std::to_string(a.row_size()) +
                            " components in piece 0 and " + std::to_string(it->second.row_size()) + " in " +
                            piece_name(p));
        }
    }
    const std::size_t n = mesh.num_nodes();
    for (const auto& [name, a] : first) {
        // The shape keeps piece 0's trailing axes, with the first axis set to the merged node
        // count.
        Shape shape = a.shape();
        shape[0] = n;
        const std::size_t w = a.row_size();
        ArrayF64 out = ArrayF64::uninit(std::move(shape));
        constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> from(n, kUnset);  // the piece whose values a node took
        double* dst = out.data_mut();
        // Walks the pieces in order, so the first piece keeping a node fills its values.
        for (std::size_t p = 0; p < views.size(); ++p) {
            const double* src = pieces[p].mesh.find_node_field(name)->data();
            const std::vector<std::uint64_t>& map = views[p].node_map;
            for (std::size_t k = 0; k < map.size(); ++k) {
                const std::uint64_t m = map[k];
                if (m == kDropped) continue;
                if (from[m] == kUnset) {
                    from[m] = static_cast<std::uint32_t>(p);
                    std::copy(src + k * w, src + (k + 1) * w, dst + m * w);
                } else if (w && std::memcmp(src + k * w, dst + m * w, w * sizeof(double)) != 0) {
                    const std::uint64_t id = views[p].node_ids ? (*views[p].node_ids)[k] : m;
                    throw Error("the node of global id " + std::to_string(id) +
                                " has other values of the node field \"" + name + "\" in " + piece_name(p) +
                                " than in " + piece_name(from[m]));
                }
            }
        }
        mesh.add_node_field(name, std::move(out));
    }
}

// The merged block of one element type.
ElementBlockBase merge_block(ElementType t, const std::vector<PieceView>& views, bool by_id) {
    // Collects each piece's kept cells of type t as (id, piece, local). Without cell ids every id
    // is 0 and nothing is sorted, so cells stay in piece order.
    std::vector<PieceItem> refs;
    std::size_t entries = 0;
    for (std::size_t p = 0; p < views.size(); ++p) {
        const ElementBlockBase* b = views[p].mesh->find_block(t);
        if (!b) continue;
        const auto& kept = views[p].kept[code_of(t)];
        for (std::size_t i = 0; i < b->len(); ++i)
            if (kept[i])
                refs.push_back({by_id ? (*views[p].cell_id[code_of(t)])[i] : 0, static_cast<std::uint32_t>(p), i});
    }
    std::uint64_t max_id = 0;
    for (const PieceItem& r : refs) max_id = std::max(max_id, r.id);
    // Counting sort by id. count[id+1] first counts, then its prefix sum gives the start of each
    // id's bucket, and placing refs in their original order keeps piece order within an id. For
    // example, ids 3, 1, 3 end ordered 1, 3, 3, with the first 3 still first.
    if (by_id && !refs.empty() && dense(max_id, refs.size())) {
        // Bucketed by id, the first piece's instance first: the order the stable sort gives.
        std::vector<std::uint64_t> count(max_id + 2, 0);
        for (const PieceItem& r : refs) ++count[r.id + 1];
        for (std::uint64_t id = 0; id <= max_id; ++id) count[id + 1] += count[id];
        std::vector<PieceItem> sorted(refs.size());
        for (const PieceItem& r : refs) sorted[count[r.id]++] = r;
        refs.swap(sorted);
    } else if (by_id) {
        std::stable_sort(refs.begin(), refs.end(), [](const PieceItem& a, const PieceItem& b) { return a.id < b.id; });
    }

    // Each piece's block looked up once, not per cell.
    std::vector<const ElementBlockBase*> blocks(views.size());
    for (std::size_t p = 0; p < views.size(); ++p) blocks[p] = views[p].mesh->find_block(t);
    auto nodes_of = [&](const PieceItem& r) { return blocks[r.piece]->connectivity.nodes(r.local); };
    // Renumbers a piece-local node into the merged mesh, leaving polyhedron face separators as
    // they are.
    auto mapped = [&](const PieceItem& r, std::uint64_t n) {
        return t == ElementType::PHED && n == kFaceSeparator ? n : views[r.piece].node_map[n];
    };
    // A cell held by several pieces counts once; they must agree on its nodes.
    std::vector<PieceItem> cells;
    cells.reserve(refs.size());
    for (const PieceItem& r : refs) {
        // Refs are ordered by id, so repeats of a cell are adjacent. Each repeat is compared,
        // position by position after renumbering, with the first instance kept, then skipped.
        if (by_id && !cells.empty() && cells.back().id == r.id) {
            auto a = nodes_of(cells.back()), b = nodes_of(r);
            bool same = a.size() == b.size();
            for (std::size_t k = 0; same && k < a.size(); ++k) same = mapped(cells.back(), a[k]) == mapped(r, b[k]);
            if (!same)
                throw Error("the " + std::string(name_of(t)) + " cell of global id " + std::to_string(r.id) +
                            " has different nodes in " + piece_name(cells.back().piece) + " and " +
                            piece_name(r.piece));
            continue;
        }
        cells.push_back(r);
        // entries totals the kept cells' node lists, separators included, to size the poly data.
        entries += nodes_of(r).size();
    }

    ElementBlockBase out;
    const std::size_t n = cells.size();
    ArrayU64 families = ArrayU64::uninit({n});
    // Poly types store a flat node list with offsets holding each cell's end; for example, cells
    // of 3 and 4 nodes give offsets 3, 7.
    if (is_poly(t)) {
        ArrayU64 data = ArrayU64::uninit({entries}), offsets = ArrayU64::uninit({n});
        std::uint64_t* d = data.data_mut();
        std::size_t filled = 0;
        for (std::size_t c = 0; c < n; ++c) {
            for (std::uint64_t node : nodes_of(cells[c])) d[filled++] = mapped(cells[c], node);
            offsets.data_mut()[c] = filled;
        }
        out = ElementBlockBase::new_poly(t, std::move(data), std::move(offsets));
    } else {
        // Regular types have a fixed node count, and a piece cell of another length is refused.
        std::size_t w = *num_nodes(t);
        ArrayU64 data = ArrayU64::uninit({n, w});
        std::uint64_t* d = data.data_mut();
        for (std::size_t c = 0; c < n; ++c) {
            auto nodes = nodes_of(cells[c]);
            if (nodes.size() != w)
                throw Error(piece_name(cells[c].piece) + ": a " + std::string(name_of(t)) + " of the wrong size");
            for (std::size_t k = 0; k < w; ++k) d[c * w + k] = mapped(cells[c], nodes[k]);
        }
        out = ElementBlockBase::new_regular(t, std::move(data));
    }
    // Each cell takes its family from the piece instance kept in cells.
    for (std::size_t c = 0; c < n; ++c) families.data_mut()[c] = blocks[cells[c].piece]->families[cells[c].local];
    out.families = std::move(families);

    // Groups name families, which every piece shares: their union.
    for (const PieceView& v : views)
        if (const ElementBlockBase* b = v.mesh->find_block(t))
            for (const auto& [name, families] : b->groups) out.groups[name].insert(families.begin(), families.end());

    // Fields: the union over the pieces, one shape per name.
    std::map<std::string, Shape> shapes;
    for (const PieceView& v : views)
        if (const ElementBlockBase* b = v.mesh->find_block(t))
            for (const auto& [name, a] : b->fields) {
                // Ghost marks and global cell ids are not merged as fields.
                if (name == kGhostType || name == kGlobalCellIds) continue;
                Shape s = a.shape();
                // Shapes are compared with the first axis set to the merged count, so only the
                // per-cell layout must agree.
                s[0] = n;
                auto [it, fresh] = shapes.emplace(name, s);
                if (!fresh && it->second != s)
                    throw Error("the field \"" + name + "\" of the " + std::string(name_of(t)) +
                                " cells has different shapes in different pieces");
            }
    for (const auto& [name, shape] : shapes) {
        ArrayF64 values = ArrayF64::uninit(shape);
        // row is the number of values per cell; it is zero when there are no cells.
        std::size_t row = n ? values.size() / n : 0;
        double* dst = values.data_mut();
        std::vector<const double*> src(views.size(), nullptr);
        for (std::size_t p = 0; p < views.size(); ++p)
            if (blocks[p])
                if (auto it = blocks[p]->fields.find(name); it != blocks[p]->fields.end()) src[p] = it->second.data();
        for (std::size_t c = 0; c < n; ++c) {
            const double* from = src[cells[c].piece];
            // A piece without this field gives NaN to its cells, the same padding
            // append_cell_field writes.
            if (!from)
                std::fill(dst + c * row, dst + (c + 1) * row, std::numeric_limits<double>::quiet_NaN());
            else
                std::copy(from + cells[c].local * row, from + (cells[c].local + 1) * row, dst + c * row);
        }
        out.fields.emplace(name, std::move(values));
    }
    return out;
}

}  // namespace

VtuSideArrays pvtu_side_request() {
    VtuSideArrays side;
    // operator[] inserts empty entries under these names; piece_from_vtu later finds each one
    // either filled or still empty.
    side.point[kGlobalNodeIds];
    side.point[kGhostType];
    side.cell[kGlobalCellIds];
    side.cell[kGhostType];
    return side;
}

MeshPiece piece_from_vtu(UMeshBase mesh, const VtuSideArrays& side) {
    MeshPiece piece;
    auto take = [](const auto& m, const char* name) -> const ArrayU64* {
        auto it = m.find(name);
        return it != m.end() && it->second ? &*it->second : nullptr;
    };
    // Our names first, then the arrays the GlobalIds attributes name (VTK's own writers).
    if (const ArrayU64* a = take(side.point, kGlobalNodeIds))
        piece.node_ids = *a;
    else if (side.point_ids)
        piece.node_ids = *side.point_ids;
    if (const ArrayU64* a = take(side.point, kGhostType)) piece.node_ghosts = *a;
    // Falls back to the array named by the cell GlobalIds attribute, remembering its name so it
    // can be erased from the fields.
    const ArrayU64* ids = take(side.cell, kGlobalCellIds);
    std::string ids_name = kGlobalCellIds;
    if (!ids && side.cell_ids) {
        ids = &*side.cell_ids;
        ids_name = side.cell_ids_name;
    }
    const ArrayU64* ghosts = take(side.cell, kGhostType);
    const CellColumn& types = side.cell_types;
    std::size_t total = 0;
    for (const auto& [t, b] : mesh.element_blocks) total += b.len();
    // Every cell of the file needs a type, which decides the block that receives its id and ghost
    // mark.
    if (types.size() != total)
        throw Error("there are " + std::to_string(types.size()) + " cell types for " + std::to_string(total) +
                    " cells");
    if (ids || ghosts) {
        // Reverse table from VTK cell type code to element type; codes without an element type
        // stay empty.
        std::array<std::optional<ElementType>, 256> of_code{};
        for (ElementType t : kAllElementTypes)
            if (auto c = vtk_cell_type(t)) of_code[*c] = t;
        std::array<std::uint64_t*, kNumElementTypes> id_out{}, ghost_out{};
        for (const auto& [t, b] : mesh.element_blocks) {
            if (ids)
                id_out[code_of(t)] = piece.cell_ids.emplace(t, ArrayU64::uninit({b.len()})).first->second.data_mut();
            if (ghosts)
                ghost_out[code_of(t)] =
                    piece.cell_ghosts.emplace(t, ArrayU64::uninit({b.len()})).first->second.data_mut();
        }
        std::array<std::size_t, kNumElementTypes> next{};
        // The i-th cell of a type in the file is taken as the i-th element of that type's block.
        for (std::size_t j = 0; j < types.size(); ++j) {
            std::uint64_t code = types[j];
            std::optional<ElementType> t = code < 256 ? of_code[code] : std::nullopt;
            const ElementBlockBase* b = t ? mesh.find_block(*t) : nullptr;
            std::size_t i = t ? next[code_of(*t)]++ : 0;
            // Refuses an unknown code, a type with no block, or more cells of a type than its
            // block holds.
            if (!b || i >= b->len()) throw Error("cell " + std::to_string(j) + " has no block");
            if (ids) id_out[code_of(*t)][i] = (*ids)[j];
            if (ghosts) ghost_out[code_of(*t)][i] = (*ghosts)[j];
        }
    }
    // The ids and marks travel beside the mesh, not as fields of it.
    for (auto& [t, b] : mesh.element_blocks) {
        if (ids) b.fields.erase(ids_name);
        if (ghosts) b.fields.erase(kGhostType);
    }
    piece.mesh = std::move(mesh);
    return piece;
}

UMeshBase merge_pieces(const std::vector<MeshPiece>& pieces) {
    // Global ids are all or nothing: once any piece has node (or cell) ids, every piece with nodes
    // (or with cells of a type) must have them.
    std::vector<PieceView> views(pieces.size());
    bool any_node_ids = false, any_cell_ids = false;
    for (const MeshPiece& piece : pieces) {
        any_node_ids |= piece.node_ids.has_value();
        any_cell_ids |= !piece.cell_ids.empty();
    }
    // An empty piece list gives a 3-dimensional mesh with no nodes and no blocks.
    std::size_t dim = pieces.empty() ? 3 : pieces[0].mesh.space_dimension();
    std::vector<std::vector<std::uint8_t>> keep(pieces.size());
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        PieceView& v = views[p];
        const MeshPiece& piece = pieces[p];
        const UMeshBase& m = piece.mesh;
        v.mesh = &m;
        if (m.coords.ndim() != 2 || m.space_dimension() != dim)
            throw Error(piece_name(p) + " has another space dimension");
        auto check_len = [&](const ArrayU64& a, std::size_t n, const std::string& what) {
            if (a.size() != n)
                throw Error(piece_name(p) + ": " + what + " holds " + std::to_string(a.size()) + " values for " +
                            std::to_string(n));
        };
        if (piece.node_ids) check_len(*piece.node_ids, m.num_nodes(), "the node ids");
        if (piece.node_ghosts) check_len(*piece.node_ghosts, m.num_nodes(), "the node ghost marks");
        if (any_node_ids && !piece.node_ids && m.num_nodes())
            throw Error(piece_name(p) + " has no global node ids while other pieces have them");
        v.node_ids = piece.node_ids ? &*piece.node_ids : nullptr;
        for (const auto& [t, b] : m.element_blocks) {
            auto& kept = v.kept[code_of(t)];
            kept.assign(b.len(), 1);
            if (auto it = piece.cell_ghosts.find(t); it != piece.cell_ghosts.end()) {
                check_len(it->second, b.len(), "the " + std::string(name_of(t)) + " ghost marks");
                // A cell marked as a duplicate ghost is not kept.
                for (std::size_t i = 0; i < b.len(); ++i) kept[i] = !(it->second[i] & kDuplicateCell);
            }
            if (auto it = piece.cell_ids.find(t); it != piece.cell_ids.end()) {
                check_len(it->second, b.len(), "the " + std::string(name_of(t)) + " cell ids");
                v.cell_id[code_of(t)] = &it->second;
            } else if (any_cell_ids && b.len()) {
                throw Error(piece_name(p) + " has no global " + std::string(name_of(t)) +
                            " cell ids while other pieces have cell ids");
            }
        }
        // Must come after the kept marks above, which kept_points reads.
        keep[p] = kept_points(v, piece, p);
        v.node_map.assign(m.num_nodes(), kDropped);
    }
    ArrayF64 coords;
    if (any_node_ids)
        merge_nodes_by_id(views, keep, dim, coords);
    else
        merge_nodes_in_order(views, keep, dim, coords);

    UMeshBase mesh(std::move(coords));
    // Node fields need the node_map filled by the node merge, so they come after it.
    merge_node_fields(views, pieces, mesh);
    // std::set adds the merged blocks in ascending type order.
    std::set<ElementType> types;
    for (const MeshPiece& piece : pieces)
        for (const auto& [t, b] : piece.mesh.element_blocks) types.insert(t);
    for (ElementType t : types) mesh.add_block(merge_block(t, views, any_cell_ids));
    return mesh;
}

namespace {

// Whether a relative path climbs out of the folder it starts from, read as written: "a/../b"
// stays, "a/../../b" leaves.
bool climbs_out(std::string_view rel) {
    // Tracks depth over '/'-separated parts, skipping empty and "." parts. For example,
    // "a/../../b" goes a→1, ..→0, then a ".." at depth 0 returns true.
    std::size_t depth = 0;
    while (!rel.empty()) {
        std::size_t slash = rel.find('/');
        std::string_view part = rel.substr(0, slash);
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            ++depth;
        } else if (depth == 0) {
            return true;
        } else {
            --depth;
        }
    }
    return false;
}

}  // namespace

// A relative source resolves against the index's folder: index "dir/x.pvtu" with source "p/0.vtu"
// gives "dir/p/0.vtu", and an index without '/' leaves the source unchanged.
std::string piece_path(const std::string& index_path, const std::string& source, bool allow_outside) {
    if (source.empty()) throw Error("a piece of the .pvtu index has no Source");
    if (source.find('\0') != std::string::npos)
        throw Error("piece \"" + source.substr(0, source.find('\0')) + "...\": the path contains a NUL character");
    bool absolute = source[0] == '/';
    if (!allow_outside && (absolute || climbs_out(source)))
        throw Error("piece \"" + source + "\": the path leads out of the folder of the .pvtu index (" +
                    (absolute ? "an absolute path" : "through \"..\"") +
                    "); only zentra.dist.read(..., allow_outside=True) reads pieces from elsewhere");
    if (absolute) return source;
    std::size_t slash = index_path.rfind('/');
    return (slash == std::string::npos ? std::string() : index_path.substr(0, slash + 1)) + source;
}

UMeshBase read_pvtu(const std::string& path) {
    FileBytes index = read_file(path);
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(index.view, index.size, pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) throw Error(std::string("invalid XML in the .pvtu index: ") + parsed.description());
    pugi::xml_node file = doc.child("VTKFile");
    if (!file) throw Error("not a VTK XML file: missing the VTKFile element");
    if (std::string_view kind = file.attribute("type").value(); kind != "PUnstructuredGrid")
        throw Error("Wrong vtk data type: " + (kind.empty() ? std::string("none named") : std::string(kind)));
    pugi::xml_node grid = file.child("PUnstructuredGrid");
    if (!grid) throw Error("the .pvtu index has no PUnstructuredGrid element");
    // Every piece is named before any is read: a refused one costs no reading.
    std::vector<std::pair<std::string, std::string>> sources;
    for (pugi::xml_node piece : grid.children("Piece")) {
        std::string source = piece.attribute("Source").value();
        sources.emplace_back(source, piece_path(path, source, false));
    }
    // The limit holds for the collection as a whole.
    ReadBudget budget;
    std::vector<MeshPiece> pieces;
    // Each piece gets its own side request. Errors are rethrown with the piece's Source prefixed,
    // so the message names the failing piece.
    for (const auto& [source, file] : sources) {
        try {
            VtuSideArrays side = pvtu_side_request();
            FileSource f(file);
            UMeshBase mesh = read_vtu(f, side, budget);
            f.check_unchanged();
            pieces.push_back(piece_from_vtu(std::move(mesh), side));
        } catch (const Error& e) {
            throw Error("piece \"" + source + "\": " + e.what());
        }
    }
    // Pieces are merged in index order, which decides whose coordinates and values win for shared
    // nodes and cells.
    return merge_pieces(pieces);
}

}  // namespace zentrel::io
