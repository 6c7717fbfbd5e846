#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zentrel/mesh/error.hpp"
#include "zentrel/mesh/parallel.hpp"

namespace zentrel::io {

// A run of bytes with a capacity of its own. Large ones are pages mapped for them alone, so that
// freeing one gives its memory back to the system at once (a text is handed over piece by piece
// while the pieces already handed over are freed).
class Piece {
public:
    using Fill = std::function<void(char*)>;

    Piece() = default;
    explicit Piece(std::size_t capacity);
    // A piece of `size` bytes that holds none yet: fill(dst) writes them straight to where the
    // text ends up, when it is copied out (copy_pieces).
    Piece(std::size_t size, Fill fill) : size_(size), fill_(std::move(fill)) {}
    ~Piece() { release(); }
    Piece(Piece&& o) noexcept
        : data_(o.data_), size_(o.size_), cap_(o.cap_), mapped_(o.mapped_), fill_(std::move(o.fill_)) {
        o.data_ = nullptr, o.size_ = o.cap_ = 0;
    }
    Piece& operator=(Piece&& o) noexcept {
        if (this != &o) {
            release();
            data_ = o.data_, size_ = o.size_, cap_ = o.cap_, mapped_ = o.mapped_;
            fill_ = std::move(o.fill_);
            o.data_ = nullptr, o.size_ = o.cap_ = 0;
        }
        return *this;
    }
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    void set_size(std::size_t n) { size_ = n; }
    std::string_view view() const { return {data_, size_}; }
    bool deferred() const { return static_cast<bool>(fill_); }
    void fill(char* dst) const { fill_(dst); }

private:
    void release();

    char* data_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
    bool mapped_ = false;
    Fill fill_;
};

// Byte buffer the writers append to. Without a sink it keeps everything as a list of pieces
// (documents returned as strings, copied out once at the end); with a sink it hands its content
// over in large chunks, so writing a file never holds the whole text. The chunks the buffer fills
// itself go to the sink on a thread of its own, so that the next ones are made while the last are
// written (a .vtu's converted arrays: 1.15x the time of a plain copy of its bytes -> 0.94x); a
// sink's failure is thrown by the next call that hands bytes over.
class OutputBuffer {
public:
    using Sink = std::function<void(const char*, std::size_t)>;

    OutputBuffer();
    explicit OutputBuffer(Sink sink);
    ~OutputBuffer();
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    // Room for n more bytes at the returned pointer; commit() says how many were used.
    char* reserve(std::size_t n) {
        if (cur_.capacity() - cur_.size() < n) make_room(n);
        return cur_.data() + cur_.size();
    }
    void commit(char* end) { cur_.set_size(static_cast<std::size_t>(end - cur_.data())); }

    void append(const void* bytes, std::size_t n) {
        if (n == 0) return;
        if (sink_ && n >= kChunk) return append_large(bytes, n);
        std::memcpy(reserve(n), bytes, n);
        cur_.set_size(cur_.size() + n);
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void put(char c) {
        *reserve(1) = c;
        cur_.set_size(cur_.size() + 1);
    }

    // Appends a piece filled elsewhere (text formatted on other threads), without copying it when
    // the buffer keeps its content. `p` is left empty, or, with a sink, emptied but with its
    // memory kept for reuse.
    void append_piece(Piece& p);
    // Appends `size` bytes that fill(dst) writes when the content is copied out; only for a buffer
    // that keeps everything.
    void append_deferred(std::size_t size, Piece::Fill fill);

    // Without a sink everything is kept until the end.
    bool keeps_everything() const { return !sink_; }
    // Bytes appended so far; only meaningful without a sink.
    std::size_t size() const;
    // Hands any remaining bytes to the sink and waits until it has taken them all.
    void flush();
    // The whole content, in order; only meaningful without a sink.
    std::vector<Piece> take_pieces();
    std::string take_string();

private:
    struct Writer;
    void make_room(std::size_t n);
    void append_large(const void* bytes, std::size_t n);
    // To the sink's thread, in order; `p` is left with a written piece's memory, or none.
    void hand_over(Piece& p);

    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    Sink sink_;
    std::vector<Piece> done_;  // without a sink: the full pieces, in order
    Piece cur_;
    std::unique_ptr<Writer> writer_;  // started by the first piece handed over
};

// Copies pieces back to back to dst, on all cores, freeing each once copied; deferred pieces are
// filled in place.
void copy_pieces(std::vector<Piece>& pieces, char* dst);

// Appends item(p, i) for i in [0, n), each taking at most `per_item` bytes. Long lists are formatted
// in fixed chunks on all cores, each into a piece of its own, and appended in chunk order: the
// bytes are the same whatever the number of threads. A file is written a wave of two chunks per
// thread at a time: the pieces are reused from wave to wave while they are still in cache, which
// measured a fifth faster than waves of tens of megabytes of fresh memory (binary and text .msh).
// A kept text is formatted in one wave (every wave ends with all threads waiting for the slowest).
template <class Item>
void append_items(OutputBuffer& out, std::size_t n, std::size_t per_item, Item&& item, std::size_t grain = 16384) {
    if (n < 2 * grain) {
        constexpr std::size_t kBatch = 256;
        for (std::size_t i = 0; i < n;) {
            std::size_t end = std::min(n, i + kBatch);
            char* p = out.reserve(per_item * (end - i));
            for (; i < end; ++i) p = item(p, i);
            out.commit(p);
        }
        return;
    }
    const Chunks chunks(n, grain);
    const std::size_t wave = out.keeps_everything() ? chunks.count() : 2 * static_cast<std::size_t>(thread_budget());
    std::vector<Piece> slots(std::min(wave, chunks.count()));
    for (std::size_t w = 0; w < chunks.count(); w += wave) {
        const std::size_t m = std::min(wave, chunks.count() - w);
        parallel_for(m, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t s = b; s < e; ++s) {
                const std::size_t c = w + s, first = chunks.begin(c), last = chunks.end(c);
                Piece& piece = slots[s];
                if (piece.capacity() < per_item * (last - first)) piece = Piece(per_item * grain);
                char* p = piece.data();
                for (std::size_t i = first; i < last; ++i) p = item(p, i);
                piece.set_size(static_cast<std::size_t>(p - piece.data()));
            }
        });
        for (std::size_t s = 0; s < m; ++s) out.append_piece(slots[s]);
    }
}

}  // namespace zentrel::io

namespace zentrel::io {

// append_items for items whose sizes are known beforehand (size_of(i), exact): into a buffer that
// keeps everything the sizes are summed per chunk now, and the items are formatted later straight
// into the text's final memory rather than into pieces copied there, which halves the memory
// written and faulted in. `item` (kept until then, so it must own what it refers to) may write up
// to per_item bytes however short the item; the last items of a chunk go through a scratch copy
// so that nothing is ever written past the chunk's measured end.
template <class Item, class Size>
void append_sized_items(OutputBuffer& out, std::size_t n, std::size_t per_item, Item item, Size&& size_of,
                        std::size_t grain = 16384) {
    if (!out.keeps_everything() || n < 2 * grain) return append_items(out, n, per_item, item, grain);
    const Chunks chunks(n, grain);
    std::vector<std::size_t> at(chunks.count() + 1, 0);
    parallel_chunks(chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
        std::size_t bytes = 0;
        for (std::size_t i = b; i < e; ++i) bytes += size_of(i);
        at[c + 1] = bytes;
    });
    for (std::size_t c = 0; c < chunks.count(); ++c) at[c + 1] += at[c];
    const std::size_t total = at.back();
    out.append_deferred(total, [chunks, per_item, at = std::move(at), item = std::move(item)](char* dst) {
        parallel_chunks(chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
            char* p = dst + at[c];
            char* const end = dst + at[c + 1];
            std::string scratch;
            for (std::size_t i = b; i < e; ++i) {
                if (static_cast<std::size_t>(end - p) >= per_item) {
                    p = item(p, i);
                    continue;
                }
                if (scratch.empty()) scratch.resize(per_item);
                const std::size_t len = static_cast<std::size_t>(item(scratch.data(), i) - scratch.data());
                if (len > static_cast<std::size_t>(end - p)) break;
                std::memcpy(p, scratch.data(), len);
                p += len;
            }
            if (p != end) throw Error("a list's formatted size differs from its measured size");
        });
    });
}

}  // namespace zentrel::io
