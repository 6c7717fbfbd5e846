#include "zentrel/io/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "zentrel/mesh/error.hpp"

namespace zentrel::io {

namespace {

[[noreturn]] void io_error(const std::string& what, const std::string& path, int err) {
    throw Error(what + " \"" + path + "\": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

std::string temp_name_for(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    static const unsigned seed = std::random_device{}();
    std::string name =
        path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(seed ^ (counter.fetch_add(1) * 2654435761u));
    return name;
}

}  // namespace

namespace {

// Opens for reading; directories and devices (a device such as /dev/zero would be read without
// end) are refused with the messages readers have always given.
int open_for_reading(const std::string& path, struct stat& st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) io_error("cannot open", path, errno);
    Fd guard(fd);
    if (::fstat(fd, &st) != 0) io_error("cannot read", path, errno);
    if (S_ISDIR(st.st_mode)) io_error("cannot read", path, EISDIR);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) throw Error("cannot read \"" + path + "\": not a regular file");
    return guard.release();
}

// Size and modification time as fstat gave them when the file was opened.
void check_unchanged_since(int fd, const struct stat& opened, const std::string& path) {
    if (!S_ISREG(opened.st_mode)) return;
    struct stat now {};
    if (::fstat(fd, &now) != 0) io_error("cannot read", path, errno);
    auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    // Not the change time: renaming a new file over this one changes the old file's, and what was
    // read through this descriptor is then still the old file, whole.
    if (now.st_size != opened.st_size || !same_time(now.st_mtim, opened.st_mtim))
        throw Error("the file \"" + path + "\" changed while it was read");
}

FileBytes read_all(int fd, const struct stat& st, const std::string& path, std::size_t padding);

std::size_t read_some(int fd, char* dst, std::size_t n, const std::string& path) {
    for (;;) {
        ssize_t k = ::read(fd, dst, n);
        if (k >= 0) return static_cast<std::size_t>(k);
        if (errno != EINTR) io_error("cannot read", path, errno);
    }
}

}  // namespace

std::size_t MemorySource::read_at(std::uint64_t offset, char* dst, std::size_t n) {
    if (offset >= bytes_.size()) return 0;
    n = std::min<std::uint64_t>(n, bytes_.size() - offset);
    std::memcpy(dst, bytes_.data() + offset, n);
    return n;
}

FileSource::FileSource(const std::string& path) : path_(path) {
    fd_ = open_for_reading(path, opened_);
    if (S_ISREG(opened_.st_mode)) {
        size_ = static_cast<std::uint64_t>(opened_.st_size);
    } else {
        // A pipe cannot be read at an offset: it is read whole, once.
        whole_ = read_all(fd_, opened_, path, 0);
        size_ = whole_.size;
    }
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t FileSource::read_at(std::uint64_t offset, char* dst, std::size_t n) {
    if (offset >= size_) return 0;
    if (whole_.view) return MemorySource({whole_.view, whole_.size}).read_at(offset, dst, n);
    n = std::min<std::uint64_t>(n, size_ - offset);
    std::size_t done = 0;
    while (done < n) {
        ssize_t k = ::pread(fd_, dst + done, n - done, static_cast<off_t>(offset + done));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) io_error("cannot read", path_, errno);
        if (k == 0) break;  // truncated since it was opened
        done += static_cast<std::size_t>(k);
    }
    return done;
}

void FileSource::check_unchanged() const { check_unchanged_since(fd_, opened_, path_); }

InputStream::InputStream(ByteSource& source, std::uint64_t position, std::size_t window)
    : src_(source), capacity_(std::max<std::size_t>(window, 16)) {
    seek(position);
}

std::uint64_t InputStream::remaining() const {
    std::uint64_t p = position();
    return p < src_.size() ? src_.size() - p : 0;
}

void InputStream::seek(std::uint64_t position) {
    if (const char* d = src_.direct()) {
        // Memory needs no window: the view is the bytes themselves.
        base_ = d;
        begin_ = static_cast<std::size_t>(std::min<std::uint64_t>(position, src_.size()));
        end_ = pos_of_end_ = src_.size();
        return;
    }
    begin_ = end_ = 0;
    pos_of_end_ = position;
}

bool InputStream::refill(std::size_t n) {
    if (src_.direct()) return false;
    std::size_t have = end_ - begin_;
    if (n > capacity_ || !buffer_) {
        // Only a token or line longer than the window makes it grow.
        capacity_ = std::max(capacity_, n);
        auto fresh = std::make_unique_for_overwrite<char[]>(capacity_);
        if (have) std::memcpy(fresh.get(), base_ + begin_, have);
        buffer_ = std::move(fresh);
    } else if (have) {
        std::memmove(buffer_.get(), base_ + begin_, have);
    }
    base_ = buffer_.get();
    begin_ = 0;
    end_ = have;
    while (end_ < n) {
        std::size_t k = src_.read_at(pos_of_end_, buffer_.get() + end_, capacity_ - end_);
        if (k == 0) return false;
        end_ += k;
        pos_of_end_ += k;
    }
    return true;
}

namespace {

FileBytes read_all(int fd, const struct stat& st, const std::string& path, std::size_t padding) {
    // The size from fstat is only a hint: the file may change, and pipes have none.
    std::size_t cap = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    FileBytes out;
    out.data = std::make_unique_for_overwrite<char[]>(cap + padding + 1);
    for (;;) {
        if (out.size == cap) {
            char probe;
            if (read_some(fd, &probe, 1, path) == 0) break;
            std::size_t grown = cap ? cap * 2 : 65536;
            auto fresh = std::make_unique_for_overwrite<char[]>(grown + padding + 1);
            std::memcpy(fresh.get(), out.data.get(), out.size);
            fresh[out.size++] = probe;
            out.data = std::move(fresh);
            cap = grown;
            continue;
        }
        std::size_t n = read_some(fd, out.data.get() + out.size, cap - out.size, path);
        if (n == 0) break;
        out.size += n;
    }
    out.capacity = cap + padding;
    std::memset(out.data.get() + out.size, 0, out.capacity + 1 - out.size);
    out.view = out.data.get();
    check_unchanged_since(fd, st, path);
    return out;
}

}  // namespace

FileBytes read_file(const std::string& path, std::size_t padding) {
    struct stat st {};
    Fd fd(open_for_reading(path, st));
    return read_all(fd.get(), st, path, padding);
}

void write_file_atomically(const std::string& path, const std::function<void(OutputBuffer&)>& produce) {
    // Writing through a symbolic link replaces the file it points to, as truncation would.
    std::string target = path;
    struct stat st {};
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
            exists = ::stat(target.c_str(), &st) == 0;
        } else {
            exists = false;
        }
    }
    if (exists) {
        if (S_ISDIR(st.st_mode)) io_error("cannot write", path, EISDIR);
        if (::access(target.c_str(), W_OK) != 0) io_error("cannot write", path, errno);
    }

    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = temp_name_for(target);
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST) io_error("cannot create", path, errno);
    }
    if (raw < 0) io_error("cannot create", path, EEXIST);
    Fd fd(raw);
    try {
        if (exists) (void)::fchmod(fd.get(), st.st_mode & 07777);
        OutputBuffer out([&](const char* p, std::size_t n) {
            while (n) {
                ssize_t k = ::write(fd.get(), p, n);
                if (k < 0 && errno == EINTR) continue;
                if (k < 0) io_error("cannot write", path, errno);
                p += k;
                n -= static_cast<std::size_t>(k);
            }
        });
        produce(out);
        out.flush();
        if (::close(fd.release()) != 0) io_error("cannot write", path, errno);
        if (::rename(temp.c_str(), target.c_str()) != 0) io_error("cannot write", path, errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace zentrel::io
