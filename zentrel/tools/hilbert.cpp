/*
 * Maps points to 64-bit keys along a Hilbert curve with 21 bits per axis, so that sorting by key
 * brings nearby points together; element_centroids gives one point per element for that.
 * hilbert_keys scales each coordinate into the box [lo, hi], or into the points' own bounding box
 * in the one-argument form. It orders the axes by box length and runs keys_of in parallel chunks,
 * which hands each point's clamped integer coordinates to key_of.
 */
#include "zentrel/tools/hilbert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "zentrel/mesh/parallel.hpp"

namespace zentrel {

namespace {

// Three axes of 21 bits fill 63 of the key's 64 bits.
constexpr unsigned kBits = 21;

// Each byte's bits moved to every N-th bit: keys are interleaved a byte of each axis at a time.
template <std::size_t N>
constexpr std::array<std::uint64_t, 256> kSpread = [] {
    // Bit k goes to bit k * N; for N = 3, byte 0b101 becomes bits 0 and 6.
    std::array<std::uint64_t, 256> t{};
    for (std::size_t b = 0; b < 256; ++b)
        for (std::size_t k = 0; k < 8; ++k) t[b] |= static_cast<std::uint64_t>((b >> k) & 1u) << (k * N);
    return t;
}();

template <std::size_t N>
std::uint64_t spread(std::uint32_t v) {
    // Values stay below 2^21, so the third byte holds only bits 16 to 20; for N = 3 the top one
    // lands on bit 60.
    return kSpread<N>[v & 255u] | kSpread<N>[(v >> 8) & 255u] << (8 * N) | kSpread<N>[(v >> 16) & 255u] << (16 * N);
}

// Skilling's transform of axis coordinates into the transposed Hilbert index, then the
// transposed bits interleaved into one key. Branch-free: the bit tests follow the data, which
// no predictor guesses.
template <std::size_t N>
std::uint64_t key_of(std::uint32_t* x) {
    // From the top bit down to bit 1, each axis either inverts x[0]'s lower bits (its own bit q is
    // set) or swaps those bits between x[0] and itself; set is an all-ones mask in the first case,
    // which zeroes t there.
    const std::uint32_t m = 1u << (kBits - 1);
    for (std::uint32_t q = m; q > 1; q >>= 1) {
        const std::uint32_t p = q - 1;
        for (std::size_t i = 0; i < N; ++i) {
            const std::uint32_t set = 0u - static_cast<std::uint32_t>((x[i] & q) != 0);
            const std::uint32_t t = (x[0] ^ x[i]) & p & ~set;
            x[0] ^= (p & set) | t;
            x[i] ^= t;
        }
    }
    for (std::size_t i = 1; i < N; ++i) x[i] ^= x[i - 1];
    std::uint32_t t = 0;
    for (std::uint32_t q = m; q > 1; q >>= 1) t ^= (q - 1) & (0u - static_cast<std::uint32_t>((x[N - 1] & q) != 0));
    std::uint64_t key = 0;
    // Axis i fills offset N - 1 - i of each group of N bits, so the first (longest) axis gives the
    // most significant bit of every level.
    for (std::size_t i = 0; i < N; ++i) key |= spread<N>(x[i] ^ t) << (N - 1 - i);
    return key;
}

template <std::size_t N>
void keys_of(const double* p, std::span<const double> lo, const double* scale, const std::size_t* axis, double cells,
             std::size_t n, std::uint64_t* out) {
    parallel_for(n, 1 << 15, [&](std::size_t begin, std::size_t end) {
        // Refilled for every point, because key_of transforms it in place.
        std::uint32_t x[N];
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t k = 0; k < N; ++k) {
                const std::size_t a = axis[k];
                // With lo = 0 and hi = 10, a coordinate of 5 scales to 1048575.5 and truncates to
                // 1048575; a zero scale puts every point at 0 on that axis.
                double v = (p[i * N + a] - lo[a]) * scale[a];
                x[k] = static_cast<std::uint32_t>(std::clamp(v, 0.0, cells));
            }
            out[i] = key_of<N>(x);
        }
    });
}

}  // namespace

ArrayU64 hilbert_keys(const ArrayF64& points, std::span<const double> lo, std::span<const double> hi) {
    if (points.ndim() != 2 || points.extent(1) < 1 || points.extent(1) > 3)
        throw Error("Hilbert keys need points of 1 to 3 coordinates");
    const std::size_t n = points.extent(0), d = points.extent(1);
    if (lo.size() != d || hi.size() != d) throw Error("the Hilbert box does not match the points' dimension");
    const double* p = points.data();
    for (std::size_t k = 0; k < n * d; ++k)
        if (!std::isfinite(p[k])) throw Error("Hilbert keys need finite coordinates");
    double scale[3] = {0, 0, 0};
    const double cells = static_cast<double>((1u << kBits) - 1);
    for (std::size_t a = 0; a < d; ++a)
        if (hi[a] > lo[a]) scale[a] = cells / (hi[a] - lo[a]);
    // The curve's first halving cuts its first axis: taking the axes longest first makes the
    // coarse cuts go across the box's long side, which leaves the smaller interfaces between runs.
    std::size_t axis[3] = {0, 1, 2};
    // The stable sort keeps axes of equal length in index order.
    std::stable_sort(axis, axis + d, [&](std::size_t a, std::size_t b) { return hi[a] - lo[a] > hi[b] - lo[b]; });
    ArrayU64 keys = ArrayU64::uninit({n});
    std::uint64_t* out = keys.data_mut();
    switch (d) {
        case 1: keys_of<1>(p, lo, scale, axis, cells, n, out); break;
        case 2: keys_of<2>(p, lo, scale, axis, cells, n, out); break;
        default: keys_of<3>(p, lo, scale, axis, cells, n, out); break;
    }
    return keys;
}

ArrayF64 element_centroids(const UMeshBase& mesh) {
    const std::size_t n = mesh.num_nodes(), d = mesh.space_dimension();
    std::size_t total = 0;
    for (const auto& [t, blk] : mesh.element_blocks) total += blk.len();
    ArrayF64 out = ArrayF64::filled({total, d}, 0.0);
    double* o = out.data_mut();
    const double* c = mesh.coords.data();
    for (const auto& [t, blk] : mesh.element_blocks) {
        const bool phed = t == ElementType::PHED;
        for (std::span<const std::uint64_t> nodes : blk.connectivity) {
            std::size_t count = 0;
            for (std::uint64_t v : nodes) {
                // A node on several polyhedron faces is added once per occurrence, so the mean is
                // taken over occurrences.
                if (phed && v == kFaceSeparator) continue;
                if (v >= n) throw Error("an element refers to node " + std::to_string(v) + " of " + std::to_string(n));
                for (std::size_t a = 0; a < d; ++a) o[a] += c[v * d + a];
                ++count;
            }
            // An element without nodes keeps its zero row instead of dividing by zero.
            for (std::size_t a = 0; a < d && count; ++a) o[a] /= static_cast<double>(count);
            o += d;
        }
    }
    return out;
}

ArrayU64 hilbert_keys(const ArrayF64& points) {
    // A points array that is not 2-D gives d = 0 and is refused by the three-argument form; with
    // no points, lo and hi stay zero.
    const std::size_t n = points.ndim() == 2 ? points.extent(0) : 0, d = points.ndim() == 2 ? points.extent(1) : 0;
    std::vector<double> lo(d, 0.0), hi(d, 0.0);
    const double* p = points.data();
    for (std::size_t a = 0; a < d && n; ++a) {
        lo[a] = hi[a] = p[a];
        for (std::size_t i = 1; i < n; ++i) {
            lo[a] = std::min(lo[a], p[i * d + a]);
            hi[a] = std::max(hi[a], p[i * d + a]);
        }
    }
    return hilbert_keys(points, lo, hi);
}

}  // namespace zentrel
