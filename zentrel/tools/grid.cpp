/*
 * Builds a Cartesian mesh from up to three axes. build() takes the node coordinates and the cell
 * connectivity from their own methods, each of which checks the axes and reads their sizes through
 * extents(), then puts both into a mesh with one regular block. Nodes are numbered i + n0 * (j +
 * n1 * k), and the connectivity arithmetic depends on that numbering. Both fills split the (j, k)
 * lines over parallel_for, and each line is written at an offset computed from its own index
 * alone.
 */
#include "zentrel/tools/grid.hpp"

#include <algorithm>
#include <string>

#include "zentrel/mesh/parallel.hpp"

namespace zentrel {

namespace {

// Throws instead of letting the product wrap; the a != 0 test keeps the division defined.
std::size_t checked_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > SIZE_MAX / a) throw Error("the regular mesh is too large");
    return a * b;
}

// Lines of the grid (one (j, k) pair each) per chunk, for about 32k points or cells a chunk.
std::size_t lines_per_chunk(std::size_t line_length) {
    return std::max<std::size_t>(1, 32768 / std::max<std::size_t>(1, line_length));
}

}  // namespace

RegularUMeshBuilder& RegularUMeshBuilder::add_axis(std::vector<double> values) {
    if (axes_.size() >= 3) throw Error("Cannot add more than three axes to a regular mesh builder");
    axes_.push_back(std::move(values));
    return *this;
}

RegularUMeshBuilder::Extents RegularUMeshBuilder::extents() const {
    // An empty axis has no element count (n - 1 would wrap): refuse it before building.
    for (std::size_t a = 0; a < axes_.size(); ++a)
        if (axes_[a].empty()) throw Error("Cannot create a regular mesh: axis " + std::to_string(a) + " has no values");
    // Reads axes_[0] unconditionally, so both callers reject an axis-less builder first.
    std::size_t d = axes_.size();
    return {d, axes_[0].size(), d > 1 ? axes_[1].size() : 1, d > 2 ? axes_[2].size() : 1};
}

ArrayF64 RegularUMeshBuilder::compute_coords() const {
    if (axes_.empty() || axes_.size() > 3) throw Error("Cannot create coordinates for more than 3 axes");
    auto [d, n0, n1, n2] = extents();
    std::size_t nodes = checked_mul(checked_mul(n0, n1), n2);
    ArrayF64 coords = ArrayF64::uninit({nodes, d});
    double* base = coords.data_mut();
    const double* x = axes_[0].data();
    // Every line of points is written from its own indices, so lines fill independently.
    parallel_for(n1 * n2, lines_per_chunk(n0), [&](std::size_t first, std::size_t last) {
        double* out = base + first * n0 * d;
        for (std::size_t line = first; line < last; ++line) {
            const std::size_t j = line % n1, k = line / n1;
            for (std::size_t i = 0; i < n0; ++i) {
                *out++ = x[i];
                if (d > 1) *out++ = axes_[1][j];
                if (d > 2) *out++ = axes_[2][k];
            }
        }
    });
    return coords;
}

ArrayU64 RegularUMeshBuilder::compute_connectivity() const {
    if (axes_.empty() || axes_.size() > 3) throw Error("Cannot create connectivity for more than 3 axes");
    auto [d, n0, n1, n2] = extents();
    // A missing axis counts as one layer of cells rather than n - 1 = 0, so a 2-D grid keeps c2 =
    // 1.
    std::size_t c0 = n0 - 1, c1 = d > 1 ? n1 - 1 : 1, c2 = d > 2 ? n2 - 1 : 1;
    std::size_t width = std::size_t{1} << d;  // 2, 4, 8
    std::size_t cells = checked_mul(checked_mul(c0, c1), c2);
    ArrayU64 conn = ArrayU64::uninit({cells, width});
    std::uint64_t* base = conn.data_mut();
    // L is the node count of one k layer, the step to the node directly above.
    const std::uint64_t L = n0 * n1;
    // An axis with a single value gives zero cells, and the empty (0, width) array is returned
    // without any work.
    if (cells == 0) return conn;
    parallel_for(c1 * c2, lines_per_chunk(c0), [&](std::size_t first, std::size_t last) {
        std::uint64_t* out = base + first * c0 * width;
        for (std::size_t line = first; line < last; ++line) {
            const std::size_t j = line % c1, k = line / c1;
            for (std::size_t i = 0; i < c0; ++i) {
                // b is the cell's lowest node. With n0 = 3 and n1 = 2, cell i = 1, j = 0 has b = 1
                // and the quad 1, 2, 5, 4, which goes round the face; a hex repeats that face L
                // nodes higher.
                std::uint64_t b = i + n0 * j + L * k;
                if (d == 1) {
                    *out++ = b;
                    *out++ = b + 1;
                    // Two *out++ writes have already advanced out by the width of 2, so the shared
                    // advance is skipped.
                    continue;
                }
                out[0] = b;
                out[1] = b + 1;
                out[2] = b + n0 + 1;
                out[3] = b + n0;
                if (d == 3) {
                    out[4] = b + L;
                    out[5] = b + L + 1;
                    out[6] = b + L + n0 + 1;
                    out[7] = b + L + n0;
                }
                out += width;
            }
        }
    });
    return conn;
}

UMeshBase RegularUMeshBuilder::build() const {
    ArrayF64 coords = compute_coords();
    ArrayU64 conn = compute_connectivity();
    ElementType t;
    switch (axes_.size()) {
        case 1: t = ElementType::SEG2; break;
        case 2: t = ElementType::QUAD4; break;
        case 3: t = ElementType::HEX8; break;
        default: throw Error("Unsupported number of dimensions for regular mesh");
    }
    UMeshBase mesh(std::move(coords));
    mesh.add_regular_block(t, std::move(conn));
    return mesh;
}

}  // namespace zentrel
