#include "zentrel/io/vtk_io/base64.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/parallel.hpp"

namespace zentrel::io {

namespace {

constexpr std::array<signed char, 256> make_table() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
}
constexpr auto kTable = make_table();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes up to `groups` whole groups of four characters; returns how many, stopping before the
// first one that holds anything else than the alphabet (whitespace, padding, a bad character).
std::size_t decode_groups(const unsigned char* s, std::size_t groups, unsigned char* dst) {
    for (std::size_t g = 0; g < groups; ++g, s += 4, dst += 3) {
        int a = kTable[s[0]], b = kTable[s[1]], c = kTable[s[2]], d = kTable[s[3]];
        if ((a | b | c | d) < 0) return g;
        unsigned bits = (a << 18) | (b << 12) | (c << 6) | d;
        dst[0] = static_cast<unsigned char>(bits >> 16);
        dst[1] = static_cast<unsigned char>(bits >> 8);
        dst[2] = static_cast<unsigned char>(bits);
    }
    return groups;
}

// The same over a long run, in fixed chunks on all cores: each chunk notes where it stopped, and
// the first chunk that stopped early ends the run, as a decoding in order would. Bytes that later
// chunks wrote past that point are overwritten by the reading that follows.
std::size_t decode_groups_parallel(const unsigned char* s, std::size_t groups, unsigned char* dst) {
    constexpr std::size_t kGrain = 16384;  // groups: 64 KiB of text
    if (groups < 2 * kGrain) return decode_groups(s, groups, dst);
    const Chunks chunks(groups, kGrain);
    std::vector<std::size_t> stopped(chunks.count());
    parallel_chunks(chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        stopped[c] = b + decode_groups(s + 4 * b, e - b, dst + 3 * b);
    });
    for (std::size_t c = 0; c < chunks.count(); ++c)
        if (stopped[c] != chunks.end(c)) return stopped[c];
    return groups;
}

}  // namespace

// Decodes the next group of four characters into group_; false at the end of the text.
bool Base64Reader::next_group() {
    int vals[4];
    int got = 0, pad = 0;
    while (got < 4) {
        while (in_.ensure(1) && is_space(in_.window()[0])) in_.consume(1);
        if (!in_.ensure(1)) {
            if (got == 0) return false;
            throw Error("invalid base64 data: truncated group");
        }
        char c = in_.window()[0];
        in_.consume(1);
        if (c == '=') {
            if (got < 2) throw Error("invalid base64 data: misplaced padding");
            ++pad;
            vals[got++] = 0;
            continue;
        }
        if (pad) throw Error("invalid base64 data: data after padding");
        int v = kTable[static_cast<unsigned char>(c)];
        if (v < 0) throw Error("invalid base64 data: unexpected character");
        vals[got++] = v;
    }
    unsigned bits = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
    group_[0] = static_cast<unsigned char>(bits >> 16);
    group_[1] = static_cast<unsigned char>(bits >> 8);
    group_[2] = static_cast<unsigned char>(bits);
    pending_ = 3 - pad;
    taken_ = 0;
    return true;
}

// Fast path: whole groups without whitespace or padding; returns the bytes written.
std::size_t Base64Reader::decode_whole_groups(unsigned char* dst, std::size_t n) {
    std::size_t done = 0;
    while (n - done >= 3) {
        // Long runs are decoded from a window of some megabytes: each is one parallel loop, whose
        // end waits for every thread.
        constexpr std::size_t kLongRun = 4 << 20;
        if (n - done >= kLongRun && in_.window().size() < kLongRun) in_.ensure(kLongRun);
        if (in_.window().size() < 4 && !in_.ensure(4)) break;
        std::string_view w = in_.window();
        const auto* s = reinterpret_cast<const unsigned char*>(w.data());
        const std::size_t groups = std::min(w.size() / 4, (n - done) / 3);
        const std::size_t g = decode_groups_parallel(s, groups, dst + done);
        done += 3 * g;
        in_.consume(g * 4);
        if (g < groups) break;
    }
    return done;
}

void Base64Reader::read_into(unsigned char* dst, std::size_t n) {
    if (n > max_remaining()) throw Error("invalid base64 data: shorter than its declared size");
    while (n) {
        if (taken_ == pending_) {
            std::size_t k = decode_whole_groups(dst, n);
            dst += k;
            n -= k;
            if (!n) return;
            if (!next_group()) throw Error("invalid base64 data: shorter than its declared size");
        }
        while (n && taken_ < pending_) {
            *dst++ = group_[taken_++];
            --n;
        }
    }
}

void Base64Reader::read(std::size_t n, std::vector<unsigned char>& out) {
    if (n > max_remaining()) throw Error("invalid base64 data: shorter than its declared size");
    std::size_t at = out.size();
    out.resize(at + n);
    read_into(out.data() + at, n);
}

}  // namespace zentrel::io
