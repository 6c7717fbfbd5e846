/*
 * Writes a mesh as a Gmsh MSH file, version 4.1 or 2.2, as text or binary. write_msh first builds
 * a Plan, which checks the whole mesh (space dimension, element types, row widths, families,
 * names, counts) and gathers, per dimension, one entity per family with the bounding box of its
 * elements' nodes, and the physical groups with their tags. Only after every check has passed are
 * the sections written in a fixed order: header, physical names, entities (4.1 only), nodes,
 * elements, then one view per node field and per cell field. Nodes are tagged 1..n in mesh order
 * and elements 1.. in block order. Long runs of rows go through append_items, which is given an
 * upper bound of bytes per item.
 */
#include "zentrel/io/gmsh/msh_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zentrel/element_traits/cell_table.hpp"
#include "zentrel/io/gmsh/msh_cells.hpp"
#include "zentrel/io/number_format.hpp"
#include "zentrel/mesh/parallel.hpp"

namespace zentrel::io {

namespace {

// The largest 32-bit signed value. It bounds 2.2 counts, Gmsh entity and physical tags, and the
// 32-bit tags of binary views.
constexpr std::uint64_t kMaxInt = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kNumberChars = 26;  // the longest shortest-round-trip double, and a space

// Writes only the digits. std::to_chars without a format gives the shortest form that reads back
// to the same double, so the caller must have reserved kNumberChars bytes at p.
char* put_f64(char* p, double v) { return std::to_chars(p, p + kNumberChars, v).ptr; }

void put_raw(OutputBuffer& out, const void* v, std::size_t n) { out.append(v, n); }
template <class T>
void put_bin(OutputBuffer& out, T v) {
    // The bytes go out in the machine's own order. The binary header's int 1 lets a reader tell
    // which order that is.
    put_raw(out, &v, sizeof(T));
}

// A name in double quotes: Gmsh reads up to the next quote, with no escapes.
void check_name(const std::string& name, const char* what) {
    // Only a double quote, a line feed and a carriage return are rejected; any other byte is
    // written as it is.
    if (name.find_first_of("\"\n\r") != std::string::npos)
        throw Error(std::string("the ") + what + " \"" + name +
                    "\" holds a double quote or a line break, which a Gmsh file cannot hold");
}

// The components of a field: the product of the extents after the first.
std::size_t components_of(const ArrayF64& a) {
    // For example, extents (n, 3, 3) give 9 and a one-dimensional array gives 1. Any zero extent
    // after the first gives 0, which the callers reject.
    std::size_t c = 1;
    for (std::size_t i = 1; i < a.ndim(); ++i) c *= a.extent(i);
    return c;
}

// The box of an elementary entity's nodes. Until seen is set, the first merged bounds replace the
// zero box instead of being compared with it. physicals is filled only for 4.1.
struct Entity {
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool seen = false;
    std::vector<std::int64_t> physicals;
};

// sd defaults to 3. A group's tag stays 0 until the tag assignment in plan gives it one.
struct Plan {
    std::size_t sd = 3;
    // Entities by dimension, keyed by family; physical groups by dimension: name -> (tag, families).
    std::map<std::uint64_t, Entity> entities[4];
    std::map<std::string, std::pair<std::int64_t, std::set<std::uint64_t>>> groups[4];
    std::uint64_t num_elements = 0;
};

// The element's dimension, 0..3, used as an index into the per-dimension arrays of Plan.
int dim_of(ElementType t) { return static_cast<int>(to_uint(dimension_of(t))); }

// Marks "no fault found" in BlockScan.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The bounds of one family's elements' nodes.
struct FamilyBounds {
    std::uint64_t family;
    double lo[3], hi[3];
};

// A block's entity bounds, one per family in increasing order, and its first faults: the first
// node id out of range (index into the connectivity) and the first family above Gmsh's largest
// tag (element index).
struct BlockScan {
    std::vector<FamilyBounds> bounds;
    std::size_t bad_node = kNone, bad_family = kNone;
};

// Merges bounds of equal families, sorted by family.
void merge_bounds(std::vector<FamilyBounds>& v) {
    // Sorts by family and folds each family's entries into one box. For example, families [5, 2,
    // 5] become [2, 5], with the box of 5 the union of both. The order of equal entries after the
    // unstable sort does not matter, because min and max are commutative.
    std::sort(v.begin(), v.end(), [](const FamilyBounds& a, const FamilyBounds& b) { return a.family < b.family; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (out && v[out - 1].family == v[i].family) {
            for (std::size_t c = 0; c < 3; ++c) {
                v[out - 1].lo[c] = std::min(v[out - 1].lo[c], v[i].lo[c]);
                v[out - 1].hi[c] = std::max(v[out - 1].hi[c], v[i].hi[c]);
            }
        } else {
            v[out++] = v[i];
        }
    }
    v.resize(out);
}

// One pass over the block on all cores: node ids checked as they are met, each run of one
// family's bounds kept in locals (stores through memory could alias the coordinates). Minima and
// maxima are exact, so the split changes no bit.
BlockScan scan_block(const double* xyz, std::size_t num_nodes, std::size_t sd, const std::uint64_t* conn,
                     const std::uint64_t* fam, std::size_t len, std::size_t k) {
    // Chunks of 65536 elements, each scanned into its own part, so that no worker writes shared
    // state.
    const Chunks chunks(len, std::size_t{1} << 16);
    std::vector<BlockScan> part(chunks.count());
    parallel_chunks(chunks, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
        BlockScan& out = part[chunk];
        // Once the list reaches this size it is merged. The threshold then becomes at least twice
        // the merged size, so merging costs amortized constant time per entry.
        std::size_t compact_at = 4096;  // families alternating element by element: bounded memory
        for (std::size_t i = begin; i < end;) {
            const std::uint64_t f = fam[i];
            // Only the first family above the Gmsh limit in the chunk is kept; the scan goes on,
            // since the bounds are still needed.
            if (f > kMaxInt && out.bad_family == kNone) out.bad_family = i;
            // Extends the run of elements with the same family. The whole run is boxed in one set
            // of locals.
            std::size_t stop = i + 1;
            while (stop < end && fam[stop] == f) ++stop;
            FamilyBounds r{f, {}, {}};
            for (std::size_t c = 0; c < 3; ++c) {
                // Infinities are the identity for min and max, so the first node sets each bound.
                r.lo[c] = std::numeric_limits<double>::infinity();
                r.hi[c] = -std::numeric_limits<double>::infinity();
            }
            // Rows i..stop-1 occupy connectivity entries i*k up to stop*k.
            for (std::size_t v = i * k; v < stop * k; ++v) {
                const std::uint64_t id = conn[v];
                // A node id out of range ends the chunk's scan at once. plan throws on it, so the
                // chunk's unfinished bounds are never used.
                if (id >= num_nodes) {
                    out.bad_node = v;
                    return;
                }
                const double* x = xyz + sd * id;
                // The common 3-D case is unrolled. With sd below 3, the unused components stay at
                // plus and minus infinity until plan sets them to zero.
                if (sd == 3) {
                    r.lo[0] = std::min(r.lo[0], x[0]), r.hi[0] = std::max(r.hi[0], x[0]);
                    r.lo[1] = std::min(r.lo[1], x[1]), r.hi[1] = std::max(r.hi[1], x[1]);
                    r.lo[2] = std::min(r.lo[2], x[2]), r.hi[2] = std::max(r.hi[2], x[2]);
                } else {
                    for (std::size_t c = 0; c < sd; ++c)
                        r.lo[c] = std::min(r.lo[c], x[c]), r.hi[c] = std::max(r.hi[c], x[c]);
                }
            }
            // A few families (the usual case) are merged as they come, found by a short search.
            auto& v = out.bounds;
            // Only the first 32 entries are searched. A family past them is pushed again and later
            // folded by merge_bounds.
            const std::size_t near = std::min<std::size_t>(v.size(), 32);
            std::size_t at = 0;
            while (at < near && v[at].family != f) ++at;
            if (at < near) {
                for (std::size_t c = 0; c < 3; ++c)
                    v[at].lo[c] = std::min(v[at].lo[c], r.lo[c]), v[at].hi[c] = std::max(v[at].hi[c], r.hi[c]);
            } else {
                v.push_back(r);
                if (v.size() >= compact_at) {
                    merge_bounds(v);
                    compact_at = std::max(compact_at, 2 * v.size());
                }
            }
            i = stop;
        }
        merge_bounds(out.bounds);
    });
    BlockScan all;
    // Parts are visited in chunk order, and within a chunk the first fault is kept. So each fault
    // reported is the one with the lowest index in the block.
    for (BlockScan& s : part) {
        if (s.bad_node != kNone && all.bad_node == kNone) all.bad_node = s.bad_node;
        if (s.bad_family != kNone && all.bad_family == kNone) all.bad_family = s.bad_family;
        all.bounds.insert(all.bounds.end(), s.bounds.begin(), s.bounds.end());
    }
    merge_bounds(all.bounds);
    return all;
}

Plan plan(const UMeshBase& mesh, const MshOptions& o) {
    Plan p;
    // The coordinates must be a 2-D array with 1 to 3 columns. The message reports 0 when the
    // array is not 2-D.
    if (mesh.coords.ndim() != 2 || mesh.space_dimension() == 0 || mesh.space_dimension() > 3)
        throw Error("Only meshes of 1 to 3 coordinates per node can be written as MSH, this one has " +
                    std::to_string(mesh.coords.ndim() == 2 ? mesh.space_dimension() : 0));
    p.sd = mesh.space_dimension();
    const std::size_t n = mesh.num_nodes();
    // Node tags of 2.2 are 32-bit ints.
    if (o.version == 22 && n > kMaxInt) throw Error("MSH 2.2 holds at most 2147483647 nodes");
    for (const auto& [t, b] : mesh.element_blocks) {
        // gmsh_code_of gives 0 for a type with no Gmsh code.
        if (!msh::gmsh_code_of(t)) throw Error("Unsupported element type for MSH: " + std::string(name_of(t)));
        const std::size_t k = cell_row(t).nodes;
        // The block needs a regular 2-D connectivity with exactly the type's node count per row.
        // An empty block is checked only for its type and is skipped after that: it needs no
        // families and adds no entities.
        if (b.len() > 0 && (!b.connectivity.is_regular() || b.connectivity.regular_array().ndim() != 2 ||
                            b.connectivity.regular_array().extent(1) != k))
            throw Error("the " + std::string(name_of(t)) + " block needs rows of " + std::to_string(k) + " nodes");
        if (b.len() == 0) continue;
        p.num_elements += b.len();
        if (b.families.size() != b.len())
            throw Error("the " + std::string(name_of(t)) + " block has " + std::to_string(b.families.size()) +
                        " families for " + std::to_string(b.len()) + " elements");
        // Entities are shared by all blocks of one dimension. Two blocks of the same dimension and
        // family therefore make one entity with the union of their boxes.
        auto& ents = p.entities[dim_of(t)];
        const BlockScan scan = scan_block(mesh.coords.data(), n, p.sd, b.connectivity.regular_array().data(),
                                          b.families.data(), b.len(), k);
        if (scan.bad_node != kNone)
            throw Error("the " + std::string(name_of(t)) + " block refers to the node " +
                        std::to_string(b.connectivity.regular_array().data()[scan.bad_node]) + ", the mesh has " +
                        std::to_string(n));
        if (scan.bad_family != kNone)
            throw Error("the family " + std::to_string(b.families.data()[scan.bad_family]) + " of a " +
                        std::string(name_of(t)) + " element is above 2147483647, the largest Gmsh entity tag");
        // Adds the block's per-family boxes to the entities of its dimension. seen tells whether
        // this is the entity's first box.
        for (const FamilyBounds& r : scan.bounds) {
            Entity& e = ents[r.family];
            for (std::size_t c = 0; c < 3; ++c) {
                e.lo[c] = e.seen ? std::min(e.lo[c], r.lo[c]) : r.lo[c];
                e.hi[c] = e.seen ? std::max(e.hi[c], r.hi[c]) : r.hi[c];
            }
            e.seen = true;
        }
        // Absent coordinates are zeros.
        for (auto& [f, ent] : ents)
            for (std::size_t c = p.sd; c < 3; ++c) ent.lo[c] = ent.hi[c] = 0.0;
        // The running total is checked after each block, so a 2.2 write fails as soon as the count
        // passes the limit.
        if (p.num_elements > kMaxInt && o.version == 22) throw Error("MSH 2.2 holds at most 2147483647 elements");
    }
    // Groups are merged by name within a dimension. A name found on two blocks of the same
    // dimension becomes one physical group holding the union of their families. The same name on
    // blocks of different dimensions makes separate groups.
    for (const auto& [t, b] : mesh.element_blocks) {
        for (const auto& [name, fams] : b.groups) {
            check_name(name, "group name");
            auto& g = p.groups[dim_of(t)][name];
            for (std::uint64_t f : fams) {
                if (f > kMaxInt)
                    throw Error("the group \"" + name + "\" holds the family " + std::to_string(f) +
                                ", above 2147483647, the largest Gmsh entity tag");
                g.second.insert(f);
            }
        }
        for (const auto& [name, a] : b.fields) check_name(name, "field name");
        check_field_rows(t, b.len(), b.fields);
    }
    mesh.check_node_fields();
    for (const auto& [name, a] : mesh.node_fields()) {
        check_name(name, "node field name");
        // A field whose trailing extents hold a zero has no value per node.
        if (components_of(a) == 0)
            throw Error("the node field \"" + name + "\" has no values per node, which a Gmsh view cannot hold");
    }
    // Physical tags: a group named "dim:tag" keeps its tag, the others take the free ones in name order.
    for (int d = 0; d < 4; ++d) {
        // Physical tags are unique only within one dimension.
        std::set<std::int64_t> used;
        for (auto& [name, g] : p.groups[d]) {
            const std::string prefix = std::to_string(d) + ":";
            if (!name.starts_with(prefix)) continue;
            std::int64_t tag = 0;
            auto [q, ec] = std::from_chars(name.data() + prefix.size(), name.data() + name.size(), tag);
            // The round trip through to_string keeps only canonical numbers. For example, with
            // groups "2:7", "2:07", "inlet" and "wall" in dimension 2, "2:7" keeps 7. "2:07" fails
            // the check, and the second loop, in name order, then gives "2:07" 1, "inlet" 2 and
            // "wall" 3.
            if (ec == std::errc() && q == name.data() + name.size() && tag > 0 && !used.count(tag) &&
                std::to_string(tag) == name.substr(prefix.size())) {
                g.first = tag;
                used.insert(tag);
            }
        }
        std::int64_t next = 1;
        for (auto& [name, g] : p.groups[d]) {
            if (g.first) continue;
            while (used.count(next)) ++next;
            g.first = next;
            used.insert(next);
        }
        // 4.1 stores physical tags on entities. A family named by a group but carried by no
        // element of that dimension gets an entity here, with a zero box.
        if (o.version == 41)
            for (auto& [name, g] : p.groups[d])
                for (std::uint64_t f : g.second) p.entities[d][f].physicals.push_back(g.first);
    }
    return p;
}

// A group whose name is "dim:tag" of its own tag is left out of $PhysicalNames.
bool named_by_tag(const std::string& name, int d, std::int64_t tag) {
    return name == std::to_string(d) + ":" + std::to_string(tag);
}

// "1 8" and "0 8" are the binary flag and the size of a double. The int 1 that follows a binary
// header shows the byte order.
void write_header(OutputBuffer& out, const MshOptions& o, const Plan& p) {
    out.append(o.version == 41 ? "$MeshFormat\n4.1 " : "$MeshFormat\n2.2 ");
    out.append(o.binary ? "1 8\n" : "0 8\n");
    if (o.binary) {
        put_bin<std::int32_t>(out, 1);
        out.put('\n');
    }
    out.append("$EndMeshFormat\n");
    // Written only when the mesh has fewer than 3 coordinates per node, giving the count as one
    // line of text.
    if (p.sd != 3) out.append("$ZentraSpaceDimension\n" + std::to_string(p.sd) + "\n$EndZentraSpaceDimension\n");
}

// only is null for 4.1, which names every group. 2.2 passes the (dimension, tag) pairs some
// element is in. The lines are gathered first, because the count comes before them.
void write_physical_names(OutputBuffer& out, const Plan& p, const std::set<std::pair<int, std::int64_t>>* only) {
    std::string text;
    std::size_t count = 0;
    for (int d = 0; d < 4; ++d)
        for (const auto& [name, g] : p.groups[d]) {
            if (named_by_tag(name, d, g.first) || (only && !only->count({d, g.first}))) continue;
            text += std::to_string(d) + " " + std::to_string(g.first) + " \"" + name + "\"\n";
            ++count;
        }
    if (!count) return;
    out.append("$PhysicalNames\n" + std::to_string(count) + "\n" + text + "$EndPhysicalNames\n");
}

// A size_t of 4.1 or an int of 2.2, binary or as text.
struct Fields {
    OutputBuffer& out;
    bool binary;
    void size(std::uint64_t v) {
        if (binary)
            put_bin<std::uint64_t>(out, v);
        else
            text(v);
    }
    void integer(std::int64_t v) {
        if (binary)
            put_bin<std::int32_t>(out, static_cast<std::int32_t>(v));
        else
            out.append(std::to_string(v) + " ");
    }
    void real(double v) {
        if (binary) {
            put_bin<double>(out, v);
        } else {
            // Room for one number and its space; commit then keeps only the bytes written.
            char* q = out.reserve(kNumberChars + 1);
            q = put_f64(q, v);
            *q++ = ' ';
            out.commit(q);
        }
    }
    void text(std::uint64_t v) {
        // Up to 20 digits of a 64-bit value, plus the space.
        char* q = out.reserve(21);
        q = write_u64(q, v);
        *q++ = ' ';
        out.commit(q);
    }
    // Ends a line of text; binary data has none.
    void eol() {
        if (binary) return;
        end_line(out);
    }
    static void end_line(OutputBuffer& out) { out.put('\n'); }
};

// Gives the counts of points, curves, surfaces and volumes, then per entity its tag and box, its
// physical tags, and for curves and up a zero count of bounding entities. A point stores only its
// low corner. Binary data ends with a line break before the closing line.
void write_entities(OutputBuffer& out, const MshOptions& o, Plan& p) {
    out.append("$Entities\n");
    Fields f{out, o.binary};
    for (int d = 0; d < 4; ++d) f.size(p.entities[d].size());
    f.eol();
    for (int d = 0; d < 4; ++d)
        for (const auto& [tag, e] : p.entities[d]) {
            f.integer(static_cast<std::int64_t>(tag));
            for (int c = 0; c < 3; ++c) f.real(e.lo[c]);
            if (d > 0)
                for (int c = 0; c < 3; ++c) f.real(e.hi[c]);
            f.size(e.physicals.size());
            for (std::int64_t ph : e.physicals) f.integer(ph);
            if (d > 0) f.size(0);
            f.eol();
        }
    if (o.binary) out.put('\n');
    out.append("$EndEntities\n");
}

// All nodes go in one block tagged 1..n, so the section header reads one block, n nodes, and tags
// 1..n. With n = 0 it reads "0 0 0 0" and no block follows.
void write_nodes41(OutputBuffer& out, const UMeshBase& mesh, const MshOptions& o, const Plan& p) {
    const std::size_t n = mesh.num_nodes(), sd = p.sd;
    out.append("$Nodes\n");
    Fields f{out, o.binary};
    f.size(n ? 1 : 0);
    f.size(n);
    f.size(n ? 1 : 0);
    f.size(n);
    f.eol();
    if (n) {
        // The nodes hang on the first entity of the highest dimension; Gmsh finds them by tag.
        int d = 3;
        while (d > 0 && p.entities[d].empty()) --d;
        f.integer(d);
        f.integer(p.entities[d].empty() ? 0 : static_cast<std::int64_t>(p.entities[d].begin()->first));
        f.integer(0);
        f.size(n);
        f.eol();
    }
    const double* xyz = mesh.coords.data();
    if (o.binary) {
        // Binary tags are 8 bytes each, and all tags come before all coordinates.
        append_items(out, n, 8, [](char* q, std::size_t i) {
            const std::uint64_t t = i + 1;
            std::memcpy(q, &t, 8);
            return q + 8;
        });
        if (sd == 3) {
            // With 3 coordinates the array already holds x, y, z per node in order, so it is
            // copied whole: 24 bytes per node.
            out.append(xyz, n * 24);
        } else {
            append_items(out, n, 24, [&](char* q, std::size_t i) {
                for (std::size_t c = 0; c < 3; ++c) {
                    const double v = c < sd ? xyz[i * sd + c] : 0.0;
                    std::memcpy(q + 8 * c, &v, 8);
                }
                return q + 24;
            });
        }
        out.put('\n');
    } else {
        append_items(out, n, 21, [](char* q, std::size_t i) {
            q = write_u64(q, i + 1);
            *q++ = '\n';
            return q;
        });
        // Absent coordinates are written as "0". Each value is followed by a space, or by a line
        // break after z.
        append_items(out, n, 3 * kNumberChars + 2, [&](char* q, std::size_t i) {
            for (std::size_t c = 0; c < 3; ++c) {
                q = c < sd ? put_f64(q, xyz[i * sd + c]) : (*q = '0', q + 1);
                *q++ = c < 2 ? ' ' : '\n';
            }
            return q;
        });
    }
    out.append("$EndNodes\n");
}

// Element tags: 1.. in block order, then element order.
// One binary row in our node order: its tag, then its node tags. With K known, the row is put
// together in registers (a copy of a size known only at run time is a slow string move).
template <std::size_t K>
char* put_row(char* q, std::uint64_t tag, const std::uint64_t* nodes) {
    std::uint64_t row[K + 1];
    row[0] = tag;
    // Mesh node ids start at 0 and Gmsh node tags at 1.
    for (std::size_t j = 0; j < K; ++j) row[j + 1] = nodes[j] + 1;
    std::memcpy(q, row, 8 * (K + 1));
    return q + 8 * (K + 1);
}

// Used for node counts with no fixed-size form above.
char* put_row(char* q, std::uint64_t tag, const std::uint64_t* nodes, std::size_t k) {
    std::memcpy(q, &tag, 8);
    for (std::size_t j = 0; j < k; ++j) {
        const std::uint64_t v = nodes[j] + 1;
        std::memcpy(q + 8 * (j + 1), &v, 8);
    }
    return q + 8 * (k + 1);
}

// Each run of equal families within a block becomes its own Gmsh block. For example, families [4,
// 4, 7, 4] make 3 blocks of 2, 1 and 1 elements. The header then gives the run count, the element
// count, and tags 1..num_elements.
void write_elements41(OutputBuffer& out, const UMeshBase& mesh, const MshOptions& o, const Plan& p) {
    out.append("$Elements\n");
    // One element block per run of equal families in a block: the elements keep their order.
    std::size_t num_runs = 0;
    for (const auto& [t, b] : mesh.element_blocks) {
        const std::uint64_t* fam = b.families.data();
        for (std::size_t i = 0; i < b.len(); ++i) num_runs += i == 0 || fam[i] != fam[i - 1];
    }
    Fields f{out, o.binary};
    f.size(num_runs);
    f.size(p.num_elements);
    f.size(p.num_elements ? 1 : 0);
    f.size(p.num_elements);
    f.eol();
    // Each element is one item, the first of a run with its run's header before it, so that runs
    // of a few elements are formatted on all cores like one long list.
    std::uint64_t block_base = 0;  // tags run on from block to block
    for (const auto& [t, b] : mesh.element_blocks) {
        const std::size_t len = b.len(), k = cell_row(t).nodes;
        if (len == 0) continue;
        const auto order = msh::gmsh_order_of(t);
        const std::uint64_t* conn = b.connectivity.regular_array().data();
        const std::uint64_t* fam = b.families.data();
        const std::uint64_t dim = static_cast<std::uint64_t>(dim_of(t)),
                            code = static_cast<std::uint64_t>(msh::gmsh_code_of(t));
        const std::uint64_t first_tag = block_base + 1;
        // The length of the run starting at e, or 0 where e continues a run.
        auto run_from = [&](std::size_t e) -> std::size_t {
            if (e > 0 && fam[e] == fam[e - 1]) return 0;
            std::size_t end = e + 1;
            while (end < len && fam[end] == fam[e]) ++end;
            return end - e;
        };
        if (o.binary) {
            // The bound per element is 20 bytes of possible run header (three int32 for dimension,
            // entity and type, then an 8-byte count) plus the tag and k node tags of 8 bytes each.
            // Families fit in int32, since plan rejected any larger one.
            append_items(out, len, 20 + 8 * (k + 1), [&](char* q, std::size_t e) {
                if (const std::size_t count = run_from(e)) {
                    const std::int32_t head[3] = {static_cast<std::int32_t>(dim), static_cast<std::int32_t>(fam[e]),
                                                  static_cast<std::int32_t>(code)};
                    const std::uint64_t n = count;
                    std::memcpy(q, head, 12);
                    std::memcpy(q + 12, &n, 8);
                    q += 20;
                }
                // An empty order means the mesh's node order is Gmsh's. The common node counts get
                // the fixed-size copy.
                if (order.empty()) {
                    switch (k) {
                        case 2: return put_row<2>(q, first_tag + e, conn + e * 2);
                        case 3: return put_row<3>(q, first_tag + e, conn + e * 3);
                        case 4: return put_row<4>(q, first_tag + e, conn + e * 4);
                        case 8: return put_row<8>(q, first_tag + e, conn + e * 8);
                        default: return put_row(q, first_tag + e, conn + e * k, k);
                    }
                }
                const std::uint64_t tag = first_tag + e;
                std::memcpy(q, &tag, 8);
                q += 8;
                for (std::size_t j = 0; j < k; ++j) {
                    // order[j] is the mesh's node that Gmsh expects at position j.
                    const std::uint64_t v = conn[e * k + order[j]] + 1;
                    std::memcpy(q, &v, 8);
                    q += 8;
                }
                return q;
            });
        } else {
            // The bound is the four header numbers of up to 21 chars and a line break, then the
            // tag and k node tags of up to 21 chars each.
            append_items(out, len, 4 * 21 + 1 + 21 * (k + 1), [&](char* q, std::size_t e) {
                if (const std::size_t count = run_from(e)) {
                    for (std::uint64_t v : {dim, fam[e], code, std::uint64_t{count}}) {
                        q = write_u64(q, v);
                        *q++ = ' ';
                    }
                    *q++ = '\n';
                }
                q = write_u64(q, first_tag + e);
                for (std::size_t j = 0; j < k; ++j) {
                    *q++ = ' ';
                    q = write_u64(q, conn[e * k + (order.empty() ? j : order[j])] + 1);
                }
                *q++ = '\n';
                return q;
            });
        }
        block_base += len;
    }
    if (o.binary) out.put('\n');
    out.append("$EndElements\n");
}

void write_nodes22(OutputBuffer& out, const UMeshBase& mesh, const MshOptions& o, const Plan& p) {
    const std::size_t n = mesh.num_nodes(), sd = p.sd;
    const double* xyz = mesh.coords.data();
    out.append("$Nodes\n" + std::to_string(n) + "\n");
    if (o.binary) {
        // One binary 2.2 node is an int32 tag and three doubles: 4 + 24 = 28 bytes.
        append_items(out, n, 28, [&](char* q, std::size_t i) {
            const std::int32_t t = static_cast<std::int32_t>(i + 1);
            std::memcpy(q, &t, 4);
            for (std::size_t c = 0; c < 3; ++c) {
                const double v = c < sd ? xyz[i * sd + c] : 0.0;
                std::memcpy(q + 4 + 8 * c, &v, 8);
            }
            return q + 28;
        });
        out.put('\n');
    } else {
        append_items(out, n, 21 + 3 * kNumberChars + 3, [&](char* q, std::size_t i) {
            q = write_u64(q, i + 1);
            for (std::size_t c = 0; c < 3; ++c) {
                *q++ = ' ';
                q = c < sd ? put_f64(q, xyz[i * sd + c]) : (*q = '0', q + 1);
            }
            *q++ = '\n';
            return q;
        });
    }
    out.append("$EndNodes\n");
}

using PhysicalsOf = std::map<std::uint64_t, std::vector<std::int64_t>>;  // family -> physical tags

// 2.2's physical tags of each family by dimension, the physical groups some element is in, and the
// number of element lines.
std::uint64_t physicals22(const UMeshBase& mesh, const Plan& p, PhysicalsOf (&phys_of)[4],
                          std::set<std::pair<int, std::int64_t>>& used) {
    // A family in several groups of one dimension gets one tag per group, in group name order.
    for (int d = 0; d < 4; ++d)
        for (const auto& [name, g] : p.groups[d])
            for (std::uint64_t f : g.second) phys_of[d][f].push_back(g.first);
    std::uint64_t lines = 0;
    for (const auto& [t, b] : mesh.element_blocks)
        for (std::size_t i = 0; i < b.len(); ++i) {
            auto it = phys_of[dim_of(t)].find(b.families.data()[i]);
            // An element is written once per physical tag of its family, or once when it has none.
            // For example, a family in groups A and B makes each of its elements two lines.
            lines += it == phys_of[dim_of(t)].end() ? 1 : it->second.size();
            if (it != phys_of[dim_of(t)].end())
                for (std::int64_t ph : it->second) used.insert({dim_of(t), ph});
        }
    if (lines > kMaxInt) throw Error("MSH 2.2 holds at most 2147483647 elements");
    return lines;
}

// 2.2 has no entities: each element carries its physical group and its elementary entity, once
// per physical group it is in (Gmsh's own way), or once with physical 0.
void write_elements22(OutputBuffer& out, const UMeshBase& mesh, const MshOptions& o, const PhysicalsOf (&phys_of)[4],
                      std::uint64_t lines) {
    // Elements in no group get the single physical tag 0.
    static const std::vector<std::int64_t> kNone{0};
    out.append("$Elements\n" + std::to_string(lines) + "\n");
    std::uint64_t tag = 0;
    for (const auto& [t, b] : mesh.element_blocks) {
        const std::size_t k = cell_row(t).nodes;
        const auto order = msh::gmsh_order_of(t);
        const std::uint64_t* conn = b.connectivity.regular_array().data();
        const int code = msh::gmsh_code_of(t);
        const int d = dim_of(t);
        std::uint64_t block_lines = 0;
        // The block's lines are counted first, because the binary block header needs the count
        // before the rows.
        for (std::size_t i = 0; i < b.len(); ++i) {
            auto it = phys_of[d].find(b.families.data()[i]);
            block_lines += it == phys_of[d].end() ? 1 : it->second.size();
        }
        // The binary 2.2 block header is the element type, the number of rows that follow, and 2
        // tags per row. A block with no lines gets none.
        if (o.binary && block_lines) {
            put_bin<std::int32_t>(out, code);
            put_bin<std::int32_t>(out, static_cast<std::int32_t>(block_lines));
            put_bin<std::int32_t>(out, 2);
        }
        for (std::size_t i = 0; i < b.len(); ++i) {
            ++tag;
            const std::uint64_t fam = b.families.data()[i];
            auto it = phys_of[d].find(fam);
            const std::vector<std::int64_t>& phys = it == phys_of[d].end() ? kNone : it->second;
            for (std::int64_t ph : phys) {
                if (o.binary) {
                    char* q = out.reserve(4 * (3 + k));
                    // A binary row is the element tag, physical tag, elementary tag (the family)
                    // and the node tags, all int32.
                    const std::int32_t head[3] = {static_cast<std::int32_t>(tag), static_cast<std::int32_t>(ph),
                                                  static_cast<std::int32_t>(fam)};
                    std::memcpy(q, head, 12);
                    for (std::size_t j = 0; j < k; ++j) {
                        const std::int32_t v =
                            static_cast<std::int32_t>(conn[i * k + (order.empty() ? j : order[j])] + 1);
                        std::memcpy(q + 12 + 4 * j, &v, 4);
                    }
                    out.commit(q + 4 * (3 + k));
                } else {
                    char* q = out.reserve(21 * (k + 5));
                    q = write_u64(q, tag);
                    *q++ = ' ';
                    q = write_u64(q, static_cast<std::uint64_t>(code));
                    // The 2 is the number of tags that follow: the physical tag and the elementary
                    // one.
                    std::memcpy(q, " 2 ", 3);
                    q = write_u64(q + 3, static_cast<std::uint64_t>(ph));
                    *q++ = ' ';
                    q = write_u64(q, fam);
                    for (std::size_t j = 0; j < k; ++j) {
                        *q++ = ' ';
                        q = write_u64(q, conn[i * k + (order.empty() ? j : order[j])] + 1);
                    }
                    *q++ = '\n';
                    out.commit(q);
                }
            }
        }
    }
    if (o.binary) out.put('\n');
    out.append("$EndElements\n");
}

// One view's rows: `rows` items tagged first_tag.., their values `c` per row from `values`.
struct ViewPart {
    std::uint64_t first_tag;
    std::size_t rows;
    const double* values;
};

// A $NodeData or $ElementData view of one step (the integer tags: step 0, components, count).
void write_view(OutputBuffer& out, const MshOptions& o, const char* section, const char* items, const std::string& name,
                std::size_t c, const std::vector<ViewPart>& parts) {
    std::uint64_t count = 0;
    for (const ViewPart& part : parts) {
        count += part.rows;
        // Binary views tag their rows with 32-bit integers.
        if (part.first_tag + part.rows - 1 > kMaxInt)
            throw Error(std::string("a Gmsh view holds at most 2147483647 ") + items);
    }
    out.append("$" + std::string(section) + "\n1\n\"" + name + "\"\n1\n0\n3\n0\n" + std::to_string(c) + "\n" +
               std::to_string(count) + "\n");
    for (const ViewPart& part : parts) {
        const double* v = part.values;
        const std::uint64_t base = part.first_tag;
        if (o.binary) {
            append_items(out, part.rows, 4 + 8 * c, [&](char* q, std::size_t i) {
                const std::int32_t tag = static_cast<std::int32_t>(base + i);
                std::memcpy(q, &tag, 4);
                // The c values of a row lie next to each other in the field's array, so they are
                // copied as raw doubles.
                std::memcpy(q + 4, v + i * c, 8 * c);
                return q + 4 + 8 * c;
            });
        } else {
            append_items(out, part.rows, 21 + c * (kNumberChars + 1) + 1, [&](char* q, std::size_t i) {
                q = write_u64(q, base + i);
                for (std::size_t k = 0; k < c; ++k) {
                    *q++ = ' ';
                    q = put_f64(q, v[i * c + k]);
                }
                *q++ = '\n';
                return q;
            });
        }
    }
    if (o.binary) out.put('\n');
    out.append("$End" + std::string(section) + "\n");
}

// One view per field name, in name order. A name with different component counts on different
// blocks is rejected.
void write_element_data(OutputBuffer& out, const UMeshBase& mesh, const MshOptions& o) {
    std::map<std::string, std::size_t> comps;
    for (const auto& [t, b] : mesh.element_blocks)
        for (const auto& [name, a] : b.fields) {
            const std::size_t c = components_of(a);
            auto [it, fresh] = comps.emplace(name, c);
            if (!fresh && it->second != c)
                throw Error("the field \"" + name + "\" has " + std::to_string(it->second) + " and " +
                            std::to_string(c) +
                            " values per element on different blocks, which one Gmsh view cannot hold");
        }
    for (const auto& [name, c] : comps) {
        if (c == 0) throw Error("the field \"" + name + "\" has no values per element, which a Gmsh view cannot hold");
        std::vector<ViewPart> parts;
        std::uint64_t base = 0;
        for (const auto& [t, b] : mesh.element_blocks) {
            auto it = b.fields.find(name);
            // A block without the field is left out, but base still moves past its elements. Tags
            // therefore match the element tags from the element section.
            if (it != b.fields.end() && b.len()) parts.push_back({base + 1, b.len(), it->second.data()});
            base += b.len();
        }
        write_view(out, o, "ElementData", "elements", name, c, parts);
    }
}

// Node fields after their checks in plan(); nodes are tagged 1..n.
void write_node_data(OutputBuffer& out, const UMeshBase& mesh, const MshOptions& o) {
    const std::size_t n = mesh.num_nodes();
    for (const auto& [name, a] : mesh.node_fields()) {
        std::vector<ViewPart> parts;
        // A mesh with no nodes gets a view with a count of 0 and no rows.
        if (n) parts.push_back({1, n, a.data()});
        write_view(out, o, "NodeData", "nodes", name, components_of(a), parts);
    }
}

}  // namespace

// Accepts exactly "4.1" and "2.2", stored as 41 and 22.
MshOptions msh_options(const std::string& version, bool binary) {
    if (version != "4.1" && version != "2.2")
        throw Error("the MSH version \"" + version + "\" cannot be written (4.1 and 2.2 can)");
    return {version == "4.1" ? 41 : 22, binary};
}

void write_msh(OutputBuffer& out, const UMeshBase& mesh, const MshOptions& o) {
    // plan does all the checking before anything is written, so a mesh that fails a check leaves
    // out untouched.
    Plan p = plan(mesh, o);
    write_header(out, o, p);
    if (o.version == 41) {
        write_physical_names(out, p, nullptr);
        // Nodes hang on an entity: a mesh without elements gets the point entity 0 for them.
        if (mesh.num_nodes() && p.entities[0].empty() && p.entities[1].empty() && p.entities[2].empty() &&
            p.entities[3].empty())
            p.entities[0][0];
        write_entities(out, o, p);
        write_nodes41(out, mesh, o, p);
        write_elements41(out, mesh, o, p);
    } else {
        // Only the groups some element is in are named: a name of no group is not read back.
        PhysicalsOf phys_of[4];
        std::set<std::pair<int, std::int64_t>> used;
        // Counts the element lines and records which physical groups some element is in, before
        // any element is written.
        const std::uint64_t lines = physicals22(mesh, p, phys_of, used);
        write_physical_names(out, p, &used);
        write_nodes22(out, mesh, o, p);
        write_elements22(out, mesh, o, phys_of, lines);
    }
    write_node_data(out, mesh, o);
    write_element_data(out, mesh, o);
}

}  // namespace zentrel::io
