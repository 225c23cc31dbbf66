/*
 * Walks the directory tree under one path, on this host or through a remote agent, and adds each
 * subdirectory found as a row of a shared segment. localdir_main checks the arguments, starts the
 * agent only when the host word differs from this host's name, attaches the segment, and runs the
 * walk between the segment's begin and finish. Walk recurses, taking each directory's names from
 * local calls or from the agent's listing request. Failures that end the run become exit statuses
 * with a line in localdir.log. agent_sock shares the connection with the signal handler.
 */
#include "char/tools/localdir.h"

#include "common/dirseg.h"
#include "common/kvlout.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "common/rio.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace qor::tools {
namespace {

namespace ds = qor::dirseg;

constexpr std::string_view kLog = "localdir.log";
constexpr std::size_t kHostLength = 35;

void log(const std::string& text) { kvl_log_line_to(kLog, text, 1); }

// The whole word must be used up: for "12x" strtol stops at the x, so *end is not zero and nothing
// is returned. errno is cleared first because strtol sets it on overflow but does not reset it on
// success. The range test matters where long is wider than 32 bits.
std::optional<key_t> key_word(const std::string& w) {
    if (w.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(w.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<key_t>(v);
}

// Exit statuses of a failed exchange with the remote agent.
constexpr int kBadWrite = 40, kShortHeader = 41, kShortData = 42, kOverrun = 43;

// The agent connection, -1 when listing this host; the SIGTERM handler ends
// it too.
volatile sig_atomic_t agent_sock = -1;

// The subdirectories of one directory of this host.  A symbolic link is
// never taken for a directory, nor followed.
std::vector<std::string> local_subdirectories(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    // A directory that cannot be opened gives no names, so the walk keeps its row without children
    // and goes on.
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat sb;
        // The name is appended directly, so path must already end in a slash; dirwalk sees to
        // that. An entry for which lstat fails, for instance one removed since readdir, is left
        // out.
        if (lstat((path + std::string(n)).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) names.emplace_back(n);
    }
    closedir(d);
    return names;
}

// The names of one listing response's data: `count` texts, each ending in a
// zero byte.  Invalid names are dropped (and counted in `dropped`).
void take_names(std::string_view data, std::int32_t count, std::vector<std::string>& names, int& dropped) {
    std::size_t from = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::size_t nul = data.find('\0', from);
        if (nul == data.npos) {
            ++dropped;  // an unterminated name, and nothing after it
            return;
        }
        // With data "a\0bc\0" and count 2, the first turn finds the zero at 1 and takes "a", then
        // from becomes 2; the second finds the zero at 4 and takes "bc".
        const std::string_view n = data.substr(from, nul - from);
        if (qor::rio::valid_listing_name(n)) names.emplace_back(n);
        else ++dropped;
        from = nul + 1;
    }
}

// The subdirectories of one directory through the agent's listing request;
// 0, or the exit status of a failed exchange.
int remote_subdirectories(int sock, const std::string& dir, std::vector<std::string>& names) {
    int dropped = 0;
    const auto end = qor::rio::remote_listing(sock, qor::rio::list_subdirs, dir,
                                              [&](std::int32_t status, std::int32_t count, std::string_view data) {
                                                  // A nonzero status is logged but not returned, so
                                                  // the directory adds no names here and the walk
                                                  // continues. Only the exchange failures in the
                                                  // switch below stop it.
                                                  if (status != 0) log("dirwalk: remote, unable to open directory");
                                                  else take_names(data, count, names, dropped);
                                              });
    switch (end) {
    case qor::rio::ListingEnd::done: break;
    case qor::rio::ListingEnd::path_too_long: log("dirwalk: remote, unable to open directory"); return 0;
    case qor::rio::ListingEnd::bad_write: log("dirwalk: bad writen #1"); return kBadWrite;
    case qor::rio::ListingEnd::short_header: log("dirwalk: bad readn #1"); return kShortHeader;
    case qor::rio::ListingEnd::short_data: log("dirwalk: bad readn #2"); return kShortData;
    case qor::rio::ListingEnd::overrun: log("dirwalk: array overrun #1"); return kOverrun;
    }
    if (dropped > 0) log("dirwalk: remote, " + std::to_string(dropped) + " invalid names ignored in " + dir);
    return 0;
}

// One listing run. It owns neither the segment nor the socket, so both must outlive it; a negative
// socket selects this host's own directories.
class Walk {
public:
    Walk(ds::Segment& seg, int sock) : seg_(seg), sock_(sock) {}
    enum class End { done, full, lock_failed, agent_failed };
    int agent_status() const { return agent_status_; }

    // Depth first, children after their parent in byte order of the names;
    // the last child of each parent carries the last-sibling flag.
    End dirwalk(std::string path, int level) {
        // "/usr" becomes "/usr/" and "/" stays as it is, so a child's path is the parent's path
        // plus its name. An empty path becomes "/".
        if (path.empty() || path.back() != '/') path += '/';
        std::vector<std::string> names;
        if (sock_ < 0) {
            names = local_subdirectories(path);
        } else if ((agent_status_ = remote_subdirectories(sock_, path, names)) != 0) {
            return End::agent_failed;
        }
        // The complete sorted list is needed before the first add, because the last-sibling flag
        // depends on the final position.
        std::sort(names.begin(), names.end());
        for (std::size_t i = 0; i < names.size(); ++i) {
            bool lock_failed = false;
            // The row goes in before the descent, which puts a parent ahead of its children. For a
            // and b, where a holds c, the rows are a (level 1, flag 0), c (level 2, flag 1) and b
            // (level 1, flag 1).
            if (!seg_.add(names[i], level, i + 1 == names.size() ? 1 : 0, 0, lock_failed))
                return lock_failed ? End::lock_failed : End::full;
            // Anything but done passes straight up through all levels, so no further rows are
            // added.
            if (const End e = dirwalk(path + names[i], level + 1); e != End::done) return e;
        }
        return End::done;
    }

private:
    ds::Segment& seg_;
    int sock_;
    int agent_status_ = 0;
};

// Ends the agent connection when one is open (end of session request).
class AgentConnection {
public:
    // Publishes the socket so that the SIGTERM handler can end the session too. The destructor
    // withdraws it before closing, which keeps the handler from writing to a connection that is
    // being ended.
    explicit AgentConnection(int sock) noexcept : sock_(sock) { agent_sock = sock; }
    ~AgentConnection() {
        agent_sock = -1;
        if (sock_ >= 0) (void)kill_rkvlio(sock_);
    }
    AgentConnection(const AgentConnection&) = delete;
    AgentConnection& operator=(const AgentConnection&) = delete;
    int get() const noexcept { return sock_; }

private:
    int sock_;
};

// _exit runs no destructors, so the end request is sent from here. Only calls fit for a signal
// handler may be used: write and _exit are, while log or exit would not be.
extern "C" void localdir_done(int) {
    if (const int sock = agent_sock; sock >= 0) {
        std::uint8_t end[4];
        layout::put_bei32(end, static_cast<std::int32_t>(qor::rio::end_session));
        (void)!write(sock, end, sizeof end);
    }
    _exit(0);
}

// The loop ignores SIGTERM as well, so the handler must be installed after it. With SIGPIPE
// ignored, a write to a closed agent connection returns an error instead of killing the process.
void take_signals() {
    for (int s : {SIGTERM, SIGINT, SIGALRM, SIGHUP, SIGILL, SIGABRT, SIGPIPE, SIGTRAP, SIGUSR1, SIGUSR2, SIGQUIT,
                  SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ})
        std::signal(s, SIG_IGN);
    std::signal(SIGTERM, localdir_done);
}

// errno is read here, so call this before anything else that could change it.
int lock_failure() {
    log("qorlocaldir: bad semop, errno= " + std::to_string(errno));
    return kLocalDirLockFailed;
}

}  // namespace

int localdir_main(const std::vector<std::string>& args) {
    take_signals();
    // The keys are parsed only when there are six words, and a missing key ends the test below
    // before args[5] is read.
    const auto shm_key = args.size() == 6 ? key_word(args[3]) : std::nullopt;
    const auto sem_key = args.size() == 6 ? key_word(args[4]) : std::nullopt;
    if (!shm_key || !sem_key || (args[5] != "debug" && args[5] != "nodebug")) {
        std::fprintf(stderr, "usage: qorlocaldir HOST DIRECTORY SEGMENT-KEY SEMAPHORE-KEY debug|nodebug\n");
        return kLocalDirUsage;
    }
    if (args[5] == "debug") {
        std::printf("qorlocaldir pid= %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        sleep(30);
    }
    get_path(kvlDir);
    // The extra zero byte keeps the name terminated even when it fills all kHostLength bytes.
    char host[kHostLength + 1] = {};
    (void)kvlGetHostNm(host, kHostLength);
    int sock = -1;
    // This is an exact text comparison: another spelling of this host's name, such as an alias,
    // goes through the agent.
    if (args[1] != host) {
        qor::rio::set_reports(false);
        if ((sock = strt_rkvlio(args[1].c_str())) < 0) {
            log("qorlocaldir: cannot start rqorio, host= " + args[1]);
            return kLocalDirNoAgent;
        }
    }
    // From here on, each return ends the agent session. Being declared before seg, it is destroyed
    // after it.
    AgentConnection agent(sock);

    ds::Segment seg;
    int err = 0;
    switch (seg.attach(*shm_key, *sem_key, false, err)) {
    case ds::AttachError::none:
        break;
    case ds::AttachError::shmget:
        log("qorlocaldir: bad shmget, errno= " + std::to_string(err));
        return kLocalDirNoSegment;
    case ds::AttachError::shmat:
        log("qorlocaldir: bad shmat, errno= " + std::to_string(err));
        return kLocalDirNoAttach;
    case ds::AttachError::semget:
        log("qorlocaldir: bad semget, errno= " + std::to_string(err));
        return kLocalDirNoSemaphore;
    }
    if (!seg.begin(args[2], ds::lister_start_mark)) return lock_failure();
    // The starting directory gets no row of its own; its subdirectories are level 1.
    Walk walk(seg, agent.get());
    // A full segment ends the listing normally with what it holds.
    switch (walk.dirwalk(args[2], 1)) {
    case Walk::End::lock_failed: return lock_failure();
    case Walk::End::agent_failed: return walk.agent_status();
    case Walk::End::done:
    case Walk::End::full: break;
    }
    if (!seg.finish()) return lock_failure();
    return 0;
}

}  // namespace qor::tools
