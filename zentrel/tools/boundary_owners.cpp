#include "zentrel/tools/boundary_owners.hpp"

#include <algorithm>

#include "zentrel/tools/key_groups.hpp"
#include "zentrel/tools/scratch_array.hpp"
#include "zentrel/tools/src_target_codim.hpp"
#include "zentrel/tools/sub_mesh_builder.hpp"

namespace zentrel {

namespace {

// Keeps each key held once, and the first instance of a key held several times whose nodes are
// all shared with other ranks: another rank may hold the same face, which then is no boundary.
// The kept value is the number of instances (at most 255: any count above one means inside).
class KeptFaces final : public KeyGroupSink {
public:
    KeptFaces(const SubentityWalk& walk, std::span<const std::uint8_t> shared, std::uint8_t* keep)
        : KeyGroupSink(false), walk_(walk), shared_(shared), keep_(keep) {}
    void head(std::uint64_t first, std::size_t count) override {
        if (count == 1) {
            keep_[first] = 1;
            return;
        }
        if (shared_.empty()) return;
        std::uint64_t element = 0;
        for (std::uint64_t v : walk_.key_nodes(walk_.part_of(first), first, buf_, element))
            if (v >= shared_.size() || !shared_[v]) return;
        keep_[first] = static_cast<std::uint8_t>(std::min<std::size_t>(count, 255));
    }

private:
    const SubentityWalk& walk_;
    std::span<const std::uint8_t> shared_;
    std::uint8_t* keep_;
    std::uint64_t buf_[SubentityRule::kMaxWidth];
};

}  // namespace

BoundaryWithOwners boundary_with_owners(const UMeshBase& mesh, std::optional<Dimension> src_dim,
                                        std::optional<Dimension> target_dim, std::span<const std::uint8_t> shared) {
    if (!shared.empty() && shared.size() != mesh.num_nodes())
        throw Error("the shared-node marks do not match the mesh's " + std::to_string(mesh.num_nodes()) + " nodes");
    auto [src, target, codim] = compute_src_target_codim(mesh, src_dim, target_dim);
    SubentityWalk walk(mesh, src, codim);
    ScratchArray<std::uint8_t> keep = ScratchArray<std::uint8_t>::zeroed(walk.size());
    KeptFaces sink(walk, shared, keep.data());
    group_by_key(walk, sink);
    BoundaryWithOwners out{build_sub_mesh(mesh, walk, keep.data()), {}, {}, {}};
    // The same walk over the kept instances as the face mesh's, so the owners line up with it.
    std::uint64_t buf[SubentityRule::kMaxWidth], element = 0;
    for (const SubentityWalk::Part& p : walk.parts()) {
        const std::uint8_t* k = keep.data() + p.first_instance;
        auto& types = out.owner_type[p.rule.type];
        auto& index = out.owner_index[p.rule.type];
        auto& count = out.count[p.rule.type];
        for (std::uint64_t i = 0; i < p.num_instances; ++i) {
            if (!k[i]) continue;
            walk.nodes(p, p.first_instance + i, buf, element);
            types.push_back(code_of(p.element));
            index.push_back(element);
            count.push_back(k[i]);
        }
    }
    return out;
}

}  // namespace zentrel
