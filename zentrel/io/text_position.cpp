/*
 * Turns a byte offset into a line and column for error messages, and finds where a text stops
 * being well-formed UTF-8, returning its size when it never does.
 */
#include "zentrel/io/text_position.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zentrel::io {

std::string text_position(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
    std::size_t nl = text.rfind('\n', offset == 0 ? std::string_view::npos : offset - 1);
    std::size_t col = offset == 0 || nl == std::string_view::npos ? offset + 1 : offset - nl;
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

std::size_t first_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        // Runs of ASCII, most of any text here, eight bytes at a time.
        for (std::uint64_t w; i + 8 <= n; i += 8) {
            std::memcpy(&w, s + i, 8);
            // A set top bit in any of the eight bytes hands over to the byte-by-byte checks at i.
            if (w & 0x8080808080808080ull) break;
        }
        if (i == n) break;
        unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned lo = 0x80, hi = 0xBF;
        // C0, C1 and F5 to FF never start a sequence, so they fall through to the failure.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        // Each failure returns the offset of the sequence's lead byte, including a sequence cut
        // off at the end.
        if (i + len > n) return i;
        if (s[i + 1] < lo || s[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
        i += len;
    }
    return n;
}

}  // namespace zentrel::io
