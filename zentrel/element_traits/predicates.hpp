#pragma once

#include "zentrel/element_traits/geometry.hpp"

namespace zentrel {

// Strictly inside the sphere (circle) through points built from `center` and `r`, decided by the
// exact sign of the insphere (incircle) determinant. `r` is a radius, used unchanged: neither
// squared nor square-rooted. A point on the sphere, any NaN, or r = 0 gives false. A negative
// r in 3D flips the orientation of the built points, and so the answer; in 2D it does not.
bool in_sphere(const Point3& point, const Point3& center, double r);
bool in_circle(const Point2& point, const Point2& center, double r);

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
