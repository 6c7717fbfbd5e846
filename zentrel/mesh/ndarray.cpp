#include "zentrel/mesh/ndarray.hpp"

#include "zentrel/mesh/block_cache.hpp"
#include "zentrel/mesh/page_hint.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zentrel {

std::size_t checked_size(const Shape& shape) {
    std::size_t n = 1;
    for (std::size_t e : shape) {
        if (e != 0 && n > SIZE_MAX / e) throw Error("array shape " + shape_to_string(shape) + " is too large");
        n *= e;
    }
    return n;
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on the C library maps every block afresh, whatever it was given back before.
constexpr std::size_t kAlwaysMapped = std::size_t{32} << 20;

}  // namespace

void* allocate_array_bytes(std::size_t bytes) {
    // A recycled block's pages are already mapped (and advised).
    if (void* cached = take_cached_block(bytes)) return cached;
    void* p = nullptr;
    if (bytes >= kAlwaysMapped) {
        // Whole huge pages from the first byte to the last: an unaligned block would fault its
        // partial pages at either end 4 KiB at a time, about a thousand faults per array.
        if (bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();  // no size wraps round
        const std::size_t whole = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        p = std::aligned_alloc(kHugePage, whole);
        bytes = whole;
    } else {
        // Smaller blocks often come back from the C library's heap with their pages still
        // mapped, which beats fresh aligned pages.
        p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    advise_huge_pages(p, bytes);
    return p;
}

void* allocate_zeroed_array_bytes(std::size_t bytes) {
    if (void* cached = take_cached_block(bytes)) {
        std::memset(cached, 0, bytes);
        return cached;
    }
    // calloc skips the clearing of memory it maps afresh.
    void* p = std::calloc(1, bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    advise_huge_pages(p, bytes);
    return p;
}

void ArrayBytesDeleter::operator()(void* p) const noexcept { free_or_cache_block(p); }

std::string shape_to_string(const Shape& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

}  // namespace zentrel
