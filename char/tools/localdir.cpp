#include "char/tools/localdir.h"

#include "common/dirseg.h"
#include "common/kvlout.h"
#include "common/paths.h"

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

std::optional<key_t> key_word(const std::string& w) {
    if (w.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(w.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<key_t>(v);
}

// The subdirectories of one directory, in byte order of their names.  A
// symbolic link is never taken for a directory, nor followed.
std::vector<std::string> subdirectories(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat sb;
        if (lstat((path + std::string(n)).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) names.emplace_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class Walk {
public:
    explicit Walk(ds::Segment& seg) : seg_(seg) {}
    enum class End { done, full, lock_failed };

    // Depth first, children after their parent in name order; the last
    // child of each parent carries the last-sibling flag.
    End dirwalk(std::string path, int level) {
        if (path.empty() || path.back() != '/') path += '/';
        const auto names = subdirectories(path);
        for (std::size_t i = 0; i < names.size(); ++i) {
            bool lock_failed = false;
            if (!seg_.add(names[i], level, i + 1 == names.size() ? 1 : 0, 0, lock_failed))
                return lock_failed ? End::lock_failed : End::full;
            if (const End e = dirwalk(path + names[i], level + 1); e != End::done) return e;
        }
        return End::done;
    }

private:
    ds::Segment& seg_;
};

extern "C" void localdir_done(int) { _exit(0); }

void take_signals() {
    for (int s : {SIGTERM, SIGINT, SIGALRM, SIGHUP, SIGILL, SIGABRT, SIGPIPE, SIGTRAP, SIGUSR1, SIGUSR2, SIGQUIT,
                  SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ})
        std::signal(s, SIG_IGN);
    std::signal(SIGTERM, localdir_done);
}

int lock_failure() {
    log("qorlocaldir: bad semop, errno= " + std::to_string(errno));
    return kLocalDirLockFailed;
}

}  // namespace

int localdir_main(const std::vector<std::string>& args) {
    take_signals();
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
    char host[kHostLength + 1] = {};
    (void)kvlGetHostNm(host, kHostLength);
    if (args[1] != host) {
        // The remote agent's listing is not spoken yet: say so rather than
        // list this host's tree under another host's name.
        const std::string text = "qorlocaldir: cannot start rqorio, host= " + args[1] +
                                 " (listing another host's directories is not built yet)";
        log(text);
        std::fprintf(stderr, "%s\n", text.c_str());
        return kLocalDirNoAgent;
    }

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
    Walk walk(seg);
    // A full segment ends the listing normally with what it holds.
    if (walk.dirwalk(args[2], 1) == Walk::End::lock_failed) return lock_failure();
    if (!seg.finish()) return lock_failure();
    return 0;
}

}  // namespace qor::tools
