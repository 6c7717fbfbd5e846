#pragma once

#include <map>

#include "zentrel/mesh/element_type.hpp"
#include "zentrel/mesh/ndarray.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

using MeasureMap = std::map<ElementType, ArrayF64>;

// One array per block of the mesh's highest dimension (entry i = measure of element i), the
// formula family chosen by the coordinate width. Fails without element blocks, for a space of
// width 1 or above 3, and for a measured type with no formula in that space. A polyhedron whose
// faces do not close gets the divergence formula's value, unless `check_closed` asks for a
// failure naming it (check_phed_closed).
MeasureMap measure(const UMeshBase& mesh, bool check_closed = false);

// Stores the measures as the field "Measure" of the highest-dimension blocks. Everything is
// computed before the mesh is touched, so a failure leaves it unchanged.
void measure_update(UMeshBase& mesh, bool check_closed = false);

// The scaled Jacobians of a regular TET4 or HEX8 block in 3-D space, through the measure's block
// loops (the formulas of quality_formulas.hpp); false, computing nothing, for anything else.
bool fill_scaled_jacobian(ElementType type, const ArrayU64& conn, const ArrayF64& coords, double* out);

// How many elements the block loops evaluate at once. Every choice gives the same bits; the
// default takes the widest this processor runs, streaming large results past the cache. The
// others exist so that tests can run each path; a width the processor lacks is an Error.
enum class MeasureLanes { Widest, One, Two, Four, FourStreaming, Eight, EightStreaming };
bool measure_lanes_supported(MeasureLanes lanes);
void set_measure_lanes(MeasureLanes lanes);

}  // namespace zentrel
