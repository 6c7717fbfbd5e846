#include "zentrel/io/yaml_reader.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "zentrel/io/document_schema.hpp"
#include "zentrel/io/read_limit.hpp"

namespace zentrel::io {

namespace {

using detail::NodeKind;

constexpr int kMaxDepth = 1024;
constexpr std::string_view kStdTag = "tag:yaml.org,2002:";

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_syntax(std::string_view s) {
    std::size_t i = 0, n = s.size();
    auto digits = [&] {
        std::size_t start = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    if (i < n && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    } else {
        if (!digits()) return false;
        if (i < n && s[i] == '.') {
            ++i;
            digits();
        }
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
        if (!digits()) return false;
    }
    return i == n;
}

class YamlCursor {
public:
    YamlCursor(std::string_view text, std::uint64_t limit) : budget_(limit) {
        if (!yaml_parser_initialize(&parser_)) throw Error("cannot initialise the YAML parser");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }

    void start() {
        next();
        expect(YAML_STREAM_START_EVENT);
        next();
        if (ev_.type == YAML_STREAM_END_EVENT) fail("empty YAML document");
        expect(YAML_DOCUMENT_START_EVENT);
        next();
    }
    ~YamlCursor() {
        if (have_event_) yaml_event_delete(&ev_);
        yaml_parser_delete(&parser_);
    }
    YamlCursor(const YamlCursor&) = delete;
    YamlCursor& operator=(const YamlCursor&) = delete;

    void finish() {
        expect(YAML_DOCUMENT_END_EVENT);
        next();
        if (ev_.type == YAML_DOCUMENT_START_EVENT) fail("several YAML documents, expected one");
        expect(YAML_STREAM_END_EVENT);
    }

    [[noreturn]] void fail(const std::string& msg) { fail_at(msg, ev_.start_mark); }

    NodeKind kind() {
        check_node();
        if (ev_.type == YAML_MAPPING_START_EVENT) return NodeKind::Map;
        if (ev_.type == YAML_SEQUENCE_START_EVENT) return NodeKind::Seq;
        return NodeKind::Scalar;
    }

    std::string_view tag() {
        check_node();
        tag_handled_ = true;
        const yaml_char_t* t = node_tag();
        return t ? std::string_view(reinterpret_cast<const char*>(t)) : std::string_view();
    }

    // Enters a collection of the given tag and start event, past its start.
    void open(const char* tag, yaml_event_type_t start, const char* expected) {
        check_tag(tag);
        if (ev_.type != start) fail(expected);
        enter();
        next();
    }

    template <class F>
    void map(F&& f) {
        open("map", YAML_MAPPING_START_EVENT, "expected a mapping");
        while (ev_.type != YAML_MAPPING_END_EVENT) {
            check_node();
            if (ev_.type != YAML_SCALAR_EVENT) fail("mapping keys must be scalars");
            check_tag("str");
            std::string key = scalar_text();
            next();
            f(std::string_view(key));
        }
        --depth_;
        next();
    }

    template <class F>
    void seq(F&& f) {
        open("seq", YAML_SEQUENCE_START_EVENT, "expected a sequence");
        std::size_t i = 0;
        while (ev_.type != YAML_SEQUENCE_END_EVENT) f(i++);
        --depth_;
        next();
    }

    std::uint64_t u64() {
        std::string_view s = number_scalar("int", "an unsigned integer");
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || p != s.data() + s.size()) fail("expected an unsigned integer");
        if (ec == std::errc::result_out_of_range) fail("unsigned integer out of range");
        next();
        return v;
    }

    double f64() {
        std::string_view s = number_scalar("float", "a number");
        double v;
        if (plain_ && is_null_word(s)) {
            v = std::numeric_limits<double>::quiet_NaN();
        } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
            v = std::numeric_limits<double>::quiet_NaN();
        } else {
            bool neg = !s.empty() && s[0] == '-';
            std::string_view body = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
            if (body == ".inf" || body == ".Inf" || body == ".INF") {
                v = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            } else {
                if (!is_float_syntax(s)) fail("expected a number");
                if (s[0] == '+') s.remove_prefix(1);
                auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
                if (ec == std::errc::result_out_of_range) fail("number out of range");
                if (p != s.data() + s.size()) fail("expected a number");
            }
        }
        next();
        return v;
    }

    std::string str() {
        check_node();
        if (ev_.type != YAML_SCALAR_EVENT) fail("expected a string");
        check_tag("str");
        std::string s = scalar_text();
        next();
        return s;
    }

    template <class T>
    void list(NdArray<T>& out) {
        std::vector<T> values;
        const std::uint64_t room = budget_.room();
        seq([&](std::size_t) {
            if (values.size() == room)
                fail(budget_.refusal(room + 1, "a list of more than " + std::to_string(room) + " numbers"));
            if constexpr (std::is_same_v<T, double>)
                values.push_back(f64());
            else
                values.push_back(u64());
        });
        budget_.charge(values.size(), "a list");
        out = NdArray<T>::vector(values);
    }

    void skip() {
        check_node();
        switch (ev_.type) {
            case YAML_MAPPING_START_EVENT: map([&](std::string_view) { skip(); }); return;
            case YAML_SEQUENCE_START_EVENT: seq([&](std::size_t) { skip(); }); return;
            default: tag_handled_ = true; next();
        }
    }

private:
    [[noreturn]] void fail_at(const std::string& msg, const yaml_mark_t& mark) {
        throw Error(msg + " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1));
    }

    void next() {
        if (have_event_) yaml_event_delete(&ev_);
        have_event_ = false;
        if (!yaml_parser_parse(&parser_, &ev_)) {
            std::string msg = std::string("invalid YAML: ") + (parser_.problem ? parser_.problem : "parse error");
            if (parser_.context) msg += std::string(" ") + parser_.context;
            fail_at(msg, parser_.problem_mark);
        }
        have_event_ = true;
        tag_handled_ = false;
    }

    void expect(yaml_event_type_t t) {
        if (ev_.type != t) fail("unexpected YAML content");
    }

    void enter() {
        if (++depth_ > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }

    const yaml_char_t* node_tag() const {
        switch (ev_.type) {
            case YAML_SCALAR_EVENT: return ev_.data.scalar.tag;
            case YAML_MAPPING_START_EVENT: return ev_.data.mapping_start.tag;
            case YAML_SEQUENCE_START_EVENT: return ev_.data.sequence_start.tag;
            default: return nullptr;
        }
    }

    // Every value must start a node; anchors and aliases are refused wherever they appear.
    void check_node() {
        if (ev_.type == YAML_ALIAS_EVENT) fail("YAML aliases are not supported");
        const yaml_char_t* anchor = ev_.type == YAML_SCALAR_EVENT           ? ev_.data.scalar.anchor
                                    : ev_.type == YAML_MAPPING_START_EVENT  ? ev_.data.mapping_start.anchor
                                    : ev_.type == YAML_SEQUENCE_START_EVENT ? ev_.data.sequence_start.anchor
                                                                            : nullptr;
        if (anchor) fail("YAML anchors are not supported");
        if (ev_.type != YAML_SCALAR_EVENT && ev_.type != YAML_MAPPING_START_EVENT &&
            ev_.type != YAML_SEQUENCE_START_EVENT)
            fail("expected a value");
    }

    // A tag is fine when it was asked for, or when it is the standard tag of what is read.
    void check_tag(std::string_view standard) {
        check_node();
        const yaml_char_t* t = node_tag();
        if (!t || tag_handled_) return;
        std::string_view tag(reinterpret_cast<const char*>(t));
        if (tag.substr(0, kStdTag.size()) == kStdTag && tag.substr(kStdTag.size()) == standard) return;
        fail("unexpected tag " + detail::quoted(tag));
    }

    std::string scalar_text() const {
        return std::string(reinterpret_cast<const char*>(ev_.data.scalar.value), ev_.data.scalar.length);
    }

    // A number must be written as a plain scalar, or be tagged as one.
    std::string_view number_scalar(std::string_view standard, const char* expected) {
        check_node();
        if (ev_.type != YAML_SCALAR_EVENT) fail(std::string("expected ") + expected);
        check_tag(standard);
        const yaml_char_t* t = node_tag();
        plain_ = ev_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (!plain_ && !t) fail(std::string("expected ") + expected + ", got a quoted string");
        return {reinterpret_cast<const char*>(ev_.data.scalar.value), ev_.data.scalar.length};
    }

    yaml_parser_t parser_{};
    yaml_event_t ev_{};
    bool have_event_ = false;
    bool tag_handled_ = false;
    bool plain_ = true;
    int depth_ = 0;
    ReadBudget budget_;
};

// The layout the writer produces (block mappings and sequences indented with spaces, one plain
// scalar per line drawn from a few safe characters, !Tags on mappings, {} and [] for empty
// collections) read without the general parser, which spends most of its time on the generality.
// Such text means the same to libyaml event for event: keys and values are the plain scalars'
// own characters, and the few constructs that could change that (continuation lines, blank lines,
// comments, quotes, flow collections, anchors, documents markers, tabs) are not of the layout.
// Anything else, and any document this reading would reject, is read again by the general parser,
// so results and messages are libyaml's.
class FastYaml {
public:
    struct NotFast {};

    FastYaml(std::string_view text, std::uint64_t limit)
        : p_(text.data()), end_(text.data() + text.size()), budget_(limit) {}

    void start() {
        // The root: a block mapping at the first column.
        if (p_ == end_ || line_indent() != 0 || !is_key_start(*p_)) bail();
        cur_ = Node{Kind::Map, {}, {}, 0};
    }
    void finish() {
        if (p_ != end_) bail();
    }

    [[noreturn]] void fail(const std::string&) { bail(); }

    NodeKind kind() const {
        return cur_.kind == Kind::Scalar                               ? NodeKind::Scalar
               : cur_.kind == Kind::Seq || cur_.kind == Kind::EmptySeq ? NodeKind::Seq
                                                                       : NodeKind::Map;
    }
    std::string_view tag() {
        tag_handled_ = true;
        return cur_.tag;
    }

    template <class F>
    void map(F&& f) {
        if (!open(Kind::Map, Kind::EmptyMap)) return;
        const int indent = cur_.indent;
        for (;;) {
            // p_ is at the start of a line of this mapping's indentation.
            const char* k = p_ + indent;
            const char* q = k;
            if (q == end_ || !is_key_start(*q)) bail();
            while (q != end_ && is_word(*q)) ++q;
            // libyaml refuses implicit keys longer than 1024 characters.
            if (q == end_ || *q != ':' || q - k > 1024) bail();
            std::string_view key(k, static_cast<std::size_t>(q - k));
            p_ = q + 1;
            value_after_key(indent);
            f(key);
            int next = next_indent();
            if (next < indent) break;
            if (next > indent) bail();
        }
        --depth_;
    }

    template <class F>
    void seq(F&& f) {
        if (!open(Kind::Seq, Kind::EmptySeq)) return;
        const int indent = cur_.indent;
        for (std::size_t i = 0;; ++i) {
            item(indent);
            f(i);
            if (next_indent() < indent) break;
        }
        --depth_;
    }

    std::uint64_t u64() { return take_scalar(parse_u64); }
    double f64() { return take_scalar(parse_f64); }
    std::string str() {
        return take_scalar([](std::string_view t) { return std::string(t); });
    }
    void skip() {
        tag_handled_ = true;
        switch (cur_.kind) {
            case Kind::Map:
            case Kind::EmptyMap: map([&](std::string_view) { skip(); }); return;
            case Kind::Seq:
            case Kind::EmptySeq: seq([&](std::size_t) { skip(); }); return;
            case Kind::Scalar: consumed(); return;
        }
    }

    template <class T>
    void list(NdArray<T>& out) {
        std::vector<T> values;
        // Beyond the limit, the general reader gives the message with its position.
        const std::uint64_t room = budget_.room();
        if (open(Kind::Seq, Kind::EmptySeq)) {
            // The whole sequence in one loop: every element is a "- value" line, and the number
            // parsers check every character of the value.
            const std::size_t indent = static_cast<std::size_t>(cur_.indent);
            const char* p = p_;
            for (;;) {
                if (static_cast<std::size_t>(end_ - p) < indent + 3) bail();
                for (std::size_t i = 0; i < indent; ++i)
                    if (p[i] != ' ') bail();
                p += indent;
                if (p[0] != '-' || p[1] != ' ') bail();
                p += 2;
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end_ - p)));
                if (!nl) nl = end_;
                std::string_view text(p, static_cast<std::size_t>(nl - p));
                if (values.size() == room) bail();
                if constexpr (std::is_same_v<T, double>)
                    values.push_back(parse_f64(text));
                else
                    values.push_back(parse_u64(text));
                p = nl == end_ ? end_ : nl + 1;
                if (p == end_ || static_cast<std::size_t>(end_ - p) < indent + 2 || p[indent] != '-') break;
            }
            p_ = p;
            // A line as indented as the elements, or more, is not one of them: not of the layout.
            if (next_indent() >= static_cast<int>(indent)) bail();
            --depth_;
        }
        budget_.charge(values.size(), "a list");
        out = NdArray<T>::vector(values);
    }

private:
    enum class Kind { Map, Seq, EmptyMap, EmptySeq, Scalar };
    struct Node {
        Kind kind;
        std::string_view text;  // a scalar's
        std::string_view tag;
        int indent;  // a block collection's
    };

    [[noreturn]] static void bail() { throw NotFast{}; }

    static bool is_word(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    static bool is_key_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool is_scalar_char(char c) { return is_word(c) || c == '.' || c == '+' || c == '-'; }

    void enter() {
        if (++depth_ > kMaxDepth) bail();
    }
    // Enters a collection of the given kind; false when it is the empty one (already left).
    bool open(Kind full, Kind empty) {
        check_untagged();
        if (cur_.kind == empty) return enter(), --depth_, false;
        if (cur_.kind != full) bail();
        enter();
        return true;
    }
    template <class Parse>
    std::invoke_result_t<Parse, std::string_view> take_scalar(Parse&& parse) {
        if (cur_.kind != Kind::Scalar || !cur_.tag.empty()) bail();
        auto v = parse(cur_.text);
        consumed();
        return v;
    }
    void check_untagged() {
        if (!cur_.tag.empty() && !tag_handled_) bail();
    }
    void consumed() { tag_handled_ = false; }

    // Spaces at p_ (a line start); the line must hold more than spaces.
    int line_indent() const {
        const char* q = p_;
        while (q != end_ && *q == ' ') ++q;
        if (q == end_ || *q == '\n') bail();
        if (q - p_ > 4096) bail();
        return static_cast<int>(q - p_);
    }
    // Indentation of the line at p_, or -1 at the end of the text.
    int next_indent() const { return p_ == end_ ? -1 : line_indent(); }

    // p_ is just after "key:". Leaves p_ at the next line's start for a scalar or an empty
    // collection, or at the collection's first line.
    void value_after_key(int key_indent) {
        tag_handled_ = false;
        cur_ = Node{Kind::Scalar, {}, {}, 0};
        if (p_ != end_ && *p_ == ' ') {
            ++p_;
            if (p_ != end_ && *p_ == '!') {
                const char* t = p_++;
                while (p_ != end_ && ((*p_ >= 'a' && *p_ <= 'z') || (*p_ >= 'A' && *p_ <= 'Z'))) ++p_;
                if (p_ - t < 2) bail();
                cur_.tag = std::string_view(t, static_cast<std::size_t>(p_ - t));
                end_of_line();
                block(key_indent);
                return;
            }
            if (end_ - p_ >= 2 && (p_[0] == '{' || p_[0] == '[') && p_[1] == (p_[0] == '{' ? '}' : ']')) {
                cur_.kind = p_[0] == '{' ? Kind::EmptyMap : Kind::EmptySeq;
                p_ += 2;
                end_of_line();
                if (next_indent() > key_indent) bail();
                return;
            }
            scalar(key_indent);
            return;
        }
        end_of_line();
        block(key_indent);
    }

    // A block collection starting on the line at p_, more indented than its key.
    void block(int key_indent) {
        if (p_ == end_) bail();
        int m = line_indent();
        if (m <= key_indent) bail();
        const char* q = p_ + m;
        if (*q == '-' && end_ - q >= 2 && q[1] == ' ') {
            cur_.kind = Kind::Seq;
        } else if (is_key_start(*q)) {
            cur_.kind = Kind::Map;
        } else {
            bail();
        }
        cur_.indent = m;
    }

    // A plain scalar at p_ up to the end of its line; the next line must not continue it.
    void scalar(int owner_indent) {
        plain_scalar();
        if (next_indent() > owner_indent) bail();
    }

    void plain_scalar() {
        const char* s = p_;
        while (p_ != end_ && is_scalar_char(*p_)) ++p_;
        std::size_t n = static_cast<std::size_t>(p_ - s);
        if (n == 0 || (s[0] == '-' && (n == 1 || s[1] == '-'))) bail();
        cur_.kind = Kind::Scalar;
        cur_.text = std::string_view(s, n);
        end_of_line();
    }

    // "- value" on the line at p_, of exactly this indentation.
    void item(int indent) {
        tag_handled_ = false;
        const char* q = p_;
        if (end_ - q < indent + 3) bail();
        for (int i = 0; i < indent; ++i)
            if (q[i] != ' ') bail();
        q += indent;
        if (q[0] != '-' || q[1] != ' ') bail();
        p_ = q + 2;
        cur_.tag = {};
        plain_scalar();
    }

    void end_of_line() {
        if (p_ == end_) return;
        if (*p_ != '\n') bail();
        ++p_;
    }

    static std::uint64_t parse_u64(std::string_view s) {
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        std::uint64_t v = 0;
        auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || q != s.data() + s.size() || ec != std::errc()) bail();
        return v;
    }
    static double parse_f64(std::string_view s) {
        // As the general reader reads a plain scalar in a number's place; the words only when
        // the text can be one (they are rare, and comparing every number with them is not).
        if (s.empty()) bail();
        const char c0 = s[0], c1 = s.size() > 1 ? s[1] : '\0';
        if (!(c0 >= '0' && c0 <= '9') && !((c0 == '-' || c0 == '+') && c1 >= '0' && c1 <= '9')) {
            if (is_null_word(s) || s == ".nan" || s == ".NaN" || s == ".NAN")
                return std::numeric_limits<double>::quiet_NaN();
            bool neg = c0 == '-';
            std::string_view body = c0 == '-' || c0 == '+' ? s.substr(1) : s;
            if (body == ".inf" || body == ".Inf" || body == ".INF")
                return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        }
        if (!is_float_syntax(s)) bail();
        if (s[0] == '+') s.remove_prefix(1);
        double v;
        auto [q, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || q != s.data() + s.size()) bail();
        return v;
    }

    const char* p_;
    const char* end_;
    Node cur_{Kind::Map, {}, {}, 0};
    bool tag_handled_ = false;
    int depth_ = 0;
    ReadBudget budget_;
};

// The general reading within a read limit of `limit` bytes.
UMeshBase read_yaml_within(std::string_view text, std::uint64_t limit) {
    YamlCursor cursor(text, limit);
    cursor.start();
    UMeshBase mesh = detail::read_document(cursor);
    cursor.finish();
    return mesh;
}

}  // namespace

UMeshBase read_yaml(std::string_view text) {
    // Both readings start from the same limit, whatever another thread sets meanwhile.
    const std::uint64_t limit = read_limit();
    try {
        FastYaml fast(text, limit);
        fast.start();
        UMeshBase mesh = detail::read_document(fast);
        fast.finish();
        return mesh;
    } catch (const FastYaml::NotFast&) {
    } catch (const Error&) {
        // The general reader gives the message, with its position.
    }
    return read_yaml_within(text, limit);
}

UMeshBase read_yaml_general(std::string_view text) { return read_yaml_within(text, read_limit()); }

}  // namespace zentrel::io
