#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "zentrel/mesh/parallel.hpp"

namespace zentrel::io {

// Where each chunk of `text` starts, and its end last: chunk c starts at the first blank at or
// after its nominal start, so that no token is cut.
template <class Blank>
std::vector<const char*> token_chunk_starts(std::string_view text, const Chunks& chunks, Blank&& is_blank) {
    const char* const b = text.data();
    const char* const e = b + text.size();
    std::vector<const char*> starts(chunks.count() + 1, e);
    starts[0] = b;
    for (std::size_t c = 1; c < chunks.count(); ++c) {
        const char* p = std::max(b + chunks.begin(c), starts[c - 1]);
        while (p < e && !is_blank(*p)) ++p;
        starts[c] = p;
    }
    return starts;
}

// The values of the blank-separated tokens of `text`, in order: parse(token_begin, token_end)
// gives one value. Long texts are cut at blanks into fixed chunks parsed on all cores; when
// tokens fail, the error thrown is the first failing token's, as a reading in order gives.
template <class T, class Blank, class Parse>
std::vector<T> parse_tokens(std::string_view text, Blank&& is_blank, Parse&& parse) {
    constexpr std::size_t kChunkBytes = 256 << 10;
    const char* const b = text.data();
    const char* const e = b + text.size();
    auto tokens = [&](const char* p, const char* end, std::vector<T>& out) {
        for (;;) {
            while (p < end && is_blank(*p)) ++p;
            if (p == end) return;
            const char* tok = p;
            while (p < end && !is_blank(*p)) ++p;
            out.push_back(parse(tok, p));
        }
    };
    const Chunks chunks(text.size(), kChunkBytes);
    if (chunks.count() <= 1) {
        std::vector<T> out;
        tokens(b, e, out);
        return out;
    }
    const std::vector<const char*> starts = token_chunk_starts(text, chunks, is_blank);
    std::vector<std::vector<T>> parts(chunks.count());
    parallel_for(chunks.count(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = lo; c < hi; ++c) {
            // Every token takes a character and a blank at least: no growth, no copies.
            parts[c].reserve(static_cast<std::size_t>(starts[c + 1] - starts[c]) / 2 + 1);
            tokens(starts[c], starts[c + 1], parts[c]);
        }
    });
    std::vector<std::size_t> at(parts.size() + 1, 0);
    for (std::size_t c = 0; c < parts.size(); ++c) at[c + 1] = at[c] + parts[c].size();
    std::vector<T> out(at.back());
    parallel_for(parts.size(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = lo; c < hi; ++c)
            if (!parts[c].empty()) std::memcpy(out.data() + at[c], parts[c].data(), parts[c].size() * sizeof(T));
    });
    return out;
}

}  // namespace zentrel::io
