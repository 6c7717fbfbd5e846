#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zentrel::io {

// Bytes arriving in pieces of any length (a decompressed block may end inside a value), handed
// on as whole values of `size` bytes: take(pointer, count) receives each run of whole values.
class WholeValues {
public:
    explicit WholeValues(std::size_t size) : size_(size) {}

    template <class Take>
    void put(const unsigned char* p, std::size_t len, Take&& take) {
        if (carried_) {
            std::size_t k = std::min(size_ - carried_, len);
            std::memcpy(carry_ + carried_, p, k);
            carried_ += k;
            p += k;
            len -= k;
            if (carried_ < size_) return;
            take(static_cast<const unsigned char*>(carry_), std::size_t{1});
            carried_ = 0;
        }
        std::size_t whole = len / size_;
        if (whole) take(p, whole);
        carried_ = len - whole * size_;
        if (carried_) std::memcpy(carry_, p + whole * size_, carried_);
    }

private:
    std::size_t size_;
    unsigned char carry_[8] = {};
    std::size_t carried_ = 0;
};

}  // namespace zentrel::io
