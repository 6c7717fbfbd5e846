/*
 * Per-rank helpers for a distributed mesh's exchanges. Each is one pass, sort or hash over plain
 * id arrays. bucket_hits and ids_in_shared_buckets work as a pair: the ranks sum their hit arrays,
 * then each rank passes those totals back with the same lo and shift. lowest_of_classes merges
 * vertices through a union-find over their sorted distinct ids.
 */
#include "zentrel/tools/id_routes.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "zentrel/tools/scratch_array.hpp"

namespace zentrel {

DestOrder dest_order(std::span<const std::uint64_t> dest, std::size_t nparts) {
    DestOrder out{ArrayU64::uninit({dest.size()}), std::vector<std::uint64_t>(nparts, 0)};
    for (std::uint64_t d : dest) {
        if (d >= nparts) throw Error("destination " + std::to_string(d) + " is not below " + std::to_string(nparts));
        ++out.counts[d];
    }
    std::vector<std::uint64_t> at(nparts, 0);
    // Exclusive prefix sum: counts {2, 0, 1} give starting positions {0, 2, 2}.
    for (std::size_t r = 1; r < nparts; ++r) at[r] = at[r - 1] + out.counts[r - 1];
    std::uint64_t* o = out.order.data_mut();
    // Rows are placed in ascending i, so each destination's group keeps row order.
    for (std::size_t i = 0; i < dest.size(); ++i) o[at[dest[i]]++] = i;
    return out;
}

ArrayU64 repeated_ids(std::span<const std::uint64_t> ids) {
    const std::size_t n = ids.size();
    ArrayU64 out = ArrayU64::filled({n}, 0);
    if (n < 2) return out;
    // Open addressing over a table at most half full: slot -> first row holding the id there.
    const std::size_t size = std::bit_ceil(2 * n);
    // The shift keeps the product's top log2(size) bits. For n = 3, size is 8, shift is 61 and the
    // top 3 bits pick one of 8 slots.
    const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(size));
    constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    // With at least 2n slots the table is never full, so the probe always stops on an empty slot
    // or on the id.
    ScratchArray<std::uint64_t> first = ScratchArray<std::uint64_t>::uninit(size);
    std::fill_n(first.data(), size, kEmpty);
    std::uint64_t* o = out.data_mut();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t id = ids[i];
        // Fibonacci hashing spreads runs of consecutive ids over the table.
        std::size_t s = static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift);
        while (first[s] != kEmpty && ids[first[s]] != id) s = (s + 1) & (size - 1);
        // The first row seen with an id keeps the slot. Each later row flags itself and that first
        // row again, so a third occurrence changes nothing else.
        if (first[s] == kEmpty) {
            first[s] = i;
        } else {
            o[first[s]] = 1;
            o[i] = 1;
        }
    }
    return out;
}

namespace {

void check_shift(unsigned shift) {
    // Shifting a 64-bit value by 64 or more is undefined.
    if (shift >= 64) throw Error("a bucket of ids spans 2^" + std::to_string(shift) + " values: at most 2^63");
}

std::size_t bucket_of(std::uint64_t id, std::uint64_t lo, unsigned shift, std::size_t nbuckets) {
    // Ids below lo are sent to nbuckets, so they fail like ids above the range. For lo = 100 and
    // shift 4, id 135 falls in bucket 2.
    const std::uint64_t b = id >= lo ? (id - lo) >> shift : nbuckets;
    if (b >= nbuckets) throw Error("the id " + std::to_string(id) + " lies outside the ids' range");
    return static_cast<std::size_t>(b);
}

}  // namespace

ArrayU64 bucket_hits(std::span<const std::uint64_t> ids, std::uint64_t lo, unsigned shift, std::size_t nbuckets) {
    check_shift(shift);
    ArrayU64 out = ArrayU64::filled({nbuckets}, 0);
    std::uint64_t* o = out.data_mut();
    for (std::uint64_t id : ids) o[bucket_of(id, lo, shift, nbuckets)] = 1;
    return out;
}

ArrayU64 ids_in_shared_buckets(std::span<const std::uint64_t> ids, std::uint64_t lo, unsigned shift,
                               std::span<const std::uint64_t> totals) {
    check_shift(shift);
    std::vector<std::uint64_t> rows;
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (totals[bucket_of(ids[i], lo, shift, totals.size())] >= 2) rows.push_back(i);
    return ArrayU64::vector(rows);
}

VertexClasses lowest_of_classes(std::span<const std::uint64_t> ends) {
    if (ends.size() % 2) throw Error("the edges' ends come in pairs: got " + std::to_string(ends.size()));
    std::vector<std::uint64_t> v(ends.begin(), ends.end());
    std::sort(v.begin(), v.end());
    // Deduplicating makes vertex indices dense, and sorted order lets a lower index stand for a
    // lower id.
    v.erase(std::unique(v.begin(), v.end()), v.end());
    auto index = [&](std::uint64_t id) {
        return static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), id) - v.begin());
    };
    // Union-find that always hangs the higher root under the lower: a class's root is its lowest.
    std::vector<std::size_t> parent(v.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    auto find = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (std::size_t k = 0; k < ends.size(); k += 2) {
        std::size_t a = find(index(ends[k])), b = find(index(ends[k + 1]));
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    VertexClasses out{ArrayU64::vector(v), ArrayU64::uninit({v.size()})};
    std::uint64_t* low = out.lowest.data_mut();
    // find runs again after all unions, so each vertex reads its final root.
    for (std::size_t i = 0; i < v.size(); ++i) low[i] = v[find(i)];
    return out;
}

}  // namespace zentrel
