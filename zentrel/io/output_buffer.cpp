#include "zentrel/io/output_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "zentrel/mesh/parallel.hpp"

namespace zentrel::io {

namespace {

// Below this a piece comes from the heap: small documents should not cost a mapping each.
constexpr std::size_t kMapAbove = std::size_t{128} << 10;

}  // namespace

Piece::Piece(std::size_t capacity) : cap_(capacity) {
    if (capacity == 0) return;
    if (capacity >= kMapAbove) {
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        mapped_ = true;
    } else {
        data_ = static_cast<char*>(std::malloc(capacity));
        if (!data_) throw std::bad_alloc();
    }
}

void Piece::release() {
    if (!data_) return;
    if (mapped_)
        ::munmap(data_, cap_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
    mapped_ = false;
}

// The sink's thread: it writes the pieces handed over, in order, and keeps their memory for the
// producer to fill again. At most kQueued pieces wait, so the memory stays bounded whatever the
// producer's pace.
struct OutputBuffer::Writer {
    static constexpr std::size_t kQueued = 3;

    explicit Writer(const Sink& sink) : thread([this, &sink] { run(sink); }) {}
    ~Writer() {
        {
            std::lock_guard lock(m);
            stop = true;
        }
        cv.notify_all();
        thread.join();
    }

    void run(const Sink& sink) {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return stop || !queue.empty(); });
            if (stop) return;
            Piece p = std::move(queue.front());
            queue.pop_front();
            busy = true;
            const bool skip = failed != nullptr;
            lock.unlock();
            std::exception_ptr error;
            if (!skip) {
                try {
                    sink(p.data(), p.size());
                } catch (...) {
                    error = std::current_exception();
                }
            }
            p.set_size(0);
            lock.lock();
            if (error) failed = error;
            spare.push_back(std::move(p));
            busy = false;
            cv.notify_all();
        }
    }
    // Waits until `done` holds (the lock held), then throws the sink's failure if there was one.
    template <class Done>
    void wait_for(std::unique_lock<std::mutex>& lock, Done done) {
        cv.wait(lock, [&] { return failed != nullptr || done(); });
        if (failed) std::rethrow_exception(failed);
    }

    std::mutex m;
    std::condition_variable cv;
    std::deque<Piece> queue;   // to write, in order
    std::vector<Piece> spare;  // written, their memory kept
    std::exception_ptr failed;
    bool stop = false, busy = false;
    std::thread thread;  // last: it starts once the rest exists
};

OutputBuffer::OutputBuffer() = default;
OutputBuffer::OutputBuffer(Sink sink) : sink_(std::move(sink)) {}
OutputBuffer::~OutputBuffer() = default;

void OutputBuffer::hand_over(Piece& p) {
    if (!writer_) writer_ = std::make_unique<Writer>(sink_);
    Writer& w = *writer_;
    std::unique_lock lock(w.m);
    w.wait_for(lock, [&] { return w.queue.size() < Writer::kQueued; });
    Piece written;
    if (!w.spare.empty()) {
        written = std::move(w.spare.back());
        w.spare.pop_back();
    }
    w.queue.push_back(std::move(p));
    p = std::move(written);
    w.cv.notify_all();
}

void OutputBuffer::make_room(std::size_t n) {
    if (sink_) {
        if (cur_.size() >= kChunk) {
            hand_over(cur_);
            if (cur_.capacity() < kChunk) cur_ = Piece(2 * kChunk);  // none written yet to fill again
        }
        if (cur_.capacity() - cur_.size() >= n) return;
        std::size_t cap = std::max({cur_.size() + n, std::min(2 * kChunk, cur_.capacity() * 2), std::size_t{4096}});
        Piece fresh(cap);
        if (cur_.size()) std::memcpy(fresh.data(), cur_.data(), cur_.size());
        fresh.set_size(cur_.size());
        cur_ = std::move(fresh);
        return;
    }
    // Kept content never moves: a full piece is closed and a larger one started, so the text
    // grows without copies and without holding twice its size.
    if (cur_.size()) done_.push_back(std::move(cur_));
    std::size_t have = 0;
    for (const Piece& p : done_) have += p.size();
    std::size_t cap = std::max({n, std::size_t{16384}, std::min(have / 4, std::size_t{16} << 20)});
    cur_ = Piece(cap);
}

void OutputBuffer::append_large(const void* bytes, std::size_t n) {
    // Large arrays go to the sink as they are, rather than through a copy the size of the array;
    // on this thread, once the rest is written, since the caller's bytes may not outlive the call.
    flush();
    sink_(static_cast<const char*>(bytes), n);
}

void OutputBuffer::append_piece(Piece& p) {
    if (sink_) {
        // On this thread: pieces come from loops on all cores, which a thread writing beside them
        // would only slow (measured on .msh files).
        flush();
        if (p.size()) sink_(p.data(), p.size());
        p.set_size(0);
        return;
    }
    if (!p.size()) return;
    if (cur_.size()) done_.push_back(std::move(cur_));
    cur_ = Piece();
    done_.push_back(std::move(p));
}

void OutputBuffer::append_deferred(std::size_t size, Piece::Fill fill) {
    if (sink_) throw Error("deferred bytes need a buffer that keeps everything");
    if (cur_.size()) done_.push_back(std::move(cur_));
    cur_ = Piece();
    done_.emplace_back(size, std::move(fill));
}

std::size_t OutputBuffer::size() const {
    std::size_t n = cur_.size();
    for (const Piece& p : done_) n += p.size();
    return n;
}

void OutputBuffer::flush() {
    if (!sink_) return;
    if (cur_.size()) hand_over(cur_);
    if (!writer_) return;
    Writer& w = *writer_;
    std::unique_lock lock(w.m);
    w.wait_for(lock, [&] { return w.queue.empty() && !w.busy; });
}

std::vector<Piece> OutputBuffer::take_pieces() {
    if (cur_.size()) done_.push_back(std::move(cur_));
    cur_ = Piece();
    return std::move(done_);
}

std::string OutputBuffer::take_string() {
    std::vector<Piece> pieces = take_pieces();
    std::size_t n = 0;
    for (const Piece& p : pieces) n += p.size();
    std::string s(n, '\0');
    copy_pieces(pieces, s.data());
    return s;
}

void copy_pieces(std::vector<Piece>& pieces, char* dst) {
    std::vector<std::size_t> at(pieces.size() + 1, 0);
    for (std::size_t i = 0; i < pieces.size(); ++i) at[i + 1] = at[i] + pieces[i].size();
    // Copying is bound by memory bandwidth, which one core does not fill on its own.
    parallel_for(pieces.size(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            if (pieces[i].deferred()) continue;
            if (pieces[i].size()) std::memcpy(dst + at[i], pieces[i].data(), pieces[i].size());
            pieces[i] = Piece();
        }
    });
    // A deferred piece runs on all cores itself: filled one after the other, outside the loop above.
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].deferred()) pieces[i].fill(dst + at[i]);
    pieces.clear();
}

}  // namespace zentrel::io
