/*
 * Computes broadcast shapes and strides, and defines the four field operators by handing their
 * arithmetic to map_zip, which checks type sets and broadcasts each pair of arrays.
 */
#include "zentrel/mesh/field_arith.hpp"

#include <algorithm>

#include "zentrel/mesh/error.hpp"

namespace zentrel {

Broadcast Broadcast::of(const Shape& a, const Shape& b) {
    const std::size_t n = std::max(a.size(), b.size());
    Broadcast bc;
    bc.shape.assign(n, 0);
    bc.stride_a.assign(n, 0);
    bc.stride_b.assign(n, 0);
    std::size_t sa = 1, sb = 1;
    for (std::size_t k = 0; k < n; ++k) {
        // k counts from the last axis.
        const std::size_t axis = n - 1 - k;
        // An axis missing from the shorter shape counts as length 1.
        const std::size_t ea = k < a.size() ? a[a.size() - 1 - k] : 1;
        const std::size_t eb = k < b.size() ? b[b.size() - 1 - k] : 1;
        if (ea != eb && ea != 1 && eb != 1)
            throw Error("operands could not be broadcast together with shapes " + shape_to_string(a) + " and " +
                        shape_to_string(b));
        bc.shape[axis] = ea == 1 ? eb : ea;
        // A stretched operand gets stride 0, while sa and sb multiply up its own extents into
        // row-major strides. Example: a [3, 1] and b [4] give shape [3, 4], stride_a [1, 0] and
        // stride_b [0, 1].
        bc.stride_a[axis] = ea == 1 ? 0 : sa;
        bc.stride_b[axis] = eb == 1 ? 0 : sb;
        sa *= ea;
        sb *= eb;
    }
    return bc;
}

Shape broadcast_shapes(const Shape& a, const Shape& b) { return Broadcast::of(a, b).shape; }

std::vector<std::size_t> broadcast_strides(const Shape& from, const Shape& to) {
    // Only the strides of the first operand are kept.
    return Broadcast::of(from, to).stride_a;
}

FieldBase operator+(const FieldBase& a, const FieldBase& b) {
    return map_zip(a, b, [](double x, double y) { return x + y; });
}
FieldBase operator-(const FieldBase& a, const FieldBase& b) {
    return map_zip(a, b, [](double x, double y) { return x - y; });
}
FieldBase operator*(const FieldBase& a, const FieldBase& b) {
    return map_zip(a, b, [](double x, double y) { return x * y; });
}
FieldBase operator/(const FieldBase& a, const FieldBase& b) {
    return map_zip(a, b, [](double x, double y) { return x / y; });
}

}  // namespace zentrel
