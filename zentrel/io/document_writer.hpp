#pragma once

#include <string>

#include "zentrel/io/output_buffer.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel::io {

// The mesh document: coordinates and every block with its connectivity, fields, families and
// groups. Compact JSON has no whitespace; indented JSON puts every member and list element on
// its own line, two spaces per level, without a final newline. YAML is block style with the
// connectivity tagged !Regular or !Poly.
void write_json(OutputBuffer& out, const UMeshBase& mesh, bool pretty);
void write_yaml(OutputBuffer& out, const UMeshBase& mesh);

// Whether every byte of the mesh's documents is ASCII (names are the only text of the data).
bool document_is_ascii(const UMeshBase& mesh);

std::string to_json(const UMeshBase& mesh);
std::string to_json_pretty(const UMeshBase& mesh);
std::string to_yaml(const UMeshBase& mesh);

}  // namespace zentrel::io
