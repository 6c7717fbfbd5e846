// measure() of large TRI3 (3D) and QUAD4 (2D) blocks against the floor: one plain
// pass reading the connectivity, the coordinates of every listed node and writing one double per
// element (with ordinary stores, and streamed past the cache). Also the two-lane loop, to show
// what the wider lanes bring in the same run. Every figure is the median of 7 runs, all rows
// interleaved.
//
//     build/dev/bench_measure_floor [threads, 1 unless given]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zentrel/mesh/parallel.hpp"
#include "zentrel/mesh/umesh.hpp"
#include "zentrel/tools/geometry/quality.hpp"
#include "zentrel/tools/measure.hpp"

using namespace zentrel;

namespace {

volatile double sink;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Nodes of an n x n grid of unit cells, x fastest; `wavy` adds a third coordinate.
ArrayF64 grid_nodes(std::size_t n, bool wavy) {
    const std::size_t w = wavy ? 3 : 2, side = n + 1;
    ArrayF64 c = ArrayF64::uninit({side * side, w});
    double* p = c.data_mut();
    for (std::size_t j = 0; j < side; ++j)
        for (std::size_t i = 0; i < side; ++i, p += w) {
            p[0] = double(i) / double(n);
            p[1] = double(j) / double(n);
            if (wavy) p[2] = std::sin(3 * p[0]) * std::cos(2 * p[1]);
        }
    return c;
}

// The cells' corners counter-clockwise; TRI3 halves: all (0, 1, 2) first, then all (0, 2, 3).
ArrayU64 grid_cells(std::size_t n, bool triangles) {
    const std::size_t cells = n * n, side = n + 1;
    ArrayU64 conn = ArrayU64::uninit({triangles ? 2 * cells : cells, triangles ? 3u : 4u});
    std::uint64_t* q = conn.data_mut();
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t a = j * side + i, v[4] = {a, a + 1, a + side + 1, a + side};
            const std::size_t e = j * n + i;
            if (triangles) {
                std::copy(v, v + 3, q + e * 3);
                const std::uint64_t other[3] = {v[0], v[2], v[3]};
                std::copy(other, other + 3, q + (cells + e) * 3);
            } else {
                for (std::size_t k = 0; k < 4; ++k) q[e * 4 + k] = v[k];
            }
        }
    return conn;
}

// The floor: what any measure must at least move, with no arithmetic worth the name (the bits of
// the coordinates an element lists, or-ed together).
template <std::size_t K, std::size_t W, bool Stream>
ArrayF64 floor_pass(const UMeshBase& m, ElementType type) {
    const ArrayU64& conn = m.element_blocks.at(type).connectivity.regular_array();
    const std::size_t rows = conn.extent(0);
    const std::uint64_t* c = conn.data();
    const auto* bits = reinterpret_cast<const std::uint64_t*>(m.coords.data());
    ArrayF64 out = ArrayF64::uninit({rows});
    double* o = out.data_mut();
    auto row_bits = [&](std::size_t e) {
        std::uint64_t s = 0;
        for (std::size_t j = 0; j < K; ++j)
            for (std::size_t d = 0; d < W; ++d) s |= bits[c[e * K + j] * W + d];
        double v;
        std::memcpy(&v, &s, sizeof v);
        return v;
    };
    // Split as measure() splits, so that each thread count has its own floor.
    parallel_for(rows, 32768, [&](std::size_t begin, std::size_t end) {
        std::size_t e = begin;
#if defined(__SSE2__)
        if constexpr (Stream) {
            for (; e < end && reinterpret_cast<std::uintptr_t>(o + e) % 16 != 0; ++e) o[e] = row_bits(e);
            for (; e + 2 <= end; e += 2) _mm_stream_pd(o + e, _mm_set_pd(row_bits(e + 1), row_bits(e)));
            _mm_sfence();
        }
#endif
        for (; e < end; ++e) o[e] = row_bits(e);
    });
    return out;
}

struct Row {
    std::string name;
    std::function<ArrayF64()> run;
    std::vector<double> times;
};

template <std::size_t K, std::size_t W>
void compare(const char* title, const UMeshBase& m, ElementType type, bool with_quality = false) {
    auto lanes = [&](MeasureLanes l) {
        return [&m, type, l] {
            set_measure_lanes(l);
            ArrayF64 r = std::move(measure(m).at(type));
            set_measure_lanes(MeasureLanes::Widest);
            return r;
        };
    };
    std::vector<Row> rows = {{"measure(), widest lanes", lanes(MeasureLanes::Widest), {}},
                             {"measure(), two lanes", lanes(MeasureLanes::Two), {}},
                             {"floor, ordinary stores", [&] { return floor_pass<K, W, false>(m, type); }, {}},
                             {"floor, streamed stores", [&] { return floor_pass<K, W, true>(m, type); }, {}}};
    if (with_quality)
        rows.push_back(
            {"quality(scaled_jacobian)", [&m, type] { return std::move(quality(m, "scaled_jacobian").at(type)); }, {}});
    for (int run = 0; run < 8; ++run)
        for (Row& r : rows) {
            const double t0 = now();
            ArrayF64 out = r.run();
            const double t1 = now();
            sink = out.data()[0];
            if (run > 0) r.times.push_back(t1 - t0);  // the first round warms up
        }
    std::printf("%s\n", title);
    const double floor = [&] {
        std::sort(rows[2].times.begin(), rows[2].times.end());
        return rows[2].times[3];
    }();
    for (Row& r : rows) {
        std::sort(r.times.begin(), r.times.end());
        std::printf("  %-28s %8.2f ms   / ordinary floor %5.2f\n", r.name.c_str(), r.times[3] * 1e3,
                    r.times[3] / floor);
    }
}

}  // namespace

// n**3 cells of a cube, nodes x fastest: HEX8 in VTK's order, or six TET4 around each diagonal.
UMeshBase cube_cells(std::size_t n, bool tets) {
    const std::size_t side = n + 1;
    ArrayF64 c = ArrayF64::uninit({side * side * side, 3});
    double* p = c.data_mut();
    for (std::size_t k = 0; k < side; ++k)
        for (std::size_t j = 0; j < side; ++j)
            for (std::size_t i = 0; i < side; ++i, p += 3) {
                p[0] = double(i) / double(n) + 0.1 * std::sin(double(j + k));
                p[1] = double(j) / double(n);
                p[2] = double(k) / double(n);
            }
    const std::size_t cells = n * n * n;
    constexpr std::size_t kTets[6][4] = {{0, 1, 3, 7}, {0, 3, 2, 7}, {0, 2, 6, 7},
                                         {0, 6, 4, 7}, {0, 4, 5, 7}, {0, 5, 1, 7}};
    ArrayU64 conn = ArrayU64::uninit({tets ? 6 * cells : cells, tets ? 4u : 8u});
    std::uint64_t* q = conn.data_mut();
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t a = (k * side + j) * side + i;
                const std::uint64_t b[8] = {a,
                                            a + 1,
                                            a + side,
                                            a + side + 1,
                                            a + side * side,
                                            a + side * side + 1,
                                            a + side * side + side,
                                            a + side * side + side + 1};
                const std::size_t e = (k * n + j) * n + i;
                if (tets) {
                    for (std::size_t t = 0; t < 6; ++t)
                        for (std::size_t v = 0; v < 4; ++v) q[(t * cells + e) * 4 + v] = b[kTets[t][v]];
                } else {
                    const std::size_t vtk[8] = {0, 1, 3, 2, 4, 5, 7, 6};
                    for (std::size_t v = 0; v < 8; ++v) q[e * 8 + v] = b[vtk[v]];
                }
            }
    UMeshBase m(std::move(c));
    m.add_regular_block(tets ? ElementType::TET4 : ElementType::HEX8, std::move(conn));
    return m;
}

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    set_num_threads(threads);
    compare<4, 3>("5.1M TET4 volumes (median of 7)", cube_cells(95, true), ElementType::TET4, true);
    compare<8, 3>("1M HEX8 volumes (median of 7)", cube_cells(100, false), ElementType::HEX8, true);
    {
        UMeshBase tri(grid_nodes(1414, true));
        tri.add_regular_block(ElementType::TRI3, grid_cells(1414, true));
        compare<3, 3>("4M TRI3 in 3D (median of 7)", tri, ElementType::TRI3);
    }
    {
        UMeshBase quad(grid_nodes(2000, false));
        quad.add_regular_block(ElementType::QUAD4, grid_cells(2000, false));
        compare<4, 2>("4M QUAD4 in 2D (median of 7)", quad, ElementType::QUAD4);
    }
}
