#include "zentrel/tools/selector/field.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/field_arith.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/selector/chunk_lists.hpp"
#include "zentrel/tools/tree_text.hpp"

namespace zentrel {

namespace {

template <CompareOp Op>
constexpr std::string_view compare_name() {
    switch (Op) {
        case CompareOp::Gt: return "Gt";
        case CompareOp::Geq: return "Geq";
        case CompareOp::Lt: return "Lt";
        case CompareOp::Leq: return "Leq";
        case CompareOp::Eq: return "Eq";
        case CompareOp::Neq: return "Neq";
    }
    return "";
}

template <CompareOp Op>
inline bool holds(double a, double b) {
    if constexpr (Op == CompareOp::Gt) return a > b;
    if constexpr (Op == CompareOp::Geq) return a >= b;
    if constexpr (Op == CompareOp::Lt) return a < b;
    if constexpr (Op == CompareOp::Leq) return a <= b;
    if constexpr (Op == CompareOp::Eq) return a == b;
    if constexpr (Op == CompareOp::Neq) return a != b;
}

// Offsets of every value of one row (the axes after the first), in row-major order.
std::vector<std::size_t> row_offsets(const Shape& target, const std::vector<std::size_t>& strides) {
    std::size_t w = 1;
    for (std::size_t k = 1; k < target.size(); ++k) w *= target[k];
    std::vector<std::size_t> out(w, 0);
    std::vector<std::size_t> index(target.size(), 0);
    for (std::size_t j = 0; j < w; ++j) {
        std::size_t off = 0;
        for (std::size_t k = 1; k < target.size(); ++k) off += index[k] * strides[k];
        out[j] = off;
        for (std::size_t k = target.size(); k-- > 1;) {
            if (++index[k] < target[k]) break;
            index[k] = 0;
        }
    }
    return out;
}

// The ids a block offers the comparison: a sorted input set, or every element 0..n-1.
struct Candidates {
    std::span<const std::uint64_t> listed;
    std::size_t all = 0;
    bool every = false;

    std::size_t size() const { return every ? all : listed.size(); }
    // How many candidates lie below `rows`: the first that many are tested.
    std::size_t count_below(std::size_t rows) const {
        if (every) return std::min(rows, all);
        return static_cast<std::size_t>(
            std::lower_bound(listed.begin(), listed.end(), static_cast<std::uint64_t>(rows)) - listed.begin());
    }
    std::uint64_t operator[](std::size_t k) const { return every ? k : listed[k]; }
};

// Candidates per chunk of a parallel comparison.
constexpr std::size_t kCompareGrain = std::size_t{1} << 16;

// The first `count` candidates that pass `test`, ascending. Tested in fixed chunks on several
// threads, joined in chunk order: the same list whatever the thread count.
template <class Test>
std::vector<std::uint64_t> collect(const Candidates& ids, std::size_t count, Test&& test) {
    const Chunks chunks(count, kCompareGrain);
    std::vector<std::vector<std::uint64_t>> parts(chunks.count());
    parallel_chunks(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::vector<std::uint64_t>& kept = parts[c];
        // Every id is written and the cursor moves by the outcome: no branch on a value that
        // is as good as random. The buffer is appended to the chunk's list when full.
        constexpr std::size_t kBuffer = 1024;
        std::uint64_t buffer[kBuffer];
        for (std::size_t k = begin; k < end;) {
            const std::size_t stop = std::min(end, k + kBuffer);
            std::size_t n = 0;
            for (; k < stop; ++k) {
                const std::uint64_t i = ids[k];
                buffer[n] = i;
                n += test(i) ? 1 : 0;
            }
            kept.insert(kept.end(), buffer, buffer + n);
        }
    });
    return join_in_order(parts);
}

template <CompareOp Op>
std::vector<std::uint64_t> passing(const ArrayF64& a, const ArrayF64& b, const Candidates& ids) {
    // The axis-wise broadcast of both shapes, as the field arithmetic pairs them: where one
    // operand already has the other's axes, simply its shape.
    const Shape target = broadcast_shapes(a.shape(), b.shape());
    const std::vector<std::size_t> sa = broadcast_strides(a.shape(), target);
    const std::vector<std::size_t> sb = broadcast_strides(b.shape(), target);

    const double* pa = a.data();
    const double* pb = b.data();
    if (target.empty()) {
        // One comparison for every element of the block.
        if (!holds<Op>(pa[0], pb[0])) return {};
        std::vector<std::uint64_t> out(ids.size());
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = ids[k];
        return out;
    }
    const std::size_t rows = target[0];
    const std::size_t a0 = sa[0], b0 = sb[0];
    const std::size_t count = ids.count_below(rows);
    if (target.size() == 1) {
        if (a0 == 1 && b0 == 0) {
            // A field against one value: the common case, kept branch-light.
            const double bound = pb[0];
            return collect(ids, count, [&](std::uint64_t i) { return holds<Op>(pa[i], bound); });
        }
        return collect(ids, count, [&](std::uint64_t i) { return holds<Op>(pa[i * a0], pb[i * b0]); });
    }
    const std::vector<std::size_t> oa = row_offsets(target, sa), ob = row_offsets(target, sb);
    const std::size_t w = oa.size();
    return collect(ids, count, [&](std::uint64_t i) {
        const double* ra = pa + i * a0;
        const double* rb = pb + i * b0;
        std::size_t j = 0;
        while (j < w && holds<Op>(ra[oa[j]], rb[ob[j]])) ++j;
        return j == w;
    });
}

// `ids` null: every element of the mesh.
template <CompareOp Op>
ElementIdsSet select_compare(const FieldCompare<Op>& c, const UMeshBase& mesh, const ElementIdsSet* ids) {
    FieldBase first = c.first->evaluate(mesh);
    FieldBase second = c.second->evaluate(mesh);
    first.panic_if_incompatible_with(second);
    ElementIdsSet out;
    // Every type is compared, also one without input ids, so that a shape fault shows whatever
    // the other operands of the tree let through.
    for (const auto& [t, a] : first.map()) {
        const ArrayF64& b = second.map().at(t);
        Candidates candidates;
        if (!ids) {
            candidates.every = true;
            candidates.all = mesh.block(t).len();
        } else if (auto it = ids->sets.find(t); it != ids->sets.end()) {
            candidates.listed = it->second.values();
        }
        std::vector<std::uint64_t> kept = passing<Op>(a, b, candidates);
        if (!kept.empty()) out.sets.emplace(t, IndexSet::from_sorted(std::move(kept)));
    }
    return out;
}

}  // namespace

FieldSelection make_field_selection(CompareOp op, FieldExprHandle first, FieldExprHandle second) {
    switch (op) {
        case CompareOp::Gt: return field_selection::Gt{std::move(first), std::move(second)};
        case CompareOp::Geq: return field_selection::Geq{std::move(first), std::move(second)};
        case CompareOp::Lt: return field_selection::Lt{std::move(first), std::move(second)};
        case CompareOp::Leq: return field_selection::Leq{std::move(first), std::move(second)};
        case CompareOp::Eq: return field_selection::Eq{std::move(first), std::move(second)};
        case CompareOp::Neq: return field_selection::Neq{std::move(first), std::move(second)};
    }
    throw Error("unknown comparison");
}

ElementIdsSet select(const FieldSelection& selection, const UMeshBase& mesh, ElementIdsSet ids) {
    return std::visit([&](const auto& c) { return select_compare(c, mesh, &ids); }, selection);
}

ElementIdsSet select_all(const FieldSelection& selection, const UMeshBase& mesh) {
    return std::visit([&](const auto& c) { return select_compare(c, mesh, nullptr); }, selection);
}

void write_text(TreeText& out, const FieldSelection& selection) {
    std::visit(
        [&]<CompareOp Op>(const FieldCompare<Op>& c) {
            out.begin_tuple(compare_name<Op>());
            out.tuple_member();
            c.first->write_text(out);
            out.end_member();
            out.tuple_member();
            c.second->write_text(out);
            out.end_member();
            out.end_tuple();
        },
        selection);
}

}  // namespace zentrel
