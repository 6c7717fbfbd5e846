#pragma once

// Two float64 values computed side by side in one 16-byte register (SSE2 on x86-64, which every
// such processor has). Element-wise +, -, * and the square root below are the same IEEE operations
// as on a scalar, so a formula written once for both gives, in each lane, the scalar's bits.
// Four values in a 32-byte register (AVX2) likewise, for processors that have it: see LaneQuad.

#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Clang refuses four-lane values in calls between functions not compiled for AVX even where they
// are inlined, as the formulas are: its builds (the fuzz targets) keep to two lanes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define ZENTREL_LANE_QUAD 1
#endif

namespace zentrel {

using LanePair = double __attribute__((vector_size(16)));

inline double sqrt_of(double v) { return std::sqrt(v); }
inline double abs_of(double v) { return std::fabs(v); }

// `value` where `probe` is finite, else the one quiet NaN: a select rather than arithmetic, so that
// every path gives the same bits (a NaN meeting a NaN in a sum takes the sign of an operand the
// compiler picks).
inline double finite_or_nan(double value, double probe) {
    return probe - probe == 0.0 ? value : std::numeric_limits<double>::quiet_NaN();
}

inline LanePair finite_or_nan(LanePair value, LanePair probe) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return (probe - probe) == 0.0 ? value : LanePair{nan, nan};
}

inline LanePair sqrt_of(LanePair v) {
#if defined(__SSE2__)
    // The plain sqrt cannot be used on a pair, and a lane-by-lane std::sqrt stays scalar.
    return reinterpret_cast<LanePair>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v)));
#else
    return LanePair{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

inline LanePair abs_of(LanePair v) {
    using Bits = std::uint64_t __attribute__((vector_size(16)));
    const Bits magnitude = {~(std::uint64_t{1} << 63), ~(std::uint64_t{1} << 63)};
    return reinterpret_cast<LanePair>(reinterpret_cast<Bits>(v) & magnitude);
}

#if defined(ZENTREL_LANE_QUAD)

// Only for code compiled for AVX2 (functions with target("avx2")) and run after the processor
// was asked whether it has it. Formulas on LaneQuads must be inlined into such a function, whose
// calling convention is the only one these values ever cross.
using LaneQuad = double __attribute__((vector_size(32)));

[[gnu::target("avx2")]] inline LaneQuad sqrt_of(LaneQuad v) {
    return reinterpret_cast<LaneQuad>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(v)));
}

[[gnu::target("avx2")]] inline LaneQuad finite_or_nan(LaneQuad value, LaneQuad probe) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return (probe - probe) == 0.0 ? value : LaneQuad{nan, nan, nan, nan};
}

[[gnu::target("avx2")]] inline LaneQuad abs_of(LaneQuad v) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    return reinterpret_cast<LaneQuad>(_mm256_andnot_pd(sign, reinterpret_cast<__m256d>(v)));
}

#endif

}  // namespace zentrel
