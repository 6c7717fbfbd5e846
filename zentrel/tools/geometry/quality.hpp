#pragma once

#include <string>
#include <string_view>

#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/measure.hpp"

namespace zentrel {

// Cell quality metrics with the definitions (quirks included) of VTK's mesh quality filter, for
// the (type, metric) pairs it defines on TRI3, QUAD4, TET4, HEX8, WEDGE6 and PYRA5: one float64
// per element of each block of the mesh's highest dimension, like measure(). A pair without a
// definition fails naming the type and the metric; an unknown metric lists the known ones. TRI3
// and QUAD4 read 2-D points as points of the plane z = 0.
MeasureMap quality(const UMeshBase& mesh, std::string_view metric);

// Stores quality(metric) as the field named after the metric. Everything is computed before the
// mesh is touched.
void quality_update(UMeshBase& mesh, std::string_view metric);

// The metric names, in one string for messages and documentation.
std::string quality_metric_names();

}  // namespace zentrel
