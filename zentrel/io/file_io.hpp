#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zentrel/io/formats.hpp"
#include "zentrel/io/gmsh/msh_writer.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel::io {

// Every failure (extension, I/O, malformed content) is an Error with its message.
UMeshBase read(const std::string& path);
// JSON files hold the indented document, YAML files the same tree. Nothing is created when the
// extension is unsupported or the mesh cannot be stored in the format; the write is atomic.
void write(const std::string& path, const UMeshBase& mesh);
// A Gmsh file of the version and encoding asked, whatever the path's extension; atomic as write.
void write_msh_file(const std::string& path, const UMeshBase& mesh, const MshOptions& options);

}  // namespace zentrel::io
