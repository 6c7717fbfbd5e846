#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zentrel/mesh/page_hint.hpp"
#include "zentrel/mesh/parallel.hpp"

namespace zentrel {

// The passing ids found by the chunks of a parallel filter, one list per chunk, joined in chunk
// order: the list a one-thread pass gives. Each list is copied to its place (fixed by the sizes
// before it) on any thread, and released once copied.
inline std::vector<std::uint64_t> join_in_order(std::vector<std::vector<std::uint64_t>>& parts) {
    if (parts.size() == 1) return std::move(parts[0]);
    std::vector<std::size_t> at(parts.size() + 1, 0);
    for (std::size_t i = 0; i < parts.size(); ++i) at[i + 1] = at[i] + parts[i].size();
    // Huge pages before the zero fill: faulting 4 KiB pages one by one cost more than the fill.
    std::vector<std::uint64_t> out;
    out.reserve(at.back());
    advise_huge_pages(out.data(), at.back() * sizeof(std::uint64_t));
    out.resize(at.back());
    // Lists per chunk of the copy: a few hundred thousand ids.
    parallel_for(parts.size(), 16, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            std::copy(parts[i].begin(), parts[i].end(), out.begin() + static_cast<std::ptrdiff_t>(at[i]));
            std::vector<std::uint64_t>().swap(parts[i]);
        }
    });
    return out;
}

}  // namespace zentrel
