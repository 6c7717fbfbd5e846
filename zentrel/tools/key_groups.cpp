#include "zentrel/tools/key_groups.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/scratch_array.hpp"

namespace zentrel {

namespace {

struct Record {
    std::uint32_t offset;  // into the bucket's key pool
    std::uint32_t len;
    std::uint64_t instance;
};

// One bucket per node (by the smallest node of a key), capped by the instance count; node
// numbers beyond the buckets (a mesh numbering past its coordinates) fold in by remainder.
class Buckets {
public:
    Buckets(std::uint64_t nodes, std::uint64_t instances)
        : nb_(std::max<std::uint64_t>(1, std::min(nodes, instances + 1))) {}

    std::uint64_t count() const { return nb_ + 1; }  // the last one holds the empty keys

    template <std::size_t E>
    std::uint64_t of(std::span<const std::uint64_t, E> nodes) const {
        if (nodes.empty()) return nb_;
        std::uint64_t m = nodes[0];
        for (std::size_t i = 1; i < nodes.size(); ++i) m = nodes[i] < m ? nodes[i] : m;
        return of_smallest(m);
    }
    std::uint64_t of_smallest(std::uint64_t m) const { return m < nb_ ? m : m % nb_; }
    std::uint64_t empty_bucket() const { return nb_; }
    // Smallest nodes below this are their own bucket.
    std::uint64_t limit() const { return nb_; }

private:
    std::uint64_t nb_;
};

bool key_less(const Record& a, const Record& b, const std::uint64_t* pool) {
    if (a.len != b.len) return a.len < b.len;
    const std::uint64_t* x = pool + a.offset;
    const std::uint64_t* y = pool + b.offset;
    for (std::uint32_t i = 0; i < a.len; ++i)
        if (x[i] != y[i]) return x[i] < y[i];
    return a.instance < b.instance;
}

bool key_equal(const Record& a, const Record& b, const std::uint64_t* pool) {
    if (a.len != b.len) return false;
    return std::equal(pool + a.offset, pool + a.offset + a.len, pool + b.offset);
}

// Keys of up to four nodes live inline in the record, padded with the largest value so that a
// four-input sorting network sorts any length and equal-length keys compare as four words.
// Buckets are matched by hashing (BucketMatcher), so the records are never sorted.
struct NarrowRecord {
    std::uint64_t k[4];
    std::uint64_t len;
    std::uint64_t instance;
};

inline void cswap(std::uint64_t& a, std::uint64_t& b) {
    std::uint64_t lo = a < b ? a : b, hi = a < b ? b : a;
    a = lo;
    b = hi;
}

inline bool narrow_equal(const NarrowRecord& a, const NarrowRecord& b) {
    return a.len == b.len && a.k[0] == b.k[0] && a.k[1] == b.k[1] && a.k[2] == b.k[2] && a.k[3] == b.k[3];
}

inline std::uint64_t narrow_hash(const NarrowRecord& r) {
    std::uint64_t h = r.k[0] * 0x9e3779b97f4a7c15ull ^ r.k[1] * 0xc2b2ae3d27d4eb4full ^ r.k[2] * 0x165667b19e3779f9ull ^
                      r.k[3] * 0x27d4eb2f165667c5ull ^ r.len;
    return h ^ (h >> 29);
}

constexpr std::size_t kSmallBucket = 12;

// Chains the records of a crowded bucket into groups of equal keys, groups in order of their
// first record, through a small open-addressing table (cache resident, reused).
class BucketMatcher {
public:
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};

    // hash(i) and equal(i, j) over the bucket's records 0 .. m-1.
    template <class Hash, class Equal>
    void match(std::size_t count, Hash hash, Equal equal) {
        if (count >= kNone) throw Error("too many sub-entities share one node");
        const std::uint32_t m = static_cast<std::uint32_t>(count);
        next_.assign(m, kNone);
        tail_.resize(m);
        heads_.clear();
        std::uint32_t size = 32;
        while (size < 2 * m) size *= 2;
        table_.assign(size, kNone);
        const std::uint32_t mask = size - 1;
        for (std::uint32_t i = 0; i < m; ++i) {
            std::uint32_t slot = static_cast<std::uint32_t>(hash(i)) & mask;
            while (table_[slot] != kNone && !equal(table_[slot], i)) slot = (slot + 1) & mask;
            if (table_[slot] == kNone) table_[slot] = i;
            add(i, table_[slot] == i ? kNone : table_[slot]);
        }
    }

    const std::vector<std::uint32_t>& heads() const { return heads_; }
    std::uint32_t next(std::uint32_t i) const { return next_[i]; }

private:
    void add(std::uint32_t i, std::uint32_t head) {
        tail_[i] = i;
        if (head == kNone) {
            heads_.push_back(i);
            return;
        }
        next_[tail_[head]] = i;
        tail_[head] = i;
    }

    std::vector<std::uint32_t> table_, next_, tail_, heads_;
};

template <class Rec, class Less>
void small_sort(std::vector<Rec>& v, Less less) {
    // Buckets are small, so insertion sort is the common case; a crowded node (a fan) falls
    // back to the n log n sort. Comparators break ties by instance, so equal keys stay in walk
    // order either way.
    if (v.size() <= 32) {
        for (std::size_t i = 1; i < v.size(); ++i) {
            Rec r = v[i];
            std::size_t j = i;
            while (j > 0 && less(r, v[j - 1])) {
                v[j] = v[j - 1];
                --j;
            }
            v[j] = r;
        }
    } else {
        std::sort(v.begin(), v.end(), less);
    }
}

// Every key has at most four nodes and its bucket is its smallest node: the other nodes, sorted,
// fit in one 64-bit word when node numbers are narrow enough. Matching then reads (word,
// instance) pairs in bucket order and never goes back to the elements. Keys of several widths
// (a wedge's triangles and quadrangles) fill their missing fields with the field's largest
// value, which no node reaches, as the inline records pad with the largest word.
struct KeyWidths {
    std::size_t w = 0;   // the widest key; 0: some key is not a table row of up to four nodes
    bool mixed = false;  // keys of different widths

    // Bits of one field holding values up to `largest`, the pad value kept out of reach.
    unsigned field_bits(std::uint64_t largest) const;
};

KeyWidths key_widths(const SubentityWalk& walk) {
    KeyWidths k;
    for (const SubentityWalk::Part& p : walk.parts()) {
        const std::size_t c = p.rule.corners;
        if (p.rule.kind == SubentityRule::Kind::PolyhedronFaces || c == 0 || c > SubentityRule::kMaxKey) return {};
        k.mixed |= k.w && k.w != c;
        k.w = std::max(k.w, c);
    }
    return k;
}

unsigned node_bits(std::uint64_t largest) {
    unsigned bits = 1;
    while (bits < 64 && (largest >> bits)) ++bits;
    return bits;
}

unsigned KeyWidths::field_bits(std::uint64_t largest) const {
    if (!mixed) return node_bits(largest);
    return largest >= ~std::uint64_t{0} - 1 ? 65 : node_bits(largest + 1);
}

bool packable(const KeyWidths& k, std::uint64_t largest) { return k.w >= 1 && (k.w - 1) * k.field_bits(largest) <= 64; }

inline std::uint64_t field_max(unsigned bits) {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// Sorts up to four nodes padded with the largest value (a sorting network, no branches).
inline void sort4(std::uint64_t (&k)[4]) {
    cswap(k[0], k[1]);
    cswap(k[2], k[3]);
    cswap(k[0], k[2]);
    cswap(k[1], k[3]);
    cswap(k[1], k[2]);
}

// The sign of a sub-entity with nodes beyond its corners: a sum over its sides of a hash of (the
// side's ends, the side's node), plus one of its centre. Where the sub-entity starts and which way
// it turns do not change it, so two instances of one key with different signs carry different
// nodes; equal signs let the check pass without visiting both cells. Computed in the counting
// pass, while the element's row is at hand; a face's sides are its cell's edges, hashed once per
// cell.
inline std::uint64_t side_hash(std::uint64_t a, std::uint64_t b, std::uint64_t node) {
    return ((a + b) * 0x9e3779b97f4a7c15ull + (a ^ b)) ^ (node * 0xc2b2ae3d27d4eb4full);
}

inline std::uint32_t fold_sign(std::uint64_t h) { return static_cast<std::uint32_t>(h ^ (h >> 32)); }

class MidSigner {
public:
    // The sign of an instance given (part, row, local positions), 0 for one without other nodes.
    std::uint32_t operator()(const SubentityWalk::Part& p, const std::uint64_t* row, const std::uint8_t* loc) {
        if (!p.rule.has_mid_nodes()) return 0;
        const std::size_t k = p.rule.corners;
        if (k == 2) return fold_sign(side_hash(row[loc[0]], row[loc[1]], row[loc[2]]));
        if (row != row_) hash_edges(p, row);
        std::uint64_t h = 0;
        for (std::size_t i = 0; i < k; ++i) h += edge_[loc[k + i]];
        if (p.rule.width > 2 * k) h += row[loc[2 * k]] * 0x165667b19e3779f9ull;
        return fold_sign(h);
    }
    // Instances walked without a table have no other nodes.
    std::uint32_t operator()() const { return 0; }

private:
    // The hash of every edge of the row's cell, by the local position of the edge's node.
    void hash_edges(const SubentityWalk::Part& p, const std::uint64_t* row) {
        if (&p != part_) {
            part_ = &p;
            edges_ = subentity_rules(p.element, dimension_from_uint(to_uint(dimension_of(p.element)) - 1)).rule[0];
        }
        // The walk reads the rows in order but only their corners: the rest of rows a few cells
        // ahead is asked for now.
        for (std::size_t off = 8; off < p.width; off += 8) __builtin_prefetch(row + 4 * p.width + off);
        const std::uint8_t* e = edges_.rows;
        for (std::size_t i = 0; i < edges_.count; ++i, e += 3) edge_[e[2]] = side_hash(row[e[0]], row[e[1]], row[e[2]]);
        row_ = row;
    }

    const SubentityWalk::Part* part_ = nullptr;
    SubentityRule edges_;
    const std::uint64_t* row_ = nullptr;
    std::uint64_t edge_[32] = {};
};

// Fails unless every instance of a group that has nodes beyond its corners (the sub-entity of a
// quadratic cell) has the same ones on the same edges as the first such instance: the corners
// match the sub-entity, the other nodes must then agree.
class MidNodeCheck {
public:
    MidNodeCheck(const SubentityWalk& walk, const std::uint32_t* signs) : walk_(walk), signs_(signs) {}

    void operator()(std::span<const std::uint64_t> members) {
        std::size_t ref = members.size();
        for (std::size_t g = 0; g < members.size(); ++g) {
            if (!walk_.part_of(members[g]).rule.has_mid_nodes()) continue;
            if (ref == members.size())
                ref = g;
            else
                pair(members[ref], members[g]);
        }
    }

    // Two instances of one key, in walk order. Their signs (see MidSigner) lie anywhere: each
    // pair is looked at a few pairs later, its signs fetched meanwhile, so that the loads
    // overlap. Only pairs whose signs differ are compared node by node.
    void pair(std::uint64_t a, std::uint64_t b) {
        __builtin_prefetch(signs_ + a);
        __builtin_prefetch(signs_ + b);
        queue_[tail_++ % kAhead] = {a, b};
        if (tail_ - head_ == kAhead) check(queue_[head_++ % kAhead]);
    }

    // Checks the pairs still waiting.
    void finish() {
        while (head_ < tail_) check(queue_[head_++ % kAhead]);
    }

private:
    static constexpr std::size_t kAhead = 16;

    void check(std::pair<std::uint64_t, std::uint64_t> ab) {
        const auto [a, b] = ab;
        if (signs_[a] == signs_[b]) return;
        const SubentityWalk::Part& pa = walk_.part_of(a);
        const SubentityWalk::Part& pb = walk_.part_of(b);
        if (!pa.rule.has_mid_nodes() || !pb.rule.has_mid_nodes()) return;
        std::uint64_t element = 0;
        std::span<const std::uint64_t> r = walk_.nodes(pa, a, ref_, element);
        std::span<const std::uint64_t> m = walk_.nodes(pb, b, other_, element);
        const std::size_t k = pa.rule.corners;
        if (!agree(r, m, k)) explain(a, r, b, m, k);
    }

    // The other nodes of a sub-entity follow its corners, one per side (corner j to the next one),
    // then maybe a centre. The second instance lists the same corners from another start, maybe
    // in the other direction: found from where it has the first's corner 0.
    static bool agree(std::span<const std::uint64_t> r, std::span<const std::uint64_t> m, std::size_t k) {
        const std::size_t sides = k == 2 ? 1 : k;
        if (k == 2) {
            if (r[2] != m[2]) return false;
        } else {
            std::size_t j0 = 0;
            while (j0 < k && m[j0] != r[0]) ++j0;
            if (j0 == k) return false;
            const bool forward = m[(j0 + 1) % k] == r[1];
            for (std::size_t i = 0; i < sides; ++i) {
                const std::size_t side = forward ? (j0 + i) % k : (j0 + k - 1 - i) % k;
                if (r[k + i] != m[k + side]) return false;
            }
        }
        return r.size() != k + sides + 1 || m.size() != k + sides + 1 || r[k + sides] == m[k + sides];
    }

    static bool repeats(std::span<const std::uint64_t> corners) {
        for (std::size_t i = 0; i < corners.size(); ++i)
            for (std::size_t j = i + 1; j < corners.size(); ++j)
                if (corners[i] == corners[j]) return true;
        return false;
    }

    // The first disagreement, found side by side; a collapsed sub-entity (a corner repeated) has
    // ambiguous sides and is let through.
    void explain(std::uint64_t a, std::span<const std::uint64_t> r, std::uint64_t b, std::span<const std::uint64_t> m,
                 std::size_t k) const {
        if (repeats(r.first(k))) return;
        const std::size_t sides = k == 2 ? 1 : k;
        for (std::size_t j = 0; j < sides; ++j) {
            const std::uint64_t x = m[j], y = m[(j + 1) % k];
            for (std::size_t i = 0; i < sides; ++i) {
                const std::uint64_t u = r[i], v = r[(i + 1) % k];
                if (!((u == x && v == y) || (u == y && v == x))) continue;
                if (r[k + i] != m[k + j])
                    fail(a, r, b, "its node on the edge " + std::to_string(u) + "-" + std::to_string(v), r[k + i],
                         m[k + j], k);
                break;
            }
        }
        if (r.size() == k + sides + 1 && m.size() == k + sides + 1 && r[k + sides] != m[k + sides])
            fail(a, r, b, "its centre node", r[k + sides], m[k + sides], k);
    }

    [[noreturn]] void fail(std::uint64_t a, std::span<const std::uint64_t> r, std::uint64_t b, const std::string& what,
                           std::uint64_t x, std::uint64_t y, std::size_t k) const {
        std::string corners;
        for (std::size_t i = 0; i < k; ++i) {
            if (i) corners += ' ';
            corners += std::to_string(r[i]);
        }
        throw Error(walk_.element_id(walk_.element_of(a)).debug_string() + " and " +
                    walk_.element_id(walk_.element_of(b)).debug_string() + " share the " + (k == 2 ? "edge" : "face") +
                    " with corners " + corners + " but not " + what + ": " + std::to_string(x) + " against " +
                    std::to_string(y));
    }

    const SubentityWalk& walk_;
    const std::uint32_t* signs_;
    std::uint64_t ref_[SubentityRule::kMaxWidth], other_[SubentityRule::kMaxWidth];
    std::pair<std::uint64_t, std::uint64_t> queue_[kAhead];
    std::size_t head_ = 0, tail_ = 0;
};

// Hands each group to the sink: all its instances, or only the first and their count. Groups of
// quadratic sub-entities are checked on the way.
class GroupEmitter {
public:
    // signs: one per instance (see MidSigner) when some sub-entity has nodes beyond its corners.
    GroupEmitter(KeyGroupSink& sink, std::size_t run, const SubentityWalk& walk, const std::uint32_t* signs)
        : sink_(sink), run_(run),
          check_(signs ? std::optional<MidNodeCheck>(std::in_place, walk, signs) : std::nullopt) {}

    // A group of `count` instances, member(g) being the g-th in walk order.
    template <class Member>
    void emit(std::size_t count, Member member) {
        if (!sink_.wants_members) {
            // The common shared face, checked without gathering its members.
            if (check_ && count == 2) check_->pair(member(0), member(1));
            if (!check_ || count <= 2) {
                sink_.head_in(run_, member(0), count);
                return;
            }
        }
        members_.clear();
        for (std::size_t g = 0; g < count; ++g) members_.push_back(member(g));
        deliver();
    }

    // The group chained from record h by a BucketMatcher, instance(i) being record i's.
    template <class Instance>
    void emit_chain(const BucketMatcher& matcher, std::uint32_t h, Instance instance) {
        if (!sink_.wants_members) {
            std::size_t count = 0;
            for (std::uint32_t i = h; i != BucketMatcher::kNone; i = matcher.next(i)) ++count;
            if (check_ && count == 2) check_->pair(instance(h), instance(matcher.next(h)));
            if (!check_ || count <= 2) {
                sink_.head_in(run_, instance(h), count);
                return;
            }
        }
        members_.clear();
        for (std::uint32_t i = h; i != BucketMatcher::kNone; i = matcher.next(i)) members_.push_back(instance(i));
        deliver();
    }

    // Ends the run: the pairs still waiting are checked.
    void finish() {
        if (check_) check_->finish();
    }

private:
    void deliver() {
        if (check_ && members_.size() > 1) (*check_)(members_);
        if (sink_.wants_members)
            sink_.group_in(run_, members_);
        else
            sink_.head_in(run_, members_[0], members_.size());
    }

    KeyGroupSink& sink_;
    std::size_t run_;
    std::optional<MidNodeCheck> check_;
    std::vector<std::uint64_t> members_;
};

// Buckets per run of the matching: a run is tens of microseconds of work or more.
constexpr std::uint64_t kBucketGrain = 16384;
// Walk slots per share in the bucketing passes, at least.
constexpr std::uint64_t kMinShare = 16384;

// body(run, first bucket, end bucket) over runs of buckets, on all threads when the sink takes
// runs, else in one run on this thread.
template <class Idx, class Body>
void for_bucket_runs(KeyGroupSink& sink, const ScratchArray<Idx>& start, std::uint64_t nb, Body body) {
    Chunks runs(nb, sink.takes_runs ? kBucketGrain : nb);
    std::vector<std::uint64_t> ends(runs.count());
    for (std::size_t r = 0; r < ends.size(); ++r) ends[r] = start[runs.end(r)];
    sink.runs(ends);
    if (!sink.takes_runs) {
        body(0, 0, nb);
        return;
    }
    parallel_chunks(runs, body);
}

// Groups the m records of one bucket by equal keys, groups in order of their first record and
// members in record order (which is walk order). hash(i) and equal(i, j) compare records,
// instance(i) names them.
template <class Hash, class Equal, class Instance>
void match_bucket(std::size_t m, Hash hash, Equal equal, Instance instance, BucketMatcher& matcher, GroupEmitter& out) {
    if (m <= kSmallBucket) {
        // Few records: pairwise comparison beats setting up a table.
        bool taken[kSmallBucket] = {};
        std::uint8_t group[kSmallBucket];
        for (std::size_t i = 0; i < m; ++i) {
            if (taken[i]) continue;
            std::size_t count = 0;
            group[count++] = static_cast<std::uint8_t>(i);
            for (std::size_t j = i + 1; j < m; ++j)
                if (!taken[j] && equal(i, j)) {
                    taken[j] = true;
                    group[count++] = static_cast<std::uint8_t>(j);
                }
            out.emit(count, [&](std::size_t g) { return instance(group[g]); });
        }
        return;
    }
    matcher.match(m, hash, equal);
    for (std::uint32_t h : matcher.heads()) out.emit_chain(matcher, h, instance);
}

// Slot bounds of `shares` shares of the walk holding about as many instances each: a wedge's
// triangles and quadrangles are two parts of unequal counts, whose slots an even cut would give
// unequal work. Within a part the instances are taken as evenly spread over its slots.
std::vector<std::uint64_t> share_cuts(const SubentityWalk& walk, std::uint64_t shares) {
    std::vector<std::uint64_t> cuts(shares + 1, walk.num_slots());
    cuts[0] = 0;
    const std::uint64_t total = walk.size();
    std::uint64_t before = 0, t = 1;
    for (const SubentityWalk::Part& p : walk.parts()) {
        for (; t < shares; ++t) {
            const auto target = static_cast<std::uint64_t>(static_cast<WideProduct>(total) * t / shares);
            if (target >= before + p.num_instances) break;
            const auto into = static_cast<WideProduct>(target - before) * p.num_elements / p.num_instances;
            cuts[t] = p.first_slot + static_cast<std::uint64_t>(into);
        }
        before += p.num_instances;
    }
    return cuts;
}

// Instances bucketed by their smallest node: bucket b holds positions start[b] .. start[b+1]-1.
// The walk is cut into shares, one per thread; share t places its instances from cursor(t, b)
// on. The sort is stable, so the buckets come out the same however the walk was shared.
template <class Idx>
struct BucketCounts {
    ScratchArray<Idx> start;
    ScratchArray<Idx> cursors;  // shares x nb: where each share's instances of each bucket go
    std::uint64_t nb = 0;
    std::uint64_t shares = 1;
    std::vector<std::uint64_t> cuts;  // share t walks the slots cuts[t] .. cuts[t+1]
    std::uint64_t largest = 0;        // the largest node of any key
    std::uint64_t span = 0;           // the largest difference between two nodes of one key
    bool folded = false;              // some key's smallest node shares its bucket with smaller ones
    // Per instance, where some sub-entity has nodes beyond its corners: see MidSigner.
    ScratchArray<std::uint32_t> signs;

    Idx* cursor(std::uint64_t share) { return cursors.data() + share * nb; }
    const std::uint32_t* signs_or_null() const { return signs.size() ? signs.data() : nullptr; }
};

// The counting pass of the bucketing. It also learns whether every key's bucket is its smallest
// node and how wide node numbers are: then the rest of a key packs into one word beside its
// instance.
template <class Idx>
BucketCounts<Idx> count_buckets(const SubentityWalk& walk, const Buckets& buckets) {
    BucketCounts<Idx> c;
    c.nb = buckets.count();
    const std::uint64_t elements = walk.num_slots();
    c.shares = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(static_cast<std::uint64_t>(num_threads()), elements / kMinShare));
    c.cuts = share_cuts(walk, c.shares);
    // Each share clears its own counts: no serial pass over them, and their pages are first
    // touched by the thread that uses them.
    c.cursors = ScratchArray<Idx>::uninit(c.shares * c.nb);
    std::vector<std::uint64_t> largest(c.shares, 0), span(c.shares, 0);
    std::vector<std::uint8_t> folded(c.shares, 0);
    const Chunks shares(c.shares, 1);
    if (walk.has_mid_nodes()) c.signs = ScratchArray<std::uint32_t>::uninit(walk.size());
    std::uint32_t* const signs = walk.has_mid_nodes() ? c.signs.data() : nullptr;
    parallel_chunks(shares, [&](std::size_t t, std::size_t, std::size_t) {
        const std::uint64_t first = c.cuts[t], last = c.cuts[t + 1];
        Idx* count = c.cursor(t);
        std::fill_n(count, c.nb, Idx{0});
        std::uint64_t top = 0, wide = 0;
        bool fold = false;
        MidSigner sign;
        walk.walk_slots(first, last, [&](std::uint64_t inst, auto nodes, const auto&... at) {
            if (signs) signs[inst] = sign(at...);
            if (nodes.empty()) {
                ++count[buckets.empty_bucket()];
                return;
            }
            std::uint64_t lo = nodes[0], hi = nodes[0];
            for (std::size_t i = 1; i < nodes.size(); ++i) {
                lo = nodes[i] < lo ? nodes[i] : lo;
                hi = nodes[i] > hi ? nodes[i] : hi;
            }
            top = hi > top ? hi : top;
            wide = hi - lo > wide ? hi - lo : wide;
            fold |= lo >= buckets.limit();
            ++count[buckets.of_smallest(lo)];
        });
        largest[t] = top;
        span[t] = wide;
        folded[t] = fold;
    });
    c.largest = *std::max_element(largest.begin(), largest.end());
    c.span = *std::max_element(span.begin(), span.end());
    c.folded = std::find(folded.begin(), folded.end(), 1) != folded.end();

    // Counts become positions: bucket by bucket, share by share. Runs of buckets first learn
    // their totals, then lay out their positions from the sum of the runs before them.
    c.start = ScratchArray<Idx>::uninit(c.nb + 1);
    Chunks runs(c.nb, kBucketGrain);
    std::vector<std::uint64_t> run_total(runs.count());
    parallel_chunks(runs, [&](std::size_t r, std::size_t first, std::size_t last) {
        std::uint64_t total = 0;
        for (std::uint64_t t = 0; t < c.shares; ++t) {
            const Idx* count = c.cursor(t);
            for (std::size_t b = first; b < last; ++b) total += count[b];
        }
        run_total[r] = total;
    });
    std::uint64_t before = 0;
    for (std::uint64_t& total : run_total) {
        std::uint64_t t = total;
        total = before;
        before += t;
    }
    parallel_chunks(runs, [&](std::size_t r, std::size_t first, std::size_t last) {
        std::uint64_t at = run_total[r];
        for (std::size_t b = first; b < last; ++b) {
            c.start[b] = static_cast<Idx>(at);
            for (std::uint64_t t = 0; t < c.shares; ++t) {
                Idx& slot = c.cursor(t)[b];
                const Idx n = slot;
                slot = static_cast<Idx>(at);
                at += n;
            }
        }
    });
    c.start[c.nb] = static_cast<Idx>(before);
    return c;
}

// The second pass of the bucketing: place(inst, nodes, next) stores the instance at next(bucket),
// the bucket's next free position. Each share fills in walk order from its own cursors, so every
// bucket is ascending and every group comes out in walk order too. Uses up the cursors.
template <class Idx, class Place>
void fill_buckets(const SubentityWalk& walk, BucketCounts<Idx>& counts, Place place) {
    parallel_chunks(Chunks(counts.shares, 1), [&](std::size_t t, std::size_t, std::size_t) {
        Idx* cursor = counts.cursor(t);
        walk.walk_slots(counts.cuts[t], counts.cuts[t + 1], [&](std::uint64_t inst, auto nodes) {
            place(inst, nodes, [&](std::uint64_t b) { return cursor[b]++; });
        });
    });
    counts.cursors = {};
}

// A key's nodes, ascending, padded with the largest value.
template <class Nodes>
void sorted_key(const Nodes& nodes, std::uint64_t (&k)[4]) {
    for (std::uint64_t& v : k) v = ~std::uint64_t{0};
    for (std::size_t j = 0; j < nodes.size(); ++j) k[j] = nodes[j];
    sort4(k);
}

// Groups the bucketed records whose key words are key(p) (the bucket's node left out) and
// instances instance(p), p being a record's position.
template <class Idx, class Key, class Instance>
void match_packed(const SubentityWalk& walk, KeyGroupSink& sink, const BucketCounts<Idx>& counts, Key key,
                  Instance instance) {
    for_bucket_runs(sink, counts.start, counts.nb, [&](std::size_t run, std::uint64_t first, std::uint64_t last) {
        GroupEmitter out(sink, run, walk, counts.signs_or_null());
        BucketMatcher matcher;
        for (std::uint64_t b = first; b < last; ++b) {
            const Idx s = counts.start[b], e = counts.start[b + 1];
            if (e == s) continue;
            match_bucket(
                e - s, [&](std::uint32_t i) { return (key(s + i) * 0x9e3779b97f4a7c15ull) >> 32; },
                [&](std::size_t i, std::size_t j) { return key(s + i) == key(s + j); },
                [&](std::size_t i) -> std::uint64_t { return instance(s + i); }, matcher, out);
        }
        out.finish();
    });
}

// Keys whose other nodes, as differences from the smallest, fit in one word beside the instance
// (node numbers that follow the mesh's geometry keep the differences small): one scattered array
// written and read instead of two.
template <class Idx>
bool group_with_instances(const SubentityWalk& walk, KeyGroupSink& sink, BucketCounts<Idx>& counts, std::uint64_t n,
                          const KeyWidths& kw) {
    const std::size_t w = kw.w;
    const unsigned bits = kw.field_bits(counts.span), low = node_bits(n ? n - 1 : 0);
    if ((w - 1) * bits + low > 64) return false;
    const std::uint64_t instance_mask = low == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << low) - 1;
    const std::uint64_t pad = field_max(bits);
    ScratchArray<std::uint64_t> records = ScratchArray<std::uint64_t>::uninit(n);
    fill_buckets(walk, counts, [&](std::uint64_t inst, auto nodes, auto next) {
        std::uint64_t k[4];
        sorted_key(nodes, k);
        std::uint64_t word = inst;
        for (std::size_t j = 1; j < w; ++j) word |= (j < nodes.size() ? k[j] - k[0] : pad) << ((j - 1) * bits + low);
        records[next(k[0])] = word;
    });
    const std::uint64_t* r = records.data();
    match_packed(
        walk, sink, counts, [&](std::uint64_t p) { return r[p] & ~instance_mask; },
        [&](std::uint64_t p) { return r[p] & instance_mask; });
    return true;
}

// Keys bucketed by their smallest node, the other nodes packed in a word.
template <class Idx>
void group_packed(const SubentityWalk& walk, KeyGroupSink& sink, BucketCounts<Idx>& counts, const KeyWidths& kw) {
    const std::uint64_t n = walk.size();
    const std::size_t w = kw.w;
    if (group_with_instances(walk, sink, counts, n, kw)) return;
    const unsigned bits = kw.field_bits(counts.largest);
    const std::uint64_t pad = field_max(bits);
    ScratchArray<Idx> slots = ScratchArray<Idx>::uninit(n);
    ScratchArray<std::uint64_t> rest = ScratchArray<std::uint64_t>::uninit(n);
    fill_buckets(walk, counts, [&](std::uint64_t inst, auto nodes, auto next) {
        std::uint64_t k[4];
        sorted_key(nodes, k);
        std::uint64_t word = 0;
        for (std::size_t j = 1; j < w; ++j) word |= (j < nodes.size() ? k[j] : pad) << ((j - 1) * bits);
        Idx pos = next(k[0]);
        slots[pos] = static_cast<Idx>(inst);
        rest[pos] = word;
    });
    const std::uint64_t* key = rest.data();
    const Idx* inst = slots.data();
    match_packed(
        walk, sink, counts, [&](std::uint64_t p) { return key[p]; },
        [&](std::uint64_t p) -> std::uint64_t { return inst[p]; });
}

// Keys of up to four nodes that do not pack into a word (node numbers past the coordinates, or
// too wide): read back from the walk bucket by bucket, sorted into inline records.
template <class Idx>
void group_narrow(const SubentityWalk& walk, KeyGroupSink& sink, const BucketCounts<Idx>& counts,
                  const ScratchArray<Idx>& slots) {
    for_bucket_runs(sink, counts.start, counts.nb, [&](std::size_t run, std::uint64_t first, std::uint64_t last) {
        GroupEmitter out(sink, run, walk, counts.signs_or_null());
        std::vector<NarrowRecord> records;
        BucketMatcher matcher;
        for (std::uint64_t b = first; b < last; ++b) {
            const Idx s = counts.start[b], e = counts.start[b + 1];
            if (e == s) continue;
            if (e - s == 1) {
                // Alone in its bucket: no need to read its nodes.
                out.emit(1, [&](std::size_t) -> std::uint64_t { return slots[s]; });
                continue;
            }
            records.resize(e - s);
            for (Idx i = s; i < e; ++i) {
                std::uint64_t inst = slots[i];
                NarrowRecord& r = records[i - s];
                std::uint64_t k[4];
                r.len = walk.narrow_nodes(walk.part_of(inst), inst, ~std::uint64_t{0}, k);
                sort4(k);
                std::copy(k, k + 4, r.k);
                r.instance = inst;
            }
            match_bucket(
                records.size(), [&](std::uint32_t i) { return narrow_hash(records[i]); },
                [&](std::size_t i, std::size_t j) { return narrow_equal(records[i], records[j]); },
                [&](std::size_t i) { return records[i].instance; }, matcher, out);
        }
        out.finish();
    });
}

// Keys of any width: each bucket's keys sorted into a pool, the records sorted by key, equal
// runs emitted.
template <class Idx>
void group_wide(const SubentityWalk& walk, KeyGroupSink& sink, const BucketCounts<Idx>& counts,
                const ScratchArray<Idx>& slots) {
    for_bucket_runs(sink, counts.start, counts.nb, [&](std::size_t run, std::uint64_t first, std::uint64_t last) {
        GroupEmitter out(sink, run, walk, counts.signs_or_null());
        std::uint64_t buf[SubentityRule::kMaxWidth];
        std::vector<std::uint64_t> pool;
        std::vector<Record> records;
        for (std::uint64_t b = first; b < last; ++b) {
            const Idx s = counts.start[b], e = counts.start[b + 1];
            if (e == s) continue;
            pool.clear();
            records.clear();
            for (Idx i = s; i < e; ++i) {
                std::uint64_t inst = slots[i], element;
                std::span<const std::uint64_t> nodes = walk.key_nodes(walk.part_of(inst), inst, buf, element);
                std::size_t off = pool.size();
                if (off + nodes.size() > UINT32_MAX) throw Error("too many sub-entity nodes share one node");
                pool.insert(pool.end(), nodes.begin(), nodes.end());
                std::sort(pool.begin() + static_cast<std::ptrdiff_t>(off), pool.end());
                records.push_back({static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(nodes.size()), inst});
            }
            const std::uint64_t* p = pool.data();
            small_sort(records, [p](const Record& x, const Record& y) { return key_less(x, y, p); });
            for (std::size_t i = 0; i < records.size();) {
                std::size_t j = i + 1;
                while (j < records.size() && key_equal(records[i], records[j], p)) ++j;
                out.emit(j - i, [&](std::size_t g) { return records[i + g].instance; });
                i = j;
            }
        }
        out.finish();
    });
}

template <class Idx>
void group_impl(const SubentityWalk& walk, KeyGroupSink& sink) {
    Buckets buckets(walk.node_count_hint(), walk.size());
    BucketCounts<Idx> counts = count_buckets<Idx>(walk, buckets);
    const KeyWidths kw = key_widths(walk);
    if (!counts.folded && packable(kw, counts.largest)) return group_packed<Idx>(walk, sink, counts, kw);
    ScratchArray<Idx> slots = ScratchArray<Idx>::uninit(walk.size());
    fill_buckets(walk, counts, [&](std::uint64_t inst, auto nodes, auto next) {
        slots[next(buckets.of(nodes))] = static_cast<Idx>(inst);
    });
    if (walk.narrow())
        group_narrow<Idx>(walk, sink, counts, slots);
    else
        group_wide<Idx>(walk, sink, counts, slots);
}

}  // namespace

void group_by_key(const SubentityWalk& walk, KeyGroupSink& sink) {
    if (walk.size() == 0) return;
    // Pool offsets are 32-bit: a single bucket holding four billion key entries is not a mesh.
    if (walk.size() < (std::uint64_t{1} << 32))
        group_impl<std::uint32_t>(walk, sink);
    else
        group_impl<std::uint64_t>(walk, sink);
}

}  // namespace zentrel
