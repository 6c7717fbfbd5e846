#pragma once

#include <cstddef>

namespace zentrel {

// Large array blocks freed by one operation, kept for the next one instead of being returned to
// the system. A fresh block costs the kernel a zeroing pass over its pages at first touch, on the
// touching thread and at memory bandwidth: for an operation that gathers scattered rows into new
// arrays (a selection, an extraction) that pass is a quarter of its time and does not get faster
// with more threads. Operations repeat their sizes (the same mesh, the same steps), so blocks
// are taken by size. The cache holds at most `block_cache_limit()` bytes: none unless the
// ZENTRA_BLOCK_CACHE_BYTES environment variable (read once) or set_block_cache_limit asks for
// more. What it holds counts in the process's resident memory until reused or released.

// Blocks of at least this many bytes are cached; smaller ones are left to malloc.
inline constexpr std::size_t kCachedBlockMin = std::size_t{4} << 20;

// A cached block of at least `bytes` (and not much more), or nullptr.
void* take_cached_block(std::size_t bytes);

// Frees a block obtained from malloc (directly or through take_cached_block), keeping it in the
// cache when it is large and there is room.
void free_or_cache_block(void* p) noexcept;

// Frees every cached block.
void release_cached_blocks() noexcept;

std::size_t cached_block_bytes() noexcept;
std::size_t block_cache_limit() noexcept;
void set_block_cache_limit(std::size_t bytes) noexcept;

}  // namespace zentrel
