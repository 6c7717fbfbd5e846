#include "zentrel/io/vtk_io/cell_arrays.hpp"

#include "zentrel/io/vtk_io/byte_order.hpp"
#include "zentrel/io/vtk_io/vtk_cells.hpp"

namespace zentrel::io {

namespace {

// A block's node numbers as Id values, reordered for VTK where `order` says, checked against the
// node count slice by slice: each slice is read for its greatest value and then converted while
// it is still in cache, where a check before writing would take a pass over the whole array.
template <class Id>
void append_block_nodes(OutputBuffer& out, ElementType t, std::span<const std::uint64_t> values,
                        std::span<const std::uint8_t> order, std::size_t num_nodes, bool big_endian) {
    constexpr std::size_t kSlice = std::size_t{1} << 15;
    std::uint64_t top = 0;
    for (std::size_t s = 0; s < values.size(); s += kSlice) {
        const std::size_t n = std::min(kSlice, values.size() - s);
        top = std::max(top, greatest_of(values.data() + s, n));
        if (order.empty()) {
            append_as<Id>(out, values.subspan(s, n), big_endian);
        } else {
            // Rows of order.size() nodes (checked by vtk_cells_of); one may run past the slice.
            const std::size_t w = order.size();
            append_generated<Id>(out, n, big_endian, [&](std::size_t k) {
                const std::size_t i = s + k;
                return values[i - i % w + order[i % w]];
            });
        }
    }
    // A bad file is not left behind: the writers' files are written aside and renamed at the end.
    if (!values.empty() && top >= num_nodes) throw_node_beyond(values, t, num_nodes);
}

}  // namespace

template <class Id>
void append_cell_connectivity(OutputBuffer& out, const UMeshBase& mesh, std::span<const std::int64_t> phed_stream,
                              bool big_endian) {
    for (const auto& [t, b] : mesh.element_blocks) {
        if (t == ElementType::PHED) {
            append_as<Id>(out, phed_stream, big_endian);
            continue;
        }
        const ArrayU64& values =
            b.connectivity.is_regular() ? b.connectivity.regular_array() : b.connectivity.indirect().data;
        append_block_nodes<Id>(out, t, values.values(), vtk_node_order(t), mesh.num_nodes(), big_endian);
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
