// libFuzzer target: the VTK XML reader.
#include "round_trip.hpp"
#include "zentrel/io/vtk_io/vtk_xml.hpp"

// Fuzzes the VTK XML reader: whatever read_vtu accepts is written again as XML and must read back
// alike.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return check_round_trip(
        data, size, [](std::string_view s) { return zentrel::io::read_vtu(s); },
        [](const zentrel::UMeshBase& m) { return vtk_bytes(m, VtkFlavour::xml); });
}
