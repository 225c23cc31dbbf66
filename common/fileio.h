// File system calls that retry while a signal interrupts them, and exact
// transfers on descriptors and sockets.
//
// Each wrapper clears errno before an attempt and repeats the attempt while
// it reports EINTR; callers see the call's own result (-1 or null on
// failure) and errno.  kvlread and kvlwrite make one transfer each: they may
// move fewer bytes than asked, readn and writen loop for the full count.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

// -1 until settled, then 1 when the system has symbolic links, else 0.
extern std::int32_t havesymlink;
// Settles havesymlink and returns it.
int chk_symlnk() noexcept;

[[nodiscard]] int kvlopen(const char* path, int flags, mode_t mode = 0) noexcept;
[[nodiscard]] ssize_t kvlread(int fd, void* buffer, std::size_t n) noexcept;
[[nodiscard]] ssize_t kvlwrite(int fd, const void* buffer, std::size_t n) noexcept;
[[nodiscard]] int kvlremove(const char* path) noexcept;
[[nodiscard]] DIR* kvlopendir(const char* path) noexcept;
[[nodiscard]] struct dirent* kvlreaddir(DIR* handle) noexcept;
// The status of a final symbolic link itself (not followed) when the system
// has links.
[[nodiscard]] int kvlstat(const char* path, struct stat* status) noexcept;
[[nodiscard]] off_t kvllseek(int fd, off_t offset, int whence) noexcept;
// Record locks (F_GETLK, F_SETLK, F_SETLKW).
[[nodiscard]] int kvlfcntl(int fd, int command, struct flock* lock) noexcept;
// Length of the link text (not NUL-terminated), or -1.
[[nodiscard]] ssize_t kvlreadlink(const char* path, char* buffer, std::size_t size) noexcept;

// Reads until n bytes have arrived; fewer only at end of input; negative on
// failure.  n below 1 gives 0.
[[nodiscard]] std::int32_t readn(int fd, void* buffer, std::int32_t n) noexcept;
// Writes until n bytes have gone out (a socket whose peer is gone gives
// EPIPE, never SIGPIPE); 0 or negative when a write transfers
// nothing or fails.  n below 1 gives 0.
[[nodiscard]] std::int32_t writen(int fd, const void* buffer, std::int32_t n) noexcept;
// writen for a descriptor known not to be a socket (a pipe or a file): no
// socket call is tried first.
[[nodiscard]] std::int32_t writen_nosock(int fd, const void* buffer, std::int32_t n) noexcept;

// Reads at `offset` until n bytes have arrived.  The count read: fewer only at
// the end of the file (errno is then 0) or when a read fails (errno says why).
[[nodiscard]] ssize_t pread_full(int fd, void* buffer, std::size_t n, off_t offset) noexcept;
// Writes at `offset` until n bytes have gone out.  The count written: fewer
// when a write fails (errno says why) or transfers nothing (errno is EIO).
[[nodiscard]] ssize_t pwrite_full(int fd, const void* buffer, std::size_t n, off_t offset) noexcept;
