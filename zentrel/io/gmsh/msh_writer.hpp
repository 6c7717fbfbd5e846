#pragma once

#include "zentrel/io/output_buffer.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel::io {

struct MshOptions {
    int version = 41;  // 41 or 22
    bool binary = false;
};

// The mesh as a Gmsh MSH file: nodes and elements tagged 1..n in order, one elementary entity
// per (dimension, family) holding the family's elements (entity tag = family), one physical group
// per (dimension, group name) holding its families' entities, node fields as $NodeData views and
// fields as $ElementData views (a field of shape (n, a, b) as a*b values per row).
// Coordinates of fewer than 3 columns are written with zeros after them and their number in a
// $ZentraSpaceDimension section (Gmsh skips sections it does not know), so that they read back
// as they were. Fails before writing anything for a type Gmsh has no element of.
void write_msh(OutputBuffer& out, const UMeshBase& mesh, const MshOptions& options);

// "version" must be "4.1" or "2.2".
MshOptions msh_options(const std::string& version, bool binary);

}  // namespace zentrel::io
