/*
 * Reads a legacy VTK unstructured grid into a mesh. Scanner wraps a bounded InputStream window and
 * hands out whitespace-separated tokens, whole lines and runs of packed binary values.
 * LegacyReader loops over keywords, filling a VtkGrid with points, cells, cell types and point or
 * cell data, then gives it to mesh_from_vtk, which checks and groups the cells. The format word
 * sets binary_ for the whole read; POINT_DATA and CELL_DATA set in_section_, cell_section_ and
 * tuples_, which every later attribute uses. Before each numeric array is allocated, its count is
 * checked against the bytes left and charged to the ReadBudget.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <vector>

#include "zentrel/io/read_limit.hpp"
#include "zentrel/io/text_position.hpp"
#include "zentrel/io/vtk_io/cell_data.hpp"
#include "zentrel/io/vtk_io/scalar_type.hpp"
#include "zentrel/io/vtk_io/vtk_legacy.hpp"

namespace zentrel::io {

namespace {

// Case-insensitive for ASCII letters only, so "binary", "Binary" and "BINARY" all match; every
// other byte must be equal.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// The six whitespace bytes of the C locale, tested directly so that tokenizing never depends on
// the current locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Tokens, lines and binary values of a legacy file, read through a bounded window. A view it
// returns lasts until the next call.
class Scanner {
public:
    // Keeps a reference, so the stream must outlive the scanner.
    explicit Scanner(InputStream& in) : in_(in) {}

    // The newline is consumed with the line, or the rest of the data when none is left. Dropping a
    // trailing '\r' lets CRLF files compare equal to the expected header text.
    std::string_view line() {
        if (in_.at_end()) fail("truncated file");
        std::size_t end = find_newline();
        std::string_view l = in_.window().substr(0, end);
        in_.consume(std::min(end + 1, in_.window().size()));
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        return l;
    }

    // At the end of data this returns an empty view, which callers report as truncation. Only the
    // token itself is consumed, not the separator after it, so end_of_header_line can still find
    // the newline that ends the header.
    std::string_view token() {
        std::size_t start = skip_space(0), end = start;
        while (in_.ensure(end + 1) && !is_space(in_.window()[end])) ++end;
        std::string_view tok = in_.window().substr(start, end - start);
        in_.consume(end);
        return tok;
    }

    std::string word() { return std::string(token()); }

    // The next token, left to be read again (with the whitespace before it).
    std::string peek() {
        std::size_t start = skip_space(0), end = start;
        while (in_.ensure(end + 1) && !is_space(in_.window()[end])) ++end;
        return std::string(in_.window().substr(start, end - start));
    }

    // from_chars for an unsigned type takes no sign, so "-1" fails, as does "12x" (characters left
    // over) or a value beyond 64 bits (out of range).
    std::uint64_t count(std::string_view what) {
        std::string_view tok = token();
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
        if (tok.empty() || ec != std::errc() || p != tok.data() + tok.size())
            fail("expected a non-negative integer for " + std::string(what) + ", got \"" + std::string(tok) + "\"");
        return v;
    }

    // Binary data starts after the end of the line holding its header.
    void end_of_header_line() {
        // Without a newline the binary values could not be found, so a header that runs to the end
        // of the data fails here.
        std::size_t nl = find_newline();
        if (nl == in_.window().size()) fail("truncated file");
        in_.consume(nl + 1);
    }

    // Hands `count` packed values of `size` bytes on in pieces: take(pointer, values, first).
    // Fails unless the data holds `count` values of `size` bytes.
    void check_room(std::uint64_t count, std::size_t size, std::string_view what) {
        // Dividing rather than multiplying means count * size cannot overflow, and a count the
        // data cannot hold fails before anything is allocated or charged.
        if (count > in_.remaining() / size) fail("truncated " + std::string(what) + " data");
    }

    template <class Take>
    void values(std::uint64_t count, std::size_t size, std::string_view what, Take&& take) {
        check_room(count, size, what);
        // Each pass hands over every whole value the window holds, up to the rest of the count.
        // For example, 1000 eight-byte values with a 4096-byte window go as 512 and then 488.
        // ensure(size) guarantees at least one whole value, so each pass moves forward; the bytes
        // of a value split across the window's end stay for the next pass.
        for (std::uint64_t done = 0; done < count;) {
            if (!in_.ensure(size)) fail("truncated " + std::string(what) + " data");
            std::string_view w = in_.window();
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(w.size() / size, count - done));
            take(reinterpret_cast<const unsigned char*>(w.data()), k, static_cast<std::size_t>(done));
            in_.consume(k * size);
            done += k;
        }
    }

    // The next n bytes (a few), valid until the next call.
    const unsigned char* take(std::size_t n, std::string_view what) {
        // With n == 0 this returns the window's start and consumes nothing.
        check_room(n, 1, what);
        if (!in_.ensure(n)) fail("truncated " + std::string(what) + " data");
        const auto* p = reinterpret_cast<const unsigned char*>(in_.window().data());
        in_.consume(n);
        return p;
    }

    // Reads past `count` values of `size` bytes without looking at them.
    void skip(std::uint64_t count, std::size_t size, std::string_view what) {
        // Seeking past the data avoids reading it; the room check comes first, so the seek stays
        // inside the data.
        check_room(count, size, what);
        in_.seek(in_.position() + count * size);
    }

    // An ASCII section holds at least one character and one separator per value.
    void check_ascii_room(std::uint64_t count, std::string_view what) {
        // n values need n characters and n - 1 separators, or 2n - 1 bytes. So 5 bytes left allow
        // at most (5 + 1) / 2 = 3 values, as in "1 2 3".
        if (count > (in_.remaining() + 1) / 2) fail("truncated " + std::string(what) + " data");
    }

    bool eof() { return in_.at_end(); }

    // Unlike eof, this consumes trailing whitespace first, so a final newline does not look like
    // one more keyword.
    bool at_end() {
        in_.consume(skip_space(0));
        return in_.at_end();
    }

    [[noreturn]] void fail(const std::string& msg) { throw Error(msg); }

private:
    // Position of the first non-space byte from i on, within the window it extends.
    std::size_t skip_space(std::size_t i) {
        while (in_.ensure(i + 1) && is_space(in_.window()[i])) ++i;
        return i;
    }

    // Position of the next newline in the window, which is extended to hold it; the window's
    // size when the data ends first.
    std::size_t find_newline() {
        // Each pass searches only the bytes the previous pass added; ensure then grows the window
        // by at least one byte until a newline appears or the data ends.
        std::size_t from = 0;
        for (;;) {
            std::string_view w = in_.window();
            std::size_t nl = w.find('\n', from);
            if (nl != std::string_view::npos) return nl;
            from = w.size();
            if (!in_.ensure(w.size() + 1)) return in_.window().size();
        }
    }

    InputStream& in_;
};

// Reads one file: read is meant to be called once, since it consumes the stream and keeps state in
// its fields.
class LegacyReader {
public:
    LegacyReader(InputStream& in, ReadBudget& budget) : s_(in), budget_(budget) {}

    UMeshBase read() {
        std::string_view magic = s_.line();
        constexpr std::string_view kMagic = "# vtk DataFile Version";
        // Only the start of the header line is compared; the version number after it is not
        // parsed.
        if (magic.substr(0, kMagic.size()) != kMagic) s_.fail("not a legacy VTK file: missing the header line");
        s_.line();  // title
        std::string format = s_.word();
        if (iequals(format, "BINARY"))
            binary_ = true;
        else if (!iequals(format, "ASCII"))
            s_.fail("unknown legacy VTK file format \"" + std::string(format) + "\", expected ASCII or BINARY");

        // DATASET must come before everything except FIELD blocks. A FIELD block found before it
        // takes the FIELD branch with in_section_ still false, so it is read past.
        bool have_dataset = false, have_points = false, have_types = false, have_cells = false;
        VtkGrid grid;
        while (!s_.at_end()) {
            std::string kw = s_.word();
            if (iequals(kw, "DATASET")) {
                std::string kind = s_.word();
                if (!iequals(kind, "UNSTRUCTURED_GRID")) s_.fail("Wrong vtk data type: " + std::string(kind));
                have_dataset = true;
            } else if (!have_dataset && !iequals(kw, "FIELD")) {
                s_.fail("expected DATASET, got \"" + std::string(kw) + "\"");
            } else if (iequals(kw, "POINTS")) {
                std::uint64_t n = s_.count("the number of points");
                ScalarType t = type_token("points");
                // Guards the n * 3 below against overflow; the flat array is then reshaped to (n,
                // 3).
                if (n > SIZE_MAX / 3) s_.fail("too many points");
                grid.points = read_f64(n * 3, t, "points");
                grid.points.reshape({n, 3});
                have_points = true;
            } else if (iequals(kw, "CELLS")) {
                read_cells(grid);
                have_cells = true;
            } else if (iequals(kw, "CELL_TYPES")) {
                std::uint64_t n = s_.count("the number of cell types");
                if (binary_) s_.end_of_header_line();
                // Cell types are always 32-bit integers in legacy files, whatever the other arrays
                // use. The array converts implicitly into a CellColumn.
                grid.types = read_u64<ArrayU64>(n, ScalarType::Int32, "cell types");
                have_types = true;
            } else if (iequals(kw, "METADATA")) {
                skip_metadata();
            } else if (iequals(kw, "POINT_DATA") || iequals(kw, "CELL_DATA")) {
                // Point data becomes the node fields, cell data the blocks' fields.
                cell_section_ = iequals(kw, "CELL_DATA");
                in_section_ = true;
                // This count only sets how many tuples each later attribute holds. It is not
                // compared with the number of points or cells here.
                tuples_ = s_.count(cell_section_ ? "the number of cells with data" : "the number of points with data");
            } else if (iequals(kw, "FIELD")) {
                read_field(in_section_ ? &grid : nullptr);
            } else if (!in_section_ || !read_attribute(kw, grid)) {
                s_.fail("unknown legacy VTK keyword \"" + std::string(kw) + "\"");
            }
        }
        if (!have_dataset) s_.fail("missing DATASET");
        if (!have_points) s_.fail("missing POINTS");
        // CELLS and CELL_TYPES must come as a pair; a file with neither is a point cloud and gets
        // empty cell arrays below.
        if (have_cells != have_types) s_.fail(have_cells ? "missing CELL_TYPES" : "missing CELLS");
        if (!have_cells) {
            grid.connectivity = ArrayU64::uninit({0});
            grid.offsets = ArrayU64::uninit({0});
            grid.types = ArrayU64::uninit({0});
        }
        // Only polyhedra keep face streams in the connectivity.
        grid.streams_in_connectivity = false;
        // Legacy files put each polyhedron's face stream in its connectivity slice, so the flag is
        // set when any cell has type 42.
        for (std::size_t j = 0; j < grid.types.size(); ++j)
            grid.streams_in_connectivity |= grid.types[j] == kVtkPolyhedron;
        return mesh_from_vtk(std::move(grid));
    }

private:
    ScalarType type_token(std::string_view what) {
        std::string tok = s_.word();
        auto t = scalar_from_legacy_name(tok);
        if (!t) s_.fail("unknown data type \"" + tok + "\" for " + std::string(what));
        // In binary files the values start on the line after the type word.
        if (binary_) s_.end_of_header_line();
        return *t;
    }

    ArrayF64 read_f64(std::uint64_t n, ScalarType t, std::string_view what) {
        ArrayF64 out;
        if (binary_) {
            s_.check_room(n, scalar_size(t), what);
            // A call with no data only checks the type, so an integer type fails before any budget
            // is charged or memory allocated.
            convert_to_f64(nullptr, 0, t, true, nullptr, what);  // refuses an integer type
            charge(n, what);
            out = ArrayF64::uninit({n});
            double* dst = out.data_mut();
            s_.values(n, scalar_size(t), what, [&](const unsigned char* p, std::size_t k, std::size_t first) {
                convert_to_f64(p, k, t, true, dst + first, what);
            });
            return out;
        }
        // ASCII points accept only float and double names; other types are sent to the same check
        // so they fail with its message.
        if (t != ScalarType::Float32 && t != ScalarType::Float64)
            convert_to_f64(nullptr, 0, t, true, nullptr, what);  // refuses the type
        s_.check_ascii_room(n, what);
        charge(n, what);
        out = ArrayF64::uninit({n});
        for (double& v : out.values_mut()) {
            std::string_view tok = s_.token();
            if (!parse_f64(tok, v))
                s_.fail(tok.empty() ? "truncated " + std::string(what) + " data"
                                    : "invalid number \"" + std::string(tok) + "\" in " + std::string(what));
            // Rounding through float makes ASCII float points hold the same values as binary
            // Float32 ones, for example 0.1 becoming 0.100000001490116.
            if (t == ScalarType::Float32) v = static_cast<float>(v);
        }
        return out;
    }

    // Out is either std::vector or ArrayU64; the resize overloads below size each kind and return
    // where to write.
    template <class Out = std::vector<std::uint64_t>>
    Out read_u64(std::uint64_t n, ScalarType t, std::string_view what) {
        Out out;
        std::uint64_t* dst;
        if (binary_) {
            s_.check_room(n, scalar_size(t), what);
            convert_to_u64(nullptr, 0, t, true, nullptr, what);  // refuses a float type
            charge(n, what);
            dst = resize(out, n);
            s_.values(n, scalar_size(t), what, [&](const unsigned char* p, std::size_t k, std::size_t first) {
                convert_to_u64(p, k, t, true, dst + first, what, first);
            });
            return out;
        }
        // In ASCII the declared type is not used: every token is parsed as an unsigned 64-bit
        // decimal, so a negative id fails.
        s_.check_ascii_room(n, what);
        charge(n, what);
        dst = resize(out, n);
        for (std::uint64_t i = 0; i < n; ++i) {
            std::string_view tok = s_.token();
            auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), dst[i]);
            if (tok.empty() || ec != std::errc() || p != tok.data() + tok.size())
                s_.fail(tok.empty() ? "truncated " + std::string(what) + " data"
                                    : "expected a non-negative integer in " + std::string(what) + ", got \"" +
                                          std::string(tok) + "\"");
        }
        return out;
    }

    static std::uint64_t* resize(std::vector<std::uint64_t>& v, std::size_t n) {
        v.resize(n);
        return v.data();
    }
    static std::uint64_t* resize(ArrayU64& a, std::size_t n) {
        a = ArrayU64::uninit({n});
        return a.data_mut();
    }

    // a and b are the two counts of the CELLS line. In the OFFSETS form a counts offsets, one more
    // than the cells, and b is the connectivity size. In the older form a counts cells and b the
    // whole list, point counts included.
    void read_cells(VtkGrid& grid) {
        std::uint64_t a = s_.count("the number of cells");
        std::uint64_t b = s_.count("the size of the cell list");
        if (iequals(s_.peek(), "OFFSETS")) {
            s_.token();
            ScalarType ot = type_token("offsets");
            // Kept compact while the connectivity is read.
            CellColumn offsets = read_u64<ArrayU64>(a, ot, "offsets");
            if (!iequals(s_.token(), "CONNECTIVITY")) s_.fail("expected CONNECTIVITY after OFFSETS");
            ScalarType ct = type_token("connectivity");
            grid.connectivity = read_u64<ArrayU64>(b, ct, "connectivity");
            if (offsets.empty()) {
                if (b != 0) s_.fail("the cell offsets are empty but the connectivity is not");
                grid.offsets = ArrayU64::uninit({0});
                return;
            }
            // For example, two triangles come as OFFSETS 0 3 6 with b = 6: the first offset must
            // be 0 and the last must equal b. Dropping the leading 0 leaves the end offsets 3 and
            // 6 that VtkGrid expects.
            if (offsets[0] != 0) s_.fail("the cell offsets do not start at 0");
            if (offsets.back() != b) s_.fail("the last cell offset does not match the connectivity size");
            offsets.drop_first();
            grid.offsets = std::move(offsets);
            return;
        }
        // Older form: for each cell its point count, then its points.
        if (binary_) s_.end_of_header_line();
        std::vector<std::uint64_t> raw = read_u64(b, ScalarType::Int32, "cells");
        if (a > raw.size()) s_.fail("the cell list is shorter than its " + std::to_string(a) + " cells");
        // Each cell contributes one count word, so the connectivity size is the list size less a.
        // The check above already ensures raw.size() >= a.
        grid.connectivity = ArrayU64::uninit({raw.size() >= a ? raw.size() - a : 0});
        std::uint64_t* conn = grid.connectivity.data_mut();
        ArrayU64 offsets = ArrayU64::uninit({a});
        // With no cells the loop never runs, so ends is never used.
        std::uint64_t* ends = a ? offsets.data_mut() : nullptr;
        std::size_t pos = 0, filled = 0;
        for (std::uint64_t j = 0; j < a; ++j) {
            if (pos >= raw.size()) s_.fail("the cell list is shorter than its " + std::to_string(a) + " cells");
            std::uint64_t len = raw[pos++];
            // Every later cell still needs its count.
            if (len > raw.size() - pos - (a - j - 1)) s_.fail("cell " + std::to_string(j) + " overruns the cell list");
            for (std::uint64_t k = 0; k < len; ++k) conn[filled++] = raw[pos++];
            ends[j] = filled;
        }
        // Words left after the last cell mean the counts and the list size disagree.
        if (pos != raw.size()) s_.fail("the cell list is longer than its " + std::to_string(a) + " cells");
        grid.offsets = std::move(offsets);
    }

    void skip_metadata() {
        // Runs from the line after the keyword up to the first blank line.
        if (s_.eof()) return;
        // The first line read is the rest of the keyword's own line.
        s_.line();
        for (;;) {
            // Metadata running to the end of the file ends quietly, without an error.
            if (s_.eof()) return;
            std::string_view l = s_.line();
            bool blank = true;
            for (char c : l) blank = blank && is_space(c);
            if (blank) return;
        }
    }

    // A FIELD block: its numeric arrays go to `grid` as the section's data when given, else are
    // read past.
    void read_field(VtkGrid* grid) {
        // The field's own name is not used; each array keeps its own name.
        s_.token();  // name
        std::uint64_t arrays = s_.count("the number of field arrays");
        for (std::uint64_t i = 0; i < arrays; ++i) {
            std::string_view raw_name = s_.token();
            if (raw_name.empty()) s_.fail("truncated field data");
            // The placeholder has no counts or values after it.
            if (raw_name == "NULL_ARRAY") continue;  // a placeholder with nothing after it
            std::string name = decode_name(raw_name);
            std::uint64_t comps = s_.count("the number of components");
            std::uint64_t tuples = s_.count("the number of tuples");
            // The array's type token comes last in its header; read_values reads the values after
            // it.
            read_values(grid, name, s_.word(), tuples, comps);
        }
    }

    // One attribute of a POINT_DATA or CELL_DATA section; false for an unknown keyword.
    bool read_attribute(std::string_view kw, VtkGrid& grid) {
        // Every attribute's values go to the grid; only LOOKUP_TABLE passes nullptr so that its
        // values are read past.
        VtkGrid* into = &grid;
        auto name = [&] {
            std::string_view tok = s_.token();
            if (tok.empty()) s_.fail("truncated attribute header");
            return decode_name(tok);
        };
        if (iequals(kw, "SCALARS")) {
            std::string n = name();
            std::string type = s_.word();
            std::string next = s_.word();
            std::uint64_t comps = 1;
            // The component count between the type and LOOKUP_TABLE is optional, as in "SCALARS t
            // float 3 LOOKUP_TABLE default"; it defaults to 1, and 0 is rejected.
            if (!iequals(next, "LOOKUP_TABLE")) {
                auto [p, ec] = std::from_chars(next.data(), next.data() + next.size(), comps);
                if (next.empty() || ec != std::errc() || p != next.data() + next.size() || comps == 0)
                    s_.fail("invalid number of components \"" + next + "\" of the scalars " + n);
                next = s_.word();
            }
            if (!iequals(next, "LOOKUP_TABLE")) s_.fail("the scalars " + n + " name no LOOKUP_TABLE");
            s_.token();  // the table's name
            read_values(into, n, type, tuples_, comps);
        } else if (iequals(kw, "COLOR_SCALARS")) {
            std::string n = name();
            std::uint64_t comps = s_.count("the number of color components");
            // Color values are unsigned bytes in binary files and floats in ASCII ones.
            read_values(into, n, binary_ ? "unsigned_char" : "float", tuples_, comps);
        } else if (iequals(kw, "LOOKUP_TABLE")) {
            s_.token();
            std::uint64_t size = s_.count("the size of a lookup table");
            // A lookup table holds four values per entry and is always read past.
            read_values(nullptr, "lookup table", binary_ ? "unsigned_char" : "float", size, 4);
        } else if (iequals(kw, "VECTORS") || iequals(kw, "NORMALS")) {
            std::string n = name();
            read_values(into, n, s_.word(), tuples_, 3);
        } else if (iequals(kw, "TEXTURE_COORDINATES")) {
            std::string n = name();
            std::uint64_t dim = s_.count("the dimension of texture coordinates");
            read_values(into, n, s_.word(), tuples_, dim);
        } else if (iequals(kw, "TENSORS") || iequals(kw, "TENSORS6")) {
            std::string n = name();
            // TENSORS holds nine components per tuple, TENSORS6 six.
            read_values(into, n, s_.word(), tuples_, iequals(kw, "TENSORS") ? 9 : 6);
        } else if (iequals(kw, "GLOBAL_IDS") || iequals(kw, "PEDIGREE_IDS") || iequals(kw, "EDGE_FLAGS")) {
            std::string n = name();
            read_values(into, n, s_.word(), tuples_, 1);
        } else {
            return false;
        }
        return true;
    }

    // The values of one array, from the end of its header on, followed by optional metadata.
    // Numeric arrays go to `grid` as the section's data when given; strings, bits and variants
    // are read past.
    void read_values(VtkGrid* grid, std::string_view name, const std::string& type_tok, std::uint64_t tuples,
                     std::uint64_t comps) {
        // Guards the tuples * comps product below; with comps == 0 the array is empty.
        if (comps && tuples > SIZE_MAX / comps) s_.fail("the array " + std::string(name) + " is too large");
        const std::uint64_t n = tuples * comps;
        std::string what = (cell_section_ ? "cell-data \"" : "point-data \"") + std::string(name) + "\"";
        // The lowercase copy is only used to spot string, bit and variant arrays; numeric types
        // are looked up from the token as written.
        std::string lower(type_tok);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "string" || lower == "utf8_string") {
            s_.end_of_header_line();
            // ASCII strings take one line each, after the header line.
            if (binary_)
                skip_binary_strings(n);
            else
                for (std::uint64_t i = 0; i < n; ++i) s_.line();
        } else if (lower == "bit") {
            if (binary_) {
                s_.end_of_header_line();
                // Bits are packed eight per byte, rounded up: 10 bits take 2 bytes.
                s_.skip(n / 8 + (n % 8 != 0), 1, what);
            } else {
                skip_tokens(n, what);
            }
        } else if (lower == "variant") {
            if (n > SIZE_MAX / 2) s_.fail("the array " + std::string(name) + " is too large");
            // Variants are read past as two tokens per value in either format.
            skip_tokens(2 * n, what);
        } else {
            auto t = scalar_from_legacy_name(type_tok);
            if (!t) s_.fail("unknown data type \"" + std::string(type_tok) + "\" for " + what);
            if (binary_) {
                s_.end_of_header_line();
                read_binary_cell_array(grid, name, comps, *t, n, what);
            } else {
                s_.check_ascii_room(n, what);
                // Arrays that are only read past are checked for truncation but neither charged
                // nor stored.
                if (grid) charge(n, what);
                std::vector<unsigned char> values;
                values.reserve(grid ? n * scalar_size(*t) : 0);
                for (std::uint64_t i = 0; i < n; ++i) {
                    std::string_view tok = s_.token();
                    if (tok.empty()) s_.fail("truncated " + what + " data");
                    if (grid) append_ascii_value(tok, *t, values, what);
                }
                // ASCII values were appended in the machine's own byte order, so the flag tells
                // the taker whether that order is big-endian.
                if (grid)
                    take_cell_array(*grid, std::string(name), comps, tuples_, *t, values.data(), n,
                                    std::endian::native == std::endian::big, side());
            }
        }
        // Optional per-array metadata follows the values.
        if (iequals(s_.peek(), "METADATA")) {
            s_.token();
            skip_metadata();
        }
    }

    // Binary values straight into the cell data, or read past.
    void read_binary_cell_array(VtkGrid* grid, std::string_view name, std::uint64_t comps, ScalarType t,
                                std::uint64_t n, const std::string& what) {
        const std::size_t size = scalar_size(t);
        // Arrays with no grid to go to are seeked past without being converted.
        if (!grid) return s_.skip(n, size, what);
        s_.check_room(n, size, what);
        charge(n, what);
        // The reader takes the binary values piece by piece as the window yields them; finish runs
        // once all n values have been put.
        CellArrayReader reader(*grid, std::string(name), comps, tuples_, t, n, side());
        s_.values(n, size, what, [&](const unsigned char* p, std::size_t k, std::size_t) { reader.put(p, k, true); });
        reader.finish();
    }

    void skip_tokens(std::uint64_t n, std::string_view what) {
        s_.check_ascii_room(n, what);
        for (std::uint64_t i = 0; i < n; ++i)
            if (s_.token().empty()) s_.fail("truncated " + std::string(what) + " data");
    }

    // Each string is its length (1, 2, 4 or 8 big-endian bytes, the top two bits of the first
    // telling which) and its bytes.
    void skip_binary_strings(std::uint64_t n) {
        // For example, a first byte of 0xC5 gives kind 3 and length 5 with no extra bytes. A first
        // byte of 0x81 followed by 0x00 gives kind 2, a six-bit start of 1 and a length of 256.
        for (std::uint64_t i = 0; i < n; ++i) {
            unsigned char first = s_.take(1, "string")[0];
            unsigned kind = first >> 6;
            std::uint64_t len = first & 0x3f;
            std::size_t extra = kind == 3 ? 0 : kind == 2 ? 1 : kind == 1 ? 3 : 7;
            const unsigned char* q = s_.take(extra, "string");
            for (std::size_t k = 0; k < extra; ++k) len = (len << 8) | q[k];
            s_.skip(len, 1, "string");
        }
    }

    // Names are written with %XX for bytes that would break the token.
    // Names become Python strings, so they must be UTF-8 once their %XX escapes are undone.
    std::string decode_name(std::string_view tok) {
        std::string out;
        for (std::size_t i = 0; i < tok.size(); ++i) {
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            // A '%' not followed by two hex digits is kept as written, so "a%2" stays "a%2" while
            // "my%20field" becomes "my field".
            if (tok[i] == '%' && i + 2 < tok.size() && hex(tok[i + 1]) >= 0 && hex(tok[i + 2]) >= 0) {
                out += static_cast<char>(hex(tok[i + 1]) * 16 + hex(tok[i + 2]));
                i += 2;
            } else {
                out += tok[i];
            }
        }
        // Escapes such as %FF can yield bytes that are not UTF-8, so the check runs on the decoded
        // name.
        if (first_invalid_utf8(out) != out.size()) s_.fail("the array name is not valid UTF-8");
        return out;
    }

    DataSide side() const { return cell_section_ ? DataSide::Cells : DataSide::Points; }

    // The budget counts values rather than bytes, so a file's arrays together are held to one
    // limit.
    void charge(std::uint64_t n, std::string_view what) { budget_.charge(n, "the " + std::string(what) + " data"); }

    Scanner s_;
    ReadBudget& budget_;
    // Set once from the format word; it decides whether every array is read as binary or as
    // tokens.
    bool binary_ = false;
    // Sections stay open until the next POINT_DATA or CELL_DATA; nothing closes them.
    bool in_section_ = false, cell_section_ = false;
    std::uint64_t tuples_ = 0;  // of the current POINT_DATA or CELL_DATA section
};

}  // namespace

UMeshBase read_vtk_legacy(std::string_view text) {
    // The source reads from the caller's text, which must outlive the read.
    MemorySource mem(text);
    return read_vtk_legacy(mem);
}

UMeshBase read_vtk_legacy(ByteSource& source, std::size_t window) {
    InputStream in(source, 0, window);
    // A fresh budget per call holds each file to its own limit.
    ReadBudget budget;
    return LegacyReader(in, budget).read();
}

}  // namespace zentrel::io
