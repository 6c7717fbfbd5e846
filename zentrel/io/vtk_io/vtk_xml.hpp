#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zentrel/io/file_access.hpp"
#include "zentrel/io/output_buffer.hpp"
#include "zentrel/io/read_limit.hpp"
#include "zentrel/io/vtk_io/vtk_cells.hpp"

namespace zentrel::io {

// VTK XML unstructured grid (.vtu). Reads the first piece, with arrays inline or appended,
// ascii, base64 or raw, UInt32 or UInt64 headers, uncompressed or zlib / LZ4 / LZMA blocks.
// Writes one piece with appended raw little-endian data, UInt64 headers, uncompressed.
// Appended data, and inline data left in the file by the markup scan (xml_markup.hpp), is read
// by offset through a bounded window, straight into the arrays.
UMeshBase read_vtu(std::string_view text);
// `window` is the size of the bounded buffer.
UMeshBase read_vtu(ByteSource& source, std::size_t window = InputStream::kWindow);
// Ids (connectivity, offsets, face streams) are written as Int32 when all of them fit, else as
// Int64; `wide_ids` asks for Int64 whatever they are.
void write_vtu(OutputBuffer& out, const UMeshBase& mesh, const VtkCells& cells, bool wide_ids = false);

// One-component integer arrays of the piece's point and cell data kept beside the mesh, by name
// (absent arrays stay absent), with each cell's VTK type code in file order: a piece of a
// parallel collection carries its global ids and ghost marks this way.
// The arrays that point and cell data name in their GlobalIds attribute come along too.
struct VtuSideArrays {
    std::map<std::string, std::optional<ArrayU64>> point, cell;
    std::string point_ids_name, cell_ids_name;  // empty without a GlobalIds attribute
    std::optional<ArrayU64> point_ids, cell_ids;
    CellColumn cell_types;
};
UMeshBase read_vtu(ByteSource& source, VtuSideArrays& side);
// The same within a budget shared with other reads (the pieces of one collection).
UMeshBase read_vtu(ByteSource& source, VtuSideArrays& side, ReadBudget& budget);

}  // namespace zentrel::io
