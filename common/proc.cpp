#include "common/proc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/dates.h"
#include "common/fileio.h"
#include "common/kvlout.h"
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

// Signals this process catches act as the program about to be run would
// take them before it sets up its own: their default action.  Ignored ones
// stay ignored, as exec keeps them.
void default_caught_signals() noexcept {
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa {};
        if (sigaction(s, nullptr, &sa) != 0) continue;
        const bool caught = (sa.sa_flags & SA_SIGINFO) ? sa.sa_sigaction != nullptr
                                                       : sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
        if (!caught) continue;
        sa = {};
        sa.sa_handler = SIG_DFL;
        sigaction(s, &sa, nullptr);
    }
}

}  // namespace

namespace {

// Starts `program`; with `input` >= 0 the child reads that descriptor as its
// standard input and writes its standard output and error to /dev/null.
std::int32_t start_program(const char* program, char* const* argv, int input, pid_t& pid,
                           bool close_others = false) noexcept {
    if (access(program, X_OK) != 0) return errno;
    // A signal meant for the child (a stop sent as soon as its pid is known)
    // must not be taken by a copy of this process's handlers between fork
    // and exec, where it would be lost: the child drops the handlers first.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t child = fork();
    if (child == 0) {
        default_caught_signals();
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (input >= 0) {
            const int null = open("/dev/null", O_WRONLY);
            if (dup2(input, 0) < 0 || null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(errno);
        }
        if (close_others) (void)syscall(SYS_close_range, 3U, ~0U, 0U);
        execv(program, argv);
        int error = errno;
        log_exec_failure(program, error);
        _exit(error);
    }
    const int error = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) return error;
    pid = child;
    return 0;
}

}  // namespace

std::int32_t kvlproc(const char* program, char* const* argv, pid_t& pid) noexcept {
    return start_program(program, argv, -1, pid);
}

std::int32_t kvlproc_with_input(const char* program, char* const* argv, int input, pid_t& pid) noexcept {
    return start_program(program, argv, input, pid);
}

std::int32_t kvlproc_alone(const char* program, char* const* argv, int input, pid_t& pid) noexcept {
    return start_program(program, argv, input, pid, true);
}

namespace qor {

namespace {

// The program file a process runs: 0, or ENOENT for a process that has
// none any more (a zombie, a kernel thread) or is gone.
int program_of(pid_t pid, struct stat& exe) noexcept {
    char exe_path[64];
    std::snprintf(exe_path, sizeof exe_path, "/proc/%d/exe", static_cast<int>(pid));
    if (stat(exe_path, &exe) != 0) return errno;
    return S_ISREG(exe.st_mode) ? 0 : ENOENT;
}

bool in_install_dir(const struct stat& exe) noexcept {
    if (kvlDir[0] == '\0') get_path(kvlDir);
    DIR* dir = opendir(kvlDir);
    if (!dir) return false;
    bool found = false;
    while (!found) {
        const dirent* e = readdir(dir);
        if (!e) break;
        struct stat st;
        // Programs and their other names; links are followed to the file.
        found = fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_dev == exe.st_dev &&
                st.st_ino == exe.st_ino;
    }
    closedir(dir);
    return found;
}

bool is_install_program(const struct stat& exe, const char* name) noexcept {
    if (kvlDir[0] == '\0') get_path(kvlDir);
    struct stat st;
    return stat(kvlDirPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == exe.st_dev &&
           st.st_ino == exe.st_ino;
}

// The parent of a process, from /proc/<pid>/stat; 0 when unknown.
pid_t parent_of(pid_t pid) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* close_paren = std::strrchr(buf, ')');
    int ppid = 0;
    char state = 0;
    if (!close_paren || std::sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return 0;
    return static_cast<pid_t>(ppid);
}

}  // namespace

bool runs_install_program(pid_t pid) noexcept {
    struct stat exe;
    return pid > 1 && program_of(pid, exe) == 0 && in_install_dir(exe);
}

int signal_run_process(pid_t pid, int sig, const char* only_program) noexcept {
    if (pid <= 1 || pid == getpid()) {
        errno = ESRCH;
        return -1;
    }
    // The descriptor pins the process that is examined: a pid taken by
    // another process meanwhile is not signalled in its place.
    const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pfd < 0) return -1;
    int rc = -1;
    struct stat exe;
    const int gone = program_of(pid, exe);
    if (gone != 0) {
        errno = gone == ENOENT ? ESRCH : gone;
    } else if (only_program ? is_install_program(exe, only_program) : in_install_dir(exe)) {
        rc = static_cast<int>(syscall(SYS_pidfd_send_signal, pfd, sig, nullptr, 0));
    } else {
        char text[160];
        std::snprintf(text, sizeof text, "process %d is not a program of the install directory; it was not signalled",
                      static_cast<int>(pid));
        kvl_log_line(text, 1);
        errno = EPERM;
    }
    const int e = errno;
    close(pfd);
    errno = e;
    return rc;
}

bool reap_child_within(pid_t pid, std::chrono::milliseconds limit) noexcept {
    using clock = std::chrono::steady_clock;
    if (pid <= 1) return true;
    const auto until = clock::now() + limit;
    // Opened before the first look: a child still unreaped then is the one
    // the descriptor stands for, and it becomes readable when that child ends.
    const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool reaped = false;
    for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            reaped = true;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
        if (left <= 0) break;
        if (pfd >= 0) {
            pollfd p{pfd, POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        } else {
            ::usleep(1000);  // no descriptor for it: look again a moment later
        }
    }
    if (pfd >= 0) ::close(pfd);
    return reaped;
}

int signal_run_id(pid_t run_id, int sig) noexcept {
    const pid_t engine = getppid();
    const bool of_this_run = run_id > 1 && (run_id == engine || run_id == parent_of(engine));
    return signal_run_process(of_this_run ? run_id : engine, sig);
}

}  // namespace qor
