#include "zentrel/io/file_access.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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
    // A position still in the buffer (a reader stepping over headers) costs no read.
    if (buffer_ && position <= pos_of_end_ && pos_of_end_ - position <= end_) {
        begin_ = end_ - static_cast<std::size_t>(pos_of_end_ - position);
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

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The file a write replaces: the path itself, or the file its symbolic links lead to (the links
// stay). Only a regular file is ever replaced: renaming over a device, a FIFO or a socket would
// take its place (as root, a link to /dev/null would replace the system's /dev/null).
struct WriteTarget {
    std::string path;
    bool exists = false;
    struct stat st {};
};

WriteTarget write_target(const std::string& path) {
    WriteTarget t{path};
    if (::lstat(path.c_str(), &t.st) != 0) {
        if (errno == ENOENT) return t;  // a new file (a missing folder fails when it is created)
        io_error("cannot write", path, errno);
    }
    if (S_ISLNK(t.st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) {
            // A dangling link names no file to write through: replacing the link would lose it.
            if (errno == ENOENT)
                throw Error("cannot write \"" + path + "\": it is a symbolic link to a file that does not exist");
            io_error("cannot write", path, errno);
        }
        t.path = real;
        std::free(real);
        if (::stat(t.path.c_str(), &t.st) != 0) io_error("cannot write", path, errno);
    }
    t.exists = true;
    if (S_ISDIR(t.st.st_mode)) io_error("cannot write", path, EISDIR);
    if (!S_ISREG(t.st.st_mode))
        throw Error("cannot write \"" + path + "\": it is " + kind_of(t.st.st_mode) + ", not a regular file");
    // Renaming needs the folder's permission only: a read-only file must not be replaced either.
    if (::faccessat(AT_FDCWD, t.path.c_str(), W_OK, AT_EACCESS) != 0) io_error("cannot write", path, errno);
    return t;
}

// One temporary name per target, so that a writer killed midway leaves one file at most, which
// the next write to that target removes. A name too long for the folder is replaced by a hash.
std::string temp_path_for(const std::string& target) {
    std::size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    constexpr std::string_view kSuffix = ".zentra.tmp";
    if (name.size() + kSuffix.size() <= NAME_MAX) return folder + name + std::string(kSuffix);
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = "0123456789abcdef"[h & 15];
    hex[16] = '\0';
    return folder + ".zentra-" + hex + ".tmp";
}

std::string folder_of(const std::string& target) {
    std::size_t slash = target.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : target.substr(0, slash);
}

// Creates the temporary file and holds an exclusive flock on it until the caller closes it.
// Writers of one target, in this process or others, take turns on the one temporary name:
// - each creates it with O_EXCL, locks it, and checks that the name still leads to the file it
//   locked (a writer before it may have renamed it over the target or removed it);
// - a file found there already is locked first (a live writer keeps it locked until it renamed
//   it away); when it is still there once locked, its writer died: it is removed and the turn
//   begins again.
// So a writer only ever writes to a file it created and holds, and renames it while holding it.
int create_locked_temp(const std::string& temp, const std::string& path) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        bool fresh = true;
        int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (raw < 0 && errno == EEXIST) {
            fresh = false;
            struct stat there {};
            if (::lstat(temp.c_str(), &there) != 0) continue;  // gone meanwhile
            if (!S_ISREG(there.st_mode))
                throw Error("cannot write \"" + path + "\": its temporary file \"" + temp +
                            "\" exists and is not a regular file");
            raw = ::open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (raw < 0 && errno == ENOENT) continue;
        }
        if (raw < 0) io_error("cannot create", temp, errno);
        Fd fd(raw);
        struct stat mine {};
        if (::fstat(fd.get(), &mine) != 0) io_error("cannot create", temp, errno);
        if (!S_ISREG(mine.st_mode))
            throw Error("cannot write \"" + path + "\": its temporary file \"" + temp + "\" is not a regular file");
        while (::flock(fd.get(), LOCK_EX) != 0)
            if (errno != EINTR) io_error("cannot lock", temp, errno);
        struct stat there {};
        if (::lstat(temp.c_str(), &there) != 0 || there.st_dev != mine.st_dev || there.st_ino != mine.st_ino) continue;
        if (!fresh) {
            ::unlink(temp.c_str());
            continue;
        }
        return fd.release();
    }
    throw Error("cannot write \"" + path + "\": its temporary file \"" + temp + "\" keeps changing");
}

void write_all(int fd, const char* p, std::size_t n, const std::string& path) {
    while (n) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) io_error("cannot write", path, errno);
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

// The rename reaches the disk with the folder's entry; a file system that cannot sync a folder
// (EINVAL) has nothing more to do.
void sync_folder(const std::string& folder, const std::string& path) {
    int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) io_error("cannot sync the folder of", path, errno);
    Fd fd(raw);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) io_error("cannot sync the folder of", path, errno);
}

}  // namespace

void write_file_atomically(const std::string& path, const std::function<void(OutputBuffer&)>& produce) {
    const WriteTarget target = write_target(path);
    const std::string temp = temp_path_for(target.path);
    Fd fd(create_locked_temp(temp, path));
    try {
        if (target.exists) {
            // The owner first: changing it clears the set-id bits that the mode then restores.
            if (target.st.st_uid != ::geteuid() || target.st.st_gid != ::getegid())
                (void)::fchown(fd.get(), target.st.st_uid, target.st.st_gid);
            (void)::fchmod(fd.get(), target.st.st_mode & 07777);
        }
        OutputBuffer out([&](const char* p, std::size_t n) { write_all(fd.get(), p, n, path); });
        produce(out);
        out.flush();
        if (::fsync(fd.get()) != 0) io_error("cannot write", path, errno);
        if (::rename(temp.c_str(), target.path.c_str()) != 0) io_error("cannot write", path, errno);
    } catch (...) {
        // Still locked by us: no other writer has the name yet.
        ::unlink(temp.c_str());
        throw;
    }
    sync_folder(folder_of(target.path), path);
}

void write_file_atomically(const std::string& path, std::span<const std::string_view> chunks) {
    write_file_atomically(path, [&](OutputBuffer& out) {
        for (std::string_view c : chunks) out.append(c);
    });
}

}  // namespace zentrel::io
