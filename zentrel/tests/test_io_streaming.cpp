#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zentrel/io/document_writer.hpp"
#include "zentrel/io/file_access.hpp"
#include "zentrel/io/vtk_io/vtk_legacy.hpp"
#include "zentrel/io/vtk_io/vtk_xml.hpp"

using namespace zentrel;
using namespace zentrel::io;

namespace {

// Memory that gives no view of itself and at most `piece` bytes per read: the readers then go
// through their window, refilled at every possible boundary.
class PieceSource final : public ByteSource {
public:
    PieceSource(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n) override {
        return MemorySource(bytes_).read_at(offset, dst, std::min(n, piece_));
    }

private:
    std::string_view bytes_;
    std::size_t piece_;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The mesh as a document, or the message of the failure.
template <class Read>
std::string outcome(Read&& read) {
    try {
        return to_json(read());
    } catch (const Error& e) {
        return std::string("error: ") + e.what();
    }
}

std::vector<std::filesystem::path> vtk_files() {
    std::vector<std::filesystem::path> out;
    for (const char* dir : {"variants", "bad"})
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(ZENTRA_TEST_DATA) / dir)) {
            auto ext = e.path().extension();
            if (ext == ".vtk" || ext == ".vtu") out.push_back(e.path());
        }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Every piece boundary (in a header, a token, a base64 group, a value, a compressed block) gives
// the same mesh or the same message as reading the bytes at once.
TEST(Streaming, WindowsOfAnySizeReadAlike) {
    auto files = vtk_files();
    ASSERT_GT(files.size(), 60u);
    for (const auto& path : files) {
        std::string bytes = slurp(path);
        bool vtu = path.extension() == ".vtu";
        auto whole = outcome([&] { return vtu ? read_vtu(bytes) : read_vtk_legacy(bytes); });
        for (std::size_t window : {16, 61, 4096}) {
            for (std::size_t piece : {std::size_t{7}, std::size_t{1} << 20}) {
                PieceSource src(bytes, piece);
                auto got = outcome([&] { return vtu ? read_vtu(src, window) : read_vtk_legacy(src, window); });
                EXPECT_EQ(got, whole) << path.filename() << " window " << window << " piece " << piece;
            }
        }
        if (path.parent_path().filename() == "variants") {
            EXPECT_EQ(whole.rfind("error", 0), std::string::npos) << whole;
        }
    }
}

// A file that ends before the size it had when opened (truncated underfoot) is an error.
TEST(Streaming, DataEndingEarlyIsAnError) {
    for (const char* name : {"variants/vtk_appended_none_h64.vtu", "variants/vtk_binary_51.vtk",
                             "variants/vtk_appended_b64_zlib_h32.vtu", "variants/vtk_ascii_42.vtk"}) {
        std::string bytes = slurp(std::filesystem::path(ZENTRA_TEST_DATA) / name);
        // Claims the full size but serves only the first half.
        class Shrunk final : public ByteSource {
        public:
            explicit Shrunk(std::string_view b) : b_(b) {}
            std::uint64_t size() const override { return b_.size(); }
            std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n) override {
                return MemorySource(b_.substr(0, b_.size() / 2)).read_at(offset, dst, n);
            }

        private:
            std::string_view b_;
        } src(bytes);
        bool vtu = std::string_view(name).ends_with(".vtu");
        auto got = outcome([&] { return vtu ? read_vtu(src, 64) : read_vtk_legacy(src, 64); });
        EXPECT_EQ(got.rfind("error: ", 0), 0u) << name << ": " << got.substr(0, 80);
    }
}

TEST(Streaming, WindowKeepsUnreadBytesAcrossRefills) {
    std::string text = "abcdefghijklmnopqrstuvwxyz0123456789";
    PieceSource src(text, 5);
    InputStream in(src, 3, 16);
    ASSERT_TRUE(in.ensure(4));
    EXPECT_EQ(in.window().substr(0, 4), "defg");
    in.consume(2);
    ASSERT_TRUE(in.ensure(30));  // beyond the window: it grows
    EXPECT_EQ(in.window().substr(0, 30), text.substr(5, 30));
    EXPECT_EQ(in.position(), 5u);
    EXPECT_EQ(in.remaining(), text.size() - 5);
    in.seek(34);
    EXPECT_FALSE(in.ensure(3));
    EXPECT_EQ(in.window(), "89");
}

// A file written to while it was read may have mixed its old and new bytes into one mesh.
TEST(Streaming, FileChangedWhileReadIsNoticed) {
    auto path = std::filesystem::temp_directory_path() / ("zentra_changed_" + std::to_string(::getpid()) + ".vtk");
    std::string bytes = slurp(std::filesystem::path(ZENTRA_TEST_DATA) / "variants/vtk_binary_51.vtk");
    std::ofstream(path, std::ios::binary) << bytes;
    FileSource src(path.string());
    EXPECT_NO_THROW(read_vtk_legacy(src));
    EXPECT_NO_THROW(src.check_unchanged());
    std::ofstream(path, std::ios::binary | std::ios::app) << "\n";
    auto got = outcome([&] {
        UMeshBase m = read_vtk_legacy(src);  // the size it had when opened
        src.check_unchanged();
        return m;
    });
    EXPECT_NE(got.find("changed while it was read"), std::string::npos) << got.substr(0, 80);
    std::filesystem::remove(path);
}

// Renaming a new file over the one being read changes the old file's change time, never its
// bytes: the reader finishes the file it opened, whole, and that is no change.
TEST(Streaming, FileReplacedByRenameIsReadWhole) {
    auto dir = std::filesystem::temp_directory_path();
    auto path = dir / ("zentra_renamed_" + std::to_string(::getpid()) + ".vtk");
    auto next = dir / ("zentra_renamed_" + std::to_string(::getpid()) + ".next");
    std::string bytes = slurp(std::filesystem::path(ZENTRA_TEST_DATA) / "variants/vtk_binary_51.vtk");
    std::ofstream(path, std::ios::binary) << bytes;
    const std::string whole = outcome([&] { return read_vtk_legacy(bytes); });
    FileSource src(path.string());
    std::ofstream(next, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    std::filesystem::rename(next, path);
    EXPECT_EQ(outcome([&] {
                  UMeshBase m = read_vtk_legacy(src);
                  src.check_unchanged();
                  return m;
              }),
              whole);
    std::filesystem::remove(path);
}

// Even columns (one type, node lists back to back) skip the walk over the cells only when every
// check of the walk would pass: otherwise its message stays.
TEST(Streaming, EvenCellColumnsKeepTheChecksOfTheWalk) {
    struct Case {
        std::uint64_t code, stride;
        std::size_t conn, points;
        std::string message;
    };
    const Case cases[] = {
        {5, 3, 6, 3, ""},
        {5, 4, 8, 3, "Connectivity length does not match the number of nodes for element type TRI3"},
        {5, 3, 5, 3, "the offset of cell 1 overruns the connectivity of 5 entries"},
        {15, 6, 12, 6, "Unsupported cell type for VTK: PentagonalPrism"},
        {261, 3, 6, 3, "cell type 261 of cell 0 is above 255"},
        {5, 3, 6, 2, "refers to point 2 but there are only 2 points"},
    };
    auto grid_of = [](const Case& c) {
        VtkGrid grid;
        grid.points = ArrayF64::filled({c.points, 3}, 0.0);
        grid.connectivity = ArrayU64::uninit({c.conn});
        for (std::size_t k = 0; k < c.conn; ++k) grid.connectivity.data_mut()[k] = k % 3;
        grid.offsets = ArrayU64::from_values({2}, {c.stride, 2 * c.stride});
        grid.types = ArrayU64::from_values({2}, {c.code, c.code});
        return grid;
    };
    for (const auto& c : cases) {
        auto got = outcome([&] { return mesh_from_vtk(grid_of(c)); });
        if (c.message.empty())
            EXPECT_EQ(got.rfind("error", 0), std::string::npos) << got;
        else
            EXPECT_NE(got.find(c.message), std::string::npos) << got;
    }
}

// Inline array text is read from the file, not from the markup: the markup's own constructs
// around it (comments, instructions, quoted '>', child elements, CRLF) must not move it, and text
// the parser has to decode (character references, CDATA) reads the whole-text way, alike.
TEST(Streaming, InlineArrayTextLocatedAsTheParserSeesIt) {
    const std::string base = slurp(std::filesystem::path(ZENTRA_TEST_DATA) / "variants" / "vtk_ascii.vtu");
    const std::string expected = outcome([&] { return read_vtu(base); });
    ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << expected;
    auto edited = [&](std::string_view from, std::string_view to, bool all = false) {
        std::string s = base;
        for (std::size_t p = s.find(from); p != std::string::npos; p = all ? s.find(from, p + to.size()) : s.npos)
            s.replace(p, from.size(), to);
        return s;
    };
    const std::size_t first_value = base.find("0.0856");
    std::string referenced = base, cdata = base, split = base;
    split.insert(first_value + 6, "<Marker a='>'/>");  // one array's text in two runs
    referenced.replace(first_value - 1, 1, "&#32;");
    cdata.insert(first_value + 3, "<![CDATA[]]>");
    const std::string cases[] = {
        edited("<CellData>", "<CellData><!-- <DataArray Name=\"x\"> -- > --><?note <DataArray> ?>"),
        edited("<CellData>", "<CellData note='a>b' other=\"<DataArray>\">"),
        edited("\n", "\r\n", true),
        edited("RangeMax=\"1.3035662100313152\">",
               "RangeMax=\"1.3035662100313152\"><InformationKey name=\"k\"><Value index=\"0\">9 9</Value>"
               "</InformationKey>\n<DataArray type=\"Int8\" Name=\"q\" format=\"ascii\"/>"),
        split,
        referenced,
        cdata,
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        for (std::size_t window : {16, 4096}) {
            PieceSource src(cases[k], 7);
            EXPECT_EQ(outcome([&] { return read_vtu(src, window); }), expected) << "case " << k << " window " << window;
        }
    }
}

// Errors past inline arrays name the line they are on, the same as reading the text whole.
TEST(Streaming, ErrorPositionsSurviveLiftedArrayText) {
    std::string lifted = slurp(std::filesystem::path(ZENTRA_TEST_DATA) / "variants" / "vtk_ascii.vtu");
    lifted.replace(lifted.find("</CellData>"), 11, "</CellData><Bad attr=>");
    std::string whole = lifted;
    whole.replace(whole.find("0.0856") - 1, 1, "&#32;");  // the parser must decode this one
    const std::string a = outcome([&] { return read_vtu(lifted); });
    const std::string b = outcome([&] { return read_vtu(whole); });
    EXPECT_NE(a.find("line"), std::string::npos) << a;
    EXPECT_EQ(a, b);
}

// A file's chunks go to the sink on a thread of its own while the next are made. Whatever the mix
// of small appends, arrays handed over whole and pieces formatted elsewhere, the sink gets every
// byte once and in order; a sink that fails makes the next handing over (or the flush) throw its
// error, and a buffer given up after a failure ends without waiting for anything.
TEST(Streaming, OutputBufferKeepsOrderAndReportsTheSinksFailure) {
    std::string want;
    auto fill = [&](OutputBuffer& out) {
        for (int round = 0; round < 40; ++round) {
            for (int i = 0; i < 20000; ++i) {
                const std::string s = std::to_string(round * 20000 + i) + ",";
                out.append(s);
                want += s;
            }
            if (round % 7 == 3) {
                std::string big(3 << 20, char('a' + round % 26));
                out.append(big);
                want += big;
            }
            if (round % 5 == 1) {
                Piece p(100);
                std::memcpy(p.data(), "piece;", 6);
                p.set_size(6);
                out.append_piece(p);
                want += "piece;";
            }
        }
    };
    std::string got;
    {
        OutputBuffer out([&](const char* p, std::size_t n) { got.append(p, n); });
        fill(out);
        out.flush();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    for (std::size_t fail_at : {std::size_t{0}, std::size_t{5} << 20}) {
        std::size_t taken = 0;
        auto failing = [&](OutputBuffer& out) {
            want.clear();
            fill(out);
            out.flush();
        };
        OutputBuffer out([&](const char*, std::size_t n) {
            if (taken >= fail_at) throw Error("no space left");
            taken += n;
        });
        try {
            failing(out);
            ADD_FAILURE() << "the sink's failure was not reported";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "no space left");
        }
    }
}
