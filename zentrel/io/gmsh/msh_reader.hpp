#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "zentrel/io/file_access.hpp"
#include "zentrel/io/gmsh/msh_cursor.hpp"
#include "zentrel/mesh/umesh.hpp"

namespace zentrel::io {

// A Gmsh MSH file (4.1 or 2.2, ASCII or binary, either byte order) as a mesh: node and element
// tags renumbered densely in file order (the original ones kept as the node field "gmsh:node_tag"
// and the cell field "gmsh:element_tag" unless they were 1..n), each element's elementary entity
// as its family, each physical group as a group of the entities' families on the blocks of its
// dimension, $NodeData views as node fields and $ElementData views as cell fields (the steps of a
// view as name, name@1, ... in step order; values a view leaves out are NaN). Every failure names
// the section and the line or byte.
// The file is read once, front to back, through a bounded window: its values are decoded
// straight into the mesh's arrays, so that a read needs little beyond the mesh it makes.
// `window` bounds the bytes held at once.
UMeshBase read_msh(ByteSource& source, std::size_t window = InputStream::kWindow);
// The same from bytes in memory. `release`, when given, is called once the bytes are no longer
// read (before the mesh's arrays are finished), so that a caller holding them can free them.
UMeshBase read_msh(std::string_view file, const std::function<void()>& release = {});

namespace msh {

// The pieces of the reader, usable on a byte range of a file (a reader of part of a 4.1 binary
// file seeks to a section with section_at and decodes whole node or element blocks from there).

// $MeshFormat at the start of the file; the cursor is left after $EndMeshFormat.
Format read_format(Cursor& c);

// Where the named section's body starts (after "$Name" and its line break) at or after `from`,
// scanning section by section; npos when there is none. Binary sections are stepped over by
// their declared sizes, so their bytes are never mistaken for a section header.
std::size_t section_at(std::string_view file, const Format& f, std::string_view name, std::size_t from = 0);

// One block of $Nodes (4.1): its header (checked against the bytes left), then its tags and x, y,
// z (parametric coordinates dropped) into count tags and 3 * count coordinates.
struct NodeBlock {
    int dim = 0;
    std::int64_t entity = 0;
    std::uint64_t count = 0;
    std::size_t parametric = 0;  // values per node after x, y, z
    std::uint64_t at = 0;        // where the header starts, for messages
};
NodeBlock read_node_header(Cursor& c);
void read_node_rows(Cursor& c, const NodeBlock& b, std::uint64_t* tags, double* xyz);
// Both, appended to `tags` and `xyz`.
NodeBlock read_node_block(Cursor& c, std::vector<std::uint64_t>& tags, std::vector<double>& xyz);

// One block of $Elements (4.1): its header, then per element its tag and its node tags in our
// node order, appended to `tags` and `nodes`.
struct ElementBlock {
    int dim = 0;
    std::int64_t entity = 0;
    ElementType type = ElementType::VERTEX;
    std::uint64_t count = 0;
};
ElementBlock read_element_block(Cursor& c, std::vector<std::uint64_t>& tags, std::vector<std::uint64_t>& nodes);
// The same in two steps: the header (checked against the bytes left), then its rows.
ElementBlock read_element_header(Cursor& c);
void read_element_rows(Cursor& c, const ElementBlock& b, std::vector<std::uint64_t>& tags,
                       std::vector<std::uint64_t>& nodes);
// The next `rows` rows of a block into rows tags and rows * (the type's node count) node tags.
void read_element_rows(Cursor& c, const ElementBlock& b, std::uint64_t rows, std::uint64_t* tags, std::uint64_t* nodes);

}  // namespace msh

}  // namespace zentrel::io
