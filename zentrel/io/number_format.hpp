#pragma once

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

// Inline: node numbers are most of a document, written in the writers' innermost loops. The
// digits are counted first and written in place, with no copy of variable length.
inline char* write_u64(char* out, std::uint64_t value) {
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    int n = 2;
    for (std::uint64_t limit = 100; n < 20 && value >= limit; limit *= 10) ++n;
    char* const end = out + n;
    char* p = end;
    while (value >= 100) {
        std::uint64_t r = value % 100;
        value /= 100;
        p -= 2;
        std::memcpy(p, kPairs + 2 * r, 2);
    }
    if (value >= 10) {
        p -= 2;
        std::memcpy(p, kPairs + 2 * value, 2);
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return end;
}

}  // namespace zentrel::io
