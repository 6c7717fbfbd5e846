#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zentrel/io/output_buffer.hpp"

namespace zentrel::io {

// Where a reader's bytes come from. Files are read with pread(2) into buffers we own and never
// mapped: a file truncated by another process is then a short read, an Error, not a SIGBUS.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The size when opened: bytes a file gains later are not read.
    virtual std::uint64_t size() const = 0;
    // Up to n bytes from offset; fewer only where the data ends (a file truncated underfoot).
    // Readers may call it from several threads at once.
    virtual std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n) = 0;
    // Memory hands out views of its bytes; a file has none.
    virtual const char* direct() const { return nullptr; }
};

// A whole file in memory, followed by `padding` zero bytes that parsers may read past the end.
struct FileBytes {
    const char* view = nullptr;
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n) override;
    const char* direct() const override { return bytes_.data(); }

private:
    std::string_view bytes_;
};

// A regular file (or a pipe, read whole first). Fails with the system's message and the path.
class FileSource final : public ByteSource {
public:
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n) override;
    const char* direct() const override { return whole_.view; }
    // Fails when the file was modified, replaced or resized since it was opened: what was read
    // may mix old and new bytes into a mesh that never was.
    void check_unchanged() const;

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    struct stat opened_ {};
    FileBytes whole_;  // a pipe's bytes
};

// Sequential reading from a position of a source through a bounded window of our own (it grows
// only to hold a single token or line longer than it). Views of the window stay valid until the
// next call that moves or refills it.
class InputStream {
public:
    static constexpr std::size_t kWindow = std::size_t{256} << 10;

    explicit InputStream(ByteSource& source, std::uint64_t position = 0, std::size_t window = kWindow);

    // The bytes buffered from the position on (possibly none before a refill).
    std::string_view window() const { return {base_ + begin_, end_ - begin_}; }
    // Makes at least n bytes visible when the data holds them; else all that is left.
    bool ensure(std::size_t n) { return end_ - begin_ >= n || refill(n); }
    void consume(std::size_t n) { begin_ += n; }
    std::uint64_t position() const { return pos_of_end_ - (end_ - begin_); }
    // Bytes from the position to the end of the data as it was when opened.
    std::uint64_t remaining() const;
    void seek(std::uint64_t position);
    bool at_end() { return !ensure(1); }
    ByteSource& source() const { return src_; }

private:
    bool refill(std::size_t n);

    ByteSource& src_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    const char* base_ = nullptr;
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t pos_of_end_ = 0;  // source offset of base_[end_]
};

// Fails with the system's message (and the path) when the file cannot be opened or read.
FileBytes read_file(const std::string& path, std::size_t padding = 0);

// Writes the file beside its target and renames it over the target only once `produce` has
// finished and every byte reached the disk (fsync of the file, then of its folder): a failure
// leaves any previous file intact and no partial one behind. Only regular files are replaced:
// a directory, device, FIFO or socket (or a symbolic link to one, or a dangling link) is an
// Error and stays as it was; a link to a regular file is written through and stays a link.
// New files get mode 0666 less the umask; a replaced file keeps its mode (and owner, where we
// may set it). The temporary file is "<target>.zentra.tmp", locked while it is written: writers
// of one target take turns, and a writer killed midway leaves that one file, which the next
// write to the target removes.
void write_file_atomically(const std::string& path, const std::function<void(OutputBuffer&)>& produce);
// The same for bytes already made, in order.
void write_file_atomically(const std::string& path, std::span<const std::string_view> chunks);

}  // namespace zentrel::io
