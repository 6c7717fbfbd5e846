#include "zentrel/tools/selector/field.hpp"

#include <algorithm>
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

template <CompareOp Op>
std::vector<std::uint64_t> passing(const ArrayF64& a, const ArrayF64& b, const IndexSet& input) {
    // The axis-wise broadcast of both shapes, as the field arithmetic pairs them: where one
    // operand already has the other's axes, simply its shape.
    const Shape target = broadcast_shapes(a.shape(), b.shape());
    const std::vector<std::size_t> sa = broadcast_strides(a.shape(), target);
    const std::vector<std::size_t> sb = broadcast_strides(b.shape(), target);

    std::vector<std::uint64_t> out;
    auto ids = input.values();
    const double* pa = a.data();
    const double* pb = b.data();
    if (target.empty()) {
        // One comparison for every element of the block.
        if (holds<Op>(pa[0], pb[0])) out.assign(ids.begin(), ids.end());
        return out;
    }
    const std::size_t rows = target[0];
    const std::size_t a0 = sa[0], b0 = sb[0];
    out.reserve(ids.size());
    if (target.size() == 1) {
        for (std::uint64_t i : ids) {
            if (i >= rows) break;
            if (holds<Op>(pa[i * a0], pb[i * b0])) out.push_back(i);
        }
        return out;
    }
    const std::vector<std::size_t> oa = row_offsets(target, sa), ob = row_offsets(target, sb);
    const std::size_t w = oa.size();
    for (std::uint64_t i : ids) {
        if (i >= rows) break;
        const double* ra = pa + i * a0;
        const double* rb = pb + i * b0;
        std::size_t j = 0;
        while (j < w && holds<Op>(ra[oa[j]], rb[ob[j]])) ++j;
        if (j == w) out.push_back(i);
    }
    return out;
}

template <CompareOp Op>
ElementIdsSet select_compare(const FieldCompare<Op>& c, const UMeshBase& mesh, ElementIdsSet ids) {
    FieldBase first = c.first->evaluate(mesh);
    FieldBase second = c.second->evaluate(mesh);
    first.panic_if_incompatible_with(second);
    ElementIdsSet out;
    // Every type is compared, also one without input ids, so that a shape fault shows whatever
    // the other operands of the tree let through.
    for (const auto& [t, a] : first.map()) {
        const ArrayF64& b = second.map().at(t);
        static const IndexSet none;
        auto it = ids.sets.find(t);
        std::vector<std::uint64_t> kept = passing<Op>(a, b, it == ids.sets.end() ? none : it->second);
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
    return std::visit([&](const auto& c) { return select_compare(c, mesh, std::move(ids)); }, selection);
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
