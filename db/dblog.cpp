/*
 * Appends messages to log/db.log under the install directory, opening and closing the file for
 * each one, so no descriptor is kept between calls. dblog_line adds the date, a separator and the
 * newline; dblog_fmt adds only the date, and dblog_raw nothing. A message is dropped silently when
 * the file cannot be opened.
 */
#include "db/dblog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/dates.h"
#include "common/fileio.h"
#include "common/paths.h"

namespace qor::db {

std::string install_dir() {
    // Looked up on every call: a library caller may change Qorvane (tests do).
    char dir[kvl_path_size];
    get_path(dir);
    return dir;
}

std::string log_date() { return kvlstrftime("%m/%d/%y  %X", now32()); }

namespace {

void append(const std::string& line) {
    // Logging must not disturb the errno that a caller may still want to examine.
    int saved = errno;
    std::string path = install_dir() + "/log/db.log";
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        (void)writen(fd, line.data(), static_cast<std::int32_t>(line.size()));
        close(fd);
    }
    errno = saved;
}

std::string vformat(const char* fmt, va_list ap) {
    char buf[2048];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return {};
    // vsnprintf returns the full length wanted, not the length stored: a 3000-character message is
    // cut to the 2047 that fit before the terminating zero.
    return std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

}  // namespace

void dblog_line(const std::string& text) { append(log_date() + ": " + text + "\n"); }

void dblog_fmt(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    append(log_date() + s);
}

void dblog_raw(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    append(s);
}

}  // namespace qor::db
