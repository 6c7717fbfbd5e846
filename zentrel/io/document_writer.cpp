/*
 * Writes a mesh as a JSON or YAML document through one template walk, write_document then
 * write_block then array_value, which calls an emitter for every map, key, sequence, tag and
 * number. JsonEmitter lays out separators with a first-item flag and an indentation string.
 * YamlEmitter keeps a stack of indentation steps. Both write into an OutputBuffer, putting numbers
 * straight into reserved space and committing the end pointer. The walk must pair each begin with
 * its end and write a key before each member's value, and YAML uses the counts passed to begin_map
 * and begin_seq to choose between inline empty forms and nested blocks.
 */
#include "zentrel/io/document_writer.hpp"

#include <span>
#include <string_view>
#include <vector>

#include "zentrel/io/number_format.hpp"

namespace zentrel::io {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kShortIndent = 32;

void json_string(OutputBuffer& out, std::string_view s) {
    out.put('"');
    std::size_t run = 0;  // start of the pending unescaped run
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(u, 6);
            }
        }
    }
    // Flushes the last run, which is the whole string when nothing needed escaping.
    out.append(s.substr(run));
    out.put('"');
}

// JSON layout: one "first" flag per open container decides the separator; the indented
// form starts every member and element on a new line.
class JsonEmitter {
public:
    JsonEmitter(OutputBuffer& out, bool pretty) : out_(out), pretty_(pretty) {}

    void begin_map(std::size_t) { open('{'); }
    void end_map() { close('}'); }
    void begin_seq(std::size_t) { open('['); }
    void end_seq() { close(']'); }
    // item() writes the comma and indentation before the key, so the value that follows writes no
    // separator of its own.
    void key(std::string_view k) {
        item();
        json_string(out_, k);
        if (pretty_)
            out_.append(": ", 2);
        else
            out_.put(':');
    }
    // A tag becomes an object with one member, as in {"Regular": ...}, a form read_connectivity
    // accepts as an untagged map.
    void begin_tagged(std::string_view tag) {
        begin_map(1);
        key(tag);
    }
    void end_tagged() { end_map(); }
    void str(std::string_view s) { json_string(out_, s); }
    // Reserves room for the longest number and commits the end pointer that write_u64 returns.
    void u64(std::uint64_t v) { out_.commit(write_u64(out_.reserve(kMaxNumberChars), v)); }

    template <class T>
    void list(std::span<const T> values) {
        open('[');
        const std::size_t n = values.size();
        // indent_ starts with its newline, so indent counts that byte too; in the compact form it
        // is 0 and no line breaks are written.
        const std::size_t indent = pretty_ ? indent_.size() : 0;
        // Up to kShortIndent bytes of newline and spaces are copied in one fixed-size move. The
        // item owns what it uses: a kept text formats integers later (append_sized_items).
        auto item = [values, indent, short_indent = indent <= kShortIndent,
                     padded = indent_ + std::string(indent < kShortIndent ? kShortIndent - indent : 0, ' ')](
                        char* p, std::size_t i) {
            if (i) *p++ = ',';
            if (indent) {
                // padded holds at least kShortIndent bytes, so the fixed-size copy stays inside
                // it; p then moves on by indent only, and the number overwrites the surplus.
                if (short_indent)
                    std::memcpy(p, padded.data(), kShortIndent);
                else
                    std::memcpy(p, padded.data(), indent);
                p += indent;
            }
            if constexpr (std::is_same_v<T, double>)
                return write_f64_json(p, values[i]);
            else
                return write_u64(p, values[i]);
        };
        // Worst case for one item: a comma, the fixed copy of max(indent, kShortIndent) bytes and
        // the longest number. With indent 7 that is kMaxNumberChars + 33.
        const std::size_t per_item = kMaxNumberChars + std::max(indent, kShortIndent) + 1;
        if constexpr (std::is_same_v<T, double>) {
            append_items(out_, n, per_item, item);
        } else {
            // For integers the exact length of each item is known: separator, indentation and
            // digit count. Item 2 holding 450 at indent 5 takes 1 + 5 + 3 = 9 bytes.
            append_sized_items(out_, n, per_item, std::move(item), [&](std::size_t i) {
                return (i ? 1 : 0) + indent + static_cast<std::size_t>(decimal_digits(values[i]));
            });
        }
        // The items are written without item(), so first_ is cleared here; close then puts the
        // newline before ']' only when the list has elements.
        if (n) first_ = false;
        close(']');
    }
    // Elements of a list written one by one (values of groups).
    void elem() { item(); }

private:
    // first_ is set so that the first member gets no comma, and the indentation grows by two
    // spaces.
    void open(char c) {
        out_.put(c);
        first_ = true;
        if (pretty_) indent_.append("  ");
    }
    // The indentation shrinks before it is written, so the bracket lines up with the line that
    // opened it; an empty container closes on the same line, as "[]".
    void close(char c) {
        if (pretty_) indent_.resize(indent_.size() - 2);
        if (!first_ && pretty_) out_.append(indent_);
        out_.put(c);
        // The closed container counts as an item of its parent, so the next sibling gets a comma.
        first_ = false;
    }
    void item() {
        if (!first_) out_.put(',');
        first_ = false;
        if (pretty_) out_.append(indent_);
    }

    OutputBuffer& out_;
    bool pretty_;
    bool first_ = true;
    std::string indent_ = "\n";  // newline followed by the current indentation
};

// Only identifiers stay plain: a letter or underscore first, then letters, digits or underscores.
// The empty string and anything else are quoted.
bool yaml_plain_safe(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!(alpha || (i > 0 && digit))) return false;
    }
    // Words a YAML reader would resolve to booleans or null.
    static constexpr std::string_view kReserved[] = {"null", "true", "false", "yes", "no", "on",
                                                     "off",  "y",    "n",     "nan", "inf"};
    // Reserved words are matched without regard to case, so "True" and "NaN" are quoted too.
    std::string lower(s);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view r : kReserved)
        if (lower == r) return false;
    return true;
}

void yaml_quoted(OutputBuffer& out, std::string_view s) {
    out.put('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        auto hex4 = [&](unsigned v) {
            char u[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
            out.append(u, 6);
        };
        if (c == '"') {
            out.append("\\\"");
        } else if (c == '\\') {
            out.append("\\\\");
        } else if (c < 0x20 || c == 0x7f) {
            hex4(c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 controls (NEL among them) are not printable, or are line breaks, in YAML.
            hex4((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) | 0x80u);
            ++i;
        } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029, the line and paragraph
            // separators, and are written as escapes; i then skips the two bytes that follow.
            hex4(s[i + 2] == '\xA8' ? 0x2028 : 0x2029);
            i += 2;
        } else if (c == 0xEF && i + 2 < s.size() &&
                   ((s[i + 1] == '\xBB' && s[i + 2] == '\xBF') ||
                    (s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF')))) {
            // EF BB BF is U+FEFF, and EF BF BE and EF BF BF are U+FFFE and U+FFFF; each is written
            // as its escape.
            hex4(s[i + 1] == '\xBB' ? 0xFEFF : (s[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF));
            i += 2;
        } else {
            // Every other byte, including the rest of each multi-byte UTF-8 sequence, is copied
            // unchanged.
            out.put(static_cast<char>(c));
        }
    }
    out.put('"');
}

void yaml_string(OutputBuffer& out, std::string_view s) {
    if (yaml_plain_safe(s))
        out.append(s);
    else
        yaml_quoted(out, s);
}

// Block-style YAML. Every sequence of the document holds scalars only, so a sequence
// element is always a "- value" line.
class YamlEmitter {
public:
    explicit YamlEmitter(OutputBuffer& out) : out_(out) {}

    // The root map starts at column 0 and adds no step. A nested map that is not empty starts on
    // the next line, two spaces deeper. An empty one is written inline as "{}" and pushes a step
    // of 0, so end_map pops evenly.
    void begin_map(std::size_t n) {
        bool root = stack_.empty();
        if (!root) {
            if (n == 0) {
                out_.append(" {}\n");
            } else {
                out_.put('\n');
            }
        }
        stack_.push_back(root || n == 0 ? 0 : 2);
        indent_ += stack_.back();
    }
    void end_map() {
        indent_ -= stack_.back();
        stack_.pop_back();
    }
    // As with maps, an empty sequence is written inline as "[]", and the elements of a non-empty
    // one start on the next line, two spaces deeper.
    void begin_seq(std::size_t n) {
        out_.append(n == 0 ? " []\n" : "\n");
        stack_.push_back(n == 0 ? 0 : 2);
        indent_ += stack_.back();
    }
    // Both containers pop one step from the same stack, so the same code closes either.
    void end_seq() { end_map(); }
    // Writes the indentation and "name:". The value supplies its own leading space or newline,
    // giving "v: 1" or "dim:" followed by the nested lines.
    void key(std::string_view k) {
        pad();
        yaml_string(out_, k);
        out_.put(':');
    }
    // The tag follows the key on the same line, as "connectivity: !Regular", and the map that
    // follows starts below it. end_tagged writes nothing, since a tag opens no level.
    void begin_tagged(std::string_view tag) {
        out_.append(" !");
        out_.append(tag);
    }
    void end_tagged() {}
    void str(std::string_view s) {
        out_.put(' ');
        yaml_string(out_, s);
        out_.put('\n');
    }
    void u64(std::uint64_t v) {
        // Reserves room for the leading space, the digits and the newline.
        char* p = out_.reserve(kMaxNumberChars + 2);
        *p++ = ' ';
        p = write_u64(p, v);
        *p++ = '\n';
        out_.commit(p);
    }
    template <class T>
    void list(std::span<const T> values) {
        begin_seq(values.size());
        const std::size_t indent = indent_;
        const bool short_indent = indent <= kShortIndent;
        // Each element line takes its indentation (the fixed fill is up to max(indent,
        // kShortIndent) bytes), then "- ", the number and a newline.
        append_items(out_, values.size(), kMaxNumberChars + std::max(indent, kShortIndent) + 3,
                     [&](char* p, std::size_t i) {
                         // A fixed-size fill is one move; the bytes past the indentation are overwritten.
                         if (short_indent)
                             std::memset(p, ' ', kShortIndent);
                         else
                             std::memset(p, ' ', indent);
                         p += indent;
                         *p++ = '-';
                         *p++ = ' ';
                         if constexpr (std::is_same_v<T, double>)
                             p = write_f64_yaml(p, values[i]);
                         else
                             p = write_u64(p, values[i]);
                         *p++ = '\n';
                         return p;
                     });
        end_seq();
    }
    // Writes "-" at the current indentation; the u64 that follows adds " value" and the newline.
    void elem() {
        pad();
        out_.put('-');
    }

private:
    void pad() {
        if (!indent_) return;
        char* p = out_.reserve(indent_);
        std::memset(p, ' ', indent_);
        out_.commit(p + indent_);
    }

    OutputBuffer& out_;
    // One entry per open map or sequence: the indentation step it added, 0 or 2.
    std::vector<std::size_t> stack_;
    std::size_t indent_ = 0;
};

// The three members v, dim and data are the ones read_array_value reads back; v is always 1, and
// dim is the shape written as a list.
template <class E, class T>
void array_value(E& e, const NdArray<T>& a) {
    e.begin_map(3);
    e.key("v");
    e.u64(1);
    e.key("dim");
    e.list(std::span<const std::size_t>(a.shape()));
    e.key("data");
    e.list(a.values());
    e.end_map();
}

template <class E>
void write_block(E& e, const ElementBlockBase& b) {
    e.begin_map(5);
    e.key("cell_type");
    e.str(name_of(b.cell_type));
    e.key("connectivity");
    if (b.connectivity.is_regular()) {
        e.begin_tagged("Regular");
        array_value(e, b.connectivity.regular_array());
    } else {
        e.begin_tagged("Poly");
        e.begin_map(2);
        e.key("data");
        array_value(e, b.connectivity.indirect().data);
        e.key("offsets");
        array_value(e, b.connectivity.indirect().offsets);
        e.end_map();
    }
    e.end_tagged();
    e.key("fields");
    e.begin_map(b.fields.size());
    for (const auto& [name, a] : b.fields) {
        e.key(name);
        array_value(e, a);
    }
    e.end_map();
    e.key("families");
    array_value(e, b.families);
    e.key("groups");
    e.begin_map(b.groups.size());
    for (const auto& [name, fams] : b.groups) {
        e.key(name);
        e.begin_seq(fams.size());
        for (std::uint64_t f : fams) {
            e.elem();
            e.u64(f);
        }
        e.end_seq();
    }
    e.end_map();
    e.end_map();
}

template <class E>
void write_document(E& e, const UMeshBase& mesh) {
    // node_fields only when there are some: documents of meshes without them stay as they were.
    const bool with_node_fields = !mesh.node_fields().empty();
    // The member count must match what is written below, since YAML uses it to choose between an
    // empty and a nested form; JSON ignores it.
    e.begin_map(with_node_fields ? 3 : 2);
    e.key("coords");
    array_value(e, mesh.coords);
    e.key("element_blocks");
    e.begin_map(mesh.element_blocks.size());
    for (const auto& [t, b] : mesh.element_blocks) {
        e.key(name_of(t));
        write_block(e, b);
    }
    e.end_map();
    if (with_node_fields) {
        e.key("node_fields");
        e.begin_map(mesh.node_fields().size());
        for (const auto& [name, a] : mesh.node_fields()) {
            e.key(name);
            array_value(e, a);
        }
        e.end_map();
    }
    e.end_map();
}

}  // namespace

void write_json(OutputBuffer& out, const UMeshBase& mesh, bool pretty) {
    JsonEmitter e(out, pretty);
    write_document(e, mesh);
}

void write_yaml(OutputBuffer& out, const UMeshBase& mesh) {
    YamlEmitter e(out);
    write_document(e, mesh);
}

// Reports false as soon as any node field, block field or group name holds a byte of 0x80 or
// above; coordinates and element type names are not checked.
bool document_is_ascii(const UMeshBase& mesh) {
    auto ascii = [](std::string_view s) {
        for (char c : s)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    };
    for (const auto& [name, a] : mesh.node_fields())
        if (!ascii(name)) return false;
    for (const auto& [t, b] : mesh.element_blocks) {
        for (const auto& [name, a] : b.fields)
            if (!ascii(name)) return false;
        for (const auto& [name, fams] : b.groups)
            if (!ascii(name)) return false;
    }
    return true;
}

// The compact form; the round-trip fuzz targets compare meshes by this text.
std::string to_json(const UMeshBase& mesh) {
    OutputBuffer out;
    write_json(out, mesh, false);
    return out.take_string();
}

std::string to_json_pretty(const UMeshBase& mesh) {
    OutputBuffer out;
    write_json(out, mesh, true);
    return out.take_string();
}

std::string to_yaml(const UMeshBase& mesh) {
    OutputBuffer out;
    write_yaml(out, mesh);
    return out.take_string();
}

}  // namespace zentrel::io
