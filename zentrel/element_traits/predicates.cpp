#include "zentrel/element_traits/predicates.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

// Adaptive-precision incircle and insphere determinants: a floating-point value checked against
// a static bound on its rounding error, then, only when that bound does not decide the sign,
// evaluations of growing precision ending in exact arithmetic on floating-point expansions
// (sums of non-overlapping doubles, smallest magnitude first). The bounds assume IEEE doubles
// rounded to nearest even and no fused multiply-add, which the build guarantees.

namespace zentrel {

namespace {

constexpr double kEps = 0x1p-53;          // half an ulp of 1
constexpr double kSplitter = 0x1p27 + 1;  // splits a double into two 26-bit halves

constexpr double kResultBound = (3.0 + 8.0 * kEps) * kEps;
constexpr double kInCircleBoundA = (10.0 + 96.0 * kEps) * kEps;
constexpr double kInCircleBoundB = (4.0 + 48.0 * kEps) * kEps;
constexpr double kInCircleBoundC = (44.0 + 576.0 * kEps) * kEps * kEps;
constexpr double kInSphereBoundA = (16.0 + 224.0 * kEps) * kEps;
constexpr double kInSphereBoundB = (5.0 + 72.0 * kEps) * kEps;
constexpr double kInSphereBoundC = (71.0 + 1408.0 * kEps) * kEps * kEps;

// Inputs whose magnitudes stay within these limits cannot overflow or lose bits to underflow in
// any of the expansions below (degree five at most).
constexpr double kSafeMax = 0x1p150;
constexpr double kSafeMin = 0x1p-150;
// Below this the filter's value may have lost bits to underflow, which its bound ignores.
constexpr double kFilterMinPermanent = 0x1p-800;

// ---- error-free transformations -------------------------------------------------------------

// x + y == a + b exactly, x = fl(a + b); needs |a| >= |b| (or a == 0).
inline void fast_two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    double bv = x - a;
    y = b - bv;
}

inline void two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    double bv = x - a;
    double av = x - bv;
    y = (a - av) + (b - bv);
}

inline void two_diff(double a, double b, double& x, double& y) {
    x = a - b;
    double bv = a - x;
    double av = x + bv;
    y = (a - av) + (bv - b);
}

inline void split(double a, double& hi, double& lo) {
    double c = kSplitter * a;
    double big = c - a;
    hi = c - big;
    lo = a - hi;
}

// x + y == a * b exactly, without a fused multiply-add (contraction is off in this build).
inline void two_product_split(double a, double b, double bhi, double blo, double& x, double& y) {
    x = a * b;
    double ahi, alo;
    split(a, ahi, alo);
    double err1 = x - ahi * bhi;
    double err2 = err1 - alo * bhi;
    double err3 = err2 - ahi * blo;
    y = alo * blo - err3;
}

inline void two_product(double a, double b, double& x, double& y) {
    double bhi, blo;
    split(b, bhi, blo);
    two_product_split(a, b, bhi, blo, x, y);
}

// ---- expansion arithmetic -------------------------------------------------------------------
// Expansions are arrays of doubles with their length, smallest magnitude first, zero components
// removed (at least one component is always kept). Output buffers are sized by the caller for
// the worst case: the sum of the two lengths for a sum, twice the length for a scaling.

// h = e + f; returns the length of h.
int expansion_sum(const double* e, int elen, const double* f, int flen, double* h) {
    int i = 0, j = 0, n = 0;
    // Components are consumed in order of increasing magnitude, merging the two sequences.
    auto next = [&]() {
        if (j >= flen || (i < elen && std::fabs(e[i]) < std::fabs(f[j]))) return e[i++];
        return f[j++];
    };
    double q = next();
    if (i + j < elen + flen) {
        double qn, hh;
        fast_two_sum(next(), q, qn, hh);
        q = qn;
        if (hh != 0.0) h[n++] = hh;
        while (i + j < elen + flen) {
            two_sum(q, next(), qn, hh);
            q = qn;
            if (hh != 0.0) h[n++] = hh;
        }
    }
    if (q != 0.0 || n == 0) h[n++] = q;
    return n;
}

// h = b * e; returns the length of h.
int scale_expansion(const double* e, int elen, double b, double* h) {
    double bhi, blo;
    split(b, bhi, blo);
    double q, hh;
    int n = 0;
    two_product_split(e[0], b, bhi, blo, q, hh);
    if (hh != 0.0) h[n++] = hh;
    for (int i = 1; i < elen; ++i) {
        double p1, p0, s;
        two_product_split(e[i], b, bhi, blo, p1, p0);
        two_sum(q, p0, s, hh);
        if (hh != 0.0) h[n++] = hh;
        fast_two_sum(p1, s, q, hh);
        if (hh != 0.0) h[n++] = hh;
    }
    if (q != 0.0 || n == 0) h[n++] = q;
    return n;
}

void negate(double* e, int elen) {
    for (int i = 0; i < elen; ++i) e[i] = -e[i];
}

// The largest component carries the sign of the whole expansion.
inline double sign_of(const double* e, int elen) { return e[elen - 1]; }

// acc += term, the sum made in scratch and copied back; an empty acc (length 0) takes term.
int accumulate(double* acc, int accn, const double* term, int tn, double* scratch) {
    if (accn == 0) {
        std::copy(term, term + tn, acc);
        return tn;
    }
    const int n = expansion_sum(acc, accn, term, tn, scratch);
    std::copy(scratch, scratch + n, acc);
    return n;
}

// The plain floating-point value of an expansion, its components added smallest first.
double estimate(const double* e, int elen) {
    double sum = 0.0;
    for (int i = 0; i < elen; ++i) sum += e[i];
    return sum;
}

// Fixed-capacity expansion living on the stack.
template <int N>
struct Exp {
    double v[N];
    int n = 0;
};

// -e, copied into out.
template <int N>
void negated(const Exp<N>& e, double* out) {
    std::copy(e.v, e.v + e.n, out);
    negate(out, e.n);
}

// p*q - r*s exactly (at most 4 components).
Exp<4> cross2(double p, double q, double r, double s) {
    double a[2], b[2];
    two_product(p, q, a[1], a[0]);
    two_product(r, s, b[1], b[0]);
    b[0] = -b[0];
    b[1] = -b[1];
    Exp<4> out;
    out.n = expansion_sum(a, 2, b, 2, out.v);
    return out;
}

// x * x * m + y * y * m (+ z * z * m) exactly: the lifted coordinate times an expansion m.
// tmp needs 4 * mlen, out needs (2 or 3) * 4 * mlen, scratch 8 * mlen.
template <int D>
int lift_times(const double* coords, const double* m, int mlen, double* out, double* t1, double* t2, double* scratch) {
    int n = 0;
    for (int k = 0; k < D; ++k) {
        int n1 = scale_expansion(m, mlen, coords[k], t1);
        int n2 = scale_expansion(t1, n1, coords[k], t2);
        n = accumulate(out, n, t2, n2, scratch);
    }
    return n;
}

// m[i][j] = x_i y_j - x_j y_i exactly for i < j: the 2x2 minors of the rows' first two columns.
template <int N, class Rows>
void xy_minors(const Rows& p, Exp<4> (&m)[N][N]) {
    for (int i = 0; i < N; ++i)
        for (int j = i + 1; j < N; ++j) m[i][j] = cross2(p[i][0], p[j][1], p[j][0], p[i][1]);
}

// The 3x3 minor of rows i < j < k over (x, y, z), exactly, from their xy minors:
// z_i m[j][k] - z_j m[i][k] + z_k m[i][j] (at most 24 components).
template <int N, class Rows>
int xyz_minor(const Rows& p, const Exp<4> (&m)[N][N], int i, int j, int k, double* out) {
    double a[8], b[8], c[8], s[16];
    int an = scale_expansion(m[j][k].v, m[j][k].n, p[i][2], a);
    int bn = scale_expansion(m[i][k].v, m[i][k].n, -p[j][2], b);
    int cn = scale_expansion(m[i][j].v, m[i][j].n, p[k][2], c);
    int sn = expansion_sum(a, an, b, bn, s);
    return expansion_sum(s, sn, c, cn, out);
}

// A determinant expanded along its lift column, exactly: the sum over its Rows rows i of
// lift(row i) * minor(i), negated for the rows whose parity is `negative_parity`. minor(i, out)
// writes the cofactor's minor (at most M components) and returns its length; acc needs room for
// Rows * 4 * D * M components. Returns acc's length.
template <int D, int M, int Rows, class Minor>
int lift_column(const double* const* rows, int negative_parity, Minor minor, double* acc) {
    double sum[Rows * 4 * D * M];
    int accn = 0;
    for (int i = 0; i < Rows; ++i) {
        double m[M], t1[2 * M], t2[4 * M], term[4 * D * M], scratch[4 * D * M];
        const int mn = minor(i, m);
        const int tn = lift_times<D>(rows[i], m, mn, term, t1, t2, scratch);
        if (i % 2 == negative_parity) negate(term, tn);
        accn = accumulate(acc, accn, term, tn, sum);
    }
    return accn;
}

// The stage that decided, reported to a caller who asked; compiled out of in_sphere's calls.
template <bool Track>
struct StageNote {
    PredicateStage* stage;
    void operator()(PredicateStage s) const {
        if constexpr (Track) {
            if (stage) *stage = s;
        }
    }
};

// The static filter decides when the value clears its error bound, unless the permanent is so
// small that underflow, which the bound ignores, may have taken bits.
inline bool filter_decides(double det, double errbound, double permanent) {
    return (det > errbound || -det > errbound) && permanent >= kFilterMinPermanent;
}

inline bool clears(double det, double errbound) { return det >= errbound || -det >= errbound; }

inline Point2 scaled(const Point2& p, int e) { return {std::ldexp(p.x, e), std::ldexp(p.y, e)}; }
inline Point3 scaled(const Point3& p, int e) { return {std::ldexp(p.x, e), std::ldexp(p.y, e), std::ldexp(p.z, e)}; }

// What the filter leaves undecided and the exact stages cannot take as it is: NaN input has no
// sign; infinite input has no exact value, only the plain formula's sign, if it has one; and
// magnitudes outside the range where the expansions are safe are scaled by a power of two, which
// leaves the sign unchanged and the arithmetic exact, before they are evaluated again.
struct Screening {
    std::optional<double> answer;  // NaN or infinite input
    int scale = 0;                 // the power of two to scale by first, or 0
};

template <class P, std::size_t N>
Screening screen(const std::array<const P*, N>& pts, double det) {
    double maxmag = 0.0;
    for (const P* p : pts)
        for (double v : coordinates_of(*p)) {
            if (std::isnan(v)) return {0.0};
            maxmag = std::max(maxmag, std::fabs(v));
        }
    if (std::isinf(maxmag)) return {std::isnan(det) ? 0.0 : det};
    int ex = 0;
    if (maxmag > kSafeMax || (maxmag < kSafeMin && maxmag != 0.0)) std::frexp(maxmag, &ex);
    return {std::nullopt, -ex};
}

// ---- incircle -------------------------------------------------------------------------------

// Exact incircle on the input coordinates: the 4x4 determinant with rows (x, y, x²+y², 1),
// whose value equals the determinant of the differences to d.
double incircle_exact(const double* const p[4]) {
    // m2[i][j] = xi*yj - xj*yi
    Exp<4> m2[4][4];
    xy_minors(p, m2);
    // d3(i, j, k) = det rows (x, y, 1) = m2[j][k] - m2[i][k] + m2[i][j]
    auto d3 = [&](int i, int j, int k, double* out) {
        double neg[4], t[8];
        negated(m2[i][k], neg);
        int n = expansion_sum(m2[j][k].v, m2[j][k].n, neg, m2[i][k].n, t);
        return expansion_sum(t, n, m2[i][j].v, m2[i][j].n, out);
    };
    // det = lift0*d3(1,2,3) - lift1*d3(0,2,3) + lift2*d3(0,1,3) - lift3*d3(0,1,2)
    static constexpr int others[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    double acc[4 * 96];
    const int accn = lift_column<2, 12, 4>(
        p, 1, [&](int i, double* out) { return d3(others[i][0], others[i][1], others[i][2], out); }, acc);
    return sign_of(acc, accn);
}

template <bool Track>
double incircle_impl(const Point2& pa, const Point2& pb, const Point2& pc, const Point2& pd, PredicateStage* stage) {
    const StageNote<Track> decided{stage};
    double adx = pa.x - pd.x, bdx = pb.x - pd.x, cdx = pc.x - pd.x;
    double ady = pa.y - pd.y, bdy = pb.y - pd.y, cdy = pc.y - pd.y;

    double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
    double alift = adx * adx + ady * ady;
    double cdxady = cdx * ady, adxcdy = adx * cdy;
    double blift = bdx * bdx + bdy * bdy;
    double adxbdy = adx * bdy, bdxady = bdx * ady;
    double clift = cdx * cdx + cdy * cdy;

    double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
    double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                       (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                       (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
    double errbound = kInCircleBoundA * permanent;
    decided(PredicateStage::Filter);
    if (filter_decides(det, errbound, permanent)) return det;
    if (const Screening sc = screen(std::array{&pa, &pb, &pc, &pd}, det); sc.answer)
        return *sc.answer;
    else if (sc.scale != 0)
        return incircle_impl<Track>(scaled(pa, sc.scale), scaled(pb, sc.scale), scaled(pc, sc.scale),
                                    scaled(pd, sc.scale), stage);
    // In the safe range a product rounds to zero only when a factor is exactly zero, so every
    // term of the determinant vanishes (coincident points, r = 0).
    if (permanent == 0.0) return 0.0;

    // Exact determinant of the rounded differences.
    Exp<4> bc = cross2(bdx, cdy, cdx, bdy), ca = cross2(cdx, ady, adx, cdy), ab = cross2(adx, bdy, bdx, ady);
    double fin[96];
    int finn;
    {
        double t1[16], t2[32], scratch[32], aterm[32], bterm[32], cterm[32], abt[64];
        double ad[2] = {adx, ady}, bd[2] = {bdx, bdy}, cd[2] = {cdx, cdy};
        int an = lift_times<2>(ad, bc.v, bc.n, aterm, t1, t2, scratch);
        int bn = lift_times<2>(bd, ca.v, ca.n, bterm, t1, t2, scratch);
        int cn = lift_times<2>(cd, ab.v, ab.n, cterm, t1, t2, scratch);
        int abn = expansion_sum(aterm, an, bterm, bn, abt);
        finn = expansion_sum(abt, abn, cterm, cn, fin);
    }
    det = estimate(fin, finn);
    if (clears(det, kInCircleBoundB * permanent)) {
        decided(PredicateStage::Rounded);
        return det;
    }

    double adxt, bdxt, cdxt, adyt, bdyt, cdyt, dummy;
    two_diff(pa.x, pd.x, dummy, adxt);
    two_diff(pa.y, pd.y, dummy, adyt);
    two_diff(pb.x, pd.x, dummy, bdxt);
    two_diff(pb.y, pd.y, dummy, bdyt);
    two_diff(pc.x, pd.x, dummy, cdxt);
    two_diff(pc.y, pd.y, dummy, cdyt);
    if (adxt == 0.0 && bdxt == 0.0 && cdxt == 0.0 && adyt == 0.0 && bdyt == 0.0 && cdyt == 0.0) {
        // The differences were exact, so the expansion is the determinant itself.
        decided(PredicateStage::Rounded);
        return sign_of(fin, finn);
    }

    // First-order correction for the rounding of the differences.
    errbound = kInCircleBoundC * permanent + kResultBound * std::fabs(det);
    det += ((adx * adx + ady * ady) * ((bdx * cdyt + cdy * bdxt) - (bdy * cdxt + cdx * bdyt)) +
            2.0 * (adx * adxt + ady * adyt) * (bdx * cdy - bdy * cdx)) +
           ((bdx * bdx + bdy * bdy) * ((cdx * adyt + ady * cdxt) - (cdy * adxt + adx * cdyt)) +
            2.0 * (bdx * bdxt + bdy * bdyt) * (cdx * ady - cdy * adx)) +
           ((cdx * cdx + cdy * cdy) * ((adx * bdyt + bdy * adxt) - (ady * bdxt + bdx * adyt)) +
            2.0 * (cdx * cdxt + cdy * cdyt) * (adx * bdy - ady * bdx));
    if (clears(det, errbound)) {
        decided(PredicateStage::Corrected);
        return det;
    }

    decided(PredicateStage::Exact);
    const double* pts[4] = {&pa.x, &pb.x, &pc.x, &pd.x};
    return incircle_exact(pts);
}

// ---- insphere -------------------------------------------------------------------------------

// Exact insphere on the input coordinates: the 5x5 determinant with rows (x, y, z, x²+y²+z², 1),
// whose value equals the 4x4 determinant of the differences to the fifth point.
double insphere_exact(const double* const p[5]) {
    Exp<4> m2[5][5];
    xy_minors(p, m2);
    // t3(i, j, k) = det rows (x, y, z)
    Exp<24> t3[5][5][5];
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j)
            for (int k = j + 1; k < 5; ++k) t3[i][j][k].n = xyz_minor(p, m2, i, j, k, t3[i][j][k].v);
    // d4(i, j, k, l) = det rows (x, y, z, 1) = -t3(j,k,l) + t3(i,k,l) - t3(i,j,l) + t3(i,j,k)  (96)
    auto d4 = [&](int i, int j, int k, int l, double* out) {
        double neg1[24], neg2[24], s1[48], s2[48];
        negated(t3[j][k][l], neg1);
        negated(t3[i][j][l], neg2);
        int n1 = expansion_sum(neg1, t3[j][k][l].n, t3[i][k][l].v, t3[i][k][l].n, s1);
        int n2 = expansion_sum(neg2, t3[i][j][l].n, t3[i][j][k].v, t3[i][j][k].n, s2);
        return expansion_sum(s1, n1, s2, n2, out);
    };
    // det = -lift0*d4(1234) + lift1*d4(0234) - lift2*d4(0134) + lift3*d4(0124) - lift4*d4(0123)
    static constexpr int others[5][4] = {{1, 2, 3, 4}, {0, 2, 3, 4}, {0, 1, 3, 4}, {0, 1, 2, 4}, {0, 1, 2, 3}};
    double acc[5 * 1152];
    const int accn = lift_column<3, 96, 5>(
        p, 0, [&](int i, double* out) { return d4(others[i][0], others[i][1], others[i][2], others[i][3], out); }, acc);
    return sign_of(acc, accn);
}

template <bool Track>
double insphere_impl(const Point3& pa, const Point3& pb, const Point3& pc, const Point3& pd, const Point3& pe,
                     PredicateStage* stage) {
    const StageNote<Track> decided{stage};
    double aex = pa.x - pe.x, bex = pb.x - pe.x, cex = pc.x - pe.x, dex = pd.x - pe.x;
    double aey = pa.y - pe.y, bey = pb.y - pe.y, cey = pc.y - pe.y, dey = pd.y - pe.y;
    double aez = pa.z - pe.z, bez = pb.z - pe.z, cez = pc.z - pe.z, dez = pd.z - pe.z;

    double aexbey = aex * bey, bexaey = bex * aey;
    double bexcey = bex * cey, cexbey = cex * bey;
    double cexdey = cex * dey, dexcey = dex * cey;
    double dexaey = dex * aey, aexdey = aex * dey;
    double aexcey = aex * cey, cexaey = cex * aey;
    double bexdey = bex * dey, dexbey = dex * bey;
    double ab = aexbey - bexaey, bc = bexcey - cexbey, cd = cexdey - dexcey;
    double da = dexaey - aexdey, ac = aexcey - cexaey, bd = bexdey - dexbey;

    double abc = aez * bc - bez * ac + cez * ab;
    double bcd = bez * cd - cez * bd + dez * bc;
    double cda = cez * da + dez * ac + aez * cd;
    double dab = dez * ab + aez * bd + bez * da;

    double alift = aex * aex + aey * aey + aez * aez;
    double blift = bex * bex + bey * bey + bez * bez;
    double clift = cex * cex + cey * cey + cez * cez;
    double dlift = dex * dex + dey * dey + dez * dez;

    double det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);

    double aezp = std::fabs(aez), bezp = std::fabs(bez), cezp = std::fabs(cez), dezp = std::fabs(dez);
    double abp = std::fabs(aexbey) + std::fabs(bexaey), bcp = std::fabs(bexcey) + std::fabs(cexbey);
    double cdp = std::fabs(cexdey) + std::fabs(dexcey), dap = std::fabs(dexaey) + std::fabs(aexdey);
    double acp = std::fabs(aexcey) + std::fabs(cexaey), bdp = std::fabs(bexdey) + std::fabs(dexbey);
    double permanent = (cdp * bezp + bdp * cezp + bcp * dezp) * alift + (dap * cezp + acp * dezp + cdp * aezp) * blift +
                       (abp * dezp + bdp * aezp + dap * bezp) * clift + (bcp * aezp + acp * bezp + abp * cezp) * dlift;
    double errbound = kInSphereBoundA * permanent;
    decided(PredicateStage::Filter);
    if (filter_decides(det, errbound, permanent)) return det;
    if (const Screening sc = screen(std::array{&pa, &pb, &pc, &pd, &pe}, det); sc.answer)
        return *sc.answer;
    else if (sc.scale != 0)
        return insphere_impl<Track>(scaled(pa, sc.scale), scaled(pb, sc.scale), scaled(pc, sc.scale),
                                    scaled(pd, sc.scale), scaled(pe, sc.scale), stage);
    if (permanent == 0.0) return 0.0;

    // Exact determinant of the rounded differences: the 4x4 of rows (x, y, z, lift) expanded by
    // its lift column, dlift*abc - clift*dab + blift*cda - alift*bcd.
    const double rows[4][3] = {{aex, aey, aez}, {bex, bey, bez}, {cex, cey, cez}, {dex, dey, dez}};
    const double* const row_of[4] = {rows[0], rows[1], rows[2], rows[3]};
    Exp<4> m2[4][4];
    xy_minors(rows, m2);
    // Row i's cofactor along the lift column has sign (-1)^(i+1) over the other three rows.
    static constexpr int others[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    double fin[4 * 288];
    const int finn = lift_column<3, 24, 4>(
        row_of, 0,
        [&](int i, double* out) { return xyz_minor(rows, m2, others[i][0], others[i][1], others[i][2], out); }, fin);
    det = estimate(fin, finn);
    if (clears(det, kInSphereBoundB * permanent)) {
        decided(PredicateStage::Rounded);
        return det;
    }

    // Rounding errors of the differences (x - e = rounded + tail, exactly).
    double t[4][3], dummy;
    const Point3* q[4] = {&pa, &pb, &pc, &pd};
    bool exact_differences = true;
    for (int i = 0; i < 4; ++i) {
        two_diff(q[i]->x, pe.x, dummy, t[i][0]);
        two_diff(q[i]->y, pe.y, dummy, t[i][1]);
        two_diff(q[i]->z, pe.z, dummy, t[i][2]);
        exact_differences = exact_differences && t[i][0] == 0.0 && t[i][1] == 0.0 && t[i][2] == 0.0;
    }
    if (exact_differences) {
        decided(PredicateStage::Rounded);
        return sign_of(fin, finn);
    }

    // First-order correction for the rounding of the differences: the determinant's derivative
    // along the tails, products of two tails neglected (the bound covers them).
    const double aext = t[0][0], aeyt = t[0][1], aezt = t[0][2], bext = t[1][0], beyt = t[1][1], bezt = t[1][2];
    const double cext = t[2][0], ceyt = t[2][1], cezt = t[2][2], dext = t[3][0], deyt = t[3][1], dezt = t[3][2];
    double dab2 = (aex * beyt + bey * aext) - (bex * aeyt + aey * bext);
    double dbc2 = (bex * ceyt + cey * bext) - (cex * beyt + bey * cext);
    double dcd2 = (cex * deyt + dey * cext) - (dex * ceyt + cey * dext);
    double dda2 = (dex * aeyt + aey * dext) - (aex * deyt + dey * aext);
    double dac2 = (aex * ceyt + cey * aext) - (cex * aeyt + aey * cext);
    double dbd2 = (bex * deyt + dey * bext) - (dex * beyt + bey * dext);
    double dabc = (aez * dbc2 - bez * dac2 + cez * dab2) + (aezt * bc - bezt * ac + cezt * ab);
    double dbcd = (bez * dcd2 - cez * dbd2 + dez * dbc2) + (bezt * cd - cezt * bd + dezt * bc);
    double dcda = (cez * dda2 + dez * dac2 + aez * dcd2) + (cezt * da + dezt * ac + aezt * cd);
    double ddab = (dez * dab2 + aez * dbd2 + bez * dda2) + (dezt * ab + aezt * bd + bezt * da);
    double dalift = 2.0 * (aex * aext + aey * aeyt + aez * aezt);
    double dblift = 2.0 * (bex * bext + bey * beyt + bez * bezt);
    double dclift = 2.0 * (cex * cext + cey * ceyt + cez * cezt);
    double ddlift = 2.0 * (dex * dext + dey * deyt + dez * dezt);
    errbound = kInSphereBoundC * permanent + kResultBound * std::fabs(det);
    det += ((dlift * dabc + ddlift * abc) - (clift * ddab + dclift * dab)) +
           ((blift * dcda + dblift * cda) - (alift * dbcd + dalift * bcd));
    if (clears(det, errbound)) {
        decided(PredicateStage::Corrected);
        return det;
    }

    decided(PredicateStage::Exact);
    const double* pts[5] = {&pa.x, &pb.x, &pc.x, &pd.x, &pe.x};
    return insphere_exact(pts);
}

// ---- the pre-test's coefficients -----------------------------------------------------------
//
// With the built points fixed, the determinant with rows (x, y, z, x²+y²+z², 1) is, expanded
// along the query point's row, sum_j (-1)^(n+j) q_j M_j: linear in the query's coordinates and
// lift. Each M_j is a minor over the built points, computed here by Laplace expansion. For any
// expression of sums and products evaluated in floating point, with at most k roundings on the
// way from an input to the result, the error is at most gamma_k times the same expression
// evaluated on absolute values with every subtraction made an addition (gamma_k = k u / (1 - k u)).
// Counting roundings: a lift 3; a 4x4 minor by Laplace 2 + 3 + 4 more (products and sums of the
// 2x2, 3x3, 4x4 levels); the query's product 1 and the sum of five terms 3 (the pairing in
// pretest): 16 at most, for the sphere, fewer for the circle. kRelative is gamma_32 with room
// to spare, which also covers the rounding of the bound itself. Sums that underflow are exact;
// a product that underflows errs by at most 2^-1075, which the later products (their factors
// below 2^40 each, lifts below 2^82) can grow to no more than about 2^-770 in all, below
// kAbsolute. With coordinates below 2^40 nothing overflows.

struct MinorValue {
    double value, permanent;
};

// Determinant and its absolute permanent of the n x n matrix of rows `rows` (row-major, n <= 4)
// and columns `cols`, by Laplace expansion along the first column.
MinorValue minor_of(const double* m, int stride, const int* rows, const int* cols, int n) {
    if (n == 1) {
        const double v = m[rows[0] * stride + cols[0]];
        return {v, std::fabs(v)};
    }
    double value = 0.0, permanent = 0.0;
    int sub_rows[4];
    for (int i = 0; i < n; ++i) {
        int k = 0;
        for (int j = 0; j < n; ++j)
            if (j != i) sub_rows[k++] = rows[j];
        const MinorValue sub = minor_of(m, stride, sub_rows, cols + 1, n - 1);
        const double a = m[rows[i] * stride + cols[0]];
        const double term = a * sub.value;
        value = i % 2 == 0 ? value + term : value - term;
        permanent += std::fabs(a) * sub.permanent;
    }
    return {value, permanent};
}

// coef[j] = (-1)^(n+j) M_j over the matrix `m` of n - 1 rows and n columns (the query's row
// missing), 1-based j; perm[j] the permanent of M_j.
void row_cofactors(const double* m, int n, double* coef, double* perm) {
    const int rows[4] = {0, 1, 2, 3};
    for (int j = 0; j < n; ++j) {
        int cols[4], k = 0;
        for (int c = 0; c < n; ++c)
            if (c != j) cols[k++] = c;
        const MinorValue mv = minor_of(m, n, rows, cols, n - 1);
        const bool negative = (n + j + 1) % 2 != 0;
        coef[j] = negative ? -mv.value : mv.value;
        perm[j] = mv.permanent;
    }
}

// The points the sphere (circle) through which in_sphere (in_circle) decides is built from,
// positively oriented for r > 0.
std::array<Point3, 4> built_points(const Point3& c, double r) {
    return {{{c.x + r, c.y, c.z}, {c.x - r, c.y, c.z}, {c.x, c.y + r, c.z}, {c.x, c.y, c.z + r}}};
}

std::array<Point2, 3> built_points(const Point2& c, double r) {
    return {{{c.x + r, c.y}, {c.x, c.y + r}, {c.x - r, c.y}}};
}

// The pre-test's coefficients over the built points: the determinant's rows (coordinates, lift,
// 1) with the query's row missing. False when a built coordinate exceeds kMaxCoordinate or a
// coefficient is not finite: the pre-test then decides nothing.
template <class P, std::size_t N>
bool pretest_coefficients(const std::array<P, N>& pts, double* coef, double* perm) {
    constexpr std::size_t kCols = N + 1;
    double m[N * kCols];
    bool in_range = true;
    for (std::size_t i = 0; i < N; ++i) {
        const auto x = coordinates_of(pts[i]);
        double* row = m + kCols * i;
        for (std::size_t j = 0; j < x.size(); ++j) {
            row[j] = x[j];
            in_range = in_range && std::fabs(x[j]) <= BallTest<P>::kMaxCoordinate;
        }
        row[x.size()] = squared_norm(x);
        row[x.size() + 1] = 1.0;
    }
    row_cofactors(m, static_cast<int>(kCols), coef, perm);
    for (std::size_t j = 0; j < kCols; ++j) in_range = in_range && std::isfinite(coef[j]) && std::isfinite(perm[j]);
    return in_range;
}

}  // namespace

template <class P>
BallTest<P>::BallTest(const P& center, double r) : center_(center), r_(r) {
    usable_ = pretest_coefficients(built_points(center, r), coef_, perm_);
}

template class BallTest<Point3>;
template class BallTest<Point2>;

double insphere(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e,
                PredicateStage* stage) {
    return insphere_impl<true>(a, b, c, d, e, stage);
}

double incircle(const Point2& a, const Point2& b, const Point2& c, const Point2& d, PredicateStage* stage) {
    return incircle_impl<true>(a, b, c, d, stage);
}

bool in_sphere(const Point3& point, const Point3& center, double r) {
    const std::array<Point3, 4> q = built_points(center, r);
    return insphere_impl<false>(q[0], q[1], q[2], q[3], point, nullptr) > 0.0;
}

bool in_circle(const Point2& point, const Point2& center, double r) {
    const std::array<Point2, 3> q = built_points(center, r);
    return incircle_impl<false>(q[0], q[1], q[2], point, nullptr) > 0.0;
}

}  // namespace zentrel
