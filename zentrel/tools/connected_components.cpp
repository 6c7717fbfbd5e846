#include "zentrel/tools/connected_components.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/row_gather.hpp"
#include "zentrel/tools/neighbours_csr.hpp"
#include "zentrel/tools/scratch_array.hpp"
#include "zentrel/tools/src_target_codim.hpp"
#include "zentrel/tools/subentity_walk.hpp"

namespace zentrel {

namespace {

// The pieces searched side by side are cut into at most this many chunks (bounds depend on the
// number of pieces only).
constexpr std::size_t kComponentChunks = 64;

// Elements the first search finds between two publications of its progress to the follower.
constexpr std::size_t kPublishEvery = std::size_t{1} << 16;

// Elements per chunk of the passes that pad the neighbour lists.
constexpr std::size_t kPadGrain = std::size_t{1} << 16;

struct NoHook {
    void operator()(std::size_t) const {}
};

// Neighbours read from rows of W entries, kNoNeighbour after the last: the first search then
// loads one row per element where lists cost a load of the offsets and then of the list, one
// dependent load less per step of a chain that nothing else overlaps.
template <class Idx, std::size_t W>
struct RowView {
    // Neighbours already seen are pushed too, and skipped when popped: a row is short, and a
    // test per neighbour costs the chain more in mispredicted branches than the extra pops.
    static constexpr bool kPushSeen = true;
    const Idx* rows;
    std::uint64_t nodes;
    std::uint64_t entries() const { return nodes * W; }
    template <class F>
    void for_each(Idx v, F f) const {
        const Idx* row = rows + std::size_t{v} * W;
        for (std::size_t j = 0; j < W && row[j] != kNoNeighbour<Idx>; ++j) f(row[j]);
    }
    void fetch(Idx v) const { __builtin_prefetch(rows + std::size_t{v} * W); }
};

// Neighbours read from lists, for elements with too many to pad.
template <class Idx>
struct ListView {
    static constexpr bool kPushSeen = false;
    const NeighbourCsr<Idx>& g;
    std::uint64_t entries() const { return g.num_entries(); }
    template <class F>
    void for_each(Idx v, F f) const {
        for (Idx i = g.offsets[v]; i < g.offsets[v + 1]; ++i) f(g.adjacent[i]);
    }
    void fetch(Idx v) const { __builtin_prefetch(&g.offsets[v]); }
};

// A list in an array sized up front for its longest use: no capacity test per push and no
// regrowth (the first search's stack holds several entries per level of a chain that can cross
// the whole mesh: regrowing it cost that search a fifth of its time), and only the pages used
// are touched.
template <class Idx>
class FixedList {
public:
    explicit FixedList(std::size_t capacity) : storage_(ScratchArray<Idx>::uninit(capacity)) {}
    void push_back(Idx v) { storage_[length_++] = v; }
    Idx back() const { return storage_[length_ - 1]; }
    void pop_back() { --length_; }
    bool empty() const { return length_ == 0; }
    std::size_t size() const { return length_; }
    const Idx* data() const { return storage_.data(); }

private:
    ScratchArray<Idx> storage_;
    std::size_t length_ = 0;
};

// Depth-first search from root, appending every element it reaches to order: pop an element,
// skip it if already seen, else mark it, push its neighbours in ascending order (so the last
// one is visited next; seen ones only where the view finds that cheaper) and append it.
// seen/mark decide where the visited state lives; appended hears the order's length after each
// element. The search is a chain of dependent loads: every pushed element's neighbours are
// fetched ahead, the last pushed being the next one visited.
template <class Idx, class View, class Stack, class Order, class Seen, class Mark, class Appended = NoHook>
void search_from(const View& view, Idx root, Stack& stack, Order& order, Seen seen, Mark mark, Appended appended = {}) {
    stack.push_back(root);
    while (!stack.empty()) {
        const Idx v = stack.back();
        stack.pop_back();
        if (seen(v)) continue;
        mark(v);
        view.for_each(v, [&](Idx u) {
            if (!View::kPushSeen && seen(u)) return;
            stack.push_back(u);
            view.fetch(u);
        });
        order.push_back(v);
        appended(order.size());
    }
}

// The lists padded to rows as wide as the longest.
template <class Idx>
NeighbourRows<Idx> padded_rows(const NeighbourCsr<Idx>& g, std::size_t width) {
    const std::uint64_t n = g.num_nodes();
    NeighbourRows<Idx> out{ScratchArray<Idx>::uninit(n * width), width, n};
    parallel_for(n, kPadGrain, [&](std::size_t first, std::size_t last) {
        for (std::size_t v = first; v < last; ++v) {
            Idx* row = out.rows.data() + v * width;
            std::size_t j = 0;
            for (Idx i = g.offsets[v]; i < g.offsets[v + 1]; ++i) row[j++] = g.adjacent[i];
            for (; j < width; ++j) row[j] = kNoNeighbour<Idx>;
        }
    });
    return out;
}

// The longest neighbour list.
template <class Idx>
std::uint64_t largest_degree(const NeighbourCsr<Idx>& g) {
    const Chunks chunks(g.num_nodes(), kPadGrain);
    std::vector<std::uint64_t> partial(chunks.count(), 0);
    parallel_chunks(chunks, [&](std::size_t c, std::size_t first, std::size_t last) {
        std::uint64_t m = 0;
        for (std::size_t v = first; v < last; ++v) m = std::max<std::uint64_t>(m, g.offsets[v + 1] - g.offsets[v]);
        partial[c] = m;
    });
    return partial.empty() ? 0 : *std::max_element(partial.begin(), partial.end());
}

// f(RowView<Idx, width>) for a run-time width of 1 to kMaxRowWidth.
template <class Idx, std::size_t W = 1, class F>
void with_row_view(const NeighbourRows<Idx>& rows, F&& f) {
    if constexpr (W <= kMaxRowWidth) {
        if (rows.width == W) return f(RowView<Idx, W>{rows.rows.data(), rows.nodes});
        with_row_view<Idx, W + 1>(rows, std::forward<F>(f));
    }
}

// Smallest element of each element's component (union-find linking each root below the smaller
// one, so the labels do not depend on the order of the links), on the calling thread.
template <class Idx, class View>
ScratchArray<Idx> smallest_members(const View& view, std::uint64_t n) {
    ScratchArray<Idx> parent = ScratchArray<Idx>::uninit(n);
    for (std::uint64_t v = 0; v < n; ++v) parent[v] = static_cast<Idx>(v);
    auto find = [&](Idx x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (std::uint64_t v = 0; v < n; ++v) {
        Idx rv = find(static_cast<Idx>(v));
        // Links are symmetric: each is met from both ends, once suffices.
        view.for_each(static_cast<Idx>(v), [&](Idx u) {
            if (u >= v) return;
            Idx ru = find(u);
            if (ru == rv) return;
            if (ru < rv) std::swap(ru, rv);
            parent[ru] = rv;
        });
    }
    for (std::uint64_t v = 0; v < n; ++v) parent[v] = find(static_cast<Idx>(v));
    return parent;
}

// The elements of one piece, in search order, grouped by the part (element type) they belong to.
template <class Idx>
ElementIds ids_of(const SubentityWalk& walk, std::span<const Idx> order) {
    // Walk positions map to (type, index) by block; blocks are contiguous ranges of positions.
    // Each list is sized before it is filled.
    const auto& blocks = walk.blocks();
    ElementIds ids;
    if (blocks.size() == 1) {
        std::vector<std::uint64_t>& list = ids.ids[blocks[0].type];
        list.reserve(order.size());
        for (Idx v : order) list.push_back(v - blocks[0].first);
        return ids;
    }
    auto block_of = [&](std::uint64_t pos) -> std::size_t {
        auto it = std::upper_bound(blocks.begin(), blocks.end(), pos,
                                   [](std::uint64_t x, const SubentityWalk::Block& b) { return x < b.first; });
        return static_cast<std::size_t>(it - blocks.begin()) - 1;
    };
    std::vector<std::size_t> per_block(blocks.size(), 0);
    for (Idx v : order) ++per_block[block_of(v)];
    std::vector<std::vector<std::uint64_t>*> lists(blocks.size(), nullptr);
    for (std::size_t q = 0; q < blocks.size(); ++q)
        if (per_block[q]) {
            lists[q] = &ids.ids[blocks[q].type];
            lists[q]->reserve(per_block[q]);
        }
    for (Idx v : order) {
        const std::size_t q = block_of(v);
        lists[q]->push_back(v - blocks[q].first);
    }
    return ids;
}

// The piece of a connected mesh extracted while its search is still running: the rows of the
// elements found so far are copied on another thread as the search publishes them, instead of
// after it. Only for one regular block whose connectivity and fields have a row per element (the
// extraction cannot fail then); other meshes are extracted after the search.
class PieceFollower {
public:
    PieceFollower(const UMeshBase& mesh, const SubentityWalk& walk, bool with_fields) : mesh_(mesh) {
        if (walk.blocks().size() != 1) return;
        const SubentityWalk::Block& part = walk.blocks()[0];
        const ElementBlockBase* b = mesh.find_block(part.type);
        if (!b || !b->connectivity.is_regular() || part.first != 0) return;
        const std::size_t n = b->len();
        auto plain = [&](const auto& a) { return a.ndim() >= 1 && a.rows() >= n; };
        if (!plain(b->connectivity.regular_array())) return;
        if (with_fields)
            for (const auto& [name, values] : b->fields)
                if (!plain(values)) return;
        type_ = part.type;
        block_ = b;
        // Allocated here, untouched: whichever thread copies first finds them.
        rows_ = fresh_rows(b->connectivity.regular_array(), n);
        if (with_fields) {
            fields_.emplace();
            for (const auto& [name, values] : b->fields) fields_->emplace(name, fresh_rows(values, n));
        }
    }

    bool active() const { return block_ != nullptr; }

    // The search's progress: order[0 .. published) is final, and `ended` once the search has
    // finished (or failed). A follower with nothing to copy sleeps rather than spins, so that on
    // a busy machine it takes no time from the search.
    class Progress {
    public:
        void publish(std::uint64_t size) { set(size); }
        void end(std::uint64_t size) { set(size | kEnded); }
        // Waits until more than `done` elements are published or the search has ended.
        std::pair<std::uint64_t, bool> wait_beyond(std::uint64_t done) const {
            std::uint64_t raw = state_.load(std::memory_order_acquire);
            while (raw == done) {
                state_.wait(raw, std::memory_order_acquire);
                raw = state_.load(std::memory_order_acquire);
            }
            return {raw & ~kEnded, (raw & kEnded) != 0};
        }

        // Whether the first piece is the whole mesh (-1 while unknown), set by whoever learns it first.
        std::atomic<int> connected{-1};

    private:
        static constexpr std::uint64_t kEnded = std::uint64_t{1} << 63;
        void set(std::uint64_t raw) {
            state_.store(raw, std::memory_order_release);
            state_.notify_one();
        }
        std::atomic<std::uint64_t> state_{0};
    };

    // Copies the rows of order[k] as they are published, on the calling thread, betting that the
    // mesh is connected; leaves piece empty as soon as it turns out not to be.
    template <class Idx>
    void follow(const Idx* order, std::uint64_t n, Progress& progress) {
        std::uint64_t seen = 0;
        for (;;) {
            const auto [upto, ended] = progress.wait_beyond(seen);
            if (ended && upto < n) return;
            seen = upto;
            copy_claimed(order, upto);
            if (upto == n) break;
        }
        // Rows a helper claimed may still be on their way.
        for (std::uint64_t c = copied_.load(std::memory_order_acquire); c < n;
             c = copied_.load(std::memory_order_acquire))
            copied_.wait(c, std::memory_order_acquire);
        // Every element was reached: the labelling is not needed.
        int unknown = -1;
        progress.connected.compare_exchange_strong(unknown, 1);
        piece.emplace(mesh_.same_nodes());
        piece->element_blocks.emplace(
            type_, ElementBlockBase::new_regular(type_, std::move(*rows_), std::nullopt, std::move(fields_)));
    }

    // The search's thread, once it has reached all n elements, takes a share of the rows the
    // follower has not copied yet: the follower writes fresh pages and can trail the search by
    // several milliseconds.
    template <class Idx>
    void help(const Idx* order, std::uint64_t n) {
        copy_claimed(order, n);
        copied_.notify_all();
    }

    std::optional<UMeshBase> piece;

private:
    static constexpr std::uint64_t kStep = 4096;

    // Copies steps of rows below `upto` until none is left unclaimed; each step goes to one thread.
    template <class Idx>
    void copy_claimed(const Idx* order, std::uint64_t upto) {
        std::uint64_t positions[kStep];
        for (;;) {
            std::uint64_t begin = claimed_.load(std::memory_order_relaxed), end = 0;
            do {
                if (begin >= upto) return;
                end = std::min(begin + kStep, upto);
            } while (!claimed_.compare_exchange_weak(begin, end, std::memory_order_relaxed));
            for (std::uint64_t k = begin; k < end; ++k) positions[k - begin] = order[k];
            const std::span<const std::uint64_t> at(positions, end - begin);
            copy_rows(block_->connectivity.regular_array(), at, *rows_, begin);
            if (fields_)
                for (auto& [name, out] : *fields_) copy_rows(block_->fields.at(name), at, out, begin);
            copied_.fetch_add(end - begin, std::memory_order_release);
        }
    }

    template <class T>
    static NdArray<T> fresh_rows(const NdArray<T>& a, std::uint64_t n) {
        Shape shape = a.shape();
        shape[0] = n;
        return NdArray<T>::uninit(std::move(shape));
    }
    template <class T>
    static void copy_rows(const NdArray<T>& a, std::span<const std::uint64_t> at, NdArray<T>& out, std::uint64_t row) {
        const std::size_t w = a.row_size();
        if (w) gather_rows_into(a.data(), w, at, out.data_mut() + row * w);
    }

    const UMeshBase& mesh_;
    ElementType type_ = ElementType::VERTEX;
    const ElementBlockBase* block_ = nullptr;
    std::optional<ArrayU64> rows_;
    std::optional<FieldMap> fields_;
    std::atomic<std::uint64_t> claimed_{0};  // rows [0, claimed_) belong to a thread
    std::atomic<std::uint64_t> copied_{0};   // rows copied so far
};

// Pieces in the reverse order of their smallest elements; each one searched from its smallest
// element, which is the order of the one-by-one search over the walk. The piece of element 0
// comes last: its search runs first, beside the follower (when given) and the labelling of every
// piece by its smallest element, which is not needed when that search reaches every element (a
// connected mesh). Other pieces are searched side by side, each marking only its own elements'
// labels, so no two threads write one word.
template <class Idx, class View>
std::vector<ElementIds> components_in(const SubentityWalk& walk, const View& view, PieceFollower* follower) {
    const std::uint64_t n = walk.num_elements();
    std::optional<FixedList<Idx>> first_order(std::in_place, n);  // never moves while the follower reads it
    ScratchArray<Idx> label;
    PieceFollower::Progress progress;
    auto first_labels_follow = [&](std::size_t task) {
        if (task == 0) {
            // Whatever happens, the follower learns that the search has ended.
            struct End {
                PieceFollower::Progress& p;
                const FixedList<Idx>& order;
                ~End() {
                    int unknown = -1;
                    p.connected.compare_exchange_strong(unknown, 0);
                    p.end(order.size());
                }
            } end{progress, *first_order};
            // One bit per element keeps the discovered set cache resident during the search.
            std::vector<std::uint64_t> discovered((n + 63) / 64, 0);
            // Every element is visited once and pushes at most its neighbours.
            FixedList<Idx> stack(view.entries() + 1);
            auto seen = [&](Idx v) { return (discovered[v >> 6] >> (v & 63)) & 1; };
            auto mark = [&](Idx v) { discovered[v >> 6] |= std::uint64_t{1} << (v & 63); };
            // The follower keeps up and sleeps between publications, so each one costs the
            // search a wake-up call: every 2^16 elements, about a millisecond of search apart,
            // that cost is small (every 2^12 it slowed the search by a sixth) and the follower
            // still ends a fraction of a millisecond after it.
            auto publish = [&](std::size_t size) {
                if (size % kPublishEvery == 0) progress.publish(size);
            };
            search_from<Idx>(view, Idx{0}, stack, *first_order, seen, mark, publish);
            int expected = -1;
            progress.connected.compare_exchange_strong(expected, first_order->size() == n ? 1 : 0);
            if (follower && first_order->size() == n) {
                progress.end(n);  // the follower learns it now, not after the help
                follower->help<Idx>(first_order->data(), n);
            }
        } else if (follower && task == 1) {
            follower->follow<Idx>(first_order->data(), n, progress);
        } else if (progress.connected.load(std::memory_order_acquire) != 1) {
            label = smallest_members<Idx>(view, n);
        }
    };
    // Tasks start in order, so the follower never waits for a search that has not begun. With
    // two threads the labelling starts once the search or the follower is done, and is skipped
    // when the first piece is the whole mesh; with more it runs beside them.
    run_chunks(follower ? 3 : 2, ChunkBody(first_labels_follow));
    if (first_order->size() == n) {
        std::vector<ElementIds> out;
        // The follower's mesh is the only piece: its ids are not needed.
        if (!(follower && follower->piece)) out.push_back(ids_of<Idx>(walk, {first_order->data(), n}));
        return out;
    }

    // The other pieces' smallest elements, descending: the output order.
    std::vector<Idx> roots;
    for (std::uint64_t v = n; v-- > 1;)
        if (label[v] == v) roots.push_back(static_cast<Idx>(v));
    std::vector<ElementIds> out(roots.size() + 1);
    out.back() = ids_of<Idx>(walk, {first_order->data(), first_order->size()});
    first_order.reset();

    // A searched element's label becomes `done`: a value no smallest member can have, as
    // element 0's piece is already searched and its label 0 is never read here.
    constexpr Idx done = 0;
    const Chunks chunks(roots.size(), (roots.size() + kComponentChunks - 1) / kComponentChunks);
    parallel_chunks(chunks, [&](std::size_t, std::size_t first, std::size_t last) {
        std::vector<Idx> stack, order;
        for (std::size_t k = first; k < last; ++k) {
            order.clear();
            search_from<Idx>(
                view, roots[k], stack, order, [&](Idx v) { return label[v] == done; }, [&](Idx v) { label[v] = done; });
            out[k] = ids_of<Idx>(walk, order);
        }
    });
    return out;
}

// Elements of a mesh have few neighbours each (four faces for a tetrahedron, six for a
// hexahedron): rows hold them, straight from the key groups when each key links one pair.
template <class Idx>
std::vector<ElementIds> components_of(const SubentityWalk& walk, PieceFollower* follower) {
    if (walk.num_elements() == 0) return {};
    std::optional<NeighbourRows<Idx>> rows = build_neighbour_rows<Idx>(walk);
    if (!rows) {
        const NeighbourCsr<Idx> g = build_neighbour_csr<Idx>(walk, nullptr);
        const std::uint64_t degree = largest_degree(g);
        if (degree > kMaxRowWidth) return components_in<Idx>(walk, ListView<Idx>{g}, follower);
        rows = padded_rows(g, std::max<std::size_t>(degree, 1));
    }
    std::vector<ElementIds> out;
    with_row_view(*rows, [&](const auto& view) { out = components_in<Idx>(walk, view, follower); });
    return out;
}

}  // namespace

namespace {

std::vector<ElementIds> pieces_of(const SubentityWalk& walk, PieceFollower* follower) {
    if (fits_u32(walk)) return components_of<std::uint32_t>(walk, follower);
    return components_of<std::uint64_t>(walk, follower);
}

}  // namespace

std::vector<ElementIds> compute_connected_components(const UMeshBase& mesh, std::optional<Dimension> src_dim,
                                                     std::optional<Dimension> link_dim) {
    auto [src, link, codim] = compute_src_target_codim(mesh, src_dim, link_dim);
    return pieces_of(SubentityWalk(mesh, src, codim), nullptr);
}

std::vector<UMeshBase> connected_components(const UMeshBase& mesh, std::optional<Dimension> src_dim,
                                            std::optional<Dimension> link_dim, bool with_fields) {
    auto [src, link, codim] = compute_src_target_codim(mesh, src_dim, link_dim);
    SubentityWalk walk(mesh, src, codim);
    PieceFollower follower(mesh, walk, with_fields);
    std::vector<ElementIds> pieces = pieces_of(walk, follower.active() ? &follower : nullptr);
    std::vector<UMeshBase> out;
    if (follower.piece) {
        out.push_back(std::move(*follower.piece));
        return out;
    }
    // Pieces are extracted side by side, each into its own slot.
    std::vector<std::optional<UMeshBase>> slots(pieces.size());
    parallel_for(pieces.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) slots[i].emplace(mesh.extract(pieces[i], with_fields));
    });
    out.reserve(pieces.size());
    for (std::optional<UMeshBase>& piece : slots) out.push_back(std::move(*piece));
    return out;
}

}  // namespace zentrel
