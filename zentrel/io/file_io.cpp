#include "zentrel/io/file_io.hpp"

#include "zentrel/io/file_access.hpp"

namespace zentrel::io {

namespace {

// The system would silently use the path up to the NUL: another file than the one named.
void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw Error("the path \"" + path.substr(0, path.find('\0')) + "...\" contains a NUL character");
}

const FormatRow& row_of(const std::string& path) {
    const FormatRow* row = format_row_of(path);
    if (!row) throw Error(unsupported_extension_message(path));
    check_path(path);
    return *row;
}

}  // namespace

UMeshBase read(const std::string& path) { return row_of(path).read(path); }

void write_msh_file(const std::string& path, const UMeshBase& mesh, const MshOptions& options) {
    check_path(path);
    write_file_atomically(path, [&](OutputBuffer& out) { write_msh(out, mesh, options); });
}

void write(const std::string& path, const UMeshBase& mesh) { row_of(path).write(path, mesh); }

}  // namespace zentrel::io
