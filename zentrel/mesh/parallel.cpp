#include "zentrel/mesh/parallel.hpp"

#include "zentrel/mesh/error.hpp"

#include <pthread.h>
#include <sched.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace zentrel {

namespace {

int affinity_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? static_cast<int>(hw) : 1;
}

std::atomic<int>& thread_setting() {
    static std::atomic<int> setting{affinity_cores()};
    return setting;
}

// The OpenMP runtime's thread pool does not survive fork(): a child that opens a parallel region after
// its parent did waits forever for workers that do not exist. Such a child runs every loop serially.
std::atomic<bool> pool_started{false};
std::atomic<bool> serial_only{false};

void after_fork_in_child() {
    if (pool_started.load(std::memory_order_relaxed)) serial_only.store(true, std::memory_order_relaxed);
}

thread_local int thread_limit = 0;  // 0: no limit on this thread

[[maybe_unused]] const int fork_guard = pthread_atfork(nullptr, nullptr, after_fork_in_child);

}  // namespace

int available_cores() { return affinity_cores(); }

int num_threads() { return thread_setting().load(std::memory_order_relaxed); }

void set_num_threads(int n) {
    if (n < 1) throw Error("The number of threads must be at least 1, not " + std::to_string(n));
    thread_setting().store(n, std::memory_order_relaxed);
}

int thread_budget() {
    int n = num_threads();
    return thread_limit > 0 && thread_limit < n ? thread_limit : n;
}

ThreadLimit::ThreadLimit(int n) : saved_(thread_limit) { thread_limit = n < 1 ? 1 : n; }

ThreadLimit::~ThreadLimit() { thread_limit = saved_; }

void run_chunks(std::size_t count, ChunkBody body) {
    std::size_t threads = static_cast<std::size_t>(thread_budget());
    if (threads > count) threads = count;
#ifdef _OPENMP
    // A loop inside another parallel loop runs on its caller's thread: the outer loop already
    // occupies the cores.
    const bool serial = omp_in_parallel() != 0 || serial_only.load(std::memory_order_relaxed);
#else
    // Built without the runtime (the fuzz targets): every loop is serial.
    const bool serial = true;
#endif
    if (threads <= 1 || serial) {
        for (std::size_t c = 0; c < count; ++c) body(c);
        return;
    }
    pool_started.store(true, std::memory_order_relaxed);
    std::atomic<std::size_t> first_failed{SIZE_MAX};
    std::exception_ptr error;
    std::mutex error_mutex;
    const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast <int>(threads))
    for (std::int64_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::size_t>(i);
        // Chunks below a failed one still run: the lowest failure is the one to report.
        if (c > first_failed.load(std::memory_order_relaxed)) continue;
        try {
            body(c);
        } catch (...) {
            std::lock_guard lock(error_mutex);
            if (c < first_failed.load(std::memory_order_relaxed)) {
                first_failed.store(c, std::memory_order_relaxed);
                error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace zentrel
