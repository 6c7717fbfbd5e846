#include "zentrel/tools/point_rtree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "zentrel/mesh/parallel.hpp"

namespace zentrel {

namespace {

template <std::size_t D>
constexpr unsigned kBits = D == 3 ? 21 : 32;

// Blocks of c bits, one every c * D bits.
template <std::size_t D>
constexpr std::uint64_t spread_mask(unsigned c) {
    std::uint64_t m = 0;
    for (unsigned at = 0; at < 64; at += c * static_cast<unsigned>(D)) m |= ((std::uint64_t{1} << c) - 1) << at;
    return m;
}

// Morton code: the bits of each quantised coordinate spread out D - 1 zeros apart, by halving
// steps: each block of 2c bits sends its upper half c * (D - 1) bits up.
template <std::size_t D>
inline std::uint64_t spread(std::uint64_t x) {
    static constexpr std::uint64_t kMasks[] = {spread_mask<D>(16), spread_mask<D>(8), spread_mask<D>(4),
                                               spread_mask<D>(2), spread_mask<D>(1)};
    x &= (std::uint64_t{1} << kBits<D>)-1;
    unsigned c = 16;
    for (std::uint64_t mask : kMasks) {
        x = (x | x << (c * (D - 1))) & mask;
        c /= 2;
    }
    return x;
}

constexpr std::size_t kRefine = 16;

// One coordinate's cell along its axis: clamped, and NaN (an infinite corner times a zero
// scale) to 0, so that it stays monotonic.
template <std::size_t D>
inline std::uint64_t quantize(double v, double base, double scale) {
    constexpr double kTop = static_cast<double>((std::uint64_t{1} << kBits<D>)-1);
    double t = (v * 0.5 - base) * scale;
    return !(t > 0) ? 0 : t >= kTop ? static_cast<std::uint64_t>(kTop) : static_cast<std::uint64_t>(t);
}

template <std::size_t D>
inline std::uint64_t morton_key(const double* p, const double* base, const double* scale) {
    std::uint64_t key = 0;
    for (std::size_t k = 0; k < D; ++k) key |= spread<D>(quantize<D>(p[k], base[k], scale[k])) << k;
    return key;
}

// Morton key of points quantised over a box, halved first so that a box spanning most of the
// double range does not overflow. Monotonic in every coordinate, which is all queries rely on.
template <std::size_t D>
struct Quantizer {
    static constexpr double kTop = static_cast<double>((std::uint64_t{1} << kBits<D>)-1);
    double base[D], scale[D];

    void fit(const double* lo, const double* hi) {
        for (std::size_t k = 0; k < D; ++k) {
            base[k] = lo[k] * 0.5;
            double extent = hi[k] * 0.5 - base[k];
            scale[k] = extent > 0 ? kTop / extent : 0.0;
        }
    }
    std::uint64_t key(const double* p) const { return morton_key<D>(p, base, scale); }
};

template <std::size_t D>
bool finite_point(const double* p) {
    for (std::size_t k = 0; k < D; ++k)
        if (!std::isfinite(p[k])) return false;
    return true;
}

}  // namespace

template <std::size_t D>
PointRTree<D>::PointRTree(const ArrayF64& coords, std::span<const std::uint64_t> nodes, bool rank_inputs) {
    static_assert(D == 2 || D == 3);
    constexpr unsigned kKeyBits = D * kBits<D>;
    const std::size_t width = coords.extent(1);
    const double* c = coords.data();

    // Every pass over the input runs in fixed chunks on several threads; what each chunk finds
    // is combined in chunk order (or is order-free: minima, maxima, counts), so the tree is the
    // same whatever the thread count. At most kMaxChunks chunks keep the per-chunk bucket
    // counts small.
    constexpr std::size_t kMaxChunks = 16;
    const Chunks chunks(nodes.size(),
                        std::max<std::size_t>(std::size_t{1} << 16, (nodes.size() + kMaxChunks - 1) / kMaxChunks));
    const std::size_t num_chunks = chunks.count();
    struct Bounds {
        double lo[D], hi[D];
        std::size_t n = 0;
    };
    std::vector<Bounds> bounds(num_chunks);
    parallel_chunks(chunks, [&](std::size_t ch, std::size_t first, std::size_t last) {
        Bounds& b = bounds[ch];
        std::fill_n(b.lo, D, std::numeric_limits<double>::infinity());
        std::fill_n(b.hi, D, -std::numeric_limits<double>::infinity());
        for (std::size_t j = first; j < last; ++j) {
            const double* p = c + nodes[j] * width;
            if (!finite_point<D>(p)) continue;
            ++b.n;
            for (std::size_t k = 0; k < D; ++k) {
                b.lo[k] = std::min(b.lo[k], p[k]);
                b.hi[k] = std::max(b.hi[k], p[k]);
            }
        }
    });
    double lo[D], hi[D];
    std::fill_n(lo, D, std::numeric_limits<double>::infinity());
    std::fill_n(hi, D, -std::numeric_limits<double>::infinity());
    std::size_t n = 0;
    for (const Bounds& b : bounds) {
        n += b.n;
        for (std::size_t k = 0; k < D; ++k) {
            lo[k] = std::min(lo[k], b.lo[k]);
            hi[k] = std::max(hi[k], b.hi[k]);
        }
    }
    size_ = n;
    if (n == 0) return;

    Quantizer<D> quantizer;
    quantizer.fit(lo, hi);
    std::copy_n(quantizer.base, D, base_);
    std::copy_n(quantizer.scale, D, scale_);
    // Counting sort on the leading bits of the key, the points moving along (read in input
    // order, written once), then each (small) bucket sorted in place. Keys are computed twice
    // rather than stored twice. Each chunk counts its own points per bucket; a chunk's cursor
    // in a bucket starts after the earlier chunks' points there, so each bucket holds its
    // points in input order, as one pass over the input would put them.
    unsigned bucket_bits = 1;
    while (bucket_bits < 16 && (std::size_t{1} << bucket_bits) < n) ++bucket_bits;
    const unsigned shift = kKeyBits - bucket_bits;
    const std::size_t num_buckets = std::size_t{1} << bucket_bits;
    std::vector<std::uint64_t> cursors(num_chunks * num_buckets, 0);
    parallel_chunks(chunks, [&](std::size_t ch, std::size_t first, std::size_t last) {
        std::uint64_t* count = cursors.data() + ch * num_buckets;
        for (std::size_t j = first; j < last; ++j) {
            const double* p = c + nodes[j] * width;
            if (finite_point<D>(p)) ++count[quantizer.key(p) >> shift];
        }
    });
    std::vector<std::size_t> start(num_buckets + 1, 0);
    {
        std::uint64_t at = 0;
        for (std::size_t b = 0; b < num_buckets; ++b) {
            start[b] = at;
            for (std::size_t ch = 0; ch < num_chunks; ++ch) {
                std::uint64_t& cell = cursors[ch * num_buckets + b];
                const std::uint64_t count = cell;
                cell = at;
                at += count;
            }
        }
        start[num_buckets] = at;
    }
    keys_ = ScratchArray<std::uint64_t>::uninit(n);
    ids_ = ScratchArray<std::uint64_t>::uninit(n);  // input positions until the order is final
    points_ = ScratchArray<double>::uninit(n * D);
    parallel_chunks(chunks, [&](std::size_t ch, std::size_t first, std::size_t last) {
        std::uint64_t* cursor = cursors.data() + ch * num_buckets;
        for (std::size_t j = first; j < last; ++j) {
            const double* p = c + nodes[j] * width;
            if (!finite_point<D>(p)) continue;
            std::uint64_t key = quantizer.key(p);
            std::size_t at = cursor[key >> shift]++;
            keys_[at] = key;
            ids_[at] = j;
            std::copy_n(p, D, points_.data() + at * D);
        }
    });
    std::vector<std::uint64_t>().swap(cursors);
    struct Entry {
        std::uint64_t key, input;
        double p[D];
    };
    auto by_key = [](const Entry& x, const Entry& y) { return x.key != y.key ? x.key < y.key : x.input < y.input; };
    auto sort_range = [&](std::vector<Entry>& bucket, std::size_t first, std::size_t last, const Quantizer<D>* local) {
        bucket.clear();
        for (std::size_t i = first; i < last; ++i) {
            Entry en;
            en.key = local ? local->key(points_.data() + i * D) : keys_[i];
            en.input = ids_[i];
            std::copy_n(points_.data() + i * D, D, en.p);
            bucket.push_back(en);
        }
        std::sort(bucket.begin(), bucket.end(), by_key);
        for (std::size_t i = first; i < last; ++i) {
            const Entry& en = bucket[i - first];
            if (!local) keys_[i] = en.key;
            ids_[i] = en.input;
            std::copy_n(en.p, D, points_.data() + i * D);
        }
    };
    // Buckets are disjoint ranges: sorted independently, a scratch list per chunk of buckets.
    parallel_for(num_buckets, 256, [&](std::size_t first_bucket, std::size_t last_bucket) {
        std::vector<Entry> scratch;
        for (std::size_t b = first_bucket; b < last_bucket; ++b)
            if (start[b + 1] - start[b] > 1) sort_range(scratch, start[b], start[b + 1], nullptr);
    });
    std::vector<Entry> bucket;

    // A run of one key holding many distinct points (a cluster far smaller than the bounding
    // box) is ordered again along a curve over its own box, recursively, so that the leaves
    // over it stay compact. Its keys stay the global ones: the key order does not change.
    auto refine = [&](auto&& self, std::size_t first, std::size_t last, int depth) -> void {
        double rlo[D], rhi[D];
        std::copy_n(points_.data() + first * D, D, rlo);
        std::copy_n(points_.data() + first * D, D, rhi);
        for (std::size_t i = first + 1; i < last; ++i)
            for (std::size_t k = 0; k < D; ++k) {
                rlo[k] = std::min(rlo[k], points_[i * D + k]);
                rhi[k] = std::max(rhi[k], points_[i * D + k]);
            }
        if (std::equal(rlo, rlo + D, rhi) || depth > 64) return;
        Quantizer<D> local;
        local.fit(rlo, rhi);
        sort_range(bucket, first, last, &local);
        std::vector<std::uint64_t> local_keys(last - first);
        for (std::size_t i = first; i < last; ++i) local_keys[i - first] = local.key(points_.data() + i * D);
        for (std::size_t b = first, e; b < last; b = e) {
            for (e = b + 1; e < last && local_keys[e - first] == local_keys[b - first];) ++e;
            if (e - b > kRefine) self(self, b, e, depth + 1);
        }
    };
    for (std::size_t b = 0, e; b < n; b = e) {
        for (e = b + 1; e < n && keys_[e] == keys_[b];) ++e;
        if (e - b > kRefine) refine(refine, b, e, 1);
    }

    const bool ranked = rank_inputs && nodes.size() < kUnranked;
    if (ranked) {
        rank_ = ScratchArray<std::uint32_t>::uninit(nodes.size());
        std::fill_n(rank_.data(), nodes.size(), kUnranked);
    }
    parallel_for(n, std::size_t{1} << 16, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            const std::size_t j = ids_[i];
            if (ranked) rank_[j] = static_cast<std::uint32_t>(i);
            ids_[i] = nodes[j];
        }
    });

    // Leaves over the points, then each level over the one below, up to a single root.
    std::size_t below = n;
    do {
        Level level;
        level.size = (below + kFanout - 1) / kFanout;
        level.boxes = ScratchArray<Box>::uninit(level.size);
        level.alive = ScratchArray<std::uint64_t>::uninit(level.size);
        const bool leaves = levels_.empty();
        parallel_for(level.size, std::size_t{1} << 12, [&](std::size_t first_node, std::size_t last_node) {
            for (std::size_t j = first_node; j < last_node; ++j) {
                std::size_t b = j * kFanout, e = std::min(b + kFanout, below);
                Box box;
                std::uint64_t alive = 0;
                for (std::size_t k = 0; k < D; ++k) {
                    box.lo[k] = std::numeric_limits<double>::infinity();
                    box.hi[k] = -std::numeric_limits<double>::infinity();
                }
                for (std::size_t i = b; i < e; ++i) {
                    for (std::size_t k = 0; k < D; ++k) {
                        double l = leaves ? points_[i * D + k] : levels_.back().boxes[i].lo[k];
                        double h = leaves ? l : levels_.back().boxes[i].hi[k];
                        box.lo[k] = std::min(box.lo[k], l);
                        box.hi[k] = std::max(box.hi[k], h);
                    }
                    alive += leaves ? 1 : levels_.back().alive[i];
                }
                level.boxes[j] = box;
                level.alive[j] = alive;
            }
        });
        below = level.size;
        levels_.push_back(std::move(level));
    } while (below > 1);
}

template <std::size_t D>
inline std::uint64_t PointRTree<D>::key_of(const double* p) const {
    return morton_key<D>(p, base_, scale_);
}

template <std::size_t D>
typename PointRTree<D>::Range PointRTree<D>::candidates(const double* q, double tol2, std::size_t& finger) const {
    if (!(tol2 >= 0)) return {0, 0, true};  // NaN or negative: no distance is within it
    // A box holding every point whose squared distance passes the test.
    const double w = reach(tol2);
    double lo[D], hi[D];
    for (std::size_t k = 0; k < D; ++k) {
        lo[k] = q[k] - w;
        hi[k] = q[k] + w;
    }
    const std::uint64_t klo = key_of(lo), khi = key_of(hi);
    const std::uint64_t* keys = keys_.data();
    const std::size_t n = size_;
    // First position with a key >= klo, galloping from the previous query's.
    std::size_t f = finger < n ? finger : n - 1, b;
    if (keys[f] < klo) {
        std::size_t lo_i = f, hi_i = f + 1, step = 1;
        while (hi_i < n && keys[hi_i] < klo) {
            lo_i = hi_i;
            step *= 2;
            hi_i = lo_i + step;
        }
        hi_i = std::min(hi_i, n);
        b = static_cast<std::size_t>(std::lower_bound(keys + lo_i + 1, keys + hi_i, klo) - keys);
    } else {
        std::size_t hi_i = f, step = 1;
        for (;;) {
            if (hi_i == 0) {
                b = 0;
                break;
            }
            std::size_t lo_i = hi_i >= step ? hi_i - step : 0;
            if (keys[lo_i] < klo) {
                b = static_cast<std::size_t>(std::lower_bound(keys + lo_i + 1, keys + hi_i, klo) - keys);
                break;
            }
            hi_i = lo_i;
            step *= 2;
        }
    }
    finger = b;
    std::size_t e = b;
    while (e < n && keys[e] <= khi) {
        if (e - b == kMaxScan) return {b, e, false};
        ++e;
    }
    return {b, e, true};
}

template <std::size_t D>
bool PointRTree<D>::try_remove(std::size_t position, const Removal& r) {
    double* p = points_.data() + position * D;
    // A removed point is NaN and fails this test by itself.
    if (!(squared_distance<D>(r.q, p) <= r.tol2)) return false;
    r.out.push_back(ids_[position]);
    if (r.coincident && std::equal(p, p + D, r.q)) r.coincident->push_back(ids_[position]);
    p[0] = std::numeric_limits<double>::quiet_NaN();
    return true;
}

template <std::size_t D>
double PointRTree<D>::box_distance(const Box& b, const double* q) {
    double s = 0.0;
    for (std::size_t k = 0; k < D; ++k) {
        double d = q[k] < b.lo[k] ? b.lo[k] - q[k] : q[k] > b.hi[k] ? q[k] - b.hi[k] : 0.0;
        s = k == 0 ? d * d : s + d * d;
    }
    return s;
}

template <std::size_t D>
std::size_t PointRTree<D>::remove_in(std::size_t level, std::size_t node, const Removal& r) {
    const std::size_t b = node * kFanout, e = std::min(b + kFanout, children(level));
    std::size_t removed = 0;
    if (level == 0) {
        for (std::size_t i = b; i < e; ++i) removed += try_remove(i, r);
    } else {
        const Level& below = levels_[level - 1];
        for (std::size_t i = b; i < e; ++i)
            if (below.alive[i] && box_distance(below.boxes[i], r.q) <= r.tol2) removed += remove_in(level - 1, i, r);
    }
    levels_[level].alive[node] -= removed;
    return removed;
}

template <std::size_t D>
void PointRTree<D>::remove_within(const double* q, double tol2, std::vector<std::uint64_t>& out, std::size_t input,
                                  std::vector<std::uint64_t>* coincident) {
    if (input < rank_.size() && rank_[input] != kUnranked) finger_ = rank_[input];
    remove_from(q, tol2, out, coincident);
}

template <std::size_t D>
void PointRTree<D>::remove_within_at(const double* q, std::size_t position, double tol2,
                                     std::vector<std::uint64_t>& out, std::vector<std::uint64_t>* coincident) {
    finger_ = position;
    remove_from(q, tol2, out, coincident);
}

template <std::size_t D>
void PointRTree<D>::remove_from(const double* q, double tol2, std::vector<std::uint64_t>& out,
                                std::vector<std::uint64_t>* coincident) {
    if (levels_.empty() || !finite_point<D>(q)) return;
    const Removal removal{q, tol2, out, coincident};
    Range r = candidates(q, tol2, finger_);
    if (r.scan) {
        for (std::size_t i = r.begin; i < r.end; ++i)
            if (try_remove(i, removal)) {
                std::size_t up = i;
                for (Level& level : levels_) --level.alive[up /= kFanout];
            }
        return;
    }
    const std::size_t root = levels_.size() - 1;
    if (levels_[root].alive[0] && box_distance(levels_[root].boxes[0], q) <= tol2) remove_in(root, 0, removal);
}

template <std::size_t D>
double PointRTree<D>::reach(double tol2) {
    // The test rounds (and may underflow to 0), so the bound is widened well beyond those errors.
    return std::sqrt(tol2 + 0x1p-1074) * (1.0 + 0x1p-40);
}

template <std::size_t D>
bool PointRTree<D>::reach_inside_cell(const double* lo, const double* hi, double reach, unsigned level) const {
    // Key bit D * j + k is bit j of axis k: the cell fixes the bits j >= ceil((level - k) / D)
    // of every axis, and the box corners' cells along each axis bound those of every point
    // inside the box (the quantisation is monotonic).
    for (std::size_t k = 0; k < D; ++k) {
        const unsigned shift = level > k ? static_cast<unsigned>((level - k + D - 1) / D) : 0;
        if (quantize<D>(lo[k] - reach, base_[k], scale_[k]) >> shift !=
            quantize<D>(hi[k] + reach, base_[k], scale_[k]) >> shift)
            return false;
    }
    return true;
}

template <std::size_t D>
void PointRTree<D>::nearest_in(std::size_t level, std::size_t node, const double* q, double& best, std::size_t& best_at,
                               bool& found) const {
    const std::size_t b = node * kFanout, e = std::min(b + kFanout, children(level));
    if (level == 0) {
        for (std::size_t i = b; i < e; ++i) {
            double d = squared_distance<D>(q, points_.data() + i * D);
            if (d < best || (d == best && (!found || ids_[i] < ids_[best_at]))) {
                best = d;
                best_at = i;
                found = true;
            }
        }
        return;
    }
    // Nearer boxes first, so that the bound shrinks early; a box at exactly the best distance
    // is still visited, since it may hold a tie with a smaller node number.
    const Level& below = levels_[level - 1];
    std::pair<double, std::size_t> order[kFanout];
    std::size_t m = 0;
    for (std::size_t i = b; i < e; ++i) {
        if (!below.alive[i]) continue;
        double d = box_distance(below.boxes[i], q);
        if (!(d <= best)) continue;
        std::size_t j = m++;
        for (; j > 0 && order[j - 1].first > d; --j) order[j] = order[j - 1];
        order[j] = {d, i};
    }
    for (std::size_t j = 0; j < m && order[j].first <= best; ++j)
        nearest_in(level - 1, order[j].second, q, best, best_at, found);
}

template <std::size_t D>
std::optional<typename PointRTree<D>::Nearest> PointRTree<D>::nearest_within(const double* q, double tol2,
                                                                             std::size_t& finger) const {
    if (levels_.empty() || !finite_point<D>(q)) return std::nullopt;
    double best = tol2;
    std::size_t best_at = 0;
    bool found = false;
    Range r = candidates(q, tol2, finger);
    if (r.scan) {
        for (std::size_t i = r.begin; i < r.end; ++i) {
            double d = squared_distance<D>(q, points_.data() + i * D);
            if (d < best || (d == best && (!found || ids_[i] < ids_[best_at]))) {
                best = d;
                best_at = i;
                found = true;
            }
        }
    } else {
        const std::size_t root = levels_.size() - 1;
        if (levels_[root].alive[0] && box_distance(levels_[root].boxes[0], q) <= best)
            nearest_in(root, 0, q, best, best_at, found);
    }
    if (!found) return std::nullopt;
    return Nearest{ids_[best_at], points_.data() + best_at * D};
}

template class PointRTree<2>;
template class PointRTree<3>;

}  // namespace zentrel
