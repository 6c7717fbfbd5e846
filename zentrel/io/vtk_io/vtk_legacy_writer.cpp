/*
 * Writes a mesh and its fields as a binary legacy VTK unstructured grid, big-endian throughout.
 * write_vtk_legacy emits the header, the points, 64-bit cell offsets and connectivity, one type
 * code per cell, then point data and cell data as FieldData arrays, closing with a one-component
 * family array. legacy_name turns each field name into a single token that holds no blanks. The
 * section counts come from `cells` and the values come from `mesh`, so both have to describe the
 * same cells in the same order.
 */
#include "zentrel/io/vtk_io/byte_order.hpp"
#include "zentrel/io/vtk_io/cell_arrays.hpp"
#include "zentrel/io/vtk_io/cell_data.hpp"
#include "zentrel/io/vtk_io/vtk_legacy.hpp"

namespace zentrel::io {

namespace {

// Legacy names are single tokens: bytes other than printable ASCII, and "%" itself, are
// written as %XX, which readers decode.
std::string legacy_name(std::string_view name) {
    // Upper-case hex digits, indexed by a 4-bit nibble.
    static constexpr char kHex[] = "0123456789ABCDEF";
    // An empty token would leave the "name components count type" line one word short, so it is
    // refused outright.
    if (name.empty()) throw Error("a field with an empty name cannot be written to a legacy VTK file");
    std::string out;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        // A space (0x20) becomes %20, "%" (0x25) becomes %25, and each byte of a multi-byte UTF-8
        // character is escaped on its own, for example 0xC3 becoming %C3.
        if (c <= 0x20 || c >= 0x7f || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    // Readers take this exact token for an absent array; encoded, it is an ordinary name.
    if (out == "NULL_ARRAY") out = "%4EULL_ARRAY";
    return out;
}

}  // namespace

void write_vtk_legacy(OutputBuffer& out, const UMeshBase& mesh, const VtkCells& cells) {
    // Passed to every append helper, so points, ids, codes and field values all share one byte
    // order.
    constexpr bool be = true;  // legacy binary files are big-endian
    const std::size_t n = mesh.num_nodes(), nc = cells.num_cells;
    std::vector<std::string> names;
    // All names are encoded before anything is appended, so an empty name throws while `out` still
    // holds no part of this file.
    for (const VtkCellField& f : cells.fields) names.push_back(legacy_name(f.name));
    // The version 5.1 header goes with the OFFSETS/CONNECTIVITY cell layout written below.
    out.append("# vtk DataFile Version 5.1\nTest VTK File\nBINARY\nDATASET UNSTRUCTURED_GRID\n");
    out.append("POINTS " + std::to_string(n) + " double\n");
    append_points(out, mesh, be);
    // The first count is the number of offsets and the second is the connectivity length; two
    // triangles give "CELLS 3 6", with offsets 0 3 6.
    out.append("\nCELLS " + std::to_string(cells.num_cells + 1) + " " + std::to_string(cells.stream_size) +
               "\nOFFSETS vtktypeint64\n");
    // Offsets here start with 0 and count one more than the cells; polyhedra span their streams.
    append_one<std::int64_t>(out, 0, be);
    append_cell_end_offsets<std::int64_t>(out, mesh, cells.phed_faces_end, cells.phed_faces.size(), be);
    out.append("\nCONNECTIVITY vtktypeint64\n");
    append_cell_connectivity<std::int64_t>(out, mesh, cells.phed_faces, be);
    out.append("\nCELL_TYPES " + std::to_string(cells.num_cells) + "\n");
    // Every cell of a block gets the block's code, one block after another in the iteration order
    // of element_blocks.
    for (const auto& [t, b] : mesh.element_blocks) {
        std::int32_t code = *vtk_cell_type(t);
        append_generated<std::int32_t>(out, b.len(), be, [&](std::size_t) { return code; });
    }
    out.put('\n');
    // Without point fields the POINT_DATA section is left out entirely.
    if (!cells.point_fields.empty()) {
        out.append("POINT_DATA " + std::to_string(n) + "\nFIELD FieldData " +
                   std::to_string(cells.point_fields.size()) + "\n");
        for (const VtkCellField& f : cells.point_fields) {
            out.append(legacy_name(f.name) + " " + std::to_string(f.components) + " " + std::to_string(n) +
                       " double\n");
            append_point_field(out, mesh, f, be);
            out.put('\n');
        }
    }
    // A mesh without cells gets no CELL_DATA section, and so no family array either.
    if (!nc) return;
    // The FieldData count is one more than the number of fields because the family array follows
    // them.
    out.append("CELL_DATA " + std::to_string(nc) + "\nFIELD FieldData " + std::to_string(names.size() + 1) + "\n");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const VtkCellField& f = cells.fields[i];
        out.append(names[i] + " " + std::to_string(f.components) + " " + std::to_string(nc) + " double\n");
        append_cell_field(out, mesh, f, be);
        out.put('\n');
    }
    out.append(std::string(kFamilyArray) + " 1 " + std::to_string(nc) + " vtktypeint64\n");
    append_families(out, mesh, be);
    out.put('\n');
}

}  // namespace zentrel::io
