#pragma once

// Two float64 values computed side by side in one 16-byte register (SSE2 on x86-64, which every
// such processor has). Element-wise +, -, * and the square root below are the same IEEE operations
// as on a scalar, so a formula written once for both gives, in each lane, the scalar's bits.
// Four values in a 32-byte register (AVX2) and eight in a 64-byte one (AVX-512F) likewise, for
// processors that have them: see LaneQuad.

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

// a < b ? x : y, lane by lane, through the comparison's mask (the plain conditional on vectors is
// not every compiler's).
inline double pick_less(double a, double b, double x, double y) { return a < b ? x : y; }

inline LanePair pick_less(LanePair a, LanePair b, LanePair x, LanePair y) {
    using Bits = std::int64_t __attribute__((vector_size(16)));
    const Bits m = reinterpret_cast<Bits>(a < b);
    return reinterpret_cast<LanePair>((m & reinterpret_cast<Bits>(x)) | (~m & reinterpret_cast<Bits>(y)));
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

[[gnu::target("avx2")]] inline LaneQuad pick_less(LaneQuad a, LaneQuad b, LaneQuad x, LaneQuad y) {
    using Bits = std::int64_t __attribute__((vector_size(32)));
    const Bits m = reinterpret_cast<Bits>(a < b);
    return reinterpret_cast<LaneQuad>((m & reinterpret_cast<Bits>(x)) | (~m & reinterpret_cast<Bits>(y)));
}

[[gnu::target("avx2")]] inline LaneQuad abs_of(LaneQuad v) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    return reinterpret_cast<LaneQuad>(_mm256_andnot_pd(sign, reinterpret_cast<__m256d>(v)));
}

// Eight values in a 64-byte register (AVX-512F), under the same terms as LaneQuad.
using LaneOct = double __attribute__((vector_size(64)));

[[gnu::target("avx512f")]] inline LaneOct sqrt_of(LaneOct v) {
    // The masked form: the plain one passes an undefined vector that GCC 12 warns about.
    const __m512d x = reinterpret_cast<__m512d>(v);
    return reinterpret_cast<LaneOct>(_mm512_mask_sqrt_pd(x, __mmask8(0xff), x));
}

[[gnu::target("avx512f")]] inline LaneOct pick_less(LaneOct a, LaneOct b, LaneOct x, LaneOct y) {
    const __mmask8 m = _mm512_cmp_pd_mask(reinterpret_cast<__m512d>(a), reinterpret_cast<__m512d>(b), _CMP_LT_OQ);
    return reinterpret_cast<LaneOct>(
        _mm512_mask_blend_pd(m, reinterpret_cast<__m512d>(y), reinterpret_cast<__m512d>(x)));
}

[[gnu::target("avx512f")]] inline LaneOct abs_of(LaneOct v) {
    return reinterpret_cast<LaneOct>(_mm512_abs_pd(reinterpret_cast<__m512d>(v)));
}

#endif

// `value` where `probe` is finite, else the one quiet NaN: a select rather than arithmetic, so that
// every path gives the same bits (a NaN meeting a NaN in a sum takes the sign of an operand the
// compiler picks).
// Four-lane values reach it only inlined into functions compiled for them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class T>
T finite_or_nan(T value, T probe) {
    T one{}, nan{};  // zeros, scalar or lanes
    one = one + 1.0;
    nan = nan + std::numeric_limits<double>::quiet_NaN();
    return pick_less(probe - probe, one, value, nan);  // a finite probe less itself is 0, else NaN
}
#pragma GCC diagnostic pop

}  // namespace zentrel
