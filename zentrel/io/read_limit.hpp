#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zentrel::io {

// The most bytes one read may decode, for the whole process; 0 means no limit (the default).
// A service reading files it does not trust caps with it what a small compressed file may
// expand to. Safe to set from any thread; a read uses the value in force when it starts.
void set_read_limit(std::uint64_t bytes);
std::uint64_t read_limit();

// The data one read has decoded so far, held against the limit. Every array a reader decodes
// (points, cells, cell data, document lists) is charged at 8 bytes a value, the size it is kept
// at, before it is allocated where its size is declared (binary, compressed and legacy data,
// JSON lists) and as its values are counted where it is not (ASCII arrays, YAML lists).
// The pieces of a .pvtu collection share one budget.
class ReadBudget {
public:
    ReadBudget() : ReadBudget(read_limit()) {}
    explicit ReadBudget(std::uint64_t limit) : limit_(limit) {}

    // The number of values that still fit.
    std::uint64_t room() const { return limit_ ? (limit_ - used_) / 8 : UINT64_MAX; }
    // Takes `values` values of what `what` names ("the points array"), or fails with refusal().
    void charge(std::uint64_t values, std::string_view what) {
        if (values > room()) fail(values, what);
        if (limit_) used_ += values * 8;
    }
    std::string refusal(std::uint64_t values, std::string_view what) const;
    [[noreturn]] void fail(std::uint64_t values, std::string_view what) const;

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

}  // namespace zentrel::io
