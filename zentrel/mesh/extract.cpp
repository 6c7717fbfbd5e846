#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/row_gather.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel {

namespace {

// Rows per chunk of a parallel gather: tens of microseconds of scattered reads.
constexpr std::size_t kGatherGrain = std::size_t{1} << 15;

// dst[k] = row positions[k] of src, W values a row; W known at compile time for the common
// widths so that the row copy is a few moves, not a loop.
template <std::size_t W, class T>
void gather_fixed(const T* src, std::span<const std::uint64_t> positions, T* dst) {
    // Scattered rows are a cache miss each: rows a few places ahead are requested early so that
    // several misses are in flight at once.
    constexpr std::size_t kAhead = 16;
    const std::size_t n = positions.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (k + kAhead < n) __builtin_prefetch(src + positions[k + kAhead] * W);
        const T* row = src + positions[k] * W;
        for (std::size_t j = 0; j < W; ++j) dst[j] = row[j];
        dst += W;
    }
}

}  // namespace

template <class T>
void gather_rows_into(const T* src, std::size_t w, std::span<const std::uint64_t> positions, T* dst) {
    switch (w) {
        case 1: return gather_fixed<1>(src, positions, dst);
        case 2: return gather_fixed<2>(src, positions, dst);
        case 3: return gather_fixed<3>(src, positions, dst);
        case 4: return gather_fixed<4>(src, positions, dst);
        case 8: return gather_fixed<8>(src, positions, dst);
        default:
            for (std::uint64_t p : positions) {
                if (w) std::memcpy(dst, src + p * w, w * sizeof(T));
                dst += w;
            }
    }
}

template void gather_rows_into<std::uint64_t>(const std::uint64_t*, std::size_t, std::span<const std::uint64_t>,
                                              std::uint64_t*);
template void gather_rows_into<double>(const double*, std::size_t, std::span<const std::uint64_t>, double*);

namespace {

// Rows of a row-major array at positions already checked against its length.
template <class T>
NdArray<T> gather_rows(const NdArray<T>& a, std::span<const std::uint64_t> positions) {
    if (a.ndim() == 0) return a.take_rows(positions);
    Shape shape = a.shape();
    shape[0] = positions.size();
    const std::size_t w = a.row_size();
    NdArray<T> out = NdArray<T>::uninit(std::move(shape));
    if (w == 0 || positions.empty()) return out;
    T* dst = out.data_mut();
    const T* src = a.data();
    // Chunks write disjoint rows of the fresh array, so its pages are also first touched by
    // both threads.
    parallel_for(positions.size(), kGatherGrain, [&](std::size_t begin, std::size_t end) {
        gather_rows_into(src, w, positions.subspan(begin, end - begin), dst + begin * w);
    });
    return out;
}

// Rows a field of `rows` entries cannot give: its first axis is shorter than the block.
void check_positions(std::span<const std::uint64_t> positions, std::size_t n) {
    for (std::uint64_t p : positions)
        if (p >= n)
            throw Error("index " + std::to_string(p) + " is out of bounds for an axis of length " + std::to_string(n));
}

// The largest value of a list (0 for none): one partial maximum per chunk, on all threads.
std::uint64_t largest_of(std::span<const std::uint64_t> list) {
    const Chunks chunks(list.size(), kGatherGrain);
    std::vector<std::uint64_t> partial(chunks.count(), 0);
    parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::uint64_t m = 0;
        for (std::size_t k = begin; k < end; ++k) m = list[k] > m ? list[k] : m;
        partial[c] = m;
    });
    return partial.empty() ? 0 : *std::max_element(partial.begin(), partial.end());
}

// The listed items of a poly connectivity, in list order: their node lists back to back and
// their end offsets. Each item's bounds are checked against the arrays on the way.
std::pair<ArrayU64, ArrayU64> gather_items(const IndirectIndex& in, std::span<const std::uint64_t> list) {
    ArrayU64 offsets = ArrayU64::uninit({list.size()});
    std::uint64_t* o = offsets.data_mut();
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < list.size(); ++k) {
        auto [b, e] = in.bounds(list[k]);
        o[k] = total += e - b;
    }
    ArrayU64 data = ArrayU64::uninit({total});
    std::uint64_t* d = data.data_mut();
    for (std::uint64_t i : list) {
        std::span<const std::uint64_t> item = in.item(i);
        d = std::copy(item.begin(), item.end(), d);
    }
    return {std::move(data), std::move(offsets)};
}

}  // namespace

UMeshBase UMeshBase::extract(const ElementIds& ids, bool with_fields) const {
    UMeshBase out = same_nodes();
    for (const auto& [t, list] : ids.ids) {
        const ElementBlockBase* b = find_block(t);
        if (!b) continue;
        const std::size_t n = b->len();
        // The first index beyond the block, in list order, names the failure.
        const std::uint64_t largest = largest_of(list);
        if (!list.empty() && largest >= n)
            for (std::uint64_t i : list)
                if (i >= n)
                    throw Error("element index " + std::to_string(i) + " is out of bounds for the " +
                                std::string(name_of(t)) + " block of " + std::to_string(n) + " elements");
        std::optional<FieldMap> fields;
        if (with_fields) {
            fields.emplace();
            for (const auto& [name, values] : b->fields) {
                if (values.ndim() != 0 && largest >= values.rows()) check_positions(list, values.rows());
                fields->emplace(name, gather_rows(values, list));
            }
        }
        if (b->connectivity.is_regular()) {
            const ArrayU64& conn_in = b->connectivity.regular_array();
            if (conn_in.ndim() != 0 && largest >= conn_in.rows()) check_positions(list, conn_in.rows());
            ArrayU64 conn = gather_rows(conn_in, list);
            out.element_blocks.emplace(
                t, ElementBlockBase::new_regular(t, std::move(conn), std::nullopt, std::move(fields)));
        } else {
            auto [data, offsets] = gather_items(b->connectivity.indirect(), list);
            ElementBlockBase block = ElementBlockBase::new_poly(t, std::move(data), std::move(offsets));
            if (fields) block.fields = std::move(*fields);
            out.element_blocks.emplace(t, std::move(block));
        }
    }
    return out;
}

std::vector<std::uint64_t> UMeshBase::used_nodes() const {
    // A mark per coordinate row keeps this linear; numbers beyond the coordinates (possible in a
    // mesh built without checks) are gathered apart and merged in at the end.
    std::size_t n = num_nodes();
    std::vector<bool> seen(n, false);
    std::vector<std::uint64_t> beyond;
    for (const auto& [t, b] : element_blocks) {
        // A polyhedron's separators delimit its faces; they are not nodes.
        bool skip_separator = t == ElementType::PHED;
        auto visit = [&](std::span<const std::uint64_t> values) {
            for (std::uint64_t v : values) {
                if (v < n)
                    seen[v] = true;
                else if (!(skip_separator && v == kFaceSeparator))
                    beyond.push_back(v);
            }
        };
        if (b.connectivity.is_regular())
            visit(b.connectivity.regular_array().values());
        else
            for (std::size_t i = 0; i < b.len(); ++i) visit(b.connectivity.nodes(i));
    }
    std::vector<std::uint64_t> out;
    for (std::size_t v = 0; v < n; ++v)
        if (seen[v]) out.push_back(v);
    std::sort(beyond.begin(), beyond.end());
    beyond.erase(std::unique(beyond.begin(), beyond.end()), beyond.end());
    out.insert(out.end(), beyond.begin(), beyond.end());
    return out;
}

std::optional<UMeshBase> UMeshBase::update(UMeshBase other) {
    bool dims[4] = {false, false, false, false};
    for (const auto& [t, b] : other.element_blocks) dims[to_uint(dimension_of(t))] = true;
    std::optional<UMeshBase> removed;
    for (auto it = element_blocks.begin(); it != element_blocks.end();) {
        if (!dims[to_uint(dimension_of(it->first))]) {
            ++it;
            continue;
        }
        if (!removed) removed.emplace(same_nodes());
        auto node = element_blocks.extract(it++);
        removed->element_blocks.insert(std::move(node));
    }
    for (auto& [t, b] : other.element_blocks) element_blocks.insert_or_assign(t, std::move(b));
    return removed;
}

}  // namespace zentrel
