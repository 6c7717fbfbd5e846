/*
 * Keeps the process-wide read limit in one atomic and words the error ReadBudget throws when a
 * read would pass it.
 */
#include "zentrel/io/read_limit.hpp"

#include <atomic>

#include "zentrel/mesh/error.hpp"

namespace zentrel::io {

namespace {

std::atomic<std::uint64_t> g_read_limit{0};

}  // namespace

// Relaxed order is enough, as no other data is ordered by this value.
void set_read_limit(std::uint64_t bytes) { g_read_limit.store(bytes, std::memory_order_relaxed); }

std::uint64_t read_limit() { return g_read_limit.load(std::memory_order_relaxed); }

std::string ReadBudget::refusal(std::uint64_t values, std::string_view what) const {
    // (UINT64_MAX - used_) / 8 is the most values whose 8 bytes each can be added to used_ without
    // wrapping; past that, the total is given as a bound.
    std::string total = values > (UINT64_MAX - used_) / 8 ? "more than " + std::to_string(UINT64_MAX)
                                                          : std::to_string(used_ + values * 8);
    return "reading " + std::string(what) + " would take the decoded data to " + total +
           " bytes, beyond the read limit of " + std::to_string(limit_) + " bytes";
}

void ReadBudget::fail(std::uint64_t values, std::string_view what) const { throw Error(refusal(values, what)); }

}  // namespace zentrel::io
