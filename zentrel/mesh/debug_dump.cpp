/*
 * Builds debug_dump's text by appending to one string while walking the mesh: coordinates, node
 * fields, then each block's connectivity, fields, families and groups. Arrays go through array,
 * which writes the values via the recursive nested and then the shape, strides, layout and rank.
 * array sets summarise_ before nested runs, and every level of that recursion reads it.
 */
#include "zentrel/mesh/debug_dump.hpp"

#include <charconv>
#include <cmath>

namespace zentrel {

namespace {

class Writer {
public:
    explicit Writer(DumpLimits limits) : limits_(limits) {}

    std::string out;

    void indent(int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

    // Finite values take their shortest round-trip form, with ".0" added when that form has
    // neither a point nor an exponent: 2.0 prints as 2.0 rather than 2, while 1e+20 stays as it
    // is.
    void number(double v) {
        if (std::isnan(v)) {
            out += "NaN";
            return;
        }
        if (std::isinf(v)) {
            out += v > 0 ? "inf" : "-inf";
            return;
        }
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
        out += s;
        if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
    }
    void number(std::uint64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }

    template <class T>
    void list(const std::vector<T>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            number(static_cast<std::uint64_t>(v[i]));
        }
        out += ']';
    }

    // Nested brackets, one level per axis; rows of the last axis on one line each.
    template <class T>
    void array(const NdArray<T>& a, bool fixed_rank, int level) {
        const Shape& shape = a.shape();
        const T* p = a.data();
        // A rank-0 array has no axis to nest: its one value is written bare, or a zero T when it
        // has no data.
        if (shape.empty()) {
            number(p ? p[0] : T{});
        } else {
            std::vector<std::size_t> strides = a.strides();
            // The cut is decided once per array from its total size: under kSummaryLimits a 40 by
            // 40 array (1600 values) is cut on both axes, though each axis has only 40 entries.
            summarise_ = a.size() > limits_.threshold;
            nested(p, shape, strides, 0, 0, level);
        }
        out += ", shape=";
        list(shape);
        out += ", strides=";
        list(a.strides());
        // The layout text is the same for every array.
        out += ", layout=C (0x1), ";
        out += fixed_rank ? "const ndim=" : "dynamic ndim=";
        number(static_cast<std::uint64_t>(shape.size()));
    }

    template <class T>
    void nested(const T* p, const Shape& shape, const std::vector<std::size_t>& strides, std::size_t axis,
                std::size_t offset, int level) {
        out += '[';
        const std::size_t n = shape[axis];
        const bool last_axis = axis + 1 == shape.size();
        auto separate = [&] {
            if (last_axis) {
                out += ", ";
            } else {
                out += ",\n";
                indent(level + 1);
                // Lines after the first go one level deeper, plus one space for each bracket
                // opened above this axis.
                out.append(axis + 1, ' ');
            }
        };
        // Summarised: the first and last edge items of this axis, "..." standing for the rest.
        const std::size_t edge = limits_.edge_items;
        const bool cut = summarise_ && n > 2 * edge;
        for (std::size_t i = 0; i < n; ++i) {
            // With n = 10 and edge 3 this writes 0, 1, 2, then "..."; setting i to 6 lets the
            // loop's increment resume at 7, so 7, 8, 9 follow.
            if (cut && i == edge) {
                separate();
                out += "...";
                i = n - edge - 1;
                continue;
            }
            if (i) separate();
            if (last_axis)
                number(p[offset + i]);
            else
                nested(p, shape, strides, axis + 1, offset + i * strides[axis], level);
        }
        out += ']';
    }

    // `name: ` at the start of a line at `level`.
    void key(int level, std::string_view name) {
        indent(level);
        out += name;
        out += ": ";
    }

    template <class T>
    void array_member(int level, std::string_view name, const NdArray<T>& a, bool fixed_rank) {
        key(level, name);
        array(a, fixed_rank, level);
        out += ",\n";
    }

    // `{`, each entry of `m` as `key: value,` on a line one level in, then `}`.
    template <class Map, class Key, class Value>
    void map(const Map& m, int level, Key key_of, Value value) {
        // An empty map prints as {} on one line, with no newline and no closing indent.
        out += '{';
        if (!m.empty()) out += '\n';
        for (const auto& [k, v] : m) {
            key(level + 1, key_of(k));
            value(v);
            out += ",\n";
        }
        if (!m.empty()) indent(level);
        out += '}';
    }

    static std::string quoted(const std::string& name) { return '"' + name + '"'; }

    void block(const ElementBlockBase& b, int level) {
        out += "ElementBlockBase {\n";
        key(level + 1, "cell_type");
        out += name_of(b.cell_type);
        out += ",\n";
        key(level + 1, "connectivity");
        if (b.connectivity.is_regular()) {
            out += "Regular(\n";
            indent(level + 2);
            array(b.connectivity.regular_array(), true, level + 2);
            out += ",\n";
        } else {
            out += "Poly(\n";
            indent(level + 2);
            out += "IndirectIndex {\n";
            array_member(level + 3, "data", b.connectivity.indirect().data, true);
            array_member(level + 3, "offsets", b.connectivity.indirect().offsets, true);
            indent(level + 2);
            out += "},\n";
        }
        indent(level + 1);
        out += "),\n";
        key(level + 1, "fields");
        // Field arrays are labelled dynamic-rank, as node fields are in debug_dump; connectivity
        // and families are labelled fixed-rank.
        map(b.fields, level + 1, quoted, [&](const ArrayF64& a) { array(a, false, level + 2); });
        out += ",\n";
        array_member(level + 1, "families", b.families, true);
        key(level + 1, "groups");
        map(b.groups, level + 1, quoted, [&](const auto& families) {
            out += '{';
            const std::size_t n = families.size();
            const std::size_t edge = limits_.edge_items;
            // A group set is cut by its own size, not by summarise_, and "..." is written once
            // where the skipped run begins: ten families 0 to 9 with edge 3 and a threshold of 5
            // give {0, 1, 2, ..., 7, 8, 9}.
            const bool cut = n > limits_.threshold && n > 2 * edge;
            std::size_t i = 0;
            for (auto it = families.begin(); it != families.end(); ++it, ++i) {
                if (cut && i >= edge && i < n - edge) {
                    if (i == edge) out += ", ...";
                    continue;
                }
                if (i) out += ", ";
                number(*it);
            }
            out += '}';
        });
        out += ",\n";
        indent(level);
        out += '}';
    }

private:
    DumpLimits limits_;
    bool summarise_ = false;  // of the array being written
};

}  // namespace

std::string debug_dump(const UMeshBase& mesh, DumpLimits limits) {
    Writer w(limits);
    w.out += "UMeshBase {\n";
    w.array_member(1, "coords", mesh.coords, true);
    // Only when there are some: a mesh without node fields prints as it always has.
    if (!mesh.node_fields().empty()) {
        w.key(1, "node_fields");
        w.map(mesh.node_fields(), 1, Writer::quoted, [&](const ArrayF64& a) { w.array(a, false, 2); });
        w.out += ",\n";
    }
    w.key(1, "element_blocks");
    // Blocks are keyed by their type's name and written two levels in.
    w.map(mesh.element_blocks, 1, name_of, [&](const ElementBlockBase& b) { w.block(b, 2); });
    w.out += ",\n}";
    return w.out;
}

}  // namespace zentrel
