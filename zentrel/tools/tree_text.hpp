#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zentrel/mesh/ndarray.hpp"

namespace zentrel {

// The one indented textual form of expression and selection trees. A compound value opens on
// the current line; each member goes on its own line four spaces deeper, followed by ",";
// the closing bracket returns to the indentation of the line that opened it.
//
//     t.begin_struct("BinarayExpr");
//     t.member("operator"); t.text("Add"); t.end_member();
//     ...
//     t.end_struct();
class TreeText {
public:
    // The longest text a tree prints, in characters. The indentation makes a chain of n nested
    // nodes print about 12 n^2 characters: some ten thousand levels reach it.
    static constexpr std::size_t kMaxTextSize = std::size_t{1} << 30;
    // Fails at once when a tree `depth` nodes deep, of `nodes` nodes once shared sub-trees are
    // written out each time they occur, cannot print within kMaxTextSize: each level opens at
    // least one line indented four spaces deeper than its parent's, and each node writes
    // something.
    static void check_extent(std::size_t depth, std::size_t nodes);

    // Name(  members  )
    void begin_tuple(std::string_view name);
    void tuple_member();
    void end_tuple();
    // Name {  name: value,  }
    void begin_struct(std::string_view name);
    void member(std::string_view name);
    void end_struct();
    // {  key: value,  }  (a map: each entry opened with member(key))
    void begin_map() { open('{'); }
    void end_map() { close('}'); }
    // [  items  ]  ("[]" when empty)
    void begin_list();
    void list_item();
    void end_list();
    // After each member or item's value.
    void end_member() { out_ += ','; }

    void text(std::string_view s) { out_ += s; }
    // In double quotes, with backslash escapes for quotes, backslashes and control characters.
    void quoted(std::string_view s);
    void number(double x);
    void number(std::uint64_t n);
    // Values, then ", shape=[..], strides=[..], layout=.., dynamic ndim=N", never abbreviated.
    void array(const ArrayF64& a);

    const std::string& str() const { return out_; }
    std::string take() && { return std::move(out_); }

private:
    void newline();
    [[noreturn]] void too_long() const;
    void open(char bracket);
    void close(char bracket);

    std::string out_;
    // Members written so far in each open compound value.
    std::vector<std::size_t> open_;
};

// The pieces of a tree's text still to write, run from an explicit stack instead of recursing once
// per level. A step writes its text and may queue further steps (a node's members, its
// sub-trees); those run next, in the order queued, before anything queued earlier.
class TextSteps {
public:
    using Step = std::function<void(TextSteps&)>;
    void then(Step step) { queued_.push_back(std::move(step)); }
    static void run(Step first);

private:
    std::vector<Step> queued_;
};

// Depth and written-out node count of a tree (saturating at SIZE_MAX), for check_extent.
struct TreeExtent {
    std::size_t depth = 0;
    std::size_t nodes = 0;
    // This node over children of the given extents.
    void add_child(const TreeExtent& child);
    void close() {
        depth += 1;
        nodes = nodes == SIZE_MAX ? nodes : nodes + 1;
    }
};

// Shortest round-trip digits; integral values keep ".0"; exponent notation below 1e-4 and from
// 1e16 on ("1e-5", "1.5e16"); "inf", "-inf", "NaN".
std::string format_float(double x);

}  // namespace zentrel
