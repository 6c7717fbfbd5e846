#include <limits>

#include "zentrel/io/vtk_io/byte_order.hpp"
#include "zentrel/io/vtk_io/cell_arrays.hpp"
#include "zentrel/io/vtk_io/cell_data.hpp"
#include "zentrel/io/vtk_io/vtk_xml.hpp"
#include "zentrel/mesh/text_escape.hpp"

namespace zentrel::io {

namespace {

constexpr bool kBigEndian = false;  // the byte_order written below is LittleEndian

// An attribute value as XML text. Characters XML cannot carry at all fail instead of being
// dropped; line breaks and tabs are escaped, since parsers turn them into spaces.
std::string xml_attribute(std::string_view s) {
    static constexpr Escape kEntities[] = {{'&', "&amp;"}, {'<', "&lt;"},   {'>', "&gt;"},  {'"', "&quot;"},
                                           {'\t', "&#9;"}, {'\n', "&#10;"}, {'\r', "&#13;"}};
    std::string out;
    append_escaped(out, s, kEntities, [s](std::string&, unsigned char) {
        throw Error("the field name \"" + std::string(s) + "\" holds a control character that XML cannot carry");
    });
    return out;
}

struct Appended {
    std::string xml;
    std::uint64_t offset = 0;
    void array(const char* type, std::string_view name, std::size_t components, std::uint64_t bytes) {
        xml += "        <DataArray type=\"";
        xml += type;
        xml += "\" Name=\"";
        xml += xml_attribute(name);
        xml += "\"";
        if (components > 1) xml += " NumberOfComponents=\"" + std::to_string(components) + "\"";
        xml += " format=\"appended\" offset=\"" + std::to_string(offset) + "\"/>\n";
        offset += 8 + bytes;
    }
};

// The cells' appended arrays (connectivity, offsets, types, and the polyhedra's face streams),
// with ids as Id values.
template <class Id>
void append_cells(OutputBuffer& out, const UMeshBase& mesh, const VtkCells& cells, bool polyhedra) {
    const std::size_t nc = cells.num_cells;
    auto header = [&](std::uint64_t bytes) { append_one<std::uint64_t>(out, bytes, kBigEndian); };
    header(cells.conn_size * sizeof(Id));
    append_cell_connectivity<Id>(out, mesh, cells.phed_points, kBigEndian);

    header(nc * sizeof(Id));
    append_cell_end_offsets<Id>(out, mesh, cells.phed_points_end, cells.phed_points.size(), kBigEndian);

    header(nc);
    for (const auto& [t, b] : mesh.element_blocks) {
        std::uint8_t code = *vtk_cell_type(t);
        char* p = out.reserve(b.len());
        std::memset(p, code, b.len());
        out.commit(p + b.len());
    }

    if (polyhedra) {
        header(cells.phed_faces.size() * sizeof(Id));
        append_as<Id>(out, std::span<const std::int64_t>(cells.phed_faces), kBigEndian);
        header(nc * sizeof(Id));
        for (const auto& [t, b] : mesh.element_blocks) {
            if (t == ElementType::PHED) {
                for (std::size_t e : cells.phed_faces_end) append_one<Id>(out, static_cast<Id>(e), kBigEndian);
            } else {
                append_generated<Id>(out, b.len(), kBigEndian, [](std::size_t) { return -1; });
            }
        }
    }
}

// The PointData element of the node fields (nothing without any), their offsets assigned next.
std::string point_data_xml(Appended& a, const VtkCells& cells, std::size_t n) {
    if (cells.point_fields.empty()) return {};
    for (const VtkCellField& f : cells.point_fields) a.array("Float64", f.name, f.components, n * f.components * 8);
    std::string xml = "      <PointData>\n" + a.xml + "      </PointData>\n";
    a.xml.clear();
    return xml;
}

}  // namespace

void write_vtu(OutputBuffer& out, const UMeshBase& mesh, const VtkCells& cells, bool wide_ids) {
    const std::size_t n = mesh.num_nodes(), nc = cells.num_cells;
    const bool polyhedra = mesh.find_block(ElementType::PHED) != nullptr;
    Appended a;
    // The cell data is declared first, as VTK does, but its values come last in the appended
    // data: offsets are assigned in the order the values are written.
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n"
        "  <UnstructuredGrid>\n"
        "    <Piece NumberOfPoints=\"" +
        std::to_string(n) + "\" NumberOfCells=\"" + std::to_string(nc) + "\">\n";
    std::string points_xml = "      <Points>\n";
    a.array("Float64", "Points", 3, n * 3 * 8);
    points_xml += a.xml + "      </Points>\n      <Cells>\n";
    a.xml.clear();
    // Int32 ids hold every mesh below two billion nodes: a third less to write for a typical
    // grid, and readers widen them as they load.
    constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
    const bool narrow =
        !wide_ids && n <= kInt32Max && cells.conn_size <= kInt32Max && cells.phed_faces.size() <= kInt32Max;
    const char* id_type = narrow ? "Int32" : "Int64";
    const std::size_t id_bytes = narrow ? 4 : 8;
    a.array(id_type, "connectivity", 1, cells.conn_size * id_bytes);
    a.array(id_type, "offsets", 1, nc * id_bytes);
    a.array("UInt8", "types", 1, nc);
    if (polyhedra) {
        a.array(id_type, "faces", 1, cells.phed_faces.size() * id_bytes);
        a.array(id_type, "faceoffsets", 1, nc * id_bytes);
    }
    points_xml += a.xml + "      </Cells>\n";
    a.xml.clear();
    if (nc) {
        for (const VtkCellField& f : cells.fields) a.array("Float64", f.name, f.components, nc * f.components * 8);
        a.array("Int64", kFamilyArray, 1, nc * 8);
        const std::string cell_xml = "      <CellData>\n" + a.xml + "      </CellData>\n";
        a.xml.clear();
        // The point data's values follow the cell data's; VTK declares it first.
        xml += point_data_xml(a, cells, n) + cell_xml;
    } else {
        xml += point_data_xml(a, cells, n);
    }
    xml += points_xml + "    </Piece>\n  </UnstructuredGrid>\n  <AppendedData encoding=\"raw\">\n   _";
    out.append(xml);

    auto header = [&](std::uint64_t bytes) { append_one<std::uint64_t>(out, bytes, kBigEndian); };
    header(n * 3 * 8);
    append_points(out, mesh, kBigEndian);

    if (narrow)
        append_cells<std::int32_t>(out, mesh, cells, polyhedra);
    else
        append_cells<std::int64_t>(out, mesh, cells, polyhedra);

    if (nc) {
        for (const VtkCellField& f : cells.fields) {
            header(nc * f.components * 8);
            append_cell_field(out, mesh, f, kBigEndian);
        }
        header(nc * 8);
        append_families(out, mesh, kBigEndian);
    }
    for (const VtkCellField& f : cells.point_fields) {
        header(n * f.components * 8);
        append_point_field(out, mesh, f, kBigEndian);
    }
    out.append("\n  </AppendedData>\n</VTKFile>\n");
}

}  // namespace zentrel::io
