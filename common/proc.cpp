#include "common/proc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/dates.h"
#include "common/fileio.h"
#include "common/paths.h"

namespace {

// In the child after a failed exec: one line and an empty line in proc.log.
void log_exec_failure(const char* program, int error) noexcept {
    if (!kvlLinePath("log/proc.log")) return;
    int fd = kvlopen(kvlline, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string stamp = kvlstrftime("%m/%d/%y  %X", now32());
    char text[kvl_path_size + 64];
    int n = std::snprintf(text, sizeof text, "%s: execv failed on %s, errno = %d\n\n", stamp.c_str(), program, error);
    if (n > 0) (void)writen(fd, text, n < static_cast<int>(sizeof text) ? n : static_cast<int>(sizeof text) - 1);
    close(fd);
}

}  // namespace

std::int32_t kvlproc(const char* program, char* const* argv, pid_t& pid) noexcept {
    if (access(program, X_OK) != 0) return errno;
    pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) {
        execv(program, argv);
        int error = errno;
        log_exec_failure(program, error);
        _exit(error);
    }
    pid = child;
    return 0;
}
