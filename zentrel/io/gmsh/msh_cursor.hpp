#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "zentrel/io/file_access.hpp"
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

// Reads the values of one section from a file through a bounded window (bytes in memory are
// read in place). Positions are offsets in the file. ASCII values are whitespace-separated
// tokens; binary ones fixed-width, in the file's byte order. Every failure names the section
// and the line (ASCII) or byte offset (binary).
class Cursor {
public:
    static constexpr std::uint64_t npos = std::string_view::npos;

    // Over bytes in memory, from offset `pos`.
    Cursor(std::string_view text, std::uint64_t pos, const Format& format, std::string section)
        : own_(std::make_unique<MemorySource>(text)), src_(own_.get()), in_(*src_, pos), f_(format),
          section_(std::move(section)) {}
    // Over a source; `window` bounds what is held of it at once.
    Cursor(ByteSource& source, std::uint64_t pos, const Format& format, std::string section,
           std::size_t window = InputStream::kWindow)
        : src_(&source), in_(source, pos, window), window_(window), f_(format), section_(std::move(section)) {}
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    std::uint64_t pos() const { return in_.position(); }
    void seek(std::uint64_t pos) { in_.seek(pos); }
    // Bytes from the position to the end of the file.
    std::uint64_t remaining() const { return in_.remaining(); }
    const Format& format() const { return f_; }
    void set_format(const Format& f) { f_ = f; }
    const std::string& section() const { return section_; }
    void set_section(std::string s) { section_ = std::move(s); }

    // At least n bytes from the position when the file holds them, else all it has left. The
    // view is valid until the next call that reads.
    std::string_view window(std::size_t n) {
        in_.ensure(n);
        return in_.window();
    }
    void advance(std::size_t n) { in_.consume(n); }
    // The next byte, or 0 at the end.
    char peek() {
        std::string_view w = window(1);
        return w.empty() ? '\0' : w[0];
    }

    [[noreturn]] void fail(const std::string& what) const { fail_at(what, pos()); }
    [[noreturn]] void fail_at(const std::string& what, std::uint64_t at) const;

    void skip_space() {
        for (;;) {
            std::string_view w = in_.window();
            std::size_t i = 0;
            while (i < w.size() && is_space(w[i])) ++i;
            in_.consume(i);
            if (i < w.size() || !in_.ensure(1)) return;
        }
    }
    // The next whitespace-delimited token, valid until the next read; fails at the end of the data.
    std::string_view token(const char* what) {
        skip_space();
        if (!in_.ensure(1)) fail(std::string("the data ends before ") + what);
        for (std::size_t want = 64;;) {
            const bool all = !in_.ensure(want);
            std::string_view w = in_.window();
            std::size_t i = 0;
            while (i < w.size() && !is_space(w[i])) ++i;
            if (i < w.size() || all) {
                in_.consume(i);
                return w.substr(0, i);
            }
            want = 2 * w.size();
        }
    }
    // The rest of the current line (binary data starts after it).
    void skip_line() {
        for (;;) {
            std::string_view w = window(1);
            if (w.empty()) return;
            std::size_t e = w.find('\n');
            if (e != std::string_view::npos) {
                in_.consume(e + 1);
                return;
            }
            in_.consume(w.size());
        }
    }

    std::uint64_t ascii_u64(const char* what) {
        // Most of a file's tokens are plain decimal integers: read in place, the rest (and every
        // failure, for its message) through from_chars.
        skip_space();
        constexpr std::size_t kLongest = 32;  // more digits than any uint64 has
        const bool all = !in_.ensure(kLongest);
        std::string_view w = in_.window();
        const char* p = w.data();
        const char* const end = p + w.size();
        const char* const first = p;
        std::uint64_t v = 0;
        bool fits = true;
        for (; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p) {
            const unsigned d = static_cast<unsigned char>(*p - '0');
            fits = fits && v <= (std::uint64_t(-1) - d) / 10;
            v = v * 10 + d;
        }
        if (fits && p != first && (p < end ? is_space(*p) : all)) {
            in_.consume(static_cast<std::size_t>(p - first));
            return v;
        }
        return ascii_u64_checked(what);
    }
    std::uint64_t ascii_u64_checked(const char* what) { return ascii_int<std::uint64_t>(what); }
    std::int64_t ascii_i64(const char* what) { return ascii_int<std::int64_t>(what); }
    double ascii_f64(const char* what) {
        const std::uint64_t at = (skip_space(), pos());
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
    void need(std::uint64_t n, const char* what) const {
        if (remaining() < n) fail(std::string("the data ends inside ") + what);
    }
    template <class T>
    T bin(const char* what) {
        if (!in_.ensure(sizeof(T))) fail(std::string("the data ends inside ") + what);
        T v = load<T>(in_.window().data());
        in_.consume(sizeof(T));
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
    std::uint64_t load_size(const char* p) const {
        return f_.size_bytes == 8 ? load<std::uint64_t>(p) : load<std::uint32_t>(p);
    }
    // `count` binary records of `size` bytes each, handed to use(bytes, first, n) a window at a
    // time, n whole records from record `first` on.
    template <class Use>
    void records(std::uint64_t count, std::size_t size, const char* what, Use&& use) {
        const std::uint64_t per = std::max<std::size_t>(1, window_ / 2 / std::max<std::size_t>(size, 1));
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t n = std::min(count - done, per);
            if (!in_.ensure(static_cast<std::size_t>(n * size))) fail(std::string("the data ends inside ") + what);
            use(in_.window().data(), done, n);
            in_.consume(static_cast<std::size_t>(n * size));
            done += n;
        }
    }

    // The format's fields: a count or tag (size_t in 4.1, int in 2.2 binary), an int, a double.
    std::uint64_t size_field(const char* what) { return f_.binary ? bin_size(what) : ascii_u64(what); }
    std::int64_t int_field(const char* what) { return f_.binary ? bin<std::int32_t>(what) : ascii_i64(what); }
    double real_field(const char* what) { return f_.binary ? bin<double>(what) : ascii_f64(what); }

    // Expects "$End<name>" as the next token (binary data ends with a line break first).
    void expect_end(std::string_view name) {
        skip_space();
        const std::uint64_t at = pos();
        const std::string want = "$End" + std::string(name);
        std::string_view w = window(want.size() + 1);
        if (w.substr(0, want.size()) != want || (w.size() > want.size() && !is_space(w[want.size()])))
            fail_at("expected " + want, at);
        in_.consume(want.size());
    }

    static bool is_space(char c) {
        return static_cast<unsigned char>(c) <= ' ' &&
               (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v');
    }

private:
    template <class T>
    T ascii_int(const char* what) {
        const std::uint64_t at = (skip_space(), pos());
        std::string_view t = token(what);
        T v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || p != t.data() + t.size())
            fail_at(std::string("expected ") + what + ", found \"" + std::string(t.substr(0, 40)) + "\"", at);
        return v;
    }

    std::unique_ptr<MemorySource> own_;
    ByteSource* src_;
    InputStream in_;
    std::size_t window_ = InputStream::kWindow;
    Format f_;
    std::string section_;
};

}  // namespace zentrel::io::msh
