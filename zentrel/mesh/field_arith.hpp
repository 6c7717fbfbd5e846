#pragma once

#include <cstddef>
#include <vector>

#include "zentrel/mesh/field.hpp"
#include "zentrel/mesh/ndarray.hpp"

namespace zentrel {

// Two shapes broadcast against each other the NumPy way: aligned on their last axis, missing
// leading axes and length-1 axes stretched. `shape` is the result; the strides (in values,
// 0 along a stretched axis) address each operand's row-major storage per result axis.
struct Broadcast {
    Shape shape;
    std::vector<std::size_t> stride_a;
    std::vector<std::size_t> stride_b;

    // Fails with "operands could not be broadcast together with shapes [..] and [..]".
    static Broadcast of(const Shape& a, const Shape& b);

    // Calls f(offset in a, offset in b) for every value of the result, in row-major order.
    template <class F>
    void for_each(F&& f) const;
};

// Shape of the result of broadcasting a against b; the same failure as Broadcast::of.
Shape broadcast_shapes(const Shape& a, const Shape& b);

// Strides (in values, 0 where stretched) that read an array of shape `from` as one of shape `to`.
// `to` must be a broadcast of `from` (as Broadcast::of produces).
std::vector<std::size_t> broadcast_strides(const Shape& from, const Shape& to);

// A(i...) op B(i...) over the broadcast of the two shapes; one allocation, one pass.
template <class Op>
ArrayF64 broadcast_zip(const ArrayF64& a, const ArrayF64& b, Op op);

// Per element type of `a` (same type set as `b`, else the "not compatible for operation"
// failure): the broadcast combination of the two arrays. Operands are never changed.
FieldBase operator+(const FieldBase& a, const FieldBase& b);
FieldBase operator-(const FieldBase& a, const FieldBase& b);
FieldBase operator*(const FieldBase& a, const FieldBase& b);
FieldBase operator/(const FieldBase& a, const FieldBase& b);

// f(x, y) value by value after the same check and broadcasting as the operators.
template <class F>
FieldBase map_zip(const FieldBase& a, const FieldBase& b, F f);

// f(x) for every value; shapes and types unchanged.
template <class F>
FieldBase mapv(const FieldBase& a, F f);

// ---------------------------------------------------------------------------------------------

template <class F>
void Broadcast::for_each(F&& f) const {
    const std::size_t n = shape.size();
    if (n == 0) {
        f(std::size_t{0}, std::size_t{0});
        return;
    }
    for (std::size_t e : shape)
        if (e == 0) return;
    const std::size_t inner = shape[n - 1];
    const std::size_t sa = stride_a[n - 1];
    const std::size_t sb = stride_b[n - 1];
    std::vector<std::size_t> index(n, 0);
    std::size_t oa = 0, ob = 0;
    for (;;) {
        for (std::size_t j = 0; j < inner; ++j) f(oa + j * sa, ob + j * sb);
        // Next row of the outer axes: carry like an odometer, rewinding the offsets.
        std::size_t axis = n - 1;
        for (;;) {
            if (axis == 0) return;
            --axis;
            ++index[axis];
            oa += stride_a[axis];
            ob += stride_b[axis];
            if (index[axis] < shape[axis]) break;
            oa -= stride_a[axis] * shape[axis];
            ob -= stride_b[axis] * shape[axis];
            index[axis] = 0;
        }
    }
}

template <class Op>
ArrayF64 broadcast_zip(const ArrayF64& a, const ArrayF64& b, Op op) {
    if (a.shape() == b.shape()) {
        ArrayF64 out = ArrayF64::uninit(a.shape());
        const double* x = a.data();
        const double* y = b.data();
        double* z = out.data_mut();
        const std::size_t n = a.size();
        for (std::size_t i = 0; i < n; ++i) z[i] = op(x[i], y[i]);
        return out;
    }
    Broadcast bc = Broadcast::of(a.shape(), b.shape());
    ArrayF64 out = ArrayF64::uninit(bc.shape);
    const double* x = a.data();
    const double* y = b.data();
    double* z = out.data_mut();
    bc.for_each([&](std::size_t i, std::size_t j) { *z++ = op(x[i], y[j]); });
    return out;
}

template <class F>
FieldBase map_zip(const FieldBase& a, const FieldBase& b, F f) {
    a.panic_if_incompatible_with(b);
    FieldBase::Map out;
    auto bi = b.map().begin();
    for (const auto& [t, arr] : a.map()) out.emplace_hint(out.end(), t, broadcast_zip(arr, (bi++)->second, f));
    return FieldBase::new_(std::move(out));
}

template <class F>
FieldBase mapv(const FieldBase& a, F f) {
    FieldBase::Map out;
    for (const auto& [t, arr] : a.map()) {
        ArrayF64 r = ArrayF64::uninit(arr.shape());
        const double* x = arr.data();
        double* z = r.data_mut();
        const std::size_t n = arr.size();
        for (std::size_t i = 0; i < n; ++i) z[i] = f(x[i]);
        out.emplace_hint(out.end(), t, std::move(r));
    }
    return FieldBase::new_(std::move(out));
}

}  // namespace zentrel
