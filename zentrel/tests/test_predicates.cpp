#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "zentrel/element_traits/predicates.hpp"

using namespace zentrel;
using Rational = boost::multiprecision::cpp_rational;

namespace {

int sign(const Rational& r) { return r > 0 ? 1 : (r < 0 ? -1 : 0); }
int sign(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

// Reference determinants in exact rational arithmetic on the same doubles (a double converts to
// a rational exactly), by cofactor expansion of the lifted rows of the differences.
Rational det3(const Rational m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

int exact_incircle(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
    Rational m[3][3];
    const Point2* p[3] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        Rational x = Rational(p[i]->x) - Rational(d.x), y = Rational(p[i]->y) - Rational(d.y);
        m[i][0] = x;
        m[i][1] = y;
        m[i][2] = x * x + y * y;
    }
    return sign(det3(m));
}

int exact_insphere(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e) {
    Rational m[4][4];
    const Point3* p[4] = {&a, &b, &c, &d};
    for (int i = 0; i < 4; ++i) {
        Rational x = Rational(p[i]->x) - Rational(e.x), y = Rational(p[i]->y) - Rational(e.y),
                 z = Rational(p[i]->z) - Rational(e.z);
        m[i][0] = x;
        m[i][1] = y;
        m[i][2] = z;
        m[i][3] = x * x + y * y + z * z;
    }
    Rational det = 0;
    for (int i = 0; i < 4; ++i) {
        Rational minor[3][3];
        for (int r = 0, rr = 0; r < 4; ++r) {
            if (r == i) continue;
            for (int k = 0; k < 3; ++k) minor[rr][k] = m[r][k];
            ++rr;
        }
        Rational term = m[i][3] * det3(minor);
        det += (i % 2 == 0) ? -term : term;
    }
    return sign(det);
}

// The points the predicates build from a centre and a radius, with the same roundings.
bool exact_in_sphere(const Point3& p, const Point3& c, double r) {
    return exact_insphere({c.x + r, c.y, c.z}, {c.x - r, c.y, c.z}, {c.x, c.y + r, c.z}, {c.x, c.y, c.z + r}, p) > 0;
}
bool exact_in_circle(const Point2& p, const Point2& c, double r) {
    return exact_incircle({c.x + r, c.y}, {c.x, c.y + r}, {c.x - r, c.y}, p) > 0;
}

// The plain floating-point formula, which the robust predicates must beat near the boundary.
double naive_incircle(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
    double adx = a.x - d.x, ady = a.y - d.y, bdx = b.x - d.x, bdy = b.y - d.y, cdx = c.x - d.x, cdy = c.y - d.y;
    return (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) + (bdx * bdx + bdy * bdy) * (cdx * ady - adx * cdy) +
           (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
}

// Points on (rounded onto) a circle or sphere, then moved by a few ulps either way.
std::vector<Point2> near_circle(const Point2& c, double r, int count, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> angle(0.0, 2 * M_PI);
    std::uniform_int_distribution<int> ulps(-3, 3);
    std::vector<Point2> out;
    for (int i = 0; i < count; ++i) {
        double t = angle(rng);
        Point2 p{c.x + r * std::cos(t), c.y + r * std::sin(t)};
        for (int k = ulps(rng); k != 0; k += k > 0 ? -1 : 1) p.x = std::nextafter(p.x, k > 0 ? INFINITY : -INFINITY);
        out.push_back(p);
    }
    return out;
}

std::vector<Point3> near_sphere(const Point3& c, double r, int count, std::mt19937_64& rng) {
    std::normal_distribution<double> g;
    std::uniform_int_distribution<int> ulps(-3, 3);
    std::vector<Point3> out;
    for (int i = 0; i < count; ++i) {
        double x = g(rng), y = g(rng), z = g(rng), n = std::sqrt(x * x + y * y + z * z);
        Point3 p{c.x + r * x / n, c.y + r * y / n, c.z + r * z / n};
        for (int k = ulps(rng); k != 0; k += k > 0 ? -1 : 1) p.z = std::nextafter(p.z, k > 0 ? INFINITY : -INFINITY);
        out.push_back(p);
    }
    return out;
}

}  // namespace

struct SphereCase {
    Point3 p, c;
    double r;
    bool inside;
};

TEST(Predicates, InSphereCases) {
    const std::vector<SphereCase> cases = {
        {{0.5, 0, 0}, {0, 0, 0}, 1, true},
        {{1.5, 0, 0}, {0, 0, 0}, 1, false},
        {{1, 0, 0}, {0, 0, 0}, 1, false},  // on the sphere
        {{0, 0, 0.99}, {0, 0, 0}, 1, true},
        {{0, 0, -1}, {0, 0, 0}, 1, false},  // on the sphere, not one of the built points
        {{2.1, 0, 0}, {0, 0, 0}, 4, true},  // r is a radius, not its square
        {{0, 0, 0}, {0, 0, 0}, 0, false},   // r = 0: not even the centre
        {{1, 1, 1}, {1, 1, 1}, 0, false},
        {{1.5, 0, 0}, {0, 0, 0}, -1, true},  // a negative radius flips the built points' orientation
        {{0.5, 0, 0}, {0, 0, 0}, -1, false},
        {{10.5, -3, 7.25}, {10, -3, 7}, 1, true},
        {{1e200, 0, 0}, {0, 0, 0}, 2e200, true},  // would overflow the plain formula
        {{3e200, 0, 0}, {0, 0, 0}, 2e200, false},
        {{1e-200, 0, 0}, {0, 0, 0}, 2e-200, true},  // would underflow it
        {{3e-200, 0, 0}, {0, 0, 0}, 2e-200, false},
        {{NAN, 0, 0}, {0, 0, 0}, 1, false},
        {{0, 0, 0}, {0, NAN, 0}, 1, false},
        {{0, 0, 0}, {0, 0, 0}, NAN, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.p.x << "," << k.p.y << "," << k.p.z << " r=" << k.r);
        EXPECT_EQ(in_sphere(k.p, k.c, k.r), k.inside);
        if (std::isfinite(k.p.x + k.p.y + k.p.z + k.c.x + k.c.y + k.c.z + k.r)) {
            EXPECT_EQ(exact_in_sphere(k.p, k.c, k.r), k.inside);
        }
    }
}

struct CircleCase {
    Point2 p, c;
    double r;
    bool inside;
};

TEST(Predicates, InCircleCases) {
    const std::vector<CircleCase> cases = {
        {{0.5, 0}, {0, 0}, 1, true},   {{1.5, 0}, {0, 0}, 1, false},      {{1, 0}, {0, 0}, 1, false},
        {{0, -1}, {0, 0}, 1, false},   {{0, 0.99}, {0, 0}, 1, true},      {{3, 0}, {0, 0}, 4, true},
        {{0, 0}, {0, 0}, 0, false},    {{0.5, 0}, {0, 0}, -1, true},  // the built points stay counterclockwise
        {{1.5, 0}, {0, 0}, -1, false}, {{1e250, 0}, {0, 0}, 2e250, true}, {{3e-250, 0}, {0, 0}, 2e-250, false},
        {{NAN, 0}, {0, 0}, 1, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.p.x << "," << k.p.y << " r=" << k.r);
        EXPECT_EQ(in_circle(k.p, k.c, k.r), k.inside);
        if (std::isfinite(k.p.x + k.p.y + k.c.x + k.c.y + k.r)) {
            EXPECT_EQ(exact_in_circle(k.p, k.c, k.r), k.inside);
        }
    }
}

// Points within a few ulps of the circle, around centres and radii that are not exactly
// representable, against the exact sign. The plain formula is wrong for some of them.
TEST(Predicates, InCircleMatchesExactNearBoundary) {
    std::mt19937_64 rng(7);
    int naive_wrong = 0, total = 0;
    std::set<PredicateStage> stages;
    for (auto [c, r] : {std::pair{Point2{0.1, 0.3}, 0.7}, {Point2{1e3 / 3, -2e3 / 7}, 1.0 / 3}, {Point2{0, 0}, 1.0}}) {
        const Point2 pa{c.x + r, c.y}, pb{c.x, c.y + r}, pc{c.x - r, c.y};
        for (const Point2& p : near_circle(c, r, 400, rng)) {
            int want = exact_incircle(pa, pb, pc, p);
            PredicateStage st;
            ASSERT_EQ(sign(incircle(pa, pb, pc, p, &st)), want) << p.x << " " << p.y;
            ASSERT_EQ(in_circle(p, c, r), want > 0);
            stages.insert(st);
            naive_wrong += sign(naive_incircle(pa, pb, pc, p)) != want;
            ++total;
        }
    }
    EXPECT_GT(naive_wrong, 0) << "the fixture no longer exercises rounding";
    EXPECT_TRUE(stages.count(PredicateStage::Corrected));
}

TEST(Predicates, InSphereMatchesExactNearBoundary) {
    std::mt19937_64 rng(11);
    std::set<PredicateStage> stages;
    for (auto [c, r] :
         {std::pair{Point3{0.1, 0.2, 0.3}, 0.7}, {Point3{1e3 / 3, -5.5, 2e3 / 7}, 1.0 / 3}, {Point3{0, 0, 0}, 1.0}}) {
        const Point3 pa{c.x + r, c.y, c.z}, pb{c.x - r, c.y, c.z}, pc{c.x, c.y + r, c.z}, pd{c.x, c.y, c.z + r};
        for (const Point3& p : near_sphere(c, r, 1000, rng)) {
            int want = exact_insphere(pa, pb, pc, pd, p);
            PredicateStage st;
            ASSERT_EQ(sign(insphere(pa, pb, pc, pd, p, &st)), want) << p.x << " " << p.y << " " << p.z;
            ASSERT_EQ(in_sphere(p, c, r), want > 0);
            stages.insert(st);
        }
    }
    EXPECT_TRUE(stages.count(PredicateStage::Corrected));
}

// Nearly co-circular and co-spherical point sets in general position (not built from a centre),
// including exactly co-circular lattice points and their tiny perturbations.
TEST(Predicates, DeterminantsMatchExactOnDegenerateSets) {
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<int> small(-4, 4), ulps(-2, 2);
    std::set<PredicateStage> stages2, stages3;
    auto nudge = [&](double v) {
        for (int k = ulps(rng); k != 0; k += k > 0 ? -1 : 1) v = std::nextafter(v, k > 0 ? INFINITY : -INFINITY);
        return v;
    };
    for (int it = 0; it < 600; ++it) {
        // (3,4), (5,0), (0,5), (-4,3)... all on the circle of radius 5, scaled by an inexact factor.
        static const Point2 ring[] = {{3, 4}, {5, 0}, {0, 5}, {-4, 3}, {-3, -4}, {4, -3}, {-5, 0}, {0, -5}};
        const double s = 0.1 * (1 + it % 7), ox = 0.3 * small(rng), oy = 0.7 * small(rng);
        Point2 q[4];
        for (int i = 0; i < 4; ++i) {
            const Point2& v = ring[(it + 3 * i) % 8];
            q[i] = {nudge(ox + s * v.x), nudge(oy + s * v.y)};
        }
        PredicateStage st;
        ASSERT_EQ(sign(incircle(q[0], q[1], q[2], q[3], &st)), exact_incircle(q[0], q[1], q[2], q[3])) << it;
        stages2.insert(st);

        // (1,2,2), (2,1,2), ... on the sphere of radius 3.
        static const Point3 ball[] = {{1, 2, 2}, {2, 1, -2},   {-2, 2, 1}, {2, -2, 1},
                                      {0, 0, 3}, {-1, -2, -2}, {3, 0, 0}};
        Point3 b[5];
        for (int i = 0; i < 5; ++i) {
            const Point3& v = ball[(it + 2 * i) % 7];
            b[i] = {nudge(ox + s * v.x), nudge(oy + s * v.y), nudge(0.9 + s * v.z)};
        }
        ASSERT_EQ(sign(insphere(b[0], b[1], b[2], b[3], b[4], &st)), exact_insphere(b[0], b[1], b[2], b[3], b[4]))
            << it;
        stages3.insert(st);
    }
    // The later steps decided some of these.
    EXPECT_TRUE(stages2.count(PredicateStage::Rounded) && stages2.count(PredicateStage::Corrected));
    EXPECT_TRUE(stages3.count(PredicateStage::Rounded) && stages3.count(PredicateStage::Corrected));
}

TEST(Predicates, ScaledInputsKeepTheirSign) {
    // Power-of-two scalings of a near-boundary configuration decide as the unscaled one does,
    // far beyond the range where the plain formula overflows or underflows.
    std::mt19937_64 rng(5);
    const Point3 c{0.1, 0.2, 0.3};
    const double r = 0.7;
    for (const Point3& p : near_sphere(c, r, 40, rng)) {
        bool want = exact_in_sphere(p, c, r);
        for (int e : {-900, -400, 400, 900}) {
            auto s = [e](double v) { return std::ldexp(v, e); };
            EXPECT_EQ(in_sphere({s(p.x), s(p.y), s(p.z)}, {s(c.x), s(c.y), s(c.z)}, s(r)), want) << e;
        }
    }
}

// The pre-test of SphereTest/CircleTest decides only where its bound proves the exact sign:
// points at every distance from the surface, from a few ulps to far away, around centres near
// and far from the origin, negative and tiny radii and scaled configurations.
TEST(Predicates, PreTestNeverContradictsTheExactSign) {
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int decided = 0, total = 0;
    const double offsets[] = {0.0, 1e-15, 1e-13, 1e-9, 1e-4, 0.1, 2.0};
    for (auto [c, r] : {std::pair{Point3{0.1, 0.2, 0.3}, 0.7},
                        {Point3{1e3 / 3, -5.5, 2e3 / 7}, 1.0 / 3},
                        {Point3{0.5, 0.5, 0.5}, 0.3},
                        {Point3{0, 0, 0}, -1.0},
                        {Point3{1e6, 1e6, -1e6}, 1e-3},
                        {Point3{std::ldexp(0.3, -700), 0, 0}, std::ldexp(0.7, -700)}}) {
        const SphereTest test(c, r);
        const Point3 pa{c.x + r, c.y, c.z}, pb{c.x - r, c.y, c.z}, pc{c.x, c.y + r, c.z}, pd{c.x, c.y, c.z + r};
        for (const Point3& on : near_sphere(c, std::fabs(r), 150, rng))
            for (double off : offsets) {
                const double k = 1.0 + off * unit(rng);
                const Point3 p{c.x + (on.x - c.x) * k, c.y + (on.y - c.y) * k, c.z + (on.z - c.z) * k};
                const int want = exact_insphere(pa, pb, pc, pd, p);
                const int got = test.pretest(p);
                if (got != 0) {
                    ASSERT_EQ(got, want) << p.x << " " << p.y << " " << p.z << " r " << r;
                }
                ASSERT_EQ(test.inside(p), in_sphere(p, c, r));
                decided += got != 0;
                ++total;
            }
    }
    // Far from the origin compared with the radius, or at scales where the bound underflows,
    // the pre-test rightly gives way; elsewhere it decides every point off the surface.
    EXPECT_GT(decided, total / 4) << "the pre-test should decide points away from the surface";
    for (auto [c, r] : {std::pair{Point2{0.1, 0.3}, 0.7},
                        {Point2{1e3 / 3, -2e3 / 7}, 1.0 / 3},
                        {Point2{0, 0}, -1.0},
                        {Point2{-4e5, 3e5}, 1e-2}}) {
        const CircleTest test(c, r);
        const Point2 pa{c.x + r, c.y}, pb{c.x, c.y + r}, pc{c.x - r, c.y};
        for (const Point2& on : near_circle(c, std::fabs(r), 150, rng))
            for (double off : offsets) {
                const double k = 1.0 + off * unit(rng);
                const Point2 p{c.x + (on.x - c.x) * k, c.y + (on.y - c.y) * k};
                const int want = exact_incircle(pa, pb, pc, p);
                const int got = test.pretest(p);
                if (got != 0) {
                    ASSERT_EQ(got, want) << p.x << " " << p.y << " r " << r;
                }
                ASSERT_EQ(test.inside(p), in_circle(p, c, r));
            }
    }
}

TEST(Predicates, PreTestLeavesDegenerateInputToThePredicate) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const SphereTest zero({0, 0, 0}, 0.0);
    EXPECT_EQ(zero.pretest({0, 0, 0}), 0);
    EXPECT_FALSE(zero.inside({0, 0, 0}));
    const SphereTest unit({0, 0, 0}, 1.0);
    for (Point3 p : {Point3{nan, 0, 0}, Point3{inf, 0, 0}, Point3{0, -inf, 0}, Point3{1e300, 0, 0}}) {
        EXPECT_EQ(unit.pretest(p), 0);
        EXPECT_EQ(unit.inside(p), in_sphere(p, {0, 0, 0}, 1.0));
    }
    const SphereTest huge({1e300, 0, 0}, 1e300);
    EXPECT_EQ(huge.inside({1e300, 0, 0}), in_sphere({1e300, 0, 0}, {1e300, 0, 0}, 1e300));
    const CircleTest circle({0, 0}, 1.0);
    EXPECT_EQ(circle.pretest({nan, 0}), 0);
    EXPECT_EQ(circle.inside({1, 0}), false);
    EXPECT_EQ(circle.inside({0.5, 0}), true);
}
