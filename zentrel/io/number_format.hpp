#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zentrel::io {

// Longest text any of the writers below produces, with room to spare.
inline constexpr std::size_t kMaxNumberChars = 32;

// Shortest round-trip digits, plain notation for decimal exponents -5..15 (integral values
// get ".0"), exponent notation otherwise. JSON writes the exponent sign always and non-finite
// values as null; YAML writes only a "-" sign and .nan / .inf / -.inf.
char* write_f64_json(char* out, double value);
char* write_f64_yaml(char* out, double value);

// write_f64_json without its fast path for short decimals; the two must agree on every value.
char* write_f64_json_general(char* out, double value);

// Decimal digits of a value (1 for 0): an estimate from its bit width (1233 / 4096 ~ log10(2)), corrected by
// one comparison.
inline int decimal_digits(std::uint64_t value) {
    static constexpr std::uint64_t kPow10[20] = {1ull,
                                                 10ull,
                                                 100ull,
                                                 1000ull,
                                                 10000ull,
                                                 100000ull,
                                                 1000000ull,
                                                 10000000ull,
                                                 100000000ull,
                                                 1000000000ull,
                                                 10000000000ull,
                                                 100000000000ull,
                                                 1000000000000ull,
                                                 10000000000000ull,
                                                 100000000000000ull,
                                                 1000000000000000ull,
                                                 10000000000000000ull,
                                                 100000000000000000ull,
                                                 1000000000000000000ull,
                                                 10000000000000000000ull};
    // value | 1 has as many digits as value (powers of ten are even) and gives 0 its one digit.
    const std::uint64_t v = value | 1;
    const int t = (std::bit_width(v) * 1233) >> 12;
    return t + 1 - (v < kPow10[t]);
}

namespace detail {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of value backwards, ending at `end`; U is the narrowest type holding it
// (32-bit division by 100 is a cheaper multiply than 64-bit).
template <class U>
inline void digits_backwards(char* end, U value) {
    char* p = end;
    while (value >= 100) {
        const U r = value % 100;
        value /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * r, 2);
    }
    if (value >= 10) {
        std::memcpy(p - 2, kDigitPairs + 2 * value, 2);
    } else {
        p[-1] = static_cast<char>('0' + value);
    }
}

}  // namespace detail

// Inline: node numbers are most of a document, written in the writers' innermost loops. The
// digits are counted first and written in place, with no copy of variable length.
inline char* write_u64(char* out, std::uint64_t value) {
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    char* const end = out + decimal_digits(value);
    if (value <= 0xFFFFFFFFu)
        detail::digits_backwards(end, static_cast<std::uint32_t>(value));
    else
        detail::digits_backwards(end, value);
    return end;
}

}  // namespace zentrel::io
