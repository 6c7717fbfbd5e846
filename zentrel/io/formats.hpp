#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zentrel/mesh/umesh.hpp"

namespace zentrel::io {

enum class FileFormat { Json, Yaml, Vtk, Vtu, Pvtu, Msh };

// One row per file format: the extensions that name it (lower case) and how a path of it is
// read and written. A format that cannot be written has a writer that refuses with its reason.
// A new format is a row here and a folder of its own.
struct FormatRow {
    FileFormat format;
    std::string_view name;
    std::span<const std::string_view> extensions;
    UMeshBase (*read)(const std::string& path);
    void (*write)(const std::string& path, const UMeshBase& mesh);
};

std::span<const FormatRow> formats();

// The row of a path's extension: the text after the last "." of the final path component,
// compared without regard to case; a name without "." or whose only "." leads has no
// extension. nullptr when no format has it.
const FormatRow* format_row_of(std::string_view path);
std::optional<FileFormat> format_of(std::string_view path);

// "Unsupported file extension: " followed by the path as a quoted, escaped string literal.
std::string unsupported_extension_message(std::string_view path);

}  // namespace zentrel::io
