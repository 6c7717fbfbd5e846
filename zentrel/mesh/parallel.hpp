#pragma once

// The one door to threads in the core. Work is cut into fixed chunks whose bounds depend only on the
// work size and the grain, never on the thread count; a caller that keeps one partial result per chunk
// and combines them in chunk order gets the same bits with 1 thread as with 64.

#include <cstddef>
#include <type_traits>
#include <utility>

namespace zentrel {

// Threads the core may use; at least 1. Defaults to the cores available to the process.
int num_threads();
// Throws `Error` unless n >= 1. Takes effect for the next parallel loop started on any thread.
void set_num_threads(int n);
// Threads a loop started on the calling thread may use: num_threads(), or less under a ThreadLimit.
int thread_budget();

// Caps the threads of loops started on this thread while it lives; for code that runs several parts
// on threads of its own (the "or" selection) and shares the cores out between them.
class ThreadLimit {
public:
    explicit ThreadLimit(int n);
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

private:
    int saved_;
};

// The cores this process may run on (its CPU affinity), at least 1.
int available_cores();

// Fixed split of [0, size) into chunks of `grain` items (the last one shorter).
struct Chunks {
    std::size_t size = 0;
    std::size_t grain = 1;

    Chunks(std::size_t size_, std::size_t grain_) : size(size_), grain(grain_ == 0 ? 1 : grain_) {}
    std::size_t count() const { return (size + grain - 1) / grain; }
    std::size_t begin(std::size_t chunk) const { return chunk * grain; }
    std::size_t end(std::size_t chunk) const {
        std::size_t e = (chunk + 1) * grain;
        return e < size ? e : size;
    }
};

// Non-owning reference to a callable, so that the threading runtime stays in one source file.
class ChunkBody {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ChunkBody>>>
    ChunkBody(F& f) : obj_(static_cast<void*>(&f)), call_([](void* o, std::size_t c) { (*static_cast<F*>(o))(c); }) {}
    void operator()(std::size_t chunk) const { call_(obj_, chunk); }

private:
    void* obj_;
    void (*call_)(void*, std::size_t);
};

// Runs body(c) for every c in [0, count), on up to thread_budget() threads (one thread when count is 1,
// or when called from inside another parallel loop). If bodies throw, the exception of the lowest
// chunk is rethrown after every started chunk has finished, so the error is the one a serial run
// would report; chunks above a failed one may be skipped.
void run_chunks(std::size_t count, ChunkBody body);

// body(begin, end) over the fixed chunks of [0, size).
template <class F>
void parallel_for(std::size_t size, std::size_t grain, F&& body) {
    Chunks chunks(size, grain);
    auto run = [&](std::size_t c) { body(chunks.begin(c), chunks.end(c)); };
    run_chunks(chunks.count(), ChunkBody(run));
}

// body(chunk, begin, end): for loops that keep one partial result per chunk.
template <class F>
void parallel_chunks(const Chunks& chunks, F&& body) {
    auto run = [&](std::size_t c) { body(c, chunks.begin(c), chunks.end(c)); };
    run_chunks(chunks.count(), ChunkBody(run));
}

}  // namespace zentrel
