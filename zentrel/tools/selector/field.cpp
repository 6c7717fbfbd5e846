#include "zentrel/tools/selector/field.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/field_arith.hpp"
#include "zentrel/mesh/umesh.hpp"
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
    // f(i) for each candidate in ascending order below `rows`.
    template <class F>
    void for_each_below(std::size_t rows, F&& f) const {
        if (every) {
            const std::size_t n = std::min(rows, all);
            for (std::size_t i = 0; i < n; ++i) f(static_cast<std::uint64_t>(i));
            return;
        }
        for (std::uint64_t i : listed) {
            if (i >= rows) break;
            f(i);
        }
    }
};

template <CompareOp Op>
std::vector<std::uint64_t> passing(const ArrayF64& a, const ArrayF64& b, const Candidates& ids) {
    // The axis-wise broadcast of both shapes, as the field arithmetic pairs them: where one
    // operand already has the other's axes, simply its shape.
    const Shape target = broadcast_shapes(a.shape(), b.shape());
    const std::vector<std::size_t> sa = broadcast_strides(a.shape(), target);
    const std::vector<std::size_t> sb = broadcast_strides(b.shape(), target);

    std::vector<std::uint64_t> out;
    const double* pa = a.data();
    const double* pb = b.data();
    if (target.empty()) {
        // One comparison for every element of the block.
        if (holds<Op>(pa[0], pb[0])) ids.for_each_below(SIZE_MAX, [&](std::uint64_t i) { out.push_back(i); });
        return out;
    }
    const std::size_t rows = target[0];
    const std::size_t a0 = sa[0], b0 = sb[0];
    out.reserve(std::min(ids.size(), rows));
    if (target.size() == 1) {
        if (a0 == 1 && b0 == 0) {
            // A field against one value: the common case, kept branch-light.
            const double bound = pb[0];
            ids.for_each_below(rows, [&](std::uint64_t i) {
                if (holds<Op>(pa[i], bound)) out.push_back(i);
            });
            return out;
        }
        ids.for_each_below(rows, [&](std::uint64_t i) {
            if (holds<Op>(pa[i * a0], pb[i * b0])) out.push_back(i);
        });
        return out;
    }
    const std::vector<std::size_t> oa = row_offsets(target, sa), ob = row_offsets(target, sb);
    const std::size_t w = oa.size();
    ids.for_each_below(rows, [&](std::uint64_t i) {
        const double* ra = pa + i * a0;
        const double* rb = pb + i * b0;
        std::size_t j = 0;
        while (j < w && holds<Op>(ra[oa[j]], rb[ob[j]])) ++j;
        if (j == w) out.push_back(i);
    });
    return out;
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
