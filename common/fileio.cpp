/*
 * Wraps file calls so that an interrupted one is repeated, and adds loops that carry a transfer
 * through to the full count. The two kinds of loop report trouble differently. readn and the
 * writen pair return the failing call's result and drop the count so far, while pread_full and
 * pwrite_full return the bytes moved and leave the reason in errno. The calls that deal with
 * symbolic links share one process-wide setting.
 */
#include "common/fileio.h"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "common/runctl.h"

// -1 means undecided, and the first chk_symlnk call turns it into 1. A 0 stored here is kept:
// kvlstat then follows links and kvlreadlink fails at once.
std::int32_t havesymlink = -1;

int chk_symlnk() noexcept {
    if (havesymlink == -1) havesymlink = 1;
    return havesymlink;
}

namespace {

// Repeats `call` while it fails with EINTR; errno is cleared before each try.
template <class F>
auto retry(F call) noexcept {
    for (;;) {
        // retry_interrupted is not given the call's result, so an old EINTR must not be left for
        // it to find after a success.
        errno = 0;
        auto r = call();
        if (!qor::retry_interrupted()) return r;
    }
}

}  // namespace

int kvlopen(const char* path, int flags, mode_t mode) noexcept {
    return retry([&] { return ::open(path, flags, mode); });
}

ssize_t kvlread(int fd, void* buffer, std::size_t n) noexcept {
    return retry([&] { return ::read(fd, buffer, n); });
}

ssize_t kvlwrite(int fd, const void* buffer, std::size_t n) noexcept {
    return retry([&] { return ::write(fd, buffer, n); });
}

int kvlremove(const char* path) noexcept {
    return retry([&] { return std::remove(path); });
}

DIR* kvlopendir(const char* path) noexcept {
    for (;;) {
        errno = 0;
        DIR* d = ::opendir(path);
        if (errno != EINTR) return d;
        // An interrupted attempt that still produced a handle: drop it.
        if (d != nullptr) ::closedir(d);
        qor::safe_point();
    }
}

struct dirent* kvlreaddir(DIR* handle) noexcept {
    if (handle == nullptr) return nullptr;
    // A null result with errno 0 is the end of the directory; with errno set it is a failure.
    return retry([&] { return ::readdir(handle); });
}

int kvlstat(const char* path, struct stat* status) noexcept {
    if (chk_symlnk() == 1) return retry([&] { return ::lstat(path, status); });
    return retry([&] { return ::stat(path, status); });
}

off_t kvllseek(int fd, off_t offset, int whence) noexcept {
    return retry([&] { return ::lseek(fd, offset, whence); });
}

int kvlfcntl(int fd, int command, struct flock* lock) noexcept {
    return retry([&] { return ::fcntl(fd, command, lock); });
}

ssize_t kvlreadlink(const char* path, char* buffer, std::size_t size) noexcept {
    if (chk_symlnk() == 0) return -1;
    // The text in the buffer has no zero byte at its end; the result is its length.
    return retry([&] { return ::readlink(path, buffer, size); });
}

std::int32_t readn(int fd, void* buffer, std::int32_t n) noexcept {
    if (n < 1) return 0;
    auto* p = static_cast<unsigned char*>(buffer);
    std::int32_t left = n;
    while (left > 0) {
        ssize_t r = ::read(fd, p, static_cast<std::size_t>(left));
        if (r < 0) {
            if (qor::retry_interrupted()) continue;
            return static_cast<std::int32_t>(r);
        }
        // End of input gives a short count and not an error: asked for 10 bytes, reads of 4, 3 and
        // 0 return 7.
        if (r == 0) break;
        left -= static_cast<std::int32_t>(r);
        p += r;
    }
    return n - left;
}

namespace {

std::int32_t write_loop(int fd, const void* buffer, std::int32_t n, bool socket) noexcept {
    if (n < 1) return 0;
    auto* p = static_cast<const unsigned char*>(buffer);
    std::int32_t left = n;
    while (left > 0) {
        // On a socket whose peer went away the write fails with EPIPE
        // instead of ending the process with a signal.
        ssize_t r = socket ? ::send(fd, p, static_cast<std::size_t>(left), MSG_NOSIGNAL) : -1;
        // The first send on a pipe or file fails with ENOTSOCK before anything is sent. The flag
        // then stays off, so this piece and the rest of the buffer go through write.
        if (socket && r < 0 && errno == ENOTSOCK) socket = false;
        if (!socket) r = ::write(fd, p, static_cast<std::size_t>(left));
        if (r < 0 && qor::retry_interrupted()) continue;
        if (r <= 0) return static_cast<std::int32_t>(r);
        left -= static_cast<std::int32_t>(r);
        p += r;
    }
    return n - left;
}

}  // namespace

std::int32_t writen(int fd, const void* buffer, std::int32_t n) noexcept { return write_loop(fd, buffer, n, true); }

std::int32_t writen_nosock(int fd, const void* buffer, std::int32_t n) noexcept {
    return write_loop(fd, buffer, n, false);
}

ssize_t pread_full(int fd, void* buffer, std::size_t n, off_t offset) noexcept {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = retry([&] { return ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got)); });
        if (r < 0) break;
        if (r == 0) {
            // A short count with errno 0 means the file ended. Reading 100 bytes at 4000 from a
            // file of 4060 gets 60, then 0 at 4060, and returns 60.
            errno = 0;
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

ssize_t pwrite_full(int fd, const void* buffer, std::size_t n, off_t offset) noexcept {
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t put = 0;
    while (put < n) {
        ssize_t r = retry([&] { return ::pwrite(fd, p + put, n - put, offset + static_cast<off_t>(put)); });
        if (r < 0) break;
        if (r == 0) {
            // A write that makes no progress must stop the loop, and EIO gives this short count a
            // reason like the other failures.
            errno = EIO;
            break;
        }
        put += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(put);
}
