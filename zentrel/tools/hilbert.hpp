#pragma once

#include <cstdint>
#include <span>

#include "zentrel/mesh/ndarray.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

// Position of each point (rows of 1 to 3 coordinates) along a Hilbert curve through the
// points' bounding box (its longest side cut first), at 21 bits per axis: points close along
// the curve are close in space, so contiguous runs of the sorted keys make compact parts.
// Non-finite coordinates fail.
ArrayU64 hilbert_keys(const ArrayF64& points);

// The mean of each element's listed nodes (PHED face separators skipped), blocks in the mesh's order.
ArrayF64 element_centroids(const UMeshBase& mesh);
// The same with an explicit box (lo, hi per axis), so that every rank keys its points alike.
ArrayU64 hilbert_keys(const ArrayF64& points, std::span<const double> lo, std::span<const double> hi);

// The mean of each element's listed nodes (PHED face separators skipped), blocks in the mesh's order.
ArrayF64 element_centroids(const UMeshBase& mesh);

}  // namespace zentrel
