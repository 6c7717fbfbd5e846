#pragma once

#include <cstdint>
#include <span>

#include "zentrel/tools/subentity_walk.hpp"

namespace zentrel {

// Receives the groups of equal SortedVecKeys. A sink that only needs each key's first
// instance and its number of instances says so, and gets head() instead of group().
//
// A sink that says it takes runs gets the groups cut into runs of consecutive groups: runs()
// first, with the instance count each run ends at (cumulative; run r holds the instances from
// ends[r-1] to ends[r]), then group_in/head_in with the run's number, from several threads at
// once for different runs. Keeping one result per run and joining them in run order reproduces
// the serial order, whatever the cut. Other sinks get every group in order on the calling thread.
class KeyGroupSink {
public:
    explicit KeyGroupSink(bool wants_members, bool takes_runs = false)
        : wants_members(wants_members), takes_runs(takes_runs) {}
    // The instances of one key, in walk order.
    virtual void group(std::span<const std::uint64_t>) {}
    virtual void head(std::uint64_t /*first*/, std::size_t /*count*/) {}

    virtual void runs(std::span<const std::uint64_t> /*ends*/) {}
    virtual void group_in(std::size_t /*run*/, std::span<const std::uint64_t> instances) { group(instances); }
    virtual void head_in(std::size_t /*run*/, std::uint64_t first, std::size_t count) { head(first, count); }

    const bool wants_members;
    const bool takes_runs;

protected:
    ~KeyGroupSink() = default;
};

// Calls sink.group once per distinct sub-entity key of the walk. Instead of one big hash table,
// instances are bucketed by their smallest node with a stable counting sort (two passes, each
// thread taking a share of the walk with counts of its own),
// then the few instances of each bucket are matched by full key in a table that stays in
// cache; equal keys always share a bucket. When keys have at most four nodes and node numbers
// are small, the rest of each key is packed next to its instance during the bucketing, so the
// matching reads only those pairs. The group order is deterministic: by bucket, then by first
// instance (keys of more than four nodes: by key).
void group_by_key(const SubentityWalk& walk, KeyGroupSink& sink);

}  // namespace zentrel
