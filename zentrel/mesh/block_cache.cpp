#include "zentrel/mesh/block_cache.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#define ZENTREL_BLOCK_CACHE 1
#endif

namespace zentrel {

namespace {

#if ZENTREL_BLOCK_CACHE

// Few blocks: an operation allocates a handful of large arrays.
constexpr std::size_t kMaxBlocks = 32;

// Off unless asked for: memory kept between operations stays resident, and on some machines
// that slows the rest of the process (file writes to tmpfs took three times as long beside it).
std::size_t default_limit() {
    if (const char* env = std::getenv("ZENTRA_BLOCK_CACHE_BYTES")) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(env, &end, 10);
        if (end != env && *end == '\0') return static_cast<std::size_t>(v);
    }
    return 0;
}

// Blocks dropped under the lock are freed after it.
struct Evicted {
    std::array<void*, kMaxBlocks + 1> p{};
    std::size_t n = 0;
    ~Evicted() {
        for (std::size_t i = 0; i < n; ++i) std::free(p[i]);
    }
};

struct Cache {
    struct Block {
        void* p;
        std::size_t bytes;
    };
    std::mutex lock;
    std::vector<Block> blocks;  // oldest first
    std::size_t total = 0;
    std::size_t limit = default_limit();

    Cache() { blocks.reserve(kMaxBlocks); }

    // Under the lock: drops the oldest blocks while the cache, with `adding` more bytes in one
    // more block, would hold more than the limit or than kMaxBlocks blocks (adding 0: no block).
    void drop_oldest(std::size_t adding, Evicted& evicted) {
        const std::size_t room = adding ? kMaxBlocks - 1 : kMaxBlocks;
        std::size_t drop = 0;
        while (drop < blocks.size() && (total + adding > limit || blocks.size() - drop > room)) {
            total -= blocks[drop].bytes;
            evicted.p[evicted.n++] = blocks[drop].p;
            ++drop;
        }
        blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(drop));
    }

    std::size_t read(const std::size_t Cache::*member) {
        std::lock_guard<std::mutex> guard(lock);
        return this->*member;
    }
};

// Never destroyed: arrays freed by other static destructors may still come back at exit.
Cache& cache() {
    static Cache* c = [] {
        auto* made = new Cache;
        // A fork while another thread holds the lock would leave it locked for good in the child.
        pthread_atfork([] { cache().lock.lock(); }, [] { cache().lock.unlock(); }, [] { cache().lock.unlock(); });
        return made;
    }();
    return *c;
}

#endif

}  // namespace

void* take_cached_block([[maybe_unused]] std::size_t bytes) {
#if ZENTREL_BLOCK_CACHE
    if (bytes < kCachedBlockMin) return nullptr;
    Cache& c = cache();
    std::lock_guard<std::mutex> guard(c.lock);
    // The smallest block that fits, wasting at most an eighth of the request.
    const std::size_t most = bytes + bytes / 8;
    auto best = c.blocks.end();
    for (auto it = c.blocks.begin(); it != c.blocks.end(); ++it)
        if (it->bytes >= bytes && it->bytes <= most && (best == c.blocks.end() || it->bytes < best->bytes)) best = it;
    if (best == c.blocks.end()) return nullptr;
    void* p = best->p;
    c.total -= best->bytes;
    c.blocks.erase(best);
    return p;
#else
    return nullptr;
#endif
}

void free_or_cache_block(void* p) noexcept {
    if (!p) return;
#if ZENTREL_BLOCK_CACHE
    const std::size_t bytes = malloc_usable_size(p);
    if (bytes >= kCachedBlockMin) {
        Cache& c = cache();
        Evicted evicted;
        std::lock_guard<std::mutex> guard(c.lock);
        if (bytes <= c.limit) {
            c.drop_oldest(bytes, evicted);
            c.blocks.push_back({p, bytes});
            c.total += bytes;
            return;
        }
    }
#endif
    std::free(p);
}

void release_cached_blocks() noexcept {
#if ZENTREL_BLOCK_CACHE
    Cache& c = cache();
    Evicted evicted;
    std::lock_guard<std::mutex> guard(c.lock);
    for (const auto& b : c.blocks) evicted.p[evicted.n++] = b.p;
    c.blocks.clear();
    c.total = 0;
#endif
}

#if ZENTREL_BLOCK_CACHE
std::size_t cached_block_bytes() noexcept { return cache().read(&Cache::total); }
std::size_t block_cache_limit() noexcept { return cache().read(&Cache::limit); }
#else
std::size_t cached_block_bytes() noexcept { return 0; }
std::size_t block_cache_limit() noexcept { return 0; }
#endif

void set_block_cache_limit([[maybe_unused]] std::size_t bytes) noexcept {
#if ZENTREL_BLOCK_CACHE
    Cache& c = cache();
    Evicted evicted;
    std::lock_guard<std::mutex> guard(c.lock);
    c.limit = bytes;
    c.drop_oldest(0, evicted);
#endif
}

}  // namespace zentrel
