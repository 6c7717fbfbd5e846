#include "zentrel/tools/sub_mesh_builder.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/key_groups.hpp"
#include "zentrel/tools/scratch_array.hpp"
#include "zentrel/tools/src_target_codim.hpp"

namespace zentrel {

namespace {

// Instances per chunk of the counting and filling passes.
constexpr std::uint64_t kGrain = 65536;

struct Output {
    std::uint64_t count = 0;
    std::uint64_t nodes = 0;  // poly output only
    ArrayU64 rows;
    ArrayU64 data, offsets;
    bool ready = false, poly = false;
};

// A run of one part's instances; its kept ones go to a range of the output fixed by the runs
// before it, so runs fill in any order.
struct Run {
    const SubentityWalk::Part* part = nullptr;
    std::uint64_t begin = 0, end = 0;  // instances, relative to the part
    std::uint64_t kept = 0, nodes = 0;
    std::uint64_t at = 0, node_at = 0;  // output row and (poly) output node of the first kept one
};

}  // namespace

UMeshBase build_sub_mesh(const UMeshBase& source, const SubentityWalk& walk, const std::uint8_t* keep) {
    std::vector<Run> runs;
    for (const SubentityWalk::Part& p : walk.parts())
        for (std::uint64_t b = 0; b < p.num_instances; b += kGrain)
            runs.push_back({&p, b, std::min(p.num_instances, b + kGrain)});
    parallel_for(runs.size(), 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            Run& run = runs[r];
            const SubentityWalk::Part& p = *run.part;
            const std::uint8_t* k = keep + p.first_instance;
            std::uint64_t c = 0;
            for (std::uint64_t i = run.begin; i < run.end; ++i) c += k[i] != 0;
            run.kept = c;
            if (p.rule.kind == SubentityRule::Kind::PolyhedronFaces)
                for (std::uint64_t i = run.begin; i < run.end; ++i)
                    if (k[i]) run.nodes += p.face_end[i] - p.face_begin[i];
        }
    });
    // Runs come in walk order; each output block takes its runs' rows in that order.
    std::map<ElementType, Output> outs;
    for (Run& run : runs) {
        Output& o = outs[run.part->rule.type];
        run.at = o.count;
        run.node_at = o.nodes;
        o.count += run.kept;
        o.nodes += run.nodes;
    }
    for (const SubentityWalk::Part& p : walk.parts()) {
        Output& o = outs[p.rule.type];
        if (o.count == 0 || o.ready) continue;
        o.ready = true;
        o.poly = p.rule.kind == SubentityRule::Kind::PolyhedronFaces;
        if (o.poly) {
            o.data = ArrayU64::uninit({o.nodes});
            o.offsets = ArrayU64::uninit({o.count});
        } else {
            o.rows = ArrayU64::uninit({o.count, p.rule.width});
        }
    }
    // Only kept instances are decoded: a boundary keeps a small share of all sub-entities.
    std::vector<std::uint64_t*> row_base(runs.size()), data_base(runs.size()), offset_base(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        Output& o = outs[runs[r].part->rule.type];
        if (o.count == 0) continue;
        if (o.poly) {
            data_base[r] = o.data.data_mut();
            offset_base[r] = o.offsets.data_mut();
        } else {
            row_base[r] = o.rows.data_mut();
        }
    }
    parallel_for(runs.size(), 1, [&](std::size_t first, std::size_t last) {
        std::uint64_t buf[SubentityRule::kMaxWidth], element;
        for (std::size_t r = first; r < last; ++r) {
            const Run& run = runs[r];
            if (run.kept == 0) continue;
            const SubentityWalk::Part& p = *run.part;
            const std::uint8_t* k = keep + p.first_instance;
            const bool poly = p.rule.kind == SubentityRule::Kind::PolyhedronFaces;
            std::uint64_t* cursor = poly ? data_base[r] + run.node_at : row_base[r] + run.at * p.rule.width;
            std::uint64_t* offset_cursor = poly ? offset_base[r] + run.at : nullptr;
            if (p.rule.kind == SubentityRule::Kind::Table) {
                // Rows read in order, the element and the sub-entity stepped along instead of
                // decoded per instance.
                const std::size_t count = p.rule.count, width = p.rule.width;
                std::uint64_t e = p.element_of_local(run.begin), s = run.begin - e * count;
                const std::uint64_t* row = p.data + e * p.width;
                for (std::uint64_t i = run.begin; i < run.end;) {
                    // A boundary keeps few: eight flags at a time are passed over while all clear.
                    std::uint64_t flags = 0;
                    if (i + 8 <= run.end) std::memcpy(&flags, k + i, 8);
                    if (i + 8 <= run.end && flags == 0) {
                        i += 8;
                        for (s += 8; s >= count; s -= count) row += p.width;
                        continue;
                    }
                    if (k[i]) {
                        const std::uint8_t* loc = p.rule.rows + s * width;
                        for (std::size_t j = 0; j < width; ++j) cursor[j] = row[loc[j]];
                        cursor += width;
                    }
                    ++i;
                    if (++s == count) {
                        s = 0;
                        row += p.width;
                    }
                }
                continue;
            }
            for (std::uint64_t i = run.begin; i < run.end; ++i) {
                if (!k[i]) continue;
                std::span<const std::uint64_t> nodes = walk.nodes(p, p.first_instance + i, buf, element);
                for (std::uint64_t v : nodes) *cursor++ = v;
                if (poly) *offset_cursor++ = static_cast<std::uint64_t>(cursor - data_base[r]);
            }
        }
    });
    UMeshBase out = source.same_nodes();
    for (auto& [t, o] : outs) {
        if (o.count == 0) continue;
        if (o.poly)
            out.add_block(ElementBlockBase::new_poly(t, std::move(o.data), std::move(o.offsets)));
        else
            out.add_block(ElementBlockBase::new_regular(t, std::move(o.rows)));
    }
    return out;
}

namespace {

class KeptInstances final : public KeyGroupSink {
public:
    // Each key marks its own first instance, so runs may mark from any thread.
    KeptInstances(std::uint8_t* keep, KeepRule rule) : KeyGroupSink(false, true), keep_(keep), rule_(rule) {}
    void head_in(std::size_t, std::uint64_t first, std::size_t count) override {
        if (rule_ == KeepRule::FirstOfEachKey || count == 1) keep_[first] = 1;
    }

private:
    std::uint8_t* keep_;
    KeepRule rule_;
};

}  // namespace

UMeshBase build_kept_subentities(const UMeshBase& mesh, std::optional<Dimension> src_dim,
                                 std::optional<Dimension> target_dim, KeepRule rule) {
    auto [src, target, codim] = compute_src_target_codim(mesh, src_dim, target_dim);
    SubentityWalk walk(mesh, src, codim);
    // Cleared on all threads rather than by one serial pass (one flag per instance: tens of MB).
    ScratchArray<std::uint8_t> keep = ScratchArray<std::uint8_t>::uninit(walk.size());
    parallel_for(walk.size(), kGrain * 16,
                 [&](std::size_t begin, std::size_t end) { std::memset(keep.data() + begin, 0, end - begin); });
    KeptInstances sink(keep.data(), rule);
    group_by_key(walk, sink);
    return build_sub_mesh(mesh, walk, keep.data());
}

}  // namespace zentrel
