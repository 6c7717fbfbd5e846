#pragma once

#include <cstdint>
#include <span>

#include "zentrel/io/output_buffer.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel::io {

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
