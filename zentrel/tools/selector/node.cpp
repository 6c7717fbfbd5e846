#include "zentrel/tools/selector/node.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zentrel/element_traits/geometry.hpp"
#include "zentrel/element_traits/predicates.hpp"
#include "zentrel/element_traits/subentity_table.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/selector/chunk_lists.hpp"
#include "zentrel/tools/tree_text.hpp"

namespace zentrel {

namespace {

// Ids per chunk of a parallel filter: each chunk is tens of microseconds of tests.
constexpr std::size_t kFilterGrain = std::size_t{1} << 15;

// The input of a leaf: a set of ids, or (absent) every element of the mesh, never listed.
using Input = std::optional<ElementIdsSet>;

std::size_t input_size(const UMeshBase& mesh, const Input& ids) {
    std::size_t n = 0;
    if (ids)
        for (const auto& [t, set] : ids->sets) n += set.size();
    else
        for (const auto& [t, block] : mesh.element_blocks) n += block.len();
    return n;
}

// The ids of one block offered to a test: a sorted list, or every element 0..n-1.
struct BlockIds {
    std::span<const std::uint64_t> listed;
    std::size_t count = 0;
    bool every = false;
    std::uint64_t operator[](std::size_t k) const { return every ? k : listed[k]; }
};

template <class Keep>
std::vector<std::uint64_t> filter_block(const ConnectivityBase& conn, ElementType type, const BlockIds& ids,
                                        Keep& keep) {
    const Chunks chunks(ids.count, kFilterGrain);
    std::vector<std::vector<std::uint64_t>> parts(chunks.count());
    if (conn.is_regular()) {
        // Rows found by arithmetic: the per-element lookup of the generic accessor costs
        // more than most tests.
        const ArrayU64& a = conn.regular_array();
        const std::size_t len = conn.len(), width = a.ndim() < 2 ? 0 : a.extent(1);
        const std::uint64_t* data = a.data();
        parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
            std::vector<std::uint64_t>& kept = parts[c];
            for (std::size_t k = begin; k < end; ++k) {
                const std::uint64_t i = ids[k];
                if (i >= len)
                    throw Error("element " + std::to_string(i) + " is out of bounds for a block of " +
                                std::to_string(len) + " elements");
                if (keep(std::span<const std::uint64_t>(data + i * width, width))) kept.push_back(i);
            }
        });
    } else {
        // A polyhedron lists its nodes face by face between separators: its tests see each of
        // its nodes once.
        const bool polyhedron = type == ElementType::PHED;
        parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
            std::vector<std::uint64_t> at, vertices;
            PolyhedronScratch scratch;
            for (std::size_t k = begin; k < end; ++k) {
                std::span<const std::uint64_t> nodes = conn.nodes(ids[k]);
                if (polyhedron) {
                    at.clear();
                    polyhedron_vertex_positions(nodes, at, scratch);
                    vertices.resize(at.size());
                    for (std::size_t i = 0; i < at.size(); ++i) vertices[i] = nodes[at[i]];
                    nodes = vertices;
                }
                if (keep(nodes)) parts[c].push_back(ids[k]);
            }
        });
    }
    return join_in_order(parts);
}

// Runs `keep(nodes)` on the node list of every input id and gathers the passing ids by type.
// Each type's input is released as soon as it is filtered, so the input and the result of only
// one block are alive together. The ids are tested in fixed chunks, on several threads; each
// chunk keeps its own list and the lists are joined in chunk order, so the result and the
// failure reported (the first failing id's) do not depend on the thread count. `keep` must be
// safe to call from several threads at once.
template <class Keep>
ElementIdsSet filter(const UMeshBase& mesh, Input ids, Keep&& keep) {
    ElementIdsSet out;
    auto keep_block = [&](ElementType t, std::vector<std::uint64_t> kept) {
        if (!kept.empty()) out.sets.emplace(t, IndexSet::from_sorted(std::move(kept)));
    };
    if (!ids) {
        for (const auto& [t, block] : mesh.element_blocks)
            keep_block(t, filter_block(block.connectivity, t, BlockIds{{}, block.len(), true}, keep));
        return out;
    }
    while (!ids->sets.empty()) {
        auto node = ids->sets.extract(ids->sets.begin());
        const IndexSet& input = node.mapped();
        if (input.empty()) continue;
        const ConnectivityBase& conn = mesh.block(node.key()).connectivity;
        keep_block(node.key(), filter_block(conn, node.key(), BlockIds{input.values(), input.size(), false}, keep));
    }
    return out;
}

// The centroid as centroid3/centroid2 compute it (the same sums in the same order, so the same
// bits, and the same failures), inlined into the filter's loop.
template <std::size_t D>
struct Centroids {
    NodePoints pts;
    std::array<double, D> operator()(std::span<const std::uint64_t> nodes) const { return centroid_of<D>(nodes, pts); }
};

template <std::size_t N>
bool in_box(const double* p, const std::array<double, N>& min, const std::array<double, N>& max) {
    // Written as two failing comparisons so that a NaN coordinate passes its axis.
    for (std::size_t k = 0; k < N; ++k)
        if (p[k] < min[k] || p[k] >= max[k]) return false;
    return true;
}

// Coordinate rows of the width a node test reads, with every node number checked.
template <std::size_t W>
class Rows {
public:
    explicit Rows(const ArrayF64& coords) : pts_(coords) {}

    bool width_ok() const { return pts_.width() == W; }
    std::size_t width() const { return pts_.width(); }

    void check(std::span<const std::uint64_t> nodes) const {
        for (std::uint64_t n : nodes) (void)pts_.checked_row(n);
    }
    // Only after check().
    const double* row(std::uint64_t n) const { return pts_.data() + n * W; }

private:
    NodePoints pts_;
};

// A test of points of one width on a mesh of another: the message names the test as Python
// calls it and its form for the other width.
std::string width_advice(std::string_view test, std::size_t width, std::size_t wanted) {
    static constexpr std::pair<std::string_view, std::string_view> kOther[] = {
        {"bbox", "rect"}, {"sphere", "circle"}, {"nbbox", "nrect"}, {"nsphere", "ncircle"}};
    std::string_view other;
    for (const auto& [a, b] : kOther) {
        if (test == a) other = b;
        if (test == b) other = a;
    }
    return "sel." + std::string(test) + " tests " + std::to_string(wanted) + "-D points but the mesh's nodes have " +
           std::to_string(width) + " coordinates; sel." + std::string(other) + " is its " +
           std::to_string(wanted == 3 ? 2 : 3) + "-D form";
}

// The whole node list is range-checked before any node is tested, so a corrupt connectivity
// fails whichever of its nodes would have decided the test.
template <std::size_t W, class Pass>
ElementIdsSet select_nodes(const UMeshBase& mesh, Input ids, bool all, const char* width_name, std::string_view test,
                           Pass&& pass) {
    const Rows<W> rows(mesh.coords);
    auto width_failure = [&]() {
        return Error(std::string("Coords should have ") + width_name +
                     " components.: " + width_advice(test, rows.width(), W));
    };
    if (all)
        return filter(mesh, std::move(ids), [&](std::span<const std::uint64_t> nodes) {
            if (!rows.width_ok()) throw width_failure();
            rows.check(nodes);
            for (std::uint64_t n : nodes)
                if (!pass(n, rows.row(n))) return false;
            return true;
        });
    return filter(mesh, std::move(ids), [&](std::span<const std::uint64_t> nodes) {
        if (nodes.empty()) return false;
        if (!rows.width_ok()) throw width_failure();
        rows.check(nodes);
        for (std::uint64_t n : nodes)
            if (pass(n, rows.row(n))) return true;
        return false;
    });
}

// A node is shared by several elements (eight on a hexahedral grid): each node's answer to a
// robust predicate is computed once per evaluation and remembered (0 unknown, 1 in, 2 out).
template <class Test>
auto remembered(const UMeshBase& mesh, std::vector<std::uint8_t>& memo, Test test) {
    memo.assign(mesh.coords.ndim() == 0 ? 0 : mesh.coords.extent(0), 0);
    // Threads may decide the same node at once: both store the same answer, through relaxed
    // atomic accesses so that the race is a defined one.
    return [&memo, test](std::uint64_t n, const double* p) {
        std::atomic_ref<std::uint8_t> m(memo[n]);
        std::uint8_t known = m.load(std::memory_order_relaxed);
        if (known == 0) {
            known = test(p) ? 1 : 2;
            m.store(known, std::memory_order_relaxed);
        }
        return known == 1;
    };
}

// Open-addressing set of node numbers for the "all" form of the node-number test: one probe
// sequence in a flat table instead of a node-based set.
class NodeNumberSet {
public:
    explicit NodeNumberSet(std::span<const std::uint64_t> values) {
        std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, values.size() * 2));
        shift_ = 64 - std::countr_zero(cap);
        slots_.assign(cap, kEmpty);
        for (std::uint64_t v : values) insert(v);
    }

    bool contains(std::uint64_t v) const {
        if (v == kEmpty) return has_empty_value_;
        for (std::size_t i = home(v);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == v) return true;
            if (slots_[i] == kEmpty) return false;
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    std::size_t home(std::uint64_t v) const { return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> shift_); }
    void insert(std::uint64_t v) {
        if (v == kEmpty) {
            has_empty_value_ = true;
            return;
        }
        for (std::size_t i = home(v);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == v) return;
            if (slots_[i] == kEmpty) {
                slots_[i] = v;
                return;
            }
        }
    }

    std::vector<std::uint64_t> slots_;
    int shift_ = 0;
    bool has_empty_value_ = false;
};

ElementIdsSet select_node_ids(const UMeshBase& mesh, Input ids, const node_selection::Ids& s) {
    const std::size_t num_nodes = mesh.coords.ndim() == 0 ? 0 : mesh.coords.extent(0);
    auto check = [num_nodes](std::span<const std::uint64_t> nodes) {
        for (std::uint64_t n : nodes)
            if (n >= num_nodes) throw_node_out_of_range(n, num_nodes);
    };
    // Many elements to test: one mark per node of the mesh answers each lookup with one load,
    // and costs a pass over the nodes, no more than the elements' own node lists.
    const std::size_t tested = input_size(mesh, ids);
    if (s.ids.size() > 49 && tested >= num_nodes / 4) {
        std::vector<std::uint8_t> marked(std::max<std::size_t>(num_nodes, 1), 0);  // slot 0 exists for bad numbers
        for (std::uint64_t n : s.ids)
            if (n < num_nodes) marked[n] = 1;
        // Without branches per node: every node is checked, and the marks are combined; a bad
        // number reads mark 0 (harmless) and fails the element afterwards.
        // "all" folds the marks with and from 1, "any" with or from 0.
        const bool all = s.all;
        return filter(mesh, std::move(ids), [&](std::span<const std::uint64_t> nodes) {
            std::uint8_t folded = all ? 1 : 0;
            bool bad = false;
            for (std::uint64_t n : nodes) {
                const bool beyond = n >= num_nodes;
                bad |= beyond;
                const std::uint8_t m = marked[beyond ? 0 : n];
                folded = static_cast<std::uint8_t>(all ? folded & m : folded | m);
            }
            if (bad) check(nodes);
            return folded != 0;
        });
    }
    if (s.all) {
        const NodeNumberSet set(s.ids);
        return filter(mesh, std::move(ids), [&](std::span<const std::uint64_t> nodes) {
            check(nodes);
            for (std::uint64_t n : nodes)
                if (!set.contains(n)) return false;
            return true;
        });
    }
    if (s.ids.size() <= 49)
        return filter(mesh, std::move(ids), [&](std::span<const std::uint64_t> nodes) {
            check(nodes);
            for (std::uint64_t n : nodes)
                if (std::find(s.ids.begin(), s.ids.end(), n) != s.ids.end()) return true;
            return false;
        });
    std::vector<std::uint64_t> sorted = s.ids;
    std::sort(sorted.begin(), sorted.end());
    return filter(mesh, std::move(ids), [&](std::span<const std::uint64_t> nodes) {
        check(nodes);
        for (std::uint64_t n : nodes)
            if (std::binary_search(sorted.begin(), sorted.end(), n)) return true;
        return false;
    });
}

void write_point(TreeText& out, std::string_view name, std::span<const double> p) {
    out.member(name);
    out.begin_list();
    for (double x : p) {
        out.list_item();
        out.number(x);
        out.end_member();
    }
    out.end_list();
    out.end_member();
}

void write_number(TreeText& out, std::string_view name, double x) {
    out.member(name);
    out.number(x);
    out.end_member();
}

void write_all(TreeText& out, bool all) {
    out.member("all");
    out.text(all ? "true" : "false");
    out.end_member();
}

// The members of a box or ball leaf; a node leaf (all given) first says whether every node must pass.
template <class S>
void write_shape(TreeText& out, const char* name, const bool* all, const S& s) {
    out.begin_struct(name);
    if (all) write_all(out, *all);
    if constexpr (requires { s.min; }) {
        write_point(out, "min", s.min);
        write_point(out, "max", s.max);
    } else {
        write_point(out, "center", s.center);
        write_number(out, "r2", s.r2);
    }
}

}  // namespace

// The centroid leaves as the functions of zentra.sel that build them.
template <class S>
constexpr std::string_view leaf_name() {
    if constexpr (std::is_same_v<S, centroid_selection::BBox>) return "bbox";
    if constexpr (std::is_same_v<S, centroid_selection::Rect>) return "rect";
    if constexpr (std::is_same_v<S, centroid_selection::Sphere>) return "sphere";
    return "circle";
}

static ElementIdsSet select_centroids(const CentroidSelection& selection, const UMeshBase& mesh, Input ids) {
    const ArrayF64& coords = mesh.coords;
    return std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            std::optional<SphereTest> sphere;
            std::optional<CircleTest> circle;
            if constexpr (std::is_same_v<S, centroid_selection::Sphere>)
                sphere.emplace(Point3{s.center[0], s.center[1], s.center[2]}, s.r2);
            if constexpr (std::is_same_v<S, centroid_selection::Circle>)
                circle.emplace(Point2{s.center[0], s.center[1]}, s.r2);
            const Centroids<3> centroid3_of{NodePoints(coords)};
            const Centroids<2> centroid2_of{NodePoints(coords)};
            constexpr bool three =
                std::is_same_v<S, centroid_selection::BBox> || std::is_same_v<S, centroid_selection::Sphere>;
            const std::size_t width = coords.ndim() < 2 ? 0 : coords.extent(1);
            const bool width_ok = width == (three ? 3 : 2);
            return filter(mesh, std::move(ids), [&](std::span<const std::uint64_t> nodes) {
                // An element without nodes has a NaN centroid and reads no row: no width to check.
                if (!width_ok && !nodes.empty())
                    throw Error(width_advice(leaf_name<S>(), width, three ? 3 : 2) + " (the centroid test reads " +
                                std::to_string(three ? 3 : 2) + " coordinates per node)");
                if constexpr (std::is_same_v<S, centroid_selection::BBox>) {
                    return in_box(centroid3_of(nodes).data(), s.min, s.max);
                } else if constexpr (std::is_same_v<S, centroid_selection::Rect>) {
                    return in_box(centroid2_of(nodes).data(), s.min, s.max);
                } else if constexpr (std::is_same_v<S, centroid_selection::Sphere>) {
                    const auto c = centroid3_of(nodes);
                    return sphere->inside({c[0], c[1], c[2]});
                } else {
                    const auto c = centroid2_of(nodes);
                    return circle->inside({c[0], c[1]});
                }
            });
        },
        selection);
}

static ElementIdsSet select_node_leaf(const NodeSelection& selection, const UMeshBase& mesh, Input ids) {
    return std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, node_selection::BBox>) {
                return select_nodes<3>(mesh, std::move(ids), s.all, "3", "nbbox",
                                       [&](std::uint64_t, const double* p) { return in_box(p, s.min, s.max); });
            } else if constexpr (std::is_same_v<S, node_selection::Rect>) {
                return select_nodes<2>(mesh, std::move(ids), s.all, "2", "nrect",
                                       [&](std::uint64_t, const double* p) { return in_box(p, s.min, s.max); });
            } else if constexpr (std::is_same_v<S, node_selection::Sphere>) {
                const SphereTest sphere(Point3{s.center[0], s.center[1], s.center[2]}, s.r2);
                std::vector<std::uint8_t> memo;
                return select_nodes<3>(mesh, std::move(ids), s.all, "N", "nsphere",
                                       remembered(mesh, memo, [&sphere](const double* p) {
                                           return sphere.inside({p[0], p[1], p[2]});
                                       }));
            } else if constexpr (std::is_same_v<S, node_selection::Circle>) {
                const CircleTest circle(Point2{s.center[0], s.center[1]}, s.r2);
                std::vector<std::uint8_t> memo;
                return select_nodes<2>(mesh, std::move(ids), s.all, "N", "ncircle",
                                       remembered(mesh, memo, [&circle](const double* p) {
                                           return circle.inside({p[0], p[1]});
                                       }));
            } else {
                return select_node_ids(mesh, std::move(ids), s);
            }
        },
        selection);
}

ElementIdsSet select(const CentroidSelection& selection, const UMeshBase& mesh, ElementIdsSet ids) {
    return select_centroids(selection, mesh, std::move(ids));
}

ElementIdsSet select_all(const CentroidSelection& selection, const UMeshBase& mesh) {
    return select_centroids(selection, mesh, std::nullopt);
}

ElementIdsSet select(const NodeSelection& selection, const UMeshBase& mesh, ElementIdsSet ids) {
    return select_node_leaf(selection, mesh, std::move(ids));
}

ElementIdsSet select_all(const NodeSelection& selection, const UMeshBase& mesh) {
    return select_node_leaf(selection, mesh, std::nullopt);
}

void write_text(TreeText& out, const CentroidSelection& selection) {
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, centroid_selection::BBox> || std::is_same_v<S, centroid_selection::Rect>)
                write_shape(out, std::is_same_v<S, centroid_selection::BBox> ? "BBox" : "Rect", nullptr, s);
            else
                write_shape(out, std::is_same_v<S, centroid_selection::Sphere> ? "Sphere" : "Circle", nullptr, s);
            out.end_struct();
        },
        selection);
}

void write_text(TreeText& out, const NodeSelection& selection) {
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, node_selection::BBox> || std::is_same_v<S, node_selection::Rect>) {
                write_shape(out, std::is_same_v<S, node_selection::BBox> ? "BBox" : "Rect", &s.all, s);
            } else if constexpr (std::is_same_v<S, node_selection::Sphere> ||
                                 std::is_same_v<S, node_selection::Circle>) {
                write_shape(out, std::is_same_v<S, node_selection::Sphere> ? "Sphere" : "Circle", &s.all, s);
            } else {
                out.begin_struct("Ids");
                write_all(out, s.all);
                out.member("ids");
                out.begin_list();
                for (std::uint64_t n : s.ids) {
                    out.list_item();
                    out.number(n);
                    out.end_member();
                }
                out.end_list();
                out.end_member();
            }
            out.end_struct();
        },
        selection);
}

}  // namespace zentrel
