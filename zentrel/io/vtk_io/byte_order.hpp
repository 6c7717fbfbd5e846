#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "zentrel/io/output_buffer.hpp"

namespace zentrel::io {

namespace detail {

// Values per chunk of a conversion: a few hundred kilobytes, tens of microseconds of work.
inline constexpr std::size_t kConvertGrain = 65536;

template <class T>
inline char* put_value(char* p, T v, bool swap) {
    if constexpr (sizeof(T) == 8) {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        if (swap) u = __builtin_bswap64(u);
        std::memcpy(p, &u, 8);
    } else if constexpr (sizeof(T) == 4) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        if (swap) u = __builtin_bswap32(u);
        std::memcpy(p, &u, 4);
    } else {
        std::memcpy(p, &v, 1);
    }
    return p + sizeof(T);
}

}  // namespace detail

// Appends values in the requested byte order. Values that need converting are converted in
// chunks on all cores; the bytes do not depend on the number of threads.
template <class T, class Src>
void append_as(OutputBuffer& out, std::span<const Src> values, bool big_endian) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8);
    const bool swap = big_endian != (std::endian::native == std::endian::big);
    // Integers of the same width share their bytes for every value both types hold.
    if constexpr (sizeof(T) == sizeof(Src) &&
                  (std::is_same_v<T, std::remove_cv_t<Src>> || (std::is_integral_v<T> && std::is_integral_v<Src>))) {
        if (!swap || sizeof(T) == 1) {
            out.append(values.data(), values.size_bytes());
            return;
        }
    }
    const Src* v = values.data();
    append_items(
        out, values.size(), sizeof(T), [&](char* p, std::size_t i) { return detail::put_value<T>(p, static_cast<T>(v[i]), swap); },
        detail::kConvertGrain);
}

// Appends count values gen(0), gen(1), ... converted to T. gen is called from several threads at
// once: it must only read.
template <class T, class Gen>
void append_generated(OutputBuffer& out, std::size_t count, bool big_endian, Gen&& gen) {
    const bool swap = big_endian != (std::endian::native == std::endian::big);
    append_items(
        out, count, sizeof(T), [&](char* p, std::size_t i) { return detail::put_value<T>(p, static_cast<T>(gen(i)), swap); },
        detail::kConvertGrain);
}

template <class T>
void append_one(OutputBuffer& out, T value, bool big_endian) {
    append_as<T>(out, std::span<const T>(&value, 1), big_endian);
}

}  // namespace zentrel::io
