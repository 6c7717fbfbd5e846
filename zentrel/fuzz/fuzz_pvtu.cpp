// libFuzzer target: the .pvtu index, over two fixed small pieces written once into a folder of
// the target's own. The index text is fuzzed; the pieces it names are read and merged.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "round_trip.hpp"
#include "zentrel/io/vtk_io/pvtu_reader.hpp"
#include "zentrel/io/vtk_io/vtk_xml.hpp"

namespace {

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

// The folder holding p0.vtu and p1.vtu, made on the first call and removed at exit.
const std::string& folder() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zentra_fuzz_pvtu_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        made = tmpl;
        std::atexit(remove_folder);
        for (int p = 0; p < 2; ++p) {
            std::ofstream(std::string(tmpl) + "/p" + std::to_string(p) + ".vtu", std::ios::binary)
                << vtk_bytes(piece(p), VtkFlavour::xml);
        }
        return std::string(tmpl);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string index = folder() + "/index.pvtu";
    {
        std::ofstream f(index, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        zentrel::UMeshBase m = zentrel::io::read_pvtu(index);
        (void)m;
    } catch (const zentrel::Error&) {
    }
    return 0;
}
