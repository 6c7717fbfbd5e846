/*
 * Maps each path's extension to the reader and writer of its mesh format through one fixed table.
 * JSON and YAML are read whole into memory first; legacy VTK, VTU and MSH are read from a
 * FileSource through a window, and the file is then checked for changes. Every writer goes through
 * write_file_atomically, and PVTU writing is refused.
 */
#include "zentrel/io/formats.hpp"

#include <array>

#include "zentrel/io/document_writer.hpp"
#include "zentrel/io/file_access.hpp"
#include "zentrel/io/gmsh/msh_reader.hpp"
#include "zentrel/io/gmsh/msh_writer.hpp"
#include "zentrel/io/json_reader.hpp"
#include "zentrel/io/text_position.hpp"
#include "zentrel/io/vtk_io/pvtu_reader.hpp"
#include "zentrel/io/vtk_io/vtk_legacy.hpp"
#include "zentrel/io/vtk_io/vtk_xml.hpp"
#include "zentrel/io/yaml_reader.hpp"
#include "zentrel/mesh/text_escape.hpp"

namespace zentrel::io {

namespace {

UMeshBase read_json_file(const std::string& path) {
    // simdjson parses the whole padded text at once: it is read into memory first.
    FileBytes f = read_file(path, kJsonPadding);
    // Every byte from size up to capacity is zero, and capacity is at least size plus
    // kJsonPadding, so the parser may read past the text and stay inside the buffer.
    return read_json_padded(f.view, f.size, f.capacity);
}

void write_json_file(const std::string& path, const UMeshBase& mesh) {
    // true selects the indented JSON.
    write_file_atomically(path, [&](OutputBuffer& out) { write_json(out, mesh, true); });
}

UMeshBase read_yaml_file(const std::string& path) {
    // libyaml's parser is given the whole text, which is the document's own size.
    FileBytes f = read_file(path);
    return read_yaml({f.view, f.size});
}

void write_yaml_file(const std::string& path, const UMeshBase& mesh) {
    write_file_atomically(path, [&](OutputBuffer& out) { write_yaml(out, mesh); });
}

// Readers of a source: the file is read through a window, and must not change meanwhile.
template <UMeshBase (*Read)(ByteSource&)>
UMeshBase read_source(const std::string& path) {
    FileSource f(path);
    // The file's size and modification time are compared with those taken when it was opened,
    // after the whole read.
    UMeshBase mesh = Read(f);
    // A change during the read is then an Error, not a mesh built from a mix of old and new bytes.
    f.check_unchanged();
    return mesh;
}

UMeshBase read_vtk_source(ByteSource& f) { return read_vtk_legacy(f); }
UMeshBase read_vtu_source(ByteSource& f) { return read_vtu(f); }
UMeshBase read_msh_source(ByteSource& f) { return read_msh(f); }

void write_vtk_file(const std::string& path, const UMeshBase& mesh) {
    // The cells are built before write_file_atomically, so if building them throws, no temporary
    // file is created and the target stays as it was.
    VtkCells cells = vtk_cells_of(mesh);
    write_file_atomically(path, [&](OutputBuffer& out) { write_vtk_legacy(out, mesh, cells); });
}

void write_vtu_file(const std::string& path, const UMeshBase& mesh) {
    VtkCells cells = vtk_cells_of(mesh);
    write_file_atomically(path, [&](OutputBuffer& out) { write_vtu(out, mesh, cells); });
}

UMeshBase read_pvtu_file(const std::string& path) { return read_pvtu(path); }

// The read path above it still works.
void refuse_pvtu(const std::string&, const UMeshBase&) { throw Error(kPvtuWriteMessage); }

void write_msh_default(const std::string& path, const UMeshBase& mesh) {
    // The default options are used whatever the caller's extension; write_msh_file takes explicit
    // ones.
    write_file_atomically(path, [&](OutputBuffer& out) { write_msh(out, mesh, MshOptions{}); });
}

constexpr std::array<std::string_view, 1> kJson{"json"};
constexpr std::array<std::string_view, 2> kYaml{"yaml", "yml"};
constexpr std::array<std::string_view, 1> kVtk{"vtk"};
constexpr std::array<std::string_view, 1> kVtu{"vtu"};
constexpr std::array<std::string_view, 1> kPvtu{"pvtu"};
constexpr std::array<std::string_view, 1> kMsh{"msh"};

// formats() lists the rows in this order, and format_row_of returns the first row whose extension
// matches.
const std::array<FormatRow, 6> kFormats{{
    {FileFormat::Json, "JSON", kJson, read_json_file, write_json_file},
    {FileFormat::Yaml, "YAML", kYaml, read_yaml_file, write_yaml_file},
    {FileFormat::Vtk, "legacy VTK", kVtk, read_source<read_vtk_source>, write_vtk_file},
    {FileFormat::Vtu, "VTK XML unstructured grid", kVtu, read_source<read_vtu_source>, write_vtu_file},
    {FileFormat::Pvtu, "parallel VTK XML unstructured grid", kPvtu, read_pvtu_file, refuse_pvtu},
    {FileFormat::Msh, "Gmsh MSH", kMsh, read_source<read_msh_source>, write_msh_default},
}};

}  // namespace

std::span<const FormatRow> formats() { return kFormats; }

const FormatRow* format_row_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    // A dot at position 0, as in ".json", is a hidden name with no extension. For example,
    // "out/a.b/mesh.YML" gives the name "mesh.YML" and the extension "yml", so it maps to YAML.
    if (dot == std::string_view::npos || dot == 0) return nullptr;
    std::string_view ext = name.substr(dot + 1);
    // An extension that is not valid UTF-8 matches no row.
    if (first_invalid_utf8(ext) != ext.size()) return nullptr;
    std::string lower(ext);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const FormatRow& row : kFormats)
        for (std::string_view e : row.extensions)
            if (e == lower) return &row;
    return nullptr;
}

std::optional<FileFormat> format_of(std::string_view path) {
    const FormatRow* row = format_row_of(path);
    return row ? std::optional<FileFormat>(row->format) : std::nullopt;
}

std::string unsupported_extension_message(std::string_view path) {
    std::string msg = "Unsupported file extension: \"";
    // The path is backslash-escaped inside the quotes.
    append_backslash_escaped(msg, path);
    return msg + "\"";
}

}  // namespace zentrel::io
