#include "mtload/kvlc.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/catalog.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/remote_status.h"
#include "common/runqueue.h"
#include "common/safefile.h"
#include "common/statsrv.h"

namespace qor::kvlc_cmd {
namespace {

constexpr int kExitRefused = 1;
// A wrong call is not a success: a script must see it.
constexpr int kExitUsage = 2;
constexpr int msg_usage = 14, msg_not_yours = 153, msg_unreachable = 154, msg_too_long = 3453, msg_stops = 4600;
// The answer may be a status text or a binary status block.
constexpr std::size_t kLargestAnswer = 8192;

int say(int n, std::initializer_list<std::string_view> args, int status) {
    kvl_msg(dest::stdout_only, 17, 1, n, args);
    return status;
}

int unreachable(const std::string& target, int err = 0) {
    const char* why = err ? strerrordesc_np(err) : nullptr;
    const std::string cause = err ? " (" + (why ? std::string(why) : std::to_string(err)) + ")" : std::string();
    return say(msg_unreachable, {target, cause}, kExitRefused);
}

// The usage line, on standard error.
int usage() {
    std::string text = msgretrievemessage(::msg, msg_usage, nullptr, msgargs);
    text.push_back('\n');
    (void)writen(2, text.data(), static_cast<std::int32_t>(text.size()));
    return kExitUsage;
}

// The run id stored at the run's start in its named pipe's file.
std::optional<int> run_id_from_pipe(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::uint8_t b[4];
    const ssize_t n = ::pread_full(fd, b, sizeof b, 0);
    ::close(fd);
    if (n != 4) return std::nullopt;
    const std::int32_t id = layout::get_i32(b);
    if (id <= 0) return std::nullopt;
    return id;
}

// The contact file of the run, taken only from a regular file whose owner is
// root or the user it names (any owner when it names none).
struct Contact {
    ContactRecord rec;
    uid_t file_owner = 0;
};
std::optional<Contact> read_contact_file(int run_id, int& err) {
    const std::string path = contact_path(run_id);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        err = errno;
        return std::nullopt;
    }
    int fd = open_trusted(path.c_str(), O_RDONLY | O_CLOEXEC, st.st_uid);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    std::uint8_t b[kvlc::kSize];
    const ssize_t n = ::pread_full(fd, b, sizeof b, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof b)) {
        err = n < 0 ? errno : EIO;
        return std::nullopt;
    }
    Contact c{ContactRecord{kvlc::owner.get(b), kvlc::host.str(b), kvlc::run_id.get(b)}, st.st_uid};
    if (c.rec.owner != -1 && st.st_uid != 0 && st.st_uid != static_cast<uid_t>(c.rec.owner)) {
        err = EPERM;
        return std::nullopt;
    }
    return c;
}

// The answer of type `type` on queue `q`: a text answer ends with its one
// NUL, which goes; a binary block is kept whole.
std::optional<std::string> wait_answer(int q, long type) {
    auto body = await_reply(q, type, kLargestAnswer, std::chrono::milliseconds(kAnswerWaitMs));
    if (body && !body->empty() && std::strlen(body->c_str()) + 1 == body->size()) body->pop_back();
    return body;
}

// A run on another host, through that host's agent: the words without
// the own pid.  An agent that cannot be reached leaves the text as it was.
int remote_command(const std::string& shown, const std::string& host, std::int32_t engine,
                   const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += w + " ";
    const std::string sent = text;
    getremstat(kStatusCommandType, host, engine, text);
    if (text == sent) return unreachable(shown);
    kvl_text(dest::stdout_only, 17, 1, text);
    return 0;
}

std::string this_host() {
    char h[256] = {};
    if (kvlGetHostNm(h, sizeof h) != 0) return {};
    return h;
}

}  // namespace

Target split_target(std::string_view arg) {
    Target t;
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos) {
        t.what = std::string(arg);
    } else {
        t.host = std::string(arg.substr(0, colon));
        t.what = std::string(arg.substr(colon + 1));
    }
    return t;
}

std::optional<int> parse_run_id(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v <= 0) return std::nullopt;
    return v;
}

std::string command_text(long own_pid, const std::vector<std::string>& words) {
    std::string t = std::to_string(own_pid) + " ";
    for (const auto& w : words) t += w + " ";
    return t;
}

int kvlc_main(int argc, char** argv) {
    get_path(kvlDir);
    ::msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
    const long own = static_cast<long>(::getpid());
    if (argc < 3) return usage();

    Target target = split_target(argv[1]);
    const std::string shown = argv[1];
    const std::string here = this_host();
    // A prefix naming this host is the local run.
    const bool remote = !target.host.empty() && target.host != here;
    std::optional<int> run = target.is_pipe() ? run_id_from_pipe(target.what) : parse_run_id(target.what);
    if (!run) return unreachable(shown);
    std::vector<std::string> words(argv + 2, argv + argc);
    if (remote) return remote_command(shown, target.host, *run, words);

    int err = 0;
    auto contact = read_contact_file(*run, err);
    if (!contact) return unreachable(shown, err);
    const uid_t me = ::getuid();
    if (me != 0 && contact->rec.owner != -1 && me != static_cast<uid_t>(contact->rec.owner))
        return say(msg_not_yours, {shown}, kExitRefused);
    // A run handed to another host: its proxy named the engine there.
    if ((!contact->rec.host.empty() && contact->rec.host != here) || contact->rec.run_id != *run)
        return remote_command(shown, contact->rec.host.empty() ? here : contact->rec.host, contact->rec.run_id, words);

    const std::string text = command_text(own, words);
    if (text.size() + 1 > kMaxTextMsg) return say(msg_too_long, {std::to_string(kMaxTextMsg - 1)}, kExitRefused);
    auto q = open_run_queue(*run, contact->file_owner);
    if (!q) return unreachable(shown);
    this_process->msgid = *q;
    std::string body = text;
    body.push_back('\0');
    if (send_nowait(kStatusCommandType, body) != NoWaitSend::sent) return unreachable(shown, errno);
    // A quit has no answer: the run ends, and its queue with it.
    if (statsrv::is_quit_word(words.front())) return say(msg_stops, {shown}, 0);
    auto answer = wait_answer(*q, own);
    if (!answer) return unreachable(shown);
    kvl_text(dest::stdout_only, 17, 1, *answer);
    return 0;
}

}  // namespace qor::kvlc_cmd
