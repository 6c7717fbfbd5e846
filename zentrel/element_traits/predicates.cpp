#include "zentrel/element_traits/predicates.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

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

// Fixed-capacity expansion living on the stack.
template <int N>
struct Exp {
    double v[N];
    int n = 0;
};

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
        if (k == 0) {
            std::copy(t2, t2 + n2, out);
            n = n2;
        } else {
            n = expansion_sum(out, n, t2, n2, scratch);
            std::copy(scratch, scratch + n, out);
        }
    }
    return n;
}

// ---- incircle -------------------------------------------------------------------------------

// Exact incircle on the input coordinates: the 4x4 determinant with rows (x, y, x²+y², 1),
// whose value equals the determinant of the differences to d.
double incircle_exact(const double* const p[4]) {
    // m2[i][j] = xi*yj - xj*yi
    Exp<4> m2[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) m2[i][j] = cross2(p[i][0], p[j][1], p[j][0], p[i][1]);
    // d3(i, j, k) = det rows (x, y, 1) = m2[j][k] - m2[i][k] + m2[i][j]
    auto d3 = [&](int i, int j, int k, double* out) {
        double neg[4], t[8];
        const Exp<4>& ik = m2[i][k];
        std::copy(ik.v, ik.v + ik.n, neg);
        negate(neg, ik.n);
        int n = expansion_sum(m2[j][k].v, m2[j][k].n, neg, ik.n, t);
        return expansion_sum(t, n, m2[i][j].v, m2[i][j].n, out);
    };
    // det = lift0*d3(1,2,3) - lift1*d3(0,2,3) + lift2*d3(0,1,3) - lift3*d3(0,1,2)
    static constexpr int others[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    double acc[4 * 96], acc2[4 * 96];
    int accn = 0;
    for (int i = 0; i < 4; ++i) {
        double minor[12], t1[24], t2[48], term[96], scratch[96];
        int mn = d3(others[i][0], others[i][1], others[i][2], minor);
        int tn = lift_times<2>(p[i], minor, mn, term, t1, t2, scratch);
        if (i % 2 == 1) negate(term, tn);
        if (i == 0) {
            std::copy(term, term + tn, acc);
            accn = tn;
        } else {
            accn = expansion_sum(acc, accn, term, tn, acc2);
            std::copy(acc2, acc2 + accn, acc);
        }
    }
    return sign_of(acc, accn);
}

template <bool Track>
double incircle_impl(const Point2& pa, const Point2& pb, const Point2& pc, const Point2& pd, PredicateStage* stage) {
    auto decided = [&](PredicateStage s) {
        if constexpr (Track) {
            if (stage) *stage = s;
        }
    };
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
    if ((det > errbound || -det > errbound) && permanent >= kFilterMinPermanent) {
        decided(PredicateStage::Filter);
        return det;
    }

    decided(PredicateStage::Filter);
    const double in[8] = {pa.x, pa.y, pb.x, pb.y, pc.x, pc.y, pd.x, pd.y};
    double maxmag = 0.0;
    for (double v : in) {
        if (std::isnan(v)) return 0.0;
        maxmag = std::max(maxmag, std::fabs(v));
    }
    // No exact value exists for infinite input: the plain formula's sign, if it has one.
    if (std::isinf(maxmag)) return std::isnan(det) ? 0.0 : det;
    if (maxmag > kSafeMax || (maxmag < kSafeMin && maxmag != 0.0)) {
        // Power-of-two scaling leaves the sign unchanged and the arithmetic exact.
        int ex;
        std::frexp(maxmag, &ex);
        Point2 s[4];
        const Point2* src[4] = {&pa, &pb, &pc, &pd};
        for (int i = 0; i < 4; ++i) s[i] = {std::ldexp(src[i]->x, -ex), std::ldexp(src[i]->y, -ex)};
        return incircle_impl<Track>(s[0], s[1], s[2], s[3], stage);
    }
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
    det = 0.0;
    for (int i = 0; i < finn; ++i) det += fin[i];
    errbound = kInCircleBoundB * permanent;
    if (det >= errbound || -det >= errbound) {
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
    if (det >= errbound || -det >= errbound) {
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
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) m2[i][j] = cross2(p[i][0], p[j][1], p[j][0], p[i][1]);
    // t3(i, j, k) = det rows (x, y, z) = zi*m2[j][k] - zj*m2[i][k] + zk*m2[i][j]  (24 components)
    Exp<24> t3[5][5][5];
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j)
            for (int k = j + 1; k < 5; ++k) {
                double a[8], b[8], c[8], ab[16];
                int an = scale_expansion(m2[j][k].v, m2[j][k].n, p[i][2], a);
                int bn = scale_expansion(m2[i][k].v, m2[i][k].n, -p[j][2], b);
                int cn = scale_expansion(m2[i][j].v, m2[i][j].n, p[k][2], c);
                int abn = expansion_sum(a, an, b, bn, ab);
                t3[i][j][k].n = expansion_sum(ab, abn, c, cn, t3[i][j][k].v);
            }
    // d4(i, j, k, l) = det rows (x, y, z, 1) = -t3(j,k,l) + t3(i,k,l) - t3(i,j,l) + t3(i,j,k)  (96)
    auto d4 = [&](int i, int j, int k, int l, double* out) {
        double neg1[24], neg2[24], s1[48], s2[48];
        const Exp<24>& jkl = t3[j][k][l];
        const Exp<24>& ijl = t3[i][j][l];
        std::copy(jkl.v, jkl.v + jkl.n, neg1);
        negate(neg1, jkl.n);
        std::copy(ijl.v, ijl.v + ijl.n, neg2);
        negate(neg2, ijl.n);
        int n1 = expansion_sum(neg1, jkl.n, t3[i][k][l].v, t3[i][k][l].n, s1);
        int n2 = expansion_sum(neg2, ijl.n, t3[i][j][k].v, t3[i][j][k].n, s2);
        return expansion_sum(s1, n1, s2, n2, out);
    };
    // det = -lift0*d4(1234) + lift1*d4(0234) - lift2*d4(0134) + lift3*d4(0124) - lift4*d4(0123)
    static constexpr int others[5][4] = {{1, 2, 3, 4}, {0, 2, 3, 4}, {0, 1, 3, 4}, {0, 1, 2, 4}, {0, 1, 2, 3}};
    double acc[5 * 1152], acc2[5 * 1152];
    int accn = 0;
    for (int i = 0; i < 5; ++i) {
        double minor[96], t1[192], t2[384], term[1152], scratch[1152];
        int mn = d4(others[i][0], others[i][1], others[i][2], others[i][3], minor);
        int tn = lift_times<3>(p[i], minor, mn, term, t1, t2, scratch);
        if (i % 2 == 0) negate(term, tn);
        if (i == 0) {
            std::copy(term, term + tn, acc);
            accn = tn;
        } else {
            accn = expansion_sum(acc, accn, term, tn, acc2);
            std::copy(acc2, acc2 + accn, acc);
        }
    }
    return sign_of(acc, accn);
}

template <bool Track>
double insphere_impl(const Point3& pa, const Point3& pb, const Point3& pc, const Point3& pd, const Point3& pe,
                     PredicateStage* stage) {
    auto decided = [&](PredicateStage s) {
        if constexpr (Track) {
            if (stage) *stage = s;
        }
    };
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
    if ((det > errbound || -det > errbound) && permanent >= kFilterMinPermanent) {
        decided(PredicateStage::Filter);
        return det;
    }

    decided(PredicateStage::Filter);
    const Point3* src[5] = {&pa, &pb, &pc, &pd, &pe};
    double maxmag = 0.0;
    for (const Point3* q : src)
        for (double v : {q->x, q->y, q->z}) {
            if (std::isnan(v)) return 0.0;
            maxmag = std::max(maxmag, std::fabs(v));
        }
    if (std::isinf(maxmag)) return std::isnan(det) ? 0.0 : det;
    if (maxmag > kSafeMax || (maxmag < kSafeMin && maxmag != 0.0)) {
        int ex;
        std::frexp(maxmag, &ex);
        Point3 s[5];
        for (int i = 0; i < 5; ++i)
            s[i] = {std::ldexp(src[i]->x, -ex), std::ldexp(src[i]->y, -ex), std::ldexp(src[i]->z, -ex)};
        return insphere_impl<Track>(s[0], s[1], s[2], s[3], s[4], stage);
    }
    if (permanent == 0.0) return 0.0;

    // Exact determinant of the rounded differences: the 4x4 of rows (x, y, z, lift) expanded by
    // its lift column, dlift*abc - clift*dab + blift*cda - alift*bcd.
    const double rows[4][3] = {{aex, aey, aez}, {bex, bey, bez}, {cex, cey, cez}, {dex, dey, dez}};
    Exp<4> m2[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) m2[i][j] = cross2(rows[i][0], rows[j][1], rows[j][0], rows[i][1]);
    auto t3 = [&](int i, int j, int k, double* out) {
        double a[8], b[8], c[8], s[16];
        int an = scale_expansion(m2[j][k].v, m2[j][k].n, rows[i][2], a);
        int bn = scale_expansion(m2[i][k].v, m2[i][k].n, -rows[j][2], b);
        int cn = scale_expansion(m2[i][j].v, m2[i][j].n, rows[k][2], c);
        int sn = expansion_sum(a, an, b, bn, s);
        return expansion_sum(s, sn, c, cn, out);
    };
    // Row i's cofactor along the lift column has sign (-1)^(i+1) over the other three rows.
    static constexpr int others[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    double fin[4 * 288], fin2[4 * 288];
    int finn = 0;
    for (int i = 0; i < 4; ++i) {
        double minor[24], t1[96], t2[192], term[288], scratch[288];
        int mn = t3(others[i][0], others[i][1], others[i][2], minor);
        int tn = lift_times<3>(rows[i], minor, mn, term, t1, t2, scratch);
        if (i % 2 == 0) negate(term, tn);
        if (i == 0) {
            std::copy(term, term + tn, fin);
            finn = tn;
        } else {
            finn = expansion_sum(fin, finn, term, tn, fin2);
            std::copy(fin2, fin2 + finn, fin);
        }
    }
    det = 0.0;
    for (int i = 0; i < finn; ++i) det += fin[i];
    errbound = kInSphereBoundB * permanent;
    if (det >= errbound || -det >= errbound) {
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
    if (det >= errbound || -det >= errbound) {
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

}  // namespace

SphereTest::SphereTest(const Point3& center, double r) : center_(center), r_(r) {
    // The points in_sphere builds, rounded the same way.
    const Point3 pts[4] = {{center.x + r, center.y, center.z},
                           {center.x - r, center.y, center.z},
                           {center.x, center.y + r, center.z},
                           {center.x, center.y, center.z + r}};
    double m[4 * 5];
    bool in_range = true;
    for (int i = 0; i < 4; ++i) {
        const Point3& q = pts[i];
        double* row = m + 5 * i;
        row[0] = q.x;
        row[1] = q.y;
        row[2] = q.z;
        row[3] = q.x * q.x + q.y * q.y + q.z * q.z;
        row[4] = 1.0;
        for (int j = 0; j < 3; ++j) in_range = in_range && std::fabs(row[j]) <= SphereTest::kMaxCoordinate;
    }
    row_cofactors(m, 5, coef_, perm_);
    for (int j = 0; j < 5; ++j) in_range = in_range && std::isfinite(coef_[j]) && std::isfinite(perm_[j]);
    usable_ = in_range;
}

CircleTest::CircleTest(const Point2& center, double r) : center_(center), r_(r) {
    const Point2 pts[3] = {{center.x + r, center.y}, {center.x, center.y + r}, {center.x - r, center.y}};
    double m[3 * 4];
    bool in_range = true;
    for (int i = 0; i < 3; ++i) {
        const Point2& q = pts[i];
        double* row = m + 4 * i;
        row[0] = q.x;
        row[1] = q.y;
        row[2] = q.x * q.x + q.y * q.y;
        row[3] = 1.0;
        for (int j = 0; j < 2; ++j) in_range = in_range && std::fabs(row[j]) <= SphereTest::kMaxCoordinate;
    }
    row_cofactors(m, 4, coef_, perm_);
    for (int j = 0; j < 4; ++j) in_range = in_range && std::isfinite(coef_[j]) && std::isfinite(perm_[j]);
    usable_ = in_range;
}

double insphere(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e,
                PredicateStage* stage) {
    return insphere_impl<true>(a, b, c, d, e, stage);
}

double incircle(const Point2& a, const Point2& b, const Point2& c, const Point2& d, PredicateStage* stage) {
    return incircle_impl<true>(a, b, c, d, stage);
}

bool in_sphere(const Point3& point, const Point3& center, double r) {
    const Point3 pa{center.x + r, center.y, center.z};
    const Point3 pb{center.x - r, center.y, center.z};
    const Point3 pc{center.x, center.y + r, center.z};
    const Point3 pd{center.x, center.y, center.z + r};
    return insphere_impl<false>(pa, pb, pc, pd, point, nullptr) > 0.0;
}

bool in_circle(const Point2& point, const Point2& center, double r) {
    const Point2 pa{center.x + r, center.y};
    const Point2 pb{center.x, center.y + r};
    const Point2 pc{center.x - r, center.y};
    return incircle_impl<false>(pa, pb, pc, point, nullptr) > 0.0;
}

}  // namespace zentrel
