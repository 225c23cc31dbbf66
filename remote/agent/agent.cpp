#include "remote/agent/agent.h"

#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/layout.h"
#include "common/rio.h"

#include "common/runctl.h"

#include "common/paths.h"
#include "common/proc.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qor::agent {
namespace {

// An oversized request is read off up to this much; beyond it the
// connection is ended rather than read for minutes.
constexpr std::size_t kDrainLimit = 1u << 20;

// The requests of this host's files, directories, accounts and processes.
// The engine on the other host needs none of them from its proxy, which
// acts with the rights of whoever started the run here.
bool beyond_console(std::uint32_t code) {
    return code > 100 || (code >= rio::file_exists && code <= rio::index_list) ||
           (code >= rio::list_subdirs && code <= rio::dir_exists);
}

// The helper's loop: a pid a request, SIGTERM to it when it is a process of
// this install directory's programs, the result back.  It ends when the
// agent closes its end.
[[noreturn]] void terminator_loop(int fd) {
    for (;;) {
        char b[4];
        if (readn(fd, b, 4) != 4) _exit(0);
        const pid_t pid = layout::get_bei32(b);
        const std::int32_t rc = pid > 1 && signal_run_process(pid, SIGTERM) == 0 ? 0 : -1;
        layout::put_bei32(b, rc);
        if (writen(fd, b, 4) != 4) _exit(0);
    }
}

// Started before root's rights are given up, for members of the install
// directory's group only.
int start_terminator(pid_t& helper) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    if (pid == 0) {
        // The helper keeps nothing of the connection.
        if (const int null = open("/dev/null", O_RDWR); null >= 0) {
            for (int fd = 0; fd <= 2; ++fd) (void)dup2(null, fd);
            if (null > 2) close(null);
        }
        close(sv[0]);
        terminator_loop(sv[1]);
    }
    close(sv[1]);
    helper = pid;
    return sv[0];
}

bool install_group_member(const Agent& a, uid_t uid) {
    const long g = install_group(a.install_dir);
    return g >= 0 && user_in_group(uid, static_cast<gid_t>(g));
}

int dispatch(Agent& a, std::uint32_t code) {
    if (a.proxy && beyond_console(code)) {
        kvl_log_line("rqorio: request " + std::to_string(code) +
                         " of the remote run refused: its proxy relays the console only",
                     1);
        return 0;
    }
    int rc = kGoOn;
    if (code > 100) {
        rc = generic_request(a, code);
    } else if (code == rio::end_session) {
        a.end_seen = true;
        return 0;
    } else if (code >= rio::file_exists && code <= rio::index_list) {
        rc = file_operation(a, code);
    } else if (code >= rio::list_subdirs && code <= rio::dir_exists) {
        rc = listing_request(a, code);
    } else if (code == rio::device_message || code == rio::user_message || code == rio::console_output ||
               code == rio::console_answer) {
        rc = console_request(a, code);
    } else if (code == rio::operator_answer || code == rio::status_command) {
        rc = status_request(a, code);
    }
    // Any other code is passed over: the next word is a new request.
    return rc;
}

}  // namespace

bool Connection::read_word(std::int32_t& w) {
    char b[4];
    if (readn(fd_, b, 4) != 4) return false;
    w = layout::get_bei32(b);
    return true;
}

bool Connection::read_bytes(std::string& out, std::size_t n) {
    out.resize(n);
    return n == 0 || readn(fd_, out.data(), static_cast<std::int32_t>(n)) == static_cast<std::int32_t>(n);
}

bool Connection::drain(std::size_t n) {
    if (n > kDrainLimit) return false;
    char buf[4096];
    while (n > 0) {
        const std::size_t k = n < sizeof buf ? n : sizeof buf;
        if (readn(fd_, buf, static_cast<std::int32_t>(k)) != static_cast<std::int32_t>(k)) return false;
        n -= k;
    }
    return true;
}

bool Connection::write_word(std::int32_t w) {
    char b[4];
    layout::put_bei32(b, w);
    return writen(fd_, b, 4) == 4;
}

bool Connection::write_bytes(std::string_view b) {
    return b.empty() || writen(fd_, b.data(), static_cast<std::int32_t>(b.size())) == static_cast<std::int32_t>(b.size());
}

void Agent::close_file() {
    if (open_fd >= 0) close(open_fd);
    open_fd = -1;
}

void Agent::stop_terminator() {
    if (terminator < 0) return;
    close(terminator);
    terminator = -1;
    while (waitpid(terminator_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::int32_t terminate_run(Agent& a, std::int32_t pid) {
    if (a.terminator < 0) return signal_run_process(pid, SIGTERM) == 0 ? 0 : -1;
    char b[4];
    layout::put_bei32(b, pid);
    if (writen(a.terminator, b, 4) != 4 || readn(a.terminator, b, 4) != 4) return -1;
    return layout::get_bei32(b);
}

bool await_input(int fd, int watched) {
    for (;;) {
        safe_point();
        pollfd p[2] = {{fd, POLLIN, 0}, {watched, POLLIN | POLLRDHUP, 0}};
        const int r = poll(p, watched >= 0 ? 2 : 1, 200);
        if (r < 0 && errno != EINTR) return true;
        if (r <= 0) continue;
        if (watched >= 0 && p[1].revents) return false;
        if (p[0].revents) return true;
    }
}

int serve(Agent& a) {
    for (;;) {
        std::int32_t word = 0;
        if (a.proxy) await_input(a.conn.fd());
        if (!a.conn.read_word(word)) return 0;
        if (const int rc = dispatch(a, static_cast<std::uint32_t>(word)); rc != kGoOn) return rc;
    }
}

int serve_peer(Agent& a, PeerUser& who) {
    if (!who.internet || who.uid == 0 || who.uid == geteuid()) return serve(a);
    std::int32_t word = 0;
    if (!a.conn.read_word(word)) return 0;
    const auto code = static_cast<std::uint32_t>(word);
    // The scheduler's wake-up is root's to give, and nothing follows it.
    if (code == rio::gen_hangup && geteuid() == 0) {
        (void)generic_request(a, code);
        return 0;
    }
    if (geteuid() == 0 && install_group_member(a, who.uid)) a.terminator = start_terminator(a.terminator_pid);
    if (!take_on_peer_rights(who, "rqorio", {})) return 0;
    if (const int rc = dispatch(a, code); rc != kGoOn) return rc;
    return serve(a);
}

}  // namespace qor::agent
