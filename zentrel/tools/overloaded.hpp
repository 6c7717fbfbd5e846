#pragma once

namespace zentrel {

// One visitor out of several lambdas, for std::visit over the expression trees' variants.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without aggregate deduction for class templates.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zentrel
