/*
 * Builds the dual graph of a mesh. It resolves the source and link dimensions, walks the source
 * elements' sub-entities and builds a compressed-row neighbour table, with 32-bit indices when the
 * walk fits them and 64-bit ones otherwise. It then copies that table into two owned u64 arrays.
 */
#include "zentrel/tools/dual_graph.hpp"

#include "zentrel/tools/neighbours_csr.hpp"
#include "zentrel/tools/src_target_codim.hpp"

namespace zentrel {

namespace {

template <class Idx>
DualGraph copy_out(const SubentityWalk& walk) {
    NeighbourCsr<Idx> g = build_neighbour_csr<Idx>(walk, nullptr);
    const std::size_t n = g.num_nodes(), m = g.num_entries();
    DualGraph out{ArrayU64::uninit({n + 1}), ArrayU64::uninit({m})};
    // With no elements, the single offset is written as 0 without reading the table's offsets.
    for (std::size_t i = 0; i <= n; ++i) out.offsets.data_mut()[i] = n ? g.offsets[i] : 0;
    for (std::size_t k = 0; k < m; ++k) out.adjacent.data_mut()[k] = g.adjacent[k];
    return out;
}

}  // namespace

DualGraph dual_graph(const UMeshBase& mesh, std::optional<Dimension> src_dim, std::optional<Dimension> link_dim) {
    auto [src, link, codim] = compute_src_target_codim(mesh, src_dim, link_dim);
    SubentityWalk walk(mesh, src, codim);
    if (fits_u32(walk)) return copy_out<std::uint32_t>(walk);
    return copy_out<std::uint64_t>(walk);
}

}  // namespace zentrel
