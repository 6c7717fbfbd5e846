#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

// How much of each array and set a dump writes. A longer one is summarised as NumPy does: along
// each axis the first and last `edge_items` entries with "..." between them, the shape and
// strides still given in full.
struct DumpLimits {
    // Arrays and sets of at most this many values are written in full.
    std::size_t threshold = std::numeric_limits<std::size_t>::max();
    std::size_t edge_items = 3;
};

// The limits of Python's str(): a mesh of any size prints in a few kilobytes per block and field.
inline constexpr DumpLimits kSummaryLimits{1000, 3};

// Multi-line structural dump of a mesh: every structure with its members in declaration order,
// every array with its shape, strides and layout, its values within `limits` (all of them by
// default). Linear in the size of what is written.
std::string debug_dump(const UMeshBase& mesh, DumpLimits limits = {});

}  // namespace zentrel
