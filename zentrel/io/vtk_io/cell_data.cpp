/*
 * Moves per-element fields, families and node fields between a mesh and VTK cell- and point-data
 * arrays, in both directions. For writing, vtk_cell_fields and vtk_point_fields check and list the
 * arrays. The append functions then stream values block by block in element_blocks order, padding
 * a block that lacks a field with NaN. For reading, CellArrayReader converts one array's packed
 * values into a buffer sized at construction, and finish() hands that buffer to the VtkGrid;
 * take_cell_array is the single-piece case. split_cell_data and take_point_data then move the
 * grid's arrays onto the mesh's blocks and nodes.
 */
#include "zentrel/io/vtk_io/cell_data.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "zentrel/io/vtk_io/byte_order.hpp"

namespace zentrel::io {

namespace {

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Appends the value's bytes in the host's byte order, so the buffer reads back like a packed
// binary array of the machine's endianness.
template <class T>
void append_native(T v, std::vector<unsigned char>& out) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Parses the whole token as a 64-bit integer of T's signedness, then rejects values outside T. For
// example, "300" for uint8_t parses to 300 > 255 and fails; "12x" fails on the end-pointer check;
// "-1" for an unsigned T fails inside from_chars.
template <class T>
bool parse_integer(std::string_view tok, std::vector<unsigned char>& out) {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    Wide v{};
    auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (ec != std::errc() || p != tok.data() + tok.size()) return false;
    // Both bounds are widened to Wide, so for an unsigned T the lower test is against 0, and for a
    // 64-bit T both tests always pass.
    if (v < static_cast<Wide>(std::numeric_limits<T>::min()) || v > static_cast<Wide>(std::numeric_limits<T>::max()))
        return false;
    append_native(static_cast<T>(v), out);
    return true;
}

// Also true for an empty array. Callers use it to leave out a block's field whose values there are
// all NaN, which is the padding append_cell_field writes for a block lacking the field.
bool all_nan(const ArrayF64& a) {
    for (double v : a.values())
        if (!std::isnan(v)) return false;
    return true;
}

}  // namespace

// Walks every block, checks its families and fields, and collects each field name with its
// component count. The std::map both merges names across blocks and gives the name-ordered result.
std::vector<VtkCellField> vtk_cell_fields(const UMeshBase& mesh) {
    // The component count first met for a name and the block it came from, kept for the mismatch
    // message.
    struct Seen {
        std::size_t components;
        ElementType first;
    };
    std::map<std::string, Seen> seen;  // ordered by name, bytewise
    for (const auto& [t, b] : mesh.element_blocks) {
        std::string type_name(name_of(t));
        // Every element needs a family, since append_families writes one Int64 per cell.
        if (b.families.size() != b.len())
            throw Error("the " + type_name + " block has " + std::to_string(b.families.size()) + " families for " +
                        std::to_string(b.len()) + " elements");
        // Families are unsigned 64-bit. One of 2^63 or more exceeds the Int64 maximum of 2^63−1,
        // so it is refused.
        constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;
        if (std::size_t i = first_at_or_above(b.families.values(), kTwo63); i != b.families.size())
            throw Error("the family " + std::to_string(b.families.values()[i]) + " of the " + type_name +
                        " block does not fit the Int64 family array of VTK files");
        check_field_rows(t, b.len(), b.fields);
        for (const auto& [name, a] : b.fields) {
            // This name is reserved for the families array written beside the fields.
            if (name == kFamilyArray)
                throw Error("the field " + quoted(name) + " of the " + type_name +
                            " block has the name of the families array of VTK files");
            std::size_t k = a.row_size();
            if (k == 0)
                throw Error("the field " + quoted(name) + " of the " + type_name +
                            " block has no value per element, which a VTK cell-data array cannot hold");
            // try_emplace keeps the first block's count, and a later block must match it because
            // one VTK array spans all cells. For example, a field with 3 values per element on one
            // block and 1 on another fails here.
            auto [it, fresh] = seen.try_emplace(name, Seen{k, t});
            if (!fresh && it->second.components != k)
                throw Error("the field " + quoted(name) + " has " + std::to_string(it->second.components) +
                            " values per element on the " + std::string(name_of(it->second.first)) + " block but " +
                            std::to_string(k) + " on the " + type_name +
                            " block, while a VTK cell-data array has one count");
        }
    }
    std::vector<VtkCellField> out;
    out.reserve(seen.size());
    for (const auto& [name, s] : seen) out.push_back({name, s.components});
    return out;
}

// Writes in element_blocks order, which must be the order the cells are written in. A block
// without the field gets len × components NaNs, so the array keeps one tuple per cell. Example:
// blocks of 4 and 2 elements, with a 3-component field only on the second, give 12 NaNs then its 6
// values.
void append_cell_field(OutputBuffer& out, const UMeshBase& mesh, const VtkCellField& field, bool big_endian) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& [t, b] : mesh.element_blocks) {
        auto it = b.fields.find(field.name);
        if (it != b.fields.end())
            append_as<double>(out, it->second.values(), big_endian);
        else
            append_generated<double>(out, b.len() * field.components, big_endian, [&](std::size_t) { return nan; });
    }
}

// Uses the same block order as append_cell_field, so the families line up with the cells and the
// field arrays.
void append_families(OutputBuffer& out, const UMeshBase& mesh, bool big_endian) {
    for (const auto& [t, b] : mesh.element_blocks) append_as<std::int64_t>(out, b.families.values(), big_endian);
}

// Checks count against cells × components before allocating, dividing first so the product cannot
// overflow; for example, 10 cells of 3 components need exactly 30 values. A zero-component array
// allocates nothing, and every later call returns early.
CellArrayReader::CellArrayReader(VtkGrid& grid, std::string name, std::size_t components, std::size_t cells,
                                 ScalarType type, std::size_t count, DataSide side)
    : grid_(grid), name_(std::move(name)), components_(components), type_(type), count_(count), side_(side) {
    if (components == 0) return;
    const bool points = side == DataSide::Points;
    if (cells > std::numeric_limits<std::size_t>::max() / components || count != cells * components)
        throw Error(std::string(points ? "the point-data array " : "the cell-data array ") + quoted(name_) + " holds " +
                    std::to_string(count) + " values for " + std::to_string(cells) +
                    (points ? " points of " : " cells of ") + std::to_string(components) + " components");
    // Only cell data with this exact name, one component and an integer type becomes families; a
    // float array of that name stays an ordinary field.
    family_ = !points && name_ == kFamilyArray && components == 1 && is_integer(type);
    if (family_) {
        families_ = ArrayU64::uninit({cells});
        // The raw pointer is taken once, so that put_at, which is const, can write through it.
        families_at_ = families_.data_mut();
    } else {
        values_ = ArrayF64::uninit({count});
        values_at_ = values_.data_mut();
    }
}

// Appends sequentially: filled_ counts the values so far. Because filled_ never exceeds count_,
// count_ − filled_ cannot wrap.
void CellArrayReader::put(const unsigned char* src, std::size_t values, bool big_endian) {
    if (components_ == 0 || values == 0) return;
    // Refuses the surplus before any write, so a piece that is too long leaves the buffer as it
    // was.
    if (values > count_ - filled_)
        throw Error(std::string(side_ == DataSide::Points ? "the point-data array " : "the cell-data array ") +
                    quoted(name_) + " holds more values than declared");
    put_at(filled_, src, values, big_endian);
    filled_ += values;
}

// Converts into the preallocated buffer at offset first. It keeps no position of its own, so
// callers must keep each range within count and disjoint from the others.
void CellArrayReader::put_at(std::size_t first, const unsigned char* src, std::size_t values, bool big_endian) const {
    if (components_ == 0 || values == 0) return;
    if (family_)
        convert_to_u64(src, values, type_, big_endian, families_at_ + first, kFamilyArray, first);
    else
        convert_to_f64_exact(src, values, type_, big_endian, values_at_ + first, name_,
                             side_ == DataSide::Points ? "point-data" : "cell-data");
}

// Only a Float64 field in the host's byte order matches the buffer's layout byte for byte.
// Families, other scalar types and swapped byte order need conversion and get null.
unsigned char* CellArrayReader::raw_destination(bool big_endian) {
    if (components_ == 0 || family_ || type_ != ScalarType::Float64 ||
        big_endian != (std::endian::native == std::endian::big))
        return nullptr;
    return reinterpret_cast<unsigned char*>(values_at_);
}

// Moves the buffer into the grid. A field replaces a same-named field already on that side,
// keeping its position in the list; otherwise it is appended.
void CellArrayReader::finish() {
    if (components_ == 0) return;
    if (family_) {
        grid_.families = std::move(families_);
        return;
    }
    auto& fields = side_ == DataSide::Points ? grid_.point_fields : grid_.cell_fields;
    for (auto& f : fields)
        if (f.name == name_) {
            f.components = components_;
            f.values = std::move(values_);
            return;
        }
    fields.push_back({std::move(name_), components_, std::move(values_)});
}

// One-shot form: the whole array in a single put, then finish.
void take_cell_array(VtkGrid& grid, std::string name, std::size_t components, std::size_t cells, ScalarType type,
                     const unsigned char* src, std::size_t count, bool big_endian, DataSide side) {
    CellArrayReader reader(grid, std::move(name), components, cells, type, count, side);
    reader.put(src, count, big_endian);
    reader.finish();
}

// Dispatches on type to a range-checked integer parse or to a double parse; a Float32 is parsed as
// a double and narrowed with static_cast.
void append_ascii_value(std::string_view tok, ScalarType type, std::vector<unsigned char>& out, std::string_view what) {
    bool ok = false;
    switch (type) {
        case ScalarType::Int8: ok = parse_integer<std::int8_t>(tok, out); break;
        case ScalarType::UInt8: ok = parse_integer<std::uint8_t>(tok, out); break;
        case ScalarType::Int16: ok = parse_integer<std::int16_t>(tok, out); break;
        case ScalarType::UInt16: ok = parse_integer<std::uint16_t>(tok, out); break;
        case ScalarType::Int32: ok = parse_integer<std::int32_t>(tok, out); break;
        case ScalarType::UInt32: ok = parse_integer<std::uint32_t>(tok, out); break;
        case ScalarType::Int64: ok = parse_integer<std::int64_t>(tok, out); break;
        case ScalarType::UInt64: ok = parse_integer<std::uint64_t>(tok, out); break;
        case ScalarType::Float32:
        case ScalarType::Float64: {
            double v = 0;
            ok = parse_f64(tok, v);
            if (ok) {
                if (type == ScalarType::Float32)
                    append_native(static_cast<float>(v), out);
                else
                    append_native(v, out);
            }
            break;
        }
    }
    // tok.empty() is tested as well, so an empty token fails whatever parse_f64 returns for it.
    if (!ok || tok.empty())
        throw Error("invalid " + std::string(scalar_name(type)) + " value \"" + std::string(tok) + "\" in the " +
                    std::string(what) + " array");
}

// check_node_fields runs first; the list then follows node_fields() iteration order.
std::vector<VtkCellField> vtk_point_fields(const UMeshBase& mesh) {
    mesh.check_node_fields();
    std::vector<VtkCellField> out;
    for (const auto& [name, a] : mesh.node_fields()) {
        if (a.row_size() == 0)
            throw Error("the node field " + quoted(name) +
                        " has no value per node, which a VTK point-data array cannot hold");
        out.push_back({name, a.row_size()});
    }
    return out;
}

// The field must be one that vtk_point_fields listed for this mesh, since the lookup result is
// used directly.
void append_point_field(OutputBuffer& out, const UMeshBase& mesh, const VtkCellField& field, bool big_endian) {
    append_as<double>(out, mesh.find_node_field(field.name)->values(), big_endian);
}

// Checks every array before moving any, so a bad array leaves the mesh unchanged. Multi-component
// arrays become (n, components) and single-component ones stay one-dimensional; for example, 5
// nodes of 3 components give 15 values reshaped to (5, 3).
void take_point_data(UMeshBase& mesh, VtkGrid& grid) {
    const std::size_t n = mesh.num_nodes();
    for (const auto& f : grid.point_fields)
        if (f.values.size() != n * f.components)
            throw Error("the point-data array " + quoted(f.name) + " holds " + std::to_string(f.values.size()) +
                        " values but the grid has " + std::to_string(n) + " points of " + std::to_string(f.components) +
                        " components");
    for (auto& f : grid.point_fields) {
        if (f.components > 1) f.values.reshape({n, f.components});
        mesh.add_node_field(f.name, std::move(f.values));
    }
}

void split_cell_data(UMeshBase& mesh, VtkGrid& grid, std::span<const ElementType> cell_types) {
    // Checks every array and the families against the cell count before moving anything onto the
    // mesh.
    const std::size_t nc = grid.types.size();
    for (const auto& f : grid.cell_fields)
        if (f.values.size() != nc * f.components)
            throw Error("the cell-data array " + quoted(f.name) + " holds " + std::to_string(f.values.size()) +
                        " values but the grid has " + std::to_string(nc) + " cells");
    if (grid.families && grid.families->size() != nc)
        throw Error("the family array holds " + std::to_string(grid.families->size()) + " values but the grid has " +
                    std::to_string(nc) + " cells");
    if (nc == 0) return;

    if (cell_types.empty()) {  // one block: the arrays are the block's, without a copy
        ElementBlockBase& b = mesh.element_blocks.begin()->second;
        for (auto& f : grid.cell_fields) {
            if (f.components > 1) f.values.reshape({nc, f.components});
            // A field that is NaN everywhere is not stored, so a field that was padded for a block
            // lacking it does not reappear there.
            if (!all_nan(f.values)) b.fields[f.name] = std::move(f.values);
        }
        if (grid.families) b.families = std::move(*grid.families);
        return;
    }

    // Element count per type code, which is the length of each block's slice.
    std::array<std::size_t, kNumElementTypes> len{};
    for (const auto& [t, b] : mesh.element_blocks) len[code_of(t)] = b.len();
    for (auto& f : grid.cell_fields) {
        const std::size_t k = f.components;
        // One destination array per block, allocated uninitialised at its block's length; dst
        // holds a write cursor into each.
        std::array<ArrayF64, kNumElementTypes> parts;
        std::array<double*, kNumElementTypes> dst{};
        for (const auto& [t, b] : mesh.element_blocks) {
            std::size_t n = len[code_of(t)];
            parts[code_of(t)] = k == 1 ? ArrayF64::uninit({n}) : ArrayF64::uninit({n, k});
            dst[code_of(t)] = parts[code_of(t)].data_mut();
        }
        const double* src = f.values.data();
        if (k == 1) {
            // Cells are dealt out in file order: cell j goes to the next free slot of its type's
            // block. For example, types A, B, A with values 1, 2, 3 give A [1, 3] and B [2].
            for (std::size_t j = 0; j < nc; ++j) *dst[code_of(cell_types[j])]++ = src[j];
        } else {
            for (std::size_t j = 0; j < nc; ++j) {
                double*& d = dst[code_of(cell_types[j])];
                // Each cell's k values are copied as one row, then the cursor moves past it.
                std::memcpy(d, src + j * k, k * sizeof(double));
                d += k;
            }
        }
        for (auto& [t, b] : mesh.element_blocks)
            if (!all_nan(parts[code_of(t)])) b.fields[f.name] = std::move(parts[code_of(t)]);
    }
    // Families follow the same dealing as the fields, into a fresh array per block.
    if (grid.families) {
        std::array<std::uint64_t*, kNumElementTypes> dst{};
        for (auto& [t, b] : mesh.element_blocks) {
            b.families = ArrayU64::uninit({len[code_of(t)]});
            dst[code_of(t)] = b.families.data_mut();
        }
        const std::uint64_t* src = grid.families->data();
        for (std::size_t j = 0; j < nc; ++j) *dst[code_of(cell_types[j])]++ = src[j];
    }
}

}  // namespace zentrel::io
