/*
 * Forks and runs a program after checking that it is executable; a result of 0 means only that the
 * fork worked, as a failing execv shows up later, in the child's exit status.
 */
#include "db/procstart.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "db/dblog.h"

namespace qor::db {

int start_program(const std::string& path, const std::vector<std::string>& argv, pid_t& pid) {
    if (access(path.c_str(), X_OK) != 0) return errno;
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    // Built before the fork, so the child need not allocate memory for them.
    std::string log = install_dir() + "/log/proc.log";
    std::string date = log_date();
    pid_t child = fork();
    if (child < 0) return errno;
    if (child == 0) {
        execv(path.c_str(), av.data());
        int e = errno;
        int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dprintf(fd, "%s: execv failed on %s, errno = %d\n\n", date.c_str(), path.c_str(), e);
            close(fd);
        }
        // Unlike exit, this does not run exit handlers or flush stdio buffers copied from the
        // parent.
        _exit(e);
    }
    pid = child;
    return 0;
}

}  // namespace qor::db
