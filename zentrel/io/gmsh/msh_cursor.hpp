#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "zentrel/mesh/error.hpp"

namespace zentrel::io::msh {

// What $MeshFormat says: the version (41 or 22), ASCII or binary, the width of 4.1's size_t
// fields and whether binary values must be byte-swapped.
struct Format {
    int version = 41;
    bool binary = false;
    bool swap = false;
    std::size_t size_bytes = 8;
};

// Reads the values of one section from a view of the file (or of a byte range of it: `base` is
// the view's offset in the file, so that messages give positions in the file). ASCII values are
// whitespace-separated tokens; binary ones fixed-width, in the file's byte order. Every failure
// names the section and the line (ASCII) or byte offset (binary).
class Cursor {
public:
    Cursor(std::string_view text, std::size_t pos, const Format& format, std::string section, std::uint64_t base = 0)
        : text_(text), pos_(pos), f_(format), section_(std::move(section)), base_(base) {}

    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    std::size_t remaining() const { return text_.size() - pos_; }
    const Format& format() const { return f_; }
    std::string_view text() const { return text_; }
    const std::string& section() const { return section_; }
    void set_section(std::string s) { section_ = std::move(s); }

    [[noreturn]] void fail(const std::string& what) const { fail_at(what, pos_); }
    [[noreturn]] void fail_at(const std::string& what, std::size_t at) const;

    void skip_space() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }
    // The next whitespace-delimited token; fails at the end of the data.
    std::string_view token(const char* what) {
        skip_space();
        if (pos_ >= text_.size()) fail(std::string("the data ends before ") + what);
        std::size_t b = pos_;
        while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
        return text_.substr(b, pos_ - b);
    }
    // The rest of the current line (binary data starts after it).
    void skip_line() {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        if (pos_ < text_.size()) ++pos_;
    }

    std::uint64_t ascii_u64(const char* what) {
        // Most of a file's tokens are plain decimal integers: read in place, the rest (and every
        // failure, for its message) through from_chars.
        const char* p = text_.data() + pos_;
        const char* const end = text_.data() + text_.size();
        while (p < end && is_space(*p)) ++p;
        const char* const first = p;
        std::uint64_t v = 0;
        bool fits = true;
        for (; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p) {
            const unsigned d = static_cast<unsigned char>(*p - '0');
            fits = fits && v <= (std::uint64_t(-1) - d) / 10;
            v = v * 10 + d;
        }
        if (fits && p != first && (p == end || is_space(*p))) {
            pos_ = static_cast<std::size_t>(p - text_.data());
            return v;
        }
        return ascii_u64_checked(what);
    }
    std::uint64_t ascii_u64_checked(const char* what) {
        std::size_t at = (skip_space(), pos_);
        std::string_view t = token(what);
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || p != t.data() + t.size())
            fail_at(std::string("expected ") + what + ", found \"" + std::string(t.substr(0, 40)) + "\"", at);
        return v;
    }
    std::int64_t ascii_i64(const char* what) {
        std::size_t at = (skip_space(), pos_);
        std::string_view t = token(what);
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || p != t.data() + t.size())
            fail_at(std::string("expected ") + what + ", found \"" + std::string(t.substr(0, 40)) + "\"", at);
        return v;
    }
    double ascii_f64(const char* what) {
        std::size_t at = (skip_space(), pos_);
        std::string_view t = token(what);
        double v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        // Out of range is ±inf or a subnormal to everyone else that writes these files.
        if ((ec != std::errc() && ec != std::errc::result_out_of_range) || p != t.data() + t.size())
            fail_at(std::string("expected ") + what + ", found \"" + std::string(t.substr(0, 40)) + "\"", at);
        if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(t).c_str(), nullptr);
        return v;
    }

    // Binary values.
    void need(std::size_t n, const char* what) const {
        if (remaining() < n) fail(std::string("the data ends inside ") + what);
    }
    template <class T>
    T bin(const char* what) {
        need(sizeof(T), what);
        T v = load<T>(text_.data() + pos_);
        pos_ += sizeof(T);
        return v;
    }
    template <class T>
    T load(const char* p) const {
        T v;
        if constexpr (sizeof(T) == 8) {
            std::uint64_t u;
            std::memcpy(&u, p, 8);
            if (f_.swap) u = __builtin_bswap64(u);
            std::memcpy(&v, &u, 8);
        } else {
            static_assert(sizeof(T) == 4);
            std::uint32_t u;
            std::memcpy(&u, p, 4);
            if (f_.swap) u = __builtin_bswap32(u);
            std::memcpy(&v, &u, 4);
        }
        return v;
    }
    // 4.1's size_t fields (node and element tags, counts), 4 or 8 bytes wide.
    std::uint64_t bin_size(const char* what) {
        return f_.size_bytes == 8 ? bin<std::uint64_t>(what) : bin<std::uint32_t>(what);
    }

    // The format's fields: a count or tag (size_t in 4.1, int in 2.2 binary), an int, a double.
    std::uint64_t size_field(const char* what) { return f_.binary ? bin_size(what) : ascii_u64(what); }
    std::int64_t int_field(const char* what) { return f_.binary ? bin<std::int32_t>(what) : ascii_i64(what); }
    double real_field(const char* what) { return f_.binary ? bin<double>(what) : ascii_f64(what); }

    // Expects "$End<name>" as the next token (binary data ends with a line break first).
    void expect_end(std::string_view name) {
        skip_space();
        std::size_t at = pos_;
        std::string want = "$End" + std::string(name);
        if (text_.compare(pos_, want.size(), want) != 0 ||
            (pos_ + want.size() < text_.size() && !is_space(text_[pos_ + want.size()])))
            fail_at("expected " + want, at);
        pos_ += want.size();
    }

    static bool is_space(char c) {
        return static_cast<unsigned char>(c) <= ' ' &&
               (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v');
    }

private:
    std::string_view text_;
    std::size_t pos_;
    Format f_;
    std::string section_;
    std::uint64_t base_;
};

}  // namespace zentrel::io::msh
