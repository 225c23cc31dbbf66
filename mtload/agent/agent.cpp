#include "mtload/agent/agent.h"

#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/layout.h"
#include "common/rio.h"

#include "common/runctl.h"

#include <cerrno>
#include <poll.h>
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

bool await_input(int fd, int watched) {
    for (;;) {
        safe_point();
        pollfd p[2] = {{fd, POLLIN, 0}, {watched, POLLRDHUP, 0}};
        const int r = poll(p, watched >= 0 ? 2 : 1, 200);
        if (r < 0 && errno != EINTR) return true;
        if (r <= 0) continue;
        if (watched >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
        if (p[0].revents) return true;
    }
}

int serve(Agent& a) {
    for (;;) {
        std::int32_t word = 0;
        if (a.proxy) await_input(a.conn.fd());
        if (!a.conn.read_word(word)) return 0;
        const auto code = static_cast<std::uint32_t>(word);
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
        if (rc != kGoOn) return rc;
    }
}

}  // namespace qor::agent
