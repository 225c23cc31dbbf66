/*
 * Opens an index file through a local descriptor or an agent socket, one at a time; the record
 * reader and raw reads both draw on that same handle.
 */
#include "mtload/index_source.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "common/rio.h"

namespace qor::restore {

int IndexSource::open(const std::string& host, const std::string& path) {
    close();
    if (host.empty()) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The fallback keeps a failed open from returning 0, which means success.
        if (fd_ < 0) return errno ? errno : ENOENT;
        reader_ = std::make_unique<indexfile::Reader>(fd_);
        return 0;
    }
    sock_ = remoteOpen(host.c_str(), path.c_str(), kOpenAppend, rio::kAccessRead);
    if (sock_ < 0) {
        const int rc = sock_;
        sock_ = -1;
        return rc == -6 ? ECONNREFUSED : rc == -5 ? ENOENT : EIO;
    }
    reader_ = std::make_unique<indexfile::Reader>([sock = sock_](std::uint8_t* into, std::size_t n) -> long {
        return remoteRead(sock, into, static_cast<std::int32_t>(std::min<std::size_t>(n, INT_MAX)));
    });
    return 0;
}

long IndexSource::read(std::uint8_t* into, std::size_t n) {
    // The agent's count is 32-bit: a 3 GiB request asks for 2147483647 bytes, so callers must
    // loop.
    const std::size_t ask = std::min<std::size_t>(n, INT_MAX);
    if (sock_ >= 0) return remoteRead(sock_, into, static_cast<std::int32_t>(ask));
    if (fd_ < 0) return -1;
    for (;;) {
        const ssize_t r = ::read(fd_, into, ask);
        if (r >= 0 || errno != EINTR) return static_cast<long>(r);
    }
}

void IndexSource::close() {
    // The reader goes first, as it was built on the handle closed below.
    reader_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (sock_ >= 0) (void)remoteClose(sock_);
    // With both at -1, a repeated close, such as the destructor's, does nothing.
    fd_ = sock_ = -1;
}

}  // namespace qor::restore
