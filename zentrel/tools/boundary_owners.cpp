#include "zentrel/tools/boundary_owners.hpp"

#include "zentrel/tools/key_groups.hpp"
#include "zentrel/tools/scratch_array.hpp"
#include "zentrel/tools/src_target_codim.hpp"
#include "zentrel/tools/sub_mesh_builder.hpp"

namespace zentrel {

namespace {

class SingleInstances final : public KeyGroupSink {
public:
    explicit SingleInstances(std::uint8_t* keep) : KeyGroupSink(false), keep_(keep) {}
    void head(std::uint64_t first, std::size_t count) override {
        if (count == 1) keep_[first] = 1;
    }

private:
    std::uint8_t* keep_;
};

}  // namespace

BoundaryWithOwners boundary_with_owners(const UMeshBase& mesh, std::optional<Dimension> src_dim,
                                        std::optional<Dimension> target_dim) {
    auto [src, target, codim] = compute_src_target_codim(mesh, src_dim, target_dim);
    SubentityWalk walk(mesh, src, codim);
    ScratchArray<std::uint8_t> keep = ScratchArray<std::uint8_t>::zeroed(walk.size());
    SingleInstances sink(keep.data());
    group_by_key(walk, sink);
    BoundaryWithOwners out{build_sub_mesh(mesh, walk, keep.data()), {}, {}};
    // The same walk over the kept instances as the face mesh's, so the owners line up with it.
    std::uint64_t buf[SubentityRule::kMaxWidth], element = 0;
    for (const SubentityWalk::Part& p : walk.parts()) {
        const std::uint8_t* k = keep.data() + p.first_instance;
        auto& types = out.owner_type[p.rule.type];
        auto& index = out.owner_index[p.rule.type];
        for (std::uint64_t i = 0; i < p.num_instances; ++i) {
            if (!k[i]) continue;
            walk.nodes(p, p.first_instance + i, buf, element);
            types.push_back(code_of(p.element));
            index.push_back(element);
        }
    }
    return out;
}

}  // namespace zentrel
