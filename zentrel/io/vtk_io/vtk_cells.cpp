#include "zentrel/io/vtk_io/vtk_cells.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "zentrel/io/vtk_io/cell_data.hpp"
#include "zentrel/mesh/parallel.hpp"

namespace zentrel::io {

namespace {

struct Named {
    std::uint8_t code;
    std::string_view name;
};

constexpr Named kNames[] = {
    {0, "EmptyCell"},
    {1, "Vertex"},
    {2, "PolyVertex"},
    {3, "Line"},
    {4, "PolyLine"},
    {5, "Triangle"},
    {6, "TriangleStrip"},
    {7, "Polygon"},
    {8, "Pixel"},
    {9, "Quad"},
    {10, "Tetra"},
    {11, "Voxel"},
    {12, "Hexahedron"},
    {13, "Wedge"},
    {14, "Pyramid"},
    {15, "PentagonalPrism"},
    {16, "HexagonalPrism"},
    {21, "QuadraticEdge"},
    {22, "QuadraticTriangle"},
    {23, "QuadraticQuad"},
    {24, "QuadraticTetra"},
    {25, "QuadraticHexahedron"},
    {26, "QuadraticWedge"},
    {27, "QuadraticPyramid"},
    {28, "BiQuadraticQuad"},
    {29, "TriQuadraticHexahedron"},
    {30, "QuadraticLinearQuad"},
    {31, "QuadraticLinearWedge"},
    {32, "BiQuadraticQuadraticWedge"},
    {33, "BiQuadraticQuadraticHexahedron"},
    {34, "BiQuadraticTriangle"},
    {35, "CubicLine"},
    {36, "QuadraticPolygon"},
    {37, "TriQuadraticPyramid"},
    {41, "ConvexPointSet"},
    {kVtkPolyhedron, "Polyhedron"},
    {51, "ParametricCurve"},
    {52, "ParametricSurface"},
    {53, "ParametricTriSurface"},
    {54, "ParametricQuadSurface"},
    {55, "ParametricTetraRegion"},
    {56, "ParametricHexRegion"},
    {60, "HigherOrderCurve"},
    {61, "HigherOrderTriangle"},
    {62, "HigherOrderQuadrilateral"},
    {63, "HigherOrderPolygon"},
    {64, "HigherOrderTetra"},
    {65, "HigherOrderWedge"},
    {66, "HigherOrderPyramid"},
    {67, "HigherOrderHexahedron"},
    {68, "LagrangeCurve"},
    {69, "LagrangeTriangle"},
    {70, "LagrangeQuadrilateral"},
    {71, "LagrangeTetra"},
    {72, "LagrangeHexahedron"},
    {73, "LagrangeWedge"},
    {74, "LagrangePyramid"},
    {75, "BezierCurve"},
    {76, "BezierTriangle"},
    {77, "BezierQuadrilateral"},
    {78, "BezierTetra"},
    {79, "BezierHexahedron"},
    {80, "BezierWedge"},
    {81, "BezierPyramid"},
};

constexpr std::uint8_t kNoCode = 0xff;

// What a VTK cell type code reads as: our element type and, where VTK's node order differs, our
// node j being VTK's node from[j]. Looked up once per cell of a file: an array by code, built
// from the cell table (and VTK's pixel and voxel, which read as QUAD4 and HEX8).
struct ReadCode {
    std::uint8_t type = kNoCode;
    std::uint8_t size = 0;  // of from; 0 when the orders agree
    std::array<std::uint8_t, 32> from{};
};

constexpr void set_read_code(ReadCode& r, ElementType t, std::span<const std::uint8_t> to_vtk) {
    r.type = static_cast<std::uint8_t>(code_of(t));
    r.size = static_cast<std::uint8_t>(to_vtk.size());
    for (std::size_t i = 0; i < to_vtk.size(); ++i) r.from[to_vtk[i]] = static_cast<std::uint8_t>(i);
}

constexpr auto kReadCodes = [] {
    std::array<ReadCode, 256> a{};
    for (ElementType t : kAllElementTypes)
        if (cell_row(t).vtk) set_read_code(a[cell_row(t).vtk], t, cell_row(t).vtk_order);
    for (const VtkAlias& alias : kVtkAliases) set_read_code(a[alias.vtk], alias.type, alias.order);
    return a;
}();

std::optional<ElementType> element_type_of(std::uint64_t code) {
    if (code > 255 || kReadCodes[code].type == kNoCode) return std::nullopt;
    return static_cast<ElementType>(kReadCodes[code].type);
}

// Our node j of a cell read from VTK with this code is VTK's node order[j]; empty when the
// orders agree.
std::span<const std::uint8_t> node_order_from_vtk(std::uint64_t code) {
    if (code > 255) return {};
    return {kReadCodes[code].from.data(), kReadCodes[code].size};
}

[[noreturn]] void node_out_of_range(std::uint64_t node, std::size_t cell, std::size_t num_points) {
    throw Error("cell " + std::to_string(cell) + " refers to point " + std::to_string(node) + " but there are only " +
                std::to_string(num_points) + " points");
}

[[noreturn]] void node_out_of_range(std::uint64_t node, ElementType t, std::size_t num_nodes) {
    throw Error("the " + std::string(name_of(t)) + " block refers to node " + std::to_string(node) +
                " but the mesh has " + std::to_string(num_nodes) + " nodes");
}

}  // namespace

std::size_t first_at_or_above(std::span<const std::uint64_t> values, std::uint64_t limit) {
    // The largest value first, per chunk on all cores (four running maxima: one would chain every
    // comparison to the previous one); the position is looked for only when one is too large.
    const Chunks chunks(values.size(), std::size_t{1} << 18);
    std::vector<std::uint64_t> largest(chunks.count(), 0);
    parallel_chunks(chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        largest[c] = greatest_of(values.data() + b, e - b);
    });
    for (std::size_t c = 0; c < chunks.count(); ++c) {
        if (largest[c] < limit) continue;
        for (std::size_t i = chunks.begin(c); i < chunks.end(c); ++i)
            if (values[i] >= limit) return i;
    }
    return values.size();
}

std::uint64_t greatest_of(const std::uint64_t* v, std::size_t n) {
    std::uint64_t m[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) m[k] = v[i + k] > m[k] ? v[i + k] : m[k];
    for (; i < n; ++i) m[0] = v[i] > m[0] ? v[i] : m[0];
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

void throw_node_beyond(std::span<const std::uint64_t> values, ElementType t, std::size_t num_nodes) {
    const std::size_t i = first_at_or_above(values, num_nodes);
    if (i == values.size()) throw Error("a node number out of range was not found again");
    node_out_of_range(values[i], t, num_nodes);
}

std::optional<std::uint8_t> vtk_cell_type(ElementType t) {
    if (code_of(t) >= kNumElementTypes || cell_row(t).vtk == 0) return std::nullopt;
    return cell_row(t).vtk;
}

std::span<const std::uint8_t> vtk_node_order(ElementType t) { return cell_row(t).vtk_order; }

std::string vtk_cell_name(std::uint64_t code) {
    for (const Named& n : kNames)
        if (n.code == code) return std::string(n.name);
    return std::to_string(code);
}

VtkCells vtk_cells_of(const UMeshBase& mesh) {
    if (mesh.coords.ndim() != 2 || mesh.space_dimension() == 0 || mesh.space_dimension() > 3)
        throw Error("Only meshes of 1 to 3 coordinates per node are supported for VTK export, this one has " +
                    std::to_string(mesh.coords.ndim() == 2 ? mesh.space_dimension() : 0));
    for (const auto& [t, b] : mesh.element_blocks)
        if (!vtk_cell_type(t)) throw Error("Unsupported element type for VTK: " + std::string(name_of(t)));

    const std::size_t n = mesh.num_nodes();
    VtkCells cells;
    std::vector<std::size_t> stamp;  // last polyhedron that used each point, plus one
    for (const auto& [t, b] : mesh.element_blocks) {
        std::size_t len = b.len();
        if (t != ElementType::PHED) {
            if (b.connectivity.is_poly()) b.connectivity.indirect().validate();
            // A cell of the wrong width would shift every cell after it in the file.
            if (auto width = num_nodes(t);
                width && len > 0 &&
                (!b.connectivity.is_regular() || b.connectivity.regular_array().ndim() != 2 ||
                 b.connectivity.regular_array().extent(1) != *width))
                throw Error("the " + std::string(name_of(t)) + " block needs rows of " + std::to_string(*width) +
                            " nodes");
            const ArrayU64& values =
                b.connectivity.is_regular() ? b.connectivity.regular_array() : b.connectivity.indirect().data;
            cells.conn_size += values.size();
            cells.stream_size += values.size();
            cells.num_cells += len;
            continue;
        }
        if (b.connectivity.is_regular()) throw Error("the PHED block needs a poly connectivity");
        b.connectivity.indirect().validate();
        if (stamp.empty()) stamp.assign(n, 0);
        for (std::size_t e = 0; e < len; ++e) {
            auto nodes = b.connectivity.nodes(e);
            if (!nodes.empty() && nodes.back() != kFaceSeparator)
                throw Error("polyhedron " + std::to_string(e) +
                            " of the PHED block does not end with a face separator");
            std::size_t count_at = cells.phed_faces.size();
            cells.phed_faces.push_back(0);
            std::int64_t faces = 0;
            std::size_t face_start = 0;
            for (std::size_t k = 0; k < nodes.size(); ++k) {
                if (nodes[k] != kFaceSeparator) continue;
                cells.phed_faces.push_back(static_cast<std::int64_t>(k - face_start));
                for (std::size_t j = face_start; j < k; ++j) {
                    std::uint64_t p = nodes[j];
                    if (p >= n) node_out_of_range(p, t, n);
                    cells.phed_faces.push_back(static_cast<std::int64_t>(p));
                    if (stamp[p] != e + 1) {
                        stamp[p] = e + 1;
                        cells.phed_points.push_back(static_cast<std::int64_t>(p));
                    }
                }
                ++faces;
                face_start = k + 1;
            }
            cells.phed_faces[count_at] = faces;
            cells.phed_points_end.push_back(cells.phed_points.size());
            cells.phed_faces_end.push_back(cells.phed_faces.size());
        }
        cells.conn_size += cells.phed_points.size();
        cells.stream_size += cells.phed_faces.size();
        cells.num_cells += len;
    }
    cells.fields = vtk_cell_fields(mesh);
    cells.point_fields = vtk_point_fields(mesh);
    return cells;
}

namespace {

// The element type of every cell when all have the same regular one and their node lists lie
// back to back within the connectivity, as both columns being even tells without a walk.
std::optional<ElementType> one_regular_type(const VtkGrid& grid, std::size_t conn_len) {
    auto ends = grid.offsets.even();
    auto codes = grid.types.even();
    if (!ends || !codes || codes->second != 0 || codes->first > 255 || grid.offsets.size() != grid.types.size())
        return std::nullopt;
    auto t = element_type_of(codes->first);
    auto w = t ? num_nodes(*t) : std::nullopt;
    if (!w || ends->first != *w || ends->second != *w || grid.types.size() > conn_len / *w) return std::nullopt;
    return t;
}

}  // namespace

CellColumn::CellColumn(ArrayU64 values) : size_(values.size()) {
    const std::uint64_t* v = values.data();
    if (size_ == 0) return;
    first_ = v[0];
    step_ = size_ > 1 ? v[1] - v[0] : 0;
    // Exact in modular arithmetic: a decreasing column stays as faithful as an increasing one.
    for (std::size_t j = 1; j < size_; ++j)
        if (v[j] != first_ + step_ * j) {
            values_ = std::move(values);
            return;
        }
}

void CellColumn::drop_first() {
    if (size_ == 0) return;
    --size_;
    if (values_.empty())
        first_ += step_;
    else
        ++start_;
}

namespace {

void check_column_sizes(const VtkGrid& grid) {
    const std::size_t nc = grid.types.size();
    if (grid.offsets.size() != nc)
        throw Error("there are " + std::to_string(grid.offsets.size()) + " cell offsets for " + std::to_string(nc) +
                    " cell types");
    // face_ends carries, for cells that are not polyhedra, the end of the previous stream.
    if (!grid.streams_in_connectivity && !grid.face_ends.empty() && grid.face_ends.size() != nc)
        throw Error("there are " + std::to_string(grid.face_ends.size()) + " face offsets for " + std::to_string(nc) +
                    " cells");
}

// Per element type: number of cells and of node-list entries; `end` is the last cell's offset.
struct CellCounts {
    std::array<std::size_t, kNumElementTypes> cells{}, entries{};
    std::uint64_t end = 0;
};

// Checks every cell's offset, type code and node count, and its node numbers unless one pass
// over the connectivity found them all in range.
CellCounts count_cells(const VtkGrid& grid, bool check_each_cell) {
    const std::size_t npts = grid.points.extent(0);
    const std::size_t nc = grid.types.size();
    const std::size_t conn_len = grid.connectivity.size();
    const std::uint64_t* conn = grid.connectivity.data();
    CellCounts counts;
    // Node counts by element type, looked up once rather than per cell.
    std::array<std::optional<std::size_t>, kNumElementTypes> widths;
    for (ElementType t : kAllElementTypes) widths[code_of(t)] = num_nodes(t);
    std::uint64_t prev = 0;
    // Cells of one regular type back to back, whose checks below all hold: counted at once.
    auto same = check_each_cell ? std::nullopt : one_regular_type(grid, conn_len);
    if (same) {
        counts.cells[code_of(*same)] = nc;
        counts.entries[code_of(*same)] = prev = grid.offsets.back();
    }
    for (std::size_t j = same ? nc : 0; j < nc; ++j) {
        std::uint64_t end = grid.offsets[j];
        if (end < prev) throw Error("the offset of cell " + std::to_string(j) + " decreases");
        if (end > conn_len)
            throw Error("the offset of cell " + std::to_string(j) + " overruns the connectivity of " +
                        std::to_string(conn_len) + " entries");
        std::uint64_t code = grid.types[j];
        if (code > 255)
            throw Error("cell type " + std::to_string(code) + " of cell " + std::to_string(j) + " is above 255");
        auto t = element_type_of(code);
        if (!t) throw Error("Unsupported cell type for VTK: " + vtk_cell_name(code));
        std::size_t len = end - prev;
        if (const auto& w = widths[code_of(*t)]; w && len != *w)
            throw Error("Connectivity length does not match the number of nodes for element type " +
                        std::string(name_of(*t)));
        if (check_each_cell && (*t != ElementType::PHED || !grid.streams_in_connectivity))
            for (std::size_t k = prev; k < end; ++k)
                if (conn[k] >= npts) node_out_of_range(conn[k], j, npts);
        ++counts.cells[code_of(*t)];
        counts.entries[code_of(*t)] += len;
        prev = end;
    }
    counts.end = prev;
    return counts;
}

// The face streams of the polyhedra, wherever the grid keeps them, with their bounds checked.
class FaceStreams {
public:
    // npts: the number of points, which the grid may have handed over already.
    FaceStreams(const VtkGrid& grid, std::size_t npts) : grid_(grid), npts_(npts) {}

    // The stream of polyhedron j, whose connectivity slice is begin .. end.
    std::span<const std::uint64_t> of(std::size_t j, std::uint64_t begin, std::uint64_t end) const {
        if (grid_.streams_in_connectivity) return {grid_.connectivity.data() + begin, grid_.connectivity.data() + end};
        if (grid_.face_ends.empty()) throw Error("polyhedron cell " + std::to_string(j) + " has no faces array");
        std::uint64_t fb = j ? grid_.face_ends[j - 1] : 0, fe = grid_.face_ends[j];
        if (fe < fb || fe > grid_.faces.size())
            throw Error("the face offset of cell " + std::to_string(j) + " is out of range");
        return {grid_.faces.data() + fb, grid_.faces.data() + fe};
    }

    // Calls face(points) per face of polyhedron j's stream s; checks that it stays inside.
    template <class Face>
    void walk(std::size_t j, std::span<const std::uint64_t> s, Face&& face) const {
        if (s.empty()) throw Error("the face stream of polyhedron cell " + std::to_string(j) + " is empty");
        std::uint64_t nf = s[0];
        std::size_t pos = 1;
        for (std::uint64_t f = 0; f < nf; ++f) {
            if (pos >= s.size()) throw Error("the face stream of polyhedron cell " + std::to_string(j) + " overruns");
            std::uint64_t np = s[pos++];
            if (np > s.size() - pos)
                throw Error("the face stream of polyhedron cell " + std::to_string(j) + " overruns");
            auto pts = s.subspan(pos, np);
            for (std::uint64_t p : pts)
                if (p >= npts_) node_out_of_range(p, j, npts_);
            face(pts);
            pos += np;
        }
        if (pos != s.size())
            throw Error("the face stream of polyhedron cell " + std::to_string(j) + " has extra values");
    }

private:
    const VtkGrid& grid_;
    std::size_t npts_;
};

// One regular type whose cells are laid out back to back: the connectivity becomes the block,
// reordered in place where VTK's node order differs. False when the grid is not so.
bool take_as_one_block(VtkGrid& grid, const CellCounts& counts, UMeshBase& mesh) {
    const std::size_t nc = grid.types.size();
    if (nc == 0) return false;
    auto t0 = element_type_of(grid.types[0]);
    if (!t0 || is_poly(*t0) || counts.cells[code_of(*t0)] != nc || counts.end != grid.connectivity.size()) return false;
    // Two codes may read as one type (a pixel and a quad) with different node orders.
    if (auto codes = grid.types.even(); !codes || codes->second != 0)
        for (std::size_t j = 1; j < nc; ++j)
            if (grid.types[j] != grid.types[0]) return false;
    std::size_t w = *num_nodes(*t0);
    grid.connectivity.reshape({nc, w});  // entries == nc * w, checked by count_cells
    if (auto order = node_order_from_vtk(grid.types[0]); !order.empty()) {
        std::uint64_t* d = grid.connectivity.data_mut();
        std::array<std::uint64_t, 32> row{};
        for (std::size_t j = 0; j < nc; ++j, d += w) {
            std::copy(d, d + w, row.begin());
            for (std::size_t c = 0; c < w; ++c) d[c] = row[order[c]];
        }
    }
    // Families of the right length go straight to the block, which would otherwise hold
    // zeros beside them for a moment.
    std::optional<ArrayU64> families;
    if (grid.families && grid.families->size() == nc) families.swap(grid.families);
    mesh.add_block(ElementBlockBase::new_regular(*t0, std::move(grid.connectivity), std::move(families), std::nullopt));
    return true;
}

// The polyhedra's node lists are one entry per face longer than their points.
std::size_t polyhedron_entries(const VtkGrid& grid, const FaceStreams& streams) {
    std::size_t entries = 0;
    std::uint64_t prev = 0;
    for (std::size_t j = 0; j < grid.types.size(); ++j) {
        std::uint64_t end = grid.offsets[j];
        if (grid.types[j] == kVtkPolyhedron)
            streams.walk(j, streams.of(j, prev, end), [&](auto pts) { entries += pts.size() + 1; });
        prev = end;
    }
    return entries;
}

// The node lists of one element type's block, filled cell by cell.
struct BlockFill {
    ArrayU64 data, offsets;
    std::uint64_t* d = nullptr;
    std::uint64_t* o = nullptr;
    std::size_t filled = 0;
};

// Copies every cell into its type's block, in file order, and returns each cell's type when
// the cell data needs them for its split (empty otherwise).
std::vector<ElementType> fill_blocks(const VtkGrid& grid, const CellCounts& counts, const FaceStreams& streams,
                                     std::array<BlockFill, kNumElementTypes>& builds) {
    const std::size_t nc = grid.types.size();
    const std::uint64_t* conn = grid.connectivity.data();
    for (ElementType t : kAllElementTypes) {
        std::size_t c = counts.cells[code_of(t)];
        if (!c) continue;
        BlockFill& b = builds[code_of(t)];
        if (is_poly(t)) {
            b.data = ArrayU64::uninit({counts.entries[code_of(t)]});
            b.offsets = ArrayU64::uninit({c});
            b.o = b.offsets.data_mut();
        } else {
            b.data = ArrayU64::uninit({c, *num_nodes(t)});
        }
        b.d = b.data.data_mut();
    }
    std::vector<ElementType> cell_types;
    const bool has_cell_data = !grid.cell_fields.empty() || grid.families;
    if (has_cell_data) cell_types.reserve(nc);
    std::uint64_t prev = 0;
    for (std::size_t j = 0; j < nc; ++j) {
        std::uint64_t end = grid.offsets[j];
        const std::uint64_t code = grid.types[j];
        ElementType t = *element_type_of(code);
        BlockFill& b = builds[code_of(t)];
        if (t == ElementType::PHED) {
            streams.walk(j, streams.of(j, prev, end), [&](auto pts) {
                for (std::uint64_t p : pts) b.d[b.filled++] = p;
                b.d[b.filled++] = kFaceSeparator;
            });
            *b.o++ = b.filled;
        } else if (auto order = node_order_from_vtk(code); !order.empty()) {
            for (std::size_t c = 0; c < order.size(); ++c) b.d[b.filled++] = conn[prev + order[c]];
        } else {
            for (std::uint64_t k = prev; k < end; ++k) b.d[b.filled++] = conn[k];
            if (b.o) *b.o++ = b.filled;
        }
        if (has_cell_data) cell_types.push_back(t);
        prev = end;
    }
    return cell_types;
}

}  // namespace

UMeshBase mesh_from_vtk(VtkGrid grid) {
    check_column_sizes(grid);
    const std::size_t npts = grid.points.extent(0);
    // Node numbers are checked in one pass over the connectivity, or cell by cell to name the
    // culprit, and where polyhedra keep their face streams (whose counts are not node numbers)
    // in the connectivity.
    auto beyond = [&] {
        if (grid.connectivity_max) return !grid.connectivity.empty() && *grid.connectivity_max >= npts;
        return first_at_or_above(grid.connectivity.values(), npts) != grid.connectivity.size();
    };
    const bool check_each_cell = grid.streams_in_connectivity || beyond();
    CellCounts counts = count_cells(grid, check_each_cell);

    UMeshBase mesh(std::move(grid.points));
    take_point_data(mesh, grid);
    if (take_as_one_block(grid, counts, mesh)) {
        split_cell_data(mesh, grid, {});
        return mesh;
    }

    FaceStreams streams(grid, npts);
    if (counts.cells[code_of(ElementType::PHED)])
        counts.entries[code_of(ElementType::PHED)] = polyhedron_entries(grid, streams);
    std::array<BlockFill, kNumElementTypes> builds;
    std::vector<ElementType> cell_types = fill_blocks(grid, counts, streams, builds);
    for (ElementType t : kAllElementTypes) {
        BlockFill& b = builds[code_of(t)];
        if (!counts.cells[code_of(t)]) continue;
        if (is_poly(t))
            mesh.add_poly_block(t, std::move(b.data), std::move(b.offsets));
        else
            mesh.add_regular_block(t, std::move(b.data));
    }
    split_cell_data(mesh, grid, cell_types);
    return mesh;
}

}  // namespace zentrel::io
