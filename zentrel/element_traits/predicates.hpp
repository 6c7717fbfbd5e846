#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <tuple>

#include "zentrel/element_traits/geometry.hpp"

namespace zentrel {

// Strictly inside the sphere (circle) through points built from `center` and `r`, decided by the
// exact sign of the insphere (incircle) determinant. `r` is a radius, used unchanged: neither
// squared nor square-rooted. A point on the sphere, any NaN, or r = 0 gives false. A negative
// r in 3D flips the orientation of the built points, and so the answer; in 2D it does not.
bool in_sphere(const Point3& point, const Point3& center, double r);
bool in_circle(const Point2& point, const Point2& center, double r);

// The coordinates of a point, for code written once for both dimensions.
inline std::array<double, 2> coordinates_of(const Point2& p) { return {p.x, p.y}; }
inline std::array<double, 3> coordinates_of(const Point3& p) { return {p.x, p.y, p.z}; }

// x² + y² (+ z²), added in this order.
template <std::size_t D>
double squared_norm(const std::array<double, D>& x) {
    double s = x[0] * x[0];
    for (std::size_t j = 1; j < D; ++j) s += x[j] * x[j];
    return s;
}

// in_sphere (in_circle) for one centre and radius and many points: BallTest<Point3> is
// SphereTest, BallTest<Point2> CircleTest. A plain floating-point value of the determinant,
// linear in the point once the built points are fixed, decides every point whose value exceeds a
// proven bound on its rounding error; only the others, near the sphere, go to the adaptive
// predicate. The answers are in_sphere's (in_circle's), bit for bit.
template <class P>
class BallTest {
public:
    static constexpr std::size_t kDim = std::tuple_size_v<decltype(coordinates_of(P{}))>;

    BallTest(const P& center, double r);
    bool inside(const P& p) const {
        const int s = pretest(p);
        if (s != 0) return s > 0;
        if constexpr (kDim == 3)
            return in_sphere(p, center_, r_);
        else
            return in_circle(p, center_, r_);
    }
    // 1 inside, -1 outside, 0 when the bound does not decide (then in_sphere does).
    int pretest(const P& p) const {
        const std::array<double, kDim> x = coordinates_of(p);
        const double lift = squared_norm(x);
        double terms[kDim + 2], bounds[kDim + 2];
        for (std::size_t j = 0; j < kDim; ++j) {
            terms[j] = coef_[j] * x[j];
            bounds[j] = perm_[j] * std::fabs(x[j]);
        }
        terms[kDim] = coef_[kDim] * lift;
        bounds[kDim] = perm_[kDim] * lift;
        terms[kDim + 1] = coef_[kDim + 1];
        bounds[kDim + 1] = perm_[kDim + 1];
        const double v = sum_in_pairs(terms);
        const double bound = sum_in_pairs(bounds);
        const double margin = kRelative * bound + kAbsolute;
        // Every comparison with a NaN fails, so NaN and infinite input decide nothing.
        if (!usable_ || !(bound >= kMinBound)) return 0;
        for (double c : x)
            if (!(std::fabs(c) <= kMaxCoordinate)) return 0;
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
    // (a + b) + (c + d), then + e: the order the rounding count behind kRelative assumes.
    template <std::size_t N>
    static double sum_in_pairs(const double (&t)[N]) {
        const double four = (t[0] + t[1]) + (t[2] + t[3]);
        if constexpr (N == 5)
            return four + t[4];
        else
            return four;
    }

    P center_;
    double r_;
    double coef_[kDim + 2];  // of x, y, (z,) the lift, 1
    double perm_[kDim + 2];  // the same expressions over absolute values, additions only
    bool usable_;
};

extern template class BallTest<Point3>;
extern template class BallTest<Point2>;
using SphereTest = BallTest<Point3>;
using CircleTest = BallTest<Point2>;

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
