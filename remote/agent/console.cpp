// Console relay (1, 2, 6, 7) and the status relay for running engines (4, 5).
#include "remote/agent/agent.h"

#include "common/dates.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/peer.h"
#include "common/registry.h"
#include "common/remote_status.h"
#include "common/rio.h"
#include "common/runctl.h"
#include "common/runobjects.h"
#include "common/runqueue.h"
#include "common/termtext.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qor::agent {
namespace {

constexpr std::size_t kMaxTerminalName = 64;
constexpr std::size_t kMaxConsoleText = 32768;
constexpr std::size_t kMaxStatusMessage = 8192;
constexpr std::size_t kStatusBlockSize = 1488;
constexpr std::string_view kBinaryStatus = "BINARYSTATUS";
// How long an engine's answer is waited for before the asker gets an empty
// one; the asker going away ends the wait at once.
constexpr auto kAnswerWait = std::chrono::seconds(30);
constexpr auto kAnswerPoll = std::chrono::milliseconds(10);

// A length-counted operand; over its limit it is read off and dropped.
enum class Operand { ok, dropped, broken };

Operand read_operand(Connection& c, std::string& out, std::size_t limit) {
    std::int32_t len = 0;
    if (!c.read_word(len) || len < 0) return Operand::broken;
    if (static_cast<std::size_t>(len) > limit) return c.drain(static_cast<std::size_t>(len)) ? Operand::dropped : Operand::broken;
    if (!c.read_bytes(out, static_cast<std::size_t>(len))) return Operand::broken;
    return Operand::ok;
}

std::string upto_nul(const std::string& s) { return s.substr(0, s.find('\0')); }

// Writes to a terminal only: a character device under /dev/ that is a
// terminal, never a file and never through a link; a user other than root
// reaches only terminals of their own.
void to_terminal(const std::string& path, std::string_view text) {
    const int fd = open_message_device(path);
    if (fd < 0) return;
    struct stat st;
    const bool own = geteuid() == 0 || (fstat(fd, &st) == 0 && st.st_uid == geteuid());
    if (own && isatty(fd)) {
        const std::string shown = terminal_text(text);
        (void)writen(fd, shown.data(), static_cast<std::int32_t>(shown.size()));
    }
    close(fd);
}

// The front end's console is this agent's standard output.
void write_console(std::string_view text) {
    const std::string shown = shown_on(1, text);
    (void)writen(1, shown.data(), static_cast<std::int32_t>(shown.size()));
}

void refused_in_service_mode(std::uint32_t code) {
    kvl_log_line("rqorio: console request " + std::to_string(code) +
                     " refused: the connection is this agent's standard input and output",
                 1);
}

}  // namespace

int console_request(Agent& a, std::uint32_t code) {
    if (code == rio::console_answer) {
        std::string line;
        if (a.service_mode) {
            refused_in_service_mode(code);
        } else {
            char ch;
            for (;;) {
                // A remote run that ended while its question was open, or
                // had it answered another way (kvlc) and went on, wants no
                // answer: what it sent is read instead.  It asks again
                // while it still waits.  A line begun is read to its end.
                if (a.proxy && line.empty() && !await_input(0, a.conn.fd())) return kGoOn;
                const ssize_t n = read(0, &ch, 1);
                if (n < 0 && retry_interrupted()) continue;
                if (n <= 0 || ch == '\n') break;
                if (line.size() < kMaxConsoleText) line.push_back(ch);
            }
        }
        return a.conn.write_word(static_cast<std::int32_t>(line.size())) && a.conn.write_bytes(line) ? kGoOn : 0;
    }
    std::string name, text;
    const Operand n = read_operand(a.conn, name, kMaxTerminalName);
    if (n == Operand::broken) return 0;
    const Operand t = read_operand(a.conn, text, kMaxConsoleText);
    if (t == Operand::broken) return 0;
    if (n == Operand::dropped || t == Operand::dropped) return kGoOn;
    name = upto_nul(name);
    switch (code) {
    case rio::device_message: to_terminal(name, text); break;
    case rio::user_message: {
        for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        char list[32][36];
        int count = 32;
        unametocons(name.c_str(), list, count);
        for (int i = 0; i < count; ++i) to_terminal(list[i], text);
        break;
    }
    case rio::console_output:
        if (a.service_mode)
            refused_in_service_mode(code);
        else
            write_console(text);
        break;
    }
    return kGoOn;
}

namespace {

// The run queue of run `run_id` on this host, from the first 60 bytes of its
// id registry: -1 when the registry cannot be read or the queue is gone.
int run_queue_of(std::int32_t run_id) {
    const int fd = open(registry_path(run_id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    char words[60];
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readn(fd, words, sizeof words) == sizeof words;
    close(fd);
    if (!ok) return -1;
    const key_t key = layout::get_i32(words + 4 * regw::queue_key);
    return qor::ipc::find_queue(key);
}

bool asker_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void log_lost_queue(const std::string& install_dir, int e, int queue) {
    const std::string line = kvlstrftime("%m/%d/%y  %X", static_cast<std::int32_t>(std::time(nullptr))) +
                             ": wait_msgb: errno= " + std::to_string(e) + " on msgrcv (msgid= " + std::to_string(queue) +
                             ")\n";
    const int fd = open((install_dir + "/log/restore.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)writen(fd, line.data(), static_cast<std::int32_t>(line.size()));
    close(fd);
}

// The engine's answer of type `type`: a text, or the status block's 1,488
// bytes.  A queue that vanishes ends the agent with the error number.
std::string wait_answer(Agent& a, int queue, long type, bool binary) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    for (;;) {
        if (auto body = take_from(queue, type, kMaxTextMsg)) {
            if (!binary) return std::string(body->c_str(), strnlen(body->data(), body->size()));
            body->resize(kStatusBlockSize, '\0');
            return *body;
        }
        if (errno == EIDRM || errno == EINVAL) {
            const int e = errno;
            log_lost_queue(a.install_dir, e, queue);
            std::exit(e);
        }
        if (errno != ENOMSG && errno != EINTR) return binary ? std::string(kStatusBlockSize, '\0') : std::string();
        if (std::chrono::steady_clock::now() > deadline || asker_gone(a.conn.fd()))
            return binary ? std::string(kStatusBlockSize, '\0') : std::string();
        std::this_thread::sleep_for(kAnswerPoll);
    }
}

bool reply_text(Connection& c, std::string_view text) {
    return c.write_word(static_cast<std::int32_t>(text.size())) && c.write_bytes(text);
}

std::string this_host() {
    char name[256] = {};
    return kvlGetHostNm(name, sizeof name) == 0 ? std::string(name) : std::string();
}

}  // namespace

int status_request(Agent& a, std::uint32_t code) {
    char pw[4];
    if (readn(a.conn.fd(), pw, 4) != 4) return 0;
    // The run id comes in either byte order.
    const std::uint32_t little = static_cast<std::uint32_t>(static_cast<unsigned char>(pw[0])) |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(pw[1])) << 8 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(pw[2])) << 16 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(pw[3])) << 24;
    const std::int32_t pid = little <= 65535 ? static_cast<std::int32_t>(little) : layout::get_bei32(pw);
    const std::string own = std::to_string(a.own_id) + " ";
    std::string text;
    const Operand t = read_operand(a.conn, text, kMaxStatusMessage - own.size());
    if (t == Operand::broken) return 0;
    if (t == Operand::dropped) return reply_text(a.conn, {}) ? kGoOn : 0;
    text = upto_nul(text);
    const bool answer = code == rio::operator_answer;
    const long type = answer ? kOperatorAnswerType : kStatusCommandType;

    // An engine on another host is asked through that host's agent; a
    // contact that names this host under another name and the same run
    // would only come back here.
    auto contact = read_contact(pid, getuid());
    if (!contact && getuid() != 0) contact = read_contact(pid, 0);
    if (contact && (contact->host != this_host() || contact->run_id != pid) &&
        (contact->run_id != pid || !is_this_host(contact->host))) {
        getremstat(type, contact->host, contact->run_id, text);
        return reply_text(a.conn, text) ? kGoOn : 0;
    }
    const int queue = pid > 0 ? run_queue_of(pid) : -1;
    if (queue < 0) {
        (void)reply_text(a.conn, answer ? "Warning: Unable to access Qorvane\n" : "Warning: Unable to access Qorvane.\n");
        return 0;
    }
    const std::string message = own + text;
    std::string body = message;
    body.push_back('\0');
    (void)send_to(queue, type, std::string_view(body).substr(0, kMaxStatusMessage + 1));
    const bool binary = !answer && text == kBinaryStatus;
    return reply_text(a.conn, wait_answer(a, queue, a.own_id, binary)) ? kGoOn : 0;
}

}  // namespace qor::agent
