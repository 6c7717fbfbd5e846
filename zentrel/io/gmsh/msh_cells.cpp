/*
 * Maps Gmsh element type numbers to this library's element types and back, and builds the message
 * for a number it cannot read. type_of_gmsh answers most numbers from a table built once from the
 * cell table, indexed by Gmsh number, and scans every element type for numbers past that table.
 * gmsh_code_of and gmsh_order_of read the Gmsh number and node order back from the same cell rows.
 * The local list of Gmsh types is used only to name a number that no element type has.
 */
#include "zentrel/io/gmsh/msh_cells.hpp"

#include <array>
#include <string_view>

#include "zentrel/element_traits/cell_table.hpp"

namespace zentrel::io::msh {

namespace {

// Gmsh's element types by number, only to name the ones we cannot read (0 nodes: variable).
struct GmshType {
    // Gmsh's type number, compared with the number being named.
    std::int16_t code;
    // Node count put before the shape in the name; 0 puts no count at all.
    std::int16_t nodes;
    // The shape word that ends the name.
    std::string_view shape;
    // When set, "incomplete " goes between the node count and the shape.
    bool incomplete;
};
// Searched front to back, the first entry with the number wins; a number not listed is named
// "unknown".
constexpr GmshType kGmshTypes[] = {
    {1, 2, "line", false},           {2, 3, "triangle", false},       {3, 4, "quadrangle", false},
    {4, 4, "tetrahedron", false},    {5, 8, "hexahedron", false},     {6, 6, "prism", false},
    {7, 5, "pyramid", false},        {8, 3, "line", false},           {9, 6, "triangle", false},
    {10, 9, "quadrangle", false},    {11, 10, "tetrahedron", false},  {12, 27, "hexahedron", false},
    {13, 18, "prism", false},        {14, 14, "pyramid", false},      {15, 1, "point", false},
    {16, 8, "quadrangle", false},    {17, 20, "hexahedron", false},   {18, 15, "prism", false},
    {19, 13, "pyramid", false},      {20, 9, "triangle", false},      {21, 10, "triangle", false},
    {22, 12, "triangle", false},     {23, 15, "triangle", false},     {24, 15, "triangle", true},
    {25, 21, "triangle", false},     {26, 4, "line", false},          {27, 5, "line", false},
    {28, 6, "line", false},          {29, 20, "tetrahedron", false},  {30, 35, "tetrahedron", false},
    {31, 56, "tetrahedron", false},  {32, 22, "tetrahedron", false},  {33, 28, "tetrahedron", false},
    {34, 0, "polygon", false},       {35, 0, "polyhedron", false},    {36, 16, "quadrangle", false},
    {37, 25, "quadrangle", false},   {38, 36, "quadrangle", false},   {39, 12, "quadrangle", false},
    {40, 16, "quadrangle", true},    {41, 20, "quadrangle", false},   {42, 28, "triangle", false},
    {43, 36, "triangle", false},     {44, 45, "triangle", false},     {45, 55, "triangle", false},
    {46, 66, "triangle", false},     {47, 49, "quadrangle", false},   {48, 64, "quadrangle", false},
    {49, 81, "quadrangle", false},   {50, 100, "quadrangle", false},  {51, 121, "quadrangle", false},
    {52, 18, "triangle", false},     {53, 21, "triangle", true},      {54, 24, "triangle", false},
    {55, 27, "triangle", false},     {56, 30, "triangle", false},     {57, 24, "quadrangle", false},
    {58, 28, "quadrangle", false},   {59, 32, "quadrangle", false},   {60, 36, "quadrangle", true},
    {61, 40, "quadrangle", false},   {62, 7, "line", false},          {63, 8, "line", false},
    {64, 9, "line", false},          {65, 10, "line", false},         {66, 11, "line", false},
    {71, 84, "tetrahedron", false},  {72, 120, "tetrahedron", false}, {73, 165, "tetrahedron", false},
    {74, 220, "tetrahedron", false}, {75, 286, "tetrahedron", false}, {79, 34, "tetrahedron", false},
    {80, 40, "tetrahedron", false},  {81, 46, "tetrahedron", false},  {82, 52, "tetrahedron", false},
    {83, 58, "tetrahedron", false},  {84, 1, "line", false},          {85, 1, "triangle", false},
    {86, 1, "quadrangle", false},    {87, 1, "tetrahedron", false},   {88, 1, "hexahedron", false},
    {89, 1, "prism", false},         {92, 64, "hexahedron", false},   {93, 125, "hexahedron", false},
    {94, 216, "hexahedron", false},  {95, 343, "hexahedron", false},  {96, 512, "hexahedron", false},
    {97, 729, "hexahedron", false},  {98, 1000, "hexahedron", false}, {99, 32, "hexahedron", false},
    {100, 44, "hexahedron", false},  {101, 56, "hexahedron", false},  {102, 68, "hexahedron", false},
    {103, 80, "hexahedron", false},  {104, 92, "hexahedron", false},  {105, 104, "hexahedron", false},
    {118, 30, "pyramid", false},     {119, 55, "pyramid", false},     {120, 91, "pyramid", false},
    {121, 140, "pyramid", false},    {122, 204, "pyramid", false},    {123, 285, "pyramid", false},
    {124, 385, "pyramid", false},    {125, 21, "pyramid", false},     {126, 29, "pyramid", false},
    {127, 37, "pyramid", false},     {128, 45, "pyramid", false},     {129, 53, "pyramid", false},
    {130, 61, "pyramid", false},     {131, 69, "pyramid", false},     {132, 1, "pyramid", false},
    {137, 16, "tetrahedron", false}};

}  // namespace

// The first call builds the table; later calls index into it and fall back to a linear scan. A
// number of 0 or below never matches, even though types without a Gmsh element have 0 in their
// cell row.
std::optional<ElementType> type_of_gmsh(std::int64_t code) {
    // Asked once per element block, and Gmsh writes a block per run of an entity: a table.
    constexpr std::size_t kCodes = 128;
    // A function-local static, so C++ builds it once, on the first call, even with several
    // threads.
    static const auto table = [] {
        std::array<std::int16_t, kCodes> t;
        // -1 marks a Gmsh number that no element type claims.
        t.fill(-1);
        for (ElementType e : kAllElementTypes) {
            const int g = cell_row(e).gmsh;
            // Only numbers from 1 to 127 go in the table; a type with 0 there has no Gmsh element,
            // and larger numbers are left to the scan below.
            if (g > 0 && static_cast<std::size_t>(g) < kCodes)
                t[static_cast<std::size_t>(g)] = static_cast<std::int16_t>(code_of(e));
        }
        return t;
    }();
    // The value kept is used as an index into kAllElementTypes. Checking code > 0 first keeps a
    // negative number from turning huge when cast to unsigned.
    if (code > 0 && static_cast<std::uint64_t>(code) < kCodes && table[static_cast<std::size_t>(code)] >= 0)
        return kAllElementTypes[static_cast<std::size_t>(table[static_cast<std::size_t>(code)])];
    // Reached for numbers of 128 and above, and for smaller numbers with no entry, which find
    // nothing here either.
    for (ElementType t : kAllElementTypes)
        if (code > 0 && cell_row(t).gmsh == code) return t;
    return std::nullopt;
}

int gmsh_code_of(ElementType t) { return cell_row(t).gmsh; }

// Gmsh's node i goes to node order[i] of ours; an empty span means the two orders agree.
std::span<const std::uint8_t> gmsh_order_of(ElementType t) { return cell_row(t).gmsh_order; }

// Gmsh type 24 gives "gmsh element type 24 (15-node incomplete triangle) is not supported"; 34 has
// no node count and gives "(polygon)"; a number absent from the list gives "(unknown)".
std::string unsupported_gmsh_type(std::int64_t code) {
    std::string name = "unknown";
    for (const GmshType& g : kGmshTypes)
        if (g.code == code) {
            // The node count comes first, then "incomplete " when flagged, then the shape.
            name = (g.nodes ? std::to_string(g.nodes) + "-node " : std::string()) +
                   (g.incomplete ? "incomplete " : "") + std::string(g.shape);
            break;
        }
    return "gmsh element type " + std::to_string(code) + " (" + name + ") is not supported";
}

}  // namespace zentrel::io::msh
