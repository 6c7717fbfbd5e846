// Node fields and the node map: the only code that moves node data from one numbering to another.

#include <string>

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/row_gather.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

namespace {

constexpr std::size_t kGatherGrain = std::size_t{1} << 15;

// The rows `from` of an array, in that order; the positions were checked (check_sources).
ArrayF64 gather_node_rows(const ArrayF64& a, std::span<const std::uint64_t> from) {
    Shape shape = a.shape();
    shape[0] = from.size();
    ArrayF64 out = ArrayF64::uninit(std::move(shape));
    const std::size_t w = a.row_size();
    if (w == 0 || from.empty()) return out;
    const double* src = a.data();
    double* dst = out.data_mut();
    parallel_for(from.size(), kGatherGrain, [&](std::size_t begin, std::size_t end) {
        gather_rows_into(src, w, from.subspan(begin, end - begin), dst + begin * w);
    });
    return out;
}

// Fails, naming the first, when a map entry is no node of the n there are: one partial maximum
// per chunk first, so a sound map costs one parallel pass.
void check_sources(std::span<const std::uint64_t> from, std::size_t n) {
    const Chunks chunks(from.size(), kGatherGrain);
    std::vector<std::uint64_t> partial(chunks.count(), 0);
    bool any = false;
    parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::uint64_t m = 0;
        for (std::size_t k = begin; k < end; ++k) m = from[k] > m ? from[k] : m;
        partial[c] = m;
    });
    for (std::uint64_t m : partial) any = any || m >= n;
    if (!any) return;
    for (std::size_t k = 0; k < from.size(); ++k)
        if (from[k] >= n)
            throw Error("node map entry " + std::to_string(k) + " names node " + std::to_string(from[k]) +
                        ", beyond the " + std::to_string(n) + " nodes of the mesh");
}

// Appends the rows of `rows` (same trailing shape) to `a`, also when a row holds no values.
void append_rows(ArrayF64& a, const ArrayF64& rows) {
    if (a.row_size() != 0) {
        a.extend(rows.values());
        return;
    }
    Shape shape = a.shape();
    shape[0] += rows.extent(0);
    a = ArrayF64::uninit(std::move(shape));
}

std::string rows_text(const ArrayF64& values) {
    return values.ndim() == 0 ? std::string("no first axis") : std::to_string(values.extent(0)) + " rows";
}

}  // namespace

const ArrayF64* UMeshBase::find_node_field(const std::string& name) const {
    auto it = node_fields_.find(name);
    return it == node_fields_.end() ? nullptr : &it->second;
}

void UMeshBase::add_node_field(const std::string& name, ArrayF64 values) {
    if (name.empty()) throw Error("a node field needs a name: the empty string was given");
    if (values.ndim() == 0 || values.extent(0) != num_nodes())
        throw Error("the node field \"" + name + "\" has " + rows_text(values) + " for " + std::to_string(num_nodes()) +
                    " nodes");
    node_fields_.insert_or_assign(name, std::move(values));
}

bool UMeshBase::remove_node_field(const std::string& name) { return node_fields_.erase(name) != 0; }

void UMeshBase::check_node_fields() const {
    for (const auto& [name, values] : node_fields_)
        if (values.ndim() == 0 || values.extent(0) != num_nodes())
            throw Error("the node field \"" + name + "\" has " + rows_text(values) + " for " +
                        std::to_string(num_nodes()) + " nodes");
}

UMeshBase UMeshBase::map_nodes(std::span<const std::uint64_t> from, std::optional<ArrayF64> new_coords) const {
    if (!new_coords || !node_fields_.empty()) check_sources(from, num_nodes());
    UMeshBase out;
    if (new_coords) {
        if (new_coords->ndim() != 2 || new_coords->extent(0) != from.size())
            throw Error("the coordinates of a node map of " + std::to_string(from.size()) + " nodes have shape " +
                        shape_to_string(new_coords->shape()));
        out.coords = std::move(*new_coords);
    } else {
        out.coords = gather_node_rows(coords, from);
    }
    for (const auto& [name, values] : node_fields_) out.node_fields_.emplace(name, gather_node_rows(values, from));
    return out;
}

UMeshBase UMeshBase::same_nodes() const {
    UMeshBase out(coords);
    out.node_fields_ = node_fields_;
    return out;
}

void UMeshBase::append_node_copies(std::span<const std::uint64_t> from) {
    if (from.empty()) return;
    check_sources(from, num_nodes());
    // Gathered first, then appended: the rows read are never in storage the append moves.
    ArrayF64 rows = gather_node_rows(coords, from);
    FieldMap extra;
    for (const auto& [name, values] : node_fields_) extra.emplace(name, gather_node_rows(values, from));
    append_rows(coords, rows);
    for (auto& [name, values] : node_fields_) append_rows(values, extra.at(name));
}

}  // namespace zentrel
