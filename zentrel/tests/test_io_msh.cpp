#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "error_of.hpp"
#include "zentrel/io/gmsh/msh_reader.hpp"
#include "zentrel/io/gmsh/msh_writer.hpp"
#include "zentrel/io/output_buffer.hpp"
#include "zentrel/mesh/parallel.hpp"

using namespace zentrel;
using namespace zentrel::io;
using test_support::error_of;

namespace {

// Two families of hexahedra in a row, so that the file has two element blocks.
UMeshBase two_hexes() {
    UMeshBase m(ArrayF64::from_values({12, 3}, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1,
                                                1, 1, 1, 0, 1, 1, 2, 0, 0, 2, 1, 0, 2, 0, 1, 2, 1, 1}));
    ArrayU64 conn = ArrayU64::from_values({2, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 1, 8, 9, 2, 5, 10, 11, 6});
    m.add_block(ElementBlockBase::new_regular(ElementType::HEX8, conn, ArrayU64::from_values({2}, {4, 9})));
    return m;
}

std::string msh_text(const UMeshBase& m, MshOptions o) {
    OutputBuffer out;
    write_msh(out, m, o);
    return out.take_string();
}

}  // namespace

// A reader of part of a binary file steps to a section and decodes whole blocks from there.
TEST(MshPieces, SectionsAndBlocksOfABinaryFile) {
    const std::string file = msh_text(two_hexes(), {41, true});
    msh::Cursor c(file, 0, {}, "");
    const msh::Format f = msh::read_format(c);
    EXPECT_TRUE(f.binary);
    const std::size_t at = msh::section_at(file, f, "Elements");
    ASSERT_NE(at, std::string::npos);
    msh::Cursor e(file, at + 4 * 8, f, "Elements");  // past the section's four counts
    std::vector<std::uint64_t> tags, nodes;
    msh::ElementBlock b = msh::read_element_block(e, tags, nodes);
    EXPECT_EQ(b.type, ElementType::HEX8);
    EXPECT_EQ(b.entity, 4);
    EXPECT_EQ(b.count, 1u);
    b = msh::read_element_block(e, tags, nodes);
    EXPECT_EQ(b.entity, 9);
    EXPECT_EQ(tags, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(nodes[8], 2u);  // node tags, 1-based
    EXPECT_EQ(msh::section_at(file, f, "NodeData"), std::string::npos);

    const std::size_t n = msh::section_at(file, f, "Nodes");
    msh::Cursor nc(file, n + 4 * 8, f, "Nodes");
    std::vector<double> xyz;
    tags.clear();
    msh::NodeBlock nb = msh::read_node_block(nc, tags, xyz);
    EXPECT_EQ(nb.count, 12u);
    EXPECT_EQ(xyz.size(), 36u);
    EXPECT_EQ(xyz[3 * 8], 2.0);
}

// Every encoding gives the mesh back, families and node fields all, to the last bit.
TEST(MshPieces, RoundTripEveryEncoding) {
    std::vector<double> pairs(24);
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = (static_cast<double>(i) - 7.0) / 3.0;
    pairs[0] = -0.0, pairs[1] = 5e-324, pairs[2] = std::numeric_limits<double>::max();
    for (MshOptions o : {MshOptions{41, false}, MshOptions{41, true}, MshOptions{22, false}, MshOptions{22, true}}) {
        UMeshBase m = two_hexes();
        m.add_node_field("pair", ArrayF64::from_values({12, 2}, std::span<const double>(pairs)));
        m.add_node_field("x", ArrayF64::from_values({12}, std::span<const double>(pairs).first(12)));
        const UMeshBase back = read_msh(msh_text(m, o));
        EXPECT_EQ(back, m) << o.version << " " << o.binary;
        const ArrayF64* pair = back.find_node_field("pair");
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(std::memcmp(pair->data(), pairs.data(), 8 * pairs.size()), 0) << o.version << " " << o.binary;
    }
}

// Each cut of a binary file fails with a message, never reads past the end; only a cut right
// after a whole section leaves a file of its own.
TEST(MshPieces, EveryTruncationFails) {
    const std::string file = msh_text(two_hexes(), {41, true});
    const std::size_t end = file.rfind("$EndElements");
    for (std::size_t cut = 20; cut < end; ++cut) {
        const std::string part = file.substr(0, cut);
        if (error_of([&] { read_msh(part); }) != test_support::kNoError) continue;
        const std::size_t line = part.find_last_not_of("\n");
        const std::size_t start = part.rfind('\n', line);
        EXPECT_EQ(part.compare(start == std::string::npos ? 0 : start + 1, 4, "$End"), 0) << cut;
    }
}

namespace {

// A file's bytes as a source read only through read_at, as a file is.
class Unmapped final : public ByteSource {
public:
    explicit Unmapped(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n) override {
        return MemorySource(bytes_).read_at(offset, dst, n);
    }

private:
    std::string_view bytes_;
};

}  // namespace

// A file read through a window of a few bytes, so that every value, header and section name
// crosses its edge somewhere, gives the mesh or the message that the whole file in memory gives,
// for every encoding and every cut of the file.
TEST(MshPieces, SmallWindowsReadAsMemoryDoes) {
    UMeshBase m = two_hexes();
    m.add_node_field("x", ArrayF64::filled({12}, 0.5));
    m.block_mut(ElementType::HEX8).groups["g"] = {4};
    for (MshOptions o : {MshOptions{41, false}, MshOptions{41, true}, MshOptions{22, false}, MshOptions{22, true}}) {
        const std::string file = msh_text(m, o);
        for (std::size_t window : {16, 37, 100}) {
            Unmapped whole(file);
            EXPECT_EQ(read_msh(whole, window), m) << o.version << " " << o.binary << " " << window;
            for (std::size_t cut = 0; cut < file.size(); ++cut) {
                const std::string part = file.substr(0, cut);
                Unmapped src(part);
                EXPECT_EQ(error_of([&] { read_msh(src, window); }), error_of([&] { read_msh(part); }))
                    << o.version << " " << o.binary << " " << window << " " << cut;
            }
        }
    }
}

namespace {

// The $Entities line of each curve of an ASCII 4.1 file, by tag: its bounds.
std::map<int, std::vector<double>> curve_bounds(const std::string& file) {
    std::istringstream in(file.substr(file.find("$Entities")));
    std::string line;
    std::getline(in, line);
    std::size_t counts[4];
    in >> counts[0] >> counts[1] >> counts[2] >> counts[3];
    std::getline(in, line);
    for (std::size_t i = 0; i < counts[0]; ++i) std::getline(in, line);
    std::map<int, std::vector<double>> out;
    for (std::size_t i = 0; i < counts[1]; ++i) {
        int tag;
        std::vector<double> b(6);
        in >> tag >> b[0] >> b[1] >> b[2] >> b[3] >> b[4] >> b[5];
        std::getline(in, line);
        out[tag] = b;
    }
    return out;
}

// A chain of segments long enough to be split between threads, its families in runs of varied
// length cycling through 1..families.
UMeshBase long_chain(std::size_t segments, const std::map<std::size_t, std::uint64_t>& family_at = {},
                     std::uint64_t families = 5) {
    std::vector<double> xyz(3 * (segments + 1));
    for (std::size_t i = 0; i <= segments; ++i) {
        xyz[3 * i] = static_cast<double>(i);
        xyz[3 * i + 1] = std::sin(static_cast<double>(i) * 0.001) * static_cast<double>(i % 97);
        xyz[3 * i + 2] = -static_cast<double>(i % 13);
    }
    std::vector<std::uint64_t> conn(2 * segments), fam(segments);
    for (std::size_t i = 0; i < segments; ++i) {
        conn[2 * i] = i, conn[2 * i + 1] = i + 1;
        fam[i] = 1 + (i / (1 + i % 7 + i / 50000)) % families;
    }
    for (auto [i, f] : family_at) fam[i] = f;
    UMeshBase m(ArrayF64::from_values({segments + 1, 3}, std::span<const double>(xyz)));
    m.add_block(ElementBlockBase::new_regular(
        ElementType::SEG2, ArrayU64::from_values({segments, 2}, std::span<const std::uint64_t>(conn)),
        ArrayU64::from_values({segments}, std::span<const std::uint64_t>(fam))));
    return m;
}

}  // namespace

// Entity bounds are found on all cores: each family's are those of all its elements' nodes,
// whatever the split.
TEST(MshWriter, EntityBoundsOfALongBlock) {
    for (std::uint64_t families : {5, 1000}) {
        const UMeshBase m = long_chain(300000, {}, families);
        const ArrayF64& xyz = m.coords;
        const ArrayU64& conn = m.block(ElementType::SEG2).connectivity.regular_array();
        const std::uint64_t* fam = m.block(ElementType::SEG2).families.data();
        std::map<int, std::vector<double>> want;
        for (std::size_t i = 0; i < 300000; ++i)
            for (std::size_t j = 0; j < 2; ++j) {
                const double* x = xyz.data() + 3 * conn.data()[2 * i + j];
                auto [it, fresh] =
                    want.try_emplace(static_cast<int>(fam[i]), std::vector<double>{x[0], x[1], x[2], x[0], x[1], x[2]});
                for (int c = 0; c < 3; ++c)
                    it->second[c] = std::min(it->second[c], x[c]),
                    it->second[3 + c] = std::max(it->second[3 + c], x[c]);
            }
        const int threads = num_threads();
        for (int t : {1, 2, 3}) {
            set_num_threads(t);
            EXPECT_EQ(curve_bounds(msh_text(m, {41, false})), want) << t << " threads, " << families << " families";
        }
        set_num_threads(threads);
    }
}

// Of several families too large for Gmsh, the first in element order is named, as a serial scan
// names it.
TEST(MshWriter, FirstBadFamilyNamed) {
    const UMeshBase m = long_chain(300000, {{250000, std::uint64_t{1} << 31}, {100000, (std::uint64_t{1} << 31) + 5}});
    EXPECT_EQ(error_of([&] {
                  msh_text(m, {41, true});
              }),
              "the family 2147483653 of a SEG2 element is above 2147483647, the largest Gmsh entity tag");
}
