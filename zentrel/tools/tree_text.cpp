/*
 * Renders expression and selection trees as indented text. TreeText appends names, brackets and
 * values to one string, while open_ counts the members written so far in each open bracket; that
 * count decides whether the closing bracket goes on a new line. newline checks the length before
 * each line break, and check_extent can reject a tree from its depth and node count before any
 * text exists. TextSteps::run replaces recursion with an explicit stack of steps, and format_float
 * gives every double one spelling, array values included.
 */
#include "zentrel/tools/tree_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/text_escape.hpp"

namespace zentrel {

namespace {

constexpr std::size_t kIndent = 4;

void append_list(std::string& out, const std::vector<std::size_t>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    out += ']';
}

// Nested brackets, one level per axis; rows of the outer axes on lines of their own.
void append_values(std::string& out, const double* v, const Shape& shape, std::size_t axis,
                   const std::vector<std::size_t>& strides, std::size_t indent) {
    // Past the last axis, v points at a single element, so it prints as a leaf value.
    if (axis == shape.size()) {
        out += format_float(*v);
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < shape[axis]; ++i) {
        if (i) {
            out += ',';
            if (axis + 1 < shape.size()) {
                out += '\n';
                // A row of an outer axis starts a new line indented indent + axis + 1 spaces, one
                // more space per axis level; values of the innermost axis are only separated by ",
                // ".
                out.append(indent + axis + 1, ' ');
            } else {
                out += ' ';
            }
        }
        append_values(out, v + i * strides[axis], shape, axis + 1, strides, indent);
    }
    out += ']';
}

}  // namespace

std::string format_float(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    double mag = std::fabs(x);
    // Zero always stays fixed ("0.0"); 5e-5 and 2e16 switch to scientific, while 1e15 prints all
    // its digits in fixed notation.
    bool exponent = mag != 0.0 && (mag < 1e-4 || mag >= 1e16);
    auto fmt = exponent ? std::chars_format::scientific : std::chars_format::fixed;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, fmt);
    std::string s(buf, end);
    if (exponent) {
        // "1.5e+16" -> "1.5e16", "1e-05" -> "1e-5"
        auto e = s.find('e');
        std::string mantissa = s.substr(0, e);
        std::string_view exp(s.c_str() + e + 1);
        bool negative = exp.front() == '-';
        // Drops the sign and leading zeros but keeps one digit, so "e-05" becomes negative with
        // "5" and "e+00" keeps "0".
        if (exp.front() == '+' || exp.front() == '-') exp.remove_prefix(1);
        while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
        return mantissa + 'e' + (negative ? "-" : "") + std::string(exp);
    }
    // Fixed output of an integral value such as 3.0 is "3"; the suffix marks it as a floating
    // value.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

void TreeText::check_extent(std::size_t depth, std::size_t nodes) {
    const std::string limit = " characters";
    // Compares 2(depth-1) with kMaxTextSize / depth instead of multiplying, so a huge depth cannot
    // overflow the product.
    if (depth > 1 && 2 * (depth - 1) > kMaxTextSize / depth)
        throw Error("cannot print a tree nested " + std::to_string(depth) +
                    " levels deep: its text would be longer than the limit of " + std::to_string(kMaxTextSize) + limit);
    if (nodes > kMaxTextSize)
        throw Error("cannot print a tree of " +
                    (nodes == SIZE_MAX ? std::string("more than 2^64") : std::to_string(nodes)) +
                    " nodes (shared sub-trees written out each time): its text would be longer than the limit of " +
                    std::to_string(kMaxTextSize) + limit);
}

void TreeExtent::add_child(const TreeExtent& child) {
    depth = std::max(depth, child.depth);
    // Tests the remaining room before adding, so the sum sticks at SIZE_MAX instead of wrapping.
    nodes = child.nodes > SIZE_MAX - nodes ? SIZE_MAX : nodes + child.nodes;
}

void TreeText::too_long() const {
    throw Error("cannot print this tree: its text is longer than the limit of " + std::to_string(kMaxTextSize) +
                " characters (reached at nesting level " + std::to_string(open_.size()) + ")");
}

void TreeText::newline() {
    // The length is tested only here and after an array, so text written between line breaks can
    // pass the limit before it is caught.
    if (out_.size() > kMaxTextSize) too_long();
    out_ += '\n';
    out_.append(open_.size() * kIndent, ' ');
}

void TextSteps::run(Step first) {
    std::vector<Step> stack;
    stack.push_back(std::move(first));
    TextSteps steps;
    while (!stack.empty()) {
        Step step = std::move(stack.back());
        stack.pop_back();
        step(steps);
        // Pushed in reverse so the first queued step pops first, and all of them run before steps
        // pushed earlier.
        for (auto it = steps.queued_.rbegin(); it != steps.queued_.rend(); ++it) stack.push_back(std::move(*it));
        steps.queued_.clear();
    }
}

void TreeText::open(char bracket) {
    out_ += bracket;
    open_.push_back(0);
}

void TreeText::close(char bracket) {
    std::size_t members = open_.back();
    open_.pop_back();
    // With no members, the bracket closes on the same line, giving e.g. "[]" or "Name {}".
    if (members) newline();
    out_ += bracket;
}

void TreeText::begin_tuple(std::string_view name) {
    out_ += name;
    open('(');
}

void TreeText::tuple_member() {
    ++open_.back();
    newline();
}

void TreeText::end_tuple() { close(')'); }

void TreeText::begin_struct(std::string_view name) {
    out_ += name;
    out_ += ' ';
    open('{');
}

void TreeText::member(std::string_view name) {
    ++open_.back();
    newline();
    out_ += name;
    out_ += ": ";
}

void TreeText::end_struct() { close('}'); }

void TreeText::begin_list() { open('['); }

void TreeText::list_item() {
    ++open_.back();
    newline();
}

void TreeText::end_list() { close(']'); }

void TreeText::quoted(std::string_view s) {
    out_ += '"';
    append_backslash_escaped(out_, s);
    out_ += '"';
}

void TreeText::number(double x) { out_ += format_float(x); }

void TreeText::number(std::uint64_t n) { out_ += std::to_string(n); }

void TreeText::array(const ArrayF64& a) {
    const Shape& shape = a.shape();
    std::vector<std::size_t> strides = a.strides();
    append_values(out_, a.data(), shape, 0, strides, open_.size() * kIndent);
    out_ += ", shape=";
    append_list(out_, shape);
    out_ += ", strides=";
    append_list(out_, strides);
    // Layout flags: C and F contiguous (and preferred) up to one axis, C-contiguous otherwise.
    out_ += shape.size() <= 1 ? ", layout=CFcf (0xf)" : ", layout=Cc (0x5)";
    out_ += ", dynamic ndim=";
    out_ += std::to_string(shape.size());
    if (out_.size() > kMaxTextSize) too_long();
}

}  // namespace zentrel
