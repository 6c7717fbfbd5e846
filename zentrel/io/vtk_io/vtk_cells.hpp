#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zentrel/mesh/umesh.hpp"

namespace zentrel::io {

// VTK's cell type code of a polyhedron: its cells come with face streams.
inline constexpr std::uint8_t kVtkPolyhedron = 42;

// VTK cell type code of an element type, if it has one.
std::optional<std::uint8_t> vtk_cell_type(ElementType t);
// Where VTK's node order differs from ours: VTK's node i is our node order[i]. Empty when the
// orders agree. Our quadratic elements list their corners as the linear element does, then one
// node per edge in the order of the linear element's edge table (TRI6 follows TRI3's edges),
// then the face or cell centre; only TET10's edges come in another order than VTK's.
std::span<const std::uint8_t> vtk_node_order(ElementType t);

// Position of the first value >= limit, or values.size(); the common all-valid case is one
// branch-free pass over all cores.
std::size_t first_at_or_above(std::span<const std::uint64_t> values, std::uint64_t limit);
// The greatest of n values (0 for none), with no comparison waiting on the one before.
std::uint64_t greatest_of(const std::uint64_t* v, std::size_t n);
// The error for a block whose node numbers reach `num_nodes`: it names the first such node.
[[noreturn]] void throw_node_beyond(std::span<const std::uint64_t> values, ElementType t, std::size_t num_nodes);
// The VTK name of a cell type code ("Wedge", "QuadraticTetra"); the number for unnamed codes.
std::string vtk_cell_name(std::uint64_t code);

// What writing a mesh as a VTK grid needs beyond its blocks. Building it checks the mesh
// first, so that nothing is created for a mesh VTK cannot hold: one to three coordinates per node,
// element types that have a VTK cell type, rows of the width of their type, and polyhedra made
// of whole faces (their node numbers below the number of nodes). The other blocks' node numbers
// are checked as the writers put them (append_cell_connectivity), in cache. A polyhedron is
// written as the points it touches (in order of first use) plus its face stream: the face count,
// then each face's point count and points.
// One cell-data array of the file: a field over every block (NaN where a block lacks it).
struct VtkCellField {
    std::string name;
    std::size_t components = 1;
};

struct VtkCells {
    std::size_t num_cells = 0;
    std::size_t conn_size = 0;    // point lists of all cells
    std::size_t stream_size = 0;  // the same with polyhedra given by their face streams
    std::vector<std::int64_t> phed_points, phed_faces;
    std::vector<std::size_t> phed_points_end, phed_faces_end;  // per polyhedron
    std::vector<VtkCellField> fields;                          // in name order; the families follow as "family"
    std::vector<VtkCellField> point_fields;                    // the node fields, in name order
};
VtkCells vtk_cells_of(const UMeshBase& mesh);

// One value per cell (end offsets, type codes). While the values advance evenly, as they do over
// cells of one regular type, only the first and the step are kept: a grid of millions of cells
// then holds no array it can rebuild.
class CellColumn {
public:
    CellColumn() = default;
    CellColumn(ArrayU64 values);  // NOLINT(google-explicit-constructor): readers assign arrays
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint64_t operator[](std::size_t j) const { return values_.empty() ? first_ + step_ * j : values_[start_ + j]; }
    std::uint64_t back() const { return (*this)[size_ - 1]; }
    // Without its first value (legacy offsets begin with a 0).
    void drop_first();
    // The first value and the step while the values advance evenly.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> even() const {
        if (!values_.empty() || size_ == 0) return std::nullopt;
        return std::pair{first_, step_};
    }

private:
    ArrayU64 values_;  // empty while even
    std::size_t start_ = 0, size_ = 0;
    std::uint64_t first_ = 0, step_ = 0;
};

// Cells as a reader found them, in file order.
struct VtkGrid {
    ArrayF64 points;                                // (n, 3)
    ArrayU64 connectivity;                          // 1-D
    std::optional<std::uint64_t> connectivity_max;  // its greatest value, when the reader found it
    CellColumn offsets;                             // end offset of each cell in connectivity
    CellColumn types;
    // Polyhedra: either their connectivity slice is their face stream (legacy files), or their
    // streams are kept apart in `faces`, cell j's ending at face_ends[j].
    bool streams_in_connectivity = false;
    std::vector<std::uint64_t> faces;
    std::vector<std::uint64_t> face_ends;
    // Cell data: fields of ncells * components values, and the families if the file has them.
    struct CellField {
        std::string name;
        std::size_t components = 1;
        ArrayF64 values;
    };
    std::vector<CellField> cell_fields;
    std::optional<ArrayU64> families;
    // Point data: fields of npoints * components values, which become node fields.
    std::vector<CellField> point_fields;
};
// Checks offsets, types and node numbers and groups the cells into blocks, keeping the file
// order within each type; the cell data is split the same way (a block whose values of a field
// are all NaN does not get that field). The point data becomes the node fields, a point-data
// array without one tuple per point failing the read.
UMeshBase mesh_from_vtk(VtkGrid grid);

}  // namespace zentrel::io
