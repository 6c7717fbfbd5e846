/*
 * Keeps element index sets strictly ascending and converts between ordered lists and these sets,
 * per element type. Each IndexSet factory sorts and removes repeats unless the input already
 * ascends, so contains, retain and remove can rely on that order. retain and remove merge in one
 * pass and compact in place.
 */
#include "zentrel/mesh/element_ids.hpp"

#include <algorithm>
#include <atomic>

#include "zentrel/mesh/parallel.hpp"

namespace zentrel {

namespace {

// Whether the values strictly ascend: a read of the whole list, on all threads.
bool strictly_ascending(std::span<const std::uint64_t> v) {
    if (v.size() < 2) return true;
    // Each chunk of adjacent pairs stops at its first pair that does not ascend; equal neighbours
    // fail too, so {1, 3, 3} is rejected and later sorted and deduplicated.
    std::atomic<bool> ascending{true};
    parallel_for(v.size() - 1, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (v[i] >= v[i + 1]) {
                ascending.store(false, std::memory_order_relaxed);
                return;
            }
    });
    return ascending.load(std::memory_order_relaxed);
}

}  // namespace

IndexSet IndexSet::from_values(std::span<const std::uint64_t> values) {
    IndexSet s;
    s.values_.assign(values.begin(), values.end());
    std::sort(s.values_.begin(), s.values_.end());
    s.values_.erase(std::unique(s.values_.begin(), s.values_.end()), s.values_.end());
    return s;
}

IndexSet IndexSet::from_sorted(std::vector<std::uint64_t> values) {
    IndexSet s;
    s.values_ = std::move(values);
    // e.g. {5, 2, 2} fails the check and becomes {2, 5}; an ascending input keeps its vector
    // untouched.
    if (!strictly_ascending(s.values_)) {
        std::sort(s.values_.begin(), s.values_.end());
        s.values_.erase(std::unique(s.values_.begin(), s.values_.end()), s.values_.end());
    }
    return s;
}

bool IndexSet::contains(std::uint64_t i) const { return std::binary_search(values_.begin(), values_.end(), i); }

void IndexSet::retain(const IndexSet& other) {
    auto out = values_.begin();
    auto b = other.values_.begin();
    // Both cursors only move forward and out never passes a, so the survivors are written over the
    // front of the same vector: {1, 3, 5} retain {3, 4, 5} leaves {3, 5}.
    for (auto a = values_.begin(); a != values_.end(); ++a) {
        while (b != other.values_.end() && *b < *a) ++b;
        if (b != other.values_.end() && *b == *a) *out++ = *a;
    }
    values_.erase(out, values_.end());
}

void IndexSet::remove(const IndexSet& other) {
    auto out = values_.begin();
    auto b = other.values_.begin();
    for (auto a = values_.begin(); a != values_.end(); ++a) {
        while (b != other.values_.end() && *b < *a) ++b;
        // Keeps a when other has no equal value, e.g. {1, 3, 5} remove {3} leaves {1, 5}.
        if (b == other.values_.end() || *b != *a) *out++ = *a;
    }
    values_.erase(out, values_.end());
}

ElementIds::ElementIds(const ElementIdsSet& set) {
    for (const auto& [t, s] : set.sets)
        ids.emplace(t, std::vector<std::uint64_t>(s.values().begin(), s.values().end()));
}

ElementIds::ElementIds(ElementIdsSet&& set) {
    for (auto& [t, s] : set.sets) ids.emplace(t, s.release());
    // The released sets are empty; clearing the map leaves the source with no types at all.
    set.sets.clear();
}

ElementIdsSet::ElementIdsSet(const ElementIds& ids) {
    for (const auto& [t, list] : ids.ids) sets.emplace(t, IndexSet::from_values(list));
}

void ElementIdsSet::intersection(const ElementIdsSet& other) {
    for (auto it = sets.begin(); it != sets.end();) {
        auto o = other.sets.find(it->first);
        if (o != other.sets.end()) it->second.retain(o->second);
        // erase returns the next iterator, so the loop advances by hand only when the entry is
        // kept.
        if (o == other.sets.end() || it->second.empty())
            it = sets.erase(it);
        else
            ++it;
    }
}

void ElementIdsSet::difference(const ElementIdsSet& other) {
    for (const auto& [t, s] : other.sets) {
        auto it = sets.find(t);
        if (it == sets.end()) continue;
        it->second.remove(s);
        if (it->second.empty()) sets.erase(it);
    }
}

}  // namespace zentrel
