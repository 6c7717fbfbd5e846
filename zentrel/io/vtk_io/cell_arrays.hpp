#pragma once

#include <cstdint>
#include <span>

#include "zentrel/io/output_buffer.hpp"
#include "zentrel/io/vtk_io/byte_order.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel::io {

// Every node as three float64 coordinates; VTK points are 3-D, so a mesh of one or two
// coordinates per node gets zeros for the others, as every VTK reader and meshio pad.
inline void append_points(OutputBuffer& out, const UMeshBase& mesh, bool big_endian) {
    const std::size_t d = mesh.space_dimension();
    if (d == 3) return append_as<double>(out, mesh.coords.values(), big_endian);
    const double* c = mesh.coords.data();
    append_generated<double>(out, mesh.num_nodes() * 3, big_endian, [&](std::size_t i) {
        const std::size_t node = i / 3, k = i - node * 3;
        return k < d ? c[node * d + k] : 0.0;
    });
}

// The point lists of all cells in block order as Id values (std::int32_t or std::int64_t; the
// caller checks they fit), polyhedra written as `phed_stream` (their points or their face
// streams, as the format wants).
template <class Id>
void append_cell_connectivity(OutputBuffer& out, const UMeshBase& mesh, std::span<const std::int64_t> phed_stream,
                              bool big_endian);

// The end offset of every cell into that connectivity, as Id values; polyhedron j ends at
// phed_ends[j] within `phed_stream_size` values.
template <class Id>
void append_cell_end_offsets(OutputBuffer& out, const UMeshBase& mesh, std::span<const std::size_t> phed_ends,
                             std::size_t phed_stream_size, bool big_endian);

}  // namespace zentrel::io
