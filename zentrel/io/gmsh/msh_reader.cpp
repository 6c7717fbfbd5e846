/*
 * Reads a Gmsh MSH file, version 4.1 or 2.2, ASCII or binary, from a byte source into a UMeshBase.
 * Reader::run reads $MeshFormat through read_format, then gives each later section by name to a
 * member that decodes it straight into per-type connectivity and family arrays, node coordinates
 * and tags, physical names, entity-to-physical maps and data views; it skips sections it does not
 * know. After the last section, build turns node tags into node indices and adds blocks, groups
 * and element and node fields. The free functions that read node and element blocks serve both
 * Reader and section_at, all through a Cursor whose Format sets field widths and byte swapping.
 */
#include "zentrel/io/gmsh/msh_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "zentrel/element_traits/cell_table.hpp"
#include "zentrel/io/gmsh/msh_cells.hpp"
#include "zentrel/io/read_limit.hpp"
#include "zentrel/io/text_position.hpp"

namespace zentrel::io {

namespace msh {

namespace {

// " at line L column C" of an offset in a source: its lines are counted again from the start,
// which only a failure pays for.
std::string position_in(ByteSource& src, std::uint64_t at) {
    // Bytes held in memory are handed to text_position whole; other sources are scanned below, a
    // chunk at a time.
    if (const char* d = src.direct()) return text_position({d, static_cast<std::size_t>(src.size())}, at);
    // An offset past the end counts every line of the source.
    at = std::min(at, src.size());
    std::uint64_t line = 1, line_start = 0;
    std::vector<char> buf(std::size_t{1} << 16);
    for (std::uint64_t off = 0; off < at;) {
        const std::size_t n =
            src.read_at(off, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), at - off)));
        // A read that returns nothing stops the scan, so a short source cannot loop forever.
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i)
            if (buf[i] == '\n') ++line, line_start = off + i + 1;
        off += n;
    }
    // Columns count from 1: with `at` 10 and the last line break at offset 4, line_start is 5 and
    // the column is 6.
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

}  // namespace

void Cursor::fail_at(const std::string& what, std::uint64_t at) const {
    std::string where = at == npos ? "" : f_.binary ? " at byte " + std::to_string(at) : position_in(*src_, at);
    throw Error("MSH file, " + (section_.empty() ? std::string("header") : "$" + section_) + where + ": " + what);
}

namespace {

constexpr std::uint64_t npos = Cursor::npos;

// After a section's name: its binary data starts past the one line break.
void start_binary(Cursor& c) {
    // Takes only "\r\n" or "\n". skip_space would also swallow binary bytes that happen to look
    // like whitespace.
    std::string_view w = c.window(2);
    std::size_t p = 0;
    if (p < w.size() && w[p] == '\r') ++p;
    if (p < w.size() && w[p] == '\n') ++p;
    c.advance(p);
}

// A string on one line between double quotes, with no escapes: the first quote after the opening
// one ends it. Returns the text between the quotes.
std::string quoted(Cursor& c, const char* what) {
    c.skip_space();
    if (c.peek() != '"') c.fail(std::string("expected ") + what + " in double quotes");
    for (std::size_t want = 256;;) {
        std::string_view w = c.window(want);
        const std::size_t e = w.find_first_of("\"\n", 1);
        // Neither a quote nor a line break yet, and the window was full: look further. A window
        // shorter than asked means the file has ended.
        if (e == std::string_view::npos && w.size() >= want) {
            want = 2 * w.size();
            continue;
        }
        // A line break, or the end of the file, before the closing quote fails.
        if (e == std::string_view::npos || w[e] != '"')
            c.fail(std::string("the quoted ") + what + " does not end on its line");
        std::string s(w.substr(1, e - 1));
        c.advance(e + 1);
        return s;
    }
}

// Node or element tags -> their index in file order: a direct table where the tags are dense
// enough, else sorted pairs searched by bisection.
class TagIndex {
public:
    // Picks one of three forms. Identity when the tags are exactly 1..n in order. Dense when the
    // largest tag is at most 4n + 1024: for 1000 tags up to 5024, a table of 5025 entries. Sorted
    // pairs otherwise. `duplicate` is called for each tag seen again; the identity form cannot
    // hold one.
    TagIndex(std::span<const std::uint64_t> tags, const std::function<void(std::uint64_t)>& duplicate) {
        const std::size_t n = tags.size();
        identity_ = true;
        std::uint64_t max = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // No tags at all is also identity, so find returns kNone for every tag.
            identity_ = identity_ && tags[i] == i + 1;
            max = std::max(max, tags[i]);
        }
        size_ = n;
        if (identity_) return;
        if (max <= 4 * static_cast<std::uint64_t>(n) + 1024) {
            dense_.assign(max + 1, kNone);
            for (std::size_t i = 0; i < n; ++i) {
                // If `duplicate` returns, the later index replaces the earlier one.
                if (dense_[tags[i]] != kNone) duplicate(tags[i]);
                dense_[tags[i]] = i;
            }
            return;
        }
        // Pairs sort by tag and then by index, which puts repeated tags next to each other.
        sorted_.resize(n);
        for (std::size_t i = 0; i < n; ++i) sorted_[i] = {tags[i], i};
        std::sort(sorted_.begin(), sorted_.end());
        for (std::size_t i = 1; i < n; ++i)
            if (sorted_[i].first == sorted_[i - 1].first) duplicate(sorted_[i].first);
    }
    bool identity() const { return identity_; }
    // The index of a tag, or kNone.
    std::uint64_t find(std::uint64_t tag) const {
        // Tag 0 and tags above n have no index.
        if (identity_) return tag >= 1 && tag <= size_ ? tag - 1 : kNone;
        // Dense form: a tag past the table has no index.
        if (!dense_.empty() || sorted_.empty()) return tag < dense_.size() ? dense_[tag] : kNone;
        // The search key {tag, 0} lands on the first pair of that tag.
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::pair<std::uint64_t, std::uint64_t>{tag, 0});
        return it != sorted_.end() && it->first == tag ? it->second : kNone;
    }
    // The largest uint64, which no index reaches.
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

private:
    bool identity_ = false;
    std::size_t size_ = 0;
    std::vector<std::uint64_t> dense_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted_;
};

// The elements of one of our types, in file order, decoded straight into the mesh's arrays.
struct TypeElements {
    ArrayU64 conn;  // node tags, mapped to node indices in place at the end; our node order
    // One value a row: the block's entity tag in 4.1, the elementary tag in 2.2.
    ArrayU64 families;
    std::vector<std::uint64_t> tags;  // only once the tags are not 1..n in file order
    // The number of rows, counted on families, which holds one value a row.
    std::size_t rows() const { return families.size(); }
};

// One $ElementData or $NodeData section. name is its first string tag, step and components are its
// first two integer tags, and tags[i] owns values[i * components .. (i + 1) * components).
struct View {
    std::string name;
    std::int64_t step = 0;
    std::size_t components = 1;
    std::vector<std::uint64_t> tags;
    std::vector<double> values;
    std::uint64_t at = 0;  // section offset, for messages
};

using DimTag = std::pair<int, std::int64_t>;

// Rows decoded at once: their tags are looked at before they are kept (most files have no
// use for them).
constexpr std::uint64_t kRowsAtOnce = 4096;

// Holds what the sections decode until build assembles the mesh; run is meant to be called once
// for each Reader.
class Reader {
public:
    // The cursor starts at offset 0 with the default Format until run has read the real one.
    Reader(ByteSource& source, std::size_t window) : c_(source, 0, Format{}, "", window) {}

    UMeshBase run(const std::function<void()>& release) {
        // The cursor is given the format at once, so every later field is read with the file's
        // widths and byte order.
        f_ = read_format(c_);
        c_.set_format(f_);
        for (;;) {
            // Cleared before each section name, so a failure between sections names the header.
            c_.set_section("");
            c_.skip_space();
            // Whitespace up to the end of the file ends the loop; a file that holds only
            // $MeshFormat gives an empty mesh.
            if (c_.remaining() == 0) break;
            const std::uint64_t at = c_.pos();
            std::string_view tok = c_.token("a section");
            // A lone "$" or any token that does not start with "$" fails here.
            if (tok.size() < 2 || tok[0] != '$') c_.fail_at("expected a section such as $Nodes", at);
            std::string name(tok.substr(1));
            c_.set_section(name);
            // $Entities is decoded only in 4.1, and 2.2 files skip it like any unknown section.
            // $Nodes and $Elements may each appear once. A stray $End... fails, and partitioned
            // meshes are refused.
            if (name == "PhysicalNames")
                physical_names();
            else if (name == "Entities" && f_.version == 41)
                entities();
            else if (name == "Nodes")
                once(seen_nodes_, at), f_.version == 41 ? nodes41() : nodes22();
            else if (name == "Elements")
                once(seen_elements_, at), f_.version == 41 ? elements41() : elements22();
            else if (name == "ElementData")
                data_view(element_views_);
            else if (name == "NodeData")
                data_view(node_views_);
            else if (name == "ZentraSpaceDimension")
                space_dimension();
            else if (name == "PartitionedEntities")
                c_.fail_at("partitioned meshes are not supported", at);
            else if (name.starts_with("End"))
                c_.fail_at("$" + name + " without its section", at);
            else
                skip_section(name);
        }
        // Everything is decoded: the file's bytes can go before the mesh's arrays are finished.
        if (release) release();
        // Only now are node tags turned into indices, since $Elements may come before $Nodes.
        return build();
    }

private:
    // Marks a section as read and fails on a second copy of it, at the offset of the second one.
    void once(bool& seen, std::uint64_t at) {
        if (seen) c_.fail_at("a second $" + c_.section() + " section", at);
        seen = true;
    }

    // Moves past "$End<name>", taken only as a whole token: whitespace, or the file's edge, must
    // be on both sides of it. So "$EndFooBar" does not end a section named Foo.
    void skip_section(const std::string& name) {
        const std::string end = "$End" + name;
        const std::uint64_t start = c_.pos();
        // The byte before the window: the section's name ends right before the first one.
        bool space_before = false;
        // The window stays this size; the match loop below looks at every place the marker occurs
        // in it.
        for (std::size_t want = std::max<std::size_t>(4096, 4 * end.size());;) {
            std::string_view w = c_.window(want);
            const bool all = w.size() < want;
            for (std::size_t p = w.find(end); p != std::string_view::npos; p = w.find(end, p + 1)) {
                // A match that reaches the end of the window cannot be checked yet, since the byte
                // after it is not loaded; the next window will see it again.
                if (p + end.size() >= w.size() && !all) break;  // the byte after it is not here yet
                // At the start of the window the byte before it is the one saved from the last
                // window.
                const bool starts = p == 0 ? space_before : Cursor::is_space(w[p - 1]);
                // Ending exactly at the end of the window only happens once the file has no more
                // bytes.
                const bool ends = p + end.size() == w.size() || Cursor::is_space(w[p + end.size()]);
                if (starts && ends) {
                    c_.advance(p);
                    c_.expect_end(name);
                    return;
                }
            }
            // Reached only once no more of the file is left to load.
            if (all) c_.fail_at("the file ends without " + end, start);
            // Keep what could still begin a match.
            const std::size_t keep = end.size() + 1, step = w.size() - keep;
            // Saved before advancing, as the byte just before the next window.
            space_before = Cursor::is_space(w[step - 1]);
            c_.advance(step);
        }
    }

    void physical_names() {
        // Read as text in both ASCII and binary files. The bound allows at least 6 bytes a name.
        std::uint64_t n = c_.ascii_u64("the number of physical names");
        if (n > c_.remaining() / 6) c_.fail("the section declares " + std::to_string(n) + " names, more than it holds");
        for (std::uint64_t i = 0; i < n; ++i) {
            std::int64_t dim = c_.ascii_i64("a physical dimension");
            if (dim < 0 || dim > 3) c_.fail("the physical dimension " + std::to_string(dim) + " is not 0 to 3");
            std::int64_t tag = c_.ascii_i64("a physical tag");
            std::string name = quoted(c_, "physical name");
            // A later name for the same dimension and tag replaces the earlier one; the cursor
            // offset is kept with the name.
            names_[{static_cast<int>(dim), tag}] = {name, c_.pos()};
        }
        c_.expect_end("PhysicalNames");
    }

    // A count that each item needs at least `bytes` bytes for (binary) or `tokens` tokens.
    std::uint64_t count(const char* what, std::size_t bytes, std::size_t tokens) {
        // Binary bytes that look like whitespace are data: only text skips it.
        if (!f_.binary) c_.skip_space();
        const std::uint64_t at = c_.pos();
        // A size field: 8 or 4 bytes in binary 4.1, a token in text.
        std::uint64_t n = c_.size_field(what);
        // Text counts each token as at least 2 bytes, a character and a separator: 100 bytes left
        // with 4 tokens an item gives room for 12 items.
        std::uint64_t room = f_.binary ? c_.remaining() / std::max<std::size_t>(bytes, 1)
                                       : c_.remaining() / (2 * std::max<std::size_t>(tokens, 1));
        if (n > room)
            c_.fail_at(std::string("the ") + what + " " + std::to_string(n) + " is more than the data holds", at);
        return n;
    }

    // Four counts, for dimensions 0 to 3, then the entities of each dimension in turn. Each has a
    // tag, 3 bounds for a point and 6 otherwise, its physical tags, and bounding entities when its
    // dimension is above 0. Only the physical tags of each (dimension, tag) are kept.
    void entities() {
        start_if_binary();
        std::uint64_t num[4];
        const std::size_t sz = f_.size_bytes;
        // In binary each entity needs at least a tag, 3 doubles and a count; in text at least 5
        // tokens.
        for (int d = 0; d < 4; ++d) num[d] = count("number of entities", 4 + 24 + sz, 5);
        for (int d = 0; d < 4; ++d)
            for (std::uint64_t i = 0; i < num[d]; ++i) {
                std::int64_t tag = c_.int_field("an entity tag");
                // Bounds are read only to move past them.
                for (int k = 0; k < (d == 0 ? 3 : 6); ++k) c_.real_field("an entity's bounds");
                std::uint64_t np = count("number of physical tags", 4, 1);
                // Every entity gets an entry, with or without physical tags; an entity listed
                // twice adds its tags to the first one's.
                std::vector<std::int64_t>& phys = entity_phys_[{d, tag}];
                for (std::uint64_t k = 0; k < np; ++k) phys.push_back(c_.int_field("a physical tag"));
                if (d > 0) {
                    std::uint64_t nb = count("number of bounding entities", 4, 1);
                    for (std::uint64_t k = 0; k < nb; ++k) c_.int_field("a bounding entity tag");
                }
            }
        c_.expect_end("Entities");
    }

    void start_if_binary() {
        if (f_.binary) start_binary(c_);
    }

    // The coordinates and tags of n nodes, filled by the blocks.
    void start_nodes(std::uint64_t n) {
        // Each node costs 4 values of the read budget, charged before any memory is taken.
        budget_.charge(4 * n, "the nodes");
        // Left uninitialized: the blocks fill rows in order, and nodes41 fails unless they fill
        // all n.
        xyz_ = ArrayF64::uninit({static_cast<std::size_t>(n), 3});
        node_tags_.resize(n);
    }

    void nodes41() {
        start_if_binary();
        const std::size_t sz = f_.size_bytes;
        // The header holds the block count, the node count, and the smallest and largest tags,
        // which are read and dropped.
        std::uint64_t blocks = count("number of node blocks", 12 + sz, 4);
        std::uint64_t n = count("number of nodes", sz + 24, 4);
        c_.size_field("the smallest node tag");
        c_.size_field("the largest node tag");
        start_nodes(n);
        std::uint64_t filled = 0;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            NodeBlock nb = read_node_header(c_);
            // Checked before reading the rows, so a block never writes past the n rows held.
            if (nb.count > n - filled)
                c_.fail_at("the node blocks hold more nodes than the section's " + std::to_string(n), nb.at);
            // Each block writes at the row its predecessors have filled up to.
            read_node_rows(c_, nb, node_tags_.data() + filled, xyz_.data_mut() + 3 * filled);
            filled += nb.count;
        }
        c_.skip_space();
        if (filled != n)
            c_.fail("the section declares " + std::to_string(n) + " nodes, its blocks hold " + std::to_string(filled));
        c_.expect_end("Nodes");
    }

    void nodes22() {
        // Binary 2.2 still gives its count as text on its own line: 4-byte tag and 3 doubles, 28
        // bytes a node, are checked with need once the binary data begins.
        std::uint64_t n = f_.binary ? c_.ascii_u64("the number of nodes") : count("number of nodes", 28, 4);
        if (f_.binary) {
            start_binary(c_);
            c_.need(n * 28, "the node list");
        }
        start_nodes(n);
        double* xyz = xyz_.data_mut();
        for (std::uint64_t i = 0; i < n; ++i) {
            std::int64_t tag = c_.int_field("a node tag");
            // Tag 0 and negative tags are refused.
            if (tag <= 0) c_.fail("the node tag " + std::to_string(tag) + " is not positive");
            node_tags_[i] = static_cast<std::uint64_t>(tag);
            for (int k = 0; k < 3; ++k) xyz[3 * i + k] = c_.real_field("a coordinate");
        }
        c_.expect_end("Nodes");
    }

    // As nodes41 for the header. Each block is read in batches of kRowsAtOnce rows straight into
    // its type's arrays. When $Nodes came first with tags 1..n, node tags become indices at once.
    void elements41() {
        start_if_binary();
        const std::size_t sz = f_.size_bytes;
        std::uint64_t blocks = count("number of element blocks", 12 + sz, 4);
        // An element needs at least its tag and one node, 2 size fields.
        std::uint64_t n = count("number of elements", 2 * sz, 2);
        c_.size_field("the smallest element tag");
        c_.size_field("the largest element tag");
        std::uint64_t total = 0;
        // One batch of element tags, reused for every batch.
        std::vector<std::uint64_t> tags(static_cast<std::size_t>(std::min(n, kRowsAtOnce)));
        // Decided once for the section: it needs $Nodes read before it, with tags 1..n.
        nodes_mapped_ = seen_nodes_ && nodes_identity();
        for (std::uint64_t b = 0; b < blocks; ++b) {
            const std::uint64_t at = c_.pos();
            ElementBlock eb = read_element_header(c_);
            if (eb.count > n - total)
                c_.fail_at("the element blocks hold more elements than the section's " + std::to_string(n), at);
            if (eb.entity < 0) c_.fail_at("the entity tag " + std::to_string(eb.entity) + " is negative", at);
            const std::size_t k = cell_row(eb.type).nodes;
            budget_.charge(eb.count * (k + 2), "the elements");
            // Only the blocks say their sizes, and files from Gmsh hold many small ones (one per
            // run of an entity): a type's arrays take what the section has left when it is first
            // met, pages the rows never reach costing nothing.
            TypeElements& te = type_elements(eb.type, n - total);
            total += eb.count;
            const std::uint64_t row0 = te.rows();
            // The rows are written in place by read_element_rows; every row gets the block's
            // entity tag as its family.
            std::uint64_t* nodes = te.conn.extend_uninit(eb.count);
            std::fill_n(te.families.extend_uninit(eb.count), eb.count, static_cast<std::uint64_t>(eb.entity));
            for (std::uint64_t done = 0; done < eb.count;) {
                const std::uint64_t m = std::min(eb.count - done, kRowsAtOnce);
                std::uint64_t* rows = nodes + done * k;
                read_element_rows(c_, eb, m, tags.data(), rows);
                // Records the run and, once tags stop being 1..n, keeps them.
                note_rows(eb.type, row0 + done, tags.data(), m);
                if (nodes_mapped_) {
                    // Node tags 1..n read before: their indices now, while the rows are in cache,
                    // the range checked (0 wraps round to above n).
                    const std::uint64_t nn = node_tags_.size();
                    bool bad = false;
                    for (std::size_t i = 0; i < m * k; ++i) {
                        rows[i] -= 1;
                        bad |= rows[i] >= nn;
                    }
                    // Sticky over all blocks: build looks for the bad entries only when this is
                    // set.
                    unmapped_ |= bad;
                }
                done += m;
            }
        }
        // Skipping whitespace first puts the failure position after the data.
        c_.skip_space();
        if (total != n)
            c_.fail("the section declares " + std::to_string(n) + " elements, its blocks hold " +
                    std::to_string(total));
        c_.expect_end("Elements");
    }

    // No nodes count as identity.
    bool nodes_identity() const {
        for (std::size_t i = 0; i < node_tags_.size(); ++i)
            if (node_tags_[i] != i + 1) return false;
        return true;
    }

    // A type's arrays, with room for `rows` more rows when it is first met.
    TypeElements& type_elements(ElementType t, std::uint64_t rows) {
        // by_type_ is indexed by code_of. A connectivity array not yet shaped 2-D marks a type met
        // for the first time.
        TypeElements& te = by_type_[code_of(t)];
        if (te.conn.ndim() != 2) {
            const std::size_t k = cell_row(t).nodes;
            te.conn = ArrayU64::uninit({0, k});
            te.families = ArrayU64::uninit({0});
            // Room reserved only the first time: elements left in a 4.1 section, or elements left
            // plus this one in 2.2.
            te.conn.reserve(static_cast<std::size_t>(rows) * k);
            te.families.reserve(static_cast<std::size_t>(rows));
        }
        return te;
    }

    // Rows of a type just decoded, with their tags: elements in file order are kept as runs of
    // one type (type, first row in its block, count), and the tags only once they are not 1..n.
    void note_rows(ElementType t, std::uint64_t row0, const std::uint64_t* tags, std::uint64_t count) {
        // Tags stay dense while each equals its place in the file: after 10 elements, tags 11 and
        // 12 keep it, 15 does not.
        const auto code = static_cast<std::uint8_t>(code_of(t));
        if (dense_) {
            std::uint64_t i = 0;
            while (i < count && tags[i] == num_elements_ + i + 1) ++i;
            // keep_tags fills in the tags of every earlier row, so the ones appended below follow
            // on at this type's row row0.
            if (i < count) keep_tags();
        }
        if (!dense_) by_type_[code].tags.insert(by_type_[code].tags.end(), tags, tags + count);
        num_elements_ += count;
        // A batch continues the last run when it has the same type and starts at the row that run
        // ends at; consecutive triangle blocks become one run.
        if (!runs_.empty() && runs_.back().type == code && runs_.back().row0 + runs_.back().count == row0)
            runs_.back().count += count;
        else
            runs_.push_back({code, row0, count});
    }

    // The tags of the elements so far, which were their places in the file.
    void keep_tags() {
        // From here on tags are kept per type. Every earlier element gets its place in the file,
        // counted across runs in file order.
        dense_ = false;
        std::uint64_t tag = 1;
        for (const Run& r : runs_) {
            std::vector<std::uint64_t>& tags = by_type_[r.type].tags;
            // A type's vector grows to the end of each of its runs in turn.
            tags.resize(r.row0 + r.count);
            for (std::uint64_t i = 0; i < r.count; ++i) tags[r.row0 + i] = tag++;
        }
    }

    // The tag of a type's row.
    std::uint64_t tag_of(std::uint8_t code, std::uint64_t row) const {
        // Dense tags are rebuilt as the number of elements in earlier runs plus the place in this
        // one. A row in no run gives 0.
        if (!dense_) return by_type_[code].tags[row];
        std::uint64_t before = 0;
        for (const Run& r : runs_) {
            if (r.type == code && row >= r.row0 && row < r.row0 + r.count) return before + row - r.row0 + 1;
            before += r.count;
        }
        return 0;
    }

    // Each element is a tag, a type, its tag count, those tags and its nodes. Binary files give
    // type, element count and tag count once in a header for a run of elements. An element tag
    // seen again must repeat its nodes: the copy only adds group membership.
    void elements22() {
        const std::uint64_t at0 = (c_.skip_space(), c_.pos());
        std::uint64_t n = c_.ascii_u64("the number of elements");
        // At least 12 bytes an element in binary, 8 in text.
        if (n > c_.remaining() / (f_.binary ? 12 : 8))
            c_.fail_at("the number of elements " + std::to_string(n) + " is more than the data holds", at0);
        if (f_.binary) start_binary(c_);
        // Element tag to (type code, row) of its first appearance.
        std::unordered_map<std::uint64_t, std::pair<std::uint8_t, std::uint64_t>> seen;
        seen.reserve(n);
        std::vector<std::uint64_t> nodes;
        std::uint64_t done = 0;
        std::int64_t type = 0, ntags = 0;
        std::uint64_t left_in_header = 0;
        while (done < n) {
            const std::uint64_t at = c_.pos();
            std::int64_t tag;
            if (f_.binary) {
                if (left_in_header == 0) {
                    type = c_.bin<std::int32_t>("an element header");
                    std::int32_t following = c_.bin<std::int32_t>("an element header");
                    ntags = c_.bin<std::int32_t>("an element header");
                    // A header with no elements, or a negative tag count, fails before anything is
                    // read under it.
                    if (following <= 0 || ntags < 0)
                        c_.fail_at("an element header with " + std::to_string(following) + " elements and " +
                                       std::to_string(ntags) + " tags",
                                   at);
                    left_in_header = static_cast<std::uint64_t>(following);
                }
                --left_in_header;
                tag = c_.bin<std::int32_t>("an element tag");
            } else {
                tag = c_.ascii_i64("an element tag");
                type = c_.ascii_i64("an element type");
                ntags = c_.ascii_i64("a number of tags");
                // At most 1000 tags in text, so a bad count fails at once instead of reading far
                // into the data.
                if (ntags < 0 || ntags > 1000) c_.fail_at("the number of tags " + std::to_string(ntags), at);
            }
            auto et = type_of_gmsh(type);
            if (!et) c_.fail_at(unsupported_gmsh_type(type), at);
            if (tag <= 0) c_.fail_at("the element tag " + std::to_string(tag) + " is not positive", at);
            std::int64_t phys = 0, elementary = 0;
            // The first tag is the physical group, the second the elementary entity; any others
            // are read and dropped.
            for (std::int64_t k = 0; k < ntags; ++k) {
                std::int64_t v = c_.int_field("an element's tag");
                if (k == 0) phys = v;
                if (k == 1) elementary = v;
            }
            if (elementary < 0) c_.fail_at("the elementary tag " + std::to_string(elementary) + " is negative", at);
            const std::size_t k = cell_row(*et).nodes;
            nodes.assign(k, 0);
            auto order = gmsh_order_of(*et);
            for (std::size_t i = 0; i < k; ++i) {
                std::int64_t v = c_.int_field("a node tag");
                if (v <= 0) c_.fail_at("the node tag " + std::to_string(v) + " is not positive", at);
                // Gmsh's node i goes to our position order[i].
                nodes[order.empty() ? i : order[i]] = static_cast<std::uint64_t>(v);
            }
            ++done;
            const int dim = static_cast<int>(to_uint(dimension_of(*et)));
            // Room for the elements left, this one included, in case this is the type's first
            // element.
            TypeElements& te = type_elements(*et, n - done + 1);
            auto [it, fresh] =
                seen.try_emplace(static_cast<std::uint64_t>(tag), static_cast<std::uint8_t>(code_of(*et)), te.rows());
            if (!fresh) {
                // Gmsh repeats an element once per further physical group it is in.
                TypeElements& first = by_type_[it->second.first];
                const std::uint64_t row = it->second.second;
                // The type is compared first, so the node comparison uses the same node count k
                // for both rows.
                if (it->second.first != code_of(*et) ||
                    !std::equal(nodes.begin(), nodes.end(), first.conn.data() + row * k))
                    c_.fail_at("the element tag " + std::to_string(tag) + " appears twice with other nodes", at);
                // Membership goes to the family of the first appearance, kept in families.
                if (phys != 0) members_.insert({dim, phys, first.families[row]});
                continue;
            }
            // Charged only for new elements, so repeats cost no budget.
            budget_.charge(k + 2, "the elements");
            const std::uint64_t row = te.rows();
            std::copy(nodes.begin(), nodes.end(), te.conn.extend_uninit(1));
            *te.families.extend_uninit(1) = static_cast<std::uint64_t>(elementary);
            const std::uint64_t t = static_cast<std::uint64_t>(tag);
            note_rows(*et, row, &t, 1);
            // Physical tag 0 means the element is in no group.
            if (phys != 0) members_.insert({dim, phys, static_cast<std::uint64_t>(elementary)});
        }
        c_.expect_end("Elements");
    }

    // Header: string tags (the first is the name), real tags (read and dropped), and integer tags
    // (step, components and count, default 0, 1 and 0; any more are dropped). The values follow,
    // as text or binary.
    void data_view(std::vector<View>& views) {
        View v;
        v.at = c_.pos();
        std::uint64_t ns = c_.ascii_u64("the number of string tags");
        for (std::uint64_t i = 0; i < ns; ++i) {
            std::string s = quoted(c_, "string tag");
            if (i == 0) v.name = s;
        }
        std::uint64_t nr = c_.ascii_u64("the number of real tags");
        for (std::uint64_t i = 0; i < nr; ++i) c_.ascii_f64("a real tag");
        std::uint64_t ni = c_.ascii_u64("the number of integer tags");
        std::int64_t ints[3] = {0, 1, 0};
        for (std::uint64_t i = 0; i < ni; ++i) {
            std::int64_t x = c_.ascii_i64("an integer tag");
            if (i < 3) ints[i] = x;
        }
        if (ns == 0) c_.fail_at("a data view without a name (string tag)", v.at);
        // Between 1 and 4096 components.
        if (ints[1] <= 0 || ints[1] > 4096)
            c_.fail_at("a data view of " + std::to_string(ints[1]) + " components", v.at);
        if (ints[2] < 0) c_.fail_at("a data view of " + std::to_string(ints[2]) + " entities", v.at);
        v.step = ints[0];
        v.components = static_cast<std::size_t>(ints[1]);
        const std::uint64_t n = static_cast<std::uint64_t>(ints[2]);
        // In binary an item is a 4-byte tag and 8 bytes for each component.
        const std::size_t item_bytes = 4 + 8 * v.components;
        if (f_.binary) {
            start_binary(c_);
            if (n > c_.remaining() / item_bytes)
                c_.fail("the data view declares " + std::to_string(n) + " values, more than the data holds");
        } else if (n > c_.remaining() / (2 * (v.components + 1))) {
            c_.fail("the data view declares " + std::to_string(n) + " values, more than the data holds");
        }
        budget_.charge(n * (v.components + 1), "a data view");
        v.tags.reserve(n);
        v.values.reserve(n * v.components);
        for (std::uint64_t i = 0; i < n; ++i) {
            // In text, a "$" before n items means the section holds fewer; the message says how
            // many it did hold.
            if (!f_.binary && (c_.skip_space(), c_.peek() == '$'))
                c_.fail("the view \"" + v.name + "\" declares " + std::to_string(n) +
                        (c_.section() == "NodeData" ? " nodes" : " elements") + ", the section holds " +
                        std::to_string(i));
            // Binary tags are 4 bytes wide whatever the file's size field.
            std::int64_t t = f_.binary ? c_.bin<std::int32_t>("a tag") : c_.ascii_i64("a tag");
            if (t <= 0) c_.fail("the tag " + std::to_string(t) + " is not positive");
            v.tags.push_back(static_cast<std::uint64_t>(t));
            for (std::size_t k = 0; k < v.components; ++k) v.values.push_back(c_.real_field("a value"));
        }
        // The same code reads both view sections, so the closing name is taken from the cursor.
        c_.expect_end(c_.section());
        views.push_back(std::move(v));
    }

    void space_dimension() {
        // A section of its own, read as text; build keeps the first 1 to 3 coordinates of each
        // node.
        std::uint64_t d = c_.ascii_u64("the space dimension");
        if (d < 1 || d > 3) c_.fail("the space dimension " + std::to_string(d) + " is not 1 to 3");
        space_dim_ = d;
        c_.expect_end("ZentraSpaceDimension");
    }

    // A group without a $PhysicalNames entry is named "dimension:tag", such as "2:7".
    std::string group_name(const DimTag& key) const {
        auto it = names_.find(key);
        return it != names_.end() ? it->second.first : std::to_string(key.first) + ":" + std::to_string(key.second);
    }

    // Maps node tags to indices, trims coordinates to the space dimension, and adds one block for
    // each type with elements. Groups, element fields and node fields follow in that order.
    // Failures here carry no position.
    UMeshBase build() {
        c_.set_section("Elements");
        const std::size_t n = node_tags_.size();
        // A node tag listed twice fails, with no position.
        TagIndex nodes(node_tags_, [&](std::uint64_t t) {
            c_.set_section("Nodes");
            c_.fail_at("the node tag " + std::to_string(t) + " is listed twice", npos);
        });
        ArrayF64 coords = std::move(xyz_);
        // No $Nodes section leaves an empty 0 x 3 array.
        if (coords.ndim() != 2) coords = ArrayF64::uninit({0, 3});
        // With space dimension 2, each row keeps x and y.
        if (space_dim_ != 3) {
            ArrayF64 fewer = ArrayF64::uninit({n, space_dim_});
            const double* src = coords.data();
            double* dst = fewer.data_mut();
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t k = 0; k < space_dim_; ++k) dst[i * space_dim_ + k] = src[3 * i + k];
            coords = std::move(fewer);
        }
        UMeshBase mesh(std::move(coords));

        // Copied now: the element fields and each block's tags depend on it.
        const bool dense_tags = dense_;

        // Dimension to group name to families (entity or elementary tags).
        std::map<int, std::map<std::string, std::set<std::uint64_t>>> groups;  // by dimension
        // 4.1: the entity tag of every entity in a physical group is a family of that group.
        for (const auto& [key, phys] : entity_phys_)
            for (std::int64_t p : phys)
                groups[key.first][group_name({key.first, p})].insert(static_cast<std::uint64_t>(key.second));
        // 2.2: the pairs gathered while reading elements.
        for (const auto& [dim, phys, fam] : members_) groups[dim][group_name({dim, phys})].insert(fam);
        // Blocks are added in kAllElementTypes order, and types with no rows are skipped.
        for (ElementType t : kAllElementTypes) {
            const auto code = static_cast<std::uint8_t>(code_of(t));
            TypeElements& te = by_type_[code];
            if (te.rows() == 0) continue;
            const std::size_t k = cell_row(t).nodes, m = te.rows();
            // Node tags become node indices in place.
            std::uint64_t* conn = te.conn.data_mut();
            // Fails with the element's tag and the node tag it named.
            auto missing = [&](std::size_t i, std::uint64_t tag) {
                c_.fail_at("the element " + std::to_string(tag_of(code, i / k)) + " names the node " +
                               std::to_string(tag) + ", which $Nodes does not list",
                           npos);
            };
            if (nodes_mapped_) {
                // Mapped as they were read: only a node out of range is looked for.
                if (unmapped_)
                    for (std::size_t i = 0; i < m * k; ++i)
                        if (conn[i] >= n) missing(i, conn[i] + 1);
            } else if (nodes.identity()) {
                // Tags 1..n: a subtraction, its range checked (0 wraps round to above n).
                bool bad = false;
                for (std::size_t i = 0; i < m * k; ++i) {
                    conn[i] -= 1;
                    bad |= conn[i] >= n;
                }
                if (bad)
                    for (std::size_t i = 0; i < m * k; ++i)
                        if (conn[i] >= n) missing(i, conn[i] + 1);
            } else {
                // Any other tags: looked up one at a time.
                for (std::size_t i = 0; i < m * k; ++i) {
                    const std::uint64_t idx = nodes.find(conn[i]);
                    if (idx == TagIndex::kNone) missing(i, conn[i]);
                    conn[i] = idx;
                }
            }
            ElementBlockBase block = ElementBlockBase::new_regular(t, std::move(te.conn), std::move(te.families));
            // Tags other than 1..n stay with the block as a field of doubles.
            if (!dense_tags) {
                ArrayF64 tags = ArrayF64::uninit({m});
                double* dst = tags.data_mut();
                for (std::size_t e = 0; e < m; ++e) dst[e] = static_cast<double>(te.tags[e]);
                block.fields["gmsh:element_tag"] = std::move(tags);
            }
            mesh.add_block(std::move(block));
        }
        add_groups(mesh, groups);
        add_element_fields(mesh, dense_tags);
        add_node_fields(mesh, nodes);
        return mesh;
    }

    // A group goes to the blocks of its dimension that hold an element of its families, or to
    // every block of its dimension when none does (so that no group is lost).
    void add_groups(UMeshBase& mesh, const std::map<int, std::map<std::string, std::set<std::uint64_t>>>& groups) {
        // Each block's distinct families: elements of one entity come in runs.
        std::map<ElementType, std::vector<std::uint64_t>> distinct;
        // Families within a block come in runs: a value equal to the last one pushed is skipped.
        for (auto& [t, b] : mesh.element_blocks) {
            std::vector<std::uint64_t>& d = distinct[t];
            // Runs can be short (Gmsh writes a block per run): made unique whenever they double.
            std::size_t unique = 32;
            auto compact = [&] {
                std::sort(d.begin(), d.end());
                d.erase(std::unique(d.begin(), d.end()), d.end());
                unique = std::max<std::size_t>(32, d.size());
            };
            for (std::uint64_t f : b.families.values())
                if (d.empty() || d.back() != f) {
                    d.push_back(f);
                    // Made sorted and unique once the list doubles: with unique at 32, at 64
                    // entries.
                    if (d.size() >= 2 * unique) compact();
                }
            // Leaves each list sorted and unique.
            compact();
        }
        for (const auto& [dim, by_name] : groups)
            for (const auto& [name, fams] : by_name) {
                std::vector<ElementBlockBase*> holders, all;
                for (auto& [t, b] : mesh.element_blocks) {
                    if (static_cast<int>(to_uint(dimension_of(t))) != dim) continue;
                    all.push_back(&b);
                    for (std::uint64_t f : distinct[t])
                        if (fams.count(f)) {
                            holders.push_back(&b);
                            break;
                        }
                }
                // A block gets the group's whole family set, not only its own families. A group
                // whose dimension has no block goes nowhere.
                for (ElementBlockBase* b : holders.empty() ? all : holders) b->groups[name] = fams;
            }
    }

    // Also finds element tags listed twice, which only sparse tags can be.
    void add_element_fields(UMeshBase& mesh, bool dense_tags) {
        // Dense tags cannot repeat, so with no views there is nothing to do.
        if (element_views_.empty() && dense_tags) return;
        std::vector<std::uint64_t> tags, row;
        std::vector<std::uint8_t> type;
        tags.reserve(num_elements_), row.reserve(num_elements_), type.reserve(num_elements_);
        for (const Run& r : runs_)
            for (std::uint64_t i = 0; i < r.count; ++i) {
                // Rows in file order: with dense tags the tag is the place in the file.
                tags.push_back(dense_tags ? tags.size() + 1 : by_type_[r.type].tags[r.row0 + i]);
                row.push_back(r.row0 + i);
                type.push_back(r.type);
            }
        c_.set_section("Elements");
        // The index found is a place in file order, which leads to the type and row stored beside
        // it.
        TagIndex index(tags, [&](std::uint64_t t) {
            c_.fail_at("the element tag " + std::to_string(t) + " is listed twice", npos);
        });
        c_.set_section("ElementData");
        each_step(element_views_, [&](const std::string& field, const View& v) {
            std::map<ElementType, ArrayF64> arrays;
            for (std::size_t i = 0; i < v.tags.size(); ++i) {
                std::uint64_t at = index.find(v.tags[i]);
                if (at == TagIndex::kNone)
                    c_.fail_at("the view \"" + v.name + "\" names the element " + std::to_string(v.tags[i]) +
                                   ", which $Elements does not list",
                               npos);
                // type holds the code, used as an index into kAllElementTypes.
                ElementType t = kAllElementTypes[type[at]];
                auto it = arrays.find(t);
                // Each block a view touches gets a NaN-filled array of all its rows, on its first
                // element.
                if (it == arrays.end()) it = arrays.emplace(t, unset_values(mesh.block(t).len(), v.components)).first;
                std::copy_n(v.values.data() + i * v.components, v.components,
                            it->second.data_mut() + row[at] * v.components);
            }
            // Blocks that the view does not touch get no field.
            for (auto& [t, a] : arrays) mesh.block_mut(t).fields[field] = std::move(a);
        });
    }

    // $NodeData views as node fields, and sparse node tags as the node field "gmsh:node_tag".
    void add_node_fields(UMeshBase& mesh, const TagIndex& nodes) {
        const std::size_t n = mesh.num_nodes();
        // Like the element tags, before the views: a view of that name is what the file says.
        if (!nodes.identity()) {
            ArrayF64 tags = ArrayF64::uninit({n});
            double* dst = tags.data_mut();
            // Node tags in file order, stored as doubles.
            for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<double>(node_tags_[i]);
            mesh.add_node_field("gmsh:node_tag", std::move(tags));
        }
        c_.set_section("NodeData");
        each_step(node_views_, [&](const std::string& field, const View& v) {
            // Every node, NaN where the view gives no value.
            ArrayF64 a = unset_values(n, v.components);
            double* dst = a.data_mut();
            for (std::size_t i = 0; i < v.tags.size(); ++i) {
                const std::uint64_t at = nodes.find(v.tags[i]);
                if (at == TagIndex::kNone)
                    c_.fail_at("the view \"" + v.name + "\" names the node " + std::to_string(v.tags[i]) +
                                   ", which $Nodes does not list",
                               npos);
                // A tag given twice keeps its later values.
                std::copy_n(v.values.data() + i * v.components, v.components, dst + at * v.components);
            }
            mesh.add_node_field(field, std::move(a));
        });
    }

    // Values a view leaves out are NaN; one component is a plain vector.
    static ArrayF64 unset_values(std::size_t rows, std::size_t components) {
        // One component gives a 1-D array of rows, more a 2-D array.
        return components == 1 ? ArrayF64::filled({rows}, std::nan(""))
                               : ArrayF64::filled({rows, components}, std::nan(""));
    }

    // Several steps of one view: name, name@1, ... in step order (file order among equal steps).
    template <class Use>
    static void each_step(const std::vector<View>& views, Use&& use) {
        // Names come out sorted. The suffix is the place in step order, not the step: steps 5 and
        // 10 of "T" give "T" and "T@1".
        std::map<std::string, std::vector<std::size_t>> by_name;
        for (std::size_t i = 0; i < views.size(); ++i) by_name[views[i].name].push_back(i);
        for (auto& [name, list] : by_name) {
            std::stable_sort(list.begin(), list.end(),
                             [&](std::size_t a, std::size_t b) { return views[a].step < views[b].step; });
            for (std::size_t s = 0; s < list.size(); ++s)
                use(s == 0 ? name : name + "@" + std::to_string(s), views[list[s]]);
        }
    }

    Cursor c_;
    Format f_;
    // Charged before each large allocation.
    ReadBudget budget_;
    bool seen_nodes_ = false, seen_elements_ = false;
    // 3 unless $ZentraSpaceDimension says otherwise.
    std::size_t space_dim_ = 3;
    // A name of no group is left out: Gmsh names its empty physical groups too.
    std::map<DimTag, std::pair<std::string, std::size_t>> names_;
    // 4.1 entity (dimension, tag) to its physical tags.
    std::map<DimTag, std::vector<std::int64_t>> entity_phys_;
    std::set<std::tuple<int, std::int64_t, std::uint64_t>> members_;  // 2.2: (dim, physical, elementary)
    std::vector<std::uint64_t> node_tags_;
    ArrayF64 xyz_;  // x, y, z of each node
    // Indexed by code_of of each element type.
    std::array<TypeElements, kNumElementTypes> by_type_;
    // type is the code, row0 the first row in that type's arrays, count the rows in the run.
    struct Run {
        std::uint8_t type;
        std::uint64_t row0, count;
    };
    // Runs in file order; together with each type's rows they give every element's place in the
    // file.
    std::vector<Run> runs_;
    // Elements kept so far, repeated 2.2 elements left out.
    std::uint64_t num_elements_ = 0;
    // Decides whether tags are kept per type or rebuilt from runs.
    bool dense_ = true;  // element tags 1..n in file order
    // $Nodes came first with tags 1..n: $Elements (4.1) holds node indices already, and
    // unmapped_ says whether a tag out of range was seen among them.
    bool nodes_mapped_ = false, unmapped_ = false;
    // In file order; each_step orders them by name and step.
    std::vector<View> element_views_, node_views_;
};

}  // namespace

Format read_format(Cursor& c) {
    c.set_section("MeshFormat");
    c.skip_space();
    const std::uint64_t at = c.pos();
    std::string_view head = c.token("$MeshFormat");
    if (head != "$MeshFormat") {
        c.set_section("");
        c.fail_at("the file does not start with $MeshFormat", at);
    }
    Format f;
    const std::uint64_t vat = (c.skip_space(), c.pos());
    // At most 20 characters are kept, for the message.
    const std::string version(c.token("the version").substr(0, 20));
    if (version == "4.1")
        f.version = 41;
    else if (version == "2.2" || version == "2.1" || version == "2" || version == "2.0")
        f.version = 22;
    else
        c.fail_at("the MSH version " + version + " is not supported (4.1 and 2.2 are)", vat);
    std::uint64_t type = c.ascii_u64("the file type");
    if (type > 1) c.fail("the file type " + std::to_string(type) + " is neither 0 (ASCII) nor 1 (binary)");
    f.binary = type == 1;
    std::uint64_t size = c.ascii_u64("the data size");
    if (f.version == 41 ? (size != 4 && size != 8) : size != 8)
        c.fail("the data size " + std::to_string(size) + " is not supported");
    f.size_bytes = f.version == 41 ? size : 4;
    if (f.binary) {
        start_binary(c);
        // The format is binary before the int 1 is read, so a failure reports a byte offset.
        Format probe = f;
        c.set_format(probe);
        std::string_view w = c.window(4);
        if (w.size() < 4) c.fail("the data ends inside the binary one");
        std::uint32_t one;
        std::memcpy(&one, w.data(), 4);
        // Read as 1 as it stands, or as 1 once byte-swapped; anything else fails.
        if (one == 1)
            f.swap = false;
        else if (__builtin_bswap32(one) == 1)
            f.swap = true;
        else
            c.fail("the binary one after the version reads " + std::to_string(one) + " in either byte order");
        c.advance(4);
    }
    c.set_format(f);
    // The skip_space inside expect_end also skips the line break after the binary int.
    c.expect_end("MeshFormat");
    return f;
}

// Entity dimension, entity tag, parametric flag and node count: the first three are ints and the
// count a size field. A parametric block adds `dim` coordinates to every node.
NodeBlock read_node_header(Cursor& c) {
    const Format& f = c.format();
    NodeBlock b;
    if (!f.binary) c.skip_space();
    b.at = c.pos();
    std::int64_t dim = c.int_field("a node block's entity dimension");
    b.entity = c.int_field("a node block's entity tag");
    std::int64_t parametric = c.int_field("a node block's parametric flag");
    b.count = f.binary ? c.bin_size("a node block's size") : c.ascii_u64("a node block's size");
    if (dim < 0 || dim > 3) c.fail_at("the entity dimension " + std::to_string(dim) + " is not 0 to 3", b.at);
    if (parametric != 0 && parametric != 1) c.fail_at("the parametric flag " + std::to_string(parametric), b.at);
    b.dim = static_cast<int>(dim);
    // A parametric node on a surface carries 3 + 2 = 5 values.
    b.parametric = parametric ? static_cast<std::size_t>(dim) : 0;
    const std::size_t per = 3 + b.parametric;
    // In binary each node needs a tag and 8 bytes a value; in text 2 bytes a token.
    if (b.count > c.remaining() / (f.binary ? f.size_bytes + 8 * per : 2 * (per + 1)))
        c.fail_at("the node block's size " + std::to_string(b.count) + " is more than the data holds", b.at);
    return b;
}

// Tags of the whole block come first, then its coordinates, in both text and binary. Parametric
// coordinates are read and dropped.
void read_node_rows(Cursor& c, const NodeBlock& b, std::uint64_t* tags, double* xyz) {
    const Format& f = c.format();
    const std::size_t extra = b.parametric, per = 3 + extra;
    if (f.binary) {
        const std::size_t w = f.size_bytes;
        c.records(b.count, w, "a node block's tags", [&](const char* p, std::uint64_t first, std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i) tags[first + i] = c.load_size(p + i * w);
        });
        c.records(b.count, 8 * per, "a node block's coordinates",
                  [&](const char* p, std::uint64_t first, std::uint64_t n) {
                      double* out = xyz + 3 * first;
                      // With no swap and no parametric values the doubles are three to a node and
                      // copied whole.
                      if (!f.swap && extra == 0) {
                          std::memcpy(out, p, 24 * n);
                          return;
                      }
                      // Otherwise each value is loaded from its stride of `per` doubles.
                      for (std::uint64_t i = 0; i < n; ++i)
                          for (int k = 0; k < 3; ++k) out[3 * i + k] = c.load<double>(p + 8 * (per * i + k));
                  });
    } else {
        for (std::uint64_t i = 0; i < b.count; ++i) tags[i] = c.ascii_u64("a node tag");
        for (std::uint64_t i = 0; i < b.count; ++i) {
            for (int k = 0; k < 3; ++k) xyz[3 * i + k] = c.ascii_f64("a coordinate");
            for (std::size_t k = 0; k < extra; ++k) c.ascii_f64("a parametric coordinate");
        }
    }
    // Checked once the block is read, failing at the block's start.
    for (std::uint64_t i = 0; i < b.count; ++i)
        if (tags[i] == 0) c.fail_at("the node tag 0 (tags start at 1)", b.at);
}

// Appends the block's tags and x, y, z rows to the vectors.
NodeBlock read_node_block(Cursor& c, std::vector<std::uint64_t>& tags, std::vector<double>& xyz) {
    NodeBlock b = read_node_header(c);
    const std::size_t t0 = tags.size(), x0 = xyz.size();
    tags.resize(t0 + b.count);
    xyz.resize(x0 + 3 * b.count);
    read_node_rows(c, b, tags.data() + t0, xyz.data() + x0);
    return b;
}

// Binary headers whole in the window are decoded from it; text headers, and binary ones cut by the
// window, are read field by field.
ElementBlock read_element_header(Cursor& c) {
    const Format& f = c.format();
    ElementBlock b;
    if (!f.binary) c.skip_space();
    const std::uint64_t at = c.pos();
    std::int64_t dim, type;
    std::string_view w = f.binary ? c.window(12 + f.size_bytes) : std::string_view();
    if (w.size() >= 12 + f.size_bytes) {
        // Binary headers whole in the window, as nearly all are: at once.
        dim = c.load<std::int32_t>(w.data());
        b.entity = c.load<std::int32_t>(w.data() + 4);
        type = c.load<std::int32_t>(w.data() + 8);
        b.count = c.load_size(w.data() + 12);
        c.advance(12 + f.size_bytes);
    } else {
        dim = c.int_field("an element block's entity dimension");
        b.entity = c.int_field("an element block's entity tag");
        type = c.int_field("an element block's element type");
        b.count = f.binary ? c.bin_size("an element block's size") : c.ascii_u64("an element block's size");
    }
    auto et = type_of_gmsh(type);
    if (!et) c.fail_at(unsupported_gmsh_type(type), at);
    b.type = *et;
    // The block's dimension must be its type's: tetrahedra in a block of dimension 2 fail.
    if (dim != static_cast<std::int64_t>(to_uint(dimension_of(b.type))))
        c.fail_at("a block of entity dimension " + std::to_string(dim) + " holds " + std::string(name_of(b.type)) +
                      " elements",
                  at);
    b.dim = static_cast<int>(dim);
    const std::size_t k = cell_row(b.type).nodes;
    // A row is a tag and k nodes: k + 1 size fields in binary, k + 1 tokens of at least 2 bytes in
    // text.
    if (b.count > c.remaining() / (f.binary ? f.size_bytes * (k + 1) : 2 * (k + 1)))
        c.fail_at("the element block's size " + std::to_string(b.count) + " is more than the data holds", at);
    return b;
}

namespace {

// Rows of a tag and K node tags, 8 bytes each in our byte order and node order: a copy whose
// size the compiler knows (a copy of 8 * k bytes is a slow string move).
template <std::size_t K>
void copy_rows_of(const char* p, std::uint64_t n, std::uint64_t* tags, std::uint64_t* nodes) {
    // K is known at compile time, so each copy has a fixed size.
    for (std::uint64_t e = 0; e < n; ++e, p += 8 * (K + 1), nodes += K) {
        std::memcpy(tags + e, p, 8);
        std::memcpy(nodes, p + 8, 8 * K);
    }
}

void copy_rows(std::size_t k, const char* p, std::uint64_t n, std::uint64_t* tags, std::uint64_t* nodes) {
    // Node counts without a case here use a copy of runtime size.
    switch (k) {
        case 1: return copy_rows_of<1>(p, n, tags, nodes);
        case 2: return copy_rows_of<2>(p, n, tags, nodes);
        case 3: return copy_rows_of<3>(p, n, tags, nodes);
        case 4: return copy_rows_of<4>(p, n, tags, nodes);
        case 6: return copy_rows_of<6>(p, n, tags, nodes);
        case 8: return copy_rows_of<8>(p, n, tags, nodes);
        default:
            for (std::uint64_t e = 0; e < n; ++e, p += 8 * (k + 1), nodes += k) {
                std::memcpy(tags + e, p, 8);
                std::memcpy(nodes, p + 8, 8 * k);
            }
    }
}

}  // namespace

// Reads `rows` rows, not the whole block, so a caller can read a block in batches.
void read_element_rows(Cursor& c, const ElementBlock& b, std::uint64_t rows, std::uint64_t* tags,
                       std::uint64_t* nodes) {
    const Format& f = c.format();
    const std::size_t k = cell_row(b.type).nodes;
    const auto order = gmsh_order_of(b.type);
    if (f.binary) {
        const std::size_t w = f.size_bytes, row = (k + 1) * w;
        c.records(rows, row, "an element block", [&](const char* p, std::uint64_t first, std::uint64_t n) {
            std::uint64_t* out = nodes + first * k;
            // With 8-byte fields, the host's byte order and the same node order, a row copies as
            // it stands.
            if (w == 8 && !f.swap && order.empty()) {
                copy_rows(k, p, n, tags + first, out);
                return;
            }
            for (std::uint64_t e = 0; e < n; ++e, out += k) {
                tags[first + e] = c.load_size(p);
                p += w;
                // load_size handles the width and the swap; order places each node.
                for (std::size_t j = 0; j < k; ++j, p += w) out[order.empty() ? j : order[j]] = c.load_size(p);
            }
        });
    } else {
        std::uint64_t* out = nodes;
        for (std::uint64_t e = 0; e < rows; ++e, out += k) {
            tags[e] = c.ascii_u64("an element tag");
            for (std::size_t j = 0; j < k; ++j) out[order.empty() ? j : order[j]] = c.ascii_u64("a node tag");
        }
    }
}

// Reads the whole block, appended to the vectors.
void read_element_rows(Cursor& c, const ElementBlock& b, std::vector<std::uint64_t>& tags,
                       std::vector<std::uint64_t>& nodes) {
    const std::size_t k = cell_row(b.type).nodes;
    const std::size_t t0 = tags.size(), n0 = nodes.size();
    tags.resize(t0 + b.count);
    nodes.resize(n0 + b.count * k);
    read_element_rows(c, b, b.count, tags.data() + t0, nodes.data() + n0);
}

ElementBlock read_element_block(Cursor& c, std::vector<std::uint64_t>& tags, std::vector<std::uint64_t>& nodes) {
    ElementBlock b = read_element_header(c);
    read_element_rows(c, b, tags, nodes);
    return b;
}

// Offset of the data of section `name` in a file in memory, searching from `from`; npos when the
// file ends first. Each other section is stepped over: binary 4.1 $Nodes and $Elements block by
// block, any other by the first "$End<name>" after it.
std::size_t section_at(std::string_view file, const Format& f, std::string_view name, std::size_t from) {
    Cursor c(file, from, f, "");
    for (;;) {
        c.skip_space();
        if (c.remaining() == 0) return npos;
        std::string_view tok = c.token("a section");
        if (tok.size() < 2 || tok[0] != '$') c.fail("expected a section");
        std::string sec(tok.substr(1));
        if (sec == name) {
            // Binary data starts past the line break after the name.
            if (f.binary) start_binary(c);
            return c.pos();
        }
        c.set_section(sec);
        std::string end = "$End" + sec;
        if (f.binary && f.version == 41 && (sec == "Nodes" || sec == "Elements")) {
            start_binary(c);
            std::uint64_t blocks = c.bin_size("the number of blocks");
            // Skips the total count and the smallest and largest tags, three size fields.
            c.seek(c.pos() + 3 * f.size_bytes);
            std::vector<std::uint64_t> tags, nodes;
            std::vector<double> xyz;
            for (std::uint64_t b = 0; b < blocks; ++b) {
                tags.clear(), nodes.clear(), xyz.clear();
                if (sec == "Nodes")
                    read_node_block(c, tags, xyz);
                else
                    read_element_block(c, tags, nodes);
            }
            c.expect_end(sec);
            continue;
        }
        std::size_t p = file.find(end, c.pos());
        if (p == npos) c.fail("the file ends without " + end);
        c.seek(p + end.size());
    }
}

}  // namespace msh

// Reads from a source through windows of `window` bytes; there are no file bytes to release.
UMeshBase read_msh(ByteSource& source, std::size_t window) {
    msh::Reader r(source, window);
    return r.run({});
}

// `release` is called once every section is decoded, before the mesh is built.
UMeshBase read_msh(std::string_view file, const std::function<void()>& release) {
    MemorySource source(file);
    msh::Reader r(source, InputStream::kWindow);
    return r.run(release);
}

}  // namespace zentrel::io
