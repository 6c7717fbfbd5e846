#pragma once

#include <cstddef>

namespace zentrel {

// Walks items 0 .. len() of a container of variable-length lists, reading each through its
// accessor `Item` (a member function taking the item's index).
template <class Container, auto Item>
class ItemIterator {
public:
    ItemIterator(const Container* c, std::size_t i) : c_(c), i_(i) {}
    auto operator*() const { return (c_->*Item)(i_); }
    ItemIterator& operator++() {
        ++i_;
        return *this;
    }
    bool operator==(const ItemIterator& o) const { return i_ == o.i_; }

private:
    const Container* c_;
    std::size_t i_;
};

}  // namespace zentrel
