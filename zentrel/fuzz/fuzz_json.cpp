// libFuzzer target: the JSON mesh document reader.
#include "round_trip.hpp"
#include "zentrel/io/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return check_round_trip(
        data, size, [](std::string_view s) { return zentrel::io::read_json(s); },
        [](const zentrel::UMeshBase& m) { return zentrel::io::to_json(m); });
}
