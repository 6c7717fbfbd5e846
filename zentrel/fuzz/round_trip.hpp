#pragma once

// The property every reader's fuzz target checks: whatever `read` accepts survives `write` and a
// second `read` unchanged, compared as documents (NaN coordinates never compare equal as numbers).
// A refusal is a zentrel::Error; anything else (a crash, a sanitizer report, an abort) is a finding.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zentrel/io/document_writer.hpp"
#include "zentrel/io/output_buffer.hpp"
#include "zentrel/io/vtk_io/vtk_cells.hpp"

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

// The bytes a VTK writer (write_vtu, write_vtk_legacy) makes of m.
template <class WriteVtk>
std::string vtk_bytes(const zentrel::UMeshBase& m, WriteVtk write) {
    zentrel::io::OutputBuffer out;
    write(out, m, zentrel::io::vtk_cells_of(m));
    return out.take_string();
}
