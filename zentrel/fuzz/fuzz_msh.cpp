// libFuzzer target: the Gmsh .msh reader (4.1 and 2.2, ASCII and binary).
#include "round_trip.hpp"
#include "zentrel/io/gmsh/msh_reader.hpp"
#include "zentrel/io/gmsh/msh_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the encoding written back. 4.1 only: 2.2 has no entities, so a group of
    // families no element has does not survive it.
    const zentrel::io::MshOptions options{41, size && (data[0] & 1)};
    return check_round_trip(
        data, size, [](std::string_view s) { return zentrel::io::read_msh(s); },
        [&](const zentrel::UMeshBase& m) {
            zentrel::io::OutputBuffer out;
            zentrel::io::write_msh(out, m, options);
            return out.take_string();
        });
}
