#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zentrel/io/output_buffer.hpp"
#include "zentrel/io/vtk_io/scalar_type.hpp"
#include "zentrel/io/vtk_io/vtk_cells.hpp"

namespace zentrel::io {

// The name under which the families travel as an Int64 cell-data array.
inline constexpr std::string_view kFamilyArray = "family";

// Writing: the cell-data arrays a mesh needs, after checking that VTK can hold them (a field
// has one row per element and the same number of values per element on every block; families
// fit Int64). Fields come in name order.
std::vector<VtkCellField> vtk_cell_fields(const UMeshBase& mesh);
// The Float64 values of one field over every cell in file order, NaN where a block lacks it.
void append_cell_field(OutputBuffer& out, const UMeshBase& mesh, const VtkCellField& field, bool big_endian);
// The Int64 families of every cell in file order.
void append_families(OutputBuffer& out, const UMeshBase& mesh, bool big_endian);

// Which data an array being read belongs to: cell data (fields and families) or point data
// (node fields; no array there is taken for the families).
enum class DataSide { Cells, Points };

// Reading: one numeric cell-data array of `count` packed values of type `type`, for `cells`
// cells. A one-component integer array named "family" becomes the families; any other becomes
// a field, widened exactly to float64. An array of no component carries nothing and is dropped;
// a later array of the same name replaces an earlier one.
void take_cell_array(VtkGrid& grid, std::string name, std::size_t components, std::size_t cells, ScalarType type,
                     const unsigned char* src, std::size_t count, bool big_endian, DataSide side = DataSide::Cells);

// The same for an array that arrives in pieces: the count is checked first, each piece of whole
// values is converted straight into the array the grid will hold, and finish() stores it.
class CellArrayReader {
public:
    CellArrayReader(VtkGrid& grid, std::string name, std::size_t components, std::size_t cells, ScalarType type,
                    std::size_t count, DataSide side = DataSide::Cells);
    void put(const unsigned char* src, std::size_t values, bool big_endian);
    // The values from position `first` on, for readers that fill whole values out of order (any
    // order and any threads, each range once); put() and put_at() do not mix.
    void put_at(std::size_t first, const unsigned char* src, std::size_t values, bool big_endian) const;
    // Where the file's bytes may go as they are, when they need no conversion; else null.
    unsigned char* raw_destination(bool big_endian);
    void finish();

private:
    VtkGrid& grid_;
    std::string name_;
    std::size_t components_;
    ScalarType type_;
    std::size_t count_;
    DataSide side_;
    bool family_ = false;
    std::size_t filled_ = 0;
    ArrayU64 families_;
    ArrayF64 values_;
    std::uint64_t* families_at_ = nullptr;  // the arrays' values, written by put_at on any thread
    double* values_at_ = nullptr;
};

// Parses one ASCII value of type `type` and appends its native bytes to `out`, so that ASCII
// arrays go through the same conversions as binary ones.
void append_ascii_value(std::string_view token, ScalarType type, std::vector<unsigned char>& out,
                        std::string_view what);

// Writing: the node fields as point-data arrays, after checking that VTK can hold them (at least
// one value per node); each array's values, row-major, as (name, components) in name order.
std::vector<VtkCellField> vtk_point_fields(const UMeshBase& mesh);
void append_point_field(OutputBuffer& out, const UMeshBase& mesh, const VtkCellField& field, bool big_endian);

// Gives the grid's point data to `mesh`, built from the same points, as node fields (several
// components as a second axis). Fails, naming it, on an array without one tuple per point.
void take_point_data(UMeshBase& mesh, VtkGrid& grid);

// Splits the grid's cell data over the blocks of `mesh`, which were built from the same cells;
// `cell_types` gives each cell's element type, or is empty when every cell is of the one type
// of the mesh's single block.
void split_cell_data(UMeshBase& mesh, VtkGrid& grid, std::span<const ElementType> cell_types);

}  // namespace zentrel::io
