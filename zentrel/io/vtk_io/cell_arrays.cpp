#include "zentrel/io/vtk_io/cell_arrays.hpp"

#include "zentrel/io/vtk_io/byte_order.hpp"
#include "zentrel/io/vtk_io/vtk_cells.hpp"

namespace zentrel::io {

template <class Id>
void append_cell_connectivity(OutputBuffer& out, const UMeshBase& mesh, std::span<const std::int64_t> phed_stream,
                              bool big_endian) {
    for (const auto& [t, b] : mesh.element_blocks) {
        if (t == ElementType::PHED) {
            append_as<Id>(out, phed_stream, big_endian);
        } else if (auto order = vtk_node_order(t); !order.empty()) {
            // Rows of order.size() nodes (checked by vtk_cells_of), reordered for VTK.
            const std::uint64_t* d = b.connectivity.regular_array().data();
            const std::size_t w = order.size();
            append_generated<Id>(out, b.len() * w, big_endian,
                                 [&](std::size_t i) { return d[i - i % w + order[i % w]]; });
        } else {
            append_as<Id>(
                out,
                (b.connectivity.is_regular() ? b.connectivity.regular_array() : b.connectivity.indirect().data)
                    .values(),
                big_endian);
        }
    }
}

template <class Id>
void append_cell_end_offsets(OutputBuffer& out, const UMeshBase& mesh, std::span<const std::size_t> phed_ends,
                             std::size_t phed_stream_size, bool big_endian) {
    std::int64_t end = 0;
    for (const auto& [t, b] : mesh.element_blocks) {
        if (t == ElementType::PHED) {
            for (std::size_t e : phed_ends)
                append_one<Id>(out, static_cast<Id>(end + static_cast<std::int64_t>(e)), big_endian);
            end += static_cast<std::int64_t>(phed_stream_size);
        } else if (b.connectivity.is_regular()) {
            std::int64_t w = static_cast<std::int64_t>(b.connectivity.regular_array().row_size());
            append_generated<Id>(out, b.len(), big_endian,
                                 [&](std::size_t e) { return end + w * static_cast<std::int64_t>(e + 1); });
            end += w * static_cast<std::int64_t>(b.len());
        } else {
            std::int64_t base = end;
            for (std::uint64_t o : b.connectivity.indirect().offsets.values())
                append_one<Id>(out, static_cast<Id>(end = base + static_cast<std::int64_t>(o)), big_endian);
        }
    }
}

template void append_cell_connectivity<std::int32_t>(OutputBuffer&, const UMeshBase&, std::span<const std::int64_t>,
                                                     bool);
template void append_cell_connectivity<std::int64_t>(OutputBuffer&, const UMeshBase&, std::span<const std::int64_t>,
                                                     bool);
template void append_cell_end_offsets<std::int32_t>(OutputBuffer&, const UMeshBase&, std::span<const std::size_t>,
                                                    std::size_t, bool);
template void append_cell_end_offsets<std::int64_t>(OutputBuffer&, const UMeshBase&, std::span<const std::size_t>,
                                                    std::size_t, bool);

}  // namespace zentrel::io
