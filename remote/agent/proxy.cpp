// Proxy mode: an engine that hands its run to another host executes the
// agent in its own place.  The agent starts the command's remote
// personality there, publishes the remote engine in this host's contact
// file (so that the run's id reaches it), relays its console and answers,
// and ends with the remote run's exit status.
#include "remote/agent/agent.h"

#include "common/catalog.h"
#include "common/dest.h"
#include "common/fileio.h"
#include "common/frontend.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/remote_start.h"
#include "common/remote_status.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/services.h"
#include "common/termtext.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qor::agent {
namespace {

constexpr int kMsgStatusWord = 93, kMsgStopWord = 94;
constexpr int kMsgBackupIncomplete = 72, kMsgRestoreIncomplete = 21;
constexpr int kMsgProxyUsage = 3861, kMsgConnectionLost = 3862, kMsgRemoteStatus = 3863, kMsgGaveUp = 3864;
constexpr int kSiteInit = 293, kSiteEnd = 294;

// The proxy has no run segment: its reports go to standard output and the
// log, and to standard error as well when that is not where standard
// output goes.
constexpr int kTell = dest::stdout_only | kEndsRun;

// Exit statuses the proxy gives of its own: the run could not be started
// or was lost (failed), or the proxy stopped waiting for it (stopped).
constexpr int kExitFailed = 255, kExitStopped = 254;

// How long the exit status after the remote run's end word may take.
constexpr int kStatusWaitMs = 10000;

// Stops that come this soon after the one that was sent are the same stop
// (an interrupt key reaches the front end, which passes it on, and this
// process at once).
constexpr auto kSameStop = std::chrono::seconds(3);

struct Proxy {
    std::string program, host;
    std::int32_t run_id = 0;
    std::int32_t remote_pid = 0;  // from the start reply; 0 until it came
    bool restore = false;
    std::optional<std::chrono::steady_clock::time_point> stop_sent;
};

Proxy g;

std::string catalogue_text(int n, const char* fallback) {
    return msg ? msgretrievemessage(msg, n, nullptr, msgargs) : std::string(fallback);
}

void tell(int n, std::initializer_list<std::string_view> args) { kvl_msg(kTell, kSiteEnd, 1, n, args); }

void incomplete() { tell(g.restore ? kMsgRestoreIncomplete : kMsgBackupIncomplete, {}); }

[[noreturn]] void finish(int status) {
    fe::remove_run_tmp_files(g.run_id);
    std::fflush(nullptr);
    std::exit(status);
}

// The quit and suspend keys: the remote engine's status text on this
// terminal.
void rkvlstat(int) {
    if (g.remote_pid <= 0) return;
    std::string text = catalogue_text(kMsgStatusWord, "STATUS");
    getremstat(kStatusCommandType, g.host, g.remote_pid, text);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text = shown_on(1, text);
    (void)writen(1, text.data(), static_cast<std::int32_t>(text.size()));
}

// A stop: the remote engine is told to stop and the relay goes on until it
// has ended.  A later stop, or one before the remote engine is known, stops
// waiting for it.
void rkvldie_now(int) {
    const auto now = std::chrono::steady_clock::now();
    if (g.stop_sent && now - *g.stop_sent < kSameStop) return;
    if (g.remote_pid <= 0 || g.stop_sent) {
        tell(kMsgGaveUp, {g.host});
        incomplete();
        finish(kExitStopped);
    }
    g.stop_sent = now;
    std::string text = catalogue_text(kMsgStopWord, "QUIT");
    getremstat(kStatusCommandType, g.host, g.remote_pid, text);
}

void set_signals(bool ignore_kill) {
    const int stops[] = {SIGTERM, SIGINT,  SIGHUP,  SIGTRAP,   SIGPIPE, SIGUSR1,
                         SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
    for (int s : stops) {
        if (ignore_kill)
            signal(s, SIG_IGN);
        else
            defer_signal(s, rkvldie_now);
    }
    // Faults keep their default action: returning from one would only
    // repeat it.
    for (int s : {SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGTTIN, SIGTTOU, SIGPWR}) signal(s, SIG_DFL);
    signal(SIGALRM, SIG_IGN);
    defer_signal(SIGQUIT, rkvlstat);
    defer_signal(SIGTSTP, rkvlstat);
}

// The remote engine in this host's contact file under the local run id.
void publish_contact() {
    const std::string path = contact_path(g.run_id);
    (void)unlink(path.c_str());
    if (write_contact(g.run_id, ContactRecord{-1, g.host.substr(0, 35), g.remote_pid})) return;
    kvl_syserr(dest::fatal, kSiteInit, 1, path.c_str());
    rkvldie_now(SIGTERM);
}

// The remote run's exit status, which follows its end word.  A peer that
// sends none after its end word ended well.
int remote_status(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, kStatusWaitMs)) < 0 && errno == EINTR) {
    }
    char w[4];
    if (r <= 0) return 0;
    const std::int32_t got = readn(fd, w, 4);
    if (got == 0) return 0;
    if (got != 4) return kExitFailed;
    const std::int32_t st = layout::get_bei32(w);
    return st >= 0 && st <= 255 ? st : kExitFailed;
}

bool parse_run_id(const char* text, std::int32_t& id) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 1 || v > INT32_MAX) return false;
    id = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace

int run_proxy(Agent& a, int argc, char** argv) {
    if (argc < 6 || !parse_run_id(argv[3], g.run_id)) {
        tell(kMsgProxyUsage, {});
        return 2;
    }
    g.program = argv[1];
    g.host = argv[2];
    g.restore = g.program == "rqorrestore";
    if (g.restore) set_output_flavour(restore_output_flavour());
    set_signals(std::string_view(argv[4]) == "ik");
    const std::vector<std::string> remote_argv(argv + 5, argv + argc);

    a.own_id = g.run_id;
    a.service_mode = false;
    a.proxy = true;
    int err = 0;
    const int sock = rstart::strt_remote(g.host, g.program, remote_argv, g.run_id, err);
    if (sock < 0) {
        incomplete();
        finish(kExitFailed);
    }
    a.conn = Connection(sock);

    if (!service_answered(sock)) {
        // No answer at all: the other host's service refused this run.
        kvl_text(kTell, kSiteInit, 1, refused_by(g.host));
        incomplete();
        finish(kRefusedStatus);
    }
    if (auto reply = rstart::read_reply(sock)) {
        g.remote_pid = reply->run_id;
        publish_contact();
    } else {
        kvl_syserr(dest::fatal | kEndsRun, kSiteInit, 1, "init rem");
    }
    (void)serve(a);
    if (!a.end_seen) {
        tell(kMsgConnectionLost, {g.host});
        incomplete();
        finish(kExitFailed);
    }
    const int status = remote_status(sock);
    close(sock);
    // The remote engine said how its run ended on its own console; this
    // side only says which status that was.
    if (status != 0 && status != kExitCompletedWithErrors) tell(kMsgRemoteStatus, {g.host, std::to_string(status)});
    finish(status);
}

}  // namespace qor::agent
