#pragma once

#include <cmath>

#include "zentrel/element_traits/geometry.hpp"

namespace zentrel {

// Strictly inside the sphere (circle) through points built from `center` and `r`, decided by the
// exact sign of the insphere (incircle) determinant. `r` is a radius, used unchanged: neither
// squared nor square-rooted. A point on the sphere, any NaN, or r = 0 gives false. A negative
// r in 3D flips the orientation of the built points, and so the answer; in 2D it does not.
bool in_sphere(const Point3& point, const Point3& center, double r);
bool in_circle(const Point2& point, const Point2& center, double r);

// in_sphere (in_circle) for one centre and radius and many points. A plain floating-point value
// of the determinant, linear in the point once the built points are fixed, decides every point
// whose value exceeds a proven bound on its rounding error; only the others, near the sphere,
// go to the adaptive predicate. The answers are in_sphere's (in_circle's), bit for bit.
class SphereTest {
public:
    SphereTest(const Point3& center, double r);
    bool inside(const Point3& p) const {
        const int s = pretest(p);
        return s != 0 ? s > 0 : in_sphere(p, center_, r_);
    }
    // 1 inside, -1 outside, 0 when the bound does not decide (then in_sphere does).
    int pretest(const Point3& p) const {
        const double lift = p.x * p.x + p.y * p.y + p.z * p.z;
        const double v = ((coef_[0] * p.x + coef_[1] * p.y) + (coef_[2] * p.z + coef_[3] * lift)) + coef_[4];
        const double bound =
            ((perm_[0] * std::fabs(p.x) + perm_[1] * std::fabs(p.y)) + (perm_[2] * std::fabs(p.z) + perm_[3] * lift)) +
            perm_[4];
        const double margin = kRelative * bound + kAbsolute;
        // Every comparison with a NaN fails, so NaN and infinite input decide nothing.
        if (!usable_ || !(std::fabs(p.x) <= kMaxCoordinate) || !(std::fabs(p.y) <= kMaxCoordinate) ||
            !(std::fabs(p.z) <= kMaxCoordinate) || !(bound >= kMinBound))
            return 0;
        if (v > margin) return 1;
        if (-v > margin) return -1;
        return 0;
    }

    static constexpr double kRelative = 32.0 * 0x1p-53 * 1.001;
    // Coordinates up to kMaxCoordinate keep every intermediate value far from overflow, and an
    // error from a product that underflows, however the later products grow it, far below
    // kAbsolute; beyond, the predicate decides.
    static constexpr double kMaxCoordinate = 0x1p+40;
    static constexpr double kAbsolute = 0x1p-700;
    static constexpr double kMinBound = 0x1p-600;

private:
    Point3 center_;
    double r_;
    double coef_[5];  // of x, y, z, x²+y²+z², 1
    double perm_[5];  // the same expressions over absolute values, additions only
    bool usable_;
};

class CircleTest {
public:
    CircleTest(const Point2& center, double r);
    bool inside(const Point2& p) const {
        const int s = pretest(p);
        return s != 0 ? s > 0 : in_circle(p, center_, r_);
    }
    int pretest(const Point2& p) const {
        const double lift = p.x * p.x + p.y * p.y;
        const double v = (coef_[0] * p.x + coef_[1] * p.y) + (coef_[2] * lift + coef_[3]);
        const double bound = (perm_[0] * std::fabs(p.x) + perm_[1] * std::fabs(p.y)) + (perm_[2] * lift + perm_[3]);
        const double margin = SphereTest::kRelative * bound + SphereTest::kAbsolute;
        if (!usable_ || !(std::fabs(p.x) <= SphereTest::kMaxCoordinate) ||
            !(std::fabs(p.y) <= SphereTest::kMaxCoordinate) || !(bound >= SphereTest::kMinBound))
            return 0;
        if (v > margin) return 1;
        if (-v > margin) return -1;
        return 0;
    }

private:
    Point2 center_;
    double r_;
    double coef_[4];  // of x, y, x²+y², 1
    double perm_[4];
    bool usable_;
};

// Which step of the adaptive evaluation decided a determinant's sign.
enum class PredicateStage {
    Filter,     // plain floating-point value against its static error bound
    Rounded,    // exact determinant of the rounded differences (second bound, or exact differences)
    Corrected,  // first-order correction for the rounding of the differences
    Exact,      // exact expansion arithmetic on the input coordinates
};

// Determinants whose sign is exact: positive when `e` (`d`) is inside the sphere (circle) through
// the other points, given that a, b, c, d are positively oriented (a, b, c counterclockwise);
// negative outside, zero on it. Only the sign is meaningful. `stage`, when given, receives the
// step that decided it.
double insphere(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e,
                PredicateStage* stage = nullptr);
double incircle(const Point2& a, const Point2& b, const Point2& c, const Point2& d, PredicateStage* stage = nullptr);

}  // namespace zentrel
