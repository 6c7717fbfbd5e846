#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zentrel/mesh/dimension.hpp"
#include "zentrel/mesh/element_ids.hpp"
#include "zentrel/mesh/element_type.hpp"
#include "zentrel/tools/selector/field.hpp"
#include "zentrel/tools/selector/node.hpp"
#include "zentrel/tools/tree_text.hpp"

namespace zentrel {

class UMeshBase;

namespace element_selection {
struct Types {
    std::vector<ElementType> types;
};
struct InIds {
    ElementIds ids;
};
struct Dimensions {
    std::vector<Dimension> dimensions;
};
}  // namespace element_selection

using ElementSelection =
    std::variant<element_selection::Types, element_selection::InIds, element_selection::Dimensions>;

// Membership of a group goes through the element's family: the block maps the group name to a
// set of family numbers. A block without the group has no member of it.
namespace group_selection {
struct IncludeGroup {
    std::string name;
};
struct ExcludeGroup {
    std::string name;
};
struct IncludeFamily {
    std::uint64_t family;
};
struct ExcludeFamily {
    std::uint64_t family;
};
}  // namespace group_selection

using GroupSelection = std::variant<group_selection::IncludeGroup, group_selection::ExcludeGroup,
                                    group_selection::IncludeFamily, group_selection::ExcludeFamily>;

class Selection;
// Shared by the trees that contain it; shared_ptr's count is atomic, which the two threads of
// "or" rely on.
using SelectionHandle = std::shared_ptr<const Selection>;

enum class BooleanOp : std::uint8_t { And, Or, Xor, Diff };
std::string_view name_of(BooleanOp op);

// Spelled this way wherever it shows, the textual form included.
struct BinarayExpr {
    BooleanOp op;
    SelectionHandle left;
    SelectionHandle right;
};

struct NotExpr {
    SelectionHandle inner;
};

// Immutable tree saying which elements of a mesh to keep. Every variant is a filter: evaluated
// on a set of element ids it returns a subset of it.
class Selection {
public:
    using Variant = std::variant<ElementSelection, GroupSelection, FieldSelection, CentroidSelection, NodeSelection,
                                 BinarayExpr, NotExpr>;

    explicit Selection(Variant v) : v_(std::move(v)) {}
    Selection(const Selection&) = default;
    Selection(Selection&&) noexcept = default;
    Selection& operator=(const Selection&) = default;
    Selection& operator=(Selection&&) noexcept = default;
    // Takes apart the sub-selections only this node holds in a loop, never recursing per level.
    ~Selection();
    static Selection binary(BooleanOp op, Selection left, Selection right);
    static Selection negation(Selection inner);
    // The elements listed (element_selection::InIds).
    static Selection listed(ElementIds ids);

    const Variant& variant() const { return v_; }

    // "and" evaluates the operand of lower class first: element and group tests (0), then field,
    // centroid and node tests (1), then combinators (2).
    int cost_class() const;

    // Sub-selections, left to right (none for leaves).
    struct Children {
        const Selection* at[2] = {nullptr, nullptr};
        int count = 0;
    };
    Children children() const;

    // The indented textual form, written without recursing per level; fails with an Error when
    // longer than TreeText::kMaxTextSize characters.
    std::string to_string() const;
    void write_text(TreeText& out) const;
    void text_steps(TreeText& out, TextSteps& steps) const;

private:
    // Mutable only for the destructor (see FieldExpr).
    mutable Variant v_;
};

Selection operator&(Selection a, Selection b);
Selection operator|(Selection a, Selection b);
Selection operator^(Selection a, Selection b);
Selection operator-(Selection a, Selection b);
Selection operator~(Selection a);

// Evaluation walks the tree from an explicit stack, so any depth evaluates. "or" runs its left
// operand on a thread of its own while the calling thread runs the right one, as long as the
// thread budget (thread_budget()) has room: each side gets half, and a side left with one thread
// evaluates its "or"s one operand after the other. A tree never runs more threads than the
// budget, whatever its number of "or"s.

// Depth and written-out node count, the expressions of field comparisons included.
TreeExtent tree_extent(const Selection& root);

// The ids of `ids` that the selection keeps (`ids` is consumed).
ElementIdsSet select(const Selection& selection, const UMeshBase& mesh, ElementIdsSet ids);
ElementIdsSet select(const BinarayExpr& expr, const UMeshBase& mesh, ElementIdsSet ids);

// select on every element of the mesh (all_element_ids), without listing them where a leaf can
// do without.
ElementIdsSet select_all(const Selection& selection, const UMeshBase& mesh);

// Every element of the mesh: ids 0 to n-1 of each block.
ElementIdsSet all_element_ids(const UMeshBase& mesh);

// The elements of `mesh` that the selection keeps, ascending within each type.
ElementIds select_ids(const UMeshBase& mesh, Selection selection);

}  // namespace zentrel
