#pragma once

#include "zentrel/mesh/ndarray.hpp"

namespace zentrel {

// The pieces of the graph linking points within eps of each other (the squared distance of
// the merge compared with eps², inclusive), chains included: each point's label is the first
// row of its piece. Points of 2 or 3 coordinates, with the merge's failures for other counts.
// A point with a non-finite coordinate is alone.
ArrayU64 eps_clusters(const ArrayF64& points, double eps);

}  // namespace zentrel
