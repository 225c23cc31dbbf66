/*
 * Finds a running engine and carries short requests to it for the status screens. try_contact
 * reads the run's contact record, here or through the scheduler host's agent, and then opens
 * either the local message queue or a connection to the engine's agent. ask then uses whichever
 * link is open and gives nothing on failure. The free functions judge whether a run still exists
 * and send signals over a connection of their own, apart from the link.
 */
#include "char/ui/monitor/engine_link.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "common/fileio.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/rio.h"
#include "common/runqueue.h"
#include "common/safefile.h"

namespace qor::ui {
namespace {

// Longest answer of the agent this screen takes (a status text or block).
constexpr std::int32_t kLargestAgentAnswer = 16384;

// Bounds every read and write on a connection of the screens.
void bound_socket(int sock) {
    timeval tv{};
    // The 10000 ms become 10 whole seconds and any fraction is lost. A wait below one second would
    // become zero, which for these socket options means no limit at all.
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kAnswerWait).count();
    (void)setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The agent of `host`, without the client's own reports (the screens own
// the terminal), its waits bounded.
int agent_of(const std::string& host) {
    rio::set_reports(false);
    const int sock = ::strt_rkvlio(host.c_str());
    if (sock >= 0) bound_socket(sock);
    return sock;
}

// Words go out with the high byte first, whatever this host's order; a short write counts as
// failure.
bool put_word(int sock, std::int32_t w) {
    char b[4];
    layout::put_bei32(b, w);
    return writen(sock, b, 4) == 4;
}

bool read_here(const ContactPlace& where) {
    return where.scheduler_host.empty() || where.scheduler_host == this_host_name();
}

// A file of the run, opened only when it is owned by root, by this user or
// by the job's owner.
int open_run_file(const std::string& path, uid_t job_owner) {
    int fd = open_trusted(path.c_str(), O_RDONLY | O_CLOEXEC, ::getuid());
    // Only a refused owner (EPERM) leads to the second try, so a missing file fails at once. The
    // user id -1 stands for no known job owner.
    if (fd < 0 && errno == EPERM && job_owner != static_cast<uid_t>(-1))
        fd = open_trusted(path.c_str(), O_RDONLY | O_CLOEXEC, job_owner);
    return fd;
}

std::optional<ContactRecord> contact_here(const ContactPlace& where) {
    const int fd = open_run_file(contact_path(where.run_id), where.job_owner);
    if (fd < 0) return std::nullopt;
    std::uint8_t b[kvlc::kSize];
    const ssize_t n = ::pread_full(fd, b, sizeof b, 0);
    ::close(fd);
    // A short file is treated as no contact at all, so contact_of gets complete records only.
    if (n != static_cast<ssize_t>(sizeof b)) return std::nullopt;
    return contact_of(b);
}

std::optional<ContactRecord> contact_there(const ContactPlace& where) {
    rio::set_reports(false);
    const int sock = remoteOpen(where.scheduler_host.c_str(), contact_path(where.run_id).c_str(), kOpenAppend, 0);
    if (sock < 0) return std::nullopt;
    bound_socket(sock);
    std::uint8_t b[kvlc::kSize];
    const int n = remoteRead(sock, b, sizeof b);
    // Must be asked while the connection is still open.
    const bool swapped = remoteBackchk(sock) == 1;
    (void)remoteClose(sock);
    if (n != static_cast<int>(sizeof b)) return std::nullopt;
    // The two four-byte numbers are turned round when the byte orders differ: 01 02 03 04 becomes
    // 04 03 02 01.
    if (swapped)
        for (std::size_t off : {kvlc::owner.off, kvlc::run_id.off}) std::reverse(b + off, b + off + 4);
    return contact_of(b);
}

}  // namespace

std::string this_host_name() {
    char h[256] = {};
    (void)kvlGetHostNm(h, sizeof h);
    return h;
}

// The queue is only forgotten, not removed, since it belongs to the run. Both words become kNoLink
// rather than kNotTried, so tried() stays true afterwards.
void EngineLink::drop() {
    if (agent >= 0) {
        (void)put_word(agent, rio::end_session);
        ::close(agent);
    }
    agent = queue = kNoLink;
}

bool EngineLink::try_contact(const ContactPlace& where) {
    // Ends any earlier link first, so that repeated attempts do not pile up open connections.
    drop();
    remote = false;
    const auto c = fetch_contact(where);
    if (!c) return false;
    contact = *c;
    // The agent is also used on this same host when the contact names another run id than the one
    // asked for.
    remote = contact.host != this_host_name() || contact.run_id != where.run_id;
    if (remote) {
        agent = agent_of(contact.host);
        if (agent < 0) {
            agent = kNoLink;
            // Spaces out the attempts of a caller that tries again at once; the caller is held for
            // these two seconds.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            return false;
        }
        return true;
    }
    // The queue's registry is the engine's, as its contact file is.
    const auto q = open_run_queue(contact.run_id, ::getuid());
    // The job owner is tried only when the first open found nothing and an owner is known.
    const auto q2 = q || where.job_owner == static_cast<uid_t>(-1) ? q : open_run_queue(contact.run_id, where.job_owner);
    if (!q2) return false;
    queue = *q2;
    return true;
}

std::optional<std::string> EngineLink::ask(std::string_view request, std::size_t max) {
    if (!linked()) return std::nullopt;
    std::string text(request);
    if (remote) {
        text.push_back('\0');
        // Counts the zero byte just added, so a request of "abc" is announced as 4 bytes.
        const auto len = static_cast<std::int32_t>(text.size());
        if (!put_word(agent, rio::status_command) || !put_word(agent, contact.run_id) || !put_word(agent, len) ||
            writen(agent, text.data(), len) != len)
            return std::nullopt;
        char w[4];
        if (readn(agent, w, 4) != 4) return std::nullopt;
        const std::int32_t n = layout::get_bei32(w);
        // Checked before the length is used to allocate memory.
        if (n < 0 || n > kLargestAgentAnswer) return std::nullopt;
        std::string answer(static_cast<std::size_t>(n), '\0');
        if (readn(agent, answer.data(), n) != n) return std::nullopt;
        // Cut only after the whole answer has been read; bytes left on the connection would be
        // taken for the start of the next answer.
        if (answer.size() > max) answer.resize(max);
        return answer;
    }
    const long own = static_cast<long>(::getpid());
    // The process id in front is the number await_reply then waits on. Process 4321 asking "S"
    // sends "4321 S" and a zero byte, 7 bytes in all.
    std::string body = std::to_string(own) + " " + text;
    body.push_back('\0');
    if (body.size() > kMaxTextMsg || send_nowait_to(queue, kStatusCommandType, body) != NoWaitSend::sent)
        return std::nullopt;
    return await_reply(queue, own, max, kAnswerWait);
}

std::optional<ContactRecord> fetch_contact(const ContactPlace& where) {
    return read_here(where) ? contact_here(where) : contact_there(where);
}

bool front_end_alive_here(const ContactPlace& where) {
    // kill treats 0 and negative numbers as process groups and 1 is the init process, so none of
    // these can stand for a run.
    if (!read_here(where) || where.run_id <= 1) return false;
    // Signal 0 only tests for existence; EPERM means that the process exists but belongs to
    // another user.
    return ::kill(where.run_id, 0) == 0 || errno == EPERM;
}

// The local process test comes first and can spare the contact read. Without a usable run id the
// answer is false.
bool run_gone(const ContactPlace& where) {
    if (where.run_id <= 1) return false;
    if (front_end_alive_here(where)) return false;
    return !fetch_contact(where);
}

int kvlRemoteSig(const std::string& host, std::int32_t pid, std::int32_t signal) {
    const int sock = agent_of(host);
    if (sock < 0) return kNoAgent;
    // Two words with the high byte first: the process in bytes 0 to 3, the signal in bytes 4 to 7.
    // Process 258 is sent as 00 00 01 02.
    std::string payload(8, '\0');
    layout::put_bei32(payload.data(), pid);
    layout::put_bei32(payload.data() + 4, signal);
    rio::GenericReply reply;
    (void)remoteGenericRequest(sock, rio::gen_signal, payload, reply);
    (void)kill_rkvlio(sock);
    return reply.status;
}

}  // namespace qor::ui
