#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zentrel {

// dst[k] = row positions[k] of a row-major array of rows of w values; positions already checked
// against its length. One thread: callers split large gathers themselves.
template <class T>
void gather_rows_into(const T* src, std::size_t w, std::span<const std::uint64_t> positions, T* dst);

}  // namespace zentrel
