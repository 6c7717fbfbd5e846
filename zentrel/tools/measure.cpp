#include "zentrel/tools/measure.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zentrel/element_traits/measure.hpp"
#include "zentrel/mesh/field.hpp"
#include "zentrel/mesh/parallel.hpp"
#include "zentrel/tools/geometry/quality_formulas.hpp"

namespace zentrel {

namespace {

// Elements per chunk: a chunk of the cheapest formula still takes tens of microseconds.
constexpr std::size_t kGrain = 32768;

template <std::size_t D>
using PointOf = std::conditional_t<D == 2, Point2, Point3>;

template <std::size_t D>
PointOf<D> point_at(const double* row) {
    if constexpr (D == 2)
        return {row[0], row[1]};
    else
        return {row[0], row[1], row[2]};
}

// Four-lane values cross only calls inlined into the four-lane loop (which is flattened), so GCC's
// note on their calling convention outside AVX code does not apply to anything in this file (some
// of its notes are placed at the end of the file).
#pragma GCC diagnostic ignored "-Wpsabi"

// One node of W elements: its coordinates in the lanes of a vector of W doubles. Lanes<1> is the
// plain point.
template <class V, std::size_t D>
struct LanePoint;
template <class V>
struct LanePoint<V, 2> {
    V x, y;
};
template <class V>
struct LanePoint<V, 3> {
    V x, y, z;
};

// A group of W rows and its node test: whether any of the first K nodes of the rows is beyond the
// coordinates (their greatest against the node count).
template <std::size_t W>
struct Group {
    static constexpr std::size_t width = W;
    template <class Stride, std::size_t... K>
    static bool beyond(const std::uint64_t* row, Stride stride, std::uint64_t num_nodes, std::index_sequence<K...>) {
        std::uint64_t top = 0;
        for (std::size_t j = 0; j < W; ++j)
            for (std::uint64_t n : {row[j * stride + K]...}) top = n > top ? n : top;
        return top >= num_nodes;
    }
};

template <std::size_t W>
struct Lanes;

template <>
struct Lanes<1> : Group<1> {
    template <std::size_t D>
    static PointOf<D> point(const std::array<const double*, 1>& r) {
        return point_at<D>(r[0]);
    }
    static void store(double* out, double v) { *out = v; }
};

template <>
struct Lanes<2> : Group<2> {
    template <std::size_t D>
    static LanePoint<LanePair, D> point(const std::array<const double*, 2>& r) {
        if constexpr (D == 2)
            return {LanePair{r[0][0], r[1][0]}, LanePair{r[0][1], r[1][1]}};
        else
            return {LanePair{r[0][0], r[1][0]}, LanePair{r[0][1], r[1][1]}, LanePair{r[0][2], r[1][2]}};
    }
    static void store(double* out, LanePair v) {
        out[0] = v[0];
        out[1] = v[1];
    }
};

#if defined(ZENTREL_LANE_QUAD)
// Four rows through 16-byte loads of (x, y) and a transpose in registers; z, when there is one,
// is read on its own so that no load reaches past the row.
template <bool Stream>
struct QuadLanes : Group<4> {
    static constexpr bool streams = Stream;
    // Rows of exactly K nodes make the group's node numbers one run of 4 K, tested K vectors at a
    // time (unsigned order through signed compares of the values with their top bit flipped).
    template <class Stride, std::size_t... K>
    [[gnu::target("avx2")]] static bool beyond(const std::uint64_t* row, Stride stride, std::uint64_t num_nodes,
                                               std::index_sequence<K...> seq) {
        if constexpr (std::is_same_v<Stride, std::integral_constant<std::size_t, sizeof...(K)>>) {
            const __m256i flip = _mm256_set1_epi64x(std::int64_t(std::uint64_t{1} << 63));
            const __m256i last = _mm256_xor_si256(_mm256_set1_epi64x(std::int64_t(num_nodes - 1)), flip);
            __m256i over = _mm256_setzero_si256();
            for (std::size_t v = 0; v < sizeof...(K); ++v) {
                const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * v));
                over = _mm256_or_si256(over, _mm256_cmpgt_epi64(_mm256_xor_si256(n, flip), last));
            }
            return num_nodes == 0 || !_mm256_testz_si256(over, over);
        } else {
            return Group<4>::beyond(row, stride, num_nodes, seq);
        }
    }
    template <std::size_t D>
    [[gnu::target("avx2")]] static LanePoint<LaneQuad, D> point(const std::array<const double*, 4>& r) {
        const __m256d ac = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r[0])), _mm_loadu_pd(r[2]), 1);
        const __m256d bd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r[1])), _mm_loadu_pd(r[3]), 1);
        const auto x = reinterpret_cast<LaneQuad>(_mm256_unpacklo_pd(ac, bd));
        const auto y = reinterpret_cast<LaneQuad>(_mm256_unpackhi_pd(ac, bd));
        if constexpr (D == 2) {
            return {x, y};
        } else {
            const __m128d ab = _mm_loadh_pd(_mm_load_sd(r[0] + 2), r[1] + 2);
            const __m128d cd = _mm_loadh_pd(_mm_load_sd(r[2] + 2), r[3] + 2);
            return {x, y, reinterpret_cast<LaneQuad>(_mm256_insertf128_pd(_mm256_castpd128_pd256(ab), cd, 1))};
        }
    }
    // Streaming stores write the output's lines without reading them into the cache first (about
    // a seventh of the traffic of a large TRI3 block). They need 32-byte aligned addresses.
    [[gnu::target("avx2")]] static void store(double* out, LaneQuad v) {
        if constexpr (Stream)
            _mm256_stream_pd(out, reinterpret_cast<__m256d>(v));
        else
            _mm256_storeu_pd(out, reinterpret_cast<__m256d>(v));
    }
};

// Eight rows as two groups of four joined: AVX-512 doubles the lanes of the formulas that are
// bound by arithmetic (the scaled Jacobians) rather than by the gathers.
template <bool Stream>
struct OctLanes : Group<8> {
    static constexpr bool streams = Stream;
    template <class Stride, class Seq>
    [[gnu::target("avx2,avx512f")]] static bool beyond(const std::uint64_t* row, Stride stride, std::uint64_t num_nodes,
                                                       Seq seq) {
        return QuadLanes<Stream>::beyond(row, stride, num_nodes, seq) ||
               QuadLanes<Stream>::beyond(row + 4 * stride, stride, num_nodes, seq);
    }
    [[gnu::target("avx2,avx512f")]] static LaneOct join(LaneQuad lo, LaneQuad hi) {
        return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
    }
    template <std::size_t D>
    [[gnu::target("avx2,avx512f")]] static LanePoint<LaneOct, D> point(const std::array<const double*, 8>& r) {
        const auto lo = QuadLanes<Stream>::template point<D>({r[0], r[1], r[2], r[3]});
        const auto hi = QuadLanes<Stream>::template point<D>({r[4], r[5], r[6], r[7]});
        if constexpr (D == 2)
            return {join(lo.x, hi.x), join(lo.y, hi.y)};
        else
            return {join(lo.x, hi.x), join(lo.y, hi.y), join(lo.z, hi.z)};
    }
    // Streamed stores need 64-byte aligned addresses here.
    [[gnu::target("avx2,avx512f")]] static void store(double* out, LaneOct v) {
        if constexpr (Stream)
            _mm512_stream_pd(out, reinterpret_cast<__m512d>(v));
        else
            _mm512_storeu_pd(out, reinterpret_cast<__m512d>(v));
    }
};
#endif

// The first node of a row beyond the coordinates, in connectivity order: the one a reader going
// through the row would stop at.
void check_row(const std::uint64_t* row, std::size_t k, std::uint64_t num_nodes) {
    for (std::size_t j = 0; j < k; ++j)
        if (row[j] >= num_nodes) throw_node_out_of_range(row[j], num_nodes);
}

[[noreturn, gnu::cold, gnu::noinline]] void throw_bad_rows(const std::uint64_t* row, std::size_t stride,
                                                           std::size_t rows, std::size_t k, std::uint64_t num_nodes) {
    for (std::size_t r = 0; r < rows; ++r) check_row(row + r * stride, k, num_nodes);
    throw Error("a node number out of range was not found again");
}

// Node k of the W rows from `row` on, as pointers to its coordinates.
template <std::size_t W, std::size_t D, class Stride, std::size_t... J>
std::array<const double*, W> node_of_rows(const std::uint64_t* row, Stride stride, std::size_t k, const double* xyz,
                                          std::index_sequence<J...>) {
    return {(xyz + row[J * stride + k] * D)...};
}

// Rows [i, end) of a regular block of `stride` nodes a row, taken L::width at a time while whole
// groups remain; formula(p0, p1, ...) of the first K nodes as D-points. The block's row and
// coordinate widths are checked once by the caller, so the loop tests node numbers and nothing
// else: the greatest of a group's, against the node count. Returns the first row left. A stride
// known when compiling (an integral_constant, for rows of exactly K nodes) puts every node of a
// group at a fixed offset.
template <class L, std::size_t D, class Formula, class Stride, std::size_t... K>
inline std::size_t fill_group(const std::uint64_t* __restrict conn, Stride stride, const double* __restrict xyz,
                              std::uint64_t num_nodes, std::size_t i, std::size_t end, double* __restrict out,
                              Formula formula, std::index_sequence<K...>) {
    constexpr std::size_t w = L::width;
    for (; i + w <= end; i += w) {
        const std::uint64_t* row = conn + i * stride;
        if (L::beyond(row, stride, num_nodes, std::index_sequence<K...>{}))
            throw_bad_rows(row, stride, w, sizeof...(K), num_nodes);
        L::store(
            out + i,
            formula(L::template point<D>(node_of_rows<w, D>(row, stride, K, xyz, std::make_index_sequence<w>{}))...));
    }
    return i;
}

// Rows [begin, end): two at a time with Lanes<2>, and whatever is left (or all with Lanes<1>)
// one by one.
template <std::size_t D, class Formula, class Stride, class Seq>
[[gnu::noinline]] void fill_rows(MeasureLanes lanes, const std::uint64_t* conn, Stride stride, const double* xyz,
                                 std::uint64_t num_nodes, std::size_t begin, std::size_t end, double* out,
                                 Formula formula, Seq seq) {
    std::size_t i = begin;
    if (lanes != MeasureLanes::One)
        i = fill_group<Lanes<2>, D>(conn, stride, xyz, num_nodes, i, end, out, formula, seq);
    fill_group<Lanes<1>, D>(conn, stride, xyz, num_nodes, i, end, out, formula, seq);
}

#if defined(ZENTREL_LANE_QUAD)
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// The same rows L::width at a time, L being one of the wide lane groups. The loops below compile
// it for their instructions: everything called here but fill_rows is inlined into them, so that
// the formulas are compiled for those instructions too. The rows before the first aligned result
// (when streaming) and those after the last group go through fill_rows: the same code as on
// processors without AVX2, so that a NaN meeting another NaN keeps the same sign whichever operand
// order the compiler picks for a scalar sum in each.
template <class L, std::size_t D, class Formula, class Stride, class Seq>
inline void fill_rows_wide(const std::uint64_t* conn, Stride stride, const double* xyz, std::uint64_t num_nodes,
                           std::size_t begin, std::size_t end, double* out, Formula formula, Seq seq) {
    constexpr std::size_t w = L::width;
    std::size_t i = begin;
    if constexpr (L::streams) {
        const std::size_t misaligned =
            reinterpret_cast<std::uintptr_t>(out + i) % (w * sizeof(double)) / sizeof(double);
        const std::size_t head = misaligned == 0 ? 0 : w - misaligned;
        i = std::min(end, i + head);
        fill_rows<D>(MeasureLanes::Two, conn, stride, xyz, num_nodes, begin, i, out, formula, seq);
    }
    i = fill_group<L, D>(conn, stride, xyz, num_nodes, i, end, out, formula, seq);
    // Streamed lines are ordered with the other stores before the chunk is reported done.
    if constexpr (L::streams) _mm_sfence();
    fill_rows<D>(MeasureLanes::Two, conn, stride, xyz, num_nodes, i, end, out, formula, seq);
}

template <bool Stream, std::size_t D, class Formula, class Stride, class Seq>
[[gnu::target("avx2"), gnu::flatten]] void fill_rows_quad(const std::uint64_t* conn, Stride stride, const double* xyz,
                                                          std::uint64_t num_nodes, std::size_t begin, std::size_t end,
                                                          double* out, Formula formula, Seq seq) {
    fill_rows_wide<QuadLanes<Stream>, D>(conn, stride, xyz, num_nodes, begin, end, out, formula, seq);
}

bool has_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}
// Eight lanes: the same IEEE operations in each, so the values are those of fill_rows_quad bit for bit.
template <bool Stream, std::size_t D, class Formula, class Stride, class Seq>
[[gnu::target("avx2,avx512f"), gnu::flatten]] void fill_rows_oct(const std::uint64_t* conn, Stride stride,
                                                                 const double* xyz, std::uint64_t num_nodes,
                                                                 std::size_t begin, std::size_t end, double* out,
                                                                 Formula formula, Seq seq) {
    fill_rows_wide<OctLanes<Stream>, D>(conn, stride, xyz, num_nodes, begin, end, out, formula, seq);
}
#endif

// Results at least this large are streamed past the cache: they would fill most of it anyway.
constexpr std::size_t kStreamBytes = std::size_t{8} << 20;

std::atomic<MeasureLanes> chosen_lanes{MeasureLanes::Widest};

MeasureLanes lanes_for(std::size_t rows) {
    const MeasureLanes lanes = chosen_lanes.load(std::memory_order_relaxed);
    if (lanes != MeasureLanes::Widest) return lanes;
    const bool stream = rows * sizeof(double) >= kStreamBytes;
    if (measure_lanes_supported(MeasureLanes::Eight))
        return stream ? MeasureLanes::EightStreaming : MeasureLanes::Eight;
    if (measure_lanes_supported(MeasureLanes::Four)) return stream ? MeasureLanes::FourStreaming : MeasureLanes::Four;
    return MeasureLanes::Two;
}

template <std::size_t D, std::size_t K, class Formula>
void fill_block(ElementType type, const ArrayU64& conn, const ArrayF64& coords, double* out, Formula formula) {
    const std::size_t rows = conn.extent(0), stride = conn.extent(1);
    if (rows == 0) return;
    if (stride < K) throw_short_node_list(type, stride, K);
    const std::uint64_t num_nodes = coords.extent(0);
    const MeasureLanes lanes = lanes_for(rows);
    // Each element's value depends on that element alone, so any split gives the same bits.
    auto fill = [&](auto s) {
        parallel_for(rows, kGrain, [&](std::size_t begin, std::size_t end) {
            const auto seq = std::make_index_sequence<K>{};
            const std::uint64_t* c = conn.data();
            const double* xyz = coords.data();
#if defined(ZENTREL_LANE_QUAD)
            switch (lanes) {
                case MeasureLanes::Four:
                    return fill_rows_quad<false, D>(c, s, xyz, num_nodes, begin, end, out, formula, seq);
                case MeasureLanes::FourStreaming:
                    return fill_rows_quad<true, D>(c, s, xyz, num_nodes, begin, end, out, formula, seq);
                case MeasureLanes::Eight:
                    return fill_rows_oct<false, D>(c, s, xyz, num_nodes, begin, end, out, formula, seq);
                case MeasureLanes::EightStreaming:
                    return fill_rows_oct<true, D>(c, s, xyz, num_nodes, begin, end, out, formula, seq);
                default: break;
            }
#endif
            fill_rows<D>(lanes, c, s, xyz, num_nodes, begin, end, out, formula, seq);
        });
    };
    if (stride == K)
        fill(std::integral_constant<std::size_t, K>{});
    else
        fill(stride);
}

// The formulas as objects a block loop can call with points of any kind.
struct Seg2Length {
    template <class P>
    auto operator()(const P& a, const P& b) const {
        return formula::seg2_length(a, b);
    }
};
struct Tri3Area {
    template <class P>
    auto operator()(const P& a, const P& b, const P& c) const {
        return formula::tri3_area(a, b, c);
    }
};
struct Quad4Area {
    template <class P>
    auto operator()(const P& a, const P& b, const P& c, const P& d) const {
        return formula::quad4_area(a, b, c, d);
    }
};

struct Tet4Volume {
    template <class P>
    auto operator()(const P& a, const P& b, const P& c, const P& d) const {
        return formula::tet4_volume(a, b, c, d);
    }
};
struct Pyra5Volume {
    template <class P>
    auto operator()(const P& a, const P& b, const P& c, const P& d, const P& e) const {
        return formula::pyra5_volume(a, b, c, d, e);
    }
};
struct Wedge6Volume {
    template <class P>
    auto operator()(const P& a, const P& b, const P& c, const P& d, const P& e, const P& f) const {
        return formula::wedge6_volume(a, b, c, d, e, f);
    }
};
struct Hex8Volume {
    template <class P>
    auto operator()(const P& a, const P& b, const P& c, const P& d, const P& e, const P& f, const P& g,
                    const P& h) const {
        return formula::hex8_volume(a, b, c, d, e, f, g, h);
    }
};

struct Tet4ScaledJacobian {
    template <class P>
    auto operator()(const P& a, const P& b, const P& c, const P& d) const {
        return quality_formula::tet4_scaled_jacobian(a, b, c, d);
    }
};
struct Hex8ScaledJacobian {
    template <class P>
    auto operator()(const P& a, const P& b, const P& c, const P& d, const P& e, const P& f, const P& g,
                    const P& h) const {
        return quality_formula::hex8_scaled_jacobian(a, b, c, d, e, f, g, h);
    }
};

// Regular blocks of the types with a formula in a space of D coordinates (the coordinate array is
// (nodes, D)); false for the others, which take the generic path.
template <std::size_t D>
bool fill_regular(ElementType type, const ArrayU64& conn, const ArrayF64& coords, double* out) {
    switch (type) {
        case ElementType::SEG2: fill_block<D, 2>(type, conn, coords, out, Seg2Length{}); return true;
        case ElementType::TRI3: fill_block<D, 3>(type, conn, coords, out, Tri3Area{}); return true;
        case ElementType::QUAD4:
            if constexpr (D == 2) {
                fill_block<D, 4>(type, conn, coords, out, Quad4Area{});
                return true;
            }
            return false;
        case ElementType::TET4:
        case ElementType::PYRA5:
        case ElementType::WEDGE6:
        case ElementType::HEX8:
            if constexpr (D == 3) {
                if (type == ElementType::TET4) fill_block<D, 4>(type, conn, coords, out, Tet4Volume{});
                if (type == ElementType::PYRA5) fill_block<D, 5>(type, conn, coords, out, Pyra5Volume{});
                if (type == ElementType::WEDGE6) fill_block<D, 6>(type, conn, coords, out, Wedge6Volume{});
                if (type == ElementType::HEX8) fill_block<D, 8>(type, conn, coords, out, Hex8Volume{});
                return true;
            }
            return false;
        default: return false;
    }
}

ArrayF64 measure_block(const ElementBlockBase& b, const ArrayF64& coords, std::size_t space, bool check_closed) {
    std::size_t n = b.len();
    if (space == 0) return ArrayF64::filled({n}, 0.0);
    ArrayF64 out = ArrayF64::uninit({n});
    double* o = out.data_mut();
    ElementType t = b.cell_type;
    if (t == ElementType::VERTEX) {
        std::fill_n(o, n, 0.0);
        return out;
    }
    if (b.connectivity.is_regular() && b.connectivity.regular_array().ndim() == 2) {
        const ArrayU64& conn = b.connectivity.regular_array();
        if (space == 2 ? fill_regular<2>(t, conn, coords, o) : fill_regular<3>(t, conn, coords, o)) return out;
    }
    // Poly storage and the types without a formula (which fail on their first element).
    const bool check = check_closed && t == ElementType::PHED;
    parallel_for(n, kGrain, [&](std::size_t begin, std::size_t end) {
        std::vector<std::array<std::uint64_t, 2>> edges;
        for (std::size_t i = begin; i < end; ++i) {
            auto nodes = b.connectivity.nodes(i);
            if (check) check_phed_closed(nodes, i, edges);
            o[i] = space == 2 ? measure2(t, nodes, coords) : measure3(t, nodes, coords);
        }
    });
    return out;
}

}  // namespace

bool fill_scaled_jacobian(ElementType type, const ArrayU64& conn, const ArrayF64& coords, double* out) {
    if (conn.ndim() != 2 || coords.ndim() != 2 || coords.extent(1) != 3) return false;
    if (type == ElementType::TET4) {
        fill_block<3, 4>(type, conn, coords, out, Tet4ScaledJacobian{});
        return true;
    }
    if (type == ElementType::HEX8) {
        fill_block<3, 8>(type, conn, coords, out, Hex8ScaledJacobian{});
        return true;
    }
    return false;
}

bool measure_lanes_supported(MeasureLanes lanes) {
    switch (lanes) {
#if defined(ZENTREL_LANE_QUAD)
        case MeasureLanes::Four:
        case MeasureLanes::FourStreaming: return has_avx2();
        case MeasureLanes::Eight:
        case MeasureLanes::EightStreaming: return has_avx2() && has_avx512();
#else
        case MeasureLanes::Four:
        case MeasureLanes::FourStreaming:
        case MeasureLanes::Eight:
        case MeasureLanes::EightStreaming: return false;
#endif
        default: return true;
    }
}

void set_measure_lanes(MeasureLanes lanes) {
    if (!measure_lanes_supported(lanes))
        throw Error("this processor has no instructions for so many lanes of measures");
    chosen_lanes.store(lanes, std::memory_order_relaxed);
}

MeasureMap measure(const UMeshBase& mesh, bool check_closed) {
    auto top = mesh.max_element_type();
    if (!top) throw Error("cannot measure a mesh without element blocks: it has no greatest element type");
    Dimension dim = dimension_of(*top);
    std::size_t space = mesh.coords.ndim() < 2 ? 0 : mesh.coords.extent(1);
    MeasureMap result;
    for (const auto& [t, b] : mesh.element_blocks) {
        if (dimension_of(t) != dim) continue;
        if (space == 1) throw_no_measure(t, space);
        if (space > 3)
            throw Error(std::to_string(space) +
                        " is not a valid space dimension. Space (coordinates) dimension must be 0, 1, 2 or 3.");
        result.emplace(t, measure_block(b, mesh.coords, space, check_closed));
    }
    return result;
}

void measure_update(UMeshBase& mesh, bool check_closed) {
    FieldBase field = FieldBase::new_(measure(mesh, check_closed));
    mesh.update_field("Measure", field);
}

}  // namespace zentrel
