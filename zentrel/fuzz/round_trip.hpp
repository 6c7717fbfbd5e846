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
#include "zentrel/io/vtk_io/vtk_legacy.hpp"
#include "zentrel/io/vtk_io/vtk_xml.hpp"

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

// The bytes a VTK writer makes of m.
enum class VtkFlavour { xml, legacy };
inline std::string vtk_bytes(const zentrel::UMeshBase& m, VtkFlavour flavour) {
    zentrel::io::OutputBuffer out;
    if (flavour == VtkFlavour::xml)
        zentrel::io::write_vtu(out, m, zentrel::io::vtk_cells_of(m));
    else
        zentrel::io::write_vtk_legacy(out, m, zentrel::io::vtk_cells_of(m));
    return out.take_string();
}
