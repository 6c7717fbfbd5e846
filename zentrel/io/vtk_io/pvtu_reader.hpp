#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zentrel/io/vtk_io/vtk_xml.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel::io {

// A collection's pieces are written by every rank at once, which a single mesh cannot do.
inline constexpr const char* kPvtuWriteMessage =
    "UMesh.write cannot write a .pvtu collection: each rank writes its piece with zentra.dist.write_pvtu";

// The arrays through which pieces of one mesh know each other (VTK's names and bit values).
inline constexpr const char* kGlobalNodeIds = "GlobalNodeIds";
inline constexpr const char* kGlobalCellIds = "GlobalCellIds";
inline constexpr const char* kGhostType = "vtkGhostType";
inline constexpr std::uint64_t kDuplicateCell = 1;   // a ghost cell: another piece owns it
inline constexpr std::uint64_t kDuplicatePoint = 1;  // a ghost point: another piece owns it

// One piece of a mesh with what ties it to the others, per block: global ids (cell ids are
// compared within one element type) and ghost marks (VTK's bits), each optional.
struct MeshPiece {
    UMeshBase mesh;
    std::optional<ArrayU64> node_ids, node_ghosts;
    std::map<ElementType, ArrayU64> cell_ids, cell_ghosts;
};

// A piece as its .vtu file holds it: the arrays in file order split over the blocks.
MeshPiece piece_from_vtu(UMeshBase mesh, const VtuSideArrays& side);
// The side arrays to ask the .vtu reader for.
VtuSideArrays pvtu_side_request();

// One mesh from the pieces of a collection, in piece order:
// - ghost cells are dropped, and so are the points that only ghost cells use;
// - with global node ids (on every piece or none), points of equal id are one node, numbered in
//   ascending id order, and must lie at the same coordinates; without, each piece adds its points;
// - with global cell ids, each block lists its cells in ascending id order, a cell held by two
//   pieces counting once (with the same nodes); without, cells come piece by piece;
// - fields follow their cells (NaN where a piece lacks one); the id and ghost arrays are no fields;
// - groups (sets of families) are united.
UMeshBase merge_pieces(const std::vector<MeshPiece>& pieces);

// The file of the piece an index names as `source`: relative to the index's folder. A source
// that leads out of that folder (an absolute path, or one climbing out through "..") is refused
// unless `allow_outside`: an index from elsewhere must not make the reader open any file it
// names. Symbolic links inside the folder are followed; whoever placed them chose their target.
std::string piece_path(const std::string& index_path, const std::string& source, bool allow_outside);

// Reads the index and every piece it lists (within the index's folder), then merges.
UMeshBase read_pvtu(const std::string& path);

}  // namespace zentrel::io
