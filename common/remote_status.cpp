/*
 * Talks to the status service on other hosts, in two ways. remote_destination keeps one open
 * connection per host index, made by startremsrv on first use, and sends each text over it as a
 * frame built by doremotestf. getremstat instead opens a connection for a single question, waits
 * for the answer and closes it again. Both connect through connect_status_service, which reports
 * failures itself, so callers only see a negative descriptor.
 */
#include "common/remote_status.h"

#include "common/catalog.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/rio.h"
#include "common/runqueue.h"
#include "common/services.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace qor {
namespace {

constexpr int kMsgStopWord = 94, kMsgCutShort = 207, kMsgStopped = 217;
constexpr int kMsgServiceName = 244, kMsgNoService = 247;
// Upper limit for an answer's length, checked before memory is set aside for it.
constexpr std::int32_t kMaxAnswer = 65536;

std::string catalogue_text(int n, const char* fallback) {
    return msg ? msgretrievemessage(msg, n, nullptr, msgargs) : std::string(fallback);
}

// Closes the descriptor on each of getremstat's many returns. Copying is off because two owners
// would close the same number twice. The lasting connections of startremsrv are plain descriptors,
// as they must outlive the call.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// The agent's status service on `host`, connected; the failure reports of
// status relays and remote destinations name their own locations and texts.
struct ConnectReports {
    int host_location, socket_location, service_location, connect_location;
    const char* socket_text;
    int flags;
};

// Returns a descriptor the caller owns. The flags in `r` apply only to a local shortage or a
// failed connect; an unknown host is reported as fatal and a missing service as a notice, whoever
// asks.
int connect_status_service(const std::string& host, const ConnectReports& r) {
    if (kvlDir[0] == '\0') get_path(kvlDir);
    int sock = -1;
    const int e = connect_service(host, catalogue_text(kMsgServiceName, "rqorio"), kvlDir, sock);
    if (e == 0) return sock;
    errno = e;
    if (e == EHOSTUNREACH)
        rio::report_unknown_host(dest::fatal, r.host_location, host);
    else if (e == ENOENT)
        rio::report_system_error(dest::notice, r.service_location, catalogue_text(kMsgNoService, "no service"));
    else if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
        rio::report_system_error(r.flags, r.socket_location, r.socket_text);
    else
        rio::report_system_error(r.flags, r.connect_location, "g r s connect");
    return -1;
}

bool put_word(int fd, std::uint32_t w) {
    char b[4];
    layout::put_be32(b, w);
    return writen(fd, b, 4) == 4;
}

// Per process: the connections this process opened, by host index, and the
// hosts whose failure is being reported right now.
std::map<int, int> connections;
// startremsrv refuses a host listed here. A report that is itself routed to the failing host
// therefore ends at once instead of connecting, failing and reporting again without end.
std::set<int> reporting;

}  // namespace

int remote_file_write(int fd, const char* data, std::size_t length) {
    return remoteWrite(fd, data, static_cast<std::int32_t>(length));
}

bool remote_destination(int h, int code, const char* dest, std::string_view text) {
    auto it = connections.find(h);
    // First text for this host: a successful startremsrv has put the connection in the map, so the
    // second find cannot miss.
    if (it == connections.end()) {
        if (startremsrv(h) != 0) return false;
        it = connections.find(h);
    }
    return doremotestf(it->second, static_cast<std::uint32_t>(code), dest, text) >= 0;
}

// Uses descriptor 0 as the connection, so it is meant for a process whose standard input is the
// socket to its front end.
void front_end_console(std::string_view text) { (void)doremotestf(0, rio::console_output, "ignore", text); }

int doremotestf(int connection, std::uint32_t code, std::string_view name, std::string_view text) {
    // The 12 bytes are three big-endian words: code, name length and text length. With the name
    // "ignore" and the text "hi" the frame is 20 bytes: the name at 8, the text length at 14, the
    // text at 18. It is built whole so that it goes out in one call.
    std::string frame(12 + name.size() + text.size(), '\0');
    layout::put_be32(frame.data(), code);
    layout::put_be32(frame.data() + 4, static_cast<std::uint32_t>(name.size()));
    name.copy(frame.data() + 8, name.size());
    layout::put_be32(frame.data() + 8 + name.size(), static_cast<std::uint32_t>(text.size()));
    text.copy(frame.data() + 12 + name.size(), text.size());
    return writen(connection, frame.data(), static_cast<std::int32_t>(frame.size()));
}

int startremsrv(int h) {
    if (h < 0 || h >= 32 || reporting.count(h)) return -1;
    const std::string host = kvl_remote_host(h);
    // Must be set before the connect and cleared after it, since failures are reported inside that
    // call.
    reporting.insert(h);
    const int fd = connect_status_service(host, {137, 138, 143, 139, "get_remote_status", dest::fatal});
    reporting.erase(h);
    if (fd < 0) return -1;
    // Recorded twice: the map serves remote_destination, the call below tells the output code
    // which descriptor belongs to the host.
    connections[h] = fd;
    kvl_set_remote_connection(h, fd);
    return 0;
}

// `text` carries the command in and the answer out. Another type or a failed connect leaves it as
// it was; a broken exchange replaces it with a message giving the bytes moved, the bytes expected
// and the error number.
void getremstat(long type, const std::string& host, std::int32_t engine_pid, std::string& text) {
    if (type != kStatusCommandType && type != kOperatorAnswerType) return;
    Socket s(connect_status_service(host, {137, 138, 143, 139, "getremstat", dest::operator_error}));
    if (s.get() < 0) return;
    bool stop = false;
    if (type == kStatusCommandType) {
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::string word = catalogue_text(kMsgStopWord, "QUIT"), upper = text;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Any leading part of the stop word counts, in either case: with QUIT, "q" and "Quit"
        // match and "quitx" does not. The test for empty is needed because an empty text would
        // match every word.
        stop = !upper.empty() && word.compare(0, upper.size(), upper) == 0;
    }
    const std::uint32_t code = type == kStatusCommandType ? rio::status_command : rio::operator_answer;
    // What the request takes: three 4-byte words (code, process id, text length) and the text
    // itself.
    std::int32_t moved = 0, expected = 12 + static_cast<std::int32_t>(text.size());
    auto cut_short = [&](int e) {
        msgsetarg(0, std::to_string(moved));
        msgsetarg(1, std::to_string(expected));
        msgsetarg(2, std::to_string(e));
        text = msg ? msgretrievemessage(msg, kMsgCutShort, nullptr, msgargs) : std::string("cut short");
    };
    if (!put_word(s.get(), code) || !put_word(s.get(), static_cast<std::uint32_t>(engine_pid)) ||
        !put_word(s.get(), static_cast<std::uint32_t>(text.size())) ||
        writen(s.get(), text.data(), static_cast<std::int32_t>(text.size())) != static_cast<std::int32_t>(text.size())) {
        cut_short(errno);
        return;
    }
    moved = expected;
    char lw[4];
    const std::int32_t got = readn(s.get(), lw, 4);
    if (got != 4) {
        // After a stop command, a connection closed without an answer is the expected outcome, so
        // it is told as success. For other requests it counts as cut short, with error 0.
        if (got == 0 && stop) {
            text = catalogue_text(kMsgStopped, "stopped");
        } else {
            expected = 4;
            moved = std::max(got, 0);
            cut_short(got < 0 ? errno : 0);
        }
        return;
    }
    const std::int32_t len = layout::get_bei32(lw);
    // A negative length would turn into a huge size in the string below. The limit itself, 65536,
    // is still accepted.
    if (len < 0 || len > kMaxAnswer) {
        expected = 4;
        moved = 4;
        cut_short(EPROTO);
        return;
    }
    std::string answer(static_cast<std::size_t>(len), '\0');
    const std::int32_t n = readn(s.get(), answer.data(), len);
    if (n != len) {
        // readn may return a negative value on an error, which must not show up as a byte count.
        moved = std::max(n, 0);
        expected = len;
        cut_short(n < 0 ? errno : 0);
        return;
    }
    (void)put_word(s.get(), rio::end_session);
    // Reached only with the complete answer, so the caller never gets part of one. A length of 0
    // gives an empty text.
    text = answer;
}

}  // namespace qor
