#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "zentrel/mesh/dimension.hpp"

namespace zentrel {

// The corner topology every order of a cell shares: its faces, edges and vertices as lists of
// corners. A higher order adds nodes on those edges and faces and reuses these tables.
enum class CellShape : std::uint8_t {
    Point,
    Segment,
    Triangle,
    Quadrangle,
    Polygon,
    Tetrahedron,
    Pyramid,
    Wedge,
    Hexahedron,
    Polyhedron,
};

// VTK node orders where VTK's differ from ours: VTK's node i is our node order[i]. Our cells list
// their corners as VTK's linear cell does, then `edge_nodes` nodes per edge of the shape's edge
// table, then one node per quadrangular face of its face table, then the centre; VTK lists edges
// and faces in orders of its own.
namespace cell_orders {
inline constexpr std::span<const std::uint8_t> kSame{};  // the order is ours
inline constexpr std::uint8_t kTet10VtkNodes[] = {0, 1, 2, 3, 4, 7, 5, 6, 8, 9};
inline constexpr std::uint8_t kHex20VtkNodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 13, 9, 16, 18, 19, 17, 10, 12, 14, 15};
inline constexpr std::uint8_t kHex27VtkNodes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  11, 13, 9,  16, 18,
                                                  19, 17, 10, 12, 14, 15, 21, 23, 22, 24, 20, 25, 26};
inline constexpr std::uint8_t kWedge15VtkNodes[] = {0, 1, 2, 3, 4, 5, 6, 9, 7, 12, 14, 13, 8, 10, 11};
inline constexpr std::uint8_t kWedge18VtkNodes[] = {0, 1, 2, 3, 4, 5, 6, 9, 7, 12, 14, 13, 8, 10, 11, 15, 17, 16};
inline constexpr std::uint8_t kPyra13VtkNodes[] = {0, 1, 2, 3, 4, 5, 8, 10, 6, 7, 9, 11, 12};
// meshio keeps VTK's orders, and Gmsh's for the linear wedge, which is VTK's too: Gmsh's
// reference prism has VTK's corners in VTK's order, and both count that cell positive. (meshio's
// own VTK files turn the wedge's triangles round; it reads Gmsh's wedges as they are.)
// Gmsh lists a tetrahedron's last two mid-edge nodes along 2-3 then 1-3 and a hexahedron's face
// nodes by the faces z-, y-, x-, x+, y+, z+; its wedges are ours.
inline constexpr std::uint8_t kTet10GmshNodes[] = {0, 1, 2, 3, 4, 7, 5, 6, 9, 8};
inline constexpr std::uint8_t kHex27GmshNodes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                                   14, 15, 16, 17, 18, 19, 20, 22, 21, 23, 24, 25, 26};
// VTK's pixel and voxel number their corners along the axes (x fastest), without turning round.
inline constexpr std::uint8_t kPixelVtkNodes[] = {0, 1, 3, 2};
inline constexpr std::uint8_t kVoxelVtkNodes[] = {0, 1, 3, 2, 4, 5, 7, 6};

inline constexpr std::span<const std::uint8_t> kTet10Vtk = kTet10VtkNodes, kHex20Vtk = kHex20VtkNodes,
                                               kHex27Vtk = kHex27VtkNodes, kWedge15Vtk = kWedge15VtkNodes,
                                               kWedge18Vtk = kWedge18VtkNodes, kPyra13Vtk = kPyra13VtkNodes,
                                               kPixelVtk = kPixelVtkNodes, kVoxelVtk = kVoxelVtkNodes,
                                               kTet10Gmsh = kTet10GmshNodes, kHex27Gmsh = kHex27GmshNodes;
}  // namespace cell_orders

// The cell table: one row per element type, in code order. Codes 0 to 16 and every name are
// fixed; new types are appended after PHED, and codes never decrease in dimension (the
// algorithms take the greatest type present as the highest dimension).
//
// Columns: name, shape, node count (0: a variable node list), the nodes beyond the corners (per
// edge; one on each quadrangular face; one in the middle; whether that layout is known at all:
// without it a type has no topology), VTK cell code (0: none) and node order, meshio cell type
// ("": none) and node order (kSame: VTK's), Gmsh element type (0: none) and node order (kSame: ours).
#define ZENTREL_CELL_TABLE(X)                                                                           \
    X(VERTEX, Point, 1, 0, false, false, true, 1, kSame, "vertex", kSame, 15, kSame)                    \
    X(SEG2, Segment, 2, 0, false, false, true, 3, kSame, "line", kSame, 1, kSame)                       \
    X(SEG3, Segment, 3, 1, false, false, true, 21, kSame, "line3", kSame, 8, kSame)                     \
    X(SEG4, Segment, 4, 2, false, false, true, 35, kSame, "line4", kSame, 26, kSame)                    \
    X(SPLINE, Segment, 0, 0, false, false, false, 0, kSame, "", kSame, 0, kSame)                        \
    X(TRI3, Triangle, 3, 0, false, false, true, 5, kSame, "triangle", kSame, 2, kSame)                  \
    X(TRI6, Triangle, 6, 1, false, false, true, 22, kSame, "triangle6", kSame, 9, kSame)                \
    X(TRI7, Triangle, 7, 1, false, true, true, 34, kSame, "", kSame, 0, kSame)                          \
    X(QUAD4, Quadrangle, 4, 0, false, false, true, 9, kSame, "quad", kSame, 3, kSame)                   \
    X(QUAD8, Quadrangle, 8, 1, false, false, true, 23, kSame, "quad8", kSame, 16, kSame)                \
    X(QUAD9, Quadrangle, 9, 1, false, true, true, 28, kSame, "quad9", kSame, 10, kSame)                 \
    X(PGON, Polygon, 0, 0, false, false, true, 7, kSame, "polygon", kSame, 0, kSame)                    \
    X(TET4, Tetrahedron, 4, 0, false, false, true, 10, kSame, "tetra", kSame, 4, kSame)                 \
    X(TET10, Tetrahedron, 10, 1, false, false, true, 24, kTet10Vtk, "tetra10", kSame, 11, kTet10Gmsh)   \
    X(HEX8, Hexahedron, 8, 0, false, false, true, 12, kSame, "hexahedron", kSame, 5, kSame)             \
    X(HEX21, Hexahedron, 21, 0, false, false, false, 0, kSame, "", kSame, 0, kSame)                     \
    X(PHED, Polyhedron, 0, 0, false, false, true, 42, kSame, "polyhedron", kSame, 0, kSame)             \
    X(WEDGE6, Wedge, 6, 0, false, false, true, 13, kSame, "wedge", kSame, 6, kSame)                     \
    X(PYRA5, Pyramid, 5, 0, false, false, true, 14, kSame, "pyramid", kSame, 7, kSame)                  \
    X(HEX20, Hexahedron, 20, 1, false, false, true, 25, kHex20Vtk, "hexahedron20", kSame, 17, kSame)    \
    X(HEX27, Hexahedron, 27, 1, true, true, true, 29, kHex27Vtk, "hexahedron27", kSame, 12, kHex27Gmsh) \
    X(WEDGE15, Wedge, 15, 1, false, false, true, 26, kWedge15Vtk, "wedge15", kSame, 18, kSame)          \
    X(WEDGE18, Wedge, 18, 1, true, false, true, 32, kWedge18Vtk, "wedge18", kSame, 13, kSame)           \
    X(PYRA13, Pyramid, 13, 1, false, false, true, 27, kPyra13Vtk, "pyramid13", kSame, 19, kSame)

// The order of the codes is part of the contract: blocks are stored and listed by it.
enum class ElementType : std::uint8_t {
#define ZENTREL_CELL_ENUM(name, ...) name,
    ZENTREL_CELL_TABLE(ZENTREL_CELL_ENUM)
#undef ZENTREL_CELL_ENUM
};

inline constexpr std::size_t kNumElementTypes = 0
#define ZENTREL_CELL_COUNT(name, ...) +1
    ZENTREL_CELL_TABLE(ZENTREL_CELL_COUNT)
#undef ZENTREL_CELL_COUNT
    ;

inline constexpr std::array<ElementType, kNumElementTypes> kAllElementTypes = {
#define ZENTREL_CELL_LIST(name, ...) ElementType::name,
    ZENTREL_CELL_TABLE(ZENTREL_CELL_LIST)
#undef ZENTREL_CELL_LIST
};

constexpr std::size_t code_of(ElementType t) { return static_cast<std::size_t>(t); }

struct CellRow {
    std::string_view name;
    CellShape shape;
    std::uint8_t nodes;                       // 0: a variable node list (poly connectivity)
    std::uint8_t edge_nodes;                  // nodes inside each edge
    bool quad_face_nodes;                     // one node on each quadrangular face
    bool centre;                              // one node inside the cell
    bool layout_known;                        // false: nothing defines where the nodes lie; no topology
    std::uint8_t vtk;                         // VTK cell type code, 0 for none
    std::span<const std::uint8_t> vtk_order;  // empty: VTK's order is ours
    std::string_view meshio;                  // meshio's cell type, empty for none
    std::span<const std::uint8_t> meshio_order;
    std::uint8_t gmsh;                         // Gmsh's element type number, 0 for none
    std::span<const std::uint8_t> gmsh_order;  // empty: Gmsh's order is ours

    constexpr bool poly() const { return nodes == 0; }
};

inline constexpr std::array<CellRow, kNumElementTypes> kCells = {{
#define ZENTREL_CELL_ROW(name, shape, nodes, edge, quad_faces, centre, known, vtk, vtk_order, meshio, meshio_order, \
                         gmsh, gmsh_order)                                                                          \
    {#name,                                                                                                         \
     CellShape::shape,                                                                                              \
     nodes,                                                                                                         \
     edge,                                                                                                          \
     quad_faces,                                                                                                    \
     centre,                                                                                                        \
     known,                                                                                                         \
     vtk,                                                                                                           \
     cell_orders::vtk_order,                                                                                        \
     meshio,                                                                                                        \
     cell_orders::meshio_order,                                                                                     \
     gmsh,                                                                                                          \
     cell_orders::gmsh_order},
    ZENTREL_CELL_TABLE(ZENTREL_CELL_ROW)
#undef ZENTREL_CELL_ROW
}};

constexpr const CellRow& cell_row(ElementType t) { return kCells[code_of(t)]; }

// --- shapes ---------------------------------------------------------------------------------

// One group of a shape's sub-entities: all of one shape, each a list of `width` corners.
struct CornerGroup {
    CellShape shape;
    std::uint8_t count;
    std::uint8_t width;
    const std::uint8_t* rows;
};

// A shape's sub-entities of one codimension, in groups ordered by sub-entity shape.
struct CornerGroups {
    std::uint8_t size = 0;
    CornerGroup group[2] = {};
};

struct ShapeRow {
    Dimension dim;
    std::uint8_t corners;     // 0 for polygons and polyhedra
    std::string_view family;  // in the message for a codimension the shape has no sub-entity of
    CornerGroups codim[4];    // by codimension; empty for the variable shapes
};

namespace cell_table_detail {
inline constexpr std::uint8_t kSegVertices[] = {0, 1};
inline constexpr std::uint8_t kTriEdges[] = {0, 1, 1, 2, 2, 0};
inline constexpr std::uint8_t kTriVertices[] = {0, 1, 2};
inline constexpr std::uint8_t kQuadEdges[] = {0, 1, 1, 2, 2, 3, 3, 0};
inline constexpr std::uint8_t kQuadVertices[] = {0, 1, 2, 3};
inline constexpr std::uint8_t kTetFaces[] = {0, 1, 2, 1, 2, 3, 2, 3, 0, 3, 0, 1};
inline constexpr std::uint8_t kTetEdges[] = {0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3};
inline constexpr std::uint8_t kTetVertices[] = {0, 1, 2, 3};
// Faces of the pyramid and the wedge turn as the hexahedron's do: each starts at its smallest
// corner and, seen from inside the cell, runs counter-clockwise for a cell whose first face does.
// Edges of the three are listed by (smaller corner, larger corner).
inline constexpr std::uint8_t kPyraTriFaces[] = {0, 4, 1, 0, 3, 4, 1, 4, 2, 2, 4, 3};
inline constexpr std::uint8_t kPyraQuadFaces[] = {0, 1, 2, 3};
inline constexpr std::uint8_t kPyraEdges[] = {0, 1, 0, 3, 0, 4, 1, 2, 1, 4, 2, 3, 2, 4, 3, 4};
inline constexpr std::uint8_t kPyraVertices[] = {0, 1, 2, 3, 4};
inline constexpr std::uint8_t kWedgeTriFaces[] = {0, 1, 2, 3, 5, 4};
inline constexpr std::uint8_t kWedgeQuadFaces[] = {0, 3, 4, 1, 0, 2, 5, 3, 1, 4, 5, 2};
inline constexpr std::uint8_t kWedgeEdges[] = {0, 1, 0, 2, 0, 3, 1, 2, 1, 4, 2, 5, 3, 4, 3, 5, 4, 5};
inline constexpr std::uint8_t kWedgeVertices[] = {0, 1, 2, 3, 4, 5};
inline constexpr std::uint8_t kHexFaces[] = {0, 1, 2, 3, 0, 3, 7, 4, 0, 4, 5, 1, 1, 5, 6, 2, 2, 6, 7, 3, 4, 7, 6, 5};
inline constexpr std::uint8_t kHexEdges[] = {0, 1, 0, 3, 0, 4, 1, 2, 1, 5, 2, 3, 2, 6, 3, 7, 4, 5, 4, 7, 5, 6, 6, 7};
inline constexpr std::uint8_t kHexVertices[] = {0, 1, 2, 3, 4, 5, 6, 7};

template <std::size_t N>
constexpr CornerGroup group(CellShape shape, std::uint8_t width, const std::uint8_t (&rows)[N]) {
    return {shape, static_cast<std::uint8_t>(N / width), width, rows};
}
constexpr CornerGroups one(CornerGroup a) { return {1, {a, {}}}; }
constexpr CornerGroups two(CornerGroup a, CornerGroup b) { return {2, {a, b}}; }

using S = CellShape;
using D = Dimension;
}  // namespace cell_table_detail

inline constexpr std::array<ShapeRow, 10> kShapes = [] {
    using namespace cell_table_detail;
    std::array<ShapeRow, 10> s{};
    s[std::size_t(S::Point)] = {D::D0, 1, "", {}};
    s[std::size_t(S::Segment)] = {D::D1, 2, "SEG", {{}, one(group(S::Point, 1, kSegVertices)), {}, {}}};
    s[std::size_t(S::Triangle)] = {
        D::D2, 3, "TRI3", {{}, one(group(S::Segment, 2, kTriEdges)), one(group(S::Point, 1, kTriVertices)), {}}};
    s[std::size_t(S::Quadrangle)] = {
        D::D2, 4, "QUAD", {{}, one(group(S::Segment, 2, kQuadEdges)), one(group(S::Point, 1, kQuadVertices)), {}}};
    s[std::size_t(S::Polygon)] = {D::D2, 0, "PGON", {}};
    s[std::size_t(S::Tetrahedron)] = {D::D3,
                                      4,
                                      "TET",
                                      {{},
                                       one(group(S::Triangle, 3, kTetFaces)),
                                       one(group(S::Segment, 2, kTetEdges)),
                                       one(group(S::Point, 1, kTetVertices))}};
    s[std::size_t(S::Pyramid)] = {D::D3,
                                  5,
                                  "PYRA",
                                  {{},
                                   two(group(S::Triangle, 3, kPyraTriFaces), group(S::Quadrangle, 4, kPyraQuadFaces)),
                                   one(group(S::Segment, 2, kPyraEdges)),
                                   one(group(S::Point, 1, kPyraVertices))}};
    s[std::size_t(S::Wedge)] = {D::D3,
                                6,
                                "WEDGE",
                                {{},
                                 two(group(S::Triangle, 3, kWedgeTriFaces), group(S::Quadrangle, 4, kWedgeQuadFaces)),
                                 one(group(S::Segment, 2, kWedgeEdges)),
                                 one(group(S::Point, 1, kWedgeVertices))}};
    s[std::size_t(S::Hexahedron)] = {D::D3,
                                     8,
                                     "HEX",
                                     {{},
                                      one(group(S::Quadrangle, 4, kHexFaces)),
                                      one(group(S::Segment, 2, kHexEdges)),
                                      one(group(S::Point, 1, kHexVertices))}};
    s[std::size_t(S::Polyhedron)] = {D::D3, 0, "PHED", {}};
    return s;
}();

constexpr const ShapeRow& shape_row(CellShape s) { return kShapes[static_cast<std::size_t>(s)]; }
constexpr const ShapeRow& shape_row(ElementType t) { return shape_row(cell_row(t).shape); }

// --- derived sub-entity tables --------------------------------------------------------------

// How the sub-entities of one (element type, codimension) pair are read off a node list.
enum class SubentityKind : std::uint8_t {
    Table,               // rows of local positions
    PolygonEdges,        // [i, i+1], closing with [k-1, 0]
    PolygonVertices,     // [i]
    PolyhedronFaces,     // the pieces between face separators
    PolyhedronEdges,     // the faces' edges, each once, in first-met order
    PolyhedronVertices,  // the faces' nodes, each once, in first-met order
    Refused,             // no sub-entity of that codimension: fails with the message
    NotYet,              // fails with "not yet implemented"
};

// One group of sub-entities of a cell type: `count` rows of `width` local positions, the first
// `corners` of each row being the sub-entity's corners (the rest: its edge and face nodes).
struct SubentityGroupDef {
    std::uint8_t type = 0;  // element type code of the sub-entities
    std::uint8_t count = 0;
    std::uint8_t width = 0;
    std::uint8_t corners = 0;
    std::uint16_t offset = 0;  // of the rows in the pool
};

struct SubentityDef {
    SubentityKind kind = SubentityKind::NotYet;
    std::uint8_t type = 0;    // sub-entity type code for the variable kinds
    std::uint8_t size = 0;    // groups (Table)
    std::uint8_t needed = 0;  // node-list length the rows read up to (Table)
    SubentityGroupDef group[2] = {};
};

struct SubentityTables {
    std::array<std::array<SubentityDef, 4>, kNumElementTypes> def{};
    std::array<std::uint8_t, 4096> pool{};
};

namespace cell_table_detail {

constexpr std::size_t num_quad_faces(const ShapeRow& s) {
    std::size_t n = 0;
    for (std::size_t g = 0; g < s.codim[1].size; ++g)
        if (s.codim[1].group[g].shape == S::Quadrangle) n += s.codim[1].group[g].count;
    return n;
}

constexpr std::size_t num_edges(const ShapeRow& s) {
    if (s.dim == D::D0) return 0;
    if (s.dim == D::D1) return 1;
    const CornerGroups& e = s.codim[static_cast<std::size_t>(s.dim) - 1];
    return e.size ? e.group[0].count : 0;
}

// The element type of a sub-entity of shape `sub` of a cell whose edges hold `edge` nodes and,
// for a quadrangle, whose face holds a node.
constexpr std::uint8_t sub_type(CellShape sub, std::uint8_t edge, bool face_node) {
    if (sub == S::Point) edge = 0;
    for (std::size_t c = 0; c < kNumElementTypes; ++c) {
        const CellRow& r = kCells[c];
        if (r.shape == sub && !r.poly() && r.layout_known && r.edge_nodes == edge && r.centre == face_node &&
            !r.quad_face_nodes)
            return static_cast<std::uint8_t>(c);
    }
    throw "no element type for a sub-entity";  // not a constant expression: a compile error
}

// Position of the edge between corners a and b in the shape's edge table.
constexpr std::size_t edge_index(const ShapeRow& s, std::uint8_t a, std::uint8_t b) {
    if (s.dim == D::D1) return 0;
    const CornerGroup& e = s.codim[static_cast<std::size_t>(s.dim) - 1].group[0];
    for (std::size_t i = 0; i < e.count; ++i) {
        std::uint8_t x = e.rows[2 * i], y = e.rows[2 * i + 1];
        if ((x == a && y == b) || (x == b && y == a)) return i;
    }
    throw "no such edge";
}

constexpr SubentityTables derive() {
    SubentityTables t{};
    std::size_t used = 0;
    for (std::size_t c = 0; c < kNumElementTypes; ++c) {
        const CellRow& r = kCells[c];
        const ShapeRow& s = shape_row(r.shape);
        for (std::size_t k = 0; k < 4; ++k) {
            SubentityDef& d = t.def[c][k];
            if (!r.layout_known || r.shape == S::Point) {
                d.kind = SubentityKind::NotYet;
                continue;
            }
            const std::size_t dim = static_cast<std::size_t>(s.dim);
            if (k == 0 || k > dim) {
                d.kind = SubentityKind::Refused;
                continue;
            }
            if (r.shape == S::Polygon) {
                d.kind = k == 1 ? SubentityKind::PolygonEdges : SubentityKind::PolygonVertices;
                d.type = sub_type(k == 1 ? S::Segment : S::Point, 0, false);
                continue;
            }
            if (r.shape == S::Polyhedron) {
                d.kind = k == 1   ? SubentityKind::PolyhedronFaces
                         : k == 2 ? SubentityKind::PolyhedronEdges
                                  : SubentityKind::PolyhedronVertices;
                d.type = k == 1 ? static_cast<std::uint8_t>(ElementType::PGON)
                                : sub_type(k == 2 ? S::Segment : S::Point, 0, false);
                continue;
            }
            d.kind = SubentityKind::Table;
            const CornerGroups& groups = s.codim[k];
            d.size = groups.size;
            std::size_t quad_face = 0;
            for (std::size_t g = 0; g < groups.size; ++g) {
                const CornerGroup& cg = groups.group[g];
                const bool face_node = r.quad_face_nodes && cg.shape == S::Quadrangle && k == 1 && dim == 3;
                const std::uint8_t edge = r.edge_nodes == 1 ? 1 : 0;  // a cubic edge has no sub-edge nodes
                const std::uint8_t type = sub_type(cg.shape, edge, face_node);
                const std::size_t width = kCells[type].nodes;
                SubentityGroupDef& out = d.group[g];
                out = {type, cg.count, static_cast<std::uint8_t>(width), cg.width, static_cast<std::uint16_t>(used)};
                for (std::size_t i = 0; i < cg.count; ++i) {
                    const std::uint8_t* corner = cg.rows + i * cg.width;
                    std::size_t w = 0;
                    for (std::size_t j = 0; j < cg.width; ++j) t.pool[used + w++] = corner[j];
                    if (edge && cg.shape != S::Point) {
                        // Each side of the sub-entity, in its own edge order, holds the cell's
                        // node of that edge.
                        const std::size_t sides = cg.width == 2 ? 1 : cg.width;
                        for (std::size_t j = 0; j < sides; ++j) {
                            std::size_t e = edge_index(s, corner[j], corner[(j + 1) % cg.width]);
                            t.pool[used + w++] = static_cast<std::uint8_t>(s.corners + e);
                        }
                    }
                    if (face_node)
                        t.pool[used + w++] =
                            static_cast<std::uint8_t>(s.corners + r.edge_nodes * num_edges(s) + quad_face++);
                    if (w != width) throw "sub-entity width";
                    for (std::size_t j = 0; j < w; ++j)
                        if (t.pool[used + j] + 1 > d.needed) d.needed = static_cast<std::uint8_t>(t.pool[used + j] + 1);
                    used += w;
                }
            }
        }
    }
    if (used > t.pool.size()) throw "pool too small";
    return t;
}

// Node counts agree with the layouts: corners, then the edge, face and centre nodes.
constexpr bool layouts_add_up() {
    for (const CellRow& r : kCells) {
        if (r.poly() || !r.layout_known) continue;
        const ShapeRow& s = shape_row(r.shape);
        std::size_t n =
            s.corners + r.edge_nodes * num_edges(s) + (r.quad_face_nodes ? num_quad_faces(s) : 0) + (r.centre ? 1 : 0);
        if (n != r.nodes) return false;
    }
    return true;
}

constexpr bool dimensions_never_decrease() {
    for (std::size_t c = 1; c < kNumElementTypes; ++c)
        if (shape_row(kCells[c].shape).dim < shape_row(kCells[c - 1].shape).dim) return false;
    return true;
}

constexpr bool is_permutation(std::span<const std::uint8_t> order, std::size_t n) {
    if (order.empty()) return true;
    if (order.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t seen = 0;
        for (std::uint8_t v : order) seen += v == i;
        if (seen != 1) return false;
    }
    return true;
}

constexpr bool orders_are_permutations() {
    for (const CellRow& r : kCells)
        if (!is_permutation(r.vtk_order, r.nodes) || !is_permutation(r.meshio_order, r.nodes) ||
            !is_permutation(r.gmsh_order, r.nodes))
            return false;
    return true;
}

// Several groups of one codimension differ in corner count, so that two instances of one key
// always come from the same group: the walk may then number each group's instances apart.
constexpr bool groups_differ_in_corners() {
    for (const ShapeRow& s : kShapes)
        for (const CornerGroups& g : s.codim)
            if (g.size == 2 && g.group[0].width == g.group[1].width) return false;
    return true;
}

constexpr bool names_and_codes_unique() {
    for (std::size_t a = 0; a < kNumElementTypes; ++a)
        for (std::size_t b = a + 1; b < kNumElementTypes; ++b)
            if (kCells[a].name == kCells[b].name || (kCells[a].vtk && kCells[a].vtk == kCells[b].vtk) ||
                (!kCells[a].meshio.empty() && kCells[a].meshio == kCells[b].meshio) ||
                (kCells[a].gmsh && kCells[a].gmsh == kCells[b].gmsh))
                return false;
    return true;
}

}  // namespace cell_table_detail

static_assert(cell_table_detail::dimensions_never_decrease(), "element type codes must not decrease in dimension");
static_assert(cell_table_detail::layouts_add_up(), "a node count disagrees with its layout");
static_assert(cell_table_detail::orders_are_permutations(), "a node order is not a permutation");
static_assert(cell_table_detail::groups_differ_in_corners(), "sub-entity groups must differ in corner count");
static_assert(cell_table_detail::names_and_codes_unique(), "names and peer codes must be unique");

inline constexpr SubentityTables kSubentities = cell_table_detail::derive();

constexpr Dimension dimension_of(ElementType t) { return shape_row(t).dim; }
constexpr bool is_poly(ElementType t) { return cell_row(t).poly(); }
// Corners of a regular type (its sub-entity key width); 0 for the poly types.
constexpr std::size_t corners_of(ElementType t) { return shape_row(t).corners; }

// VTK's pixel and voxel: read as QUAD4 and HEX8, their nodes in the order given.
struct VtkAlias {
    std::uint8_t vtk;
    ElementType type;
    std::span<const std::uint8_t> order;  // VTK's node i is our node order[i]
};
inline constexpr VtkAlias kVtkAliases[] = {
    {8, ElementType::QUAD4, cell_orders::kPixelVtk},
    {11, ElementType::HEX8, cell_orders::kVoxelVtk},
};

}  // namespace zentrel
