#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zentrel/mesh/ndarray.hpp"

namespace zentrel {

// Per-rank steps of the exchanges of a distributed mesh, so that no step walks its items in Python.

// The rows grouped by destination, each group in row order (a counting sort: linear, stable), and
// the number of rows for each destination. Destinations must be below `nparts`.
struct DestOrder {
    ArrayU64 order;
    std::vector<std::uint64_t> counts;
};
DestOrder dest_order(std::span<const std::uint64_t> dest, std::size_t nparts);

// 1 for each id occurring more than once in the list, 0 otherwise.
ArrayU64 repeated_ids(std::span<const std::uint64_t> ids);

// Ids cut into buckets of 2^shift consecutive values from `lo`: which of `nbuckets` buckets hold an
// id of the list (0/1 each). Ranks add up their hits; an id in a bucket only one rank hits is held
// by that rank alone, which spares it the exchange that tells shared ids apart.
ArrayU64 bucket_hits(std::span<const std::uint64_t> ids, std::uint64_t lo, unsigned shift, std::size_t nbuckets);
// The rows of the ids whose bucket total is 2 or more.
ArrayU64 ids_in_shared_buckets(std::span<const std::uint64_t> ids, std::uint64_t lo, unsigned shift,
                               std::span<const std::uint64_t> totals);

// The classes of a graph given as pairs of vertex ids (ends[2k], ends[2k + 1]): its vertices in
// ascending order and, for each, the lowest vertex of its class.
struct VertexClasses {
    ArrayU64 vertices, lowest;
};
VertexClasses lowest_of_classes(std::span<const std::uint64_t> ends);

}  // namespace zentrel
