// libFuzzer target: the YAML mesh document reader.
#include "round_trip.hpp"
#include "zentrel/io/yaml_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return check_round_trip(
        data, size, [](std::string_view s) { return zentrel::io::read_yaml(s); },
        [](const zentrel::UMeshBase& m) { return zentrel::io::to_yaml(m); });
}
