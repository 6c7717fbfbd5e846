#pragma once

// The property every reader's fuzz target checks: whatever `read` accepts survives `write` and a
// second `read` unchanged, compared as documents (NaN coordinates never compare equal as numbers).
// A refusal is a zentrel::Error; anything else (a crash, a sanitizer report, an abort) is a finding.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zentrel/io/document_writer.hpp"

template <class Read, class Write>
int check_round_trip(const std::uint8_t* data, std::size_t size, Read read, Write write) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        zentrel::UMeshBase m = read(text);
        std::string written = write(m);
        if (zentrel::io::to_json(read(written)) != zentrel::io::to_json(m)) std::abort();
    } catch (const zentrel::Error&) {
    }
    return 0;
}
