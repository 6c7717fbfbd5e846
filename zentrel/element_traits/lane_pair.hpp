#pragma once

// Two float64 values computed side by side in one 16-byte register (SSE2 on x86-64, which every
// such processor has). Element-wise +, -, * and the square root below are the same IEEE operations
// as on a scalar, so a formula written once for both gives, in each lane, the scalar's bits.

#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zentrel {

using LanePair = double __attribute__((vector_size(16)));

inline double sqrt_of(double v) { return std::sqrt(v); }
inline double abs_of(double v) { return std::fabs(v); }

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

}  // namespace zentrel
