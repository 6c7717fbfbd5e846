/*
 * Exercises the VTK reading and writing pieces one at a time: base64 decoding through an input
 * stream, block decompression errors, the conversion of polygon and polyhedron blocks to VTK
 * cells, round trips through both the legacy and the XML writers, atomic file replacement, format
 * choice by extension, and the exact widening, parsing and per-block splitting of cell data.
 * Failures are checked by searching the message from error_of for a telling phrase, so wording
 * elsewhere can change without breaking these tests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "error_of.hpp"
#include "zentrel/io/file_access.hpp"
#include "zentrel/io/file_io.hpp"
#include "zentrel/io/vtk_io/base64.hpp"
#include "zentrel/io/vtk_io/cell_data.hpp"
#include "zentrel/io/vtk_io/codecs.hpp"
#include "zentrel/io/vtk_io/vtk_cells.hpp"
#include "zentrel/io/vtk_io/vtk_legacy.hpp"
#include "zentrel/io/vtk_io/vtk_xml.hpp"

using namespace zentrel;
using namespace zentrel::io;

using test_support::error_of;
using test_support::kNoError;

namespace {

// Wraps the text in a MemorySource and an InputStream so Base64Reader reads it as it would a
// stream; n is the byte count asked for, so text holding fewer bytes is expected to throw rather
// than give a short vector.
std::vector<unsigned char> decode(std::string_view text, std::size_t n) {
    MemorySource mem(text);
    InputStream in(mem);
    Base64Reader r(in);
    std::vector<unsigned char> out;
    r.read(n, out);
    return out;
}

}  // namespace

TEST(Base64, SeparatelyPaddedChunksAndWhitespace) {
    // A 4-byte header and 3 data bytes encoded as two chunks, the way VTK writes them.
    EXPECT_EQ(decode("AQIDBA==\n  BQYH", 7), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7}));
    // The same seven bytes as one run padded only at its end decode alike, so padding between
    // chunks is optional.
    EXPECT_EQ(decode("AQIDBAUGBw==", 7), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7}));
    // Asking for fewer bytes than the text holds returns just those two, not an error.
    EXPECT_EQ(decode("AQIDBAUGBw==", 2), (std::vector<unsigned char>{1, 2}));
}

// Four refusals: a character outside the alphabet; text of three bytes when four are asked;
// padding followed by a data character inside a group; padding at the start of a group.
TEST(Base64, Invalid) {
    EXPECT_NE(error_of([] { decode("AQ*D", 3); }).find("invalid base64"), std::string::npos);
    EXPECT_NE(error_of([] { decode("AQID", 4); }).find("shorter than its declared size"), std::string::npos);
    EXPECT_NE(error_of([] { decode("AQ=D", 3); }).find("invalid base64"), std::string::npos);
    EXPECT_NE(error_of([] { decode("=AAA", 3); }).find("invalid base64"), std::string::npos);
}

// Neither codec may fill the 8-byte output from input that cannot produce it: an empty zlib block
// and four junk bytes for LZMA both fail.
TEST(Codecs, OutputSizeMustMatch) {
    unsigned char out[8];
    EXPECT_NE(error_of([&] { decompress_block(Compressor::ZLib, nullptr, 0, out, 8); }).find("zlib"),
              std::string::npos);
    const unsigned char junk[4] = {1, 2, 3, 4};
    EXPECT_NE(error_of([&] { decompress_block(Compressor::LZMA, junk, 4, out, 8); }).find("corrupt LZMA"),
              std::string::npos);
    // At SIZE_MAX the LZ4 bound stays SIZE_MAX instead of wrapping to a small size.
    EXPECT_EQ(max_decompressed_size(Compressor::LZ4, SIZE_MAX), SIZE_MAX);
}

// Connectivity 0, 1, 2 with offset 3 is one face with no trailing separator, which vtk_cells_of
// rejects.
TEST(VtkCells, PolyhedronMustEndWithSeparator) {
    UMeshBase m(ArrayF64::filled({4, 3}, 0.0));
    m.add_poly_block(ElementType::PHED, ArrayU64::vector(std::vector<std::uint64_t>{0, 1, 2}),
                     ArrayU64::vector(std::vector<std::uint64_t>{3}));
    EXPECT_NE(error_of([&] { vtk_cells_of(m); }).find("does not end with a face separator"), std::string::npos);
}

// An offset of 5 points past the three connectivity entries.
TEST(VtkCells, InvalidPolyOffsetsRefused) {
    UMeshBase m(ArrayF64::filled({4, 3}, 0.0));
    m.add_poly_block(ElementType::PGON, ArrayU64::vector(std::vector<std::uint64_t>{0, 1, 2}),
                     ArrayU64::vector(std::vector<std::uint64_t>{5}));
    EXPECT_NE(error_of([&] { vtk_cells_of(m); }).find("invalid offsets"), std::string::npos);
}

// S is the face separator; the polyhedron has three faces with an empty middle one (S, S), and the
// polygon block holds one polygon of no nodes (offsets {0}), and both must come back equal after
// either format.
TEST(VtkCells, EmptyFacesSurviveBothFormats) {
    constexpr std::uint64_t S = std::numeric_limits<std::uint64_t>::max();
    UMeshBase m(ArrayF64::filled({4, 3}, 1.5));
    m.add_poly_block(ElementType::PHED, ArrayU64::vector(std::vector<std::uint64_t>{0, 1, 2, S, S, 1, 2, 3, S}),
                     ArrayU64::vector(std::vector<std::uint64_t>{9}));
    m.add_poly_block(ElementType::PGON, ArrayU64::vector(std::vector<std::uint64_t>{}),
                     ArrayU64::vector(std::vector<std::uint64_t>{0}));
    VtkCells cells = vtk_cells_of(m);
    OutputBuffer legacy, xml;
    write_vtk_legacy(legacy, m, cells);
    write_vtu(xml, m, cells);
    EXPECT_EQ(read_vtk_legacy(legacy.take_string()), m);
    EXPECT_EQ(read_vtu(xml.take_string()), m);
}

// Ten points keep every id within 32 bits, so the narrow Int32 connectivity must still read back
// to the same mesh as the wide Int64 one.
TEST(VtkXml, IdsWrittenNarrowOrWideReadBackAlike) {
    constexpr std::uint64_t S = std::numeric_limits<std::uint64_t>::max();
    UMeshBase m(ArrayF64::filled({10, 3}, 0.25));
    m.add_regular_block(ElementType::TET10, ArrayU64::from_values({1, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    m.add_regular_block(ElementType::QUAD4, ArrayU64::from_values({2, 4}, {9, 8, 7, 6, 0, 2, 4, 6}));
    m.add_poly_block(ElementType::PHED, ArrayU64::vector(std::vector<std::uint64_t>{0, 1, 2, S, 1, 2, 3, S}),
                     ArrayU64::vector(std::vector<std::uint64_t>{8}));
    // Offsets 3 and 5 make two polygons, nodes 5, 6, 7 and then 8, 9.
    m.add_poly_block(ElementType::PGON, ArrayU64::vector(std::vector<std::uint64_t>{5, 6, 7, 8, 9}),
                     ArrayU64::vector(std::vector<std::uint64_t>{3, 5}));
    VtkCells cells = vtk_cells_of(m);
    for (bool wide : {false, true}) {
        OutputBuffer out;
        write_vtu(out, m, cells, wide);
        std::string text = out.take_string();
        const char* declared = wide ? "type=\"Int64\" Name=\"connectivity\"" : "type=\"Int32\" Name=\"connectivity\"";
        EXPECT_NE(text.find(declared), std::string::npos) << wide;
        EXPECT_EQ(read_vtu(text), m) << wide;
    }
}

// The writer throws after 3 MiB has been handed to the buffer; the target must still hold its old
// text.
TEST(AtomicWrite, FailureKeepsPreviousFileAndLeavesNoTemporary) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("zentra_atomic_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string target = (dir / "m.json").string();
    std::ofstream(target) << "previous";
    std::string msg = error_of([&] {
        write_file_atomically(target, [](OutputBuffer& out) {
            // More than one chunk reaches the disk before the failure.
            out.append(std::string(3 << 20, 'x'));
            throw Error("interrupted");
        });
    });
    EXPECT_EQ(msg, "interrupted");
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "previous");
    // One entry left in the directory means only the target remains and no temporary file was
    // kept.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

// Only the last extension counts and case is ignored; a bare ".yaml" name, an extension on a
// directory, a trailing ".bak" and a non-ASCII byte all give no format.
TEST(FileDispatch, Extensions) {
    EXPECT_EQ(format_of("a/mesh.JSON"), FileFormat::Json);
    EXPECT_EQ(format_of("archive.tar.yaml"), FileFormat::Yaml);
    EXPECT_EQ(format_of("x.Yml"), FileFormat::Yaml);
    EXPECT_EQ(format_of("x.VTU"), FileFormat::Vtu);
    EXPECT_EQ(format_of(".yaml"), std::nullopt);
    EXPECT_EQ(format_of("dir.json/mesh"), std::nullopt);
    EXPECT_EQ(format_of("mesh.json.bak"), std::nullopt);
    EXPECT_EQ(format_of("mesh.js\xffon"), std::nullopt);
    EXPECT_EQ(unsupported_extension_message("out/mesh.txt"), "Unsupported file extension: \"out/mesh.txt\"");
    EXPECT_EQ(unsupported_extension_message("a\x01\x7f"), "Unsupported file extension: \"a\\u{1}\\u{7f}\"");
}

// The value's own bytes are copied and the byte-order flag set to the machine's, so the conversion
// reads them unchanged.
TEST(CellData, IntegersWidenOnlyWhenExact) {
    auto widen = [](auto v, ScalarType t) {
        unsigned char raw[sizeof v];
        std::memcpy(raw, &v, sizeof v);
        double d = 0;
        convert_to_f64_exact(raw, 1, t, std::endian::native == std::endian::big, &d, "a");
        return d;
    };
    // 2^53, -2^63, 2^63 unsigned and -128 are each exact in a double and so are accepted.
    EXPECT_EQ(widen(std::int64_t{1} << 53, ScalarType::Int64), 9007199254740992.0);
    EXPECT_EQ(widen(std::int64_t{-1} << 63, ScalarType::Int64), -9223372036854775808.0);
    EXPECT_EQ(widen(std::uint64_t{1} << 63, ScalarType::UInt64), 9223372036854775808.0);
    EXPECT_EQ(widen(std::int8_t{-128}, ScalarType::Int8), -128.0);
    // Values that round to 2^63 or 2^64 must not be taken for them.
    for (std::string msg : {error_of([&] { widen(std::numeric_limits<std::int64_t>::max(), ScalarType::Int64); }),
                            error_of([&] { widen(std::numeric_limits<std::uint64_t>::max(), ScalarType::UInt64); }),
                            error_of([&] { widen((std::int64_t{1} << 53) + 1, ScalarType::Int64); })})
        EXPECT_NE(msg.find("the cell-data array \"a\" holds the integer"), std::string::npos) << msg;
}

// Decimal text beyond the double range becomes an infinity or zero instead of an error, while
// malformed or negative-unsigned text is refused.
TEST(CellData, AsciiValuesOutOfRangeRoundToTheNearestDouble) {
    auto parse = [](std::string_view tok) {
        std::vector<unsigned char> out;
        append_ascii_value(tok, ScalarType::Float64, out, "a");
        double d;
        std::memcpy(&d, out.data(), 8);
        return d;
    };
    EXPECT_EQ(parse("1e999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse("-1e999"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse("1e-999"), 0.0);
    // The smallest subnormal must parse exactly, not flush to zero.
    EXPECT_EQ(parse("4.9406564584e-324"), std::numeric_limits<double>::denorm_min());
    EXPECT_NE(error_of([&] { parse("1.5x"); }).find("invalid Float64 value"), std::string::npos);
    std::vector<unsigned char> out;
    EXPECT_NE(error_of([&] { append_ascii_value("-1", ScalarType::UInt8, out, "a"); }).find("invalid UInt8"),
              std::string::npos);
}

TEST(CellData, SplitPerBlockDropsAllNanBlocks) {
    // Cells in file order: TRI3, QUAD4, TRI3; the field is NaN on the quad.
    UMeshBase m(ArrayF64::filled({4, 3}, 0.0));
    m.add_regular_block(ElementType::TRI3, ArrayU64::from_values({2, 3}, {0, 1, 2, 1, 2, 3}));
    m.add_regular_block(ElementType::QUAD4, ArrayU64::from_values({1, 4}, {0, 1, 2, 3}));
    VtkGrid grid;
    grid.types = ArrayU64::from_values({3}, {5, 9, 5});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    grid.cell_fields.push_back({"f", 1, ArrayF64::from_values({3}, {1.0, nan, 2.0})});
    // Families split by the same file order as the field (4, 6 to TRI3, 5 to QUAD4), and the quad
    // keeps its family even though its field was dropped.
    grid.families = ArrayU64::from_values({3}, {4, 5, 6});
    std::vector<ElementType> types{ElementType::TRI3, ElementType::QUAD4, ElementType::TRI3};
    split_cell_data(m, grid, types);
    EXPECT_EQ(m.block(ElementType::TRI3).fields.at("f"), ArrayF64::from_values({2}, {1.0, 2.0}));
    EXPECT_FALSE(m.block(ElementType::QUAD4).fields.contains("f"));
    EXPECT_EQ(m.block(ElementType::TRI3).families, ArrayU64::from_values({2}, {4, 6}));
    EXPECT_EQ(m.block(ElementType::QUAD4).families, ArrayU64::from_values({1}, {5}));
}
