// libFuzzer target: the .pvtu reader. The input is the index, optionally followed by pieces, each
// after a line "@piece" (they become p0.vtu, p1.vtu, ... beside the index); without any, two fixed
// small pieces p0.vtu and p1.vtu are there. Whatever the reader accepts is written again as a
// one-piece collection and read back unchanged.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "round_trip.hpp"
#include "zentrel/io/vtk_io/pvtu_reader.hpp"
#include "zentrel/io/vtk_io/vtk_xml.hpp"

namespace {

constexpr std::string_view kPieceMark = "\n@piece\n";
constexpr std::size_t kMaxPieces = 4;

zentrel::UMeshBase piece(double x0) {
    zentrel::UMeshBase m(
        zentrel::ArrayF64::from_values({5, 3}, {x0, 0, 0, x0 + 1, 0, 0, x0 + 1, 1, 0, x0, 1, 0, x0 + 0.5, 0.5, 1}));
    m.add_regular_block(zentrel::ElementType::TET4, zentrel::ArrayU64::from_values({2, 4}, {0, 1, 2, 4, 0, 2, 3, 4}));
    return m;
}

std::string made;

extern "C" void remove_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
}

// The folder of the files, made on the first call and removed at exit: in memory where the
// system has a tmpfs (rewriting files on a disk's file system costs milliseconds a run).
const std::string& folder() {
    static const std::string dir = [] {
        char tmpl[] = "/dev/shm/zentra_fuzz_pvtu_XXXXXX";
        char disk[] = "/tmp/zentra_fuzz_pvtu_XXXXXX";
        char* made_here = mkdtemp(tmpl);
        if (!made_here) made_here = mkdtemp(disk);
        if (!made_here) std::abort();
        made = made_here;
        std::atexit(remove_folder);
        return made;
    }();
    return dir;
}

// What each file holds (absent: no file), so that only files whose bytes change are rewritten.
std::map<std::string, std::string> held;

void put(const std::string& path, std::string_view bytes) {
    auto it = held.find(path);
    if (it != held.end() && it->second == bytes) return;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    held[path] = std::string(bytes);
}

void remove(const std::string& path) {
    if (held.erase(path) == 0) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The index and the pieces of the input, in order.
std::vector<std::string_view> sections(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t mark = out.size() <= kMaxPieces ? text.find(kPieceMark) : std::string_view::npos;
        out.push_back(text.substr(0, mark));
        if (mark == std::string_view::npos) return out;
        text.remove_prefix(mark + kPieceMark.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = folder();
    const std::string index = dir + "/index.pvtu";
    std::vector<std::string_view> parts = sections({reinterpret_cast<const char*>(data), size});
    put(index, parts[0]);
    // Every file is rewritten or removed each time: a run depends on its input alone.
    static const std::string fixed[2] = {vtk_bytes(piece(0), VtkFlavour::xml), vtk_bytes(piece(1), VtkFlavour::xml)};
    for (std::size_t p = 0; p < kMaxPieces; ++p) {
        const std::string file = dir + "/p" + std::to_string(p) + ".vtu";
        if (parts.size() > 1 && p + 1 < parts.size())
            put(file, parts[p + 1]);
        else if (parts.size() == 1 && p < 2)
            put(file, fixed[p]);
        else
            remove(file);
    }
    try {
        zentrel::UMeshBase m = zentrel::io::read_pvtu(index);
        // Written again as a collection of one piece, it reads back as the same mesh.
        put(dir + "/again_0.vtu", vtk_bytes(m, VtkFlavour::xml));
        put(dir + "/again.pvtu",
            "<VTKFile type=\"PUnstructuredGrid\"><PUnstructuredGrid><Piece Source=\"again_0.vtu\"/>"
            "</PUnstructuredGrid></VTKFile>");
        if (zentrel::io::to_json(zentrel::io::read_pvtu(dir + "/again.pvtu")) != zentrel::io::to_json(m)) std::abort();
    } catch (const zentrel::Error&) {
    }
    return 0;
}
