// boundaries() and descend() of 1M WEDGE6 (a 100 x 100 triangulation over 50 layers), 500k HEX20
// (80 x 80 x 78) and the HEX8 grids of the same cell counts, on one thread, against two floors:
// one pass reading the cells and writing one word per face (its corners sorted and folded), and the
// bucketing any counting sort by smallest node pays (a counting pass, then that word scattered to
// its bucket). Every figure is the median of 7 runs, all rows interleaved.
//
//     build/dev/bench_topology_floor

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zentrel/element_traits/subentity_table.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/boundaries.hpp"
#include "zentrel/tools/descending.hpp"

using namespace zentrel;

namespace {

volatile std::uint64_t sink;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Nodes of an nx x ny x nz grid, x fastest.
ArrayF64 grid_nodes(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t extra) {
    const std::size_t sx = nx + 1, sy = ny + 1, sz = nz + 1;
    ArrayF64 c = ArrayF64::uninit({sx * sy * sz + extra, 3});
    double* p = c.data_mut();
    for (std::size_t k = 0; k < sz; ++k)
        for (std::size_t j = 0; j < sy; ++j)
            for (std::size_t i = 0; i < sx; ++i, p += 3) {
                p[0] = double(i) / double(nx);
                p[1] = double(j) / double(ny);
                p[2] = double(k) / double(nz);
            }
    std::fill(p, p + 3 * extra, 0.0);
    return c;
}

// Each square of an n x n grid cut into two triangles (all first halves, then all second ones),
// extruded over `layers` layers, layer by layer.
UMeshBase wedges(std::size_t n, std::size_t layers) {
    const std::size_t side = n + 1, per_layer = side * side, tris = 2 * n * n;
    std::vector<std::uint64_t> t(3 * tris);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t a = j * side + i, v[4] = {a, a + 1, a + side + 1, a + side};
            const std::size_t e = j * n + i;
            t[3 * e] = v[0], t[3 * e + 1] = v[1], t[3 * e + 2] = v[2];
            const std::size_t f = n * n + e;
            t[3 * f] = v[0], t[3 * f + 1] = v[2], t[3 * f + 2] = v[3];
        }
    ArrayU64 conn = ArrayU64::uninit({tris * layers, 6});
    std::uint64_t* q = conn.data_mut();
    for (std::size_t l = 0; l < layers; ++l)
        for (std::size_t e = 0; e < tris; ++e, q += 6)
            for (std::size_t v = 0; v < 3; ++v) {
                q[v] = t[3 * e + v] + l * per_layer;
                q[3 + v] = t[3 * e + v] + (l + 1) * per_layer;
            }
    UMeshBase m(grid_nodes(n, n, layers, 0));
    m.add_regular_block(ElementType::WEDGE6, std::move(conn));
    return m;
}

// The hexahedra of a grid in VTK's order; with `mid`, a node in the middle of each edge, shared
// by the cells around it (edge from corner a along axis d: node corners + 3 a + d).
UMeshBase hexes(std::size_t nx, std::size_t ny, std::size_t nz, bool mid) {
    const std::size_t sx = nx + 1, sy = ny + 1, corners = sx * sy * (nz + 1), cells = nx * ny * nz;
    const std::size_t width = mid ? 20 : 8;
    // Our hexahedron's edges, in the order of its mid nodes.
    constexpr std::size_t kEdges[12][2] = {{0, 1}, {0, 3}, {0, 4}, {1, 2}, {1, 5}, {2, 3},
                                           {2, 6}, {3, 7}, {4, 5}, {4, 7}, {5, 6}, {6, 7}};
    ArrayU64 conn = ArrayU64::uninit({cells, width});
    std::uint64_t* q = conn.data_mut();
    for (std::size_t k = 0; k < nz; ++k)
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i, q += width) {
                const std::uint64_t a = (k * sy + j) * sx + i, dx = 1, dy = sx, dz = sx * sy;
                const std::uint64_t b[8] = {a,      a + dx,      a + dx + dy,      a + dy,
                                            a + dz, a + dx + dz, a + dx + dy + dz, a + dy + dz};
                std::copy(b, b + 8, q);
                if (!mid) continue;
                for (std::size_t e = 0; e < 12; ++e) {
                    const std::uint64_t u = std::min(b[kEdges[e][0]], b[kEdges[e][1]]);
                    const std::uint64_t d = std::max(b[kEdges[e][0]], b[kEdges[e][1]]) - u;
                    q[8 + e] = corners + 3 * u + (d == dx ? 0 : d == dy ? 1 : 2);
                }
            }
    UMeshBase m(grid_nodes(nx, ny, nz, mid ? 3 * corners : 0));
    m.add_regular_block(mid ? ElementType::HEX20 : ElementType::HEX8, std::move(conn));
    return m;
}

inline void cswap(std::uint64_t& a, std::uint64_t& b) {
    const std::uint64_t lo = a < b ? a : b, hi = a < b ? b : a;
    a = lo;
    b = hi;
}

// f(smallest corner, folded word) for every face of the mesh's cells, group after group as the
// sub-entity walk goes.
template <class F>
void for_each_face_key(const UMeshBase& m, F&& f) {
    for (const auto& [t, b] : m.element_blocks) {
        const ArrayU64& conn = b.connectivity.regular_array();
        const std::size_t rows = conn.extent(0), width = conn.extent(1);
        const std::uint64_t* c = conn.data();
        for (const SubentityRule& rule : subentity_rules(t, Dimension::D1)) {
            const std::size_t corners = rule.corners;
            for (std::size_t e = 0; e < rows; ++e) {
                const std::uint64_t* row = c + e * width;
                const std::uint8_t* loc = rule.rows;
                for (std::size_t r = 0; r < rule.count; ++r, loc += rule.width) {
                    std::uint64_t k[4] = {row[loc[0]], row[loc[1]], row[loc[2]],
                                          corners > 3 ? row[loc[3]] : ~std::uint64_t{0}};
                    cswap(k[0], k[1]), cswap(k[2], k[3]), cswap(k[0], k[2]), cswap(k[1], k[3]), cswap(k[1], k[2]);
                    f(k[0], k[0] ^ (k[1] << 16) ^ (k[2] << 32) ^ (k[3] << 48));
                }
            }
        }
    }
}

std::size_t face_count(const UMeshBase& m) {
    std::size_t n = 0;
    for (const auto& [t, b] : m.element_blocks)
        for (const SubentityRule& rule : subentity_rules(t, Dimension::D1)) n += b.len() * rule.count;
    return n;
}

// One word per face, written in walk order (to an array allocated as the library's are).
std::uint64_t keys_pass(const UMeshBase& m) {
    ArrayU64 out = ArrayU64::uninit({face_count(m)});
    std::uint64_t* o = out.data_mut();
    for_each_face_key(m, [&](std::uint64_t, std::uint64_t word) { *o++ = word; });
    return out.data()[out.size() / 2];
}

// The same words bucketed by smallest corner: a counting pass, positions, a scattering pass.
std::uint64_t bucket_pass(const UMeshBase& m) {
    std::vector<std::uint32_t> start(m.num_nodes() + 1, 0);
    for_each_face_key(m, [&](std::uint64_t lo, std::uint64_t) { ++start[lo + 1]; });
    for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    ArrayU64 out = ArrayU64::uninit({face_count(m)});
    std::uint64_t* o = out.data_mut();
    for_each_face_key(m, [&](std::uint64_t lo, std::uint64_t word) { o[start[lo]++] = word; });
    return out.data()[out.size() / 2];
}

struct Row {
    std::string name;
    std::function<std::uint64_t()> run;
    std::vector<double> times;
};

void compare(const char* title, const UMeshBase& m) {
    auto cells = [](const UMeshBase& x) {
        std::uint64_t n = 0;
        for (const auto& [t, b] : x.element_blocks) n += b.len();
        return n;
    };
    std::vector<Row> rows = {
        {"boundaries()", [&] { return cells(compute_submesh_with_n_neighbours(m, std::nullopt, std::nullopt)); }, {}},
        {"descend()", [&] { return cells(compute_descending(m, std::nullopt, std::nullopt)); }, {}},
        {"floor: a word per face", [&] { return keys_pass(m); }, {}},
        {"floor: words bucketed", [&] { return bucket_pass(m); }, {}}};
    for (int run = 0; run < 8; ++run)
        for (Row& r : rows) {
            const double t0 = now();
            sink = r.run();
            if (run > 0) r.times.push_back(now() - t0);  // the first round warms up
        }
    const double n = double(cells(m));
    std::printf("%s: %.0f cells, %zu faces\n", title, n, face_count(m));
    for (Row& r : rows) std::sort(r.times.begin(), r.times.end());
    const double floor = rows[2].times[3];
    for (Row& r : rows)
        std::printf("  %-24s %8.2f ms  %6.1f ns/cell  / word floor %5.2f\n", r.name.c_str(), r.times[3] * 1e3,
                    r.times[3] * 1e9 / n, r.times[3] / floor);
}

}  // namespace

// An argument runs only the meshes whose title contains it.
int main(int argc, char** argv) {
    set_num_threads(1);
    const std::string only = argc > 1 ? argv[1] : "";
    const std::vector<std::pair<std::string, std::function<UMeshBase()>>> meshes = {
        {"1M WEDGE6", [] { return wedges(100, 50); }},
        {"1M HEX8", [] { return hexes(100, 100, 100, false); }},
        {"500k HEX20", [] { return hexes(80, 80, 78, true); }},
        {"500k HEX8", [] { return hexes(80, 80, 78, false); }}};
    for (const auto& [name, make] : meshes)
        if (name.find(only) != std::string::npos) compare((name + ", one thread (median of 7)").c_str(), make());
}
