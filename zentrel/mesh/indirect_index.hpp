#pragma once

#include <cstdint>
#include <span>

#include "zentrel/mesh/item_iterator.hpp"
#include "zentrel/mesh/ndarray.hpp"

namespace zentrel {

// Variable-length lists packed into one value array and the END offset of each item:
// item i is data[offsets[i-1] .. offsets[i]) with offsets[-1] = 0.
struct IndirectIndex {
    ArrayU64 data;
    ArrayU64 offsets;

    IndirectIndex() = default;
    IndirectIndex(ArrayU64 data, ArrayU64 offsets) : data(std::move(data)), offsets(std::move(offsets)) {}

    std::size_t len() const { return offsets.size(); }
    void push(std::span<const std::uint64_t> values);

    // Bounds of item i, checked against the stored arrays so that inconsistent offsets read
    // from a file are reported, never followed.
    std::pair<std::size_t, std::size_t> bounds(std::size_t i) const;
    std::span<const std::uint64_t> item(std::size_t i) const;
    std::span<std::uint64_t> item_mut(std::size_t i);

    // Fails unless offsets never decrease and the last one equals the data length.
    void validate() const;

    friend bool operator==(const IndirectIndex&, const IndirectIndex&) = default;

    using Iterator = ItemIterator<IndirectIndex, &IndirectIndex::item>;
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, len()}; }
};

}  // namespace zentrel
