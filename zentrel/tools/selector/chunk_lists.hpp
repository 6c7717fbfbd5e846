#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zentrel {

// The passing ids found by the chunks of a parallel filter, one list per chunk, joined in chunk
// order: the list a one-thread pass gives. The chunk lists are released as they are copied.
inline std::vector<std::uint64_t> join_in_order(std::vector<std::vector<std::uint64_t>>& parts) {
    if (parts.size() == 1) return std::move(parts[0]);
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<std::uint64_t> out(total);
    auto at = out.begin();
    for (auto& part : parts) {
        at = std::copy(part.begin(), part.end(), at);
        std::vector<std::uint64_t>().swap(part);
    }
    return out;
}

}  // namespace zentrel
